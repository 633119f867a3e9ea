#pragma once

#include <QtGlobal>
#include <chrono>
#include <stop_token>

namespace Tarnfetch::Core {

// The one global download-rate limit of the process: a token bucket that
// every byte received over HTTP is charged to. Any thread may charge or set
// the rate; the lock covers the arithmetic only, never a wait.
class SpeedLimiter {
public:
    // A monotonic time source; the process uses the steady clock.
    using Clock = std::chrono::nanoseconds (*)();

    // The longest single wait; a larger debt stays in the bucket.
    static constexpr std::chrono::seconds MaxWait{5};

    // Bytes per second, 0 for no limit (a negative rate stores 0). Empties
    // the bucket; the last refill time stays.
    static void SetBytesPerSecond(qint64 rate);
    static qint64 BytesPerSecond();

    // Charges bytes just received and blocks the calling thread for as long
    // as the limit asks (at most MaxWait). Returns at once, without a lock,
    // when there is no limit. Throws OperationCanceled when token is
    // cancelled during the wait.
    static void WaitAsync(qint32 bytes, std::stop_token token);

    // The bucket arithmetic of WaitAsync without the wait: charges bytes and
    // returns how long the caller must wait (zero when the balance covers it).
    static std::chrono::nanoseconds Charge(qint32 bytes);

    // Back to the initial state (no limit, empty bucket, last refill now)
    // with clock as the time source; nullptr restores the steady clock.
    static void Reset(Clock clock = nullptr);
};

} // namespace Tarnfetch::Core
