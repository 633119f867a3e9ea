/*
 * Works out where a download's unfinished files live and moves them to another folder or to their
 * final name. The methods that take a record derive its place from WorkingFolder, or else Folder,
 * and Files lists what belongs to the download there. PrepareAsync links or copies those files to
 * the new place, saves the list, and only then unlinks the old names. PublishAsync tries an
 * exclusive rename first and falls back to CopySafelyAsync, which fills a temporary file beside
 * the destination, syncs it and moves it into place. A Steps entry left unset stands for the real
 * system call.
 */
#include "core/engine/storage/TemporaryStorage.h"

#include "core/engine/storage/SystemError.h"
#include "core/model/AppSettings.h"
#include "core/model/DownloadItem.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "platform/WriteFully.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarnfetch::Core {
namespace {

// Also the longest stretch of copying or comparing between two looks at the stop token.
constexpr qint64 CopyBlock = 1024 * 1024;
const QString WorkspaceParent = QStringLiteral("Tarnfetch");
const QString PartSuffix = QStringLiteral(".zevpart");

// This and the two functions below answer 0 or the errno value instead of throwing, so callers can
// choose a fallback by code and a Steps entry can stand in for them.
int SystemRenameNoReplace(const char* from, const char* to)
{
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int SystemLink(const char* from, const char* to)
{
    return ::link(from, to) == 0 ? 0 : errno;
}

// linkat with AT_EMPTY_PATH needs a privilege; through /proc any owner may.
int SystemLinkUnnamed(int fd, const char* to)
{
    // Large enough: the prefix takes 14 characters, a descriptor at most 10 digits, and the
    // terminator one more, 25 in all.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link to the open file. Without AT_SYMLINK_FOLLOW the call
    // would try to link that entry itself.
    return ::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}


QByteArray Native(const QString& path)
{
    return QFile::encodeName(path);
}

// Puts exactly one slash between the two when folder has none at its end, so "/" and "a" give "/a"
// and not "//a". An empty folder leaves name relative.
QString Join(const QString& folder, const QString& name)
{
    if (folder.isEmpty()) return name;
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// Works on the text alone: "." and ".." are folded and doubled slashes dropped, but symbolic links
// are not resolved.
QString Absolute(const QString& path)
{
    return QDir::cleanPath(path.startsWith(u'/') ? path : Join(QDir::currentPath(), path));
}

// Expects an absolute, cleaned path. "/a/b" gives "/a" and "/a" gives "/", while a trailing slash
// would make "/a/b/" answer "/a/b".
QString ParentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString NameOf(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

[[noreturn]] void ThrowInvalidRoot()
{
    throw IoError(L::T("Invalid temporary download folder."));
}

void CheckCanceled(const std::stop_token& token)
{
    if (token.stop_requested()) throw OperationCanceled();
}

// Owns one descriptor and closes it at scope end. Copying is deleted because two owners would
// close the same number twice, the second time perhaps hitting a file opened since.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    // Closes now and reports a late write failure.
    int Close()
    {
        // Forgets the number before closing, so the destructor cannot close it again. Needs an
        // open descriptor. EINTR counts as success since Linux has released the descriptor by
        // then.
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int m_fd;
};

// Answers -1 with errno set on failure. O_NOFOLLOW guards only the last component; links among the
// parent folders are still followed.
int OpenFile(const QString& path, int flags, mode_t mode = 0666)
{
    int fd;
    do fd = ::open(Native(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A regular file that is not a symbolic link.
bool IsPlainFile(const QString& path, struct stat* st = nullptr)
{
    struct stat local {};
    struct stat& s = st ? *st : local;
    return ::lstat(Native(path).constData(), &s) == 0 && S_ISREG(s.st_mode);
}

// lstat sees the entry itself, so a symbolic link whose target is gone still counts as taking the
// name.
bool EntryExists(const QString& path)
{
    struct stat st {};
    return ::lstat(Native(path).constData(), &st) == 0;
}

// stat follows links, unlike the two checks above, so a link to a folder is accepted as a folder.
bool IsFolder(const QString& path)
{
    struct stat st {};
    return ::stat(Native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p that reports the system's error.
void CreateFolder(const QString& path)
{
    if (path.isEmpty()) throw SystemError(ENOENT, path);
    // Mostly it is there already: a look-up is cheaper than a refused mkdir,
    // which locks the parent folder against every other look-up in it.
    if (IsFolder(path)) return;
    if (::mkdir(Native(path).constData(), 0777) == 0) return;
    int code = errno;
    // A parent is missing: make it first, then try again. With only "/a" present, "/a/b/c" fails,
    // the recursion makes "/a/b", and the second mkdir makes "c".
    if (code == ENOENT && path != QStringLiteral("/")) {
        CreateFolder(ParentOf(path));
        if (::mkdir(Native(path).constData(), 0777) == 0) return;
        code = errno;
    }
    // EEXIST with a folder there means another creator won the race, which is fine. With anything
    // else under the name the error becomes ENOTDIR, which says what is in the way.
    if (code == EEXIST && IsFolder(path)) return;
    throw SystemError(code == EEXIST ? ENOTDIR : code, path);
}

// The private per-user root: created 0700, refused when it is a symbolic link,
// not a folder or someone else's, narrowed to 0700 when it is ours but wider.
QString PrivateRoot()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty() || !cache.startsWith(u'/')) ThrowInvalidRoot();
    const QString root = Join(QDir::cleanPath(cache), QStringLiteral("Tarnfetch"));
    CreateFolder(ParentOf(root));
    // Created with 0700 from the start, so a new root is at no moment open to other users. The
    // umask can only take bits away.
    if (::mkdir(Native(root).constData(), 0700) != 0 && errno != EEXIST) ThrowSystemError(root);

    const auto refuse = [&root] { throw IoError(L::F("The temporary folder is not writable:\n{0}", root)); };
    // The checks and the fchmod below go through this one descriptor, so they all concern the same
    // folder even if the name is changed meanwhile.
    Descriptor dir(OpenFile(root, O_RDONLY | O_DIRECTORY));
    if (dir.Get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) refuse();
        ThrowSystemError(root);
    }
    struct stat st {};
    if (::fstat(dir.Get(), &st) != 0) ThrowSystemError(root);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) refuse();
    // The mask 07777 takes in the set-id and sticky bits too, so a folder with 01700 is also reset
    // to 0700.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.Get(), 0700) != 0) ThrowSystemError(root);
    return root;
}

// Gives from the name to without ever replacing an existing entry. Answers 0,
// or EXDEV when the two lie on different file systems; throws otherwise
// (EEXIST when to exists).
int MoveNoReplace(const QString& from, const QString& to, const TemporaryStorage::Steps& steps)
{
    const QByteArray f = Native(from);
    const QByteArray t = Native(to);
    // The rename is tried first because it is one atomic step. Three codes mean that the file
    // system or kernel lacks it and lead on to the link; EXDEV goes back to the caller, who must
    // copy.
    int code = (steps.RenameNoReplace ? steps.RenameNoReplace : &SystemRenameNoReplace)(f.constData(), t.constData());
    if (code == 0 || code == EXDEV) return code;
    if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) throw SystemError(code, code == ENOENT ? from : to);

    // The file system has no exclusive rename (network shares, FUSE): a hard
    // link claims the name atomically.
    code = (steps.Link ? steps.Link : &SystemLink)(f.constData(), t.constData());
    if (code == 0) {
        // Until this unlink both names lead to one file. A run cut short here leaves two names
        // with the same inode, which SameContent recognises.
        if (::unlink(f.constData()) != 0) ThrowSystemError(from);
        return 0;
    }
    if (code == EXDEV) return code;
    if (code != EPERM && code != EOPNOTSUPP && code != ENOSYS) throw SystemError(code, to);

    // No hard links either (FAT, exFAT, some shares): claim the name with an
    // exclusive create, then move the complete file over that empty claim.
    Descriptor claim(OpenFile(to, O_WRONLY | O_CREAT | O_EXCL));
    if (claim.Get() < 0) ThrowSystemError(to);
    claim.Close();
    if (::rename(f.constData(), t.constData()) != 0) {
        // Saved before the unlink, which may overwrite errno.
        const int error = errno;
        ::unlink(t.constData());
        throw SystemError(error, to);
    }
    return 0;
}

// Copies the rest of in to out, in the kernel where the file systems allow it.
void CopyData(int in, int out, const QString& source, const QString& temp, const std::stop_token& token)
{
    bool kernelCopy = true;
    std::unique_ptr<char[]> buffer;
    for (;;) {
        CheckCanceled(token);
        if (kernelCopy) {
            // Null offsets make the call use and advance both file positions. If it gives up after
            // 3 MiB, the plain reads carry on at byte 3 MiB with nothing lost or repeated.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, CopyBlock, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP
                && errno != EPERM)
                throw SystemError(errno, temp);
            // Unsupported here, or 0: let plain reads confirm the end.
            kernelCopy = false;
            // Allocated on the switch to plain reads, which happens once, since kernelCopy never
            // turns true again.
            buffer = std::make_unique<char[]>(CopyBlock);
        }
        const ssize_t n = ::read(in, buffer.get(), CopyBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowSystemError(source);
        }
        if (n == 0) return;
        if (const int error = Platform::WriteFully(out, buffer.get(), size_t(n))) throw SystemError(error, temp);
    }
}

// Fills the buffer as far as the file goes: a result below size means end of file, and -1 a
// failure with errno set. SameContent relies on this, as it would take a short read on one side
// for a difference.
qint64 ReadFull(int fd, char* buffer, qint64 size)
{
    qint64 total = 0;
    while (total < size) {
        const ssize_t n = ::read(fd, buffer + total, static_cast<size_t>(size - total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -1 : total;
        total += n;
    }
    return total;
}

// Same length and the same bytes.
bool SameContent(const QString& a, const QString& b, const std::stop_token& token)
{
    struct stat sa {}, sb {};
    // The sizes are compared before anything is opened, so files of different length cost two
    // look-ups and no reading.
    if (!IsPlainFile(a, &sa) || !IsPlainFile(b, &sb) || sa.st_size != sb.st_size) return false;
    // Two names of one file: a link an interrupted move left behind.
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    Descriptor fa(OpenFile(a, O_RDONLY));
    if (fa.Get() < 0) ThrowSystemError(a);
    Descriptor fb(OpenFile(b, O_RDONLY));
    if (fb.Get() < 0) ThrowSystemError(b);
    const auto ba = std::make_unique<char[]>(CopyBlock);
    const auto bb = std::make_unique<char[]>(CopyBlock);
    for (;;) {
        CheckCanceled(token);
        const qint64 na = ReadFull(fa.Get(), ba.get(), CopyBlock);
        if (na < 0) ThrowSystemError(a);
        const qint64 nb = ReadFull(fb.Get(), bb.get(), CopyBlock);
        if (nb < 0) ThrowSystemError(b);
        if (na != nb || std::memcmp(ba.get(), bb.get(), static_cast<size_t>(na)) != 0) return false;
        // A block that is not full is the last one. Two equal files of 2.5 MiB end at the third
        // block with 0.5 MiB; at exactly 2 MiB the third block is empty, compares equal and ends
        // the loop too.
        if (na < CopyBlock) return true;
    }
}

// destination + ".zevmove-" + 32 hex digits; a long name is shortened so the
// temporary name still fits the 255-byte limit of a file name.
QString MoveTempPath(const QString& destination)
{
    // The suffix takes 9 + 32 = 41 bytes, which leaves 214 for the name. A name of 100 three-byte
    // characters (300 bytes) is cut to 71 of them, 213 bytes.
    const QString suffix = QStringLiteral(".zevmove-") + NewId();
    const qsizetype slash = destination.lastIndexOf(u'/');
    QString name = destination.mid(slash + 1);
    while (!name.isEmpty() && (name + suffix).toUtf8().size() > NAME_MAX) {
        name.chop(1);
        // Chopping one UTF-16 unit can split a surrogate pair; the half left behind goes too,
        // since it has no valid UTF-8 form.
        if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    }
    // The temporary name stays in the destination's folder, so the closing move is a rename within
    // that folder.
    return destination.left(slash + 1) + name + suffix;
}

// The folder that holds the record's data now: WorkingFolder when set and not empty, else Folder.
// Empty when the record has neither.
QString PlaceOf(const DownloadRecord& record)
{
    const Text& place = record.WorkingFolder && !record.WorkingFolder->isEmpty() ? record.WorkingFolder : record.Folder;
    return place ? QDir::cleanPath(*place) : QString();
}

// "name.f137.mp4": ".f" and an integer right before the final extension.
bool HasFormatPart(const QString& name)
{
    const qsizetype extension = name.lastIndexOf(u'.');
    if (extension <= 0) return false;
    const qsizetype format = name.lastIndexOf(u'.', extension - 1);
    // A distance of 3 is the least that holds ".f" and one digit: "a.f1.mp4" passes, "a.f.mp4"
    // does not.
    if (format < 0 || extension - format < 3 || name[format + 1] != u'f') return false;
    for (qsizetype i = format + 2; i < extension; ++i)
        if (name[i] < u'0' || name[i] > u'9') return false;
    return true;
}

// Decides by name alone whether a file in a shared folder belongs to the download. Names stored in
// the record match exactly, streams also with the part suffix. Otherwise the name must hold the
// media id in brackets and look unfinished: for the id "abc", "Clip [abc].mp4.part" and "Clip
// [abc].f137.mp4" match, but "Clip [abc].mp4" does not.
bool IsMediaFile(const DownloadRecord& record, const QString& name)
{
    if (record.ReadyFileName && name == *record.ReadyFileName) return true;
    if (record.MediaStreams) {
        QString bare = name;
        bare.remove(PartSuffix);
        for (const MediaStream& stream : *record.MediaStreams)
            if (stream.FileName && !stream.FileName->isEmpty() && (name == *stream.FileName || bare == *stream.FileName))
                return true;
    }
    if (!record.MediaId || record.MediaId->isEmpty()) return false;
    if (!name.contains(u'[' + *record.MediaId + u']')) return false;
    for (const char* ending : {".part", ".ytdl", ".zevpart"})
        if (name.endsWith(QLatin1StringView(ending), Qt::CaseInsensitive)) return true;
    return name.contains(QLatin1StringView(".part-Frag"), Qt::CaseInsensitive) || HasFormatPart(name);
}

QStringList ListFiles(const QString& place, bool recursive, const std::function<bool(const QString&)>& keep)
{
    QStringList files;
    // Hidden is needed for names that begin with a dot. The paths found begin with place, so
    // callers can cut that prefix off to get the relative path.
    QDirIterator it(place, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext()) {
        const QString path = it.next();
        if (keep(NameOf(path))) files.append(path);
    }
    return files;
}

} // namespace

// A blank setting means the private per-user root, which is created on the way. A given folder
// must be absolute and is only cleaned here, not created or checked on disk.
QString TemporaryStorage::Root(const QString& folder)
{
    const QString trimmed = folder.trimmed();
    if (trimmed.isEmpty()) return PrivateRoot();
    if (!trimmed.startsWith(u'/') || trimmed.contains(QChar(0))) ThrowInvalidRoot();
    return QDir::cleanPath(trimmed);
}

QString TemporaryStorage::NewTransientPath(const QString& folder, const QString& extension)
{
    const QString root = Root(folder);
    CreateFolder(root);
    QString suffix;
    // "mp4" and ".mp4" give the same ending. Only the folder is made here; the path is merely a
    // fresh name.
    if (!extension.trimmed().isEmpty()) suffix = extension.startsWith(u'.') ? extension : u'.' + extension;
    return Join(root, QStringLiteral("zevtf_") + NewId() + suffix);
}

QString TemporaryStorage::PartPath(const DownloadRecord& record)
{
    const QString name = record.FileName.value_or(QString());
    // Built before the check so that the error can name the path; it is returned only when the
    // name has passed.
    const QString path = Join(PlaceOf(record), name + PartSuffix);
    // A name from a server or the list file must not lead out of the folder.
    if (name.contains(u'/') || name.contains(QChar(0)) || name == u"." || name == u"..")
        throw SystemError(EINVAL, path);
    return path;
}

bool TemporaryStorage::SamePath(const QString& a, const QString& b)
{
    return Absolute(a) == Absolute(b);
}

QString TemporaryStorage::Workspace(const QString& folder, const QString& id)
{
    // The id becomes exactly one folder name, so anything that could add a level or climb out is
    // refused. Root "/t" and id "7" give "/t/Tarnfetch/7".
    if (id.trimmed().isEmpty() || id == u"." || id == u".." || id.contains(u'/') || id.contains(u'\\')
        || id.contains(u':') || id.contains(QChar(0)))
        ThrowInvalidRoot();
    return Join(Join(Root(folder), WorkspaceParent), id);
}

// Recognises the shape that Workspace builds: a folder named after the record's Id directly under
// WorkspaceParent. Listing everything recursively and removing the folder both depend on this
// answer, so a change to one function must be made in the other.
bool TemporaryStorage::IsWorkspace(const DownloadRecord& record)
{
    if (!record.WorkingFolder || record.WorkingFolder->isEmpty() || !record.Id) return false;
    const QString folder = QDir::cleanPath(*record.WorkingFolder);
    return NameOf(folder) == *record.Id && NameOf(ParentOf(folder)) == WorkspaceParent;
}

QStringList TemporaryStorage::Files(const DownloadRecord& record)
{
    const QString place = PlaceOf(record);
    if (place.isEmpty() || !IsFolder(place)) return {};
    // A workspace belongs to one download, so everything in it counts. Any other folder may hold a
    // user's own files, so below only names that fit the record are taken.
    if (IsWorkspace(record)) return ListFiles(place, true, [](const QString&) { return true; });
    switch (record.Kind) {
    case DownloadKind::Http: {
        if (!record.FileName || record.FileName->isEmpty()) return {};
        const QString part = PartPath(record);
        return IsPlainFile(part) ? QStringList{part} : QStringList{};
    }
    case DownloadKind::Media:
        return ListFiles(place, false, [&record](const QString& name) { return IsMediaFile(record, name); });
    default:
        return {};
    }
}

void TemporaryStorage::PrepareAsync(DownloadItem& item, const QString& temporaryRoot,
                                    const std::function<void()>& saveList, std::stop_token token,
                                    const Steps& steps)
{
    // The record is copied under the lock, and the long file work then runs on the copy without
    // holding it.
    DownloadRecord record;
    {
        std::lock_guard guard(item.Lock);
        record = item.Record;
    }
    Text target;
    // With a blank root target stays unset: the files go to the download's own Folder and
    // WorkingFolder is cleared below.
    if (!temporaryRoot.trimmed().isEmpty()) target = Workspace(temporaryRoot, record.Id.value_or(QString()));
    const QString current = PlaceOf(record);
    const QString destination = target ? *target : QDir::cleanPath(record.Folder.value_or(QString()));
    CreateFolder(destination);
    if (SamePath(current, destination)) return;

    const QStringList files = Files(record);
    const QString prefix = current.endsWith(u'/') ? current : current + u'/';
    for (const QString& file : files) {
        CheckCanceled(token);
        // The path below the old place is kept: from "/t/Tarnfetch/7", the file
        // "/t/Tarnfetch/7/x/a.part" goes to "x/a.part" under the destination.
        const QString newPath = Join(destination, file.mid(prefix.size()));
        // An equal file is what an earlier attempt left here, so a move that was cut short can be
        // run again. A different one stops the move before the record changes.
        if (EntryExists(newPath)) {
            if (!SameContent(file, newPath, token))
                throw IoError(L::F("A different temporary file already exists:\n{0}", newPath));
            continue;
        }
        // On the same file system a second name is enough, and instant; the old one goes after the save.
        CreateFolder(ParentOf(newPath));
        // Any refusal of the link leads to the copy. It runs without overwrite, so an entry that
        // has appeared under the name meanwhile makes it fail with EEXIST.
        if ((steps.Link ? steps.Link : &SystemLink)(Native(file).constData(), Native(newPath).constData()) == 0) continue;
        CopySafelyAsync(file, newPath, false, token, steps);
    }
    // The last chance to cancel. From here the record is switched and the old names go, and the
    // token is not looked at again.
    CheckCanceled(token);
    const bool leavingWorkspace = IsWorkspace(record);

    Text old;
    {
        std::lock_guard guard(item.Lock);
        old = item.Record.WorkingFolder;
        item.Record.WorkingFolder = target;
    }
    try {
        // Called without the lock held, after the record has its new place. If it throws, the old
        // place is put back, and the old files are all still there because nothing has been
        // unlinked yet.
        saveList();
    } catch (...) {
        std::lock_guard guard(item.Lock);
        item.Record.WorkingFolder = old;
        throw;
    }
    for (const QString& file : files) ::unlink(Native(file).constData());
    // Only our own workspace goes with its files, never a user's folder.
    if (leavingWorkspace) ::rmdir(Native(*old).constData());
}

void TemporaryStorage::DropInterruptedMoveCopies(const DownloadRecord& record)
{
    // The data still sits in WorkingFolder, a folder the download was moved
    // away from; copies that reached the new folder before the move was cut short go.
    if (IsWorkspace(record) || !record.WorkingFolder || record.WorkingFolder->isEmpty() || !record.Folder) return;
    const QString current = PlaceOf(record);
    const QString destination = QDir::cleanPath(*record.Folder);
    // When both are the same folder, the "copy" looked up below would be the data itself.
    if (SamePath(current, destination)) return;
    const QString prefix = current.endsWith(u'/') ? current : current + u'/';
    for (const QString& file : Files(record)) {
        const QString copy = Join(destination, file.mid(prefix.size()));
        if (IsPlainFile(copy)) ::unlink(Native(copy).constData());
    }
}

void TemporaryStorage::PublishAsync(const QString& source, const QString& destination, std::stop_token token,
                                    const Steps& steps)
{
    CheckCanceled(token);
    if (SamePath(source, destination)) return;
    // The folder is nearly always there: the move itself says when it is not.
    int code = 0;
    try {
        code = MoveNoReplace(source, destination, steps);
    } catch (const PathIoError& e) {
        const QString parent = ParentOf(Absolute(destination));
        // ENOENT can also mean that the source is gone. Only a missing destination folder is worth
        // creating and one more try; otherwise the error goes on.
        if (e.Code() != ENOENT || IsFolder(parent)) throw;
        CreateFolder(parent);
        code = MoveNoReplace(source, destination, steps);
    }
    if (code == 0) return;
    // Another file system: the destination appears only once complete.
    CopySafelyAsync(source, destination, false, token, steps);
    // The source goes only after the full copy has its final name, so a failure or a stop during
    // the copy leaves it in place.
    if (::unlink(Native(source).constData()) != 0) ThrowSystemError(source);
}

// Opens a file that has no name and vanishes on close unless LinkUnnamed gives it one. O_EXCL must
// stay out of the flags, as it would forbid that link. The caller owns the descriptor; -1 leaves
// the reason in errno.
int TemporaryStorage::OpenUnnamed(const QString& folder)
{
    int fd;
    do fd = ::open(Native(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Answers 0 or the errno value, EEXIST when destination is taken. The descriptor stays open either
// way.
int TemporaryStorage::LinkUnnamed(int fd, const QString& destination, const Steps& steps)
{
    return (steps.LinkUnnamed ? steps.LinkUnnamed : &SystemLinkUnnamed)(fd, Native(destination).constData());
}

void TemporaryStorage::CopySafelyAsync(const QString& source, const QString& destination, bool overwrite,
                                       std::stop_token token, const Steps& steps)
{
    CreateFolder(ParentOf(Absolute(destination)));
    const QString temp = MoveTempPath(destination);

    Descriptor in(OpenFile(source, O_RDONLY));
    if (in.Get() < 0) ThrowSystemError(source);
    ::posix_fadvise(in.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Descriptor out(OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL));
    if (out.Get() < 0) ThrowSystemError(temp);
    // From here on temp is ours: it goes away whatever happens.
    struct RemoveTemp {
        QByteArray path;
        // After a successful move the name no longer exists, so this unlink finds nothing and its
        // failure is ignored.
        ~RemoveTemp() { ::unlink(path.constData()); }
    } removeTemp{Native(temp)};

    CopyData(in.Get(), out.Get(), source, temp, token);
    int rc;
    // The data must be on the disk before the file gets its final name. Otherwise a crash could
    // leave a complete-looking destination with missing content.
    do rc = ::fsync(out.Get());
    while (rc != 0 && errno == EINTR);
    if (rc != 0) ThrowSystemError(temp);
    if (const int code = out.Close()) throw SystemError(code, temp);
    in.Close();
    CheckCanceled(token);

    if (overwrite) {
        if (::rename(removeTemp.path.constData(), Native(destination).constData()) != 0) ThrowSystemError(destination);
    } else if (MoveNoReplace(temp, destination, steps) != 0) {
        throw SystemError(EXDEV, destination);
    }
}

void TemporaryStorage::CleanupEmptyWorkspace(const DownloadRecord& record)
{
    // rmdir refuses a folder that still holds anything, so a workspace with data in it stays, and
    // that refusal is not reported.
    if (IsWorkspace(record)) ::rmdir(Native(*record.WorkingFolder).constData());
}

} // namespace Tarnfetch::Core
