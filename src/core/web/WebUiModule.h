#pragma once

// The web interface's listener, its routes and its page live in a module of
// their own, libtarnfetch-web.so, opened the first time the web interface is
// turned on: a run with it off never loads or relocates the HTTP server's
// code. WebUiServer, in the core, keeps the settings, the credentials and the
// port rules, and reaches the module only through this interface; the module
// calls back into the program's own copy of the core, which the program
// exports for it.
//
// Threads: Get may be called from any thread; Listen runs on the UI thread.

#include "core/web/WebUiRoutes.h"

#include <QString>

#include <chrono>
#include <memory>

namespace Tarnfetch::Core {

// How long a client without a session may hold a connection: the whole head
// of any request within Head, then the whole body of a request without a
// session (a sign-in) within SignInBody, however slowly the bytes come.
struct WebUiBounds {
    std::chrono::milliseconds Head{5'000};
    std::chrono::milliseconds SignInBody{5'000};
};

// Where a served connection stands.
enum class WebUiStage {
    // Waiting for the request's head.
    Head,
    // Receiving the body of a request without a session.
    SignInBody,
    // Receiving the body of a signed-in request.
    Body,
    // Handling the request and writing its reply.
    Reply,
    // Reading what a refused request still sends, so that the refusal arrives.
    Drain,
};

// One bound listener: accepts on a thread of its own and serves every
// connection on one more, within the server's limits.
class WebUiListener {
public:
    // Stops as Stop does.
    virtual ~WebUiListener() = default;
    // The local address it is bound to.
    virtual QString Address() const = 0;
    // Connections being served now.
    virtual int OpenConnections() const = 0;
    // Of those, the ones at stage.
    virtual int OpenConnections(WebUiStage stage) const = 0;
    // Ends the accept loop, every wait for the UI thread and every open
    // connection, and joins their threads within bound; harmless twice.
    virtual void Stop(std::chrono::milliseconds bound) = 0;
};

class WebUiModule {
public:
    // The module's file name, found as the torrent engine's is.
    static constexpr const char* FileName = "libtarnfetch-web.so";

    // The module, loaded on first use. Throws IoError naming the cause when it
    // cannot be loaded.
    static WebUiModule& Get();
    // The module when it is loaded already; null otherwise. Never loads it.
    static WebUiModule* IfLoaded();
    // The module announces itself here as it is loaded (also when a program
    // links it directly, as the tests do).
    static void Provide(WebUiModule& module);

    virtual ~WebUiModule() = default;

    // A listener on address and port serving the routes with context (whose
    // Alive the listener sets) that drops a connection whose request's head,
    // or body without a session, has not arrived within bounds. Null when the
    // address cannot be bound.
    virtual std::unique_ptr<WebUiListener> Listen(const QString& address, qint32 port, WebUiContext context,
                                                  WebUiBounds bounds) = 0;
};

} // namespace Tarnfetch::Core
