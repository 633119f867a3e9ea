#pragma once

// A small HTTP/1.1 server inside the test process: loopback only, one thread
// per connection, keep-alive, and handlers that answer exactly as each test
// says, including on purpose wrong (dropped, stalled or held connections,
// wrong ranges, heads that never come). Every request that arrives is
// recorded as it was sent.
//
// Tests never time a transfer: an answer that must still be under way when
// the test acts is held at a FaultGate, and the test acts once it is held.

#include "support/TempHome.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace Tarnfetch::Testing {

class TestAuthority;

struct RecordedRequest {
    QByteArray Method;
    QByteArray Target;  // path and query as sent
    QByteArray Head;    // the whole request head, byte for byte
    QList<std::pair<QByteArray, QByteArray>> Headers;
    std::optional<QByteArray> Header(const char* name) const;
    // The path without the query.
    QByteArray Path() const;
};

class FaultHttpServer;

// Holds every answer that reaches it, after a known number of body bytes,
// until the test opens it (or the server stops).
class FaultGate {
public:
    FaultGate(FaultHttpServer& server, qint64 after) : m_server(server), m_after(after) {}
    // Opens, and waits until no answer is held here any more.
    ~FaultGate();
    FaultGate(const FaultGate&) = delete;
    FaultGate& operator=(const FaultGate&) = delete;

    // Body bytes an answer sends before it is held.
    qint64 After() const { return m_after; }
    // Waits until n answers have reached the gate (held or, once open, let
    // through); false if the bound passes first.
    bool WaitReached(int n = 1, std::chrono::milliseconds bound = EventBound) const;
    // Lets the held answers go on, and every later one pass.
    void Open();

private:
    friend class FaultConnection;
    FaultHttpServer& m_server;
    const qint64 m_after;
    // Guarded by the server's lock.
    int m_reached = 0;
    int m_holding = 0;
    bool m_open = false;
};

// One connection, as the handler sees it.
class FaultConnection {
public:
    // Raw bytes; false once the peer is gone or the server stops.
    bool Send(const QByteArray& bytes);
    // A status line and headers (Content-Length is the caller's), then the blank line.
    bool SendHead(int status, const QByteArray& reason, const QList<std::pair<QByteArray, QByteArray>>& headers);
    // Closes the connection once the handler returns.
    void CloseAfter() { m_close = true; }
    // Blocks until the server stops (a connection that never answers).
    void Stall();
    // Blocks at gate until it is open; false when the server stopped instead.
    bool Hold(FaultGate& gate);

private:
    friend class FaultHttpServer;
    FaultConnection(FaultHttpServer& server, int fd, ssl_st* ssl) : m_server(server), m_fd(fd), m_ssl(ssl) {}
    FaultHttpServer& m_server;
    int m_fd;
    ssl_st* m_ssl;
    bool m_close = false;
};

using FaultHandler = std::function<void(const RecordedRequest&, FaultConnection&)>;

class FaultHttpServer {
public:
    // Listens on an ephemeral port of a loopback address (127.0.0.1, 127.0.0.2);
    // with tls, speaks HTTPS with the certificate that authority signed.
    explicit FaultHttpServer(const char* address = "127.0.0.1", const TestAuthority* tls = nullptr);
    ~FaultHttpServer();
    FaultHttpServer(const FaultHttpServer&) = delete;
    FaultHttpServer& operator=(const FaultHttpServer&) = delete;

    quint16 Port() const { return m_port; }
    QString Base() const;
    QString Url(const QString& path) const { return Base() + path; }

    // The handler for requests whose path (without query) is path; others get 404.
    void Route(const QByteArray& path, FaultHandler handler);
    QList<RecordedRequest> Requests() const;
    QList<RecordedRequest> RequestsTo(const QByteArray& path) const;
    int Connections() const { return m_connections.load(); }
    // The most connections open at once since the start or the last ResetPeak.
    int PeakConnections() const;
    void ResetPeak();
    // Waits until n requests have arrived; false if the bound passes first.
    bool WaitForRequests(qsizetype n, std::chrono::milliseconds bound = EventBound) const;

private:
    friend class FaultConnection;
    friend class FaultGate;
    void AcceptLoop();
    void Serve(int fd);
    bool Stopping() const { return m_stopping.load(); }

    QByteArray m_address;
    ssl_ctx_st* m_tls = nullptr;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    // Signalled on every change a test or handler may wait for: a request
    // recorded, a gate reached or opened, the server stopping.
    mutable std::condition_variable m_changed;
    std::map<QByteArray, FaultHandler> m_routes;
    QList<RecordedRequest> m_requests;
    std::vector<int> m_open;
    std::size_t m_peak = 0;
    // A thread per connection; those that ended are joined at the next accept,
    // so a long run does not keep one per connection it ever served.
    std::map<quint64, std::thread> m_threads;
    std::vector<quint64> m_ended;
    quint64 m_nextThread = 0;
    std::thread m_acceptor;
};

// How ServeBytes answers.
struct ServeOptions {
    bool Ranges = true;            // honour Range with 206
    bool KnownTotal = true;        // Content-Range states the total (else "*")
    bool HonourIfRange = true;     // a non-matching If-Range gets the whole body (200)
    QByteArray ETag;               // sent when not empty
    QByteArray LastModified;       // sent when not empty
    QByteArray ContentType = "application/octet-stream";
    QByteArray ContentDisposition; // sent when not empty
    bool Chunked = false;          // 200 answers with chunked framing instead of Content-Length
    qint64 ContentRangeShift = 0;  // added to the Content-Range start that is sent
    qint64 TotalShift = 0;         // added to the Content-Range total that is sent
    qint64 DropAfter = -1;         // close after this many body bytes of an answer
    FaultGate* Gate = nullptr;     // hold the answer there after the gate's number of body bytes
};

// Answers a GET or HEAD for body as options say.
void ServeBytes(const RecordedRequest& request, FaultConnection& c, const QByteArray& body, const ServeOptions& options);

// Deterministic test content.
QByteArray PatternBytes(qint64 size, quint32 seed = 1);

} // namespace Tarnfetch::Testing
