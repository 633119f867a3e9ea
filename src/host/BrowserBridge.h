#pragma once

// The browser extension's native-messaging host (one framed request in, one
// framed reply out) and the host manifests the browsers look for.

#include "core/model/Records.h"

#include <QByteArray>
#include <QObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace Tarnfetch {

class BrowserBridge {
public:
    static constexpr const char* HostName = "com.zentu.zevtf";
    static constexpr qint64 MaxRequestBytes = qint64(64) << 20;
    // The browsers refuse a larger message from a host.
    static constexpr qint64 MaxReplyBytes = qint64(1) << 20;

    // Hands a "download" message's links over; true when the running
    // instance took them.
    using Deliver = std::function<bool(const QList<Core::LinkRequest>&)>;

    static bool IsNativeHostLaunch(const QStringList& arguments);

    // The whole host on this process's stdin and stdout. From its first step
    // on, fd 1 points at stderr and only frames reach the real stdout.
    static int RunNativeHost();
    static int RunNativeHost(int input, int output, const Deliver& deliver);

    // The request's text, or nothing when no valid frame arrives.
    static std::optional<QString> ReadMessage(int fd);
    static std::optional<QByteArray> ReadExactly(int fd, qint64 count);
    static bool WriteMessage(int fd, const QString& text);

    // The reply to one request. Throws on malformed JSON and failures
    // while handling.
    static QString Handle(const QString& request, const Deliver& deliver);
    static QString Answer(bool ok, const std::optional<QString>& error, const std::optional<QStringList>& extensions);

    // Writes the two manifests into the data folder and copies the matching
    // one into every browser's per-user host folder that exists. Throws
    // IoError when the data folder cannot be made.
    static void Register();
    // Registers again whenever the folders the browsers' profiles live in
    // change, so that a browser installed while the program runs gets its
    // manifest at once. The watch lives as long as parent.
    static void RegisterWhenBrowsersAppear(QObject* parent);
    static QString Manifest(const QString& executable, const QString& listName, const QStringList& values);
    // False when the file already held the text (nothing written) or the
    // write failed.
    static bool WriteIfChanged(const QString& path, const QString& text);

    // The folders under $XDG_CONFIG_HOME of the Chromium-family browsers.
    static const QStringList ChromiumHostRoots;
    static const QStringList ChromiumOrigins;
    static QString FirefoxAddonId();
    static QString Version();
};

} // namespace Tarnfetch
