#include "core/engine/http/ConnectionPool.h"

namespace Tarnfetch::Core {

ConnectionPool::~ConnectionPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_exit = true;
    }
    for (auto& s : m_slots) s->Wake.notify_one();
    m_slots.clear();  // joins
}

void ConnectionPool::Start(qsizetype segment)
{
    if (m_mode == Mode::Inline) {
        m_inline.push_back(segment);
        ++m_running;
        return;
    }
    std::lock_guard lock(m_mutex);
    Slot* slot = nullptr;
    for (auto& s : m_slots)
        if (s->Idle) {
            slot = s.get();
            break;
        }
    if (!slot) {
        m_slots.push_back(std::make_unique<Slot>());
        slot = m_slots.back().get();
        slot->Thread = std::jthread([this, slot] { Loop(*slot); });
    }
    slot->Idle = false;
    slot->Task = segment;
    ++m_running;
    slot->Wake.notify_one();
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
    m_done.wait(lock, [&] { return !m_ended.empty(); });
    Ended e = m_ended.front();
    m_ended.pop_front();
    --m_running;
    return e;
}

void ConnectionPool::Loop(Slot& slot)
{
    for (;;) {
        qsizetype segment;
        {
            std::unique_lock lock(m_mutex);
            slot.Wake.wait(lock, [&] { return slot.Task.has_value() || m_exit; });
            if (!slot.Task) return;
            segment = *slot.Task;
        }
        std::exception_ptr error;
        try {
            m_work(segment);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            slot.Task.reset();
            slot.Idle = true;
            m_ended.push_back({segment, error});
        }
        m_done.notify_one();
    }
}

} // namespace Tarnfetch::Core
