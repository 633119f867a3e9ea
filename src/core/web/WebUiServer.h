#pragma once

// The built-in web interface's server: one listener kept in step with the
// settings; the listener's code is a module opened when the web interface is
// first turned on (WebUiModule.h). Whoever composes the program owns it beside
// the manager (the manager knows nothing of it) and destroys it before the
// manager; it follows the manager's SettingsApplied and ShutdownStarted by
// itself. Start, Stop and SyncWithSettings run on the UI thread; the accept
// loop runs on a thread of its own and every connection on one more, up to a
// fixed number at once and per address; Stop ends and joins them all.

#include "core/model/AppSettings.h"
#include "core/web/WebUiAccess.h"
#include "core/web/WebUiModule.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>

namespace Tarnfetch::Core {

class DownloadManager;

class WebUiServer {
public:
    // Keeps the manager, brings the listener in line with its settings, and
    // does so again whenever they are applied; stops when the manager's
    // shut-down begins. Never fails.
    explicit WebUiServer(DownloadManager& manager);
    ~WebUiServer();
    WebUiServer(const WebUiServer&) = delete;
    WebUiServer& operator=(const WebUiServer&) = delete;

    // Brings the listener in line with the manager's settings; never fails.
    void SyncWithSettings();
    // Ends the accept loop, closes the listener and every open connection,
    // and joins their threads within StopBound; harmless when off.
    void Stop();

    // The stored form of a web password: SHA-256 of prefix and password as 64
    // upper-case hexadecimal digits; nothing for no password.
    static Text HashPassword(const Text& password, const QString& prefix = QString::fromLatin1(DefaultPasswordPrefix));
    // The settings' prefix; missing or blank reads as the built-in one.
    static QString PasswordPrefix(const AppSettings& settings);

    const WebUiAccess& Access() const { return *m_access; }
    // How long a request waits for the UI thread before it answers 503.
    std::chrono::milliseconds UiBound{10'000};

    // The port the setting asks for: 8080 for 0 or less, else 1024..65535.
    static qint32 ClampPort(qint32 setting);

    bool IsListening() const { return m_listener != nullptr; }
    // Port and LAN choice of the last successful start; port 0 when off.
    qint32 Port() const { return m_port; }
    bool AllowLan() const { return m_allowLan; }
    // The local address the listener is bound to; empty when off.
    QString BoundAddress() const;
    // Connections being served now, in all or at one stage.
    int OpenConnections() const;
    int OpenConnections(WebUiStage stage) const;
    // Why the last start could not even try to listen (the module could not
    // be loaded); empty otherwise.
    const QString& Problem() const { return m_problem; }

    // The addresses that stand for "all interfaces", tried in order
    // (dual-stack IPv6 first). Tests put loopback addresses here.
    QStringList AllInterfaceAddresses{QStringLiteral("::"), QStringLiteral("0.0.0.0")};

    // How long a connection may take to send its request's head, and a
    // request without a session its body; a slow or idle client holds a
    // connection no longer. Tests change them.
    WebUiBounds Bounds;

    // Connections served at once, and from one address. When either is
    // reached, the oldest connection still waiting on a client without a
    // session (for a head, a sign-in's body, or the rest of a refused request)
    // is dropped for the new one; with none such, the new one is closed.
    static constexpr int MaxConnections = 256;
    static constexpr int MaxPerAddress = 32;
    // The largest body of a request without a session: a sign-in needs little.
    // A larger declared length is refused before any of the body is read.
    static constexpr std::uint64_t SignInBodyLimit = 4 * 1024;
    // The largest body of a signed-in request.
    static constexpr std::uint64_t BodyLimit = 1024 * 1024;
    // How long Stop waits for the connection threads.
    static constexpr std::chrono::seconds StopBound{5};

private:
    void Start(qint32 port, bool allowLan);

    DownloadManager& m_manager;
    // Credentials and sessions; they outlive a restart of the listener.
    std::shared_ptr<WebUiAccess> m_access;

    std::unique_ptr<WebUiListener> m_listener;
    QString m_problem;
    qint32 m_port = 0;
    bool m_allowLan = false;
    QMetaObject::Connection m_onSettings;
    QMetaObject::Connection m_onShutdown;
};

} // namespace Tarnfetch::Core
