/*
 * Turns a download's link and browser-style details into an HTTP request, and turns the server's
 * first answer into size, resumability, validators and a file name. A probe builds the request,
 * asks for the file from byte 0, sorts out error statuses, then reads the headers; it can hand the
 * still unread response to its caller so the same connection goes on to deliver the file. Nothing
 * is kept between calls: state lives in the request, the response and the result. Sending blocks
 * the calling thread, so the coroutine variant moves the whole probe off the UI thread.
 */
#include "core/engine/http/HttpDownloader.h"

#include "core/engine/CancellableSleep.h"
#include "core/engine/ErrorText.h"
#include "core/engine/WorkerRegistry.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QUrl>

namespace Tarnfetch::Core {

namespace {

// These names describe a body or belong to a response, so a caller's copy of them is dropped from
// the request. Letter case is ignored.
bool IsContentHeader(const QByteArray& name)
{
    static const char* const Names[] = {"Allow", "Content-Disposition", "Content-Encoding", "Content-Language",
                                        "Content-Length", "Content-Location", "Content-MD5", "Content-Range",
                                        "Content-Type", "Expires", "Last-Modified"};
    for (const char* n : Names)
        if (qstricmp(name.constData(), n) == 0) return true;
    return false;
}

// Refusing line breaks keeps a value from ending its header line early and starting another
// header. It throws instead of trimming, so no altered value is ever sent.
QByteArray CheckedValue(const char* header, const QString& value)
{
    QByteArray bytes = value.toUtf8();
    if (!IsSafeHeaderValue(bytes))
        throw ArgumentError(L::F("The request header {0} holds a line break or a NUL character.", header));
    return bytes;
}

bool HasStatus429(const std::exception_ptr& e)
{
    const auto* h = HeldError<HttpRequestError>(e);
    return h && h->Status() == 429;
}

// Scans backwards and stops at the first dot or path separator. "a.zip" and ".profile" count as
// having an extension; "name." does not, because its dot is last, and neither does "v1.2/file",
// because the slash is met first.
bool HasExtension(const QString& name)
{
    for (qsizetype i = name.size() - 1; i >= 0; --i) {
        const QChar c = name[i];
        if (c == u'/' || c == u'\\') return false;
        if (c == u'.') return i != name.size() - 1;
    }
    return false;
}

} // namespace

// Caller headers go in first and the defaults after them, so each Has check below lets a caller's
// own header win over the default or the matching WebRequest field.
HttpRequest HttpDownloader::NewRequest(const WebRequest& request)
{
    const QString& referrer = request.Referrer;
    const QString& cookies = request.Cookies;
    const QString& userAgent = request.UserAgent;
    HttpRequest r;
    r.Url = request.Url;
    r.Connections = request.Connections;
    {
        for (const auto& [name, value] : request.Headers) {
            const QByteArray n = name.toLatin1();
            if (!IsHeaderToken(n) || IsContentHeader(n)) continue;
            // Each of these is settled elsewhere: the coding is fixed to identity below, cookies
            // come from their own field, and Range is set by the method that needs it. Letting
            // them through could send two conflicting headers.
            if (qstricmp(n.constData(), "Accept-Encoding") == 0 || qstricmp(n.constData(), "Range") == 0 ||
                qstricmp(n.constData(), "Cookie") == 0 || qstricmp(n.constData(), "Host") == 0)
                continue;
            QByteArray v = value.toUtf8();
            if (!IsSafeHeaderValue(v))
                throw ArgumentError(L::F("The request header {0} holds a line break or a NUL character.", name));
            r.Headers.emplace_back(n, std::move(v));
        }
    }
    if (!r.Has("User-Agent"))
        r.Headers.emplace_back("User-Agent", userAgent.isEmpty() ? QByteArray(DefaultUserAgent)
                                                            : CheckedValue("User-Agent", userAgent));
    if (!r.Has("Accept")) r.Headers.emplace_back("Accept", "*/*");
    // Without it a server may code the body as it likes; bodies are saved as they come.
    r.Headers.emplace_back("Accept-Encoding", "identity");
    if (!referrer.isEmpty() && !r.Has("Referer")) r.Headers.emplace_back("Referer", CheckedValue("Referer", referrer));
    // Needs no Has check, since the loop above never copies a Cookie header.
    if (!cookies.isEmpty()) r.Headers.emplace_back("Cookie", CheckedValue("Cookie", cookies));
    return r;
}

// Despite the name it blocks until the head of the final response is there, so it must not run on
// the UI thread.
std::unique_ptr<HttpResponse> HttpDownloader::SendAsync(const HttpClient& client, const HttpRequest& request,
                                                        std::stop_token token, std::optional<Milliseconds> headTimeout)
{
    return client.Send(request, token, headTimeout);
}

// Builds the error without throwing it, so a caller can release the response before rethrowing. A
// 429 gets its own type, carrying the server's Retry-After when one was sent.
std::exception_ptr HttpDownloader::StatusError(const HttpResponse& response)
{
    const int status = response.Status();
    if (status == 429) {
        const auto retry = response.Headers().Get("Retry-After");
        return std::make_exception_ptr(HttpRateLimitException(
            L::T("The server returned HTTP 429 (Too Many Requests)."),
            retry ? ParseRetryAfterSeconds(*retry) : std::nullopt));
    }
    QByteArray reason = response.ReasonPhrase();
    // HTTP/2 and later send no reason phrase, so the standard text stands in.
    if (reason.isEmpty()) reason = StandardReasonPhrase(status);
    return std::make_exception_ptr(HttpRequestError(
        L::F("The server returned HTTP {0} {1}", status, QString::fromUtf8(reason)), status));
}

ProbeResult HttpDownloader::ProbeAsync(const HttpClient& client, const WebRequest& web, std::stop_token token,
                                       std::optional<Milliseconds> headTimeout, std::unique_ptr<HttpResponse>* body)
{
    const QString& link = web.Url;
    HttpRequest request = NewRequest(web);
    // An open range from byte 0 asks for the whole file, yet a 206 answer also proves that ranges
    // work and states the total size.
    request.Set("Range", "bytes=0-");
    if (body) {
        request.PrefetchBytes = ProbeBodyInMemory;
        request.AwaitPrefetch = true;
    }
    std::unique_ptr<HttpResponse> response = SendAsync(client, request, token, headTimeout);
    const int status = response->Status();
    if (status == 429) {
        // Must come before the reset, because it reads the status and headers of the response. The
        // reset then frees the connection before the re-check opens further requests.
        std::exception_ptr error = StatusError(*response);
        response.reset();
        VerifyRateLimitAsync(client, web, token);
        std::rethrow_exception(error);
    }
    const bool empty = IsEmptyFileAnswer(*response);
    if (!empty && (status < 200 || status > 299)) std::rethrow_exception(StatusError(*response));

    const HttpHeaders& h = response->Headers();
    ProbeResult r;
    r.FinalUrl = response->Url().isEmpty() ? link : response->Url();
    const auto range = h.Get("Content-Range");
    qint64 rangeTotal = -1;
    if (range)
        if (const auto cr = ParseContentRange(*range)) rangeTotal = cr->Total;
    const auto length = h.Get("Content-Length");
    // A 206 with "bytes 0-999/1000" gives size 1000 and a resumable file. A 206 without a usable
    // total, or a 200, falls back to Content-Length and leaves Resumable untouched; with neither,
    // TotalSize keeps its default.
    if (empty) {
        r.TotalSize = 0;
    } else if (status == 206 && rangeTotal >= 0) {
        r.TotalSize = rangeTotal;
        r.Resumable = true;
    } else if (const auto n = length ? ParseContentLength(*length) : std::nullopt) {
        r.TotalSize = *n;
    }
    if (const auto etag = h.Get("ETag"))
        if (const auto tag = ParseEntityTag(*etag)) r.ETag = QString::fromLatin1(tag->Text);
    if (const auto lm = h.Get("Last-Modified")) r.LastModified = ParseHttpDate(*lm);
    // The type and coding of a 416 are those of its own message, not of the file.
    if (const auto ct = h.Get("Content-Type"); ct && !empty) r.ContentType = MediaTypeOf(*ct);

    // The server's own name wins, then the address after redirects, then the original link, and
    // last a fixed word.
    std::optional<QString> name = NameFromHeaders(h);
    if (!name) name = NameFromUrl(r.FinalUrl);
    if (!name) name = NameFromUrl(link);
    QString fileName = name.value_or(QStringLiteral("download"));
    if (!HasExtension(fileName)) fileName += ExtensionFor(r.ContentType);
    if (!empty) fileName = WithCodingExtension(fileName, h.Get("Content-Encoding"));
    r.FileName = FileNames::Sanitize(fileName);
    // Sanitizing can leave nothing, so the fallback is needed a second time.
    if (r.FileName.isEmpty()) r.FileName = QStringLiteral("download");
    // Handed over only on success; after a throw the caller's pointer is unchanged. Without a
    // receiver the response is destroyed on return, which closes a connection whose body is
    // unread.
    if (body) *body = std::move(response);
    return r;
}

bool HttpDownloader::IsEmptyFileAnswer(const HttpResponse& response)
{
    if (response.Status() != 416) return false;
    const auto cr = response.Headers().Get("Content-Range");
    const auto range = cr ? ParseContentRange(*cr) : std::nullopt;
    return range && range->First < 0 && range->Total == 0;
}

// Client and request are taken by value, as the coroutine and the background run both may outlast
// the caller's objects.
QCoro::Task<ProbeResult> HttpDownloader::ProbeInBackground(HttpClient client, WebRequest request,
                                                          std::stop_token token)
{
    // Shared: the run may outlive an abandoned wait.
    auto result = std::make_shared<std::optional<ProbeResult>>();
    // Named before the await: g++ 12 destroys a temporary in a co_await expression twice.
    std::function<void()> probe = [result, client, request, token] { *result = ProbeAsync(client, request, token); };
    const OffThreadOutcome outcome = co_await RunOffUiThread(std::move(probe));
    // Checked before the result is read, since a failed probe leaves the optional empty.
    if (outcome.Failure) std::rethrow_exception(outcome.Failure);
    co_return std::move(**result);
}

// Waits, then asks with HEAD. The GET for a single byte runs only when the first attempt threw
// something other than a 429; any HEAD answer, even another error status, decides the matter.
bool HttpDownloader::VerifyRateLimitAsync(const HttpClient& client, const WebRequest& request, std::stop_token token)
{
    try {
        CancellableSleep(client.Timeouts().RateLimitRecheck, token);
        HttpRequest head = NewRequest(request);
        head.Method = "HEAD";
        return SendAsync(client, head, token)->Status() == 429;
    } catch (...) {
        if (HasStatus429(std::current_exception())) return true;
    }
    try {
        HttpRequest first = NewRequest(request);
        first.Set("Range", "bytes=0-0");
        return SendAsync(client, first, token)->Status() == 429;
    } catch (...) {
        return HasStatus429(std::current_exception());
    }
}

std::optional<QString> HttpDownloader::NameFromHeaders(const HttpHeaders& headers)
{
    const auto cd = headers.Get("Content-Disposition");
    if (!cd) return std::nullopt;
    return FileNameFromContentDisposition(*cd);
}

// The path is split while still encoded and decoded afterwards, so an encoded slash does not cut
// the name. "/files/b%20c.zip/" loses its trailing slash and yields "b c.zip"; a bare root path
// yields nothing.
std::optional<QString> HttpDownloader::NameFromUrl(const QString& link)
{
    if (link.isEmpty()) return std::nullopt;
    const QUrl url(link, QUrl::TolerantMode);
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/')) path.chop(1);
    const QString last = path.mid(path.lastIndexOf(u'/') + 1);
    const QString name = QUrl::fromPercentEncoding(last.toUtf8());
    if (name.trimmed().isEmpty()) return std::nullopt;
    return name;
}

// The comparison is exact, so the type must arrive in lower case and without parameters. An
// unknown type gives an empty string, which leaves the name as it is.
QString HttpDownloader::ExtensionFor(const std::optional<QString>& mediaType)
{
    if (!mediaType) return {};
    static const std::pair<const char*, const char*> Table[] = {
        {"application/pdf", ".pdf"},  {"application/zip", ".zip"},        {"application/x-bittorrent", ".torrent"},
        {"application/x-msdownload", ".exe"}, {"text/html", ".html"},    {"video/mp4", ".mp4"},
        {"audio/mpeg", ".mp3"}};
    for (const auto& [type, ext] : Table)
        if (*mediaType == QLatin1String(type)) return QString::fromLatin1(ext);
    return {};
}

} // namespace Tarnfetch::Core
