#include "core/engine/SpeedLimiter.h"

#include "core/engine/CancellableSleep.h"

#include <algorithm>

namespace Tarnfetch::Core {
namespace {

using std::chrono::nanoseconds;

nanoseconds SteadyNow()
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

} // namespace

SpeedLimiter::SpeedLimiter(Clock clock) : m_clock(clock ? clock : &SteadyNow), m_lastRefill(m_clock()) {}

void SpeedLimiter::SetBytesPerSecond(qint64 rate)
{
    std::lock_guard guard(m_lock);
    m_rate = std::max<qint64>(rate, 0);
    m_balance = 0;
    m_rateSeen.store(m_rate, std::memory_order_relaxed);
}

qint64 SpeedLimiter::BytesPerSecond() const
{
    return m_rateSeen.load(std::memory_order_relaxed);
}

nanoseconds SpeedLimiter::Charge(qint32 bytes)
{
    if (m_rateSeen.load(std::memory_order_relaxed) == 0) return nanoseconds::zero();

    std::lock_guard guard(m_lock);
    if (m_rate == 0) return nanoseconds::zero();
    const nanoseconds now = m_clock();
    const double rate = static_cast<double>(m_rate);
    const double elapsed = std::chrono::duration<double>(now - m_lastRefill).count();
    // At most one second of traffic is saved up; a debt is paid back at the rate.
    m_balance = std::min(rate, m_balance + elapsed * rate);
    m_lastRefill = now;
    m_balance -= bytes;
    if (m_balance >= 0) return nanoseconds::zero();
    const double wait = std::min(-m_balance / rate, std::chrono::duration<double>(MaxWait).count());
    return std::chrono::ceil<nanoseconds>(std::chrono::duration<double>(wait));
}

void SpeedLimiter::WaitAsync(qint32 bytes, std::stop_token token)
{
    const nanoseconds wait = Charge(bytes);
    if (wait <= nanoseconds::zero()) return;
    CancellableSleep(wait, std::move(token));
}

} // namespace Tarnfetch::Core
