/*
 * Runs a small HTTP listener that the settings turn on and off; a request it can read gets a 503
 * with a JSON error. SyncWithSettings compares the wanted port and LAN flag with the running ones
 * and, where they differ, stops the old listener before it starts another. One thread runs the
 * accept loop, and an accepted socket gets an io_context and a thread of its own, so a slow client
 * does not hold up the others. Stop depends on its order: the accept thread is joined first, so
 * that no connection can be added, and then the open connections are aborted and waited for within
 * a bound.
 */
#include "host/WebUiServer.h"

#include "core/engine/DownloadManager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <list>
#include <thread>

namespace Tarnfetch::Core {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto IoTimeout = 30s;
constexpr std::size_t HeaderLimit = 16 * 1024;
constexpr std::uint64_t BodyLimit = 1024 * 1024;

// Keeps a program started through exec from inheriting the socket, which would hold the port or
// connection open after it is closed here. The old flags are read first so that they survive.
void SetCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string ErrorBody(const QString& message)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), message}}).toJson(QJsonDocument::Compact).toStdString();
}

// One accepted connection with the io_context its socket belongs to; the
// stream goes before its context. Served on a thread of its own.
struct Connection {
    std::shared_ptr<net::io_context> Io;
    beast::tcp_stream Stream;
    // Shared with the listener, which raises it before it builds the Connection; the destructor
    // lowers it, so a slot is held until the object is gone.
    std::shared_ptr<std::atomic<int>> Active;
    std::atomic<bool> Aborted{false};

    Connection(std::shared_ptr<net::io_context> io, tcp::socket socket, std::shared_ptr<std::atomic<int>> active)
        : Io(std::move(io)), Stream(std::move(socket)), Active(std::move(active))
    {
    }
    ~Connection() { Active->fetch_sub(1); }

    // Runs one asynchronous step to its end on this thread.
    void RunToEnd()
    {
        // A context that has run out of work counts as stopped, and run would return at once.
        // Without the restart, the write that follows the read would never be carried out.
        Io->restart();
        Io->run();
    }

    // Any thread: ends the connection's current step and every later one.
    // The close runs on the serving thread, as the stream is not thread-safe.
    void Abort()
    {
        Aborted.store(true);
        // Capturing this is enough, because the handler runs only inside RunToEnd, while the
        // Connection is alive. If no step is running, the close waits in the queue for the next
        // one.
        net::post(*Io, [this] {
            beast::error_code ignored;
            Stream.socket().close(ignored);
        });
    }

    void Reply(http::status status, const std::string& body)
    {
        http::response<http::string_body> res{status, 11};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(false);
        res.body() = body;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        res.prepare_payload();
        Stream.expires_after(IoTimeout);
        // async_write keeps only a reference to res, which stays valid because RunToEnd does not
        // return before the write has ended. The asynchronous form is needed for the time-out,
        // which tcp_stream does not apply to blocking calls.
        http::async_write(Stream, res, [](beast::error_code, std::size_t) {});
        RunToEnd();
    }

    void Serve()
    {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(HeaderLimit);
        parser.body_limit(BodyLimit);
        beast::error_code readError;
        // One deadline covers the whole request, headers and body together, so a client sending a
        // byte now and then is still cut off after 30 seconds.
        Stream.expires_after(IoTimeout);
        http::async_read(Stream, buffer, parser, [&](beast::error_code ec, std::size_t) { readError = ec; });
        RunToEnd();
        if (Aborted.load()) return;
        // Only a body over the limit is told why: 1048576 bytes pass, one more gives 413. Other
        // read errors, such as a time-out or a malformed header, close the connection without a
        // reply.
        if (readError == http::error::body_limit) {
            Reply(http::status::payload_too_large, ErrorBody(QStringLiteral("The request is too large.")));
        } else if (!readError) {
            Reply(http::status::service_unavailable, ErrorBody(QStringLiteral("The web interface is not available yet.")));
        }
        beast::error_code ignored;
        Stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        Stream.socket().close(ignored);
    }
};

// The serving threads of one listener. Each holds the tracker, so a thread
// left running past Stop's bound finds it still there when it ends.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
public:
    void Start(std::shared_ptr<Connection> connection)
    {
        std::lock_guard guard(m_lock);
        ReapLocked();
        // The thread keeps a reference to its entry, which a std::list leaves valid while other
        // entries are added or erased. It cannot mark the entry done before Thread is assigned,
        // because that needs the lock held here.
        Entry& entry = m_entries.emplace_back();
        entry.Link = connection;
        entry.Thread = std::thread([self = shared_from_this(), &entry, connection = std::move(connection)] {
            connection->Serve();
            {
                std::lock_guard guard(self->m_lock);
                entry.Done = true;
                entry.Link.reset();
            }
            self->m_changed.notify_all();
        });
    }

    // Aborts every connection and joins its thread within bound; a thread
    // still busy then is left to end on its own.
    void StopAll(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_lock);
        for (Entry& e : m_entries)
            if (!e.Done && e.Link) e.Link->Abort();
        // Waiting releases the lock, which the serving threads need to mark themselves done. With
        // no entries the condition holds at once.
        m_changed.wait_for(lock, bound, [&] {
            return std::all_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.Done; });
        });
        ReapLocked();
        // Destroying a joinable std::thread ends the program, and the last thread left running may
        // be the one that destroys this tracker. Its entry stays in the list, as the thread still
        // writes to it.
        for (Entry& e : m_entries)
            if (e.Thread.joinable()) e.Thread.detach();
    }

    int Open() const
    {
        std::lock_guard guard(m_lock);
        return int(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return !e.Done; }));
    }

private:
    struct Entry {
        std::thread Thread;
        std::shared_ptr<Connection> Link;
        bool Done = false;
    };

    // The caller holds m_lock. Joining under it cannot deadlock: a thread whose Done is visible
    // here has already released the lock and has only its notification and clean-up left.
    void ReapLocked()
    {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (!it->Done) {
                ++it;
                continue;
            }
            if (it->Thread.joinable()) it->Thread.join();
            it = m_entries.erase(it);
        }
    }

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::list<Entry> m_entries;
};

} // namespace

// Thread is declared last so that it is destroyed, and thereby joined, before the members it uses.
// The join alone would not end Io.run, which knows nothing of jthread's stop token; Stop has to
// close the acceptor first.
struct WebUiServer::Listener {
    net::io_context Io;
    tcp::acceptor Acceptor{Io};
    QString Address;
    std::atomic<bool> Cancelled{false};
    // Held by shared pointer because a connection whose thread was detached can outlive the
    // listener and still lowers the count.
    std::shared_ptr<std::atomic<int>> Active = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<ConnectionThreads> Served = std::make_shared<ConnectionThreads>();
    std::jthread Thread;

    // Each handler queues the next accept, which keeps Io.run busy; returning without doing so
    // lets the accept thread end.
    void AcceptNext()
    {
        auto connectionIo = std::make_shared<net::io_context>();
        Acceptor.async_accept(*connectionIo, [this, connectionIo](beast::error_code ec, tcp::socket socket) {
            // A failed wait (the listener was stopped or closed) ends the loop quietly.
            if (ec || Cancelled.load()) return;
            SetCloseOnExec(socket.native_handle());
            // The old value decides: when MaxConnections are already open, fetch_add returns that
            // number, the slot is given back and the socket closed. Otherwise the Connection takes
            // over the slot.
            if (Active->fetch_add(1) >= MaxConnections) {
                Active->fetch_sub(1);
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                Served->Start(std::make_shared<Connection>(connectionIo, std::move(socket), Active));
            }
            AcceptNext();
        });
    }
};

WebUiServer::WebUiServer(DownloadManager& manager) : m_manager(manager) { m_sessions.reserve(31); }

WebUiServer::~WebUiServer() { Stop(); }

// Zero and negative settings mean the default; others are moved into range, so 80 becomes 1024 and
// 70000 becomes 65535.
qint32 WebUiServer::ClampPort(qint32 setting)
{
    if (setting <= 0) return 8080;
    return std::clamp(setting, 1024, 65535);
}

QString WebUiServer::BoundAddress() const { return m_listener ? m_listener->Address : QString(); }

int WebUiServer::OpenConnections() const { return m_listener ? m_listener->Served->Open() : 0; }

void WebUiServer::SyncWithSettings()
{
    try {
        const AppSettings& settings = m_manager.Settings;
        if (!settings.WebUiEnabled) {
            Stop();
            return;
        }
        const qint32 port = ClampPort(settings.WebUiPort);
        // m_port holds the clamped port and m_allowLan what was asked for, not what was bound. So
        // neither a setting of 80 nor a fall-back to loopback causes a restart at every sync,
        // while a failed start leaves m_listener null and is tried again.
        if (m_listener && port == m_port && settings.WebUiAllowLan == m_allowLan) return;
        Stop();
        Start(port, settings.WebUiAllowLan);
    } catch (...) {
        // The server stays as it is; the next sync tries again.
    }
}

std::shared_ptr<WebUiServer::Listener> WebUiServer::Listen(const QString& address, qint32 port)
{
    beast::error_code ec;
    const auto ip = net::ip::make_address(address.toStdString(), ec);
    if (ec) return nullptr;
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto listener = std::make_shared<Listener>();
    tcp::acceptor& acceptor = listener->Acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return nullptr;
    SetCloseOnExec(acceptor.native_handle());
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    // Lets an IPv6 wildcard socket take IPv4 clients as well; it has to be set before bind. A
    // failed option does not stop the start, since bind overwrites ec.
    if (ip.is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return nullptr;
    }
    listener->Address = address;
    return listener;
}

void WebUiServer::Start(qint32 port, bool allowLan)
{
    std::shared_ptr<Listener> listener;
    if (allowLan) {
        for (const QString& address : AllInterfaceAddresses)
            if ((listener = Listen(address, port))) break;
    }
    // All interfaces refused (or not asked for): loopback only, else stay off.
    if (!listener) listener = Listen(QStringLiteral("127.0.0.1"), port);
    if (!listener) return;
    m_listener = listener;
    m_port = port;
    m_allowLan = allowLan;
    Listener* raw = listener.get();
    // The first accept is queued before the thread starts, because Io.run returns at once when it
    // has no work.
    raw->AcceptNext();
    raw->Thread = std::jthread([raw] { raw->Io.run(); });
}

void WebUiServer::Stop()
{
    if (m_listener) {
        Listener* raw = m_listener.get();
        // Covers an accept that had already succeeded when the close runs: its handler then drops
        // the socket instead of starting a thread. The close itself is posted because the acceptor
        // is not thread-safe.
        raw->Cancelled.store(true);
        net::post(raw->Io, [raw] {
            beast::error_code ignored;
            raw->Acceptor.close(ignored);
        });
        if (raw->Thread.joinable()) raw->Thread.join();
        raw->Served->StopAll(StopBound);
        m_listener.reset();
    }
    m_port = 0;
}

} // namespace Tarnfetch::Core
