#pragma once

// The two steps of the self-update hand-over that every start runs: waiting
// for the previous process, and removing the backups an install left.

#include <QString>
#include <chrono>

namespace Tarnfetch {

class Updater {
public:
    // "--updated PID": waits up to the time-out for that process to end;
    // then kills it, but only when it is ours and runs this program (or its
    // ".zev-old" backup). A text that is no process id does nothing.
    static void WaitForPreviousProcess(const QString& processId,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Starts removing "*.zev-old" files under the program's folder in the
    // background and returns at once.
    static void CleanupOldFiles();
    // The removal itself: regular files of ours only, no symbolic link
    // followed, no folder entered that is not ours.
    static void CleanupOldFilesIn(const QString& folder);

    // True for the program's path, or its backup: the path, ".", eight
    // hexadecimal digits and ".zev-old".
    static bool IsProgramOrBackup(const QString& candidate, const QString& program);
};

} // namespace Tarnfetch
