#pragma once

#include <QString>

namespace Tarnfetch::Core {

// Safe file names, and unique target names: a name is taken when a file, its
// ".zevpart" part file, a folder (any directory entry) of that name exists, or
// another download of this process has reserved it.
class FileNames {
public:
    static QString Sanitize(const QString& name);
    static void Reserve(const QString& folder, const QString& name);
    static void Release(const QString& folder, const QString& name);
    // The first free variant of the sanitised name in folder, reserved before it
    // is returned; the file name only. Throws ArgumentError when folder is null.
    static QString ReserveUnique(const QString& folder, const QString& name);
    static bool IsReserved(const QString& folder, const QString& name);
};

// Removes a downloaded file, to the trash or for good.
class DownloadedFileDeletion {
public:
    static void Delete(const QString& path, bool permanently);
    // Removes path only when it is a regular file inside folder reached through
    // real folders: a symbolic link anywhere below folder stops it. Returns
    // whether it removed the file.
    static bool DeleteInside(const QString& path, const QString& folder, bool permanently);
};

} // namespace Tarnfetch::Core
