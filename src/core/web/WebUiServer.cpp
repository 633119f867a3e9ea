/*
 * Keeps at most one web listener running, in line with the manager's settings. The constructor
 * subscribes to the manager's signals and syncs once; each sync hands fresh credentials to the
 * shared access object, then leaves the listener alone, stops it or replaces it. Start loads the
 * module and binds an address, and Stop joins the listener's threads before letting it go.
 */
#include "core/web/WebUiServer.h"

#include "core/engine/DownloadManager.h"
#include "core/model/Errors.h"

#include <algorithm>
#include <openssl/sha.h>

namespace Tarnfetch::Core {

WebUiServer::WebUiServer(DownloadManager& manager)
    : m_manager(manager), m_access(std::make_shared<WebUiAccess>(manager.Engine().Clock.UtcNow))
{
    m_onSettings = QObject::connect(&manager, &DownloadManager::SettingsApplied, [this] { SyncWithSettings(); });
    m_onShutdown = QObject::connect(&manager, &DownloadManager::ShutdownStarted, [this] { Stop(); });
    SyncWithSettings();
}

QString WebUiServer::PasswordPrefix(const AppSettings& settings)
{
    // Blankness is judged on trimmed text, but the prefix is returned as it stands: spaces around
    // it are part of what gets hashed.
    const Text& prefix = settings.WebUiPasswordPrefix;
    return prefix && !prefix->trimmed().isEmpty() ? *prefix : QString::fromLatin1(DefaultPasswordPrefix);
}

Text WebUiServer::HashPassword(const Text& password, const QString& prefix)
{
    if (!password || password->isEmpty()) return std::nullopt;
    const QByteArray bytes = (prefix + *password).toUtf8();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()), digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex().toUpper());
}

WebUiServer::~WebUiServer()
{
    // Both handlers capture this and were connected without a receiver object, so Qt would not
    // drop them by itself when the server goes.
    QObject::disconnect(m_onSettings);
    QObject::disconnect(m_onShutdown);
    Stop();
}

qint32 WebUiServer::ClampPort(qint32 setting)
{
    if (setting <= 0) return 8080;
    // A setting of 80 becomes 1024, and 70000 becomes 65535.
    return std::clamp(setting, 1024, 65535);
}

QString WebUiServer::BoundAddress() const { return m_listener ? m_listener->Address() : QString(); }

int WebUiServer::OpenConnections() const { return m_listener ? m_listener->OpenConnections() : 0; }

int WebUiServer::OpenConnections(WebUiStage stage) const
{
    return m_listener ? m_listener->OpenConnections(stage) : 0;
}

void WebUiServer::SyncWithSettings()
{
    try {
        const AppSettings& settings = m_manager.Settings;
        // Request threads see only this copy, never the live settings.
        m_access->Update({settings.WebUiUsername.value_or(QStringLiteral("admin")),
                          settings.WebUiPasswordHash.value_or(QString()).trimmed(), PasswordPrefix(settings),
                          settings.WebUiAllowLan});
        if (!settings.WebUiEnabled) {
            Stop();
            return;
        }
        const qint32 port = ClampPort(settings.WebUiPort);
        // New credentials alone need no restart, as the running listener shares m_access; open
        // connections then survive the sync.
        if (m_listener && port == m_port && settings.WebUiAllowLan == m_allowLan) return;
        // The old listener must release its port first: when only the LAN choice changed, the new
        // one binds the same number.
        Stop();
        Start(port, settings.WebUiAllowLan);
    } catch (...) {
        // The server stays as it is; the next sync tries again.
    }
}

void WebUiServer::Start(qint32 port, bool allowLan)
{
    WebUiModule* module = nullptr;
    try {
        module = &WebUiModule::Get();
    } catch (const IoError& e) {
        m_problem = e.Message();
        return;
    }
    m_problem.clear();
    // UiBound is copied here, so a later change takes effect from the next start.
    const WebUiContext context{&m_manager, m_access, {}, UiBound};
    std::unique_ptr<WebUiListener> listener;
    if (allowLan) {
        for (const QString& address : AllInterfaceAddresses)
            if ((listener = module->Listen(address, port, context, Bounds))) break;
    }
    // All interfaces refused (or not asked for): loopback only, else stay off.
    if (!listener) listener = module->Listen(QStringLiteral("127.0.0.1"), port, context, Bounds);
    // No address could be bound: m_listener stays null and the next sync tries again.
    if (!listener) return;
    m_listener = std::move(listener);
    m_port = port;
    m_allowLan = allowLan;
}

void WebUiServer::Stop()
{
    if (m_listener) {
        m_listener->Stop(StopBound);
        m_listener.reset();
    }
    m_port = 0;
}

} // namespace Tarnfetch::Core
