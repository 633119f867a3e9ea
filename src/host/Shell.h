#pragma once

// The program's contacts with the desktop: start at login, the .torrent and
// magnet handler entry, opening files and folders, the browsers' store pages.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Tarnfetch {

class Shell {
public:
    static constexpr const char* DesktopFileName = "tarnfetch.desktop";
    static constexpr const char* MimeTypes = "application/x-bittorrent;x-scheme-handler/magnet;";

    // The autostart entry exists with a command.
    static bool IsStartupRegistered();
    // Writes or removes the autostart entry that starts the program with
    // "--startup". Throws InvalidOperationError for an unusable path (empty,
    // the dynamic loader, control characters, not UTF-8) and IoError.
    static void SetStartupRegistration(bool enable, const QString& executable);

    // Writes the handler entry for .torrent files and magnet links when it
    // changed, then refreshes the desktop database, and installs the icon.
    // What the desktop opens those types with stays as it was: a default the
    // new entry would outrank is written into the user's mimeapps.list.
    // Throws InvalidOperationError and IoError.
    static void RegisterAssociations();
    // What `xdg-mime query default` names for the type; empty when nothing or it fails.
    static QString DefaultFor(const QString& mimeType);
    // The user's mimeapps.list names a default for the type.
    static bool UserChoseDefault(const QString& mimeType);
    // The program's icon in the user's hicolor theme, as "Icon=tarnfetch" names it.
    static void InstallIcons();
    // Makes the program the default for both types, on the user's request.
    static void MakeDefaultHandler();

    // Never throw.
    static void Open(const QString& target);
    static void ShowInFolder(const QString& path, const QString& folder);

    static bool OpenChromeExtension();
    static bool OpenEdgeExtension();
    static bool OpenFirefoxExtension();
    static bool OpenInBrowser(const QString& link, const QStringList& names);
    // The full path of the executable on PATH, or empty.
    static QString FindBrowser(const QString& name);

    static QString AutostartFile();
    static QString ApplicationsFolder();
    static QString HandlerFile();
    // The entries' texts for a program path; throw InvalidOperationError.
    static QString HandlerEntry(const QByteArray& executable);
    static QString AutostartEntry(const QByteArray& executable);

    // Replaces the file atomically unless it already holds exactly these
    // bytes; true when it wrote. Throws IoError.
    static bool ReplaceIfChanged(const QString& path, const QByteArray& utf8);
};

} // namespace Tarnfetch
