/*
 * Turns received bytes into waiting time. Charge adds them to one debt shared by all callers, less
 * what the elapsed time has paid off, and Pause sleeps for the result. SetBytesPerSecond clears
 * that debt and raises a change count, by which Pause knows its wait is void.
 */
#include "core/engine/SpeedLimiter.h"

#include "core/model/Errors.h"

#include <algorithm>

namespace Tarnfetch::Core {
namespace {

using std::chrono::nanoseconds;

nanoseconds SteadyNow()
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

// Far beyond any pause that matters, and still a count of nanoseconds.
constexpr double LongestPauseSeconds = 1e9;

} // namespace

SpeedLimiter::SpeedLimiter(Clock clock, Changed changed)
    : m_clock(clock ? clock : &SteadyNow), m_changed(changed), m_paidAt(m_clock())
{
}

void SpeedLimiter::SetBytesPerSecond(qint64 rate)
{
    rate = std::max<qint64>(rate, 0);
    {
        std::lock_guard guard(m_lock);
        if (rate == m_rate) return;
        m_rate = rate;
        m_debt = 0;
        m_rateSeen.store(m_rate, std::memory_order_relaxed);
        // Raised under the lock, so a pause cannot miss it between checking the count and falling
        // asleep.
        m_changes.fetch_add(1, std::memory_order_acq_rel);
    }
    m_rateChanged.notify_all();
    if (m_changed) m_changed();
}

qint64 SpeedLimiter::BytesPerSecond() const
{
    return m_rateSeen.load(std::memory_order_relaxed);
}

nanoseconds SpeedLimiter::Charge(qint64 bytes)
{
    if (m_rateSeen.load(std::memory_order_relaxed) == 0) return nanoseconds::zero();

    std::lock_guard guard(m_lock);
    // The rate may have become 0 since the unlocked check, and it divides below.
    if (m_rate == 0) return nanoseconds::zero();
    const nanoseconds now = m_clock();
    const double rate = static_cast<double>(m_rate);
    const double elapsed = std::chrono::duration<double>(now - m_paidAt).count();
    // The debt is paid back at the rate; time without a debt saves nothing
    // up, so no burst builds while the line is idle.
    m_debt = std::max(0.0, m_debt - elapsed * rate);
    m_paidAt = now;
    // At 1000 bytes per second, a debt of 500 charged 300 more after 0.2 s becomes 500 - 200 + 300
    // = 600, a wait of 0.6 s.
    m_debt += static_cast<double>(std::max<qint64>(bytes, 0));
    if (m_debt <= 0) return nanoseconds::zero();
    const double wait = std::min(m_debt / rate, LongestPauseSeconds);
    return std::chrono::ceil<nanoseconds>(std::chrono::duration<double>(wait));
}

void SpeedLimiter::Pause(nanoseconds wait, quint64 change, std::stop_token token)
{
    if (wait <= nanoseconds::zero()) return;
    {
        std::unique_lock lock(m_lock);
        m_rateChanged.wait_for(lock, token, wait, [&] { return Changes() != change; });
    }
    if (token.stop_requested()) throw OperationCanceled();
}

void SpeedLimiter::WaitAsync(qint64 bytes, std::stop_token token)
{
    // Read before charging: a change that lands between Charge and Pause then still ends the wait.
    const quint64 change = Changes();
    Pause(Charge(bytes), change, std::move(token));
}

} // namespace Tarnfetch::Core
