/*
 * Fetches subtitles with a separate yt-dlp run and then places them next to the finished video.
 * FetchAsync writes them into a given folder under the fixed stem "subtitle", and PublishAsync
 * finds them there by that stem and renames them after the video. It must therefore run after the
 * fetch, with the same folder, and once the record holds its final file name. The item's lock is
 * held only for short reads and writes of the record, not during the tool run or the publishing.
 */
#include "core/media/MediaSubtitles.h"

#include "core/engine/ChildProcess.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/media/MediaTools.h"
#include "core/model/DownloadItem.h"
#include "core/model/Errors.h"
#include "core/model/L.h"

#include <QDir>
#include <QFileInfo>

namespace Tarnfetch::Core {

std::optional<QString> MediaSubtitles::Pattern(const QString& languages)
{
    // The pattern takes the language and its variants: "vi" and "vi-VN" fit, "vie" as a whole does
    // not. A choice other than these three gives nothing, which FetchAsync turns into an
    // ArgumentError.
    if (languages == QLatin1String("vi")) return QStringLiteral("vi(?:-[A-Za-z0-9]+)*");
    if (languages == QLatin1String("en")) return QStringLiteral("en(?:-[A-Za-z0-9]+)*");
    if (languages == QLatin1String("vi,en")) return QStringLiteral("(?:vi|en)(?:-[A-Za-z0-9]+)*");
    return std::nullopt;
}

bool MediaSubtitles::IsSubtitle(const QString& name)
{
    return name.endsWith(QLatin1String(".vtt"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String(".srt"), Qt::CaseInsensitive);
}

QStringList MediaSubtitles::Files(const QString& folder)
{
    QStringList files;
    const QFileInfoList entries = QDir(folder).entryInfoList({QStringLiteral("subtitle.*")},
                                                             QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& info : entries) {
        const QString name = info.fileName();
        const qsizetype extension = name.size() - name.lastIndexOf(u'.');
        // The 8 is the length of "subtitle", so a language part is required: "subtitle.en.vtt" has
        // 15 characters, more than 4 + 8, and is kept, while "subtitle.vtt" has exactly 12 and is
        // dropped. Empty files are left out too.
        if (IsSubtitle(name) && name.size() > extension + 8 && info.size() > 0) files.append(info.filePath());
    }
    return files;
}

void MediaSubtitles::FetchAsync(DownloadItem& item, const QString& folder, std::stop_token token)
{
    DownloadRecord r;
    {
        std::lock_guard guard(item.Lock);
        r = item.Record;
    }
    const auto pattern = Pattern(r.SubtitleLanguages.value_or(QString()));
    if (!pattern) throw ArgumentError(QStringLiteral("SubtitleLanguages"));
    QStringList args{QStringLiteral("--ignore-config"), QStringLiteral("--no-playlist"), QStringLiteral("--skip-download"),
                     QStringLiteral("--write-subs"),    QStringLiteral("--no-progress"), QStringLiteral("--sub-langs"),
                     *pattern,                          QStringLiteral("--sub-format"),  QStringLiteral("vtt/srt"),
                     QStringLiteral("--windows-filenames"), QStringLiteral("-P"),        folder,
                     QStringLiteral("-o"),              QStringLiteral("subtitle.%(ext)s")};
    if (r.IncludeAutomaticSubtitles) args << QStringLiteral("--write-auto-subs");
    MediaTools::AddRequestArgs(args, r.CookieFile, r.UserAgent, r.Referrer, std::nullopt);
    args << QStringLiteral("--") << r.Url.value_or(QString());

    // The limit has a token of its own, so running out of time and being stopped by the caller can
    // be told apart below.
    TimeLimit limit(token, std::chrono::milliseconds(MediaTools::SubtitleLimitMs.load()));
    auto process = MediaTools::Start(args);
    int code = 0;
    QString errors;
    {
        KillOnStop kill(limit.Token(), process);
        process->DrainErrorInBackground();
        // The output is not used, but it must be read so that the child cannot block on a full
        // pipe.
        process->ReadAllOutput();
        code = process->WaitForExit();
        errors = process->ErrorText();
    }
    // The caller's stop comes first, so a cancelled run is not reported as a timeout, and both
    // come before the exit code, which a killed process would also spoil.
    if (token.stop_requested()) throw OperationCanceled();
    if (limit.Expired()) throw TimeoutError(L::T("The subtitle request timed out."));
    if (code != 0) throw MediaTools::ToolFailure(errors, code);
    // Finding no subtitles is logged and does not fail the download.
    if (Files(folder).isEmpty()) {
        item.LogError(QStringLiteral("yt-dlp"), L::T("No subtitles were found in the selected languages."));
        return;
    }
    QString warning;
    // Each match replaces the one before, so only the last warning is logged.
    for (const QString& line : errors.split(u'\n'))
        if (line.startsWith(QLatin1String("WARNING:"))) warning = line;
    if (!warning.isEmpty()) item.LogError(QStringLiteral("yt-dlp"), warning);
}

void MediaSubtitles::PublishAsync(DownloadItem& item, const QString& folder, const TemporaryStorage::Steps& steps)
{
    QString stem, target;
    {
        std::lock_guard guard(item.Lock);
        const QString name = item.Record.FileName.value_or(QString());
        const qsizetype dot = name.lastIndexOf(u'.');
        // "Clip.mp4" gives "Clip"; a name whose only dot is its first character is kept whole.
        stem = dot > 0 ? name.left(dot) : name;
        target = item.Record.Folder.value_or(QString());
    }
    for (const QString& file : Files(folder)) {
        // Dropping the 8 characters of "subtitle" leaves the language and extension:
        // "subtitle.en.vtt" becomes "Clip.en.vtt".
        const QString name = stem + QFileInfo(file).fileName().mid(8);
        try {
            // The name is recorded only after the file is in place. An IoError is logged and the
            // loop goes on with the next file; other errors end the method.
            TemporaryStorage::PublishAsync(file, target + u'/' + name, {}, steps);
            std::lock_guard guard(item.Lock);
            if (!item.Record.SubtitleFiles) item.Record.SubtitleFiles = QList<QString>();
            item.Record.SubtitleFiles->append(name);
        } catch (const IoError& e) {
            item.LogError(QStringLiteral("yt-dlp"), L::F("Could not save subtitles: {0}", e.Message()));
        }
    }
}

} // namespace Tarnfetch::Core
