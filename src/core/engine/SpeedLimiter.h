#pragma once

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace Tarnfetch::Core {

// The global download-rate limit: every byte received over HTTP is charged
// to it as it arrives, and the transfer that received it pauses until the
// debt is paid at the rate. Idle time saves nothing up, so over any window
// the bytes received stay within the rate plus the reads that brought the
// latest charges. The engine context holds the one instance. Any thread may
// charge or set the rate; the lock covers the arithmetic, and a pause waits
// on it only through a condition that a new rate ends.
class SpeedLimiter {
public:
    // A monotonic time source.
    using Clock = std::chrono::nanoseconds (*)();
    // Told after the rate changed (on the thread that changed it), so that
    // pauses held elsewhere (the HTTP event loop's) are looked at again.
    using Changed = void (*)();

    // No limit and no debt; clock null: the steady clock.
    explicit SpeedLimiter(Clock clock = nullptr, Changed changed = nullptr);
    SpeedLimiter(const SpeedLimiter&) = delete;
    SpeedLimiter& operator=(const SpeedLimiter&) = delete;

    // Bytes per second, 0 for no limit (a negative rate stores 0). A new
    // rate forgets the debt, ends every pause and counts one change; the
    // rate it already has changes nothing, so its debt stays.
    void SetBytesPerSecond(qint64 rate);
    qint64 BytesPerSecond() const;

    // How many times the rate has changed. A pause charged before the
    // latest change is over: that debt was forgotten with it.
    quint64 Changes() const { return m_changes.load(std::memory_order_acquire); }

    // Charges bytes just received and returns how long the receiver pauses
    // before it receives more: the time until the whole debt, these bytes
    // included, is paid (zero without a limit).
    std::chrono::nanoseconds Charge(qint64 bytes);

    // Waits out a pause that a charge under change count `change` asked
    // for; it ends early when the rate has changed since. Throws
    // OperationCanceled when token fires during the wait.
    void Pause(std::chrono::nanoseconds wait, quint64 change, std::stop_token token);

    // Charge, then Pause.
    void WaitAsync(qint64 bytes, std::stop_token token);

private:
    mutable std::mutex m_lock;
    std::condition_variable_any m_rateChanged;
    // Mirrors m_rate so that an unlimited charge needs no lock; written under the lock.
    std::atomic<qint64> m_rateSeen{0};
    std::atomic<quint64> m_changes{0};
    const Clock m_clock;
    const Changed m_changed;
    qint64 m_rate = 0;
    // Bytes charged and not yet paid at the rate, as of m_paidAt.
    double m_debt = 0;
    std::chrono::nanoseconds m_paidAt;
};

} // namespace Tarnfetch::Core
