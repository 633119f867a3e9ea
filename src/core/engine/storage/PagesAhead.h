#pragma once

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace Tarnfetch::Core {

// Makes the pages of a file in a memory file system ahead of its writes, on
// a thread of its own, once the writes come fast. There a write that reaches
// new pages allocates each one, which costs about as much as copying into
// it; with the pages made beforehand, a thread that both reads the network
// and writes only copies, and the pages are made while it reads. Slow writes
// leave that thread mostly idle, so they make their own pages and spend no
// second thread's time. The thread keeps a window ahead of the writes, so a
// transfer that stops leaves at most that much made and unwritten (it reads
// as zeros). Elsewhere nothing starts: a disk file's space is reserved up
// front, and its cache pages come with the writes.
class PagesAhead {
public:
    static constexpr qint64 Window = 8 * 1024 * 1024;
    // Pages are made this many at a time: the file is busy meanwhile, and a
    // write that comes then waits for the step to end.
    static constexpr qint64 Step = 256 * 1024;
    // Writes are fast when a sample of this many bytes came at this rate or
    // faster: the page making then takes a tenth of the writing thread's time.
    static constexpr qint64 Sample = 32 * 1024 * 1024;
    static constexpr qint64 FastBytesPerSecond = 512 * 1024 * 1024;

    // The writes start at start and end before end. fd must stay open while
    // this lives.
    PagesAhead(int fd, qint64 start, qint64 end);
    ~PagesAhead();
    PagesAhead(const PagesAhead&) = delete;
    PagesAhead& operator=(const PagesAhead&) = delete;

    // Whether a thread makes the pages.
    bool Running() const { return m_thread.joinable(); }
    // The writes have reached offset. Called by one thread at a time.
    void Reached(qint64 offset)
    {
        if (Running()) {
            const qint64 target = std::min(m_end, offset + Window);
            if (target - m_asked < Step) return;
            m_asked = target;
            m_want.store(target, std::memory_order_release);
            m_want.notify_one();
        } else if (m_memory && offset - m_sampleFrom >= Sample) {
            Measure(offset);
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    void Measure(qint64 offset);
    void Run(qint64 made);

    int m_fd;
    qint64 m_end;
    bool m_memory = false;
    qint64 m_sampleFrom;
    Clock::time_point m_sampleAt;
    qint64 m_asked = 0;
    // Pages are wanted up to here; -1 stops the thread.
    std::atomic<qint64> m_want{0};
    std::thread m_thread;
};

} // namespace Tarnfetch::Core
