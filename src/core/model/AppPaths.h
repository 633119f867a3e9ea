#pragma once

#include "core/model/AppSettings.h"

#include <QString>

namespace Tarnfetch::Core {

// Where the program keeps its own files, atomic replacement of a file, and
// loading and saving "settings.json".
class AppPaths {
public:
    // Chooses the data folder before its first use (headless tools, tests).
    // Throws ArgumentError once the paths have been computed.
    static void SetDataDirOverride(const QString& dir);

    // $XDG_DATA_HOME/Tarnfetch, after moving an earlier "Tarnloader" folder
    // there when only that one exists. Creates nothing. DataDir calls it once.
    static QString GetOrCreateDataDir();

    static QString DataDir();
    static QString DownloadsFile();
    static QString SettingsFile();
    static QString TorrentCacheDir();
    static QString TorrentsDir();
    static QString ToolsDir();
    static QString CookiesDir();
    static QString DefaultDownloadFolder();

    // Writes text as UTF-8 to path + ".tmp", flushes it, and renames it over
    // path. Creates the folder (0700 for the data folder) and the file (0600).
    // Writes of one path are serialised within the process: a second writer
    // waits for the first. Throws IoError.
    static void WriteAtomic(const QString& path, const QByteArray& utf8);
    static void WriteAtomic(const QString& path, const QString& text);

    // Never fails; defaults (repaired) when the file is missing or unreadable.
    // A file that cannot be parsed is first kept as "settings.json.bad".
    static AppSettings LoadSettings();
    // Never throws; false when the file kept its previous content.
    static bool SaveSettings(const AppSettings& settings);

    // The repairs LoadSettings applies, in order. uiLanguage is the two-letter
    // code of the user interface's language.
    static void RepairSettings(AppSettings& settings, const QString& uiLanguage);

    // Forgets the computed paths and the override, so that the next use
    // computes them again from the environment. For tests only.
    static void ResetForTesting();
};

} // namespace Tarnfetch::Core
