#include "host/Shell.h"

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "platform/DesktopEntry.h"
#include "platform/Executable.h"
#include "platform/Spawn.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Tarnfetch {

using namespace Core;

namespace {

constexpr auto ToolTimeout = std::chrono::seconds(20);

// The Exec value for the program, or a clear failure.
QString ExecFor(const QByteArray& executable, const QString& rest)
{
    if (executable.isEmpty()) throw InvalidOperationError(L::T("The application path is unavailable."));
    QStringDecoder decode(QStringConverter::Utf8);
    const QString path = decode(executable);
    const auto exec = decode.hasError() ? std::nullopt : Platform::DesktopEntry::ExecValue(path, rest);
    if (!exec)
        throw InvalidOperationError(
            L::F("The application path cannot be written in a desktop entry: {0}", QString::fromUtf8(executable)));
    return *exec;
}

bool StartDetached(const QString& program, const QStringList& arguments)
{
    try {
        Platform::SpawnOptions options;
        options.Program = program;
        options.Arguments = arguments;
        Platform::Spawn(options).Detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool ShowItemsOverDBus(const QString& path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded())} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

bool Shell::ReplaceIfChanged(const QString& path, const QByteArray& utf8)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.size() == utf8.size() && file.readAll() == utf8) return false;
    file.close();
    AppPaths::WriteAtomic(path, utf8);
    return true;
}

QString Shell::AutostartFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + QLatin1StringView(DesktopFileName);
}

QString Shell::ApplicationsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications");
}

QString Shell::HandlerFile() { return ApplicationsFolder() + u'/' + QLatin1StringView(DesktopFileName); }

QString Shell::HandlerEntry(const QByteArray& executable)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tarnfetch\n"
                          "GenericName=Download Manager\n"
                          "Comment=Download BitTorrent files and magnet links with Tarnfetch.\n"
                          "Icon=tarnfetch\n"
                          "Exec=%1\n"
                          "Terminal=false\n"
                          "MimeType=%2\n"
                          "Categories=Network;FileTransfer;\n")
        .arg(ExecFor(executable, QStringLiteral("%u")), QLatin1StringView(MimeTypes));
}

QString Shell::AutostartEntry(const QByteArray& executable)
{
    // Started through the loader, the path would name the loader, not us.
    if (QFileInfo(QString::fromUtf8(executable)).fileName().startsWith(QLatin1StringView("ld-linux")))
        throw InvalidOperationError(L::T("The application path is unavailable."));
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tarnfetch\n"
                          "Exec=%1\n"
                          "Terminal=false\n")
        .arg(ExecFor(executable, QStringLiteral("--startup")));
}

bool Shell::IsStartupRegistered()
{
    QFile file(AutostartFile());
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("Exec=") && line.size() > 5) return true;
    return false;
}

void Shell::SetStartupRegistration(bool enable, const QString& executable)
{
    if (enable) {
        ReplaceIfChanged(AutostartFile(), AutostartEntry(QFile::encodeName(executable)).toUtf8());
        return;
    }
    const QByteArray path = QFile::encodeName(AutostartFile());
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        throw IoError(L::F("Cannot delete {0}: {1}", AutostartFile(), QString::fromLocal8Bit(std::strerror(errno))), errno);
}

QString Shell::DefaultFor(const QString& mimeType)
{
    Platform::SpawnOptions query;
    query.Program = QStringLiteral("xdg-mime");
    query.Arguments = {QStringLiteral("query"), QStringLiteral("default"), mimeType};
    query.CaptureOutput = true;
    const Platform::RunResult result = Platform::Run(query, ToolTimeout);
    if (!result.Finished || result.ExitCode != 0) return {};
    // The output holds stderr too: only a desktop file's name counts.
    for (const QByteArray& line : result.Output.split('\n'))
        if (line.trimmed().endsWith(".desktop")) return QString::fromUtf8(line.trimmed());
    return {};
}

bool Shell::UserChoseDefault(const QString& mimeType)
{
    QFile file(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/mimeapps.list"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    bool defaults = false;
    const QByteArray key = mimeType.toUtf8() + '=';
    for (QByteArray line : file.readAll().split('\n')) {
        line = line.trimmed();
        if (line.startsWith('[')) defaults = line == "[Default Applications]";
        else if (defaults && line.startsWith(key) && line.size() > key.size()) return true;
    }
    return false;
}

void Shell::InstallIcons()
{
    const QString root =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/icons/hicolor/");
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        QFile icon(QStringLiteral(":/shell/app-%1.png").arg(size));
        if (!icon.open(QIODevice::ReadOnly)) continue;
        const QString folder = root + QStringLiteral("%1x%1/apps").arg(size);
        QDir().mkpath(folder);
        ReplaceIfChanged(folder + QStringLiteral("/tarnfetch.png"), icon.readAll());
    }
}

void Shell::RegisterAssociations()
{
    const QString entry = HandlerEntry(Platform::Executable::RawPath());
    InstallIcons();
    {
        QFile file(HandlerFile());
        if (file.open(QIODevice::ReadOnly) && file.readAll() == entry.toUtf8()) return;
    }
    // The user's own mimeinfo.cache outranks the system's: once the database
    // lists us, the desktop would open these types with Tarnfetch. Whatever
    // they open with now stays the default; only "Set as default" changes it.
    const QStringList types = QString::fromLatin1(MimeTypes).split(u';', Qt::SkipEmptyParts);
    QStringList before;
    for (const QString& type : types) before << DefaultFor(type);
    ReplaceIfChanged(HandlerFile(), entry.toUtf8());
    Platform::SpawnOptions update;
    update.Program = QStringLiteral("update-desktop-database");
    update.Arguments = {ApplicationsFolder()};
    Platform::Run(update, ToolTimeout);
    for (qsizetype i = 0; i < types.size(); ++i) {
        const QString& kept = before[i];
        // A choice of the user's own stays as it is, even one whose entry is gone.
        if (kept.isEmpty() || kept == QLatin1StringView(DesktopFileName) || UserChoseDefault(types[i]) ||
            DefaultFor(types[i]) == kept)
            continue;
        Platform::SpawnOptions pin;
        pin.Program = QStringLiteral("xdg-mime");
        pin.Arguments = {QStringLiteral("default"), kept, types[i]};
        Platform::Run(pin, ToolTimeout);
    }
}

void Shell::MakeDefaultHandler()
{
    RegisterAssociations();
    Platform::SpawnOptions xdgMime;
    xdgMime.Program = QStringLiteral("xdg-mime");
    xdgMime.Arguments = {QStringLiteral("default"), QLatin1StringView(DesktopFileName),
                         QStringLiteral("application/x-bittorrent"), QStringLiteral("x-scheme-handler/magnet")};
    const Platform::RunResult result = Platform::Run(xdgMime, ToolTimeout);
    if (!result.Finished || result.ExitCode != 0)
        throw IoError(L::T("Could not make Tarnfetch the default app for .torrent files and magnet links."));
}

void Shell::Open(const QString& target)
{
    if (target.isEmpty()) return;
    StartDetached(QStringLiteral("xdg-open"), {target});
}

void Shell::ShowInFolder(const QString& path, const QString& folder)
{
    try {
        if (!path.isEmpty() && QFileInfo::exists(path)) {
            if (!ShowItemsOverDBus(QFileInfo(path).absoluteFilePath())) Open(QFileInfo(path).absolutePath());
        } else if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
            Open(folder);
        }
    } catch (...) {
        // Nothing opens, which the user sees; there is nothing to undo.
    }
}

QString Shell::FindBrowser(const QString& name) { return Platform::FindOnPath(name); }

bool Shell::OpenInBrowser(const QString& link, const QStringList& names)
{
    for (const QString& name : names) {
        const QString path = FindBrowser(name);
        if (!path.isEmpty() && StartDetached(path, {link})) return true;
    }
    return false;
}

bool Shell::OpenChromeExtension()
{
    return OpenInBrowser(QStringLiteral("https://" TARNFETCH_CHROME_STORE_HOST "/detail/hkmbfoaelpdcjnigkbahpfoemcdljngi"),
                         {QStringLiteral("google-chrome-stable"), QStringLiteral("google-chrome"), QStringLiteral("chromium")});
}

bool Shell::OpenEdgeExtension()
{
    return OpenInBrowser(QStringLiteral("https://" TARNFETCH_CHROME_STORE_HOST "/detail/hkmbfoaelpdcjnigkbahpfoemcdljngi"),
                         {QStringLiteral("microsoft-edge-stable"), QStringLiteral("microsoft-edge")});
}

bool Shell::OpenFirefoxExtension()
{
    return OpenInBrowser(QStringLiteral("https://" TARNFETCH_FIREFOX_STORE_HOST "/en-US/firefox/addon/tarnfetch/"),
                         {QStringLiteral("firefox"), QStringLiteral("firefox-esr")});
}

} // namespace Tarnfetch
