#include "core/model/AppPaths.h"

#include "core/model/Errors.h"
#include "core/model/JsonContext.h"
#include "core/model/LinkParsing.h"
#include "platform/WriteFully.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Tarnfetch::Core {
namespace {

struct PathState {
    std::mutex Mutex;
    std::optional<QString> Override;
    std::optional<QString> DataDir;
};

PathState& State()
{
    static PathState state;
    return state;
}

QString Absolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

bool IsSameOrInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

[[noreturn]] void ThrowIo(const char* what, const QByteArray& nativePath, int code)
{
    throw IoError(QStringLiteral("%1 '%2': %3")
                      .arg(QLatin1StringView(what), QFile::decodeName(nativePath),
                           QString::fromStdString(std::generic_category().message(code))),
                  code);
}

// Serialises the writers of one path inside the process. Entries live while
// someone holds or waits for them.
class PathLock {
public:
    explicit PathLock(const QString& absolutePath)
    {
        {
            std::lock_guard guard(RegistryMutex());
            m_entry = Registry().try_emplace(absolutePath).first;
            ++m_entry->second.Users;
        }
        m_entry->second.Mutex.lock();
    }
    ~PathLock()
    {
        m_entry->second.Mutex.unlock();
        std::lock_guard guard(RegistryMutex());
        if (--m_entry->second.Users == 0) Registry().erase(m_entry);
    }
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

private:
    struct Entry {
        std::mutex Mutex;
        int Users = 0;
    };
    using Map = std::map<QString, Entry>;

    static std::mutex& RegistryMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static Map& Registry()
    {
        static Map map;
        return map;
    }

    Map::iterator m_entry;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }
    // Closes now and returns close's result.
    int Close() { return ::close(std::exchange(m_fd, -1)); }

private:
    int m_fd;
};

// Creates folder and its missing parents; those inside the data folder get 0700.
void MakeFolders(const QString& folder, const QString& dataDir)
{
    QStringList missing;
    for (QString p = folder; !QFileInfo::exists(p); p = QFileInfo(p).path()) {
        missing.prepend(p);
        if (p == QLatin1StringView("/")) break;
    }
    for (const QString& p : missing) {
        const QByteArray native = QFile::encodeName(p);
        const mode_t mode = IsSameOrInside(p, dataDir) ? 0700 : 0777;
        if (::mkdir(native.constData(), mode) != 0 && errno != EEXIST) ThrowIo("Cannot create the folder", native, errno);
    }
}

// Makes a rename in the folder durable. Some file systems cannot sync a folder.
void SyncFolder(const QByteArray& nativeFolder)
{
    FileDescriptor dir(::open(nativeFolder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) ThrowIo("Cannot open the folder", nativeFolder, errno);
    if (::fsync(dir.Get()) != 0 && errno != EINVAL) ThrowIo("Cannot flush the folder", nativeFolder, errno);
}

// WriteAtomic's steps; the caller holds the path's lock.
void WriteLocked(const QString& absolutePath, const QByteArray& utf8)
{
    const QString folder = QFileInfo(absolutePath).path();
    MakeFolders(folder, AppPaths::DataDir());

    const QByteArray target = QFile::encodeName(absolutePath);
    const QByteArray temp = target + ".tmp";
    FileDescriptor file(::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.Get() < 0) ThrowIo("Cannot create", temp, errno);
    try {
        // An earlier file of that name may have had a wider mode.
        if (::fchmod(file.Get(), 0600) != 0) ThrowIo("Cannot set the mode of", temp, errno);
        if (const int error = Platform::WriteFully(file.Get(), utf8.constData(), size_t(utf8.size())))
            ThrowIo("Cannot write", temp, error);
        if (::fsync(file.Get()) != 0) ThrowIo("Cannot flush", temp, errno);
        if (file.Close() != 0) ThrowIo("Cannot write", temp, errno);
        if (::rename(temp.constData(), target.constData()) != 0) ThrowIo("Cannot replace", target, errno);
    } catch (...) {
        ::unlink(temp.constData());
        throw;
    }
    SyncFolder(QFile::encodeName(folder));
}

QString SystemLanguageCode()
{
    return QLocale::languageToCode(QLocale::system().language(), QLocale::ISO639Part1);
}

// Keeps the bytes of a settings file that could not be parsed, so that the
// next save does not silently drop the user's categories and feeds.
void KeepBadCopy(const QString& file, const QByteArray& raw)
{
    try {
        AppPaths::WriteAtomic(file + QStringLiteral(".bad"), raw);
    } catch (...) {
        // Best effort: the defaults load either way.
    }
}

} // namespace

void AppPaths::SetDataDirOverride(const QString& dir)
{
    if (dir.trimmed().isEmpty()) throw ArgumentError(QStringLiteral("The data folder must not be empty."));
    PathState& state = State();
    std::lock_guard guard(state.Mutex);
    if (state.DataDir) throw ArgumentError(QStringLiteral("The data folder is already in use."));
    state.Override = Absolute(dir);
}

QString AppPaths::GetOrCreateDataDir()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
    const QString current = Absolute(base + QStringLiteral("/Tarnfetch"));
    const QString earlier = Absolute(base + QStringLiteral("/Tarnloader"));
    if (!QFileInfo(current).isDir() && QFileInfo(earlier).isDir()) {
        // Failure leaves the earlier folder where it is; the program then starts fresh.
        (void)::rename(QFile::encodeName(earlier).constData(), QFile::encodeName(current).constData());
    }
    return current;
}

QString AppPaths::DataDir()
{
    PathState& state = State();
    std::lock_guard guard(state.Mutex);
    if (!state.DataDir) state.DataDir = state.Override ? *state.Override : GetOrCreateDataDir();
    return *state.DataDir;
}

QString AppPaths::DownloadsFile() { return DataDir() + QStringLiteral("/downloads.json"); }
QString AppPaths::SettingsFile() { return DataDir() + QStringLiteral("/settings.json"); }
QString AppPaths::TorrentCacheDir() { return DataDir() + QStringLiteral("/torrent-cache"); }
QString AppPaths::TorrentsDir() { return DataDir() + QStringLiteral("/torrents"); }
QString AppPaths::ToolsDir() { return DataDir() + QStringLiteral("/tools"); }
QString AppPaths::CookiesDir() { return DataDir() + QStringLiteral("/cookies"); }

QString AppPaths::DefaultDownloadFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return folder.isEmpty() ? QDir::homePath() + QStringLiteral("/Downloads") : folder;
}

void AppPaths::WriteAtomic(const QString& path, const QByteArray& utf8)
{
    if (path.isEmpty()) throw ArgumentError(QStringLiteral("The path must not be empty."));
    const QString absolutePath = Absolute(path);
    PathLock lock(absolutePath);
    WriteLocked(absolutePath, utf8);
}

void AppPaths::WriteAtomic(const QString& path, const QString& text) { WriteAtomic(path, text.toUtf8()); }

AppSettings AppPaths::LoadSettings()
{
    AppSettings settings;
    const QString file = SettingsFile();
    QFile in(file);
    if (in.exists() && in.open(QIODevice::ReadOnly)) {
        const QByteArray raw = in.readAll();
        const bool readWhole = in.error() == QFileDevice::NoError;
        in.close();
        if (readWhole) {
            // Read as text: a leading byte-order mark is dropped and invalid
            // bytes become replacement characters. Whatever had to be
            // replaced is kept as it was, as a broken file is, since the
            // next save writes the replacements.
            QStringDecoder decoder(QStringDecoder::Utf8);
            const QByteArray text = QString(decoder(raw)).toUtf8();
            try {
                bool replaced = false;
                if (auto loaded = JsonContext::DeserializeAppSettings(text, &replaced)) settings = std::move(*loaded);
                if (replaced || decoder.hasError()) KeepBadCopy(file, raw);
            } catch (...) {
                // Unparsable: the defaults load and the file is kept as it was.
                KeepBadCopy(file, raw);
            }
        }
    }
    // The system's language only decides for a file that names none: Qt's locale lookup reads
    // large tables, and every start loads the settings.
    const bool named = settings.Language == QStringLiteral("vi") || settings.Language == QStringLiteral("en");
    RepairSettings(settings, named ? QString() : SystemLanguageCode());
    return settings;
}

void AppPaths::RepairSettings(AppSettings& s, const QString& uiLanguage)
{
    if (!s.DownloadFolder || s.DownloadFolder->trimmed().isEmpty()) s.DownloadFolder = DefaultDownloadFolder();
    s.Connections = std::clamp(s.Connections, 1, 32);
    s.MaxActive = std::clamp(s.MaxActive, 1, 20);
    if (s.SpeedLimitKBps < 0) s.SpeedLimitKBps = 0;
    if (s.Theme != QStringLiteral("light") && s.Theme != QStringLiteral("dark")) s.Theme = QStringLiteral("system");
    if (s.Language != QStringLiteral("vi") && s.Language != QStringLiteral("en"))
        s.Language = uiLanguage == QStringLiteral("vi") ? QStringLiteral("vi") : QStringLiteral("en");
    if (!s.MediaQuality || s.MediaQuality->isEmpty()) s.MediaQuality = QStringLiteral("1080");
    if (!s.RecognizedExtensions) {
        s.RecognizedExtensions = QString::fromLatin1(DefaultRecognizedExtensions);
    } else if (!s.RecognizedExtensions->isEmpty()) {
        try {
            s.RecognizedExtensions = FileRecognition::Normalize(*s.RecognizedExtensions);
        } catch (...) {
            // An unusable list: the defaults serve.
            s.RecognizedExtensions = QString::fromLatin1(DefaultRecognizedExtensions);
        }
    }
}

bool AppPaths::SaveSettings(const AppSettings& settings)
{
    try {
        // Serialise under the lock too, so that the save that writes last
        // also took its copy last.
        const QString file = Absolute(SettingsFile());
        PathLock lock(file);
        WriteLocked(file, JsonContext::Serialize(settings));
        return true;
    } catch (...) {
        // The file keeps its previous content until the next save.
        return false;
    }
}

void AppPaths::ResetForTesting()
{
    PathState& state = State();
    std::lock_guard guard(state.Mutex);
    state.Override.reset();
    state.DataDir.reset();
}

} // namespace Tarnfetch::Core
