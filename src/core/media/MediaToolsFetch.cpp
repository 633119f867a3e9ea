// Fetching and updating the outside tools: checked release assets, resumed
// downloads with bounded retries, archive extraction, and the update stamps.

#include "core/media/MediaTools.h"

#include "core/engine/ChildProcess.h"
#include "core/engine/http/HttpClient.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/engine/storage/ArchiveLibrary.h"
#include "core/engine/storage/SystemError.h"
#include "core/media/PrivateFolder.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/L.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarnfetch::Core {

// Read once as each yt-dlp self-update starts (90 seconds by default), so a new value applies from
// the next run on. The limit covers the whole run of the child process, not single reads.
std::atomic<qint64> MediaTools::UpdateLimitMs{90'000};
std::atomic<qint64> MediaTools::SubtitleLimitMs{120'000};

namespace {

// 64 * 1024 is 65536 bytes. BufferSink refuses the write that would pass it, so a body of exactly
// that size is still accepted.
constexpr qint64 ChecksumFileCap = 64 * 1024;
// No tool or archive member of ours comes near this; a bigger one is no tool.
constexpr qint64 EntryCap = qint64(1) << 30;

// Guards g_sources, which SetToolSources may replace while a fetch on another thread is building
// its links.
std::mutex g_sourceMutex;
QString g_sources = QStringLiteral("https://github.com");

// The process-wide tools lock: one fetch or update at a time, a wait that
// honours the caller's token.
class ToolsLock {
public:
    // A function-local static is built on first use, and C++ guarantees that threads arriving
    // together still get one and the same lock.
    static ToolsLock& Instance()
    {
        static ToolsLock lock;
        return lock;
    }
    void Acquire(std::stop_token ct)
    {
        std::unique_lock guard(m_mutex);
        // A plain mutex could not be given up while waiting, so the lock is a flag behind a
        // condition variable that also wakes on the token. wait returns false only when a stop was
        // requested and the flag is still held; a free lock is taken even if the token has already
        // been stopped.
        if (!m_cv.wait(guard, ct, [this] { return !m_held; })) throw OperationCanceled();
        m_held = true;
    }
    void Release()
    {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        // Waiters recheck m_held after waking, so only one of them gets the lock and the rest go
        // back to sleep.
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    bool m_held = false;
};

// If Acquire throws, the constructor has not finished and the destructor never runs, so a
// cancelled wait cannot release a lock that someone else holds. The lock is not recursive: taking
// a second holder on the same thread would wait for itself.
struct ToolsLockHolder {
    explicit ToolsLockHolder(std::stop_token ct) { ToolsLock::Instance().Acquire(std::move(ct)); }
    ~ToolsLockHolder() { ToolsLock::Instance().Release(); }
};

struct Asset {
    QString Url;
    QString ChecksumUrl;
};

enum class Tool { YtDlp, Ffmpeg, Deno };

Asset AssetOf(Tool tool)
{
    // Read once, so that a tool's asset and its checksum file come from the same source even if
    // the source changes in between.
    const QString base = MediaTools::ToolSources();
#if defined(__aarch64__)
    const QString ytdlp = QStringLiteral("yt-dlp_linux_aarch64");
    const QString ffmpeg = QStringLiteral("ffmpeg-master-latest-linuxarm64-gpl.tar.xz");
    const QString deno = QStringLiteral("deno-aarch64-unknown-linux-gnu.zip");
#else
    const QString ytdlp = QStringLiteral("yt-dlp_linux");
    const QString ffmpeg = QStringLiteral("ffmpeg-master-latest-linux64-gpl.tar.xz");
    const QString deno = QStringLiteral("deno-x86_64-unknown-linux-gnu.zip");
#endif
    switch (tool) {
    case Tool::YtDlp: {
        const QString dir = base + QStringLiteral("/yt-dlp/yt-dlp/releases/latest/download/");
        return {dir + ytdlp, dir + QStringLiteral("SHA2-256SUMS")};
    }
    case Tool::Ffmpeg: {
        const QString dir = base + QStringLiteral("/yt-dlp/FFmpeg-Builds/releases/download/latest/");
        return {dir + ffmpeg, dir + QStringLiteral("checksums.sha256")};
    }
    case Tool::Deno:
    default: {
        const QString url = base + QStringLiteral("/denoland/deno/releases/latest/download/") + deno;
        // Deno's sums come one file per asset, unlike the shared lists of the other two.
        // ReadChecksum recognises the .sha256sum ending and then also accepts a bare hash without
        // a file name.
        return {url, url + QStringLiteral(".sha256sum")};
    }
    }
}

QString AssetName(const QString& url)
{
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole text. The result is the
    // name looked up in the checksum list.
    return url.mid(url.lastIndexOf(u'/') + 1);
}

bool IsArchive(const QString& path)
{
    return path.endsWith(QLatin1String(".zip")) || path.endsWith(QLatin1String(".tar.xz"));
}

bool Exists(const QString& path)
{
    // stat follows links, so a link to a regular file counts as present, while a folder or a
    // dangling link does not.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

qint64 LengthOf(const QString& path)
{
    // lstat looks at the link itself, so a link in place of a partial file has length 0 and no
    // resume is tried from it. A missing file also gives 0, which FetchAsync takes as a start from
    // the beginning.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_size;
}

void WaitHonouring(std::stop_token ct, std::chrono::milliseconds d)
{
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing ever notifies this local variable. The predicate is always false, so a spurious
    // wake-up does not shorten the pause; only the time or the token ends it.
    cv.wait_for(lock, ct, d, [] { return false; });
    if (ct.stop_requested()) throw OperationCanceled();
}

// A release that says no: another attempt gets the same answer.
class ReleaseRefusal : public IoError {
    using IoError::IoError;
};

// Whether a failed attempt of a tool fetch may fare better when tried again:
// a server that is busy or failing for now (5xx, 408, 429) and a transfer
// that broke off once the server had answered. A host that refuses, cannot
// be found or talked to, or never answers, and an answer the release gives
// on purpose (a missing asset, no checksum) stay as they are.
bool WorthRetrying(const std::exception_ptr& failure, bool answered)
{
    // Rethrowing lets the handlers sort the failure by its type. C++ takes the first handler that
    // fits, so the special cases must stand before the general Error.
    try {
        std::rethrow_exception(failure);
    } catch (const ReleaseRefusal&) {
        return false;
    } catch (const HttpRequestError& e) {
        const auto status = e.Status();
        // A request error without a status counts as final, since no answer tells that the server
        // is merely busy. So 503 is tried again, 404 is not.
        return status && (*status >= 500 || *status == 408 || *status == 429);
    } catch (const TimeoutError&) {
        return answered;
    } catch (const Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

class BufferSink : public BodySink {
public:
    explicit BufferSink(qint64 cap) : m_cap(cap) {}
    bool Write(const char* data, size_t n) override
    {
        // Tested before the append, so Data never grows past the cap. A refusal rather than a
        // plain IoError, because asking again would bring the same oversized file.
        if (Data.size() + qint64(n) > m_cap) throw ReleaseRefusal(L::T("The checksum file is too large."));
        Data.append(data, qsizetype(n));
        return true;
    }
    QByteArray Data;

private:
    qint64 m_cap;
};

// Writes a tool download through a 1 MiB buffer, reporting whole percents.
class FileSink : public BodySink {
public:
    // The progress callback is kept by reference and must outlive the sink. done starts at the
    // bytes already on disk, so a resumed download continues its percentage: 500 of 1000 bytes
    // kept plus 10 new ones report 51.
    FileSink(int fd, const QString& path, qint64 done, qint64 total, const QString& label, const ToolProgress& progress)
        : m_fd(fd), m_path(path), m_done(done), m_total(total), m_label(label), m_progress(progress)
    {
        m_buffer.reserve(1 << 20);
    }
    bool Write(const char* data, size_t n) override
    {
        m_buffer.append(data, qsizetype(n));
        if (m_buffer.size() >= (1 << 20)) Flush();
        m_done += qint64(n);
        // An unknown total (-1) or an empty one gives 0, which also avoids a division by zero.
        // Since m_last starts at -1, that 0 is reported once and then not repeated.
        const int percent = m_total >= 1 ? int(m_done * 100 / m_total) : 0;
        if (percent != m_last && m_progress) {
            m_last = percent;
            m_progress(m_label, percent);
        }
        return true;
    }
    // The owner must call this after the last Write: the destructor writes nothing, so the tail
    // still in the buffer would be lost. write may take fewer bytes than offered, hence the loop
    // over the rest.
    void Flush()
    {
        qsizetype off = 0;
        while (off < m_buffer.size()) {
            const ssize_t w = ::write(m_fd, m_buffer.constData() + off, size_t(m_buffer.size() - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                ThrowSystemError(m_path);
            }
            off += w;
        }
        m_buffer.clear();
    }

private:
    int m_fd;
    QString m_path;
    qint64 m_done;
    qint64 m_total;
    QString m_label;
    const ToolProgress& m_progress;
    int m_last = -1;
    QByteArray m_buffer;
};

// Closes the descriptor when an exception leaves the scope. Code that closes it by hand must set
// Value back to -1, or the number would be closed twice and could by then belong to another file.
struct Fd {
    int Value = -1;
    ~Fd()
    {
        if (Value >= 0) ::close(Value);
    }
};

// Hashes the finished file from disk instead of the passing stream, because a resumed download
// holds bytes from earlier attempts. toHex gives lower case, the form ChecksumFor returns, so the
// two can be compared directly.
QByteArray Sha256OfFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw IoError(f.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f)) throw IoError(f.errorString());
    return hash.result().toHex();
}

// answered: set once the server sent the head of its answer.
QByteArray ReadChecksum(const HttpClient& client, const QString& checksumUrl, const QString& asset, std::stop_token ct,
                        bool& answered)
{
    HttpRequest request;
    request.Url = checksumUrl;
    const Milliseconds read = client.Timeouts().Read;
    auto response = HttpDownloader::SendAsync(client, request, ct, read);
    // From here on a timeout counts as a transfer that broke off and may be retried; before this
    // line it means that the server never answered.
    answered = true;
    if (response->Status() < 200 || response->Status() > 299)
        std::rethrow_exception(HttpDownloader::StatusError(*response));
    BufferSink sink(ChecksumFileCap);
    // A list cut short could lack the asset's line and would look like a release without a
    // checksum, which is final. The broken transfer is therefore reported first, as an error of
    // its own.
    if (response->ReadBody(sink, ct, read) != BodyEnd::Complete)
        throw IoError(L::T("The connection closed before the checksum file was complete."));
    const bool own = checksumUrl.endsWith(QLatin1String(".sha256sum"));
    const auto sum = MediaTools::ChecksumFor(sink.Data, asset, own);
    if (!sum) throw ReleaseRefusal(L::F("The release publishes no checksum for {0}.", asset));
    return *sum;
}

// Extracts the wanted files (last path component, any letter case) from an
// archive whose checksum was verified: regular files only, size-capped,
// through name + ".tmp" created exclusively and without following links.
void Extract(const QString& archivePath, const QStringList& wanted, std::stop_token ct)
{
    // A wanted name that the archive does not hold raises no error here; EnsureAsync looks for the
    // programs afterwards. If two members match the same name, the later one replaces the earlier.
    const ArchiveLibrary& ar = ArchiveLibrary::Get();
    const QString dir = AppPaths::ToolsDir();
    struct archive* a = ar.archive_read_new();
    ar.archive_read_support_filter_all(a);
    ar.archive_read_support_format_zip(a);
    ar.archive_read_support_format_tar(a);
    // Frees the reader on every way out, including the throws below. It is declared before the
    // open, so a failed open is covered too.
    struct Closer {
        struct archive* A;
        const ArchiveLibrary& Lib;
        ~Closer() { Lib.archive_read_free(A); }
    } closer{a, ar};
    if (ar.archive_read_open_filename(a, QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK)
        throw IoError(QString::fromUtf8(ar.archive_error_string(a)));
    struct archive_entry* entry = nullptr;
    for (;;) {
        const int rc = ar.archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // libarchive's codes fall with severity, so this lets ARCHIVE_WARN through, where the
        // entry is still usable, and stops at ARCHIVE_FAILED and ARCHIVE_FATAL.
        if (rc < ARCHIVE_WARN) throw IoError(QString::fromUtf8(ar.archive_error_string(a)));
        // Checked once per member: a member whose copy has begun is finished before a stop takes
        // effect.
        if (ct.stop_requested()) throw OperationCanceled();
        if (ar.archive_entry_filetype(entry) != AE_IFREG) continue;
        const char* raw = ar.archive_entry_pathname(entry);
        if (!raw) continue;
        const QString path = QString::fromUtf8(raw);
        // Only the last part counts, so the folders inside the archive neither matter nor decide
        // where the file lands: build/bin/ffmpeg becomes ffmpeg in the tools folder.
        const QString name = path.mid(path.lastIndexOf(u'/') + 1);
        QString target;
        // The target takes its spelling from the wanted list, not from the archive, so a member
        // FFMPEG is still written as ffmpeg, the name the path methods look for.
        for (const QString& w : wanted)
            if (name.compare(w, Qt::CaseInsensitive) == 0) target = w;
        if (target.isEmpty()) continue;
        // An early way out for archives that state the size. It may be unset, so the bytes really
        // unpacked are counted again below.
        if (ar.archive_entry_size_is_set(entry) && ar.archive_entry_size(entry) > EntryCap)
            throw IoError(L::F("The archive member {0} is too large.", name));
        const QString tmp = dir + u'/' + target + QStringLiteral(".tmp");
        const QByteArray tmpName = QFile::encodeName(tmp);
        ::unlink(tmpName.constData());
        // O_EXCL fails on an existing name, which is why a leftover from an earlier run is
        // unlinked just before. The mode given here is narrowed by the umask; the fchmod after the
        // copy sets it exactly.
        Fd fd{::open(tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
        if (fd.Value < 0) ThrowSystemError(tmp);
        qint64 written = 0;
        char buffer[1 << 16];
        for (;;) {
            const la_ssize_t n = ar.archive_read_data(a, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                ::unlink(tmpName.constData());
                throw IoError(QString::fromUtf8(ar.archive_error_string(a)));
            }
            written += n;
            if (written > EntryCap) {
                ::unlink(tmpName.constData());
                throw IoError(L::F("The archive member {0} is too large.", name));
            }
            for (la_ssize_t off = 0; off < n;) {
                const ssize_t w = ::write(fd.Value, buffer + off, size_t(n - off));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    // Saved first, because the unlink may overwrite errno and the report would
                    // then name the wrong cause.
                    const int e = errno;
                    ::unlink(tmpName.constData());
                    throw SystemError(e, tmp);
                }
                off += w;
            }
        }
        if (::fchmod(fd.Value, 0700) != 0 || ::close(fd.Value) != 0) {
            fd.Value = -1;
            ThrowSystemError(tmp);
        }
        fd.Value = -1;
        // A rename within one folder swaps the file in one step: the tool's path holds the old
        // program or the complete new one, never a half-written one. A process already running the
        // old one keeps its file.
        if (::rename(tmpName.constData(), QFile::encodeName(dir + u'/' + target).constData()) != 0)
            ThrowSystemError(tmp);
    }
}

bool Due(const DateTime& stamp, qint64 period, const DateTime& now)
{
    // A difference of exactly one period is already due. The stamp is turned into UTC before its
    // ticks are compared.
    return stamp.IsNever() || now.Ticks - stamp.ToUtc().Ticks >= period;
}

} // namespace

// These four names must match those EnsureAsync and UpdateIfDueAsync pass as wanted files, since
// Extract writes the programs under exactly those names.
QString MediaTools::YtDlpPath() { return AppPaths::ToolsDir() + QStringLiteral("/yt-dlp"); }
QString MediaTools::FfmpegPath() { return AppPaths::ToolsDir() + QStringLiteral("/ffmpeg"); }
QString MediaTools::FfprobePath() { return AppPaths::ToolsDir() + QStringLiteral("/ffprobe"); }
QString MediaTools::DenoPath() { return AppPaths::ToolsDir() + QStringLiteral("/deno"); }

// Decided when the program is built, not by asking the running machine. AssetOf falls back to the
// x86-64 names on other processors, so EnsureAsync asks this first.
bool MediaTools::Supported()
{
#if defined(__x86_64__) || defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

bool MediaTools::Installed()
{
    return Supported() && Exists(YtDlpPath()) && Exists(FfmpegPath()) && Exists(DenoPath());
}

// The base is checked in full before the lock is taken, so a refused one throws and leaves the
// current source as it was. Trailing slashes go because AssetOf joins its paths with a leading
// one.
void MediaTools::SetToolSources(const QString& base)
{
    QString b = base.trimmed();
    while (b.endsWith(u'/')) b.chop(1);
    // StrictMode rejects a malformed link, where the default mode would try to repair it.
    const QUrl url(b, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QByteArray host = url.host().toLatin1();
    in_addr v4{};
    // inet_pton stores the address in network order, so ntohl comes before the shift that leaves
    // the first byte; 127 there marks the whole loopback range. A host that is no IPv4 text makes
    // inet_pton return 0.
    const bool loopback = host == "localhost" || host == "::1"
        || (::inet_pton(AF_INET, host.constData(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
    const bool ok = url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("https")
            || (scheme == QLatin1String("http") && loopback));
    if (!ok) throw ArgumentError(L::T("The tool source must be an https link, or http on this computer."));
    std::lock_guard guard(g_sourceMutex);
    g_sources = b;
}

QString MediaTools::ToolSources()
{
    std::lock_guard guard(g_sourceMutex);
    // Builds the string from its characters, so the caller gets a buffer of its own instead of one
    // shared with g_sources.
    return QString(g_sources.constData(), g_sources.size());
}

// Understands the sha256sum layout, a hash, blanks and a file name, and returns the first hash
// whose name equals the asset exactly. Lines that do not start with a hash are passed over. With
// anyName, a file whose only content is a bare hash is accepted as well.
std::optional<QByteArray> MediaTools::ChecksumFor(const QByteArray& text, const QString& asset, bool anyName)
{
    const QByteArray name = asset.toUtf8();
    const QList<QByteArray> lines = text.split('\n');
    auto isHash = [](const QByteArray& h) {
        if (h.size() != 64) return false;
        for (char c : h)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return true;
    };
    std::optional<QByteArray> lone;
    int nonEmpty = 0;
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.isEmpty()) continue;
        ++nonEmpty;
        const qsizetype space = line.indexOf(' ');
        // Lower case, because Sha256OfFile gives lower case and FetchAsync compares byte by byte.
        const QByteArray hash = (space < 0 ? line : line.left(space)).toLower();
        if (!isHash(hash)) continue;
        if (space < 0) {
            lone = hash;
            continue;
        }
        QByteArray file = line.mid(space).trimmed();
        // sha256sum puts a star before names read in binary mode. It is removed before the "./",
        // so that *./yt-dlp_linux also comes down to yt-dlp_linux.
        if (file.startsWith('*')) file.remove(0, 1);
        if (file.startsWith("./")) file.remove(0, 2);
        if (file == name) return hash;
    }
    // nonEmpty counts lines of every kind, so one bare hash beside any other text gives no result:
    // it would be unclear which file it belongs to.
    if (anyName && lone && nonEmpty == 1) return lone;
    return std::nullopt;
}

// Downloads into targetPath + ".download" and renames it only once the checksum fits, so the
// target never holds unchecked bytes. The partial file outlives failures and later calls resume
// it. EnsureAsync and UpdateIfDueAsync hold the tools lock around this, which keeps their fetches
// from writing the same partial file at once.
void MediaTools::FetchAsync(const HttpClient& client, const QString& url, const QString& targetPath, const QString& label,
                            const ToolProgress& progress, std::stop_token ct, const QString& checksumUrl)
{
    const QString partial = targetPath + QStringLiteral(".download");
    const QByteArray partialName = QFile::encodeName(partial);
    std::optional<QByteArray> expected;
    int attempt = 0;
    int refusals = 0;
    bool mismatched = false;
    for (;;) {
        if (ct.stop_requested()) throw OperationCanceled();
        bool answered = false;
        try {
            // Kept across retries, so a broken transfer does not read the list again. answered is
            // cleared afterwards, since the asset request has yet to get its own answer.
            if (!expected) expected = ReadChecksum(client, checksumUrl, AssetName(url), ct, answered);
            answered = false;
            // Measured on disk each time: bytes still in the sink's buffer when an attempt failed
            // are not counted and are fetched again.
            const qint64 offset = LengthOf(partial);
            HttpRequest request;
            request.Url = url;
            // With 500 bytes on disk, positions 0 to 499 are present, so the request begins at
            // 500.
            if (offset >= 1) request.Set("Range", "bytes=" + QByteArray::number(offset) + '-');
            auto response = HttpDownloader::SendAsync(client, request, ct, client.Timeouts().Read);
            answered = true;
            const int status = response->Status();
            if (status == 416 && offset >= 1) {
                response.reset();
                // A partial file that cannot go is a failed attempt, so the
                // retry bound holds.
                if (::unlink(partialName.constData()) == 0 || errno == ENOENT) {
                    // A partial file that is already as long as the asset also ends here, as
                    // nothing lies past its end. It is deleted and the fetch starts over without a
                    // pause and without using up an attempt. This happens at most three times; the
                    // fourth refusal throws, and WorthRetrying does not retry a 416.
                    if (++refusals <= 3) continue;
                }
                throw HttpRequestError(L::T("The server refused the range of the partial download."), 416);
            }
            if (status < 200 || status > 299) std::rethrow_exception(HttpDownloader::StatusError(*response));

            qint64 total = -1;
            const bool partialAnswer = status == 206;
            const auto contentRange = response->Headers().Get("Content-Range");
            const auto contentLength = response->Headers().Get("Content-Length");
            qint64 fullFromRange = -1;
            if (partialAnswer && contentRange) {
                const qsizetype slash = contentRange->lastIndexOf('/');
                bool ok = false;
                // "bytes 500-999/1000" gives 1000, the size of the whole file. An asterisk in
                // place of the size is no number, so the length below is used instead.
                const qint64 v = slash >= 0 ? contentRange->mid(slash + 1).trimmed().toLongLong(&ok) : -1;
                if (ok && v >= 0) fullFromRange = v;
            }
            if (fullFromRange >= 0) {
                total = fullFromRange;
            } else if (contentLength) {
                bool ok = false;
                const qint64 v = contentLength->trimmed().toLongLong(&ok);
                // A partial answer's length covers just the rest: 500 bytes on disk plus a length
                // of 500 makes 1000.
                if (ok && v >= 0) total = v + (partialAnswer ? offset : 0);
            }
            // A server may ignore the range and send the whole file with a 200. Appending that
            // would put it behind the old bytes, so the partial file is truncated and counting
            // starts at 0.
            const bool append = partialAnswer && offset > 0;
            const qint64 done = partialAnswer ? offset : 0;
            Fd fd{::open(partialName.constData(),
                         O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600)};
            if (fd.Value < 0) ThrowSystemError(partial);
            FileSink sink(fd.Value, partial, done, total, label, progress);
            const BodyEnd end = response->ReadBody(sink, ct, client.Timeouts().Read);
            // Comes before the check for a complete body, so that what arrived before a broken
            // connection is on disk for the next attempt to resume.
            sink.Flush();
            if (::fsync(fd.Value) != 0 || ::close(fd.Value) != 0) {
                fd.Value = -1;
                ThrowSystemError(partial);
            }
            fd.Value = -1;
            response.reset();
            if (end != BodyEnd::Complete)
                throw IoError(L::T("The connection closed before the download was complete."));
            if (Sha256OfFile(partial) != *expected) {
                ::unlink(partialName.constData());
                const QString message = L::F("{0} does not match its published checksum.", AssetName(url));
                // The flag holds for the whole call, so a second mismatch is final, whatever was
                // retried in between.
                if (mismatched) throw ReleaseRefusal(message);
                // The part resumed may be from an older release, or the release
                // changed between its checksum and its asset: one whole fetch
                // more, checked against the checksum read again, decides.
                mismatched = true;
                expected.reset();
                continue;
            }
            // Checked: only now may it run.
            if (::chmod(partialName.constData(), IsArchive(targetPath) ? 0600 : 0700) != 0) ThrowSystemError(partial);
            if (::rename(partialName.constData(), QFile::encodeName(targetPath).constData()) != 0)
                ThrowSystemError(targetPath);
            return;
        } catch (...) {
            // A stop can surface as any exception, such as a broken read. It is reported as a
            // cancellation and never retried.
            if (ct.stop_requested()) throw OperationCanceled();
            // attempt grows only for failures worth retrying, so five retries follow the first try
            // before the sixth such failure is passed on.
            if (!WorthRetrying(std::current_exception(), answered) || ++attempt > 5) throw;
        }
        // The pauses grow to 2, 4, 6, 8 and then 10 delay units.
        WaitHonouring(ct, std::min(2 * attempt, 10) * client.Timeouts().RetryDelayUnit);
    }
}

void MediaTools::FetchZipAsync(const HttpClient& client, const QString& url, const QStringList& fileNames, const QString& label,
                               const ToolProgress& progress, std::stop_token ct, const QString& checksumUrl)
{
    // The archive's name must keep an ending that IsArchive knows, or FetchAsync would mark it
    // executable.
    const QString ext = url.endsWith(QLatin1String(".tar.xz")) ? QStringLiteral(".tar.xz") : QStringLiteral(".zip");
    const QString archive = AppPaths::ToolsDir() + u'/' + label + ext;
    // Deletes the archive whether extraction succeeds or throws. The ".download" file has another
    // name and stays, so a failed fetch can be resumed by a later call.
    struct Remove {
        QString Path;
        ~Remove() { QFile::remove(Path); }
    } remove{archive};
    FetchAsync(client, url, archive, label, progress, ct, checksumUrl);
    Extract(archive, fileNames, ct);
}

// Returns false when the tools were already there and true once it has gone through the lock, even
// if another thread installed them during the wait. Each tool is therefore looked for again under
// the lock, and only missing ones are fetched.
bool MediaTools::EnsureAsync(const HttpClient& client, const ToolProgress& progress, std::stop_token ct)
{
    if (!Supported()) throw InvalidOperationError(L::T("The video tools are not available for this processor."));
    // Installed tools are used at once, never behind an update that holds the lock.
    if (Installed()) return false;
    ToolsLockHolder hold(ct);
    PrivateFolder::Ensure(AppPaths::ToolsDir());
    if (!Exists(YtDlpPath())) {
        const Asset a = AssetOf(Tool::YtDlp);
        FetchAsync(client, a.Url, YtDlpPath(), QStringLiteral("yt-dlp"), progress, ct, a.ChecksumUrl);
    }
    if (!Exists(FfmpegPath())) {
        const Asset a = AssetOf(Tool::Ffmpeg);
        FetchZipAsync(client, a.Url, {QStringLiteral("ffmpeg"), QStringLiteral("ffprobe")}, QStringLiteral("FFmpeg"),
                      progress, ct, a.ChecksumUrl);
    }
    if (!Exists(DenoPath())) {
        const Asset a = AssetOf(Tool::Deno);
        FetchZipAsync(client, a.Url, {QStringLiteral("deno")}, QStringLiteral("Deno"), progress, ct, a.ChecksumUrl);
    }
    // A package without the program would otherwise pass as installed.
    for (const QString& path : {FfmpegPath(), DenoPath()})
        if (!Exists(path)) throw IoError(L::F("The downloaded package holds no {0}.", QFileInfo(path).fileName()));
    return true;
}

namespace {

// A check that failed lately waits a day before it is tried again.
bool CheckDue(const std::optional<DateTime>& stamp, const std::optional<DateTime>& failure, qint64 period,
              const DateTime& now)
{
    // Both conditions must hold. With a period of 30 days, a success 40 days ago and a failure 5
    // hours ago, the check is not due yet.
    return Due(stamp.value_or(DateTime()), period, now) && Due(failure.value_or(DateTime()), TicksPerDay, now);
}

} // namespace

bool MediaTools::YtDlpUpdateDue(const ToolStamps& known, const ToolStamps& failed, const DateTime& now)
{
    // A missing yt-dlp is never due for an update; fetching it is left to EnsureAsync.
    return Exists(YtDlpPath()) && CheckDue(known.YtDlpCheckedUtc, failed.YtDlpCheckedUtc, TicksPerDay, now);
}

bool MediaTools::ToolsUpdateDue(const ToolStamps& known, const ToolStamps& failed, const DateTime& now)
{
    // One stamp covers FFmpeg and Deno together, and FFmpeg's presence alone decides whether there
    // is something to update.
    return Exists(FfmpegPath()) && CheckDue(known.ToolsLastUpdatedUtc, failed.ToolsLastUpdatedUtc, 30 * TicksPerDay, now);
}

// Failures of the two updates come back as flags and do not stop one another; a stop of the
// caller's token is thrown. Each update takes the tools lock for itself, so a waiting fetch can
// get in between them.
ToolUpdate MediaTools::UpdateIfDueAsync(const HttpClient& client, const ToolStamps& known, std::stop_token ct,
                                        const ToolStamps& failed, const std::function<DateTime()>& utcNow)
{
    const auto now = [&] { return utcNow ? utcNow() : DateTime::UtcNow(); };
    ToolUpdate result;

    if (YtDlpUpdateDue(known, failed, now())) {
        ToolsLockHolder hold(ct);
        try {
            auto process = Start({QStringLiteral("-U")});
            // Both output streams are emptied in the background before the wait; a child that
            // fills a pipe nobody reads would block and never exit.
            process->DrainErrorInBackground();
            process->DiscardOutputInBackground();
            int code = 0;
            {
                // The kill hangs on the limit's token, while the checks afterwards ask ct itself.
                // That tells the caller's stop, which throws, from a run that took too long, which
                // counts as a failed check.
                TimeLimit limit(ct, std::chrono::milliseconds(UpdateLimitMs.load()));
                KillOnStop kill(limit.Token(), process);
                code = process->WaitForExit();
            }
            const QString errors = process->ErrorText();
            if (ct.stop_requested()) throw OperationCanceled();
            // A failed or killed update is a failed check, not a current yt-dlp.
            if (code != 0) throw ToolFailure(errors, code);
            // The clock is read again here, so the stamp marks the end of the update and not the
            // moment it was found due.
            result.Stamped.YtDlpCheckedUtc = now();
        } catch (...) {
            if (ct.stop_requested()) throw OperationCanceled();
            result.YtDlpFailed = true;
        }
    }

    if (ToolsUpdateDue(known, failed, now())) {
        ToolsLockHolder hold(ct);
        try {
            const Asset f = AssetOf(Tool::Ffmpeg);
            FetchZipAsync(client, f.Url, {QStringLiteral("ffmpeg"), QStringLiteral("ffprobe")}, QStringLiteral("FFmpeg"),
                          {}, ct, f.ChecksumUrl);
            const Asset d = AssetOf(Tool::Deno);
            FetchZipAsync(client, d.Url, {QStringLiteral("deno")}, QStringLiteral("Deno"), {}, ct, d.ChecksumUrl);
            // Reached only when both packages are in place. If Deno fails after FFmpeg was
            // replaced, no stamp is set, and the next due update fetches both again.
            result.Stamped.ToolsLastUpdatedUtc = now();
        } catch (...) {
            if (ct.stop_requested()) throw OperationCanceled();
            result.ToolsFailed = true;
        }
    }
    return result;
}

// Restores the tool source alone; the time limits keep whatever value they were given.
void MediaTools::ResetForTesting()
{
    std::lock_guard guard(g_sourceMutex);
    g_sources = QStringLiteral("https://github.com");
}

} // namespace Tarnfetch::Core
