/*
 * Clears up after an update: ends the process that ran before, rolls back an install that was cut
 * short, and removes replaced files. Recovery and cleanup both take the install lock before they
 * load the journal, so neither acts on an install in progress. A record not marked installed is
 * rolled back by recovery and makes cleanup leave everything alone; one marked installed is passed
 * over by recovery and finished by cleanup.
 */
#include "host/Updater.h"

#include "host/InstallJournal.h"
#include "platform/Executable.h"
#include "platform/ProcessHandle.h"

#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Tarnfetch {

bool Updater::IsProgramOrBackup(const QString& candidate, const QString& program)
{
    // An unknown program path matches nothing, not even an empty candidate.
    if (program.isEmpty()) return false;
    if (candidate == program) return true;
    // program + "." + 8 hex digits + ".zev-old"
    const QString suffix = QStringLiteral(".zev-old");
    // The 9 is the dot and its 8 digits: for "/opt/a", "/opt/a.1f2e3d4c.zev-old" has 6 + 9 + 8 =
    // 23 characters. The length is checked first, so the indexes below stay in range.
    if (candidate.size() != program.size() + 9 + suffix.size()) return false;
    if (!candidate.startsWith(program) || !candidate.endsWith(suffix) || candidate[program.size()] != u'.') return false;
    for (qsizetype i = program.size() + 1; i < program.size() + 9; ++i) {
        const char16_t c = candidate[i].unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
    }
    return true;
}

void Updater::WaitForPreviousProcess(const QString& processId, std::chrono::milliseconds timeout)
{
    bool ok = false;
    const qlonglong id = processId.trimmed().toLongLong(&ok);
    // Checked before the cast to pid_t, which could turn a larger number into another process's
    // id.
    if (!ok || id <= 0 || id > std::numeric_limits<pid_t>::max()) return;
    const auto process = Platform::ProcessHandle::Open(pid_t(id));
    if (!process) return;
    // Who it is must be read while it runs: a pidfd keeps the id from being reused.
    const auto owner = process->Owner();
    const auto exe = process->Executable();
    // It ran as the launcher's application, or as the program itself.
    const bool ours = owner == ::getuid() && exe &&
                      (IsProgramOrBackup(*exe, Platform::Executable::Path()) ||
                       IsProgramOrBackup(*exe, Platform::Executable::AppPath()));
    // Every process that could be opened is waited for, but only one of this user that ran this
    // program is killed when the time is up.
    if (process->WaitForExit(timeout)) return;
    if (ours) process->Kill();
}

namespace {

void CleanupFolder(int dirFd, uid_t self, int depth)
{
    // Takes ownership of dirFd.
    DIR* dir = ::fdopendir(dirFd);
    // A failed fdopendir does not take the descriptor, so it is closed here; otherwise closedir
    // does it.
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Following ".." would lead the sweep out of the folder.
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        struct stat st;
        // A link is judged as itself, so it is neither folder nor regular file below and stays.
        // Other users' entries stay too.
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != self) continue;
        if (S_ISDIR(st.st_mode)) {
            // Each level keeps a descriptor open and a stack frame in use, so the depth is
            // bounded.
            if (depth >= 64) continue;
            const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) CleanupFolder(sub, self, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            const std::size_t n = std::strlen(name);
            // Something must come before the suffix: "a.zev-old" goes, a file named just
            // ".zev-old" stays.
            if (n > 8 && std::strcmp(name + n - 8, ".zev-old") == 0) ::unlinkat(::dirfd(dir), name, 0);
        }
    }
    ::closedir(dir);
}

} // namespace

void Updater::CleanupOldFilesIn(const QString& folder)
{
    const Platform::FileDescriptor fd(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0 || st.st_uid != ::getuid()) return;
    // Not while an install runs: its backups are what a roll-back needs.
    if (!InstallJournal::Lock(fd.Get(), std::chrono::minutes(1))) return;
    // Finish needs a record that is marked installed. Any other record, even an unreadable one,
    // ends the cleanup, since the sweep would delete the backups.
    if (const auto journal = InstallJournal::Load(fd.Get()); journal && journal->Installed) journal->Finish(fd.Get());
    else if (InstallJournal::Exists(fd.Get())) return;
    // CleanupFolder closes the descriptor it gets, so it gets a duplicate; fd keeps the install
    // lock until the sweep is over.
    CleanupFolder(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0), ::getuid(), 0);
}

void Updater::RecoverInterruptedInstall(char** argv, std::chrono::milliseconds bound)
{
    const QByteArray self = Platform::Executable::RawPath();
    if (self.isEmpty()) return;
    // "/opt/t/app" gives "/opt/t/".
    const Platform::FileDescriptor folder(
        ::open(self.left(self.lastIndexOf('/') + 1).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // One look at a start without an install behind it.
    if (!folder.Valid() || !InstallJournal::Exists(folder.Get())) return;
    struct stat st;
    if (::fstat(folder.Get(), &st) != 0 || st.st_uid != ::getuid()) return;
    if (!InstallJournal::Lock(folder.Get(), bound)) return;
    // Loaded only under the lock: an install may have finished or dropped its record since the
    // look above.
    const auto journal = InstallJournal::Load(folder.Get());
    if (!journal || journal->Installed || !journal->RollBack(folder.Get())) return;
    // This process may be a new file that the roll-back has just replaced
    // with the old one: the old one runs instead, so no mix of the two does.
    struct stat running, now;
    // /proc/self/exe leads to the file this process runs even after its name went to another; the
    // path leads to the file that has the name now.
    if (::stat("/proc/self/exe", &running) != 0 || ::stat(self.constData(), &now) != 0) return;
    // Same device and inode mean the roll-back left this program's file in place, so the start
    // goes on.
    if (running.st_dev == now.st_dev && running.st_ino == now.st_ino) return;
    ::flock(folder.Get(), LOCK_UN);
    ::execv(self.constData(), argv);
}

void Updater::CleanupOldFiles()
{
    const QString program = Platform::Executable::Path();
    if (program.isEmpty()) return;
    const QString folder = QFileInfo(program).absolutePath();
    // The thread may wait a minute for the lock without holding up the start. It owns a copy of
    // the folder because it outlives this call.
    std::thread([folder] { CleanupOldFilesIn(folder); }).detach();
}

} // namespace Tarnfetch
