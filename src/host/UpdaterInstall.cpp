// Installing a verified package: extraction into the staging folder, then
// the install over the program folder that its journal lets a later start
// roll back (InstallJournal.h), undone at once on any failure. Every path
// comes from the package, so nothing here follows a link or leaves the
// folder it is meant for.

#include "host/Updater.h"

#include "core/engine/storage/ArchiveLibrary.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "host/InstallJournal.h"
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
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarnfetch {

using namespace Core;

namespace {

using Fd = Platform::FileDescriptor;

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

std::function<void(Updater::InstallStep, const QString&)> g_stepHook;

void Step(Updater::InstallStep step, const QString& file)
{
    if (g_stepHook) g_stepHook(step, file);
}

// Copies from to a new file name in folder with the given mode, and flushes it.
void CopyFile(int from, int folder, const QByteArray& name, mode_t mode, const QString& shownAs,
              const std::function<void()>& started = {})
{
    Fd out(::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.Get() < 0) ThrowInstall(shownAs, errno);
    std::vector<char> buffer(256 * 1024);
    for (bool first = true;; first = false) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowInstall(shownAs, errno);
        if (n == 0) break;
        WriteAll(out.Get(), buffer.data(), size_t(n), shownAs);
        if (first && started) started();
    }
    if (::fchmod(out.Get(), mode) != 0 || ::fsync(out.Get()) != 0) ThrowInstall(shownAs, errno);
}

QByteArray SiblingName(const QByteArray& name, const char* suffix)
{
    return name + '.' + QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0') + suffix;
}

// The plan of an install: for each staged file its temporary name, and a
// backup name when it replaces a file; and the folders it has to make.
InstallJournal Plan(int program, const QStringList& files)
{
    InstallJournal journal;
    QSet<QString> looked;
    for (const QString& relative : files) {
        InstallEntry e;
        e.Folder = relative.split(u'/');
        e.Name = QFile::encodeName(e.Folder.takeLast());
        e.Temporary = SiblingName(e.Name, ".zev-new");
        for (qsizetype depth = 1; depth <= e.Folder.size(); ++depth) {
            const QString path = e.Folder.mid(0, depth).join(u'/');
            if (looked.contains(path)) continue;
            looked.insert(path);
            const Fd folder = OpenFolderBeneath(program, e.Folder.mid(0, depth));
            if (!folder.Valid() && errno == ENOENT) journal.MadeFolders.append(path);
        }
        const Fd folder = OpenFolderBeneath(program, e.Folder);
        struct stat existing;
        if (folder.Valid() && ::fstatat(folder.Get(), e.Name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
            e.Backup = SiblingName(e.Name, ".zev-old");
        journal.Entries.append(std::move(e));
    }
    return journal;
}

// A second name for the file at name: a link, or where the file system has
// none, a copy.
void MakeBackup(int folder, const InstallEntry& e)
{
    if (::linkat(folder, e.Name.constData(), folder, e.Backup.constData(), 0) == 0) return;
    if (errno == EEXIST) ThrowInstall(e.Relative(), errno);
    const Fd old(OpenBeneath(folder, e.Name, O_RDONLY));
    struct stat st;
    if (old.Get() < 0 || ::fstat(old.Get(), &st) != 0) ThrowInstall(e.Relative(), errno);
    CopyFile(old.Get(), folder, e.Backup, st.st_mode & 0777, e.Relative());
}

void SyncFolders(int program, const QList<InstallEntry>& entries, const QString& shownAs)
{
    // Each folder on the way too: a folder the install made is only there
    // once its parent is on disk.
    QSet<QStringList> done;
    for (const InstallEntry& e : entries) {
        for (qsizetype depth = e.Folder.size(); depth >= 0; --depth) {
            const QStringList names = e.Folder.mid(0, depth);
            if (done.contains(names)) break;
            done.insert(names);
            const Fd folder = OpenFolderBeneath(program, names);
            if (!folder.Valid() || ::fsync(folder.Get()) != 0) ThrowInstall(shownAs, errno);
        }
    }
}

// The install itself, once the journal is on disk. Throws on any failure;
// the caller rolls back.
void InstallFiles(int program, int staging, InstallJournal& journal, const QString& programPath)
{
    for (const QString& made : journal.MadeFolders) {
        QStringList names = made.split(u'/');
        const QByteArray name = QFile::encodeName(names.takeLast());
        const Fd parent = OpenFolders(program, names, made, nullptr);
        if (::mkdirat(parent.Get(), name.constData(), 0755) != 0) ThrowInstall(made, errno);
    }
    // Each new file complete, with its mode, under its temporary name.
    for (const InstallEntry& e : journal.Entries) {
        const QString relative = e.Relative();
        Step(Updater::InstallStep::BeforeCopy, relative);
        const Fd source(OpenBeneath(staging, QFile::encodeName(relative), O_RDONLY));
        struct stat staged;
        if (source.Get() < 0 || ::fstat(source.Get(), &staged) != 0) ThrowInstall(relative, errno);
        const Fd folder = OpenFolders(program, e.Folder, relative, nullptr);
        CopyFile(source.Get(), folder.Get(), e.Temporary, staged.st_mode & 0777, relative,
                 [&] { Step(Updater::InstallStep::DuringCopy, relative); });
        Step(Updater::InstallStep::AfterCopy, relative);
    }
    SyncFolders(program, journal.Entries, programPath);
    // Every replaced file keeps a second name before any is replaced.
    for (const InstallEntry& e : journal.Entries) {
        if (e.Backup.isEmpty()) continue;
        MakeBackup(OpenFolders(program, e.Folder, e.Relative(), nullptr).Get(), e);
        Step(Updater::InstallStep::AfterBackup, e.Relative());
    }
    SyncFolders(program, journal.Entries, programPath);
    // Each name changes from the old file to the new one in one step.
    for (const InstallEntry& e : journal.Entries) {
        const Fd folder = OpenFolders(program, e.Folder, e.Relative(), nullptr);
        if (::renameat(folder.Get(), e.Temporary.constData(), folder.Get(), e.Name.constData()) != 0)
            ThrowInstall(e.Relative(), errno);
        Step(Updater::InstallStep::AfterReplace, e.Relative());
    }
    SyncFolders(program, journal.Entries, programPath);
    journal.Installed = true;
    journal.Save(program);
    Step(Updater::InstallStep::Installed, QString());
}

} // namespace

void Updater::SetInstallStepHookForTesting(std::function<void(InstallStep, const QString&)> hook)
{
    g_stepHook = std::move(hook);
}

QString Updater::ProgramFolder()
{
    const QString exe = Platform::Executable::Path();
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

void Updater::Install(const QString& packagePath)
{
    // Installed or refused, the package and what was extracted from it are
    // of no further use: a later attempt downloads afresh.
    const QString stagingPath = WorkFolder() + QStringLiteral("/staging");
    struct Leftovers {
        QString Staging, Package;
        ~Leftovers()
        {
            QDir(Staging).removeRecursively();
            QFile::remove(Staging);
            QFile::remove(Package);
        }
    } leftovers{stagingPath, packagePath};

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
    // The journal's names are the install's own.
    for (const QString& file : files)
        if (file.startsWith(QLatin1StringView(InstallJournal::FileName))) ThrowUnsafe(file);

    // One install at a time, and none while a start rolls one back.
    if (!InstallJournal::Lock(program.Get(), std::chrono::minutes(1))) ThrowInstall(programPath, EBUSY);
    // An earlier install's journal: one cut short is undone first; the
    // backups of one that finished are no longer needed.
    if (const auto earlier = InstallJournal::Load(program.Get())) {
        if (earlier->Installed) earlier->Finish(program.Get());
        else if (!earlier->RollBack(program.Get())) throw InvalidOperationError(L::T("The update failed."));
    } else if (InstallJournal::Exists(program.Get())) {
        throw InvalidOperationError(L::T("The update failed."));
    }

    InstallJournal journal = Plan(program.Get(), files);
    journal.Save(program.Get());
    try {
        InstallFiles(program.Get(), staging.Get(), journal, programPath);
    } catch (...) {
        journal.RollBack(program.Get());
        throw;
    }
}

void Updater::StartUpdatedApp()
{
    Platform::SpawnOptions options;
    options.Program = Platform::Executable::Path();
    options.Arguments = {QStringLiteral("--updated"), QString::number(::getpid())};
    Platform::Spawn(options).Detach();
}

} // namespace Tarnfetch
