#include "core/engine/storage/ListWriter.h"

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/JsonContext.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Tarnfetch::Core {
namespace {

[[noreturn]] void ThrowErrno(int code, const QString& path)
{
    throw IoError(QString::fromLocal8Bit(std::strerror(code)) + QStringLiteral(": ") + path, code);
}

// Makes what was written to a part file durable. A part file that is gone
// (published, or removed with its download) needs nothing.
void FlushToDisk(const QString& path)
{
    const QByteArray native = path.toLocal8Bit();
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        ThrowErrno(errno, path);
    }
    const int rc = ::fdatasync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) ThrowErrno(code, path);
}

void AddMissing(QStringList& to, const QStringList& paths)
{
    for (const QString& p : paths)
        if (!to.contains(p)) to.append(p);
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

void ListWriter::Add(Job job)
{
    {
        std::lock_guard guard(m_lock);
        m_jobs.push_back(std::move(job));
    }
    m_changed.notify_all();
}

void ListWriter::Enqueue(QString path, QList<DownloadRecord> records, QStringList flushPaths, Callback done)
{
    Add(Job{std::move(path), std::move(records), {}, std::move(flushPaths), std::move(done)});
}

void ListWriter::EnqueueChanges(QList<ListChange> changes, QStringList flushPaths, Callback done)
{
    Add(Job{{}, std::nullopt, std::move(changes), std::move(flushPaths), std::move(done)});
}

bool ListWriter::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [this] { return m_jobs.empty() && !m_writing; });
}

void ListWriter::WriteWhole()
{
    const QByteArray bytes = JsonContext::Serialize(m_image->Records());
    AppPaths::WriteAtomic(m_path, bytes);
    m_listBytes = bytes.size();
    // A crash before this leaves the earlier journal, which names the earlier list and is not replayed.
    const QByteArray header = ListJournal::Header(bytes);
    AppPaths::WriteAtomic(ListJournal::PathFor(m_path), header);
    m_journalBytes = header.size();
    m_needWhole = false;
}

void ListWriter::Append(const QList<ListChange>& changes)
{
    QByteArray entries;
    for (const ListChange& change : changes) entries += ListJournal::Encode(change);
    const QString path = ListJournal::PathFor(m_path);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        // Someone took the journal away: the list is written whole instead.
        if (errno == ENOENT) return WriteWhole();
        ThrowErrno(errno, path);
    }
    const char* p = entries.constData();
    qsizetype left = entries.size();
    int failure = 0;
    while (left > 0 && !failure) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno != EINTR) failure = errno;
        if (n > 0) {
            p += n;
            left -= n;
        }
    }
    if (!failure && ::fdatasync(fd) != 0) failure = errno;
    // A torn entry would hide every later one: cut it off again.
    if (failure) (void)::ftruncate(fd, off_t(m_journalBytes));
    ::close(fd);
    if (failure) ThrowErrno(failure, path);
    m_journalBytes += entries.size();
}

std::exception_ptr ListWriter::WriteBatch(std::deque<Job>& jobs)
{
    // The last whole list covers every change handed over before it.
    const auto lastWhole = std::find_if(jobs.rbegin(), jobs.rend(), [](const Job& j) { return j.Whole.has_value(); });
    QStringList flushPaths = m_unflushed;
    for (const Job& job : jobs) AddMissing(flushPaths, job.FlushPaths);
    if (lastWhole != jobs.rend()) {
        m_path = lastWhole->Path;
        m_image.emplace(std::move(*lastWhole->Whole));
        m_needWhole = true;
    }
    if (!m_image) return std::make_exception_ptr(Error(QStringLiteral("The download list was never handed over whole.")));

    // Each item's latest change, in the order items first changed, so new
    // items keep their order in the list.
    QList<ListChange> changes;
    QHash<QString, qsizetype> at;
    for (auto job = lastWhole.base(); job != jobs.end(); ++job)
        for (ListChange& change : job->Changes) {
            const auto found = at.constFind(change.Id);
            if (found != at.cend()) {
                changes[*found] = std::move(change);
            } else {
                at.insert(change.Id, changes.size());
                changes.append(std::move(change));
            }
        }
    for (const ListChange& change : changes) m_image->Apply(change);

    try {
        for (const QString& part : flushPaths) m_flush(part);
    } catch (...) {
        m_unflushed = flushPaths;
        m_needWhole = true;
        return std::current_exception();
    }
    m_unflushed.clear();
    try {
        if (m_needWhole) WriteWhole();
        else if (!changes.isEmpty()) Append(changes);
    } catch (...) {
        m_needWhole = true;
        return std::current_exception();
    }
    return {};
}

void ListWriter::Loop(std::stop_token stop)
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, stop, [&] { return !m_jobs.empty(); });
        // Everything handed over is written before the writer goes away.
        if (m_jobs.empty()) return;
        std::deque<Job> jobs;
        jobs.swap(m_jobs);
        m_writing = true;
        lock.unlock();

        const std::exception_ptr failure = WriteBatch(jobs);
        for (Job& job : jobs) {
            if (!job.Done) continue;
            try {
                job.Done(failure);
            } catch (...) {
                // The caller's own failure; the writer goes on with the next batch.
            }
        }
        jobs.clear();
        // Folding the journal in waits for no caller.
        if (!failure && m_journalBytes > std::max(MinJournalBytes, m_listBytes / 2)) {
            try {
                WriteWhole();
            } catch (...) {
                // Tried again, whole, with the next save.
                m_needWhole = true;
            }
        }

        lock.lock();
        m_writing = false;
        m_changed.notify_all();
    }
}

} // namespace Tarnfetch::Core
