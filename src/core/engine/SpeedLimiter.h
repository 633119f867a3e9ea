#pragma once

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>

namespace Tarnfetch::Core {

// The global download-rate limit: a token bucket that every byte received
// over HTTP is charged to. The engine context holds the one instance. Any
// thread may charge or set the rate; the lock covers the arithmetic only,
// never a wait.
class SpeedLimiter {
public:
    // A monotonic time source.
    using Clock = std::chrono::nanoseconds (*)();

    // The longest single wait; a larger debt stays in the bucket.
    static constexpr std::chrono::seconds MaxWait{5};

    // No limit, an empty bucket, last refill now; clock null: the steady clock.
    explicit SpeedLimiter(Clock clock = nullptr);
    SpeedLimiter(const SpeedLimiter&) = delete;
    SpeedLimiter& operator=(const SpeedLimiter&) = delete;

    // Bytes per second, 0 for no limit (a negative rate stores 0). Empties
    // the bucket; the last refill time stays.
    void SetBytesPerSecond(qint64 rate);
    qint64 BytesPerSecond() const;

    // Charges bytes just received and blocks the calling thread for as long
    // as the limit asks (at most MaxWait). Returns at once, without a lock,
    // when there is no limit. Throws OperationCanceled when token is
    // cancelled during the wait.
    void WaitAsync(qint32 bytes, std::stop_token token);

    // The bucket arithmetic of WaitAsync without the wait: charges bytes and
    // returns how long the caller must wait (zero when the balance covers it).
    std::chrono::nanoseconds Charge(qint32 bytes);

private:
    mutable std::mutex m_lock;
    // Mirrors m_rate so that an unlimited charge needs no lock; written under the lock.
    std::atomic<qint64> m_rateSeen{0};
    const Clock m_clock;
    qint64 m_rate = 0;
    double m_balance = 0;
    std::chrono::nanoseconds m_lastRefill;
};

} // namespace Tarnfetch::Core
