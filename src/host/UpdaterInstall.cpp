// Installing a verified package: extraction into the staging folder, then a
// copy over the program folder with a backup of every replaced file, undone
// on any failure. Every path comes from the package, so nothing here follows
// a link or leaves the folder it is meant for.

#include "host/Updater.h"

#include "core/engine/storage/ArchiveLibrary.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "platform/Executable.h"
#include "platform/Spawn.h"
#include "platform/WriteFully.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Tarnfetch {

using namespace Core;

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        Reset();
        m_fd = std::exchange(o.m_fd, -1);
        return *this;
    }
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

QString SystemText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

[[noreturn]] void ThrowInstall(const QString& what, int code)
{
    throw IoError(L::F("Cannot install {0}: {1}", what, SystemText(code)), code);
}

[[noreturn]] void ThrowUnsafe(const QString& entry)
{
    throw FormatError(L::F("The update package holds an entry that cannot be installed: {0}", entry));
}

[[noreturn]] void ThrowTooLarge() { throw FormatError(L::T("The update package is too large.")); }

// The path's names, or nothing for an absolute path or one with "..".
std::optional<QStringList> SafeComponents(const QString& path)
{
    if (path.isEmpty() || path.startsWith(u'/') || path.contains(QChar(0))) return std::nullopt;
    QStringList out;
    for (const QString& c : path.split(u'/')) {
        if (c.isEmpty() || c == QLatin1String(".")) continue;
        if (c == QLatin1String("..") || QFile::encodeName(c).size() > 255) return std::nullopt;
        out.append(c);
    }
    return out;
}

// One name beneath dir, never through a link.
int OpenBeneath(int dir, const QByteArray& name, int flags)
{
    open_how how{};
    how.flags = quint64(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, name.constData(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    // Older kernels: the names hold no "/" and no "..", so O_NOFOLLOW says the same.
    return ::openat(dir, name.constData(), flags | O_CLOEXEC | O_NOFOLLOW);
}

// Opens (with create, makes) each folder of names beneath root. Folders made
// are added to made, as paths relative to root.
Fd OpenFolders(int root, const QStringList& names, const QString& shownAs, QStringList* made)
{
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.Get() < 0) ThrowInstall(shownAs, errno);
    QString relative;
    for (const QString& name : names) {
        const QByteArray native = QFile::encodeName(name);
        relative += (relative.isEmpty() ? QString() : QStringLiteral("/")) + name;
        int next = OpenBeneath(current.Get(), native, O_RDONLY | O_DIRECTORY);
        if (next < 0 && errno == ENOENT && made) {
            if (::mkdirat(current.Get(), native.constData(), 0755) != 0) ThrowInstall(shownAs, errno);
            made->append(relative);
            next = OpenBeneath(current.Get(), native, O_RDONLY | O_DIRECTORY);
        }
        if (next < 0) ThrowInstall(shownAs, errno);
        current = Fd(next);
    }
    return current;
}

void WriteAll(int fd, const char* data, size_t n, const QString& shownAs)
{
    if (const int error = Platform::WriteFully(fd, data, n)) ThrowInstall(shownAs, error);
}

struct ArchiveFree {
    void operator()(archive* a) const { ArchiveLibrary::Get().archive_read_free(a); }
};

// Extracts the ZIP package beneath the staging folder. Refuses, before
// anything is written for it, every entry that is not a plain file or
// folder inside the staging folder.
void Extract(const QString& packagePath, int staging)
{
    const ArchiveLibrary& ar = ArchiveLibrary::Get();
    std::unique_ptr<archive, ArchiveFree> a(ar.archive_read_new());
    if (!a) throw std::bad_alloc();
    ar.archive_read_support_format_zip(a.get());
    Fd package(::open(QFile::encodeName(packagePath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (package.Get() < 0) throw IoError(SystemText(errno), errno);
    if (ar.archive_read_open_fd(a.get(), package.Get(), 64 * 1024) != ARCHIVE_OK)
        throw FormatError(L::F("The update package cannot be read: {0}",
                               QString::fromUtf8(ar.archive_error_string(a.get()))));
    QSet<QString> seen;
    int entries = 0;
    qint64 total = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        archive_entry* e = nullptr;
        const int r = ar.archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            throw FormatError(L::F("The update package cannot be read: {0}",
                                   QString::fromUtf8(ar.archive_error_string(a.get()))));
        if (++entries > Updater::MaxEntries) ThrowTooLarge();
        const char* utf8 = ar.archive_entry_pathname_utf8(e);
        const QString name = utf8 ? QString::fromUtf8(utf8) : QFile::decodeName(ar.archive_entry_pathname(e));
        const auto names = SafeComponents(name);
        if (!names) ThrowUnsafe(name);
        const auto type = ar.archive_entry_filetype(e);
        if (ar.archive_entry_hardlink(e) || ar.archive_entry_symlink(e) || (type != AE_IFREG && type != AE_IFDIR))
            ThrowUnsafe(name);
        if (type == AE_IFDIR) {
            QStringList made;
            if (!names->isEmpty()) OpenFolders(staging, *names, name, &made);
            continue;
        }
        if (names->isEmpty()) ThrowUnsafe(name);
        const QString key = names->join(u'/');
        if (seen.contains(key)) ThrowUnsafe(name);
        seen.insert(key);
        if (ar.archive_entry_size_is_set(e) && total + ar.archive_entry_size(e) > Updater::MaxExtractedBytes)
            ThrowTooLarge();

        QStringList made;
        const Fd folder = OpenFolders(staging, names->mid(0, names->size() - 1), name, &made);
        const mode_t mode = (ar.archive_entry_perm(e) & 0111) ? 0755 : 0644;
        const QByteArray leaf = QFile::encodeName(names->last());
        Fd out(::openat(folder.Get(), leaf.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.Get() < 0) {
            if (errno == EEXIST) ThrowUnsafe(name);
            ThrowInstall(name, errno);
        }
        for (;;) {
            const la_ssize_t n = ar.archive_read_data(a.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0)
                throw FormatError(L::F("The update package cannot be read: {0}",
                                       QString::fromUtf8(ar.archive_error_string(a.get()))));
            total += n;
            if (total > Updater::MaxExtractedBytes) ThrowTooLarge();
            WriteAll(out.Get(), buffer.data(), size_t(n), name);
        }
        if (::fchmod(out.Get(), mode) != 0) ThrowInstall(name, errno);
    }
}

// Relative paths of the regular files beneath dir, in name order.
void ListFiles(int dir, const QString& prefix, QStringList& out, int depth)
{
    if (depth > 64) return;
    Fd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    DIR* d = ::fdopendir(own.Get());
    if (!d) ThrowInstall(prefix, errno);
    own.Release();  // the stream owns it now
    QStringList names;
    while (dirent* entry = ::readdir(d)) {
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
        names.append(QFile::decodeName(entry->d_name));
    }
    names.sort();
    for (const QString& name : names) {
        const QByteArray native = QFile::encodeName(name);
        struct stat st;
        if (::fstatat(::dirfd(d), native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const QString path = prefix.isEmpty() ? name : prefix + u'/' + name;
        if (S_ISREG(st.st_mode)) {
            out.append(path);
        } else if (S_ISDIR(st.st_mode)) {
            const Fd sub(OpenBeneath(::dirfd(d), native, O_RDONLY | O_DIRECTORY));
            if (sub.Get() >= 0) ListFiles(sub.Get(), path, out, depth + 1);
        }
    }
    ::closedir(d);
}

// Copies staged to a new file name in folder and flushes it.
void CopyFile(int staged, int folder, const QByteArray& name, mode_t mode, const QString& shownAs)
{
    Fd out(::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.Get() < 0) ThrowInstall(shownAs, errno);
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(staged, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowInstall(shownAs, errno);
        if (n == 0) break;
        WriteAll(out.Get(), buffer.data(), size_t(n), shownAs);
    }
    if (::fchmod(out.Get(), mode) != 0 || ::fsync(out.Get()) != 0) ThrowInstall(shownAs, errno);
}

QByteArray BackupName(const QByteArray& name)
{
    return name + '.' + QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0') +
           ".zev-old";
}

struct Replaced {
    QStringList Folder;
    QByteArray Name, Backup;
};
struct Copied {
    QStringList Folder;
    QByteArray Name;
};

// Puts the program folder back as it was; every step's failure is ignored.
void Restore(int program, const QList<Copied>& copied, const QList<Replaced>& replaced, const QStringList& made)
{
    const auto open = [&](const QStringList& folder) -> Fd {
        try {
            return OpenFolders(program, folder, QString(), nullptr);
        } catch (const Error&) {
            return Fd();
        }
    };
    for (const Copied& c : copied)
        if (const Fd f = open(c.Folder); f.Get() >= 0) ::unlinkat(f.Get(), c.Name.constData(), 0);
    for (const Replaced& r : replaced)
        if (const Fd f = open(r.Folder); f.Get() >= 0)
            ::renameat(f.Get(), r.Backup.constData(), f.Get(), r.Name.constData());
    for (auto it = made.crbegin(); it != made.crend(); ++it)
        ::unlinkat(program, QFile::encodeName(*it).constData(), AT_REMOVEDIR);
    ::fsync(program);
}

} // namespace

QString Updater::ProgramFolder()
{
    const QString exe = Platform::Executable::Path();
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

void Updater::Install(const QString& packagePath)
{
    const QString exe = Platform::Executable::Path();
    if (exe.isEmpty()) throw InvalidOperationError(L::T("The update failed."));
    const QByteArray exeName = QFile::encodeName(QFileInfo(exe).fileName());
    const QString programPath = ProgramFolder();
    const Fd program(::open(QFile::encodeName(programPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (program.Get() < 0) ThrowInstall(programPath, errno);
    struct stat st;
    if (::fstat(program.Get(), &st) != 0) ThrowInstall(programPath, errno);
    // A folder someone else owns belongs to a package manager (or another user).
    if (st.st_uid != ::getuid())
        throw InvalidOperationError(
            L::T("This copy of Tarnfetch is managed by the system; update it with the system's package manager."));

    // Staging: a fresh folder in our private work folder.
    const QString stagingPath = WorkFolder() + QStringLiteral("/staging");
    QDir(stagingPath).removeRecursively();
    QFile::remove(stagingPath);
    if (::mkdir(QFile::encodeName(stagingPath).constData(), 0700) != 0) ThrowInstall(stagingPath, errno);
    const Fd staging(::open(QFile::encodeName(stagingPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging.Get() < 0) ThrowInstall(stagingPath, errno);
    Extract(packagePath, staging.Get());
    struct stat app;
    if (::fstatat(staging.Get(), exeName.constData(), &app, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(app.st_mode) ||
        !(app.st_mode & 0100))
        throw FormatError(L::T("The update package does not contain the app."));

    QStringList files;
    ListFiles(staging.Get(), QString(), files, 0);

    QList<Replaced> replaced;
    QList<Copied> copied;
    QStringList made;
    try {
        QList<QStringList> touched;
        for (const QString& relative : files) {
            QStringList folderNames = relative.split(u'/');
            const QByteArray name = QFile::encodeName(folderNames.takeLast());
            const Fd source(OpenBeneath(staging.Get(), QFile::encodeName(relative), O_RDONLY));
            if (source.Get() < 0) ThrowInstall(relative, errno);
            struct stat staged;
            if (::fstat(source.Get(), &staged) != 0) ThrowInstall(relative, errno);
            const Fd folder = OpenFolders(program.Get(), folderNames, relative, &made);
            if (!touched.contains(folderNames)) touched.append(folderNames);
            struct stat existing;
            if (::fstatat(folder.Get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
                const QByteArray backup = BackupName(name);
                if (::renameat2(folder.Get(), name.constData(), folder.Get(), backup.constData(), RENAME_NOREPLACE) != 0)
                    ThrowInstall(relative, errno);
                replaced.append({folderNames, name, backup});
            } else if (errno != ENOENT) {
                ThrowInstall(relative, errno);
            }
            copied.append({folderNames, name});
            CopyFile(source.Get(), folder.Get(), name, staged.st_mode & 0777, relative);
        }
        // The new names are on disk before the install counts as done.
        for (const QStringList& folderNames : touched) {
            const Fd folder = OpenFolders(program.Get(), folderNames, programPath, nullptr);
            if (::fsync(folder.Get()) != 0) ThrowInstall(programPath, errno);
        }
    } catch (...) {
        Restore(program.Get(), copied, replaced, made);
        throw;
    }
    QDir(stagingPath).removeRecursively();
    QFile::remove(packagePath);
}

void Updater::StartUpdatedApp()
{
    Platform::SpawnOptions options;
    options.Program = Platform::Executable::Path();
    options.Arguments = {QStringLiteral("--updated"), QString::number(::getpid())};
    Platform::Spawn(options).Detach();
}

} // namespace Tarnfetch
