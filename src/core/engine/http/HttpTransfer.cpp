// The transfer half of HttpDownloader: one HTTP item's run, the segmented
// scheduler with its connection threads, one connection's request-and-retry
// loop, and the single-connection transfer.

#include "core/engine/http/HttpDownloader.h"

#include "core/engine/CancellableSleep.h"
#include "core/engine/EngineContext.h"
#include "core/engine/ErrorText.h"
#include "core/engine/http/ConnectionPool.h"
#include "core/engine/http/SegmentSink.h"
#include "core/engine/http/SequentialSink.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"
#include "platform/WriteFully.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <linux/magic.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Tarnfetch::Core {
namespace {

using namespace TransferSizes;

constexpr qint64 SmallestSplit = 2 * MiB;
constexpr int MaxConnections = 32;
constexpr int MaxAttempts = 6;

std::optional<int> StatusOf(const std::exception_ptr& e)
{
    const auto* h = HeldError<HttpRequestError>(e);
    if (!h) return std::nullopt;
    return h->Status();
}

QString IdentityChanged() { return L::T("The server file identity changed during download; refresh the link before resuming."); }

// Sets space aside for a new part file. Not in a memory file system: there
// a reservation means allocating and zeroing every page up front, which the
// writes do anyway, and the transfer would wait for it.
void ReserveSpace(const PartFile& file, qint64 bytes)
{
    struct statfs fs {};
    if (::fstatfs(file.Descriptor(), &fs) == 0 && fs.f_type == TMPFS_MAGIC) return;
    file.Reserve(bytes);
}

// What a record asks its server for.
WebRequest RecordRequest(const DownloadRecord& record)
{
    WebRequest request;
    request.Url = record.Url.value_or(QString());
    request.Referrer = record.Referrer.value_or(QString());
    request.Cookies = record.Cookies.value_or(QString());
    request.UserAgent = record.UserAgent.value_or(QString());
    request.Connections = std::clamp<qint32>(record.Connections, 1, MaxConnections);
    return request;
}

// Anything under that name, a dangling link too: one lstat in place of two look-ups.
bool Occupied(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Thrown when ranges are no longer honoured; ends the worker at once.
class NotSupportedError : public Error {
    using Error::Error;
};

} // namespace

Milliseconds HttpDownloader::ReadTimeout() const { return m_engine.Timeouts().Read; }

QList<Segment> HttpDownloader::MakeSegments(qint64 size, qint32 connections)
{
    const qint64 count = std::clamp<qint64>(size / MiB, 1, std::max<qint32>(connections, 1));
    const qint64 each = size / count;
    QList<Segment> list;
    list.reserve(count);
    qint64 start = 0;
    for (qint64 i = 0; i < count; ++i) {
        Segment s;
        s.Start = start;
        s.End = i == count - 1 ? size - 1 : start + each - 1;
        list.append(s);
        start = s.End + 1;
    }
    return list;
}

PartFile HttpDownloader::OpenRangeFile(const QString& path, qint64 size)
{
    PartFile file(path, PartFile::Mode::OpenOrCreate, PartFile::Access::Random);
    if (file.Created()) ReserveSpace(file, size);
    return file;
}

void HttpDownloader::PrepareAndRunAsync(const QString& temporaryRoot, const std::function<void()>& saveList)
{
    Item->Phase = DownloadPhase::MovingFiles;
    TemporaryStorage::PrepareAsync(*Item, temporaryRoot, saveList, Token, m_engine.StorageSteps);
    Item->Phase = DownloadPhase::None;
    RunAsync();
}

void HttpDownloader::RunAsync()
{
    // However the run ends, the probe's connection is let go.
    struct DropProbeBody {
        std::unique_ptr<HttpResponse>& body;
        ~DropProbeBody() { body.reset(); }
    } dropProbeBody{m_probeBody};
    DownloadRecord& rec = *Record;
    if (PublishedBefore()) return;
    const bool noSegments = !rec.Segments || rec.Segments->isEmpty();
    const bool smart = !Settings || Settings->SmartConnections;
    const bool nameWasKnown = !rec.FileName.value_or(QString()).isEmpty();
    const bool probe = !nameWasKnown || (rec.Resumable && (rec.TotalSize < 1 || noSegments));
    if (!probe) {
        if (smart && rec.TotalSize > 0 && noSegments) {
            std::lock_guard lock(Item->Lock);
            rec.Connections = AppSettings::GetSmartConnections(rec.TotalSize);
        }
    } else {
        const ProbeResult p = ProbeAsync(m_engine.Client, RecordRequest(rec), Token, ReadTimeout(), &m_probeBody);
        QString name = rec.FileName.value_or(QString());
        if (name.isEmpty()) name = FileNames::ReserveUnique(rec.Folder.value_or(QString()), p.FileName);
        std::lock_guard lock(Item->Lock);
        rec.FileName = name;
        p.ApplyTo(rec);
        if (smart && p.TotalSize > 0) rec.Connections = AppSettings::GetSmartConnections(p.TotalSize);
        if (rec.Resumable) rec.Segments = MakeSegments(p.TotalSize, rec.Connections);
        else rec.Segments.reset();
        Item->Downloaded.exchange(0);
    }
    const QString folder = rec.Folder.value_or(QString());
    if (probe && m_probeBody && (m_probeBody->BodyArrived() || IsEmptyFileAnswer(*m_probeBody)) &&
        PublishArrivedBody(folder, nameWasKnown))
        return;
    // The list learns the name before the part file exists.
    if (probe && SaveNamedList) SaveNamedList();
    if (!QFileInfo(folder).isDir()) QDir().mkpath(folder);

    RangeJob job;
    job.Request = RecordRequest(rec);
    job.PartPath = TemporaryStorage::PartPath(rec);
    job.Segments = &rec.Segments;
    job.TotalSize = rec.TotalSize;
    job.Connections = rec.Connections;
    job.Resumable = rec.Resumable;
    RunJobAsync(job);
    {
        std::lock_guard lock(Item->Lock);
        rec.TotalSize = Job.TotalSize;
    }

    Item->Phase = DownloadPhase::Finalizing;
    const QString fileName = rec.FileName.value_or(QString());
    std::optional<QByteArray> coding;
    {
        std::lock_guard lock(Item->Lock);
        coding = m_coding;
    }
    const QString name = PublishedName(folder, fileName, coding);
    QString part = job.PartPath;
    if (name != fileName) {
        // The part file takes the new name first, so that the list can name
        // the file, as the part's name says, before the file is there.
        DownloadRecord renamed = Item->SnapshotRecord();
        renamed.FileName = name;
        const QString to = TemporaryStorage::PartPath(renamed);
        try {
            TemporaryStorage::PublishAsync(part, to, Token, m_engine.StorageSteps);
        } catch (...) {
            FileNames::Release(folder, name);
            throw;
        }
        FileNames::Release(folder, fileName);
        part = to;
        std::lock_guard lock(Item->Lock);
        rec.FileName = name;
    }
    // The list says the file is whole before its name holds it.
    if (SaveNamedList) SaveNamedList();
    TemporaryStorage::PublishAsync(part, QDir(folder).filePath(name), Token, m_engine.StorageSteps);
    {
        std::lock_guard lock(Item->Lock);
        rec.Segments.reset();
    }
    TemporaryStorage::CleanupEmptyWorkspace(rec);
}

QString HttpDownloader::PublishedName(const QString& folder, const QString& name,
                                      const std::optional<QByteArray>& contentEncoding)
{
    const QString coded = WithCodingExtension(name, contentEncoding);
    if (coded == name && !Occupied(QDir(folder).filePath(name))) return name;
    return FileNames::ReserveUnique(folder, coded);
}

bool HttpDownloader::PublishedBefore()
{
    DownloadRecord& rec = *Record;
    QString name, path, part;
    qint64 size;
    {
        std::lock_guard lock(Item->Lock);
        name = rec.FileName.value_or(QString());
        size = rec.TotalSize;
        if (name.isEmpty() || size < 0 || Item->Downloaded.load() != size) return false;
        path = QDir(rec.Folder.value_or(QString())).filePath(name);
        part = TemporaryStorage::PartPath(rec);
    }
    // The list said the data was whole and named the file before its name
    // held it; with the part file gone, the file of that name and size is it.
    struct stat st {};
    if (Occupied(part) || ::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        qint64(st.st_size) != size)
        return false;
    {
        std::lock_guard lock(Item->Lock);
        rec.Segments.reset();
    }
    TemporaryStorage::CleanupEmptyWorkspace(rec);
    return true;
}

bool HttpDownloader::PublishArrivedBody(const QString& folder, bool nameWasKnown)
{
    DownloadRecord& rec = *Record;
    HttpResponse& body = *m_probeBody;
    const HttpHeaders& h = body.Headers();
    // An empty file's 416 comes with a message of its own, never written.
    const bool empty = IsEmptyFileAnswer(body);
    const auto length = h.Get("Content-Length");
    const std::optional<qint64> n = empty ? 0 : length ? ParseContentLength(*length) : std::nullopt;
    const std::optional<QByteArray> coding = empty ? std::nullopt : h.Get("Content-Encoding");
    qint64 size;
    bool resumable;
    {
        std::lock_guard lock(Item->Lock);
        size = rec.TotalSize;
        resumable = rec.Resumable;
    }
    // Only an answer that is the whole file, as a transfer would check it.
    if (!n || *n > ProbeBodyInMemory) return false;
    if (empty) {
        // Nothing to check: the server said the file has no bytes.
    } else if (resumable) {
        const auto cr = h.Get("Content-Range");
        const auto range = cr ? ParseContentRange(*cr) : std::nullopt;
        if (body.Status() != 206 || !range || range->First != 0 || range->Total != size || *n != size) return false;
    } else if (body.Status() != 200 || (size > 0 && *n != size)) {
        return false;
    }

    int fd = TemporaryStorage::OpenUnnamed(folder);
    if (fd < 0 && errno == ENOENT && QDir().mkpath(folder)) fd = TemporaryStorage::OpenUnnamed(folder);
    if (fd < 0) return false;
    struct CloseAtEnd {
        int fd;
        ~CloseAtEnd() { ::close(fd); }
    } closeAtEnd{fd};
    struct ToFile : BodySink {
        int fd;
        qint64 written = 0;
        explicit ToFile(int f) : fd(f) {}
        bool Write(const char* data, size_t size) override
        {
            if (Platform::WriteFully(fd, data, size) != 0) return false;
            written += qint64(size);
            return true;
        }
    } sink(fd);
    // From here the answer is spent: whatever cannot be done here, the
    // transfer does again from a request of its own.
    const BodyEnd end = empty ? BodyEnd::Complete : body.ReadBody(sink, Token, ReadTimeout());
    m_probeBody.reset();
    int rc = 0;
    if (end == BodyEnd::Complete && sink.written == *n) {
        do rc = ::fdatasync(fd);
        while (rc != 0 && errno == EINTR);
    }
    if (end != BodyEnd::Complete || sink.written != *n || rc != 0) return false;
    Item->Downloaded.exchange(*n);
    // Read ahead while no limit was set: a limit set since counts them now,
    // and the run waits what they ask for.
    if (*n > 0) m_engine.Limiter.WaitAsync(*n, Token);
    if (Token.stop_requested()) throw OperationCanceled();

    const QString stalePart = nameWasKnown ? TemporaryStorage::PartPath(rec) : QString();
    QString name = rec.FileName.value_or(QString());
    if (const QString published = PublishedName(folder, name, coding); published != name) {
        FileNames::Release(folder, name);
        name = published;
    }
    Item->Phase = DownloadPhase::Finalizing;
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard lock(Item->Lock);
            rec.FileName = name;
            rec.TotalSize = *n;
        }
        // The list says the file is whole, and its name, before the name holds it.
        if (SaveNamedList) SaveNamedList();
        const int code = TemporaryStorage::LinkUnnamed(fd, QDir(folder).filePath(name), m_engine.StorageSteps);
        if (code == 0) break;
        if (code != EEXIST || attempt == 8) {
            // Named nowhere: the file goes with its descriptor.
            Item->Phase = DownloadPhase::None;
            return false;
        }
        // Something took the name meanwhile; it stays untouched.
        FileNames::Release(folder, name);
        name = FileNames::ReserveUnique(folder, name);
    }
    {
        std::lock_guard lock(Item->Lock);
        rec.Segments.reset();
    }
    // A part file an earlier run left under the name it was given is spent now.
    if (!stalePart.isEmpty()) QFile::remove(stalePart);
    TemporaryStorage::CleanupEmptyWorkspace(rec);
    return true;
}

void HttpDownloader::NoteCoding(const HttpResponse& response)
{
    std::lock_guard lock(Item->Lock);
    if (!m_coding) m_coding = response.Headers().Get("Content-Encoding");
}

std::unique_ptr<HttpResponse> HttpDownloader::TakeProbeBody(qsizetype segment, qint64 position)
{
    std::lock_guard lock(Item->Lock);
    if (!m_probeBody) return nullptr;
    // The probe asked for everything from the start: its body serves the range that starts there.
    if (position != 0 || Segs()[segment].Start != 0) return nullptr;
    return std::move(m_probeBody);
}

void HttpDownloader::RunJobAsync(const RangeJob& job)
{
    Job = job;
    if (Job.Resumable) RunSegmentedAsync();
    else RunSingleAsync();
}

std::optional<qsizetype> HttpDownloader::PickIdle()
{
    const QList<Segment>& segs = Segs();
    for (qsizetype i = 0; i < segs.size(); ++i)
        if (!segs[i].Busy && segs[i].Remaining() > 0) return i;
    return std::nullopt;
}

std::optional<qsizetype> HttpDownloader::SplitLargest()
{
    QList<Segment>& segs = Segs();
    qsizetype best = -1;
    for (qsizetype i = 0; i < segs.size(); ++i)
        if (segs[i].Busy && segs[i].Remaining() > 0 && (best < 0 || segs[i].Remaining() > segs[best].Remaining()))
            best = i;
    if (best < 0 || segs[best].Remaining() < SmallestSplit) return std::nullopt;
    const qint64 mid = segs[best].Position() + segs[best].Remaining() / 2;
    Segment fresh;
    fresh.Start = mid;
    fresh.End = segs[best].End;
    segs[best].End = mid - 1;
    segs.append(fresh);
    return segs.size() - 1;
}

void HttpDownloader::RunSegmentedAsync()
{
    if (!Job.Segments || !*Job.Segments || Job.TotalSize <= 0)
        throw ArgumentError(QStringLiteral("A resumable job needs its segments and a size."));
    if (Token.stop_requested()) throw OperationCanceled();
    PartHandle.emplace(OpenRangeFile(Job.PartPath, Job.TotalSize));
    struct CloseAtEnd {
        std::optional<PartFile>& f;
        ~CloseAtEnd() { f.reset(); }
    } closeAtEnd{PartHandle};

    // A file just made is empty: space set aside for it is no length.
    const qint64 length = PartHandle->Created() ? 0 : PartHandle->Size();
    {
        std::lock_guard lock(Item->Lock);
        qint64 sum = 0;
        for (Segment& s : Segs()) {
            s.Done = std::clamp<qint64>(s.Done, 0, std::max<qint64>(length - s.Start, 0));
            s.Busy = false;
            sum += s.Done;
        }
        Item->Downloaded.exchange(Job.ProgressOffset + sum);
    }
    if (length != Job.TotalSize) PartHandle->Truncate(Job.TotalSize);
    if (m_probeBody) {
        const auto cr = m_probeBody->Headers().Get("Content-Range");
        const auto range = cr ? ParseContentRange(*cr) : std::nullopt;
        if (m_probeBody->Status() != 206 || !range || range->First != 0 || range->Total != Job.TotalSize)
            m_probeBody.reset();
    }

    if (Token.stop_requested()) throw OperationCanceled();
    std::stop_source linked;
    std::stop_callback link(Token, [&linked] { linked.request_stop(); });
    const std::stop_token workerToken = linked.get_token();

    int target = std::clamp<qint32>(Job.Connections, 1, MaxConnections);
    Item->ConnectionTarget = target;
    std::exception_ptr lastError;
    qsizetype ranges = 0;
    {
        std::lock_guard lock(Item->Lock);
        for (const Segment& s : Segs()) ranges += s.Remaining() > 0 ? 1 : 0;
    }
    // With one range to fetch nothing can be split off it, so the run
    // thread fetches it itself, and one thread both reads and writes: the
    // file's pages are made ahead of it.
    m_oneRange = ranges <= 1;
    ConnectionPool pool([this, workerToken](qsizetype segment) { WorkerAsync(segment, workerToken); },
                        ranges <= 1 ? ConnectionPool::Mode::Inline : ConnectionPool::Mode::Threads);
    // However the scheduler leaves, the connections stop before the pool joins them.
    struct StopOnExit {
        std::stop_source& s;
        ~StopOnExit() { s.request_stop(); }
    } stopOnExit{linked};
    auto launch = [&](qsizetype i) {
        Segs()[i].Busy = true;
        pool.Start(i);
    };
    {
        std::lock_guard lock(Item->Lock);
        const qsizetype n = Segs().size();
        for (qsizetype i = 0; i < n; ++i)
            if (Segs()[i].Remaining() > 0 && pool.Running() < target) launch(i);
    }

    while (pool.Running() > 0) {
        const ConnectionPool::Ended e = pool.WaitAny();
        {
            std::lock_guard lock(Item->Lock);
            Segs()[e.Segment].Busy = false;
        }
        if (Token.stop_requested()) continue;
        if (e.Error) {
            lastError = HeldError<OperationCanceled>(e.Error)
                            ? std::make_exception_ptr(TimeoutError(L::T("The server timed out.")))
                            : e.Error;
            if (StatusOf(lastError) == 429) {
                // Rate limit: stop every connection, wait for them, ask the server again.
                linked.request_stop();
                while (pool.Running() > 0) {
                    const auto other = pool.WaitAny();
                    std::lock_guard lock(Item->Lock);
                    Segs()[other.Segment].Busy = false;
                }
                if (!VerifyRateLimitAsync(m_engine.Client, Job.Request, Token)) std::rethrow_exception(lastError);
                std::optional<qint32> delay;
                if (const auto* limit = HeldError<HttpRateLimitException>(lastError)) delay = limit->RetryAfterSeconds;
                throw HttpRateLimitException(L::T("The server returned HTTP 429 (Too Many Requests)."), delay);
            }
            target = std::max(1, std::min(target, pool.Running()));
            Item->ConnectionTarget = target;
            continue;
        }
        lastError = nullptr;
        std::lock_guard lock(Item->Lock);
        while (pool.Running() < target) {
            std::optional<qsizetype> next = PickIdle();
            if (!next) next = SplitLargest();
            if (!next) break;
            launch(*next);
        }
    }

    if (Token.stop_requested()) throw OperationCanceled();
    {
        std::lock_guard lock(Item->Lock);
        for (const Segment& s : Segs()) {
            if (s.Remaining() > 0) {
                if (lastError) std::rethrow_exception(lastError);
                throw IoError(L::T("Incomplete data."));
            }
        }
    }
    Item->Downloaded.exchange(Job.ProgressOffset + Job.TotalSize);
    PartHandle->Flush();
}

bool HttpDownloader::CopyRangeAsync(HttpResponse& body, qsizetype segment, std::stop_token token)
{
    const auto length = body.Headers().Get("Content-Length");
    const auto n = length ? ParseContentLength(*length) : std::nullopt;
    thread_local QByteArray buffer;  // the connection's copy buffer, kept for its life
    if (buffer.capacity() < CopyBlock) buffer.reserve(CopyBlock);
    std::optional<PagesAhead> ahead;
    if (m_oneRange) {
        std::lock_guard lock(Item->Lock);
        ahead.emplace(PartHandle->Descriptor(), Segs()[segment].Position(), Segs()[segment].End + 1);
    }
    SegmentSink sink(*Item, Segs(), segment, *PartHandle, m_writeTurn, m_engine.Limiter, token, n.value_or(-1),
                     buffer, ahead ? &*ahead : nullptr);
    try {
        body.ReadBody(sink, token, ReadTimeout());
    } catch (...) {
        // Bytes that did arrive are kept; the failure stays the one that counts.
        try {
            sink.Flush();
        } catch (...) {
            // The first failure is the one reported; this one adds nothing.
        }
        throw;
    }
    sink.Flush();
    // The last read's pause: the next request waits until it is paid.
    m_engine.Limiter.Pause(sink.TakeDelay(), sink.DelayChange(), token);
    return sink.Complete();
}

void HttpDownloader::WorkerAsync(qsizetype index, std::stop_token token)
{
    struct Settle {
        HttpDownloader& d;
        qsizetype i;
        ~Settle()
        {
            std::lock_guard lock(d.Item->Lock);
            d.Segs()[i].State = SegmentState::Waiting;
        }
    } settle{*this, index};

    // The validator of the probe: a strong entity tag, else the Last-Modified date.
    std::optional<EntityTag> strongTag;
    std::optional<DateTimeOffset> lastModified;
    {
        std::lock_guard lock(Item->Lock);
        strongTag = StrongEntityTag(Record->HttpETag);
        lastModified = Record->HttpLastModifiedUtc;
    }

    int attempt = 0;
    for (;;) {
        qint64 p, e;
        {
            std::lock_guard lock(Item->Lock);
            Segment& s = Segs()[index];
            if (s.Remaining() <= 0) return;
            p = s.Position();
            e = s.End;
            if (Job.ChunkSize > 0) e = std::min(e, p + Job.ChunkSize - 1);
            s.State = SegmentState::Connecting;
        }
        try {
            std::unique_ptr<HttpResponse> response = TakeProbeBody(index, p);
            if (!response) response = RequestRangeAsync(p, e, strongTag, lastModified, token);
            NoteCoding(*response);

            Item->ActiveConnections.fetch_add(1);
            {
                std::lock_guard lock(Item->Lock);
                Segs()[index].State = SegmentState::Receiving;
                Segs()[index].LastError.reset();
            }
            bool complete;
            try {
                complete = CopyRangeAsync(*response, index, token);
            } catch (...) {
                Item->ActiveConnections.fetch_sub(1);
                throw;
            }
            Item->ActiveConnections.fetch_sub(1);
            if (complete) return;
            {
                std::lock_guard lock(Item->Lock);
                if (Segs()[index].Position() > e) {
                    attempt = 0;
                    continue;
                }
            }
            throw IoError(L::T("The connection closed before the segment was complete."));
        } catch (const NotSupportedError&) {
            throw;
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (token.stop_requested() && HeldError<OperationCanceled>(error)) throw;
            const QString text = ErrorText(error);
            {
                std::lock_guard lock(Item->Lock);
                Segs()[index].LastError = text;
            }
            if (HeldError<HttpRateLimitException>(error)) throw;
            const std::optional<int> status = StatusOf(error);
            if (status == 429) throw HttpRateLimitException(MessageOf(error));
            if (status == 403 || status == 404 || status == 410) throw;
            if (status == 503 && Item->ActiveConnections.load() > 0) throw;
            if (++attempt > MaxAttempts) throw;
            Item->LogError(QStringLiteral("HTTP"), L::F("Retry {0}: {1}", attempt, text));
            {
                std::lock_guard lock(Item->Lock);
                Segs()[index].State = SegmentState::RetryWait;
                Segs()[index].Retries = attempt;
            }
            CancellableSleep(std::min(2 * attempt, 10) * m_engine.Timeouts().RetryDelayUnit, token);
        }
    }
}

std::unique_ptr<HttpResponse> HttpDownloader::RequestRangeAsync(qint64 p, qint64 e,
                                                               const std::optional<EntityTag>& strongTag,
                                                               const std::optional<DateTimeOffset>& lastModified,
                                                               std::stop_token token)
{
    HttpRequest request = NewRequest(Job.Request);
    request.Connections = std::max<int>(Item->ConnectionTarget.load(), 1);
    request.Set("Range", "bytes=" + QByteArray::number(p) + '-' + QByteArray::number(e));
    bool ifRange = true;
    if (strongTag) request.Set("If-Range", strongTag->Text);
    else if (lastModified) request.Set("If-Range", FormatHttpDate(*lastModified));
    else ifRange = false;
    std::unique_ptr<HttpResponse> response = SendAsync(m_engine.Client, request, token, ReadTimeout());
    const int status = response->Status();
    if (status != 206 && (status < 200 || status > 299)) std::rethrow_exception(StatusError(*response));
    if (status != 206) {
        if (ifRange) throw IoError(IdentityChanged());
        throw NotSupportedError(L::F("The server no longer supports segmented download (HTTP {0}).", status));
    }
    const HttpHeaders& h = response->Headers();
    if (strongTag) {
        if (const auto sent = h.Get("ETag"); sent && *sent != strongTag->Text) throw IoError(IdentityChanged());
    } else if (lastModified) {
        // An unreadable date is a missing one, and a missing one passes.
        if (const auto sent = h.Get("Last-Modified")) {
            const auto date = ParseHttpDate(*sent);
            if (date && date->UtcTicks() != lastModified->UtcTicks()) throw IoError(IdentityChanged());
        }
    }
    // The answered range must be the one asked for, of the same file:
    // bytes from another place never reach the part file.
    if (const auto cr = h.Get("Content-Range")) {
        const auto range = ParseContentRange(*cr);
        if (!range || range->First != p || (range->Total >= 0 && range->Total != Job.TotalSize))
            throw IoError(IdentityChanged());
    }
    return response;
}

void HttpDownloader::RunSingleAsync()
{
    Item->Downloaded.exchange(Job.ProgressOffset);
    Item->ConnectionTarget = 1;
    // A probe answered with the whole file: its body is the file.
    std::unique_ptr<HttpResponse> response = std::move(m_probeBody);
    if (!response || response->Status() != 200) {
        response.reset();
        HttpRequest request = NewRequest(Job.Request);
        request.Connections = 1;
        response = SendAsync(m_engine.Client, request, Token, ReadTimeout());
    }
    if (response->Status() == 429 && VerifyRateLimitAsync(m_engine.Client, Job.Request, Token))
        std::rethrow_exception(StatusError(*response));
    if (response->Status() < 200 || response->Status() > 299) std::rethrow_exception(StatusError(*response));
    NoteCoding(*response);

    Item->ActiveConnections.fetch_add(1);
    struct Inactive {
        DownloadItem& item;
        ~Inactive() { item.ActiveConnections.fetch_sub(1); }
    } inactive{*Item};
    if (Token.stop_requested()) throw OperationCanceled();
    const auto length = response->Headers().Get("Content-Length");
    const auto announced = length ? ParseContentLength(*length) : std::nullopt;
    PartFile file(Job.PartPath, PartFile::Mode::Truncate, PartFile::Access::Sequential);
    if (announced) ReserveSpace(file, *announced);
    SequentialSink sink(*Item, file, m_engine.Limiter, Token);
    const BodyEnd end = response->ReadBody(sink, Token, ReadTimeout());
    sink.Drain();
    m_engine.Limiter.Pause(sink.TakeDelay(), sink.DelayChange(), Token);
    file.Flush();
    file.Close();
    const qint64 received = Item->Downloaded.load() - Job.ProgressOffset;
    // A body cut short of its own announced length is no complete file, even
    // when the size was not known before.
    if ((Job.TotalSize > 0 && received < Job.TotalSize) || end == BodyEnd::CutShort)
        throw IoError(L::T("The connection dropped before the download completed."));
    Job.TotalSize = received;
}

} // namespace Tarnfetch::Core
