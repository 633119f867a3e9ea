#include "core/engine/storage/ListWriter.h"

#include "core/engine/storage/Sha256File.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/JsonContext.h"
#include "platform/WriteFully.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>


#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// The rewritten list, beside the list until it takes its place.
QString NextListPath(const QString& listPath) { return listPath + QStringLiteral(".next"); }

// Writes bytes to a new file (0600, as the list's own), durably; replaces
// whatever an earlier attempt left there.
void WriteDurable(const QString& path, const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) ThrowErrno(errno, path);
    int failure = ::fchmod(fd, 0600) != 0 ? errno : 0;
    if (!failure) failure = Platform::WriteFully(fd, bytes.constData(), size_t(bytes.size()));
    if (!failure && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && !failure) failure = errno;
    if (failure) {
        ::unlink(native.constData());
        ThrowErrno(failure, path);
    }
}

// A rename, made durable before the next step relies on it.
void RenameDurable(const QString& from, const QString& to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) ThrowErrno(errno, to);
    const QString folder = QFileInfo(to).path();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowErrno(errno, folder);
    // Some file systems cannot sync a folder.
    const int failure = ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    ::close(fd);
    if (failure) ThrowErrno(failure, folder);
}

void RemoveQuietly(const QString& path) { (void)::unlink(QFile::encodeName(path).constData()); }

// A list as written: its size and its journal's first line (empty when not asked for).
struct ListFile {
    qint64 Bytes = 0;
    QByteArray Header;
};

using Sink = std::function<void(QByteArrayView)>;

// Writes a list's text, as produce hands it to its sink, as a new list file
// (0600) durably, in pieces as they are made, so a long list never needs a
// buffer of its whole size; replaces whatever an earlier attempt left there.
// header: its journal's first line is wanted (a list closed for good needs none).
ListFile WriteListDurable(const QString& path, const std::function<void(const Sink&)>& produce, bool header = true)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) ThrowErrno(errno, path);
    ListFile file;
    QByteArray sum;
    try {
        std::optional<Sha256Stream> digest;
        if (header) digest.emplace();
        if (::fchmod(fd, 0600) != 0) ThrowErrno(errno, path);
        produce([&](QByteArrayView piece) {
            if (const int failure = Platform::WriteFully(fd, piece.data(), size_t(piece.size()))) ThrowErrno(failure, path);
            if (digest) digest->Update(piece.data(), std::size_t(piece.size()));
            file.Bytes += piece.size();
        });
        if (digest) sum = digest->Final();
        if (::fsync(fd) != 0) ThrowErrno(errno, path);
    } catch (...) {
        ::close(fd);
        ::unlink(native.constData());
        throw;
    }
    if (::close(fd) != 0) {
        const int failure = errno;
        ::unlink(native.constData());
        ThrowErrno(failure, path);
    }
    if (header) file.Header = ListJournal::HeaderFor(sum.toHex());
    return file;
}

ListFile WriteListDurable(const QString& path, const QList<DownloadRecord>& records, bool header)
{
    return WriteListDurable(path, [&](const Sink& sink) { JsonContext::Serialize(records, sink); }, header);
}

// The list's files are not as the writer left them: it cannot go on from them.
class FilesChanged : public IoError {
public:
    using IoError::IoError;
};

bool IsFilesChanged(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FilesChanged&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A file's first bytes, mapped for reading: its pages are the ones the page
// cache holds already, so a long list costs no fresh memory to read back.
class Mapped {
public:
    Mapped(int fd, qint64 size)
    {
        if (size <= 0) return;
        void* at = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (at == MAP_FAILED) throw IoError(QString::fromLocal8Bit(std::strerror(errno)), errno);
        m_at = at;
        m_size = std::size_t(size);
    }
    ~Mapped()
    {
        if (m_at) ::munmap(m_at, m_size);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    QByteArrayView View() const { return QByteArrayView(static_cast<const char*>(m_at), qsizetype(m_size)); }

private:
    void* m_at = nullptr;
    std::size_t m_size = 0;
};

qint64 SizeOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError(QString::fromLocal8Bit(std::strerror(errno)), errno);
    return qint64(st.st_size);
}

// The writer's Stamp of a file.
template <typename Stamp>
Stamp StampOf(const struct stat& st)
{
    return {qint64(st.st_ino), qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

} // namespace

ListWriter::Files::Files(Files&& other) noexcept
    : List(std::exchange(other.List, -1)), Journal(std::exchange(other.Journal, -1)), ListStamp(other.ListStamp),
      JournalBytes(other.JournalBytes), Header(std::move(other.Header))
{
}

ListWriter::Files& ListWriter::Files::operator=(Files&& other) noexcept
{
    if (this != &other) {
        this->~Files();
        List = std::exchange(other.List, -1);
        Journal = std::exchange(other.Journal, -1);
        ListStamp = other.ListStamp;
        JournalBytes = other.JournalBytes;
        Header = std::move(other.Header);
    }
    return *this;
}

ListWriter::Files::~Files()
{
    if (List >= 0) ::close(List);
    if (Journal >= 0) ::close(Journal);
    List = Journal = -1;
}

namespace {

// Writes the list the files hold, with extra entries after the journal's, as
// a new list file: each record's bytes as they stand there. No journal
// (journalFd -1): the list and the extra entries.
template <typename Stamp>
ListFile WriteFolded(const QString& path, int listFd, const Stamp& listStamp, int journalFd, qint64 journalBytes,
                     const QByteArray& header, QByteArrayView extra, bool newHeader = true)
{
    // Changed, replaced or cut short by someone else since the writer left them.
    struct stat st {};
    if (::fstat(listFd, &st) != 0) throw IoError(QString::fromLocal8Bit(std::strerror(errno)), errno);
    if (StampOf<Stamp>(st) != listStamp || (journalFd >= 0 && SizeOf(journalFd) < journalBytes))
        throw FilesChanged(QStringLiteral("The download list was changed by another program."));
    const Mapped list(listFd, listStamp.Size);
    const Mapped journal(journalFd, journalFd >= 0 ? journalBytes : 0);
    if (journalFd >= 0 && !journal.View().startsWith(header))
        throw FilesChanged(QStringLiteral("The download list's journal was changed by another program."));
    const QByteArrayView entries[] = {journalFd >= 0 ? journal.View().sliced(header.size()) : QByteArrayView(), extra};
    try {
        return WriteListDurable(path, [&](const Sink& sink) { ListJournal::Fold(list.View(), entries, sink); }, newHeader);
    } catch (const JsonError& e) {
        throw FilesChanged(e.Message());
    }
}

} // namespace

ListWriter::ListWriter(FlushStep flush, FoldHook foldHook)
    : m_flush(flush ? flush : &FlushToDisk), m_foldHook(std::move(foldHook)),
      m_thread([this](std::stop_token stop) { Loop(stop); })
{
}

ListWriter::~ListWriter()
{
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
}

void ListWriter::Add(Job job)
{
    // Freed here, after the lock: freeing on the writer what this thread
    // allocated would contend for this thread's allocator pool.
    std::deque<Job> spentJobs;
    {
        std::lock_guard guard(m_lock);
        m_jobs.push_back(std::move(job));
        spentJobs.swap(m_spentJobs);
    }
    m_changed.notify_all();
}

void ListWriter::Enqueue(QString path, QList<DownloadRecord> records, QStringList flushPaths, Callback done,
                         bool closing)
{
    Add(Job{std::move(path), std::move(records), std::nullopt, {}, std::move(flushPaths), std::move(done), closing});
}

void ListWriter::Adopt(QString path, ListOnDisk disk)
{
    Add(Job{std::move(path), std::nullopt, std::move(disk), {}, {}, {}});
}

void ListWriter::EnqueueChanges(QList<ListChange> changes, QStringList flushPaths, Callback done, bool closing)
{
    Add(Job{{}, std::nullopt, std::nullopt, std::move(changes), std::move(flushPaths), std::move(done), closing});
}

bool ListWriter::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [this] { return m_jobs.empty() && !m_writing && !m_folding; });
}

ListWriter::Files ListWriter::OpenFiles()
{
    const auto open = [](const QString& path) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == ENOENT || errno == ENOTDIR)
            throw FilesChanged(QStringLiteral("The download list or its journal was removed: ") + path, errno);
        ThrowErrno(errno, path);
    };
    Files files;
    files.List = open(m_path);
    if (m_journalBytes > 0) files.Journal = open(m_journalPath);
    files.ListStamp = m_listStamp;
    files.JournalBytes = m_journalBytes;
    files.Header = m_header;
    return files;
}

void ListWriter::StampList()
{
    struct stat st {};
    // Unknown: the next rewrite takes the files for changed, and the list is handed over whole.
    m_listStamp = ::stat(QFile::encodeName(m_path).constData(), &st) == 0 ? StampOf<Stamp>(st) : Stamp{};
}

bool ListWriter::ListIsWhole() const
{
    if (m_image || m_needWhole || m_journalBytes > m_header.size()) return false;
    struct stat st {};
    return ::stat(QFile::encodeName(m_path).constData(), &st) == 0 && StampOf<Stamp>(st) == m_listStamp;
}

void ListWriter::StartJournal()
{
    if (m_header.isEmpty()) {
        // The list was closed without its digest: taken from the file, which
        // is the one the writer left (the caller looked).
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) ThrowErrno(errno, m_path);
        try {
            const Mapped list(fd, m_listBytes);
            Sha256Stream digest;
            digest.Update(list.View().data(), std::size_t(list.View().size()));
            m_header = ListJournal::HeaderFor(digest.Final().toHex());
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
    AppPaths::WriteAtomic(m_journalPath, m_header);
    m_journalBytes = m_header.size();
}

void ListWriter::WriteWhole(const QByteArray& entries, bool closing)
{
    ListFile file;
    if (m_image && !QFileInfo::exists(QFileInfo(m_path).path())) {
        // A first save makes the folder, with the modes the data folder takes.
        const QByteArray bytes = JsonContext::Serialize(m_image->Records());
        AppPaths::WriteAtomic(m_path, bytes);
        file = {bytes.size(), ListJournal::Header(bytes)};
    } else {
        const QString temp = m_path + QStringLiteral(".tmp");
        // A closed list is read whole by the next start, which names it then.
        if (m_image) {
            file = WriteListDurable(temp, m_image->Records(), !closing);
        } else {
            const Files from = OpenFiles();
            file = WriteFolded(temp, from.List, from.ListStamp, from.Journal, from.JournalBytes, from.Header, entries,
                               !closing);
        }
        try {
            if (closing && m_foldHook) m_foldHook(FoldStep::ListWritten);
            RenameDurable(temp, m_path);
        } catch (...) {
            RemoveQuietly(temp);
            throw;
        }
    }
    // The list holds everything now: the writer keeps no records. Until its
    // journal is started below, the earlier one names the earlier list and
    // is never read with this one.
    m_listBytes = file.Bytes;
    StampList();
    m_image.reset();
    m_unwritten.clear();
    m_header = file.Header;
    m_journalPath = ListJournal::PathFor(m_path);
    m_journalBytes = 0;
    // A rewrite under way read the files this one replaced.
    if (m_fold) m_fold->Stale = true;
    m_tail.clear();
    if (closing) {
        if (m_foldHook) m_foldHook(FoldStep::ListReplaced);
        RemoveQuietly(m_journalPath);
        if (m_foldHook) m_foldHook(FoldStep::JournalReplaced);
    } else {
        StartJournal();
    }
    m_needWhole = false;
    // What a switch that failed or was cut short left behind belongs to a list that is gone.
    RemoveQuietly(ListJournal::NextPathFor(m_path));
    if (!m_fold) RemoveQuietly(NextListPath(m_path));
}

void ListWriter::Append(const std::function<void(const Sink&)>& produce)
{
    const QString path = ListJournal::PathFor(m_path);
    int fd = -1;
    int failure = 0;
    qint64 written = 0;
    const qsizetype tail = m_tail.size();
    const bool folding = m_fold && !m_fold->Stale;
    // The journal is opened once there is something to append.
    const auto open = [&] {
        // Entries after a list someone else changed or replaced would never
        // be read: its journal names the list the writer left.
        struct stat st {};
        if (::stat(QFile::encodeName(m_path).constData(), &st) != 0 || StampOf<Stamp>(st) != m_listStamp)
            throw FilesChanged(QStringLiteral("The download list was changed by another program."));
        // A change after the list was closed.
        if (m_journalBytes == 0) StartJournal();
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            // Someone took the journal away, and with it the changes since the list was written.
            if (errno == ENOENT) throw FilesChanged(QStringLiteral("The download list's journal was removed: ") + path, errno);
            ThrowErrno(errno, path);
        }
    };
    const auto write = [&](QByteArrayView bytes) {
        if (bytes.isEmpty() || failure) return;
        if (fd < 0) open();
        failure = Platform::WriteFully(fd, bytes.data(), size_t(bytes.size()));
        if (failure) return;
        written += bytes.size();
        // The rewrite under way covers none of these: they follow it into its journal.
        if (folding) m_tail += bytes;
    };
    // Gathered into a buffer that is kept from one batch to the next.
    if (m_piece.capacity() < PieceBytes) m_piece.reserve(PieceBytes);
    const auto flush = [&] {
        write(m_piece);
        m_piece.resize(0);
    };
    try {
        produce([&](QByteArrayView bytes) {
            if (m_piece.size() + bytes.size() > PieceBytes) flush();
            if (bytes.size() > PieceBytes) write(bytes);
            else m_piece.append(bytes);
        });
        flush();
    } catch (...) {
        m_piece.resize(0);
        if (fd >= 0) {
            (void)::ftruncate(fd, off_t(m_journalBytes));
            ::close(fd);
        }
        m_tail.truncate(tail);
        throw;
    }
    if (fd < 0) return;
    if (!failure && ::fdatasync(fd) != 0) failure = errno;
    // A torn entry would hide every later one: cut it off again.
    if (failure) {
        (void)::ftruncate(fd, off_t(m_journalBytes));
        m_tail.truncate(tail);
    }
    ::close(fd);
    if (failure) ThrowErrno(failure, path);
    m_journalBytes += written;
}

std::exception_ptr ListWriter::WriteBatch(std::deque<Job>& jobs)
{
    const bool closing = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.Closing; });
    // The last whole list covers every change handed over before it.
    const auto lastWhole = std::find_if(jobs.rbegin(), jobs.rend(),
                                        [](const Job& j) { return j.Whole.has_value() || j.Adopted.has_value(); });
    QStringList flushPaths = m_unflushed;
    for (const Job& job : jobs) AddMissing(flushPaths, job.FlushPaths);
    std::optional<ListOnDisk> adopted;
    if (lastWhole != jobs.rend()) {
        m_path = lastWhole->Path;
        adopted = std::move(lastWhole->Adopted);
        if (lastWhole->Whole) m_image.emplace(std::move(*lastWhole->Whole));
        else m_image.reset();
        m_needWhole = !adopted;
        m_unwritten.clear();
        m_wantWhole = false;
        // The rewrite under way read an older list: it is dropped once it ends.
        if (m_fold) m_fold->Stale = true;
        m_tail.clear();
    }
    if (m_path.isEmpty())
        return std::make_exception_ptr(Error(QStringLiteral("The download list was never handed over whole.")));

    // Each item's latest change, in the order items first changed, so new
    // items keep their order in the list. They stay in their hand-overs: a
    // start's thousands of new items are not moved again.
    std::vector<ListChange*> changes;
    QHash<QString, qsizetype> at;
    for (auto job = lastWhole.base(); job != jobs.end(); ++job) {
        for (ListChange& change : job->Changes) {
            const auto found = at.constFind(change.Id);
            if (found != at.cend()) {
                changes[std::size_t(*found)] = &change;
            } else {
                at.insert(change.Id, qsizetype(changes.size()));
                changes.push_back(&change);
            }
        }
    }
    // An entry that cannot be encoded fails the batch; the others are written.
    QByteArray entries = std::move(m_unwritten);
    m_unwritten.clear();
    std::exception_ptr unencodable;
    const auto encode = [&](const Sink& sink) {
        for (const ListChange* change : changes) {
            try {
                sink(ListJournal::Encode(*change));
            } catch (...) {
                if (!unencodable) unencodable = std::current_exception();
            }
        }
    };
    // Whether entries holds them all.
    bool encoded = false;
    const auto encodeAll = [&] {
        if (!encoded) encode([&](QByteArrayView entry) { entries += entry; });
        encoded = true;
    };
    // Encoded before a whole list not yet on disk takes the records.
    if (m_image) {
        encodeAll();
        for (ListChange* change : changes) m_image->Take(*change);
    }

    try {
        for (const QString& part : flushPaths) m_flush(part);
    } catch (...) {
        m_unflushed = flushPaths;
        if (!m_image) {
            encodeAll();
            m_unwritten = std::move(entries);
        }
        return std::current_exception();
    }
    m_unflushed.clear();
    try {
        if (adopted) {
            m_listBytes = adopted->ListBytes;
            StampList();
            if (m_listStamp.Size != m_listBytes) m_listStamp = {};
            m_header = adopted->Header;
            m_journalPath = ListJournal::PathFor(m_path);
            m_journalBytes = adopted->JournalBytes.value_or(0);
            if (!adopted->JournalBytes) StartJournal();
        }
        if (m_needWhole) {
            encodeAll();
            WriteWhole(entries, closing);
        } else if (closing) {
            // Rewritten only when the journal holds something the list lacks.
            encodeAll();
            if (!entries.isEmpty() || !ListIsWhole()) WriteWhole(entries, true);
            else RemoveQuietly(m_journalPath);
            m_journalBytes = 0;
        } else {
            // Appended as they are encoded: a start's thousands of new
            // records are never held encoded whole.
            Append([&](const Sink& sink) {
                if (!entries.isEmpty()) sink(entries);
                if (!encoded) encode(sink);
            });
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (IsFilesChanged(failure)) m_wantWhole = true;
        m_needWhole = true;
        if (!m_image) {
            encodeAll();
            m_unwritten = std::move(entries);
        }
        return failure;
    }
    return unencodable;
}

void ListWriter::StartFold()
{
    auto fold = std::make_unique<Fold>();
    try {
        fold->From = OpenFiles();
    } catch (...) {
        // The next write finds out what became of them.
        if (IsFilesChanged(std::current_exception())) {
            m_wantWhole = true;
            m_needWhole = true;
        }
        return;
    }
    fold->Path = m_path;
    m_tail.clear();
    {
        std::lock_guard guard(m_lock);
        m_folding = true;
    }
    Fold* running = fold.get();
    m_fold = std::move(fold);
    m_fold->Thread = std::jthread([this, running] { RunFold(*running); });
}

void ListWriter::RunFold(Fold& fold)
{
    try {
        const Files& from = fold.From;
        ListFile file = WriteFolded(NextListPath(fold.Path), from.List, from.ListStamp, from.Journal,
                                    from.JournalBytes, from.Header, {});
        fold.Bytes = file.Bytes;
        fold.Header = std::move(file.Header);
        if (m_foldHook) m_foldHook(FoldStep::ListWritten);
    } catch (...) {
        fold.Failure = std::current_exception();
    }
    {
        std::lock_guard guard(m_lock);
        fold.Ready = true;
    }
    m_changed.notify_all();
}

void ListWriter::EndFold()
{
    m_fold.reset();
    m_tail.clear();
    std::lock_guard guard(m_lock);
    m_folding = false;
}

void ListWriter::FinishFold()
{
    m_fold->Thread.join();
    Fold& fold = *m_fold;
    const QString nextList = NextListPath(fold.Path);
    const QString nextJournal = ListJournal::NextPathFor(fold.Path);
    if (fold.Stale) {
        RemoveQuietly(nextList);
        return EndFold();
    }
    if (fold.Failure) {
        // Tried again once the next save finds the journal still long.
        RemoveQuietly(nextList);
        if (IsFilesChanged(fold.Failure)) {
            m_wantWhole = true;
            m_needWhole = true;
        }
        return EndFold();
    }

    // The changes appended since the rewrite began, as the new list's
    // journal. Until the new list is in place, the old list and its journal
    // hold everything; from then until the new journal is in place, the
    // next journal does (the loader takes it when the journal names another list).
    bool replaced = false;
    try {
        const QByteArray journal = fold.Header + m_tail;
        WriteDurable(nextJournal, journal);
        if (m_foldHook) m_foldHook(FoldStep::NextJournalWritten);
        RenameDurable(nextList, fold.Path);
        replaced = true;
        m_listBytes = fold.Bytes;
        StampList();
        m_header = fold.Header;
        m_journalBytes = journal.size();
        m_journalPath = nextJournal;
        if (m_foldHook) m_foldHook(FoldStep::ListReplaced);
        RenameDurable(nextJournal, ListJournal::PathFor(fold.Path));
        m_journalPath = ListJournal::PathFor(fold.Path);
        if (m_foldHook) m_foldHook(FoldStep::JournalReplaced);
    } catch (...) {
        if (replaced) {
            // The next journal is what the new list loads with until a whole write replaces both.
            m_needWhole = true;
        } else {
            RemoveQuietly(nextList);
            RemoveQuietly(nextJournal);
        }
    }
    EndFold();
}

void ListWriter::Loop(std::stop_token stop)
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, stop, [&] { return !m_jobs.empty() || (m_fold && m_fold->Ready); });
        bool foldReady = m_fold && m_fold->Ready;
        if (m_jobs.empty() && !foldReady) {
            // Everything handed over is written before the writer goes away,
            // and a rewrite under way is seen through.
            if (!m_fold) return;
            m_changed.wait(lock, [&] { return m_fold->Ready; });
            foldReady = true;
        }
        std::deque<Job> jobs;
        jobs.swap(m_jobs);
        m_writing = true;
        lock.unlock();

        std::exception_ptr failure;
        if (!jobs.empty()) {
            failure = WriteBatch(jobs);
            for (Job& job : jobs) {
                if (!job.Done) continue;
                try {
                    job.Done(failure);
                } catch (...) {
                    // The caller's own failure; the writer goes on with the next batch.
                }
            }
            lock.lock();
            for (Job& job : jobs) m_spentJobs.push_back(std::move(job));
            lock.unlock();
        }
        if (foldReady && m_fold) FinishFold();
        // Folding the journal in waits for no caller.
        if (!failure && !m_fold && !m_image && !m_needWhole && !stop.stop_requested()
            && m_journalBytes > std::max(MinJournalBytes, FoldRatio * m_listBytes))
            StartFold();

        lock.lock();
        m_writing = false;
        m_changed.notify_all();
    }
}

} // namespace Tarnfetch::Core
