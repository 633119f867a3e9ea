// The update manifest and the package download.

#include "host/Updater.h"

#include "core/engine/WorkerRegistry.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/engine/storage/Sha256File.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/media/PrivateFolder.h"
#include "core/model/DateTime.h"
#include "core/model/Errors.h"
#include "core/model/JsonReader.h"
#include "core/model/L.h"
#include "platform/WriteFully.h"

#include <QFile>
#include <QUrl>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef TARNFETCH_VERSION_TEXT
#define TARNFETCH_VERSION_TEXT "0.0.0.0"
#endif
#ifndef TARNFETCH_UPDATE_URL
#define TARNFETCH_UPDATE_URL ""
#endif

namespace Tarnfetch {

using namespace Core;

namespace {

// Guards g_source, which SetSource may replace while a worker thread reads it in Source.
std::mutex g_sourceLock;
std::optional<UpdateSource> g_source;

bool IsHttps(const QString& link)
{
    const QUrl url(link, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

void RequireHttps(const QString& link)
{
    if (!IsHttps(link)) throw ArgumentError(L::T("Updates are only fetched over https."));
}

// Both the manifest and the package request are built here, so neither can skip the https check or
// miss the extra authorities. The CA file is taken from the source in force at the moment of the
// call.
HttpRequest UpdateRequest(const QString& link)
{
    RequireHttps(link);
    HttpRequest request;
    request.Url = link;
    request.CaFile = Updater::Source().CaFile;
    return request;
}

// The whole body up to a cap; more fails.
struct CappedText : BodySink {
    explicit CappedText(qint64 cap) : Cap(cap) {}
    bool Write(const char* data, size_t n) override
    {
        // Checked before appending, so Text never grows past Cap. A body of exactly Cap bytes
        // still passes. This also covers replies whose Content-Length is absent or unreadable.
        if (Text.size() + qint64(n) > Cap) throw FormatError(QStringLiteral("update.json: too large"));
        Text.append(data, qsizetype(n));
        return true;
    }
    qint64 Cap;
    QByteArray Text;
};

void ThrowOnFailureStatus(const HttpResponse& response)
{
    // Only 200 to 299 passes. A redirect status that reaches this point counts as a failure like a
    // 404, so its body is never taken for a manifest or a package.
    if (response.Status() < 200 || response.Status() > 299)
        std::rethrow_exception(HttpDownloader::StatusError(response));
}

// Cancels a stop source once the bound has passed, unless ended first.
class Watchdog {
public:
    // The target is held by reference and must outlive the watchdog. The thread sleeps until the
    // bound passes or the jthread's destructor asks it to stop, so a check that finishes early
    // does not wait out the bound.
    Watchdog(std::stop_source& target, std::chrono::milliseconds bound)
        : m_thread([this, &target, bound](std::stop_token stop) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              cv.wait_for(lock, stop, bound, [] { return false; });
              if (!stop.stop_requested()) {
                  // Set before the stop is requested: whoever sees the cancellation caused by this
                  // watchdog then also finds Fired() true.
                  m_fired = true;
                  target.request_stop();
              }
          })
    {
    }
    bool Fired() const { return m_fired.load(); }

private:
    // Declared before the thread that writes it, so it is initialised before the thread starts and
    // still exists while the thread is being joined.
    std::atomic<bool> m_fired{false};
    std::jthread m_thread;
};

struct ManifestPackage {
    std::optional<QString> Url, Sha256;
    qint64 Size = 0;
};

// Unknown members are skipped. When a member is repeated the last one wins, even if it has the
// wrong type: a "url" string followed by "url": 5 leaves no url. A value that is no object yields
// an empty package, which ParseManifest rejects for its missing url if the version is newer.
ManifestPackage ReadPackage(JsonReader& r)
{
    ManifestPackage p;
    if (r.NextKind() != JsonReader::ValueKind::Object) {
        r.SkipValue();
        return p;
    }
    r.BeginObject();
    for (bool first = true; r.NextMember(first); first = false) {
        const std::string name(r.MemberName());
        const auto kind = r.NextKind();
        if (name == "url") {
            if (kind == JsonReader::ValueKind::String) p.Url = r.String();
            else r.SkipValue(), p.Url.reset();
        } else if (name == "sha256") {
            if (kind == JsonReader::ValueKind::String) p.Sha256 = r.String();
            else r.SkipValue(), p.Sha256.reset();
        } else if (name == "size") {
            // Cleared first, so a repeated "size" that cannot be read does not leave the earlier
            // number standing. A negative number is kept as it is, but Download only uses sizes
            // above 0.
            p.Size = 0;
            if (kind == JsonReader::ValueKind::Number) {
                try {
                    p.Size = r.Int64();
                } catch (const JsonError&) {
                    // Not a 64-bit integer: counts as none. The value was not consumed.
                    r.SkipValue();
                }
            } else {
                r.SkipValue();
            }
        } else {
            r.SkipValue();
        }
    }
    return p;
}

[[noreturn]] void ThrowDamaged() { throw FormatError(L::T("The downloaded update is damaged. Please try again.")); }

// Streams the package into its file with the hash on the fly; stops as
// damaged once the body runs past its limit.
class PackageSink : public BodySink {
public:
    PackageSink(int fd, qint64 limit, qint64 expected, const Updater::Progress& progress)
        : m_fd(fd), m_limit(limit), m_expected(expected), m_progress(progress)
    {
    }
    bool Write(const char* data, size_t n) override
    {
        // Refused before anything is written, so the file never exceeds the limit. The FormatError
        // thrown here is what makes Download delete the file.
        if (m_received + qint64(n) > m_limit) ThrowDamaged();
        if (const int error = Platform::WriteFully(m_fd, data, n))
            throw IoError(QString::fromLocal8Bit(std::strerror(error)), error);
        m_hash.Update(data, n);
        m_received += qint64(n);
        // Without an expected size there is no fraction to report, so progress stays silent. With
        // 200 expected and 50 received it gets 0.25.
        if (m_expected > 0 && m_progress) m_progress(std::min(1.0, double(m_received) / double(m_expected)));
        return true;
    }
    qint64 Received() const { return m_received; }
    // Finishes the hash, so it belongs after the last Write.
    QString Digest() { return QString::fromLatin1(m_hash.Final().toHex()); }

private:
    int m_fd;
    qint64 m_limit, m_expected;
    // Only a reference: the caller's function must outlive the sink.
    const Updater::Progress& m_progress;
    Sha256Stream m_hash;
    qint64 m_received = 0;
};

} // namespace

QString UpdateVersion::ToString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(Parts[0]).arg(Parts[1]).arg(Parts[2]).arg(Parts[3]);
}

std::optional<UpdateVersion> UpdateVersion::Parse(const QString& text)
{
    const QStringList pieces = text.split(u'.');
    if (pieces.size() < 2 || pieces.size() > 4) return std::nullopt;
    UpdateVersion v;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString& p = pieces[i];
        // Ten digits are enough for the largest qint32, 2147483647, and always fit the 64-bit
        // conversion below. So 9999999999 converts without overflow and is then refused by the
        // range check. The empty test refuses texts such as "1..2".
        if (p.isEmpty() || p.size() > 10) return std::nullopt;
        for (QChar c : p)
            if (c < u'0' || c > u'9') return std::nullopt;
        const qint64 n = p.toLongLong();
        if (n > std::numeric_limits<qint32>::max()) return std::nullopt;
        v.Parts[size_t(i)] = qint32(n);
    }
    return v;
}

const UpdateVersion& Updater::CurrentVersion()
{
    static const UpdateVersion current =
        UpdateVersion::Parse(QStringLiteral(TARNFETCH_VERSION_TEXT)).value_or(UpdateVersion{});
    return current;
}

// The first source that is set wins as a whole. TARNFETCH_UPDATE_CA counts only together with
// TARNFETCH_UPDATE_URL, and the build's address uses the system's authorities alone. The
// environment is read again on each call.
UpdateSource Updater::Source()
{
    {
        std::lock_guard lock(g_sourceLock);
        if (g_source) return *g_source;
    }
    const QString url = qEnvironmentVariable("TARNFETCH_UPDATE_URL").trimmed();
    if (!url.isEmpty()) return {url, qEnvironmentVariable("TARNFETCH_UPDATE_CA").trimmed()};
    return {QStringLiteral(TARNFETCH_UPDATE_URL), QString()};
}

void Updater::SetSource(std::optional<UpdateSource> source)
{
    std::lock_guard lock(g_sourceLock);
    g_source = std::move(source);
}

bool Updater::IsHex(const QString& text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F'))) return false;
    }
    return true;
}

std::optional<UpdateInfo> Updater::ParseManifest(const QByteArray& json, const UpdateVersion& current)
{
    std::optional<QString> versionText;
    std::optional<ManifestPackage> package;
    JsonReader r(json);
    r.BeginRoot();
    r.BeginObject();
    for (bool first = true; r.NextMember(first); first = false) {
        const std::string name(r.MemberName());
        if (name == "version") {
            if (r.NextKind() == JsonReader::ValueKind::String) versionText = r.String();
            else r.SkipValue(), versionText.reset();
        } else if (name == "packages") {
            package.reset();
            if (r.NextKind() != JsonReader::ValueKind::Object) {
                r.SkipValue();
                continue;
            }
            r.BeginObject();
            for (bool f = true; r.NextMember(f); f = false) {
                // Packages for other runtimes are skipped unread, so a mistake in one of their
                // members does not spoil the offer for this one.
                if (r.MemberName() == Rid) package = ReadPackage(r);
                else r.SkipValue();
            }
        } else {
            r.SkipValue();
        }
    }
    r.EndRoot();

    const auto version = versionText ? UpdateVersion::Parse(*versionText) : std::nullopt;
    if (!version) throw FormatError(QStringLiteral("update.json: no version"));
    if (*version <= current || !package) return std::nullopt;
    if (!package->Url || !IsHttps(*package->Url)) throw FormatError(QStringLiteral("update.json: bad url"));
    if (!package->Sha256 || package->Sha256->size() != 64 || !IsHex(*package->Sha256))
        throw FormatError(QStringLiteral("update.json: bad sha256"));
    // Lower case keeps the form UpdateInfo promises, whatever case the manifest uses.
    return UpdateInfo{*version, *package->Url, package->Sha256->toLower(), package->Size};
}

std::optional<UpdateInfo> Updater::Check(const HttpClient& client, std::stop_token token,
                                         std::chrono::milliseconds bound)
{
    // The request listens to this one source, which either the caller's token or the watchdog can
    // stop. It is declared first because both of them refer to it and must be gone before it is.
    std::stop_source cancel;
    std::stop_callback link(token, [&] { cancel.request_stop(); });
    Watchdog watchdog(cancel, bound);
    try {
        QString link = Source().ManifestUrl;
        RequireHttps(link);
        // The changing number makes each address new, so a cache on the way cannot answer with an
        // old manifest. It is joined with "&" when the address already has a query: "…/u?a=1"
        // becomes "…/u?a=1&t=…".
        link += (link.contains(u'?') ? QStringLiteral("&t=") : QStringLiteral("?t=")) +
                QString::number(DateTime::UtcNow().Ticks);
        HttpRequest request = UpdateRequest(link);
        request.Set("User-Agent", "Tarnfetch/" + CurrentVersion().ToString().toLatin1());
        request.Set("Cache-Control", "no-cache");
        const auto response = client.Send(request, cancel.get_token());
        ThrowOnFailureStatus(*response);
        if (const auto length = response->Headers().Get("Content-Length")) {
            const auto n = ParseContentLength(*length);
            if (n && *n > MaxManifestBytes) throw FormatError(QStringLiteral("update.json: too large"));
        }
        CappedText body(MaxManifestBytes);
        // A body cut short is reported as a connection failure and not parsed, as it would
        // otherwise look like a bad manifest.
        if (response->ReadBody(body, cancel.get_token(), client.Timeouts().Read) == BodyEnd::CutShort)
            throw IoError(L::T("The connection closed before the download was complete."));
        return ParseManifest(body.Text, CurrentVersion());
    } catch (const OperationCanceled&) {
        // Both kinds of stop arrive as OperationCanceled. Only the watchdog's becomes a time-out;
        // the caller's own cancellation passes on unchanged.
        if (watchdog.Fired()) throw TimeoutError(L::T("The update server did not answer in time."));
        throw;
    }
}

QString Updater::WorkFolder()
{
    const QString folder = TemporaryStorage::Root(QString()) + QStringLiteral("/update");
    PrivateFolder::Ensure(folder);
    return folder;
}

QString Updater::PackagePath(const UpdateInfo& info)
{
    return WorkFolder() + QStringLiteral("/Tarnfetch-") + info.Version.ToString() + u'-' + QLatin1String(Rid) +
           QStringLiteral(".zip");
}

QString Updater::Download(const HttpClient& client, const UpdateInfo& info, const Progress& progress,
                          std::stop_token token)
{
    if (info.Size > MaxPackageBytes) throw FormatError(L::T("The update package is too large."));
    const QString path = PackagePath(info);
    const HttpRequest request = UpdateRequest(info.Url);
    const auto response = client.Send(request, token);
    ThrowOnFailureStatus(*response);
    std::optional<qint64> length;
    if (const auto header = response->Headers().Get("Content-Length")) length = ParseContentLength(*header);
    if (length && *length > MaxPackageBytes) throw FormatError(L::T("The update package is too large."));
    const qint64 expected = info.Size > 0 ? info.Size : length.value_or(0);
    // The manifest's size takes precedence over the server's header. With 1000 in the manifest and
    // 5000 in Content-Length, the body is stopped beyond 1000. With neither, expected is 0 and the
    // limit is MaxPackageBytes.
    const qint64 limit = info.Size > 0 ? info.Size : length.value_or(MaxPackageBytes);

    // A new file every time: an old one (or anything put in its place) goes first.
    const QByteArray native = QFile::encodeName(path);
    ::unlink(native.constData());
    // O_EXCL makes the open fail if something took the name again after the unlink, instead of
    // writing into it. Mode 0600 keeps the package to this user.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw IoError(L::F("Cannot create the file {0}.", path), errno);
    // Stays false until an exit decides to keep the file, so any throw that does not set it, such
    // as a failed fsync, removes the file.
    bool kept = false;
    struct Close {
        int fd;
        const QByteArray& native;
        bool& kept;
        ~Close()
        {
            ::close(fd);
            if (!kept) ::unlink(native.constData());
        }
    } closer{fd, native, kept};

    PackageSink sink(fd, limit, expected, progress);
    BodyEnd end;
    try {
        end = response->ReadBody(sink, token, client.Timeouts().Read);
    } catch (const FormatError&) {
        throw;  // damaged: the file goes
    } catch (...) {
        kept = true;  // a network failure leaves the partial file for the next attempt to replace
        throw;
    }
    if (end == BodyEnd::CutShort) {
        kept = true;
        throw IoError(L::T("The connection closed before the download was complete."));
    }
    if (::fsync(fd) != 0) throw IoError(QString::fromLocal8Bit(std::strerror(errno)), errno);
    // The sink has already refused a body that is too long, so the size test catches one that is
    // too short. The hash is compared in every case, and a mismatch deletes the file because kept
    // is still false.
    if ((info.Size > 0 && sink.Received() != info.Size) || sink.Digest().compare(info.Sha256, Qt::CaseInsensitive) != 0) ThrowDamaged();
    kept = true;
    return path;
}

// (The work is a named local: g++ 12 loses what a lambda made inside a
// co_await expression captures.)
QCoro::Task<std::optional<UpdateInfo>> Updater::CheckAsync(HttpClient client, std::stop_token token)
{
    // Shared between this coroutine and the worker's function, so the result has an owner on both
    // sides. The client and token are captured by copy for the same reason.
    auto result = std::make_shared<std::optional<UpdateInfo>>();
    std::function<void()> work = [client, token, result] { *result = Check(client, token); };
    const OffThreadOutcome outcome = co_await RunOffUiThread(std::move(work));
    if (outcome.Failure) std::rethrow_exception(outcome.Failure);
    co_return *result;
}

QCoro::Task<QString> Updater::DownloadAsync(HttpClient client, UpdateInfo info, Progress progress,
                                            std::stop_token token)
{
    auto result = std::make_shared<QString>();
    std::function<void()> work = [client, info, progress, token, result] {
        *result = Download(client, info, progress, token);
    };
    const OffThreadOutcome outcome = co_await RunOffUiThread(std::move(work));
    // An exception from Download travels back in the outcome and is thrown again here, so callers
    // handle the same errors as with the blocking form.
    if (outcome.Failure) std::rethrow_exception(outcome.Failure);
    co_return *result;
}

} // namespace Tarnfetch
