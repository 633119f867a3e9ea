// The host manifests: written at start and again when a browser appears.
// Apart from the native-messaging host itself, which the launcher builds in.

#include "host/BrowserBridge.h"

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "host/Shell.h"
#include "platform/Executable.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QStandardPaths>

namespace Tarnfetch {

using namespace Core;

const QStringList BrowserBridge::ChromiumHostRoots = {
    QStringLiteral("google-chrome"), QStringLiteral("chromium"), QStringLiteral("microsoft-edge"),
    QStringLiteral("BraveSoftware/Brave-Browser"), QStringLiteral("vivaldi")};

bool BrowserBridge::WriteIfChanged(const QString& path, const QString& text)
{
    try {
        return Shell::ReplaceIfChanged(path, text.toUtf8());
    } catch (const Error&) {
        return false;
    }
}

void BrowserBridge::Register()
{
    const QString executable = Platform::Executable::Path();
    if (executable.isEmpty()) return;
    const QString folder = AppPaths::DataDir() + QStringLiteral("/native-host");
    if (!QDir().mkpath(folder)) throw IoError(L::F("Cannot create the folder {0}.", folder));
    const QString chromium = Manifest(executable, QStringLiteral("allowed_origins"), ChromiumOrigins);
    const QString firefox = Manifest(executable, QStringLiteral("allowed_extensions"), {FirefoxAddonId()});
    WriteIfChanged(folder + QStringLiteral("/chromium.json"), chromium);
    WriteIfChanged(folder + QStringLiteral("/firefox.json"), firefox);

    const QString fileName = QLatin1StringView(HostName) + QStringLiteral(".json");
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // Only browsers that have a profile here; the others are not installed for this user.
    for (const QString& root : ChromiumHostRoots) {
        const QString browser = config + u'/' + root;
        if (QFileInfo(browser).isDir()) WriteIfChanged(browser + QStringLiteral("/NativeMessagingHosts/") + fileName, chromium);
    }
    const QString mozilla = QDir::homePath() + QStringLiteral("/.mozilla");
    if (QFileInfo(mozilla).isDir()) WriteIfChanged(mozilla + QStringLiteral("/native-messaging-hosts/") + fileName, firefox);
}

void BrowserBridge::RegisterWhenBrowsersAppear(QObject* parent)
{
    auto* watcher = new QFileSystemWatcher(parent);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // A Chromium-type browser's first start makes its folder in the config
    // folder (Brave one level down); Firefox makes ~/.mozilla.
    QStringList folders{config, config + QStringLiteral("/BraveSoftware"), QDir::homePath()};
    folders.removeIf([](const QString& f) { return !QFileInfo(f).isDir(); });
    if (!folders.isEmpty()) watcher->addPaths(folders);
    QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, watcher, [watcher, config] {
        const QString brave = config + QStringLiteral("/BraveSoftware");
        if (QFileInfo(brave).isDir() && !watcher->directories().contains(brave)) watcher->addPath(brave);
        try {
            Register();
        } catch (...) {
            // Tried again at the next change or start.
        }
    });
}

} // namespace Tarnfetch
