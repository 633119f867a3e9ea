// The web interface module: the listener over Boost.Asio and Beast, and the
// module's entry point. The routes and the page build into it too.

#include "core/web/WebUiModule.h"

#include "core/model/L.h"
#include "core/web/WebUiServer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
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
// What a refused request may still send before the connection closes anyway.
constexpr std::uint64_t DrainLimit = 8 * 1024 * 1024;

void SetCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

QByteArray ErrorBody(const QString& message)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), message}}).toJson(QJsonDocument::Compact);
}

// One accepted connection with the io_context its socket belongs to; the
// stream goes before its context. Served on a thread of its own.
struct Connection {
    std::shared_ptr<net::io_context> Io;
    beast::tcp_stream Stream;
    std::atomic<bool> Aborted{false};
    std::atomic<WebUiStage> Stage{WebUiStage::Head};
    const WebUiContext Context;
    const std::string Peer;
    const WebUiBounds Bounds;

    Connection(std::shared_ptr<net::io_context> io, tcp::socket socket, WebUiContext context, std::string peer,
               WebUiBounds bounds)
        : Io(std::move(io)), Stream(std::move(socket)), Context(std::move(context)), Peer(std::move(peer)),
          Bounds(bounds)
    {
    }

    // The server waits on a client that has shown no session: it may be
    // dropped to make room.
    bool WaitsOnStranger() const
    {
        const WebUiStage stage = Stage.load();
        return stage == WebUiStage::Head || stage == WebUiStage::SignInBody || stage == WebUiStage::Drain;
    }

    // Runs one asynchronous step to its end on this thread.
    void RunToEnd()
    {
        Io->restart();
        Io->run();
    }

    // Any thread: ends the connection's current step and every later one.
    // The close runs on the serving thread, as the stream is not thread-safe.
    void Abort()
    {
        Aborted.store(true);
        net::post(*Io, [this] {
            beast::error_code ignored;
            Stream.socket().close(ignored);
        });
    }

    void Reply(const WebUiReply& reply)
    {
        http::response<http::string_body> res{static_cast<http::status>(reply.Status), 11};
        res.set(http::field::content_type, reply.ContentType.toStdString());
        // Never framed by another page, never cached, never sniffed.
        res.set("X-Frame-Options", "DENY");
        res.set("Content-Security-Policy", "frame-ancestors 'none'");
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        for (const auto& [name, value] : reply.Headers) res.insert(name.toStdString(), value.toStdString());
        res.keep_alive(false);
        res.body().assign(reply.Body.constData(), size_t(reply.Body.size()));
        res.prepare_payload();
        Stream.expires_after(IoTimeout);
        http::async_write(Stream, res, [](beast::error_code, std::size_t) {});
        RunToEnd();
    }

    // Answers a request that is not read to its end, then reads and drops what
    // the client still sends (within the head's bound): closing with unread
    // bytes would reset the connection, and the client could lose the answer.
    void Refuse(int status, const QString& message)
    {
        Stage.store(WebUiStage::Drain);
        Reply({status, "application/json", ErrorBody(message), {}});
        if (Aborted.load()) return;
        beast::error_code ignored;
        Stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        Stream.expires_after(Bounds.Head);
        std::array<char, 16 * 1024> scrap;
        std::uint64_t left = DrainLimit;
        std::function<void(beast::error_code, std::size_t)> more = [&](beast::error_code ec, std::size_t n) {
            left -= std::min<std::uint64_t>(n, left);
            if (!ec && left > 0) Stream.async_read_some(net::buffer(scrap), more);
        };
        Stream.async_read_some(net::buffer(scrap), more);
        RunToEnd();
    }

    static QByteArray Field(const http::request_header<>& req, http::field name)
    {
        const auto it = req.find(name);
        if (it == req.end()) return {};
        return QByteArray(it->value().data(), qsizetype(it->value().size()));
    }

    // The path of the raw target: origin form as it is, absolute form from
    // its first slash after the authority; the query goes.
    static QByteArray PathOf(beast::string_view target)
    {
        QByteArray path(target.data(), qsizetype(target.size()));
        const qsizetype scheme = path.indexOf("://");
        if (!path.startsWith('/') && scheme > 0) {
            const qsizetype slash = path.indexOf('/', scheme + 3);
            path = slash < 0 ? QByteArray("/") : path.mid(slash);
        }
        const qsizetype end = path.indexOf('?');
        if (end >= 0) path.truncate(end);
        return path.isEmpty() ? QByteArray("/") : path;
    }

    WebUiReply Handle(const http::request<http::string_body>& req)
    {
        WebUiRequest request;
        request.Method = QByteArray(req.method_string().data(), qsizetype(req.method_string().size())).toUpper();
        request.Path = PathOf(req.target());
        request.Host = Field(req, http::field::host);
        request.Origin = Field(req, http::field::origin);
        request.Referer = Field(req, http::field::referer);
        request.Cookie = Field(req, http::field::cookie);
        request.ContentType = Field(req, http::field::content_type);
        if (!Context.Access->HostAllowed(request.Host)
            || (request.Method == "POST" && !WebUiAccess::OriginAllowed(request.Origin, request.Referer, request.Host)))
            return {403, "application/json", ErrorBody(QStringLiteral("forbidden")), {}};
        request.Body = QByteArray(req.body().data(), qsizetype(req.body().size()));
        beast::error_code ec;
        const auto peer = Stream.socket().remote_endpoint(ec);
        if (!ec) request.RemoteAddress = QString::fromStdString(peer.address().to_string());
        return HandleWebUiRequest(request, Context);
    }

    // Reads the request within its bounds, answers it, and closes.
    void Serve()
    {
        Read();
        beast::error_code ignored;
        Stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        Stream.socket().close(ignored);
    }

    void Read()
    {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(HeaderLimit);
        parser.body_limit(WebUiServer::BodyLimit);
        beast::error_code readError;
        const auto done = [&](beast::error_code ec, std::size_t) { readError = ec; };
        // The whole head within its bound, however slowly its bytes come.
        Stream.expires_after(Bounds.Head);
        http::async_read_header(Stream, buffer, parser, done);
        RunToEnd();
        if (Aborted.load()) return;
        if (!readError && !parser.is_done()) {
            // Only a signed-in request may send a large body and take its time
            // over it; a stranger's is a sign-in's, small and soon there.
            const bool signedIn = WebUiSignedIn(Field(parser.get(), http::field::cookie), Context);
            const std::uint64_t limit = signedIn ? WebUiServer::BodyLimit : WebUiServer::SignInBodyLimit;
            if (parser.content_length().value_or(0) > limit) return Refuse(413, L::T("The request is too large."));
            parser.body_limit(limit);
            Stage.store(signedIn ? WebUiStage::Body : WebUiStage::SignInBody);
            if (signedIn) Stream.expires_after(IoTimeout);
            else Stream.expires_after(Bounds.SignInBody);
            http::async_read(Stream, buffer, parser, done);
            RunToEnd();
            if (Aborted.load()) return;
        }
        if (readError == http::error::header_limit) return Refuse(431, L::T("The request's header is too large."));
        if (readError == http::error::body_limit) return Refuse(413, L::T("The request is too large."));
        if (readError) return;
        Stage.store(WebUiStage::Reply);
        const WebUiReply reply = Handle(parser.get());
        if (Aborted.load()) return;
        Reply(reply);
    }
};

// The serving threads of one listener. Each holds the tracker, so a thread
// left running past Stop's bound finds it still there when it ends.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
public:
    // Serves the connection unless the limits leave no room for it: at a
    // limit, the oldest connection still waiting on a stranger makes room.
    // False when the connection was turned away.
    bool Admit(std::shared_ptr<Connection> connection)
    {
        std::lock_guard guard(m_lock);
        ReapLocked();
        int total = 0, fromPeer = 0;
        Entry* oldestWaiting = nullptr;
        Entry* oldestWaitingFromPeer = nullptr;
        for (Entry& e : m_entries) {
            if (e.Done || !e.Link || e.Evicted) continue;
            ++total;
            const bool peer = e.Link->Peer == connection->Peer;
            fromPeer += peer;
            if (!e.Link->WaitsOnStranger()) continue;
            if (!oldestWaiting) oldestWaiting = &e;
            if (peer && !oldestWaitingFromPeer) oldestWaitingFromPeer = &e;
        }
        Entry* victim = nullptr;
        if (fromPeer >= WebUiServer::MaxPerAddress) {
            if (!(victim = oldestWaitingFromPeer)) return false;
        } else if (total >= WebUiServer::MaxConnections) {
            if (!(victim = oldestWaiting)) return false;
        }
        if (victim) {
            victim->Evicted = true;
            victim->Link->Abort();
        }
        StartLocked(std::move(connection));
        return true;
    }

private:
    void StartLocked(std::shared_ptr<Connection> connection)
    {
        Entry& entry = m_entries.emplace_back();
        entry.Link = connection;
        entry.Thread = std::thread([self = shared_from_this(), &entry, connection = std::move(connection)]() mutable {
            connection->Serve();
            {
                // The connection's slot is free once it counts as done.
                std::lock_guard guard(self->m_lock);
                entry.Link.reset();
                connection.reset();
                entry.Done = true;
            }
            self->m_changed.notify_all();
        });
    }

public:
    // Aborts every connection and joins its thread within bound; a thread
    // still busy then is left to end on its own.
    void StopAll(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_lock);
        for (Entry& e : m_entries)
            if (!e.Done && e.Link) e.Link->Abort();
        m_changed.wait_for(lock, bound, [&] {
            return std::all_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.Done; });
        });
        ReapLocked();
        for (Entry& e : m_entries)
            if (e.Thread.joinable()) e.Thread.detach();
    }

    int Open() const
    {
        std::lock_guard guard(m_lock);
        return int(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return !e.Done; }));
    }

    int At(WebUiStage stage) const
    {
        std::lock_guard guard(m_lock);
        return int(std::count_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
            return !e.Done && e.Link && !e.Evicted && e.Link->Stage.load() == stage;
        }));
    }

private:
    struct Entry {
        std::thread Thread;
        std::shared_ptr<Connection> Link;
        bool Done = false;
        // Dropped to make room; its thread is ending.
        bool Evicted = false;
    };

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


// One listener with its accept thread, as the module hands it out.
class Listener final : public WebUiListener {
public:
    net::io_context Io;
    tcp::acceptor Acceptor{Io};
    QString Bound;
    std::atomic<bool> Cancelled{false};
    // Ends every wait for the UI thread when the listener stops.
    std::stop_source Alive;
    WebUiContext Context;
    WebUiBounds Bounds;
    std::shared_ptr<ConnectionThreads> Served = std::make_shared<ConnectionThreads>();
    std::jthread Thread;
    bool Stopped = false;

    ~Listener() override { Stop(WebUiServer::StopBound); }

    QString Address() const override { return Bound; }

    int OpenConnections() const override { return Served->Open(); }

    int OpenConnections(WebUiStage stage) const override { return Served->At(stage); }

    void Stop(std::chrono::milliseconds bound) override
    {
        if (Stopped) return;
        Stopped = true;
        Cancelled.store(true);
        // Every request waiting for the UI thread gives up now, so the joins below cannot wait on it.
        Alive.request_stop();
        net::post(Io, [this] {
            beast::error_code ignored;
            Acceptor.close(ignored);
        });
        if (Thread.joinable()) Thread.join();
        Served->StopAll(bound);
    }

    void AcceptNext()
    {
        auto connectionIo = std::make_shared<net::io_context>();
        Acceptor.async_accept(*connectionIo, [this, connectionIo](beast::error_code ec, tcp::socket socket) {
            // A failed wait (the listener was stopped or closed) ends the loop quietly.
            if (ec || Cancelled.load()) return;
            SetCloseOnExec(socket.native_handle());
            beast::error_code peerError;
            const auto peer = socket.remote_endpoint(peerError);
            std::string address = peerError ? std::string() : peer.address().to_string();
            // Turned away: the connection goes out of scope and closes.
            Served->Admit(std::make_shared<Connection>(connectionIo, std::move(socket), Context, std::move(address),
                                                       Bounds));
            AcceptNext();
        });
    }
};

// Binds address and port; null when that fails.
std::unique_ptr<Listener> Bind(const QString& address, qint32 port)
{
    beast::error_code ec;
    const auto ip = net::ip::make_address(address.toStdString(), ec);
    if (ec) return nullptr;
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto listener = std::make_unique<Listener>();
    tcp::acceptor& acceptor = listener->Acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return nullptr;
    SetCloseOnExec(acceptor.native_handle());
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ip.is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return nullptr;
    }
    listener->Bound = address;
    return listener;
}

class LoadedWebUiModule final : public WebUiModule {
public:
    std::unique_ptr<WebUiListener> Listen(const QString& address, qint32 port, WebUiContext context,
                                          WebUiBounds bounds) override
    {
        std::unique_ptr<Listener> listener = Bind(address, port);
        if (!listener) return nullptr;
        Listener* raw = listener.get();
        context.Alive = raw->Alive.get_token();
        raw->Context = std::move(context);
        raw->Bounds = bounds;
        raw->AcceptNext();
        raw->Thread = std::jthread([raw] { raw->Io.run(); });
        return listener;
    }
};

// Announced as the module loads; lives as long as the process.
[[maybe_unused]] const bool Announced = (WebUiModule::Provide(*new LoadedWebUiModule), true);

} // namespace

} // namespace Tarnfetch::Core
