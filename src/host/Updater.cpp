#include "host/Updater.h"

#include "platform/Executable.h"
#include "platform/ProcessHandle.h"

#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Tarnfetch {

bool Updater::IsProgramOrBackup(const QString& candidate, const QString& program)
{
    if (program.isEmpty()) return false;
    if (candidate == program) return true;
    // program + "." + 8 hex digits + ".zev-old"
    const QString suffix = QStringLiteral(".zev-old");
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
    if (process->WaitForExit(timeout)) return;
    if (ours) process->Kill();
}

namespace {

void CleanupFolder(int dirFd, uid_t self, int depth)
{
    // Takes ownership of dirFd.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != self) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= 64) continue;
            const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) CleanupFolder(sub, self, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            const std::size_t n = std::strlen(name);
            if (n > 8 && std::strcmp(name + n - 8, ".zev-old") == 0) ::unlinkat(::dirfd(dir), name, 0);
        }
    }
    ::closedir(dir);
}

} // namespace

void Updater::CleanupOldFilesIn(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
        ::close(fd);
        return;
    }
    CleanupFolder(fd, ::getuid(), 0);
}

void Updater::CleanupOldFiles()
{
    const QString program = Platform::Executable::Path();
    if (program.isEmpty()) return;
    const QString folder = QFileInfo(program).absolutePath();
    std::thread([folder] { CleanupOldFilesIn(folder); }).detach();
}

} // namespace Tarnfetch
