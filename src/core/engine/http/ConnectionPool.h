#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Tarnfetch::Core {

// The connection threads of one segmented run. A thread that finished its
// segment waits for the next one. Inline, there are no threads: WaitAny runs
// the started work on the scheduling thread. Start, Running and WaitAny
// belong to the one scheduling thread.
class ConnectionPool {
public:
    struct Ended {
        qsizetype Segment;
        std::exception_ptr Error;
    };

    enum class Mode { Threads, Inline };

    // work runs one segment on a connection thread; what it throws is that segment's error.
    explicit ConnectionPool(std::function<void(qsizetype)> work, Mode mode = Mode::Threads)
        : m_work(std::move(work)), m_mode(mode)
    {
    }
    // Joins every thread; the work must have been told to stop.
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    void Start(qsizetype segment);
    int Running() const { return m_running; }
    // Blocks until a segment's work has ended.
    Ended WaitAny();

private:
    struct Slot {
        std::condition_variable Wake;
        std::optional<qsizetype> Task;
        bool Idle = true;
        std::jthread Thread;
    };

    void Loop(Slot& slot);

    std::function<void(qsizetype)> m_work;
    Mode m_mode;
    std::deque<qsizetype> m_inline;  // started, not yet run (Inline)
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<Ended> m_ended;
    std::vector<std::unique_ptr<Slot>> m_slots;
    int m_running = 0;  // scheduler thread only
    bool m_exit = false;
};

} // namespace Tarnfetch::Core
