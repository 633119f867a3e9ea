#pragma once

// The one HTTP client of the process, over libcurl.
//
// Every request of the process runs on one event loop (one thread, one curl
// multi handle), whose connection cache keeps connections alive across
// requests and downloads to the same server; DNS answers and TLS sessions are
// shared process-wide. The calling thread blocks only for the head and for the
// body's end; a body sink runs on the loop's thread. Redirects are followed
// here, not by curl, so every hop's head is parsed afresh and Cookie and
// Authorization never go to another scheme, host or port. The client is safe
// to use from any number of threads at once without a lock of the caller's.

#include "core/engine/http/HttpHeaders.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace Tarnfetch::Core {

using Milliseconds = std::chrono::milliseconds;

class SpeedLimiter;

// The time-outs of the HTTP engine; tests shorten them.
struct HttpTimeouts {
    // Look-up, connect and TLS handshake.
    Milliseconds Connect{20'000};
    // Before the next address family is tried.
    Milliseconds HappyEyeballs{250};
    // The longest wait for body data; also bounds the wait for the head of every transfer request.
    Milliseconds Read{30'000};
    // Retry n of a connection waits min(2 n, 10) of these.
    Milliseconds RetryDelayUnit{1'000};
    // The pause before a rate-limit re-check.
    Milliseconds RateLimitRecheck{1'500};
};

// A request the caller builds (HttpDownloader::NewRequest) and may still change.
struct HttpRequest {
    QString Url;
    QByteArray Method = "GET";
    // In sending order. Values never hold CR, LF or NUL (NewRequest refuses them).
    QList<std::pair<QByteArray, QByteArray>> Headers;
    // A PEM file of authorities trusted for this request besides the system's.
    QString CaFile;
    // Body bytes taken into memory while nobody reads the body yet, so the
    // body keeps arriving meanwhile; past them (plus at most one receive
    // buffer) the connection waits. ReadBody hands them to its sink first.
    // Under the client's speed limit nothing is taken ahead: the body waits
    // for a sink that paces it.
    qint64 PrefetchBytes = 0;
    // The connections of one download that run at once, this one included:
    // under a speed limit every read arrives before it is charged, so they
    // share one window of reads (ReceiveBufferFor).
    int Connections = 1;
    // With PrefetchBytes and a head time-out: when the head announces a body
    // that fits in them, Send returns once that body has arrived too (or the
    // time-out passed without data), so a small answer wakes the caller once.
    bool AwaitPrefetch = false;

    bool Has(const char* name) const;
    // Replaces every header of that name (any letter case) with one value.
    void Set(const QByteArray& name, const QByteArray& value);
    void Remove(const char* name);
};

// Receives a response body. Write gets n > 0 bytes straight from the
// connection's receive buffer (valid only during the call); it answers false
// to stop reading, and it may throw, which fails the read with that error.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual bool Write(const char* data, size_t n) = 0;
};

enum class BodyEnd {
    Complete,  // the body ended as its framing says
    Stopped,   // the sink asked to stop
    CutShort,  // the connection closed before the announced length or the last chunk
};

struct Transfer;

// A response whose head has arrived; the body is still unread. Releasing it
// frees the connection (closed when the body was not read to its end).
class HttpResponse {
public:
    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    int Status() const { return m_status; }
    // The reason phrase the server sent (may be empty).
    const QByteArray& ReasonPhrase() const { return m_reason; }
    const HttpHeaders& Headers() const { return m_headers; }
    // The absolute URL of the request that produced this response (after redirects).
    const QString& Url() const { return m_url; }
    // The whole body is in memory and ended as its framing says: ReadBody
    // hands it over without waiting.
    bool BodyArrived() const;

    // Streams the body into sink. A wait of readTimeout without data fails
    // with a time-out error; the caller's token fails it with a cancellation.
    // Other connection failures are I/O errors.
    BodyEnd ReadBody(BodySink& sink, std::stop_token token, Milliseconds readTimeout);

private:
    friend class HttpClient;
    explicit HttpResponse(std::unique_ptr<Transfer> t);
    std::unique_ptr<Transfer> m_t;
    int m_status = 0;
    QByteArray m_reason;
    HttpHeaders m_headers;
    QString m_url;
};

// The shared client (the engine context holds the one the program uses).
class HttpClient {
public:
    // limiter, when given, sizes each request's receive buffer to its rate,
    // turns read-ahead off under a limit, and must outlive the client; a copy has none.
    explicit HttpClient(HttpTimeouts timeouts = {}, const SpeedLimiter* limiter = nullptr)
        : m_timeouts(timeouts), m_readMs(timeouts.Read.count()), m_limiter(limiter)
    {
    }
    HttpClient(const HttpClient& other) : HttpClient(other.Timeouts()) {}
    HttpClient& operator=(const HttpClient&) = delete;

    HttpTimeouts Timeouts() const
    {
        HttpTimeouts t = m_timeouts;
        t.Read = Milliseconds(m_readMs.load(std::memory_order_relaxed));
        return t;
    }
    // A test about a time-out shortens the read time-out for one attempt and restores it while the transfer runs.
    void SetReadTimeoutForTesting(Milliseconds read) const { m_readMs.store(read.count(), std::memory_order_relaxed); }

    // Sends the request and returns once the head of the final response has
    // arrived, whatever its status. headTimeout, when given, bounds the wait
    // for the head once the request has gone out (like a read without data).
    // Failures: OperationCanceled (the token), TimeoutError (connect time-out,
    // head time-out), HttpRequestError without status (look-up, connect, TLS,
    // a server that closes without answering), HttpRequestError with the
    // redirect's status (a redirect past the MaxRedirects-th), ArgumentError
    // (a bad link).
    std::unique_ptr<HttpResponse> Send(const HttpRequest& request, std::stop_token token,
                                       std::optional<Milliseconds> headTimeout = std::nullopt) const;

    static constexpr int MaxRedirects = 20;
    static constexpr int MaxConnectionsPerServer = 256;
    static constexpr long PooledLifetimeSeconds = 300;
    // An unlimited transfer reads this much at a time: fewer reads and wake-ups at full speed.
    static constexpr long ReceiveBufferBytes = 512 * 1024;
    // Under a limit each read arrives whole before it is charged, so the
    // transfers to one server share what arrives in a short window at the
    // rate (TransferSizes::BufferForRate), each at least this much (curl's least).
    static constexpr long SmallestReceiveBuffer = 1024;
    // The receive buffer for a transfer at bytesPerSecond (0: no limit)
    // while sameServer transfers to its server run, this one included, and
    // its download runs connections at once.
    static long ReceiveBufferFor(qint64 bytesPerSecond, int sameServer, int connections);
    // A speed limit changed: pauses it had asked of running transfers end,
    // so the new limit takes over at once. The engine context has its limiter call this.
    static void SpeedLimitChanged();

    // The link as it goes on the wire: trimmed, fragment dropped, spaces and
    // non-ASCII characters of path and query percent-encoded. Throws
    // ArgumentError for a link that is not http or https or holds control characters.
    static QByteArray WireUrl(const QString& link);

private:
    HttpTimeouts m_timeouts;
    mutable std::atomic<qint64> m_readMs;
    const SpeedLimiter* m_limiter = nullptr;
};

} // namespace Tarnfetch::Core
