#pragma once

#include "core/engine/SpeedLimiter.h"
#include "core/engine/http/HttpClient.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace Tarnfetch::Core {

// A body sink that paces its transfer. Every sink's Write runs on the HTTP
// event loop's thread, which all transfers share, so a sink never sleeps
// there: it charges every piece to the speed limiter as it arrives, and
// after each Write the loop asks TakeDelay how long this transfer pauses
// before its next read (the socket is not read meanwhile), and lets the
// others go on. A pause still due when the body ends is the caller's to
// wait (SpeedLimiter::Pause with DelayChange), before it asks for more.
//
// curl hands each read from the socket over in pieces of at most 16 KiB,
// one after another in its receive buffer. The loop says which pieces the
// same read goes on after (WritePiece's more): those bytes stay in place
// until the next WritePiece, which continues them, so the sink may point at
// them and write the whole read at once instead of copying every piece.
class PacedSink : public BodySink {
public:
    using Clock = std::chrono::steady_clock;

    explicit PacedSink(SpeedLimiter& limiter) : m_limiter(limiter) {}

    // What is left from now of the pause the charges so far ask for, once (zero: none).
    std::chrono::nanoseconds TakeDelay()
    {
        if (!m_pauseUntil) return {};
        const auto left = *std::exchange(m_pauseUntil, std::nullopt) - Clock::now();
        return std::max<std::chrono::nanoseconds>(left, {});
    }
    // The limiter's change count under which that pause was charged.
    quint64 DelayChange() const { return m_change; }
    // Whether the limit has changed since a pause charged under change began: then it is over.
    bool RateChangedSince(quint64 change) const { return m_limiter.Changes() != change; }
    // A pause the transfer still owes when its body ends.
    void Owe(std::chrono::nanoseconds delay) { PauseUntil(Clock::now() + delay); }
    // A body about to be read waits for what the line already owes, so
    // connections that start together do not each bring a read at once.
    void TakeTurn() { Charge(0); }

    bool Write(const char* data, size_t n) final { return WritePiece(data, n, false); }
    virtual bool WritePiece(const char* data, size_t n, bool more) = 0;
    // The receive buffer is about to be let go or reused (a pause, the end of
    // the read's hand-over): bytes still pointed at are copied now.
    virtual void Unhold() = 0;
    // The promise broke (the next piece did not continue the last): bytes
    // still pointed at may have been overwritten, so they are forgotten,
    // never written.
    virtual void DropHeld() = 0;

protected:
    // Charges n bytes just received. The pause counts from now, not from
    // when the read is written; the latest charge's pause covers the earlier
    // ones, unless the limit changed between them.
    void Charge(qint64 n)
    {
        const quint64 change = m_limiter.Changes();
        const std::chrono::nanoseconds wait = m_limiter.Charge(n);
        if (change != m_change) m_pauseUntil.reset();
        m_change = change;
        if (wait > std::chrono::nanoseconds::zero()) PauseUntil(Clock::now() + wait);
    }
    // A pause is due after this read.
    bool PauseDue() const { return m_pauseUntil.has_value(); }

    SpeedLimiter& m_limiter;

private:
    void PauseUntil(Clock::time_point until) { m_pauseUntil = m_pauseUntil ? std::max(*m_pauseUntil, until) : until; }

    std::optional<Clock::time_point> m_pauseUntil;
    quint64 m_change = 0;
};

} // namespace Tarnfetch::Core
