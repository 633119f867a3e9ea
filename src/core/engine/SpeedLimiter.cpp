#include "core/engine/SpeedLimiter.h"

#include "core/model/Errors.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Tarnfetch::Core {
namespace {

using std::chrono::nanoseconds;

nanoseconds SteadyNow()
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

struct Bucket {
    std::mutex lock;
    // Mirrors rate so that an unlimited charge needs no lock; written under lock.
    std::atomic<qint64> rateSeen{0};
    SpeedLimiter::Clock clock = &SteadyNow;
    qint64 rate = 0;
    double balance = 0;
    nanoseconds lastRefill = SteadyNow();
};

Bucket& TheBucket()
{
    static Bucket bucket;
    return bucket;
}

} // namespace

void SpeedLimiter::SetBytesPerSecond(qint64 rate)
{
    Bucket& b = TheBucket();
    std::lock_guard guard(b.lock);
    b.rate = std::max<qint64>(rate, 0);
    b.balance = 0;
    b.rateSeen.store(b.rate, std::memory_order_relaxed);
}

qint64 SpeedLimiter::BytesPerSecond()
{
    return TheBucket().rateSeen.load(std::memory_order_relaxed);
}

nanoseconds SpeedLimiter::Charge(qint32 bytes)
{
    Bucket& b = TheBucket();
    if (b.rateSeen.load(std::memory_order_relaxed) == 0) return nanoseconds::zero();

    std::lock_guard guard(b.lock);
    if (b.rate == 0) return nanoseconds::zero();
    const nanoseconds now = b.clock();
    const double rate = static_cast<double>(b.rate);
    const double elapsed = std::chrono::duration<double>(now - b.lastRefill).count();
    // At most one second of traffic is saved up; a debt is paid back at the rate.
    b.balance = std::min(rate, b.balance + elapsed * rate);
    b.lastRefill = now;
    b.balance -= bytes;
    if (b.balance >= 0) return nanoseconds::zero();
    const double wait = std::min(-b.balance / rate, std::chrono::duration<double>(MaxWait).count());
    return std::chrono::ceil<nanoseconds>(std::chrono::duration<double>(wait));
}

void SpeedLimiter::WaitAsync(qint32 bytes, std::stop_token token)
{
    const nanoseconds wait = Charge(bytes);
    if (wait <= nanoseconds::zero()) return;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, token, wait, [] { return false; });
    if (token.stop_requested()) throw OperationCanceled();
}

void SpeedLimiter::Reset(Clock clock)
{
    Bucket& b = TheBucket();
    std::lock_guard guard(b.lock);
    b.clock = clock ? clock : &SteadyNow;
    b.rate = 0;
    b.balance = 0;
    b.lastRefill = b.clock();
    b.rateSeen.store(0, std::memory_order_relaxed);
}

} // namespace Tarnfetch::Core
