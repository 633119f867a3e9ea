#pragma once

// The record of an install over the program folder, written in that folder
// before anything in it changes, so that whatever stops the install (a
// failure, a kill, a power loss) the program that starts next is whole: the
// old one, or the new one once the record says the install finished.
//
// An install writes each new file complete under a temporary name beside its
// target, then gives every file it replaces a backup name (a second link to
// the same file), then renames the new files over their targets, and only
// then marks the record installed. Which of those steps a file had reached
// follows from the names present, so one roll-back serves every point of
// interruption. Every name is reached from its folder's descriptor, never
// through a link.

#include "platform/UnixSocket.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace Tarnfetch {

// One name beneath dir, never through a link; -1 and errno on failure.
int OpenBeneath(int dir, const QByteArray& name, int flags);
// The folder of the names beneath root; not valid when one is missing or no folder.
Platform::FileDescriptor OpenFolderBeneath(int root, const QStringList& names);

// One file of an install.
struct InstallEntry {
    // The folders beneath the program folder, and the file's name in the last.
    QStringList Folder;
    QByteArray Name;
    // The new file's name while it is written.
    QByteArray Temporary;
    // The replaced file's second name; empty when the file is new.
    QByteArray Backup;

    QString Relative() const;
};

class InstallJournal {
public:
    static constexpr const char* FileName = "tarnfetch-install.zev-journal";

    // Installed: every new file is in place, and the backups wait for the new
    // program to start.
    bool Installed = false;
    QList<InstallEntry> Entries;
    // Folders the install makes, parents first, as paths beneath the program folder.
    QStringList MadeFolders;

    // Replaces the record in the program folder, whole or not at all, and on
    // disk before it returns. Throws IoError.
    void Save(int program) const;
    // The record in the program folder; nothing when there is none (or it
    // cannot be read, which only a damaged disk brings).
    static std::optional<InstallJournal> Load(int program);
    // Whether the program folder holds a record.
    static bool Exists(int program);

    // Puts back every file as it was before the install, from whatever step
    // it stopped at, and then drops the record. False when some step failed:
    // the record stays for the next try.
    bool RollBack(int program) const;
    // After the new program has started: drops the backups, then the record.
    void Finish(int program) const;

    // Waits up to bound for the program folder's install lock (an install
    // holds it from start to end); false when it stays taken. The lock goes
    // with the descriptor.
    static bool Lock(int program, std::chrono::milliseconds bound);
};

} // namespace Tarnfetch
