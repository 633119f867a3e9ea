#include "core/engine/http/HttpClient.h"

#include "core/model/Errors.h"
#include "core/model/L.h"

#include <QFile>
#include <QUrl>
#include <condition_variable>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

namespace Tarnfetch::Core {


namespace {

using Clock = std::chrono::steady_clock;

// Process-wide curl state: global init and the share handle for DNS and TLS sessions.
class CurlGlobal {
public:
    static CurlGlobal& Get()
    {
        static CurlGlobal g;
        return g;
    }
    CURLSH* Share() const { return m_share; }

private:
    CurlGlobal()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        m_share = curl_share_init();
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CurlGlobal::Lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::Unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<CurlGlobal*>(user)->m_locks[Index(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<CurlGlobal*>(user)->m_locks[Index(data)].unlock();
    }
    static size_t Index(curl_lock_data d) { return size_t(d) < size_t(CURL_LOCK_DATA_LAST) ? size_t(d) : 0; }

    CURLSH* m_share = nullptr;
    std::mutex m_locks[CURL_LOCK_DATA_LAST];
};

// At most MaxConnectionsPerServer requests to one scheme, host and port at a time.
class ServerSlots {
public:
    static ServerSlots& Get()
    {
        static ServerSlots s;
        return s;
    }
    void Acquire(const std::string& key, std::stop_token token)
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait(lock, token, [&] { return m_counts[key] < HttpClient::MaxConnectionsPerServer; }))
            throw OperationCanceled();
        ++m_counts[key];
    }
    void Release(const std::string& key)
    {
        {
            std::lock_guard lock(m_mutex);
            if (--m_counts[key] <= 0) m_counts.erase(key);
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::unordered_map<std::string, int> m_counts;
};

// One thread's curl handles; the multi handle keeps the thread's keep-alive connections.
struct Handles {
    CURLM* Multi = curl_multi_init();
    CURL* Easy = curl_easy_init();
    ~Handles()
    {
        curl_easy_cleanup(Easy);
        curl_multi_cleanup(Multi);
    }
};

struct HandleCache {
    std::vector<std::unique_ptr<Handles>> Idle;
};
thread_local HandleCache t_handles;

std::unique_ptr<Handles> TakeHandles()
{
    CurlGlobal::Get();
    auto& idle = t_handles.Idle;
    if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
    }
    auto h = std::make_unique<Handles>();
    if (!h->Multi || !h->Easy) throw std::bad_alloc();
    return h;
}

void ReturnHandles(std::unique_ptr<Handles> h)
{
    curl_easy_reset(h->Easy);
    if (t_handles.Idle.size() < 2) t_handles.Idle.push_back(std::move(h));
}

curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* a)
{
    const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct Origin {
    QString Scheme, Host;
    int Port = -1;
    bool operator==(const Origin&) const = default;
};

Origin OriginOf(const QByteArray& url)
{
    const QUrl u = QUrl::fromEncoded(url);
    Origin o;
    o.Scheme = u.scheme().toLower();
    o.Host = u.host(QUrl::FullyEncoded).toLower();
    o.Port = u.port(o.Scheme == QLatin1String("https") ? 443 : 80);
    return o;
}

std::string ServerKey(const Origin& o)
{
    return (o.Scheme + QLatin1String("://") + o.Host + u':' + QString::number(o.Port)).toStdString();
}

// The absolute target of a Location header, resolved against the request's
// URL the way curl itself would follow it; empty when it cannot be.
QByteArray ResolveLocation(const QByteArray& base, const QByteArray& location)
{
    CURLU* u = curl_url();
    if (!u) return {};
    QByteArray out;
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.constData(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.constData(),
                     CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
        out = full;
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

bool IsRedirectStatus(int s) { return s == 300 || s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

QString CurlText(CURLcode code, const char* errbuf)
{
    if (errbuf && *errbuf) return QString::fromUtf8(errbuf).trimmed();
    return QString::fromUtf8(curl_easy_strerror(code));
}

} // namespace

// One request on the wire: the handles, the head as it arrives, and the body sink.
struct Transfer {
    std::unique_ptr<Handles> H;
    curl_slist* HeaderList = nullptr;
    bool Added = false;
    std::string SlotKey;
    Origin Where;

    QByteArray Url;
    int Status = 0;
    QByteArray Reason;
    HttpHeaders Headers;
    bool HeadDone = false;
    Clock::time_point LastData;

    BodySink* Sink = nullptr;
    bool SinkStopped = false;
    std::exception_ptr SinkError;

    bool Done = false;
    CURLcode Result = CURLE_OK;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer()
    {
        if (H) {
            if (Added) curl_multi_remove_handle(H->Multi, H->Easy);
            ReturnHandles(std::move(H));
        }
        if (HeaderList) curl_slist_free_all(HeaderList);
        if (!SlotKey.empty()) ServerSlots::Get().Release(SlotKey);
    }

    static size_t OnHeader(char* data, size_t, size_t n, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        t->LastData = Clock::now();
        if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
            // A new status line: an interim answer's head is forgotten.
            t->Headers.Clear();
            t->Reason.clear();
            const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
            const qsizetype sp1 = line.indexOf(' ');
            const qsizetype sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
            if (sp2 > 0) t->Reason = line.mid(sp2 + 1).trimmed();
            return n;
        }
        if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
            long code = 0;
            curl_easy_getinfo(t->H->Easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                t->Status = int(code);
                t->HeadDone = true;
            }
            return n;
        }
        t->Headers.AddLine(data, n);
        return n;
    }

    static size_t OnBody(char* data, size_t, size_t n, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        if (!t->Sink) return CURL_WRITEFUNC_PAUSE;  // the caller has not asked for the body yet
        try {
            if (!t->Sink->Write(data, n)) {
                t->SinkStopped = true;
                return 0;
            }
        } catch (...) {
            t->SinkError = std::current_exception();
            return 0;
        }
        t->LastData = Clock::now();
        return n;
    }

    void Start(const QByteArray& url, const QByteArray& method, const QList<std::pair<QByteArray, QByteArray>>& headers,
               const HttpTimeouts& timeouts, const QByteArray& caFile)
    {
        Url = url;
        CURL* e = H->Easy;
        curl_easy_setopt(e, CURLOPT_URL, url.constData());
        curl_easy_setopt(e, CURLOPT_SHARE, CurlGlobal::Get().Share());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(timeouts.Connect.count()));
        curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, long(timeouts.HappyEyeballs.count()));
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, HttpClient::ReceiveBufferBytes);
        curl_easy_setopt(e, CURLOPT_MAXLIFETIME_CONN, HttpClient::PooledLifetimeSeconds);
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ErrorBuffer);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        // The system's authorities stay trusted through the CA folder; curl
        // reuses connections and TLS sessions only under the same file.
        if (!caFile.isEmpty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.constData());
        if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        else if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.constData());
        for (const auto& [name, value] : headers) {
            // "Name;" is curl's form for a header with an empty value.
            const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
            curl_slist* next = curl_slist_append(HeaderList, line.constData());
            if (!next) throw std::bad_alloc();
            HeaderList = next;
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, HeaderList);
        LastData = Clock::now();
        if (curl_multi_add_handle(H->Multi, e) != CURLM_OK) throw std::bad_alloc();
        Added = true;
    }

    // Drives the transfer until until() holds or it ends. The deadline
    // function gives the latest time to wait for the next data.
    template <typename Until, typename Deadline>
    void Pump(std::stop_token token, Until until, Deadline deadline)
    {
        CURLM* multi = H->Multi;
        std::stop_callback wake(token, [multi] { curl_multi_wakeup(multi); });
        for (;;) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    Done = true;
                    Result = msg->data.result;
                }
            }
            if (Done || until()) return;
            if (token.stop_requested()) throw OperationCanceled();
            int waitMs = 1000;
            if (const std::optional<Clock::time_point> end = deadline()) {
                const auto left = std::chrono::duration_cast<Milliseconds>(*end - Clock::now()).count();
                if (left <= 0) throw TimeoutError(L::T("No data from the server (timeout)."));
                waitMs = int(std::min<qint64>(left, waitMs));
            }
            curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        }
    }

    // Waits for the head of the final response of this hop.
    void PumpHead(std::stop_token token, std::optional<Milliseconds> headTimeout)
    {
        std::optional<Clock::time_point> sentAt;
        Pump(
            token, [&] { return HeadDone; },
            [&]() -> std::optional<Clock::time_point> {
                if (!headTimeout) return std::nullopt;
                if (!sentAt) {
                    // The time-out counts from the moment the request is on its way.
                    curl_off_t pre = 0;
                    curl_easy_getinfo(H->Easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
                    if (pre <= 0) return std::nullopt;
                    sentAt = Clock::now();
                }
                return std::max(*sentAt, LastData) + *headTimeout;
            });
        if (HeadDone) return;
        ThrowSendFailure();
    }

    [[noreturn]] void ThrowSendFailure()
    {
        // curl refuses a head line longer than its limit as if memory ran
        // out; say what it is, as curl itself does for a head too large in all.
        const QString reason = Result == CURLE_OUT_OF_MEMORY && !HeadDone
            ? QStringLiteral("Too large response headers: a line over %1 bytes").arg(CURL_MAX_HTTP_HEADER)
            : CurlText(Result, ErrorBuffer);
        switch (Result) {
        case CURLE_OPERATION_TIMEDOUT:
            throw TimeoutError(L::T("Connecting to the server timed out."),
                               std::make_exception_ptr(OperationCanceled()));
        case CURLE_COULDNT_RESOLVE_HOST: {
            const QString message = L::F("Could not resolve {0}", Where.Host);
            throw HttpRequestError(message, std::nullopt, std::make_exception_ptr(HttpRequestError(message)));
        }
        case CURLE_COULDNT_CONNECT: {
            long osErrno = 0;
            curl_easy_getinfo(H->Easy, CURLINFO_OS_ERRNO, &osErrno);
            QString message = L::F("Could not connect to {0}", Where.Host + u':' + QString::number(Where.Port));
            std::exception_ptr remembered;
            if (osErrno != 0) {
                const QString why = QString::fromLocal8Bit(std::strerror(int(osErrno)));
                message += QStringLiteral(" (") + why + u')';
                remembered = std::make_exception_ptr(IoError(why, int(osErrno)));
            }
            throw HttpRequestError(message, std::nullopt,
                                   std::make_exception_ptr(HttpRequestError(message, std::nullopt, remembered)));
        }
        case CURLE_PEER_FAILED_VERIFICATION:
            throw HttpRequestError(L::T("The server's certificate was not trusted."), std::nullopt,
                                   std::make_exception_ptr(IoError(reason)));
        default:
            throw HttpRequestError(L::T("An error occurred while sending the request."), std::nullopt,
                                   std::make_exception_ptr(IoError(reason)));
        }
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : m_t(std::move(t))
{
    m_status = m_t->Status;
    m_reason = m_t->Reason;
    m_headers = m_t->Headers;
    m_url = QString::fromUtf8(m_t->Url);
}

HttpResponse::~HttpResponse() = default;

BodyEnd HttpResponse::ReadBody(BodySink& sink, std::stop_token token, Milliseconds readTimeout)
{
    Transfer& t = *m_t;
    if (t.Done && t.Result == CURLE_OK) return BodyEnd::Complete;
    if (token.stop_requested()) throw OperationCanceled();
    t.Sink = &sink;
    t.LastData = Clock::now();
    struct Detach {
        Transfer& t;
        ~Detach() { t.Sink = nullptr; }
    } detach{t};
    // Hands over what arrived with the head; curl delivers it from here.
    curl_easy_pause(t.H->Easy, CURLPAUSE_CONT);
    if (!t.SinkStopped && !t.SinkError)
        t.Pump(token, [&] { return t.SinkStopped || t.SinkError; },
               [&]() -> std::optional<Clock::time_point> { return t.LastData + readTimeout; });
    if (t.SinkError) std::rethrow_exception(t.SinkError);
    if (t.SinkStopped) return BodyEnd::Stopped;
    switch (t.Result) {
    case CURLE_OK: return BodyEnd::Complete;
    case CURLE_PARTIAL_FILE: return BodyEnd::CutShort;
    case CURLE_OPERATION_TIMEDOUT:
        throw TimeoutError(L::T("No data from the server (timeout)."));
    default:
        throw IoError(CurlText(t.Result, t.ErrorBuffer));
    }
}

bool HttpRequest::Has(const char* name) const
{
    for (const auto& h : Headers)
        if (qstricmp(h.first.constData(), name) == 0) return true;
    return false;
}

void HttpRequest::Remove(const char* name)
{
    Headers.removeIf([&](const auto& h) { return qstricmp(h.first.constData(), name) == 0; });
}

void HttpRequest::Set(const QByteArray& name, const QByteArray& value)
{
    if (!IsSafeHeaderValue(value))
        throw ArgumentError(L::F("The request header {0} holds a line break or a NUL character.",
                                 QString::fromLatin1(name)));
    Remove(name.constData());
    Headers.append({name, value});
}

QByteArray HttpClient::WireUrl(const QString& link)
{
    const QString trimmed = link.trimmed();
    for (QChar c : trimmed)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw ArgumentError(L::T("Invalid link."));
    QByteArray utf8 = trimmed.toUtf8();
    const qsizetype sep = utf8.indexOf("://");
    const QByteArray scheme = sep > 0 ? utf8.left(sep).toLower() : QByteArray();
    if (scheme != "http" && scheme != "https")
        throw ArgumentError(L::T("Invalid link."));
    if (const qsizetype hash = utf8.indexOf('#'); hash >= 0) utf8.truncate(hash);
    qsizetype pathStart = sep + 3;
    while (pathStart < utf8.size() && utf8[pathStart] != '/' && utf8[pathStart] != '?') ++pathStart;
    if (pathStart == sep + 3) throw ArgumentError(L::T("Invalid link."));
    QByteArray out = utf8.left(pathStart);
    static const char Hex[] = "0123456789ABCDEF";
    for (qsizetype i = pathStart; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') {
            out.append('%');
            out.append(Hex[c >> 4]);
            out.append(Hex[c & 15]);
        } else {
            out.append(char(c));
        }
    }
    return out;
}

std::unique_ptr<HttpResponse> HttpClient::Send(const HttpRequest& request, std::stop_token token,
                                               std::optional<Milliseconds> headTimeout) const
{
    if (token.stop_requested()) throw OperationCanceled();
    QByteArray url = WireUrl(request.Url);
    QByteArray method = request.Method;
    auto headers = request.Headers;
    for (const auto& [name, value] : headers)
        if (!IsSafeHeaderValue(value) || !IsHeaderToken(name))
            throw ArgumentError(L::F("The request header {0} holds a line break or a NUL character.",
                                     QString::fromLatin1(name)));
    for (int hop = 0;; ++hop) {
        auto t = std::make_unique<Transfer>();
        t->Where = OriginOf(url);
        const std::string key = ServerKey(t->Where);
        ServerSlots::Get().Acquire(key, token);
        t->SlotKey = key;
        t->H = TakeHandles();
        t->Start(url, method, headers, Timeouts(), QFile::encodeName(request.CaFile));
        t->PumpHead(token, headTimeout);

        if (hop < MaxRedirects && IsRedirectStatus(t->Status)) {
            const auto location = t->Headers.Get("Location");
            const QByteArray next = location && !location->isEmpty() && IsSafeHeaderValue(*location)
                                        ? ResolveLocation(url, *location)
                                        : QByteArray();
            const Origin to = next.isEmpty() ? Origin{} : OriginOf(next);
            const bool web = to.Scheme == QLatin1String("http") || to.Scheme == QLatin1String("https");
            // Like the usual HTTP stacks, an https answer never sends us to plain http.
            const bool downgrade = t->Where.Scheme == QLatin1String("https") && to.Scheme == QLatin1String("http");
            if (web && !downgrade && !to.Host.isEmpty()) {
                if (!(to == t->Where)) {
                    headers.removeIf([](const auto& h) {
                        return qstricmp(h.first.constData(), "Cookie") == 0 ||
                               qstricmp(h.first.constData(), "Authorization") == 0;
                    });
                }
                if (t->Status == 303 && method != "HEAD") method = "GET";
                // A short redirect body is read so the connection can be reused.
                const auto length = t->Headers.Get("Content-Length");
                const auto n = length ? ParseContentLength(*length) : std::nullopt;
                if (n && *n <= 65536 && method != "HEAD") {
                    struct Discard : BodySink {
                        bool Write(const char*, size_t) override { return true; }
                    } discard;
                    HttpResponse r(std::move(t));
                    try {
                        r.ReadBody(discard, token, Milliseconds(1000));
                    } catch (const OperationCanceled&) {
                        throw;
                    } catch (const Error&) {
                    }
                }
                url = next;
                continue;
            }
        }
        return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(t)));
    }
}

} // namespace Tarnfetch::Core
