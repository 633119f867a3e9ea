#include "core/engine/storage/ListWriter.h"

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/JsonContext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Tarnfetch::Core {
namespace {

// Makes what was written to a part file durable. A part file that is gone
// (published, or removed with its download) needs nothing.
void FlushToDisk(const QString& path)
{
    const QByteArray native = path.toLocal8Bit();
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        const int code = errno;
        throw IoError(QString::fromLocal8Bit(std::strerror(code)) + QStringLiteral(": ") + path, code);
    }
    const int rc = ::fdatasync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) throw IoError(QString::fromLocal8Bit(std::strerror(code)) + QStringLiteral(": ") + path, code);
}

} // namespace

ListWriter::ListWriter(FlushStep flush)
    : m_flush(flush ? flush : &FlushToDisk), m_thread([this](std::stop_token stop) { Loop(stop); })
{
}

ListWriter::~ListWriter()
{
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
}

void ListWriter::Write(const QString& path, const QList<DownloadRecord>& records,
                       const QStringList& flushPaths) const
{
    for (const QString& part : flushPaths) m_flush(part);
    AppPaths::WriteAtomic(path, JsonContext::Serialize(records));
}

void ListWriter::Enqueue(QString path, QList<DownloadRecord> records, QStringList flushPaths, Callback done)
{
    {
        std::lock_guard guard(m_lock);
        if (!m_pending) m_pending.emplace();
        Job& job = *m_pending;
        job.Path = std::move(path);
        job.Records = std::move(records);
        // Parts an older, replaced snapshot counted on still need their flush.
        for (QString& p : flushPaths)
            if (!job.FlushPaths.contains(p)) job.FlushPaths.append(std::move(p));
        if (done) job.Done.push_back(std::move(done));
    }
    m_changed.notify_all();
}

bool ListWriter::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [this] { return !m_pending && !m_writing; });
}

void ListWriter::Loop(std::stop_token stop)
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, stop, [&] { return m_pending.has_value(); });
        // Everything handed over is written before the writer goes away.
        if (!m_pending) return;
        Job job = std::move(*m_pending);
        m_pending.reset();
        m_writing = true;
        lock.unlock();

        std::exception_ptr failure;
        try {
            Write(job.Path, job.Records, job.FlushPaths);
        } catch (...) {
            failure = std::current_exception();
        }
        for (auto& done : job.Done) {
            try {
                done(failure);
            } catch (...) {
            }
        }
        job = {};

        lock.lock();
        m_writing = false;
        m_changed.notify_all();
    }
}

} // namespace Tarnfetch::Core
