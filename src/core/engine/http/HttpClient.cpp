#include "core/engine/http/HttpClient.h"

#include "core/engine/SpeedLimiter.h"
#include "core/engine/http/BlockCache.h"
#include "core/engine/http/PacedSink.h"
#include "core/engine/http/TransferSizes.h"

#include "core/model/Errors.h"
#include "core/model/L.h"

#include <QFile>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Tarnfetch::Core {

struct Exchange;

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
        // curl's receive buffer, made and freed with every transfer, comes
        // from blocks kept for the next one.
        curl_global_init_mem(CURL_GLOBAL_ALL, &CurlGlobal::Malloc, &CurlGlobal::Free, &CurlGlobal::Realloc,
                             &CurlGlobal::Strdup, &CurlGlobal::Calloc);
        m_share = curl_share_init();
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CurlGlobal::Lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::Unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    static void* Malloc(size_t n) { return BlockCache::Transfers().Malloc(n); }
    static void Free(void* p) { BlockCache::Transfers().Free(p); }
    static void* Realloc(void* p, size_t n) { return BlockCache::Transfers().Realloc(p, n); }
    static char* Strdup(const char* s) { return BlockCache::Strdup(s); }
    static void* Calloc(size_t count, size_t n) { return BlockCache::Calloc(count, n); }
    static_assert(HttpClient::ReceiveBufferBytes < BlockCache::TransferBlockBytes, "a receive buffer fits a block");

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
        // Never destroyed, like the event loop that releases slots while the process exits.
        static ServerSlots* s = new ServerSlots;
        return *s;
    }
    // Returns how many requests to that server run now, this one included.
    int Acquire(const std::string& key, std::stop_token token)
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait(lock, token, [&] { return m_counts[key] < HttpClient::MaxConnectionsPerServer; }))
            throw OperationCanceled();
        return ++m_counts[key];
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

// Transfers from one server share the way to it, so together they read
// about 2 MiB at a time: up to four get HttpClient::ReceiveBufferBytes each,
// more get less, each at least 128 KiB. A smaller buffer costs only more
// reads, which are cheap next to the copying.
long ServerShareOfReceiving(int sameServer)
{
    constexpr long Share = 2 * 1024 * 1024;
    constexpr long Least = 128 * 1024;
    return std::clamp<long>(Share / std::max(sameServer, 1), Least, HttpClient::ReceiveBufferBytes);
}

// Whether curl keeps its word that a read it hands over in pieces is whole
// once it has counted no more than was handed over (see Exchange::OnBody);
// the first piece found elsewhere than where the last one ended turns this off.
std::atomic<bool> g_readPiecesKept{true};

class EventLoop;

// Whether the request asks for a closed byte range of at least 1 MiB: a
// segment of a large download.
bool AsksLargeRange(const HttpRequest& request)
{
    for (const auto& [name, value] : request.Headers) {
        if (qstricmp(name.constData(), "Range") != 0) continue;
        if (!value.startsWith("bytes=")) return false;
        const qsizetype dash = value.indexOf('-', 6);
        if (dash < 0) return false;
        bool firstOk = false, lastOk = false;
        const qint64 first = value.mid(6, dash - 6).toLongLong(&firstOk);
        const qint64 last = value.mid(dash + 1).toLongLong(&lastOk);
        return firstOk && lastOk && last >= first && last - first + 1 >= 1024 * 1024;
    }
    return false;
}

bool IsRedirectStatus(int s) { return s == 300 || s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

QString CurlText(CURLcode code, const char* errbuf)
{
    if (errbuf && *errbuf) return QString::fromUtf8(errbuf).trimmed();
    return QString::fromUtf8(curl_easy_strerror(code));
}

} // namespace

// Every request of the process runs on one event loop (one thread, one curl
// multi handle); its connection cache keeps connections alive across requests
// and downloads to the same server. The calling thread waits once for the
// head and once for the body's end, not for each piece of data; the body
// sink runs on the loop's thread.

// One request on the wire. The event loop's thread owns the easy handle and
// runs every callback; the caller's thread waits on Changed. Fields below
// Mutex are shared and change only under it; a sink is called with it held,
// so a caller that has cleared Sink under the lock knows it is no longer used.
struct Exchange {
    // The loop that runs this transfer: set before it is handed over, constant after.
    EventLoop* Loop = nullptr;
    // Loop thread only.
    CURL* Easy = nullptr;
    bool Added = false;
    // Set when the body waits for its sink or for the speed limit.
    bool Paused = false;
    // The loop's list of paused transfers, and whether it holds this one.
    std::vector<Exchange*>* PausedList = nullptr;
    bool Listed = false;

    // Written before the transfer is handed to the loop, constant after.
    curl_slist* HeaderList = nullptr;
    std::string SlotKey;
    Origin Where;
    QByteArray Url;
    QByteArray Method;
    QByteArray CaFile;
    HttpTimeouts Timeouts;
    long ReceiveBuffer = HttpClient::ReceiveBufferBytes;
    // The request's AwaitPrefetch, where a head time-out bounds the wait.
    bool AwaitBody = false;

    std::mutex Mutex;
    // Not condition_variable_any: that one wakes its waiter while holding a
    // lock of its own, which the waiter must then wait for. A caller's stop
    // wakes it through StopWake.
    std::condition_variable Changed;
    int Status = 0;
    QByteArray Reason;
    HttpHeaders Headers;
    bool HeadDone = false;
    // The head's waiter waits for the body too: it fits in Early.
    bool BodyAwaited = false;
    std::optional<Clock::time_point> SentAt;
    Clock::time_point LastData = Clock::now();
    BodySink* Sink = nullptr;
    PacedSink* Paced = nullptr;  // the same sink, when it paces its transfer
    // Body bytes taken in while no sink is there, up to EarlyCap (the request's PrefetchBytes).
    BlockBuffer Early;
    qint64 EarlyCap = 0;
    bool SinkStopped = false;
    std::exception_ptr SinkError;
    // Receiving waits until then (the speed limit), unless the limit
    // changes first: HoldChange is the limiter's change count it was charged under.
    std::optional<Clock::time_point> HoldUntil;
    quint64 HoldChange = 0;
    // Where the rest of the last read starts, while curl hands it over in
    // pieces: that rest is already in memory and is taken even during a hold.
    const char* RestOfRead = nullptr;
    // Body bytes taken so far (early ones too), and where the next piece must
    // start after the sink was told that the same read goes on.
    qint64 Taken = 0;
    const char* PromisedNext = nullptr;
    bool Done = false;
    CURLcode Result = CURLE_OK;
    long OsErrno = 0;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};

    ~Exchange()
    {
        if (HeaderList) curl_slist_free_all(HeaderList);
        if (!SlotKey.empty()) ServerSlots::Get().Release(SlotKey);
    }

    static size_t OnHeader(char* data, size_t, size_t n, void* user)
    {
        auto* t = static_cast<Exchange*>(user);
        bool wake = false;
        {
            std::lock_guard lock(t->Mutex);
            wake = t->TakeHeaderLine(data, n) && !t->BodyAwaited;
        }
        // Woken outside the lock, so the waiter does not wake only to wait for it.
        if (wake) t->Changed.notify_all();
        return n;
    }

    // With Mutex held: true when this line ended the head of the final answer.
    bool TakeHeaderLine(char* data, size_t n)
    {
        LastData = Clock::now();
        if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
            // A new status line: an interim answer's head is forgotten.
            Headers.Clear();
            Reason.clear();
            const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
            const qsizetype sp1 = line.indexOf(' ');
            const qsizetype sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
            if (sp2 > 0) Reason = line.mid(sp2 + 1).trimmed();
            return false;
        }
        if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
            long code = 0;
            curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                Status = int(code);
                HeadDone = true;
                FitEarlyToBody();
                return true;
            }
            return false;
        }
        Headers.AddLine(data, n);
        return false;
    }

    // With Mutex held, once the head is in. A body that cannot be whole in
    // memory is not read ahead at all (it waits for its sink, in the
    // socket); one that can gets its room at once, not by doubling.
    void FitEarlyToBody()
    {
        if (EarlyCap <= 0 || Headers.Get("Transfer-Encoding")) return;
        const auto header = Headers.Get("Content-Length");
        const auto length = header ? ParseContentLength(*header) : std::nullopt;
        if (!length) return;
        if (*length > EarlyCap) {
            EarlyCap = 0;
        } else {
            EarlyCap = *length;
            // Without the room the body is taken as it comes, or held.
            Early.Reserve(size_t(*length));
            // The head's waiter waits for this body too.
            BodyAwaited = AwaitBody && Method != "HEAD";
        }
    }

    static size_t OnBody(char* data, size_t, size_t n, void* user)
    {
        auto* t = static_cast<Exchange*>(user);
        std::unique_lock lock(t->Mutex);
        if (t->SinkStopped || t->SinkError) return 0;
        if (const char* promised = std::exchange(t->PromisedNext, nullptr); promised && data != promised) {
            // The sink was told the read goes on here: what it points at may
            // be gone. Those bytes are not written; the range is fetched again.
            g_readPiecesKept.store(false, std::memory_order_relaxed);
            if (t->Paced) t->Paced->DropHeld();
            t->SinkError = std::make_exception_ptr(IoError(L::T("The connection closed before the segment was complete.")));
            t->Changed.notify_all();
            return 0;
        }
        if (!t->Sink && qint64(t->Early.Size()) < t->EarlyCap) {
            if (t->Early.Append(data, n)) {
                t->Taken += qint64(n);
                t->LastData = Clock::now();
                return n;
            }
            // Out of memory: the rest waits in the socket for the sink.
            t->EarlyCap = qint64(t->Early.Size());
        }
        const bool restOfRead = data == t->RestOfRead;
        t->RestOfRead = nullptr;
        t->DropStaleHold();
        // Held until the caller asks for the body, or while the limit asks
        // for a pause. The pause comes before the next read rather than within
        // this one: pausing midway makes curl copy what is left, once per pause.
        if (!t->Sink || (t->HoldUntil && !restOfRead && Clock::now() < *t->HoldUntil)) {
            if (t->Paced) t->Paced->Unhold();
            t->Paused = true;
            if (!t->Listed) {
                try {
                    t->PausedList->push_back(t);
                    t->Listed = true;
                } catch (const std::bad_alloc&) {
                    // Left to the read time-out, which retries the connection.
                }
            }
            // More came than the head announced: its waiter waits no longer.
            if (std::exchange(t->BodyAwaited, false)) {
                lock.unlock();
                t->Changed.notify_all();
            }
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!restOfRead) t->HoldUntil.reset();
        t->Taken += qint64(n);
        const bool goesOn = t->Paced && t->ReadGoesOn();
        bool more = false;
        try {
            more = t->Paced ? t->Paced->WritePiece(data, n, goesOn) : t->Sink->Write(data, n);
            if (more) {
                if (goesOn) t->PromisedNext = data + n;
                t->LastData = Clock::now();
                if (t->Paced) t->HoldFor(t->Paced->TakeDelay());
                else if (t->HoldUntil) t->LastData = std::max(t->LastData, *t->HoldUntil);
                t->RestOfRead = data + n;
            } else {
                t->SinkStopped = true;
            }
        } catch (...) {
            t->SinkError = std::current_exception();
        }
        if (!more) {
            lock.unlock();
            t->Changed.notify_all();
            return 0;
        }
        return n;
    }

    // With Mutex held and Paced set: receiving pauses for delay from now,
    // which the sink's latest charge asked for. A pause charged under the
    // same limit extends the one in force; one from before a change of the
    // limit replaces it. The read time-out counts from its end.
    void HoldFor(std::chrono::nanoseconds delay)
    {
        if (delay > std::chrono::nanoseconds::zero()) {
            const Clock::time_point until = Clock::now() + std::chrono::ceil<Clock::duration>(delay);
            const quint64 change = Paced->DelayChange();
            HoldUntil = HoldUntil && HoldChange == change ? std::max(*HoldUntil, until) : until;
            HoldChange = change;
        }
        DropStaleHold();
        if (HoldUntil) LastData = std::max(LastData, *HoldUntil);
    }

    // With Mutex held: a pause whose debt a new limit forgot is over.
    // True when one ended.
    bool DropStaleHold()
    {
        if (!HoldUntil || !Paced || !Paced->RateChangedSince(HoldChange)) return false;
        HoldUntil.reset();
        LastData = std::min(LastData, Clock::now());
        return true;
    }

    // With Mutex held, on the loop thread, for the piece just taken: whether
    // more pieces of the same read follow right after it. curl counts a read
    // before it hands it over in pieces of at most 16 KiB, so while fewer
    // bytes were taken than it counted, the rest of that read is still to
    // come, from the same buffer, before curl reads again. (A chunked body is
    // counted only after its pieces, so there this is never true.)
    bool ReadGoesOn()
    {
        if (!g_readPiecesKept.load(std::memory_order_relaxed)) return false;
        curl_off_t counted = 0;
        return curl_easy_getinfo(Easy, CURLINFO_SIZE_DOWNLOAD_T, &counted) == CURLE_OK && Taken < counted;
    }

    static int OnRequestReady(void* user, char*, char*, int, int)
    {
        auto* t = static_cast<Exchange*>(user);
        std::lock_guard lock(t->Mutex);
        // No wake: a waiter's bound never ends before this time plus its time-out.
        t->SentAt = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    // On the loop thread, before the handle joins the loop.
    void Configure(CURL* e)
    {
        Easy = e;
        curl_easy_setopt(e, CURLOPT_PRIVATE, this);
        curl_easy_setopt(e, CURLOPT_URL, Url.constData());
        curl_easy_setopt(e, CURLOPT_SHARE, CurlGlobal::Get().Share());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(Timeouts.Connect.count()));
        curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, long(Timeouts.HappyEyeballs.count()));
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, ReceiveBuffer);
        curl_easy_setopt(e, CURLOPT_MAXLIFETIME_CONN, HttpClient::PooledLifetimeSeconds);
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ErrorBuffer);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::OnRequestReady);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
        // The system's authorities stay trusted through the CA folder; curl
        // reuses connections and TLS sessions only under the same file.
        if (!CaFile.isEmpty()) curl_easy_setopt(e, CURLOPT_CAINFO, CaFile.constData());
        if (Method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        else if (Method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, Method.constData());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, HeaderList);
    }

    // Wakes the waits on Changed when token fires. Made before the wait takes
    // Mutex (a token that has fired already runs it at once); taking Mutex
    // first keeps the wake from slipping in between a wait's check and its sleep.
    auto StopWake(const std::stop_token& token)
    {
        return std::stop_callback(token, [this] {
            { std::lock_guard guard(Mutex); }
            Changed.notify_all();
        });
    }

    // Waits for the head of the final response of this hop; returns with Mutex held.
    std::unique_lock<std::mutex> WaitHead(std::stop_token token, std::optional<Milliseconds> headTimeout)
    {
        {
            // Let go before the lock is taken again below: ending the wake
            // waits for a wake that runs meanwhile, and that one takes Mutex.
            const auto wake = StopWake(token);
            std::unique_lock lock(Mutex);
            WaitHeadLocked(lock, token, headTimeout);
        }
        std::unique_lock lock(Mutex);
        if (HeadDone) return lock;
        ThrowSendFailure();
    }

    void WaitHeadLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& token,
                        std::optional<Milliseconds> headTimeout)
    {
        const auto arrived = [&] { return (HeadDone && !BodyAwaited) || Done; };
        for (;;) {
            if (arrived()) break;
            if (token.stop_requested()) throw OperationCanceled();
            // The time-out counts from the moment the request is on its way;
            // until then the wait looks again every time-out.
            if (headTimeout) {
                const Clock::time_point now = Clock::now();
                const Clock::time_point end = SentAt ? std::max(*SentAt, LastData) + *headTimeout : now + *headTimeout;
                if (now >= end) {
                    // A body that stalls after its head is the body reader's to time out.
                    if (HeadDone) break;
                    throw TimeoutError(L::T("No data from the server (timeout)."));
                }
                Changed.wait_until(lock, end, [&] { return arrived() || token.stop_requested(); });
            } else {
                Changed.wait(lock, [&] { return arrived() || token.stop_requested(); });
            }
        }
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
            QString message = L::F("Could not connect to {0}", Where.Host + u':' + QString::number(Where.Port));
            std::exception_ptr remembered;
            if (OsErrno != 0) {
                const QString why = QString::fromLocal8Bit(std::strerror(int(OsErrno)));
                message += QStringLiteral(" (") + why + u')';
                remembered = std::make_exception_ptr(IoError(why, int(OsErrno)));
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

namespace {

// An event loop of HTTP transfers: one thread and one curl multi handle,
// whose connection cache keeps connections alive across requests and
// downloads. Callers hand it work through a queue and wake it. curl is told
// which socket is ready and how (epoll, level-triggered), so it touches only
// that socket's transfer and does not poll a socket to find out first.
// There are two: a fast transfer keeps its loop's thread busy copying, and
// with a second one, one loop reads from its sockets while the other writes
// to the file. The second is started when two large ranges first overlap.
class EventLoop {
public:
    // The loop for a new transfer. Only the ranges of a large download are
    // spread (to the loop with fewer transfers, the first on a tie); probes and
    // small files stay with the first loop and the connections it keeps.
    static EventLoop& Pick(bool spread)
    {
        EventLoop& first = First();
        if (!spread) return first;
        const int load = first.m_load.load(std::memory_order_relaxed);
        if (load == 0) return first;
        EventLoop& second = Second();
        return second.m_load.load(std::memory_order_relaxed) < load ? second : first;
    }

    void Add(std::shared_ptr<Exchange> t)
    {
        m_load.fetch_add(1, std::memory_order_relaxed);
        s_load.fetch_add(1, std::memory_order_relaxed);
        t->Loop = this;
        Post(Command::Add, std::move(t));
    }
    // Lets a paused body flow again.
    void Resume(std::shared_ptr<Exchange> t) { Post(Command::Resume, std::move(t)); }
    // Ends a transfer the caller no longer wants (its connection closes unless the body had ended).
    void Remove(std::shared_ptr<Exchange> t) { Post(Command::Remove, std::move(t)); }

    // Every loop that runs looks at its held transfers again: a speed limit changed.
    static void WakeAll()
    {
        for (const auto& loop : s_loops)
            if (EventLoop* l = loop.load(std::memory_order_acquire)) l->Wake();
    }

private:
    enum class Command { Add, Resume, Remove };

    // Never destroyed: transfers may still end while the process exits.
    static EventLoop& First()
    {
        static EventLoop* loop = Started(0);
        return *loop;
    }
    static EventLoop& Second()
    {
        static EventLoop* loop = Started(1);
        return *loop;
    }
    static EventLoop* Started(size_t index)
    {
        auto* loop = new EventLoop;
        s_loops[index].store(loop, std::memory_order_release);
        return loop;
    }
    static inline std::atomic<EventLoop*> s_loops[2] = {};

    EventLoop()
    {
        CurlGlobal::Get();
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_multi = curl_multi_init();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_wake;
        if (m_epoll < 0 || m_wake < 0 || !m_multi || epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0)
            throw std::bad_alloc();
        curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, MaxIdleConnections);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &EventLoop::OnSocket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        m_thread = std::thread([this] { Run(); });
    }

    void Post(Command c, std::shared_ptr<Exchange> t)
    {
        bool wake;
        {
            std::lock_guard lock(m_mutex);
            m_commands.emplace_back(c, std::move(t));
            // One wake is enough until the loop takes the queue.
            wake = !std::exchange(m_woken, true);
        }
        if (wake) Signal();
    }

    void Wake()
    {
        bool wake;
        {
            std::lock_guard lock(m_mutex);
            wake = !std::exchange(m_woken, true);
        }
        if (wake) Signal();
    }

    void Signal()
    {
        const uint64_t one = 1;
        // Cannot fail short of a counter near 2^64; a failed write would only delay the loop.
        [[maybe_unused]] const ssize_t w = ::write(m_wake, &one, sizeof one);
    }

    // curl says which events of a socket it waits for (on the loop thread).
    static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void* known)
    {
        auto* loop = static_cast<EventLoop*>(user);
        if (what == CURL_POLL_REMOVE || what == CURL_POLL_NONE) {
            if (known) epoll_ctl(loop->m_epoll, EPOLL_CTL_DEL, s, nullptr);
            return 0;
        }
        epoll_event ev{};
        ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        ev.data.fd = s;
        // curl may have closed a socket without a word (closing drops it from
        // epoll too) and got the same number again: add what is missing.
        bool ok = known && epoll_ctl(loop->m_epoll, EPOLL_CTL_MOD, s, &ev) == 0;
        if (!ok) {
            ok = epoll_ctl(loop->m_epoll, EPOLL_CTL_ADD, s, &ev) == 0 ||
                 (errno == EEXIST && epoll_ctl(loop->m_epoll, EPOLL_CTL_MOD, s, &ev) == 0);
            if (ok) curl_multi_assign(loop->m_multi, s, loop);
        }
        // A socket that cannot be watched leaves its transfer to the caller's time-out.
        return 0;
    }

    void Run()
    {
        // Bulk work: woken by arriving data, the loop should not preempt what runs on that core (on
        // loopback often the sender itself, mid-send); it runs on an idle core or when the slice ends.
        // Failing to set it only costs that.
        const sched_param batch{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
        std::vector<std::pair<Command, std::shared_ptr<Exchange>>> commands;
        epoll_event events[64];
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                commands.swap(m_commands);
                m_woken = false;
            }
            for (auto& [c, t] : commands) Apply(c, t);
            commands.clear();

            // Bodies held for the speed limit flow again once their time has come.
            const std::optional<Clock::time_point> nextHold = ResumeHeld(Clock::now());

            long curlMs = -1;
            curl_multi_timeout(m_multi, &curlMs);
            if (curlMs == 0) {
                Act(CURL_SOCKET_TIMEOUT, 0);
                continue;
            }
            // curl's timers (connect, the next address family) come round through curl_multi_timeout.
            std::chrono::nanoseconds wait = Milliseconds(curlMs < 0 ? MaxWaitMs : std::min<qint64>(curlMs, MaxWaitMs));
            // A hold ends on time, not at the next whole millisecond: time a
            // held transfer oversleeps is time the speed limit loses.
            if (nextHold) wait = std::clamp<std::chrono::nanoseconds>(*nextHold - Clock::now(), {}, wait);
            // Buffers kept for the next transfer go back once none has come for a while.
            // Not while the other loop runs transfers: they would take the blocks again.
            const bool coolWhenIdle = wait >= Milliseconds(IdleCoolMs) && m_active.empty() &&
                                      s_load.load(std::memory_order_relaxed) == 0 && BlockCache::Transfers().HasWarm();
            if (coolWhenIdle) wait = Milliseconds(IdleCoolMs);
            const int n = WaitForEvents(events, int(std::size(events)), wait);
            if (n == 0 && coolWhenIdle) BlockCache::Transfers().Cool();
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_wake) {
                    uint64_t count;
                    [[maybe_unused]] const ssize_t r = ::read(m_wake, &count, sizeof count);
                    continue;
                }
                const uint32_t got = events[i].events;
                int mask = 0;
                if (got & EPOLLIN) mask |= CURL_CSELECT_IN;
                if (got & EPOLLOUT) mask |= CURL_CSELECT_OUT;
                // curl's own read or write then finds out what went wrong.
                if (got & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_IN | CURL_CSELECT_OUT;
                Act(fd, mask);
            }
        }
    }

    int WaitForEvents(epoll_event* events, int capacity, std::chrono::nanoseconds wait)
    {
        static std::atomic<bool> precise{true};
        if (precise.load(std::memory_order_relaxed)) {
            const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
            const timespec timeout{time_t(seconds.count()), long((wait - seconds).count())};
            const int n = epoll_pwait2(m_epoll, events, capacity, &timeout, nullptr);
            if (n >= 0 || errno != ENOSYS) return n;
            // A kernel before 5.11: whole milliseconds, rounded up.
            precise.store(false, std::memory_order_relaxed);
        }
        return epoll_wait(m_epoll, events, capacity, int(std::chrono::ceil<Milliseconds>(wait).count()));
    }

    // Lets curl act on one socket (or on its timers), then ends what finished.
    void Act(curl_socket_t s, int mask)
    {
        int running = 0;
        curl_multi_socket_action(m_multi, s, mask, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Exchange* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            if (t) Finish(*t, msg->data.result);
        }
    }

    // Unpauses the paused transfers whose sink is there and whose hold has
    // ended; returns when the next hold ends.
    std::optional<Clock::time_point> ResumeHeld(Clock::time_point now)
    {
        std::optional<Clock::time_point> next;
        if (m_paused.empty()) return next;
        m_scan.swap(m_paused);
        for (Exchange* t : m_scan) {
            if (!t->Paused) {
                t->Listed = false;
                continue;
            }
            std::optional<Clock::time_point> hold;
            bool waiting;
            {
                std::lock_guard lock(t->Mutex);
                t->DropStaleHold();
                hold = t->HoldUntil;
                waiting = !t->Sink;
            }
            if (waiting || (hold && *hold > now)) {
                if (!waiting) next = next ? std::min(*next, *hold) : *hold;
                m_paused.push_back(t);
                continue;
            }
            // Off the list first: the data curl kept may pause it again right away.
            t->Listed = false;
            t->Paused = false;
            curl_easy_pause(t->Easy, CURLPAUSE_CONT);
        }
        m_scan.clear();
        return next;
    }

    void Apply(Command c, const std::shared_ptr<Exchange>& t)
    {
        switch (c) {
        case Command::Add: {
            CURL* e = TakeEasy();
            if (!e) {
                Unload();
                std::lock_guard lock(t->Mutex);
                t->Done = true;
                t->Result = CURLE_OUT_OF_MEMORY;
                t->Changed.notify_all();
                return;
            }
            t->Configure(e);
            t->PausedList = &m_paused;
            if (curl_multi_add_handle(m_multi, e) != CURLM_OK) {
                Unload();
                t->Easy = nullptr;
                ReturnEasy(e);
                std::lock_guard lock(t->Mutex);
                t->Done = true;
                t->Result = CURLE_OUT_OF_MEMORY;
                t->Changed.notify_all();
                return;
            }
            t->Added = true;
            m_active.emplace(e, t);
            return;
        }
        case Command::Resume:
            if (t->Added && t->Paused) {
                t->Paused = false;
                curl_easy_pause(t->Easy, CURLPAUSE_CONT);
            }
            return;
        case Command::Remove:
            if (t->Added) {
                Unload();
                Detach(*t);
            }
            return;
        }
    }

    void Finish(Exchange& t, CURLcode result)
    {
        // Before the caller learns of the end: its next request then picks this loop and its kept connection.
        Unload();
        {
            std::lock_guard lock(t.Mutex);
            t.Done = true;
            t.Result = result;
            if (result == CURLE_COULDNT_CONNECT) curl_easy_getinfo(t.Easy, CURLINFO_OS_ERRNO, &t.OsErrno);
        }
        t.Changed.notify_all();
        // The connection goes back to the cache at once, whatever the caller does next.
        Detach(t);
    }

    void Detach(Exchange& t)
    {
        CURL* e = t.Easy;
        curl_multi_remove_handle(m_multi, e);
        t.Added = false;
        t.Paused = false;
        t.Easy = nullptr;
        if (t.Listed) {
            t.Listed = false;
            std::erase(m_paused, &t);
        }
        ReturnEasy(e);
        m_active.erase(e);  // may free t
    }

    CURL* TakeEasy()
    {
        if (m_idle.empty()) return curl_easy_init();
        CURL* e = m_idle.back();
        m_idle.pop_back();
        return e;
    }

    void ReturnEasy(CURL* e)
    {
        curl_easy_reset(e);
        if (m_idle.size() < MaxIdleHandles) m_idle.push_back(e);
        else curl_easy_cleanup(e);
    }

    static constexpr long MaxIdleConnections = 64;
    // Nothing waits longer; the loop only looks again.
    static constexpr qint64 MaxWaitMs = 60'000;
    static constexpr size_t MaxIdleHandles = 16;
    static constexpr qint64 IdleCoolMs = 1000;

    CURLM* m_multi = nullptr;
    int m_epoll = -1;
    int m_wake = -1;  // an eventfd: the queue has work
    std::mutex m_mutex;
    std::vector<std::pair<Command, std::shared_ptr<Exchange>>> m_commands;
    bool m_woken = false;  // under m_mutex: a wake is on its way
    // Loop thread only.
    std::unordered_map<CURL*, std::shared_ptr<Exchange>> m_active;
    // The transfers whose body is paused (Exchange::Paused), to let go on when their time comes.
    std::vector<Exchange*> m_paused;
    std::vector<Exchange*> m_scan;
    std::vector<CURL*> m_idle;
    // Transfers handed to this loop and not yet detached (read by Pick on other threads).
    std::atomic<int> m_load{0};
    // The same over both loops.
    static inline std::atomic<int> s_load{0};
    void Unload()
    {
        m_load.fetch_sub(1, std::memory_order_relaxed);
        s_load.fetch_sub(1, std::memory_order_relaxed);
    }
    std::thread m_thread;
};

} // namespace

// What a response holds: its exchange, shared with the loop while that runs it.
struct Transfer {
    std::shared_ptr<Exchange> X;
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : m_t(std::move(t)) {}

HttpResponse::~HttpResponse()
{
    Exchange& x = *m_t->X;
    bool done;
    {
        std::lock_guard lock(x.Mutex);
        x.Sink = nullptr;
        x.Paced = nullptr;
        done = x.Done;
    }
    if (!done && x.Loop) x.Loop->Remove(std::move(m_t->X));
}

bool HttpResponse::BodyArrived() const
{
    Exchange& t = *m_t->X;
    std::lock_guard lock(t.Mutex);
    return t.Done && t.Result == CURLE_OK && qint64(t.Early.Size()) == t.Taken && !t.SinkStopped && !t.SinkError;
}

BodyEnd HttpResponse::ReadBody(BodySink& sink, std::stop_token token, Milliseconds readTimeout)
{
    Exchange& t = *m_t->X;
    enum class Outcome { Ended, TimedOut, Canceled };
    Outcome outcome = Outcome::Ended;
    BlockBuffer early;
    bool keptFlowing = false;
    {
        std::unique_lock lock(t.Mutex);
        if (t.Done && t.Result == CURLE_OK && t.Early.Empty()) return BodyEnd::Complete;
        if (token.stop_requested()) throw OperationCanceled();
        // Short of its share the body was never held for want of a sink, so
        // the time of its last data stands.
        keptFlowing = qint64(t.Early.Size()) < t.EarlyCap;
        // From here the loop holds what comes until the sink is in place.
        t.EarlyCap = 0;
        early = std::move(t.Early);
    }
    // What was taken in ahead goes first, outside the lock the loop takes.
    if (!early.Empty() && !sink.Write(early.Data(), early.Size())) return BodyEnd::Stopped;
    early.Clear();
    PacedSink* paced = dynamic_cast<PacedSink*>(&sink);
    bool done;
    {
        std::unique_lock lock(t.Mutex);
        t.Sink = &sink;
        t.Paced = paced;
        t.SinkStopped = false;
        if (!keptFlowing) t.LastData = Clock::now();
        done = t.Done;
        // A pause the early bytes asked for, or the line's debt, holds what
        // follows; at the end the caller takes it.
        if (paced && !done) {
            paced->TakeTurn();
            t.HoldFor(paced->TakeDelay());
        }
    }
    // What arrived with the head is handed over from the loop's thread.
    if (!done) t.Loop->Resume(m_t->X);
    {
        const auto wake = t.StopWake(token);
        std::unique_lock lock(t.Mutex);
        const auto ended = [&] { return t.Done || t.SinkStopped || t.SinkError; };
        for (;;) {
            if (ended()) break;
            if (token.stop_requested()) {
                outcome = Outcome::Canceled;
                break;
            }
            const Clock::time_point end = t.LastData + readTimeout;
            if (Clock::now() >= end) {
                outcome = Outcome::TimedOut;
                break;
            }
            t.Changed.wait_until(lock, end, [&] { return ended() || token.stop_requested(); });
        }
        // From here on the loop no longer touches the sink, nor the sink curl's buffer.
        if (t.Paced) {
            t.Paced->Unhold();
            // The last read's pause is still due: the caller waits it before it asks for more.
            if (t.HoldUntil && !t.DropStaleHold())
                if (const auto left = *t.HoldUntil - Clock::now(); left > Clock::duration::zero()) t.Paced->Owe(left);
        }
        t.Sink = nullptr;
        t.Paced = nullptr;
    }
    if (outcome == Outcome::Canceled) throw OperationCanceled();
    if (outcome == Outcome::TimedOut) throw TimeoutError(L::T("No data from the server (timeout)."));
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

long HttpClient::ReceiveBufferFor(qint64 bytesPerSecond, int sameServer, int connections)
{
    const long share = ServerShareOfReceiving(sameServer);
    if (bytesPerSecond <= 0) return share;
    // Every read arrives before it is charged: the transfers to one server,
    // and the connections of one download from its first on, together read
    // about what arrives at the rate in a short window.
    const qint64 own = std::max<qint64>(bytesPerSecond / std::max({sameServer, connections, 1}), 1);
    return std::min(share, long(TransferSizes::BufferForRate(own, SmallestReceiveBuffer, ReceiveBufferBytes)));
}

void HttpClient::SpeedLimitChanged()
{
    EventLoop::WakeAll();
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
    const bool spread = AsksLargeRange(request);
    for (const auto& [name, value] : headers)
        if (!IsSafeHeaderValue(value) || !IsHeaderToken(name))
            throw ArgumentError(L::F("The request header {0} holds a line break or a NUL character.",
                                     QString::fromLatin1(name)));
    for (int hop = 0;; ++hop) {
        auto t = std::make_shared<Exchange>();
        t->Where = OriginOf(url);
        const std::string key = ServerKey(t->Where);
        const int sameServer = ServerSlots::Get().Acquire(key, token);
        t->SlotKey = key;
        t->Url = url;
        t->Method = method;
        const qint64 rate = m_limiter ? m_limiter->BytesPerSecond() : 0;
        // Under a limit nothing is read ahead: a body waits in the socket for its sink, which charges it as it comes.
        t->EarlyCap = rate > 0 ? 0 : request.PrefetchBytes;
        t->AwaitBody = request.AwaitPrefetch && request.PrefetchBytes > 0 && headTimeout.has_value();
        t->CaFile = QFile::encodeName(request.CaFile);
        t->Timeouts = Timeouts();
        t->ReceiveBuffer = ReceiveBufferFor(rate, sameServer, request.Connections);
        for (const auto& [name, value] : headers) {
            // "Name;" is curl's form for a header with an empty value.
            const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
            curl_slist* next = curl_slist_append(t->HeaderList, line.constData());
            if (!next) throw std::bad_alloc();
            t->HeaderList = next;
        }
        // From here the response owns the transfer: however this hop ends, it leaves the loop.
        std::unique_ptr<HttpResponse> response(new HttpResponse(std::make_unique<Transfer>(Transfer{t})));
        EventLoop::Pick(spread).Add(t);
        {
            const std::unique_lock lock = t->WaitHead(token, headTimeout);
            response->m_status = t->Status;
            response->m_reason = t->Reason;
            response->m_headers = t->Headers;
            response->m_url = QString::fromUtf8(t->Url);
        }

        if (IsRedirectStatus(response->Status())) {
            const auto location = response->Headers().Get("Location");
            const QByteArray next = location && !location->isEmpty() && IsSafeHeaderValue(*location)
                                        ? ResolveLocation(url, *location)
                                        : QByteArray();
            const Origin to = next.isEmpty() ? Origin{} : OriginOf(next);
            const bool web = to.Scheme == QLatin1String("http") || to.Scheme == QLatin1String("https");
            // Like the usual HTTP stacks, an https answer never sends us to plain http.
            const bool downgrade = t->Where.Scheme == QLatin1String("https") && to.Scheme == QLatin1String("http");
            if (web && !downgrade && !to.Host.isEmpty()) {
                if (hop == MaxRedirects)
                    throw HttpRequestError(L::T("Too many redirects."), response->Status());
                if (!(to == t->Where)) {
                    headers.removeIf([](const auto& h) {
                        return qstricmp(h.first.constData(), "Cookie") == 0 ||
                               qstricmp(h.first.constData(), "Authorization") == 0;
                    });
                }
                if (response->Status() == 303 && method != "HEAD") method = "GET";
                // A short redirect body is read so the connection can be reused.
                const auto length = response->Headers().Get("Content-Length");
                const auto n = length ? ParseContentLength(*length) : std::nullopt;
                if (n && *n <= 65536 && method != "HEAD") {
                    struct Discard : BodySink {
                        bool Write(const char*, size_t) override { return true; }
                    } discard;
                    try {
                        response->ReadBody(discard, token, Milliseconds(1000));
                    } catch (const OperationCanceled&) {
                        throw;
                    } catch (const Error&) {
                    }
                }
                url = next;
                continue;
            }
        }
        return response;
    }
}

} // namespace Tarnfetch::Core
