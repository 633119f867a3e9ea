#pragma once

// What every run of the engine shares, owned by one DownloadManager and
// handed to its runners (and so to each run): the clock, the HTTP time-outs,
// the global speed limiter, the shared HTTP client, the worker registry,
// the file-system steps, and the services made on first use (the video
// tools' upkeep, the torrent engine). Nothing here is process-wide state; a test builds
// its own context with short time-outs and a clock it moves by hand.
//
// Threads: built on the UI thread before the manager; afterwards its
// members are read from any thread. The limiter and the client are safe to
// use from many threads at once; everything else is fixed at construction.
// Runs hold the context by shared_ptr, so a run that outlives its manager
// still finds it.

#include "core/engine/SpeedLimiter.h"
#include "core/engine/http/HttpClient.h"
#include "core/engine/storage/ListWriter.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/DateTime.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Tarnfetch::Core {

class MediaToolUpkeep;
class TorrentService;
class WorkerRegistry;

// Time as the engine sees it.
struct EngineClock {
    // A monotonic time stamp and its ticks per second.
    std::function<qint64()> Ticks;
    qint64 Frequency = 1'000'000'000;
    std::function<DateTime()> UtcNow;
    // The local clock's hour, 0..23.
    std::function<int()> LocalHour;

    static EngineClock System();
};

// What a test may change before the context is built; the defaults are the program's.
struct EngineOptions {
    EngineClock Clock = EngineClock::System();
    HttpTimeouts Timeouts;
    // The limiter's time source; nullptr: the steady clock.
    SpeedLimiter::Clock LimiterClock = nullptr;
    // Null members: the system's own steps.
    TemporaryStorage::Steps StorageSteps;
    ListWriter::FlushStep FlushStep = nullptr;
    // Loopback runs (tests, benchmarks): the torrent engine listens and dials
    // on this address only, with DHT, local discovery, port mapping and uTP off.
    std::optional<QString> TorrentLocalAddress;
};

class EngineContext {
public:
    explicit EngineContext(EngineOptions options = {});
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    static std::shared_ptr<EngineContext> Make(EngineOptions options = {})
    {
        return std::make_shared<EngineContext>(std::move(options));
    }

    const EngineClock Clock;
    // The one global download-rate limit; every byte received over HTTP is charged here.
    SpeedLimiter Limiter;
    // The one HTTP client (the Parts' HttpDownloader.Client); holds the HTTP time-outs.
    const HttpClient Client;
    // Where run threads live (the process-wide registry); a run that ignores
    // its cancellation outlives its item, and its manager, there.
    WorkerRegistry& Workers;
    const TemporaryStorage::Steps StorageSteps;
    const ListWriter::FlushStep FlushStep;
    const std::optional<QString> TorrentLocalAddress;

    HttpTimeouts Timeouts() const { return Client.Timeouts(); }

private:
    // The video tools' upkeep (core/media), made on first use by
    // MediaToolUpkeep::Of. Declared last: it stops before the client goes.
    friend class MediaToolUpkeep;
    std::mutex m_upkeepMutex;
    std::shared_ptr<MediaToolUpkeep> m_toolUpkeep;
    // The torrent engine (core/torrent), made on first use by TorrentService::Of.
    friend class TorrentService;
    std::mutex m_torrentsMutex;
    std::shared_ptr<TorrentService> m_torrents;
};

} // namespace Tarnfetch::Core
