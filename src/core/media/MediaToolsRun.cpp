// Running the tools: yt-dlp's process set-up and request options, error
// lines, FFmpeg runs, cookie files, and deleting a media download's files.

#include "core/media/MediaTools.h"

#include "core/engine/ChildProcess.h"
#include "core/engine/storage/SystemError.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/media/MediaDownloader.h"
#include "core/media/MediaSubtitles.h"
#include "core/media/PrivateFolder.h"
#include "core/model/AppPaths.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarnfetch::Core {
namespace {

ChildProcess::Environment YtDlpEnvironment()
{
    const QString path = qEnvironmentVariable("PATH");
    return {{QStringLiteral("PYTHONUTF8"), QStringLiteral("1")},
            {QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8")},
            {QStringLiteral("PATH"), AppPaths::ToolsDir() + (path.isEmpty() ? QString() : u':' + path)}};
}

std::mutex g_featureMutex;
struct FeatureKey {
    qint64 Size = -1;
    qint64 MtimeNs = -1;
    bool operator==(const FeatureKey&) const = default;
};
FeatureKey g_featureKey;
bool g_hasNoQuiet = false;

void DeleteOne(const QString& path, bool viaDeletion, bool permanently)
{
    try {
        if (viaDeletion) DownloadedFileDeletion::Delete(path, permanently);
        else QFile::remove(path);
    } catch (...) {
        // Best-effort deletion: what cannot go stays for the user to remove.
    }
}

bool IsBareName(const QString& name)
{
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(QChar(0)) && name != u"." && name != u"..";
}

} // namespace

std::shared_ptr<ChildProcess> MediaTools::Start(const QStringList& arguments)
{
    QStringList args = arguments;
    // A user's own yt-dlp configuration must not change what we parse.
    if (args.isEmpty() || args.first() != QLatin1String("--ignore-config")) args.prepend(QStringLiteral("--ignore-config"));
    return ChildProcess::Start(YtDlpPath(), args, AppPaths::ToolsDir(), YtDlpEnvironment());
}

bool MediaTools::YtDlpHasNoQuiet()
{
    struct stat st {};
    if (::stat(QFile::encodeName(YtDlpPath()).constData(), &st) != 0) return true;
    const FeatureKey key{st.st_size, qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    {
        std::lock_guard guard(g_featureMutex);
        if (g_featureKey == key) return g_hasNoQuiet;
    }
    bool has = true;
    try {
        auto process = Start({QStringLiteral("--no-quiet"), QStringLiteral("--help")});
        process->DrainErrorInBackground();
        process->DiscardOutputInBackground();
        const auto code = process->WaitForExit(std::chrono::seconds(60));
        if (!code) process->Kill();
        has = code && *code == 0;
        process->ErrorText();
    } catch (...) {
        // Cannot tell: assume a current yt-dlp, which has the option.
        has = true;
    }
    std::lock_guard guard(g_featureMutex);
    g_featureKey = key;
    g_hasNoQuiet = has;
    return has;
}

void MediaTools::AddRequestArgs(QStringList& arguments, const Text& cookieFile, const Text& userAgent,
                                const Text& referer, const Text& cookiesFromBrowser)
{
    static const QStringList browsers{QStringLiteral("chrome"), QStringLiteral("edge"), QStringLiteral("firefox"),
                                      QStringLiteral("brave"), QStringLiteral("chromium"), QStringLiteral("vivaldi"),
                                      QStringLiteral("opera")};
    if (cookieFile && !cookieFile->isEmpty() && QFileInfo::exists(*cookieFile)) {
        arguments << QStringLiteral("--cookies") << *cookieFile;
    } else if (cookiesFromBrowser && browsers.contains(*cookiesFromBrowser)) {
        arguments << QStringLiteral("--cookies-from-browser") << *cookiesFromBrowser;
    }
    if (userAgent && !userAgent->isEmpty()) arguments << QStringLiteral("--user-agent") << *userAgent;
    if (referer && !referer->isEmpty()) arguments << QStringLiteral("--referer") << *referer;
}

namespace {

// The texts of yt-dlp's "ERROR:" lines in order, each without the request to
// report the issue that yt-dlp appends to many of them.
QStringList ErrorLines(const QString& errorOutput)
{
    QStringList lines;
    for (const QString& raw : errorOutput.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.size() <= 5 || !line.startsWith(QLatin1String("ERROR:"))) continue;
        QString text = line.mid(6).trimmed();
        const qsizetype report = text.indexOf(QLatin1String("please report this issue"), 0, Qt::CaseInsensitive);
        if (report >= 0) {
            text.truncate(report);
            while (!text.isEmpty() && (text.back().isSpace() || text.back() == u';' || text.back() == u','))
                text.chop(1);
        }
        lines.append(text);
    }
    return lines;
}

} // namespace

std::optional<QString> MediaTools::LastError(const QString& errorOutput)
{
    const QStringList lines = ErrorLines(errorOutput);
    if (lines.isEmpty()) return std::nullopt;
    return lines.last();
}

IoError MediaTools::ToolFailure(const QString& errorOutput, int code)
{
    // A later line mostly follows from the first ("The downloaded file is
    // empty" after the file could not be written), so the first says why.
    const QStringList lines = ErrorLines(errorOutput);
    if (!lines.isEmpty()) return IoError(lines.first());
    if (code > 128 && code <= 128 + 64) return IoError(L::T("yt-dlp was stopped."));
    return IoError(L::F("yt-dlp stopped with code {0}.", code));
}

void MediaTools::RunFfmpegAsync(const QStringList& arguments, std::stop_token ct)
{
    auto process = ChildProcess::Start(FfmpegPath(), arguments, AppPaths::ToolsDir());
    int code = 0;
    QString errors;
    {
        KillOnStop kill(ct, process);
        process->DiscardOutputInBackground();
        errors = process->ErrorText();
        code = process->WaitForExit();
    }
    if (ct.stop_requested()) throw OperationCanceled();
    if (code == 0) return;
    QString last;
    for (const QString& raw : errors.split(u'\n')) {
        const QString line = raw.trimmed();
        if (!line.isEmpty()) last = line;
    }
    if (!last.isEmpty()) throw IoError(QStringLiteral("FFmpeg: ") + last);
    throw IoError(L::F("FFmpeg stopped with code {0}.", code));
}

std::optional<QString> MediaTools::WriteCookieFile(const QString& name, const Text& netscapeText)
{
    if (!netscapeText || netscapeText->trimmed().isEmpty()) return std::nullopt;
    if (!IsBareName(name)) throw ArgumentError(L::T("Invalid cookie file name."));
    const QString dir = AppPaths::CookiesDir();
    PrivateFolder::Ensure(dir);
    QString text = *netscapeText;
    if (!text.startsWith(QLatin1String("# Netscape"))) text.prepend(QStringLiteral("# Netscape HTTP Cookie File\n"));
    const QString path = dir + u'/' + name + QStringLiteral(".txt");
    // AppPaths writes 0600 files through a temporary name, so no other user
    // ever sees the cookies and a crash leaves no half-written file.
    AppPaths::WriteAtomic(path, text.toUtf8());
    ::chmod(QFile::encodeName(path).constData(), 0600);
    return path;
}

void MediaTools::DeleteOrphanCookieFiles(const QStringList& keep)
{
    const QString dir = AppPaths::CookiesDir();
    QDirIterator it(dir, {QStringLiteral("*.txt")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    while (it.hasNext()) {
        const QString path = it.next();
        bool kept = false;
        for (const QString& k : keep)
            if (TemporaryStorage::SamePath(k, path)) kept = true;
        if (!kept) QFile::remove(path);
    }
}

bool MediaTools::IsPartialName(const QString& name)
{
    for (const char* ending : {".part", ".ytdl", ".zevpart"})
        if (name.endsWith(QLatin1StringView(ending), Qt::CaseInsensitive)) return true;
    return name.contains(QLatin1StringView(".part-Frag"), Qt::CaseInsensitive);
}

QStringList MediaTools::FilesWithId(const QString& folder, const QString& id)
{
    QStringList names;
    if (id.isEmpty()) return names;
    // A literal match: an id may hold wildcard characters of its own.
    const QString marker = u'[' + id + u']';
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        if (name.contains(marker)) names.append(name);
    }
    return names;
}

void MediaTools::DeleteFiles(const DownloadRecord& record, bool deleteFiles, bool permanently, bool idShared)
{
    const QString folder = record.Folder.value_or(QString());
    if (deleteFiles && record.SubtitleFiles && !folder.isEmpty()) {
        for (const QString& name : *record.SubtitleFiles)
            if (IsBareName(name) && MediaSubtitles::IsSubtitle(name)) DeleteOne(folder + u'/' + name, true, permanently);
    }

    if (record.WorkingFolder && !record.WorkingFolder->isEmpty()) {
        DownloadRecord own = record;
        // In a shared folder another download's pieces carry the same id.
        if (idShared && !TemporaryStorage::IsWorkspace(record)) own.MediaId.reset();
        try {
            for (const QString& path : TemporaryStorage::Files(own)) DeleteOne(path, deleteFiles, permanently);
        } catch (...) {
            // Best-effort deletion, as for each file above.
        }
        TemporaryStorage::CleanupEmptyWorkspace(record);
    }

    // The stream files the record names are always its own, shared id or not.
    if (record.MediaStreams) {
        const QString place = record.WorkingFolder && !record.WorkingFolder->isEmpty() ? *record.WorkingFolder : folder;
        for (const MediaStream& s : *record.MediaStreams) {
            const QString name = s.FileName.value_or(QString());
            if (place.isEmpty() || !IsBareName(name)) continue;
            DeleteOne(place + u'/' + name + QStringLiteral(".zevpart"), false, permanently);
            DeleteOne(place + u'/' + name, false, permanently);
        }
    }

    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return;
    const bool completed = record.Status == DownloadStatus::Completed;
    // The files yt-dlp wrote for this download carry its tag: they are its
    // own, another download of the same video here or not, and never a
    // published result.
    const QString tag = MediaDownloader::WorkTag(record);
    const QString mark = tag.isEmpty() ? QString() : u'.' + tag + u'.';
    const bool byId = record.MediaId && !record.MediaId->isEmpty() && !idShared;
    if (byId || !mark.isEmpty()) {
        const QString marker = byId ? u'[' + *record.MediaId + u']' : QString();
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        while (it.hasNext()) {
            it.next();
            const QString name = it.fileName();
            if (MediaSubtitles::IsSubtitle(name)) continue;
            const bool own = !mark.isEmpty() && name.contains(mark);
            if (!own && !(byId && name.contains(marker))) continue;
            // Only unfinished pieces go by the id; a finished file goes only
            // by its exact published name below.
            const bool piece = own || IsPartialName(name) || MediaDownloader::DisplayName(name) != name
                || name.contains(QLatin1String(".temp."));
            if (piece) DeleteOne(folder + u'/' + name, deleteFiles, permanently);
        }
    }
    if (deleteFiles && completed && record.FileName && IsBareName(*record.FileName))
        DeleteOne(folder + u'/' + *record.FileName, true, permanently);
}

} // namespace Tarnfetch::Core
