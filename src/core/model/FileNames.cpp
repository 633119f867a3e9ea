#include "core/model/FileNames.h"

#include "core/model/Errors.h"
#include "core/model/L.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarnfetch::Core {
namespace {

constexpr qsizetype MaxNameChars = 200;
constexpr qsizetype MaxExtensionChars = 20;

// Linux allows 255 bytes per name. A target name later gets " (N)" from
// ReserveUnique and then ".zevmove-" plus a 32-digit GUID while it is copied
// across volumes (or ".zevpart", which is shorter), so a sanitised name keeps
// room for the longest of those: 255 - 9 - 32 - len(" (9999999)") = 204 bytes.
// ASCII names stay under the 200-character rule, which is the tighter one.
constexpr qsizetype MaxNameBytes = 255 - 9 - 32 - 10;

struct ReservedNames {
    std::mutex Lock;
    QSet<QString> Paths; // case-folded full paths
    // Counts releases: a name released while ReserveUnique looked at the
    // disk without the lock may have become a file in the meantime.
    quint64 Releases = 0;
};

ReservedNames& Reserved()
{
    static ReservedNames names;
    return names;
}

QString Join(const QString& folder, const QString& name)
{
    if (folder.isEmpty()) return name;
    if (folder.endsWith(u'/')) return folder + name;
    return folder + u'/' + name;
}

QString Key(const QString& folder, const QString& name) { return Join(folder, name).toCaseFolded(); }

// Control characters (C0, DEL, C1) and the bidirectional marks, overrides and
// isolates: the latter make "exe.pdf" of a name that ends in ".exe".
bool IsForbidden(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) return true;
    if (u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
        return true;
    switch (u) {
    case u'"': case u'<': case u'>': case u'|': case u':': case u'*': case u'?': case u'\\': case u'/':
        return true;
    default:
        return false;
    }
}

// The text from the last full stop, the full stop included; empty when there
// is none or the name ends with it.
QString ExtensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0 || dot == name.size() - 1) return {};
    return name.mid(dot);
}

// Bytes of one UTF-16 unit at i in UTF-8 (a pair counts 4 on its high half;
// a lone surrogate is written as U+FFFD, 3 bytes); sets units to 1 or 2.
int Utf8Bytes(const QString& s, qsizetype i, int& units)
{
    const char16_t c = s[i].unicode();
    units = 1;
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode())) {
        units = 2;
        return 4;
    }
    return 3;
}

qsizetype Utf8Length(const QString& s)
{
    qsizetype bytes = 0;
    int units = 1;
    for (qsizetype i = 0; i < s.size(); i += units) bytes += Utf8Bytes(s, i, units);
    return bytes;
}

// The longest prefix of s within both limits that ends on a character
// boundary, so no surrogate pair (and no UTF-8 sequence) is split.
QString PrefixWithin(const QString& s, qsizetype maxUnits, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < s.size()) {
        int units = 1;
        const int b = Utf8Bytes(s, i, units);
        if (i + units > maxUnits || bytes + b > maxBytes) break;
        bytes += b;
        i += units;
    }
    return s.left(i);
}

// Any directory entry counts, a dangling symbolic link included.
bool EntryExists(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.contains('\0')) return false; // no entry can have this name
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) return true;
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return false;
    throw IoError(L::F("Cannot check whether {0} exists: {1}", path, qt_error_string(error)),
                  error);
}

bool OnDisk(const QString& path)
{
    return EntryExists(path) || EntryExists(path + QLatin1StringView(".zevpart"));
}

[[noreturn]] void FailTrash(const QString& path, int error)
{
    throw IoError(L::F("Cannot move {0} to the trash: {1}", path, qt_error_string(error)), error);
}

// Qt falls back to the home trash when a file's own volume has none, and when
// that cannot be made either it uses the current folder as the trash (Qt 6.4),
// so the file would land in ./files. Making sure the home trash exists first
// keeps every outcome inside a real trash or a failure.
void EnsureHomeTrash(const QString& path)
{
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome)) FailTrash(path, ENOENT);
    QDir().mkpath(dataHome);
    const QByteArray trash = QFile::encodeName(dataHome + QLatin1StringView("/Trash"));
    if (::mkdir(trash.constData(), 0700) != 0 && errno != EEXIST) FailTrash(path, errno);
    struct stat st {};
    if (::stat(trash.constData(), &st) != 0) FailTrash(path, errno);
    if (!S_ISDIR(st.st_mode)) FailTrash(path, ENOTDIR);
}

} // namespace

QString FileNames::Sanitize(const QString& name)
{
    QString s = name.trimmed();
    if (s.isEmpty()) return QStringLiteral("download");
    for (QChar& c : s)
        if (IsForbidden(c)) c = u'_';

    qsizetype first = 0;
    qsizetype last = s.size();
    while (first < last && (s[first] == u' ' || s[first] == u'.')) ++first;
    while (last > first && (s[last - 1] == u' ' || s[last - 1] == u'.')) --last;
    s = s.mid(first, last - first);

    if (s.size() > MaxNameChars || Utf8Length(s) > MaxNameBytes) {
        QString extension = ExtensionOf(s);
        if (extension.size() > MaxExtensionChars) extension.clear();
        const QString stem = s.left(s.size() - extension.size());
        s = PrefixWithin(stem, MaxNameChars - extension.size(), MaxNameBytes - Utf8Length(extension)) + extension;
    }
    return s.isEmpty() ? QStringLiteral("download") : s;
}

void FileNames::Reserve(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || name.isEmpty()) return;
    auto& reserved = Reserved();
    std::lock_guard lock(reserved.Lock);
    reserved.Paths.insert(Key(folder, name));
}

void FileNames::Release(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || name.isEmpty()) return;
    auto& reserved = Reserved();
    std::lock_guard lock(reserved.Lock);
    if (reserved.Paths.remove(Key(folder, name))) ++reserved.Releases;
}

bool FileNames::IsReserved(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || name.isEmpty()) return false;
    auto& reserved = Reserved();
    std::lock_guard lock(reserved.Lock);
    return reserved.Paths.contains(Key(folder, name));
}

QString FileNames::ReserveUnique(const QString& folder, const QString& name)
{
    if (folder.isNull()) throw ArgumentError(QStringLiteral("ReserveUnique: folder is null."));
    const QString candidate = Sanitize(name);
    const QString extension = ExtensionOf(candidate);
    const QString stem = candidate.left(candidate.size() - extension.size());

    auto& reserved = Reserved();
    QString current = candidate;
    qint64 n = 0;
    const auto next = [&] { current = stem + QLatin1StringView(" (") + QString::number(++n) + u')' + extension; };
    for (;;) {
        const QString path = Join(folder, current);
        const QString key = path.toCaseFolded();
        quint64 releases = 0;
        {
            std::lock_guard lock(reserved.Lock);
            if (reserved.Paths.contains(key)) {
                next();
                continue;
            }
            releases = reserved.Releases;
        }
        // The disk is asked without the lock, which every run's start and end
        // takes: a reservation made meanwhile is caught below.
        if (OnDisk(path)) {
            next();
            continue;
        }
        std::lock_guard lock(reserved.Lock);
        if (reserved.Paths.contains(key)) {
            next();
            continue;
        }
        // A name given up meanwhile may be a file by now: ask the disk again.
        if (reserved.Releases != releases) continue;
        reserved.Paths.insert(key);
        return current;
    }
}

bool DownloadedFileDeletion::DeleteInside(const QString& path, const QString& folder, bool permanently)
{
    if (folder.trimmed().isEmpty() || path.trimmed().isEmpty()) return false;
    const QString root = QDir::cleanPath(folder);
    const QString clean = QDir::cleanPath(path);
    if (!clean.startsWith(root + QLatin1Char('/'))) return false;
    const QStringList parts = clean.mid(root.size() + 1).split(QLatin1Char('/'));
    for (const QString& part : parts)
        if (part.isEmpty() || part == QLatin1StringView(".") || part == QLatin1StringView("..")) return false;

    // Each folder is opened relative to the one before it without following a
    // link, so no path text can lead the removal outside the save folder.
    int dir = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, QFile::encodeName(parts[i]).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (next < 0) return false;
        dir = next;
    }
    const QByteArray name = QFile::encodeName(parts.last());
    struct stat st {};
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        ::close(dir);
        return false;
    }
    if (permanently) {
        const int rc = ::unlinkat(dir, name.constData(), 0);
        const int error = errno;
        ::close(dir);
        if (rc != 0) {
            if (error == ENOENT) return false;
            throw IoError(L::F("Cannot delete {0}: {1}", path, qt_error_string(error)), error);
        }
        return true;
    }
    ::close(dir);
    Delete(clean, false);
    return true;
}

void DownloadedFileDeletion::Delete(const QString& path, bool permanently)
{
    if (path.trimmed().isEmpty()) return;
    const QByteArray native = QFile::encodeName(path);
    if (native.contains('\0')) return; // no such file can exist
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return;
        throw IoError(L::F("Cannot delete {0}: {1}", path, qt_error_string(error)), error);
    }
    if (S_ISDIR(st.st_mode)) return; // only files are removed here

    if (permanently) {
        if (::unlink(native.constData()) != 0) {
            const int error = errno;
            throw IoError(L::F("Cannot delete {0}: {1}", path, qt_error_string(error)), error);
        }
        return;
    }
    EnsureHomeTrash(path);
    QFile file(path);
    if (!file.moveToTrash())
        throw IoError(L::F("Cannot move {0} to the trash: {1}", path, file.errorString()));
}

} // namespace Tarnfetch::Core
