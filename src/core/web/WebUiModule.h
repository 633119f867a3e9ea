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
    // Alive the listener sets) that drops a connection whose request head has
    // not arrived within headBound. Null when the address cannot be bound.
    virtual std::unique_ptr<WebUiListener> Listen(const QString& address, qint32 port, WebUiContext context,
                                                  std::chrono::milliseconds headBound) = 0;
};

} // namespace Tarnfetch::Core
