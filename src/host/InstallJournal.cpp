/*
 * Keeps a record of an install in the program folder so that a broken-off one can be undone. Save
 * replaces the record as a whole, Load accepts it only if every line is well formed, and then
 * either RollBack restores the old files or Finish drops their backups. Both remove the record as
 * their last change, so an interruption leaves it there for another attempt. Folders are reached
 * from the program folder's descriptor one name at a time, without following links.
 */
#include "host/InstallJournal.h"

#include "core/model/Errors.h"
#include "core/model/L.h"
#include "platform/WriteFully.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace Tarnfetch {

using Platform::FileDescriptor;

namespace {

// Load compares this line and the state lines exactly, so changing a text makes records already on
// disk unreadable.
constexpr const char* Header = "Tarnfetch install 1";
constexpr const char* InstallingLine = "installing";
constexpr const char* InstalledLine = "installed";

QByteArray TemporaryFileName() { return QByteArray(InstallJournal::FileName) + ".tmp"; }

// Does not follow links, so a link whose target is missing still counts as an entry.
bool HasEntry(int dir, const QByteArray& name)
{
    struct stat st;
    return ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes name; a name already gone counts as removed.
bool Unlink(int dir, const QByteArray& name) { return ::unlinkat(dir, name.constData(), 0) == 0 || errno == ENOENT; }

// A name of one folder entry as the record holds it: no separator, no "." or "..".
bool IsPlainName(const QByteArray& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0') &&
           name.size() <= 255;
}

// "-" stands for the program folder itself and gives an empty list. Decoding comes before the
// split and the check, so "%2E%2E" is refused just like "..", and "a%20b/c" gives "a b" and "c".
std::optional<QStringList> FolderNames(const QByteArray& encoded)
{
    QStringList names;
    if (encoded == "-") return names;
    for (const QByteArray& part : QByteArray::fromPercentEncoding(encoded).split('/')) {
        if (!IsPlainName(part)) return std::nullopt;
        names.append(QFile::decodeName(part));
    }
    return names;
}

// Spaces become %20, which lets Load split a line at its spaces. The slashes stay readable.
QByteArray EncodeFolder(const QStringList& names)
{
    return names.isEmpty() ? QByteArray("-") : QFile::encodeName(names.join(u'/')).toPercentEncoding("/");
}

} // namespace

int OpenBeneath(int dir, const QByteArray& name, int flags)
{
    // Zeroed because openat2 rejects a non-zero mode when no file is being created.
    open_how how{};
    how.flags = quint64(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, name.constData(), &how, sizeof how);
    // Only a missing system call leads to the fallback; a refusal such as ELOOP goes back to the
    // caller with errno intact.
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    // Older kernels: the names hold no "/" and no "..", so O_NOFOLLOW says the same.
    return ::openat(dir, name.constData(), flags | O_CLOEXEC | O_NOFOLLOW);
}

FileDescriptor OpenFolderBeneath(int root, const QStringList& names)
{
    // Starts from a duplicate, so the result can be closed without closing root. An empty list
    // returns that duplicate.
    FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (const QString& name : names) {
        if (!current.Valid()) break;
        const int next = OpenBeneath(current.Get(), QFile::encodeName(name), O_RDONLY | O_DIRECTORY);
        // The assignment closes the previous folder, which may change errno, and RollBack decides
        // by errno whether a folder is merely absent.
        const int error = errno;
        current = FileDescriptor(next);
        errno = error;
    }
    return current;
}

QString InstallEntry::Relative() const
{
    const QString name = QFile::decodeName(Name);
    return Folder.isEmpty() ? name : Folder.join(u'/') + u'/' + name;
}

// Writes a temporary file, syncs it, renames it over the record and syncs the folder, so a crash
// leaves either the previous record or the new one. An entry without a backup reads like "file lib
// a%20b a.tmp -".
void InstallJournal::Save(int program) const
{
    QByteArray text = QByteArray(Header) + '\n' + (Installed ? InstalledLine : InstallingLine) + '\n';
    for (const QString& folder : MadeFolders) text += "folder " + EncodeFolder(folder.split(u'/')) + '\n';
    for (const InstallEntry& e : Entries) {
        const QByteArray backup = e.Backup.isEmpty() ? QByteArray("-") : e.Backup.toPercentEncoding();
        text += "file " + EncodeFolder(e.Folder) + ' ' + e.Name.toPercentEncoding() + ' ' +
                e.Temporary.toPercentEncoding() + ' ' + backup + '\n';
    }
    const QByteArray temporary = TemporaryFileName();
    // Takes the code as an argument because the unlink inside may overwrite errno. It always
    // throws, so no caller continues after it.
    const auto fail = [&](int code) {
        ::unlinkat(program, temporary.constData(), 0);
        throw Core::IoError(L::F("Cannot install {0}: {1}", QString::fromLatin1(FileName),
                                 QString::fromLocal8Bit(std::strerror(code))),
                            code);
    };
    ::unlinkat(program, temporary.constData(), 0);
    // O_EXCL refuses an existing entry, which is why a leftover temporary file is removed just
    // before.
    FileDescriptor out(
        ::openat(program, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid()) fail(errno);
    if (const int error = Platform::WriteFully(out.Get(), text.constData(), size_t(text.size()))) fail(error);
    if (::fsync(out.Get()) != 0) fail(errno);
    if (::renameat(program, temporary.constData(), program, FileName) != 0 || ::fsync(program) != 0) fail(errno);
}

// A record that Load rejects still counts as existing.
bool InstallJournal::Exists(int program) { return HasEntry(program, FileName); }

std::optional<InstallJournal> InstallJournal::Load(int program)
{
    FileDescriptor in(OpenBeneath(program, FileName, O_RDONLY));
    if (!in.Valid()) return std::nullopt;
    QFile file;
    // QFile does not close a descriptor it was handed; that stays with in, which outlives file.
    if (!file.open(in.Get(), QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = file.read(16 << 20);
    QList<QByteArray> lines = text.split('\n');
    // Save ends each line with a newline, so the last part of the split must be empty; a record
    // cut off within a line fails here. The smallest record, heading and state, gives exactly
    // three parts.
    if (lines.size() < 3 || lines.takeFirst() != Header || !lines.last().isEmpty()) return std::nullopt;
    lines.removeLast();
    InstallJournal journal;
    const QByteArray state = lines.takeFirst();
    if (state == InstalledLine) journal.Installed = true;
    else if (state != InstallingLine) return std::nullopt;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.split(' ');
        // "-" is refused here because the program folder itself is not one to remove.
        if (f.size() == 2 && f[0] == "folder" && f[1] != "-") {
            const auto names = FolderNames(f[1]);
            if (!names) return std::nullopt;
            journal.MadeFolders.append(names->join(u'/'));
        } else if (f.size() == 5 && f[0] == "file") {
            InstallEntry e;
            const auto names = FolderNames(f[1]);
            e.Name = QByteArray::fromPercentEncoding(f[2]);
            e.Temporary = QByteArray::fromPercentEncoding(f[3]);
            if (f[4] != "-") e.Backup = QByteArray::fromPercentEncoding(f[4]);
            if (!names || !IsPlainName(e.Name) || !IsPlainName(e.Temporary) ||
                (!e.Backup.isEmpty() && !IsPlainName(e.Backup)))
                return std::nullopt;
            e.Folder = *names;
            journal.Entries.append(std::move(e));
        } else {
            return std::nullopt;
        }
    }
    return journal;
}

// Works out from the entries on disk how far each file got. The record is deleted only when
// everything succeeded, so a failed run can be repeated: a backup already renamed back is gone and
// its entry is then left alone.
bool InstallJournal::RollBack(int program) const
{
    // In the lines that follow, the operation stands left of "&& whole" so that it still runs
    // after an earlier failure.
    bool whole = true;
    QSet<QStringList> touched;
    for (const InstallEntry& e : Entries) {
        const FileDescriptor folder = OpenFolderBeneath(program, e.Folder);
        // A folder that is not there, or is no folder of ours (a file, a
        // link), holds none of the install's files.
        if (!folder.Valid()) {
            whole = whole && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV);
            continue;
        }
        touched.insert(e.Folder);
        const int dir = folder.Get();
        if (HasEntry(dir, e.Temporary)) {
            // Not renamed over its target yet: the target is still the old file.
            whole = Unlink(dir, e.Temporary) && whole;
            if (!e.Backup.isEmpty()) whole = Unlink(dir, e.Backup) && whole;
        } else if (!e.Backup.isEmpty()) {
            // Renamed over its target once the backup existed; no backup, no rename.
            if (HasEntry(dir, e.Backup))
                whole = ::renameat(dir, e.Backup.constData(), dir, e.Name.constData()) == 0 && whole;
        } else {
            // A new file: in place, or never written.
            whole = Unlink(dir, e.Name) && whole;
        }
    }
    // Backwards, so that with "a" recorded before "a/b" the inner folder goes first. Only empty
    // folders can be removed; one that still holds something makes the rollback incomplete.
    for (auto it = MadeFolders.crbegin(); it != MadeFolders.crend(); ++it) {
        QStringList names = it->split(u'/');
        const QByteArray name = QFile::encodeName(names.takeLast());
        const FileDescriptor parent = OpenFolderBeneath(program, names);
        if (parent.Valid() ? ::unlinkat(parent.Get(), name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT
                           : errno != ENOENT)
            whole = false;
    }
    // The restored names must be on disk before the record goes, or a crash could lose both.
    for (const QStringList& names : touched)
        if (const FileDescriptor folder = OpenFolderBeneath(program, names); folder.Valid()) ::fsync(folder.Get());
    if (!whole) return false;
    if (!Unlink(program, FileName) || ::fsync(program) != 0) return false;
    return true;
}

// The backups go before the record. Errors are ignored here.
void InstallJournal::Finish(int program) const
{
    for (const InstallEntry& e : Entries)
        if (!e.Backup.isEmpty())
            if (const FileDescriptor folder = OpenFolderBeneath(program, e.Folder); folder.Valid())
                ::unlinkat(folder.Get(), e.Backup.constData(), 0);
    ::unlinkat(program, FileName, 0);
    ::fsync(program);
}

// The lock belongs to the open folder, so it lasts until program and all duplicates of it are
// closed. It tries at least once, even with a bound of zero, then every 20 ms; false means the
// time ran out or flock failed otherwise.
bool InstallJournal::Lock(int program, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (::flock(program, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace Tarnfetch
