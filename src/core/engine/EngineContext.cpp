/*
 * Builds the engine's clock from the system's time sources and the shared context from its
 * options.
 */
#include "core/engine/EngineContext.h"

#include "core/engine/WorkerRegistry.h"

#include <QTime>

#include <chrono>

namespace Tarnfetch::Core {

EngineClock EngineClock::System()
{
    EngineClock clock;
    clock.Ticks = [] {
        return static_cast<qint64>(std::chrono::steady_clock::now().time_since_epoch().count());
    };
    // Ticks counts in steady_clock's own period, so its ratio turned over gives ticks per second:
    // a period of 1/1,000,000,000 s yields 1,000,000,000.
    clock.Frequency = std::chrono::steady_clock::period::den / std::chrono::steady_clock::period::num;
    clock.UtcNow = [] { return DateTime::UtcNow(); };
    clock.LocalHour = [] { return QTime::currentTime().hour(); };
    return clock;
}

// Limiter is declared before Client and so exists when Client is given its address.
EngineContext::EngineContext(EngineOptions options)
    : Clock(std::move(options.Clock)), Limiter(options.LimiterClock, &HttpClient::SpeedLimitChanged),
      Client(options.Timeouts, &Limiter),
      Workers(WorkerRegistry::Instance()), StorageSteps(options.StorageSteps),
      FlushStep(options.FlushStep), TorrentLocalAddress(std::move(options.TorrentLocalAddress))
{
}

} // namespace Tarnfetch::Core
