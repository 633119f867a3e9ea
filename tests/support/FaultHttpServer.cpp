/*
 * Runs a real HTTP or HTTPS server on a loopback port so that tests can shape answers byte by
 * byte. An acceptor thread starts one thread per connection. That thread reads request heads,
 * records them, looks up the handler by path and lets it write through a FaultConnection, then
 * loops for keep-alive. One mutex and one condition variable serve the server, its connections and
 * its gates, so the server must outlive each FaultGate made for it. Shutting down sets the stop
 * flag, which wakes blocked handlers, and then joins the threads.
 */
#include "support/FaultHttpServer.h"

#include "support/TestAuthority.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Tarnfetch::Testing {

// Names compare without case and the first match wins. A header sent with an empty value gives an
// empty array, while nullopt means it was not sent.
std::optional<QByteArray> RecordedRequest::Header(const char* name) const
{
    for (const auto& [n, v] : Headers)
        if (qstricmp(n.constData(), name) == 0) return v;
    return std::nullopt;
}

// Cuts at the first question mark, so "/a?x=1" gives "/a". Route lookup and RequestsTo both match
// on this form.
QByteArray RecordedRequest::Path() const
{
    const qsizetype q = Target.indexOf('?');
    return q < 0 ? Target : Target.left(q);
}

bool FaultConnection::Send(const QByteArray& bytes)
{
    qsizetype off = 0;
    // A send may take just part of the bytes, so off advances by what was accepted and the rest is
    // tried again. The stop flag is looked at before each try.
    while (off < bytes.size()) {
        if (m_server.Stopping()) return false;
        const ssize_t n = m_ssl ? ::SSL_write(m_ssl, bytes.constData() + off, int(bytes.size() - off))
                                : ::send(m_fd, bytes.constData() + off, size_t(bytes.size() - off), MSG_NOSIGNAL);
        // An interrupted plain send is tried again. SSL_write reports errors by its own means, so
        // errno is not consulted for it.
        if (n < 0 && errno == EINTR && !m_ssl) continue;
        if (n <= 0) return false;
        off += n;
    }
    return true;
}

bool FaultConnection::SendHead(int status, const QByteArray& reason,
                               const QList<std::pair<QByteArray, QByteArray>>& headers)
{
    // With an empty reason the space goes too: status 200 gives "HTTP/1.1 200". Headers go out in
    // the order given and unchecked, so a test can send duplicates or contradictions.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + (reason.isEmpty() ? "" : " " + reason) + "\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    head += "\r\n";
    return Send(head);
}

void FaultConnection::Stall()
{
    std::unique_lock lock(m_server.m_mutex);
    m_server.m_changed.wait(lock, [&] { return m_server.Stopping(); });
}

// Called by a handler in the middle of an answer, with m_mutex not held. The count of arrivals
// goes up even when the gate is already open, which is what lets WaitReached see answers that pass
// straight through.
bool FaultConnection::Hold(FaultGate& gate)
{
    std::unique_lock lock(m_server.m_mutex);
    ++gate.m_reached;
    ++gate.m_holding;
    m_server.m_changed.notify_all();
    m_server.m_changed.wait(lock, [&] { return gate.m_open || m_server.Stopping(); });
    // Leaving is announced too, because the gate's destructor waits for m_holding to reach zero.
    // The gate may be gone once the lock is released, so after this only the server is read.
    --gate.m_holding;
    m_server.m_changed.notify_all();
    return !m_server.Stopping();
}

// Opening first lets the held answers leave; waiting then keeps the gate's counters alive until
// the last of them has left Hold. An answer that has not yet entered Hold is not counted here.
FaultGate::~FaultGate()
{
    std::unique_lock lock(m_server.m_mutex);
    m_open = true;
    m_server.m_changed.notify_all();
    m_server.m_changed.wait(lock, [&] { return m_holding == 0; });
}

bool FaultGate::WaitReached(int n, std::chrono::milliseconds bound) const
{
    std::unique_lock lock(m_server.m_mutex);
    // m_reached only grows, so an answer that came and went before this call still counts.
    return m_server.m_changed.wait_for(lock, bound, [&] { return m_reached >= n; });
}

void FaultGate::Open()
{
    // Notified under the lock: the gate may be gone as soon as it is released.
    std::lock_guard lock(m_server.m_mutex);
    m_open = true;
    m_server.m_changed.notify_all();
}

// The authority is read here and not kept. The acceptor thread starts last, when the listener,
// port and TLS context it relies on are in place.
FaultHttpServer::FaultHttpServer(const char* address, const TestAuthority* tls) : m_address(address)
{
    if (tls) {
        // OpenSSL writes with write(), not send(MSG_NOSIGNAL): a client that
        // hangs up must not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        m_tls = SSL_CTX_new(TLS_server_method());
        BIO* cert = BIO_new_mem_buf(tls->CertificatePem().constData(), int(tls->CertificatePem().size()));
        BIO* key = BIO_new_mem_buf(tls->KeyPem().constData(), int(tls->KeyPem().size()));
        X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        // The context takes its own references to the certificate and key, so the local ones are
        // freed below whether or not this worked. The frees come before the throw for the same
        // reason.
        const bool ok = m_tls && x && k && SSL_CTX_use_certificate(m_tls, x) == 1 && SSL_CTX_use_PrivateKey(m_tls, k) == 1;
        X509_free(x);
        EVP_PKEY_free(k);
        BIO_free(cert);
        BIO_free(key);
        if (!ok) throw std::runtime_error("TLS set-up failed");
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    // Port 0 lets the system pick a free one, so servers in parallel tests do not collide.
    // getsockname reads the choice back after bind.
    a.sin_port = 0;
    // The top byte of the address in host order must be 127: 0x7F000002 >> 24 is 127 and passes.
    // This keeps the server unreachable from other machines.
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error("loopback addresses only");
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, 128) != 0)
        throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

// The order matters: raise the flag, wake the blocked threads, join the acceptor so that no thread
// can be added, then join the connection threads.
FaultHttpServer::~FaultHttpServer()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that a waiter cannot test the flag, miss the change and then sleep
        // through the notification. AcceptLoop tests it under the same lock, so a late connection
        // is closed instead of started.
        m_stopping = true;
        // Shutting the sockets down makes blocked reads and writes return. Closing is left to each
        // connection's own thread.
        for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    std::map<quint64, std::thread> threads;
    {
        // The threads are moved out and joined without the lock, because each needs m_mutex to
        // finish.
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& [id, t] : threads) t.join();
    if (m_tls) SSL_CTX_free(m_tls);
}

QString FaultHttpServer::Base() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), QString::fromLatin1(m_address))
        .arg(m_port);
}

// Replaces an earlier handler for the same path. Requests already being answered keep the copy
// they took.
void FaultHttpServer::Route(const QByteArray& path, FaultHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(handler);
}

int FaultHttpServer::PeakConnections() const
{
    std::lock_guard lock(m_mutex);
    return int(m_peak);
}

void FaultHttpServer::ResetPeak()
{
    std::lock_guard lock(m_mutex);
    // Connections still open count towards the new peak, so it restarts from their number and not
    // from zero.
    m_peak = m_open.size();
}

QList<RecordedRequest> FaultHttpServer::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool FaultHttpServer::WaitForRequests(qsizetype n, std::chrono::milliseconds bound) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return m_requests.size() >= n; });
}

// Takes no lock itself: Requests() locks and returns a copy, and the mutex is not recursive.
QList<RecordedRequest> FaultHttpServer::RequestsTo(const QByteArray& path) const
{
    QList<RecordedRequest> out;
    for (const auto& r : Requests())
        if (r.Path() == path) out.append(r);
    return out;
}

void FaultHttpServer::AcceptLoop()
{
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The destructor shuts the listener down to make accept4 fail, and the flag tells that
            // apart from a real error. An interrupted call or a client that gave up early is no
            // reason to stop; other errors end the loop.
            if (Stopping()) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(m_mutex);
            // Threads listed here have finished serving. They leave the map before the limit below
            // is tested, so they do not use up room.
            for (const quint64 id : m_ended) {
                ended.push_back(std::move(m_threads[id]));
                m_threads.erase(id);
            }
            m_ended.clear();
            if (m_stopping || m_threads.size() > 4096) {
                ::close(fd);
            } else {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                m_open.push_back(fd);
                m_peak = std::max(m_peak, m_open.size());
                ++m_connections;
                const quint64 id = m_nextThread++;
                // The lock is held while the thread is started and stored. Even a connection that
                // ends at once has to wait for it before adding its id to m_ended, so the id is in
                // m_threads by then.
                m_threads.emplace(id, std::thread([this, fd, id] {
                                      Serve(fd);
                                      std::lock_guard done(m_mutex);
                                      m_ended.push_back(id);
                                  }));
            }
        }
        for (auto& t : ended) t.join();
    }
}

// Owns the socket from here on and closes it on both ways out. The loop handles one request per
// turn until the peer leaves, a close is asked for or the server stops.
void FaultHttpServer::Serve(int fd)
{
    SSL* ssl = nullptr;
    if (m_tls) {
        ssl = SSL_new(m_tls);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
            std::lock_guard lock(m_mutex);
            // The descriptor leaves m_open before it is closed, both under the lock. Otherwise the
            // destructor could shut down a number the system had already given to another socket.
            std::erase(m_open, fd);
            ::close(fd);
            return;
        }
    }
    QByteArray pending;
    bool open = true;
    while (open && !Stopping()) {
        qsizetype end;
        while ((end = pending.indexOf("\r\n\r\n")) < 0) {
            char buf[4096];
            const ssize_t n = ssl ? SSL_read(ssl, buf, int(sizeof buf)) : ::recv(fd, buf, sizeof buf, 0);
            // The size is tested before appending, so pending can grow to 65536 + 4096 = 69632
            // bytes. A head still unfinished then closes the connection without an answer.
            if (n <= 0 || pending.size() > 65536) {
                open = false;
                break;
            }
            pending.append(buf, n);
        }
        if (!open) break;
        RecordedRequest r;
        r.Head = pending.left(end + 4);
        // What follows the head stays in pending as the start of the next request, since no
        // request body is read. For "GET / HTTP/1.1", "Host: a" and the blank line, end is 23 and
        // 27 bytes are taken.
        pending.remove(0, end + 4);
        const QList<QByteArray> lines = r.Head.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        r.Method = first.value(0);
        r.Target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Trimming has removed the carriage return left by the split. Lines with no colon, or
            // with nothing before it, are left out of Headers but stay in Head.
            if (colon > 0) r.Headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
        FaultHandler handler;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the handler runs, so WaitForRequests can return while the answer is
            // still being written or held.
            m_requests.append(r);
            const auto it = m_routes.find(r.Path());
            // The handler is copied and then run without the lock, because Hold and Stall lock the
            // same mutex.
            if (it != m_routes.end()) handler = it->second;
        }
        m_changed.notify_all();
        FaultConnection c(*this, fd, ssl);
        if (handler) {
            handler(r, c);
        } else {
            c.SendHead(404, "Not Found", {{"Content-Length", "0"}});
        }
        if (c.m_close || qstricmp(r.Header("Connection").value_or("").constData(), "close") == 0) open = false;
    }
    if (ssl) {
        // close_notify: a body without a length ends here, not cut off.
        if (!Stopping()) SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    std::lock_guard lock(m_mutex);
    std::erase(m_open, fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Picks the range, builds the headers, then sends the body with any faults the options ask for.
// With a body of 1000 bytes, "bytes=200-299" gives a 206 with 100 bytes and "bytes 200-299/1000".
void ServeBytes(const RecordedRequest& request, FaultConnection& c, const QByteArray& body, const ServeOptions& o)
{
    QList<std::pair<QByteArray, QByteArray>> headers;
    if (!o.ContentType.isEmpty()) headers.emplace_back("Content-Type", o.ContentType);
    if (!o.ETag.isEmpty()) headers.emplace_back("ETag", o.ETag);
    if (!o.LastModified.isEmpty()) headers.emplace_back("Last-Modified", o.LastModified);
    if (!o.ContentDisposition.isEmpty()) headers.emplace_back("Content-Disposition", o.ContentDisposition);

    qint64 first = 0, last = body.size() - 1;
    bool partial = false;
    const auto range = request.Header("Range");
    if (o.Ranges && range && range->startsWith("bytes=")) {
        bool useRange = true;
        // If-Range must equal the ETag or the Last-Modified text exactly. Otherwise the range is
        // dropped and the whole body goes out as a 200.
        if (const auto ifRange = request.Header("If-Range"); ifRange && o.HonourIfRange)
            useRange = (!o.ETag.isEmpty() && *ifRange == o.ETag) || (!o.LastModified.isEmpty() && *ifRange == o.LastModified);
        const QByteArray spec = range->mid(6);
        const qsizetype dash = spec.indexOf('-');
        const qint64 a = spec.left(dash).toLongLong();
        // An open end, as in "bytes=200-", runs to the last byte.
        const qint64 b = spec.mid(dash + 1).isEmpty() ? body.size() - 1 : spec.mid(dash + 1).toLongLong();
        if (useRange) {
            // A start at or past the end gets a 416. For an empty body that includes a start of 0.
            if (a >= body.size()) {
                headers.emplace_back("Content-Range", "bytes */" + QByteArray::number(body.size()));
                headers.emplace_back("Content-Length", "0");
                c.SendHead(416, "Range Not Satisfiable", headers);
                return;
            }
            partial = true;
            first = a;
            last = std::min<qint64>(b, body.size() - 1);
        }
    }
    const QByteArray slice = body.mid(first, last - first + 1);
    if (partial) {
        // The shifts falsify the header alone; the bytes sent stay right. A ContentRangeShift of 5
        // turns 200-299 into 205-304.
        headers.append({"Content-Range", "bytes " + QByteArray::number(first + o.ContentRangeShift) + '-' +
                                             QByteArray::number(last + o.ContentRangeShift) + '/' +
                                             (o.KnownTotal ? QByteArray::number(body.size() + o.TotalShift) : QByteArray("*"))});
    }
    const bool chunked = o.Chunked && !partial;
    if (chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    else headers.emplace_back("Content-Length", QByteArray::number(slice.size()));
    if (!c.SendHead(partial ? 206 : 200, partial ? "Partial Content" : "OK", headers)) return;
    if (request.Method == "HEAD") return;
    QByteArray payload = slice;
    // The head has already promised the full length. With 1000 bytes and DropAfter 300 the client
    // is told 1000, gets 300 and then sees the connection close.
    if (o.DropAfter >= 0 && o.DropAfter < payload.size()) {
        payload.truncate(o.DropAfter);
        c.CloseAfter();
    }
    if (chunked) {
        QByteArray framed;
        for (qsizetype off = 0; off < payload.size(); off += 65536) {
            const QByteArray part = payload.mid(off, 65536);
            // Chunk sizes are hexadecimal. A body of 70000 bytes becomes a chunk of "10000"
            // (65536) and one of "1170" (4464).
            framed += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
        }
        if (o.DropAfter < 0) framed += "0\r\n\r\n";
        payload = framed;
    }
    if (o.Gate) {
        // Capped at the payload's size, so a short answer is sent whole and still reaches the
        // gate.
        const qsizetype before = qsizetype(std::min<qint64>(o.Gate->After(), payload.size()));
        if (!c.Send(payload.left(before)) || !c.Hold(*o.Gate)) return;
        payload.remove(0, before);
    }
    c.Send(payload);
}

// The same size and seed give the same bytes, so a test can rebuild the expected content. A longer
// result starts with the shorter one.
QByteArray PatternBytes(qint64 size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // Unsigned arithmetic wraps at 32 bits. A state of zero would stay zero for ever, and adding 1
    // keeps seed 0 clear of that: x goes from 1 to 0x42021 and the first byte is 0x21.
    quint32 x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

} // namespace Tarnfetch::Testing
