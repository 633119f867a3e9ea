#include "core/engine/storage/PagesAhead.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <system_error>
#include <unistd.h>

namespace Tarnfetch::Core {

PagesAhead::PagesAhead(int fd, qint64 start, qint64 end)
    : m_fd(fd), m_end(end), m_sampleFrom(start), m_sampleAt(Clock::now())
{
    struct statfs fs {};
    m_memory = end - start > Sample && ::fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

PagesAhead::~PagesAhead()
{
    if (!Running()) return;
    m_want.store(-1, std::memory_order_release);
    m_want.notify_one();
    m_thread.join();
}

void PagesAhead::Measure(qint64 offset)
{
    const Clock::time_point now = Clock::now();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(now - m_sampleAt).count();
    if ((offset - m_sampleFrom) * 1'000'000 / FastBytesPerSecond < took) {
        m_sampleFrom = offset;
        m_sampleAt = now;
        return;
    }
    // Whole pages from the one the writes are in.
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    const qint64 from = offset / page * page;
    m_asked = from;
    m_want.store(from, std::memory_order_relaxed);
    try {
        m_thread = std::thread([this, from] { Run(from); });
    } catch (const std::system_error&) {
        m_memory = false;  // no thread: the writes make their own pages
        return;
    }
    Reached(offset);
}

void PagesAhead::Run(qint64 made)
{
    for (;;) {
        qint64 want = m_want.load(std::memory_order_acquire);
        while (want >= 0 && want <= made) {
            m_want.wait(want, std::memory_order_acquire);
            want = m_want.load(std::memory_order_acquire);
        }
        if (want < 0) return;
        const qint64 n = std::min(want - made, Step);
        // The length stays as the writes set it. A failure (a full file
        // system) ends the help; the writes then meet it themselves.
        int rc;
        do rc = ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, made, n);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return;
        made += n;
    }
}

} // namespace Tarnfetch::Core
