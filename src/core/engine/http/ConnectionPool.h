#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace Tarnfetch::Core {

// The connections of one segmented run. Each started segment runs on a
// reused thread (ReusedThreads), so a connection that finished its segment,
// or another download's, serves the next without a new thread. Inline, no
// other thread is used: WaitAny runs the started work on the scheduling
// thread. Start, Running and WaitAny belong to the one scheduling thread.
class ConnectionPool {
public:
    struct Ended {
        qsizetype Segment;
        std::exception_ptr Error;
    };

    enum class Mode { Threads, Inline };

    // work runs one segment on a connection; what it throws is that segment's error.
    explicit ConnectionPool(std::function<void(qsizetype)> work, Mode mode = Mode::Threads)
        : m_work(std::move(work)), m_mode(mode)
    {
    }
    // Waits until every started segment's work has returned; the work must
    // have been told to stop.
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    void Start(qsizetype segment);
    int Running() const { return m_running; }
    // Blocks until a segment's work has ended.
    Ended WaitAny();

private:
    std::function<void(qsizetype)> m_work;
    Mode m_mode;
    std::deque<qsizetype> m_inline;  // started, not yet run (Inline)
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<Ended> m_ended;
    int m_running = 0;   // scheduler thread only: started, not yet taken by WaitAny
    int m_outstanding = 0;  // under m_mutex: work not yet returned (Threads)
};

} // namespace Tarnfetch::Core
