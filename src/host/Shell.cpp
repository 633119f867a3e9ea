/*
 * Ties the program to the desktop through two desktop entries in the user's own folders and
 * through the desktop's tools. An entry's text is built in full first, and a path it cannot hold
 * throws before any file changes; ReplaceIfChanged then writes only when the bytes differ. Making
 * the program the default handler builds on the handler entry, so that is written first.
 * Registering throws on failure, while opening files, folders and links gives up quietly or
 * returns false.
 */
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

// The bound for tools whose end is waited for; programs started through StartDetached have none.
constexpr auto ToolTimeout = std::chrono::seconds(20);

// The Exec value for the program, or a clear failure.
QString ExecFor(const QByteArray& executable, const QString& rest)
{
    if (executable.isEmpty()) throw InvalidOperationError(L::T("The application path is unavailable."));
    QStringDecoder decode(QStringConverter::Utf8);
    const QString path = decode(executable);
    // The error flag is set by the conversion above, so it is read only after it. A byte that is
    // not UTF-8, such as E9 before an ASCII letter, would be decoded to a replacement character
    // and the entry would name another file.
    const auto exec = decode.hasError() ? std::nullopt : Platform::DesktopEntry::ExecValue(path, rest);
    if (!exec)
        throw InvalidOperationError(
            L::F("The application path cannot be written in a desktop entry: {0}", QString::fromUtf8(executable)));
    return *exec;
}

bool StartDetached(const QString& program, const QStringList& arguments)
{
    // True means only that the program started: it is not waited for, so its own failure goes
    // unseen.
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
    // False here, as for a failed call, lets ShowInFolder open the parent folder instead.
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded())} << QString();
    // Blocks the caller for up to 5 s; a time-out comes back as an error message and so gives
    // false.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

bool Shell::ReplaceIfChanged(const QString& path, const QByteArray& utf8)
{
    QFile file(path);
    // The sizes are compared first, so a file of another length is not read. A missing or
    // unreadable file counts as changed and goes on to the write.
    if (file.open(QIODevice::ReadOnly) && file.size() == utf8.size() && file.readAll() == utf8) return false;
    file.close();
    AppPaths::WriteAtomic(path, utf8);
    return true;
}

QString Shell::AutostartFile()
{
    // Usually ~/.config/autostart/tarnfetch.desktop.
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
    // Both values go in with one arg call, so a "%2" inside the program's path is not taken for
    // the second place. "%u" is the entry's field code for a single URL, which the desktop fills
    // in.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tarnfetch\n"
                          "GenericName=Download Manager\n"
                          "Comment=Download BitTorrent files and magnet links with Tarnfetch.\n"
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
    // "--startup" is what tells the program at its next start that the login began it.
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
    // "Exec=" alone has 5 characters and does not count; "TryExec=" does not match, as the line
    // must begin with the key.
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
    // A file that is already gone is the wanted state, so switching off twice succeeds.
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        throw IoError(L::F("Cannot delete {0}: {1}", AutostartFile(), QString::fromLocal8Bit(std::strerror(errno))), errno);
}

void Shell::RegisterAssociations()
{
    // Takes the path as raw bytes, so ExecFor can tell one that is not UTF-8.
    const QString entry = HandlerEntry(Platform::Executable::RawPath());
    // With the entry unchanged there is nothing to refresh, and repeated calls start no tool.
    if (!ReplaceIfChanged(HandlerFile(), entry.toUtf8())) return;
    Platform::SpawnOptions update;
    update.Program = QStringLiteral("update-desktop-database");
    update.Arguments = {ApplicationsFolder()};
    // The result is not looked at: the entry is already written, and a failed refresh does not
    // undo it.
    Platform::Run(update, ToolTimeout);
}

void Shell::MakeDefaultHandler()
{
    // The entry must exist before xdg-mime names it as the default.
    RegisterAssociations();
    Platform::SpawnOptions xdgMime;
    xdgMime.Program = QStringLiteral("xdg-mime");
    xdgMime.Arguments = {QStringLiteral("default"), QLatin1StringView(DesktopFileName),
                         QStringLiteral("application/x-bittorrent"), QStringLiteral("x-scheme-handler/magnet")};
    const Platform::RunResult result = Platform::Run(xdgMime, ToolTimeout);
    // A tool that did not finish counts as failed, as does a nonzero exit code.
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
        // A path that exists wins. When the file manager cannot select "/d/a.iso", its folder "/d"
        // is opened; when the file is gone, the given folder is, if it still exists.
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
    // The order of names is the order of preference. A browser that is not on PATH or fails to
    // start gives way to the next; false means none started.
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
    // The same page as in OpenChromeExtension; only the browsers tried differ.
    return OpenInBrowser(QStringLiteral("https://" TARNFETCH_CHROME_STORE_HOST "/detail/hkmbfoaelpdcjnigkbahpfoemcdljngi"),
                         {QStringLiteral("microsoft-edge-stable"), QStringLiteral("microsoft-edge")});
}

bool Shell::OpenFirefoxExtension()
{
    return OpenInBrowser(QStringLiteral("https://" TARNFETCH_FIREFOX_STORE_HOST "/en-US/firefox/addon/tarnfetch/"),
                         {QStringLiteral("firefox"), QStringLiteral("firefox-esr")});
}

} // namespace Tarnfetch
