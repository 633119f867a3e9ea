/*
 * Runs the work of segments and reports their ends: Start counts a segment and hands it on, its
 * end is queued under the mutex, and WaitAny takes the ends in the order they came or, inline,
 * runs the oldest started segment itself.
 */
#include "core/engine/http/ConnectionPool.h"

#include "core/engine/ReusedThreads.h"

namespace Tarnfetch::Core {

ConnectionPool::~ConnectionPool()
{
    std::unique_lock lock(m_mutex);
    // Inline work never raises this count, so segments not yet run are dropped without a wait.
    m_done.wait(lock, [&] { return m_outstanding == 0; });
}

void ConnectionPool::Start(qsizetype segment)
{
    ++m_running;
    if (m_mode == Mode::Inline) {
        m_inline.push_back(segment);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // Counted before the hand-over, since the work may end and lower the count before Run
        // returns.
        ++m_outstanding;
    }
    try {
        ReusedThreads::Run([this, segment] { m_work(segment); },
                           [this, segment](std::exception_ptr error) {
                               // Notified under the lock: once the count reaches
                               // zero the destructor may free this pool.
                               std::lock_guard lock(m_mutex);
                               m_ended.push_back({segment, std::move(error)});
                               --m_outstanding;
                               m_done.notify_all();
                           });
    } catch (...) {
        // No thread could be had: this segment never started.
        std::lock_guard lock(m_mutex);
        --m_outstanding;
        --m_running;
        throw;
    }
}

ConnectionPool::Ended ConnectionPool::WaitAny()
{
    if (!m_inline.empty()) {
        const qsizetype segment = m_inline.front();
        m_inline.pop_front();
        std::exception_ptr error;
        try {
            m_work(segment);
        } catch (...) {
            error = std::current_exception();
        }
        --m_running;
        return {segment, error};
    }
    std::unique_lock lock(m_mutex);
    // Needs Running() above zero: with no segment left to end, this wait would never return.
    m_done.wait(lock, [&] { return !m_ended.empty(); });
    Ended e = m_ended.front();
    m_ended.pop_front();
    --m_running;
    return e;
}

} // namespace Tarnfetch::Core
