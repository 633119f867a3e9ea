#pragma once

#include "core/model/Records.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <stop_token>

namespace Tarnfetch::Core {

class DownloadItem;

// The system steps behind a move without replacing, each answering 0 or an
// errno value. Tests put their own to play a file system that refuses a step
// or a source on another device; a null member means the system's own. The
// engine context holds the program's.
struct StorageSteps {
    int (*RenameNoReplace)(const char* from, const char* to) = nullptr;
    int (*Link)(const char* from, const char* to) = nullptr;
    // Gives an unnamed file (TemporaryStorage::OpenUnnamed) its name.
    int (*LinkUnnamed)(int fd, const char* to) = nullptr;
};

// Where an HTTP or media download keeps its unfinished data: beside the final
// file (direct write) or in a workspace of its own under a temporary root.
// Moves partial data between the two, publishes finished files without ever
// replacing an existing one, and names transient files.
//
// Every operation is a plain blocking function for a worker thread; none
// takes a lock of its own. Failures are IoError (with errno where the system
// failed) and OperationCanceled.
class TemporaryStorage {
public:
    using Steps = StorageSteps;

    // The temporary root for a folder setting: the trimmed absolute path, or
    // for a blank setting the private per-user folder $XDG_CACHE_HOME/Tarnfetch
    // (created 0700; refused when it is a symbolic link or not ours).
    // A relative setting fails with "Invalid temporary download folder.".
    static QString Root(const QString& folder);

    // A new path "zevtf_" + 32 hex digits + extension in the temporary root of
    // folder, creating the root when missing. A "." is put in front of an
    // extension without one; a blank extension is left out.
    static QString NewTransientPath(const QString& folder, const QString& extension);

    // (WorkingFolder, else Folder) / FileName + ".zevpart". Throws IoError
    // (EINVAL) when FileName is not a plain file name.
    static QString PartPath(const DownloadRecord& record);

    // Both made absolute and cleaned, then compared exactly.
    static bool SamePath(const QString& a, const QString& b);

    // Root(folder) / "Tarnfetch" / id. Fails like Root when id is blank, "."
    // or "..", or holds a separator.
    static QString Workspace(const QString& folder, const QString& id);

    // WorkingFolder is set and ends in "Tarnfetch" / Id.
    static bool IsWorkspace(const DownloadRecord& record);

    // The files that hold the download's unfinished data in its current place;
    // symbolic links are never listed.
    static QStringList Files(const DownloadRecord& record);

    // Moves the item's partial data to where this run keeps it: the workspace
    // under temporaryRoot, or the download folder when temporaryRoot is blank.
    // Copies (or on one file system links) everything first, then points the
    // record's WorkingFolder (under the item's lock) at the new place and
    // calls saveList, and only then deletes the old copies. When saveList
    // throws, WorkingFolder is put back and the error passes on.
    static void PrepareAsync(DownloadItem& item, const QString& temporaryRoot,
                             const std::function<void()>& saveList, std::stop_token token, const Steps& steps = {});

    // Puts a finished file at destination: a rename on the same file system,
    // else a safe copy and the source's deletion. Never replaces an existing
    // destination: that fails with IoError code EEXIST, and the caller picks
    // another name.
    static void PublishAsync(const QString& source, const QString& destination, std::stop_token token,
                             const Steps& steps = {});

    // A file without a name in folder, open for writing, or -1 (errno set)
    // where the file system cannot make one. A process that dies before the
    // file is named leaves nothing behind.
    static int OpenUnnamed(const QString& folder);
    // Names a file from OpenUnnamed destination, never replacing anything
    // there: 0, or the errno value (EEXIST: the caller picks another name).
    static int LinkUnnamed(int fd, const QString& destination, const Steps& steps = {});

    // Copies source through destination + ".zevmove-" + 32 hex digits, flushed
    // to disk, then gives it the destination name (replacing an existing file
    // only when overwrite). The temporary copy never outlives the call.
    static void CopySafelyAsync(const QString& source, const QString& destination, bool overwrite,
                                std::stop_token token, const Steps& steps = {});

    // Removes the download's workspace when it is empty; ignores every failure.
    static void CleanupEmptyWorkspace(const DownloadRecord& record);

    // A record whose data waits in the folder it is being moved from
    // (WorkingFolder, not a workspace) may have copies in its new folder from
    // a move cut short; deletes them, so no part file is left that no record
    // names. Ignores every failure.
    static void DropInterruptedMoveCopies(const DownloadRecord& record);

};

} // namespace Tarnfetch::Core
