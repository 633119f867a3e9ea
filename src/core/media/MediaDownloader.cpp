/*
 * Takes a media download through its stages. RunAsync readies the tools, finishes a result still
 * waiting to be published if there is one, and otherwise tries the direct path before falling back
 * to a full yt-dlp run. That run holds a name, builds the command line, follows the tool's output
 * for progress and paths, then hands the located file to PublishResultAsync. The item's record is
 * the shared state, read through snapshots and written under Item.Lock. ReadyFileName and
 * ReadyOutputName are set before the final move and cleared after it, so a later run can resume
 * with publishing alone.
 */
#include "core/media/MediaDownloader.h"

#include "core/engine/ChildProcess.h"
#include "core/engine/EngineContext.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/media/FileNameParts.h"
#include "core/media/MediaSubtitles.h"
#include "core/media/MediaToolUpkeep.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QScopeGuard>

#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace Tarnfetch::Core {
namespace {

using namespace FileNameParts;

// The fields are read by position in ExecuteRunYtDlpAsync: splitting at the bars gives the marker,
// downloaded, total, estimated total, speed and id as f[0] to f[5]. A change of order here must be
// made there too.
const QString ProgressTemplate = QStringLiteral(
    "download:ZEVPROG|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%(progress.total_bytes_estimate)s|"
    "%(progress.speed)s|%(info.id)s");
const QString PrintTemplate = QStringLiteral("after_move:ZEVFILE|%(filepath)j");

// An unset value, an empty one and one of spaces alone all count as not given.
bool IsBlank(const Text& t)
{
    return !t || t->trimmed().isEmpty();
}

// The whole job's output line "ZEVFILE|" carries the path as a JSON string.
std::optional<QString> JsonStringOf(const QString& text)
{
    // The brackets turn a bare JSON string into a one-element array, a form fromJson accepts as a
    // document: "a.mp4" in quotes becomes an array holding a.mp4.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + "]");
    if (!doc.isArray() || doc.array().size() != 1 || !doc.array().at(0).isString()) return std::nullopt;
    return doc.array().at(0).toString();
}

bool IsRegularFile(const QString& path)
{
    // lstat does not follow links, so a symbolic link is refused even when it points to a regular
    // file.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// The process starts in the initializer list, before the item shows it as ToolProcess and before
// the kill on stop is armed. If the start throws, the item is left untouched.
MediaDownloader::ToolRun::ToolRun(DownloadItem& item, std::stop_token token, const QStringList& arguments)
    : m_item(item), m_process(MediaTools::Start(arguments))
{
    {
        std::lock_guard guard(m_item.Lock);
        m_item.ToolProcess = m_process;
    }
    m_kill.emplace(std::move(token), m_process);
}

MediaDownloader::ToolRun::~ToolRun()
{
    // The kill on stop is taken down first and outside the item's lock. m_process still holds the
    // process until the members are destroyed.
    m_kill.reset();
    std::lock_guard guard(m_item.Lock);
    m_item.ToolProcess.reset();
}

// Item and Engine are kept as references, so the download item must outlive this object just as
// the engine must.
MediaDownloader::MediaDownloader(DownloadItem& item, std::shared_ptr<const RunSettings> settings, EngineContext& engine,
                                 std::stop_token token)
    : Item(item), Settings(std::move(settings)), Engine(engine), Token(std::move(token))
{
}

DownloadRecord MediaDownloader::Snapshot() const
{
    // Unshared: a running stream transfer changes its segments in place.
    return Item.SnapshotRecord();
}

// Falls back to the download folder when the record has no working folder of its own. It takes
// Item.Lock itself, so callers fetch the path before they lock.
QString MediaDownloader::WorkingFolder() const
{
    std::lock_guard guard(Item.Lock);
    const DownloadRecord& r = Item.Record;
    return QDir::cleanPath(r.WorkingFolder && !r.WorkingFolder->isEmpty() ? *r.WorkingFolder : r.Folder.value_or(QString()));
}

// Calls run once, and a second time only if the first failed in a way that dropping the cookies
// may cure. An error from the second call goes straight to the caller.
void MediaDownloader::WithCookieRetry(const std::function<void()>& run)
{
    const DownloadRecord r = Snapshot();
    // A cookie file named in the record but gone from disk does not count as used; a browser name
    // alone does.
    const bool used = (r.CookieFile && !r.CookieFile->isEmpty() && QFileInfo::exists(*r.CookieFile))
        || (r.CookiesFromBrowser && !r.CookiesFromBrowser->isEmpty());
    try {
        run();
        return;
    } catch (const Error& e) {
        // A stop or a cancel is never retried, and neither is an error the cookies had no part in.
        if (!used || Token.stop_requested() || dynamic_cast<const OperationCanceled*>(&e)
            || !MediaTools::ShouldRetryWithoutCookies(e.Message(), r.Url.value_or(QString())))
            throw;
        Item.LogError(QStringLiteral("yt-dlp"), L::F("Retrying without cookies: {0}", e.Message()));
        Text file;
        {
            std::lock_guard guard(Item.Lock);
            file = Item.Record.CookieFile;
            // Cleared in the record itself, because run builds its arguments from a fresh
            // snapshot. Later runs of this item go without cookies as well.
            Item.Record.CookieFile.reset();
            Item.Record.CookiesFromBrowser.reset();
        }
        if (file) QFile::remove(*file);
    }
    run();
}

// The order matters: tools first, then the folders, then a waiting result, and only then a
// transfer.
void MediaDownloader::RunAsync()
{
    Item.Phase = DownloadPhase::PreparingTools;
    MediaToolUpkeep& upkeep = MediaToolUpkeep::Of(Engine);
    const bool fetched = MediaTools::EnsureAsync(
        Engine.Client, [this](const QString& label, int percent) {
            {
                std::lock_guard guard(Item.Lock);
                Item.ToolLabel = label;
            }
            Item.ToolPercent = percent;
        },
        Token);
    if (fetched) upkeep.NoteFetched();
    // Updates run beside the download, never in front of it.
    upkeep.Start(false);

    const DownloadRecord r = Snapshot();
    const QString work = WorkingFolder();
    QDir().mkpath(r.Folder.value_or(QString()));
    QDir().mkpath(work);

    // PublishResultAsync leaves ReadyFileName set until its move is done. If it is still set and
    // the file is there, the transfer is complete and only publishing remains. A name with a slash
    // is refused, so the path stays directly inside the working folder.
    if (r.ReadyFileName && !r.ReadyFileName->isEmpty() && !r.ReadyFileName->contains(u'/')
        && IsRegularFile(work + u'/' + *r.ReadyFileName)) {
        const QString path = work + u'/' + *r.ReadyFileName;
        // Measured now, since publishing may move the file away from this path.
        const qint64 length = QFileInfo(path).size();
        PublishResultAsync(path, r.ReadyOutputName);
        std::optional<QList<MediaStream>> streams;
        {
            // The stream list is taken out under the lock, while its files are deleted after the
            // lock is released.
            std::lock_guard guard(Item.Lock);
            streams = Item.Record.MediaStreams;
            Item.Record.MediaStreams.reset();
            Item.Record.MediaOutput.reset();
            Item.Record.TotalSize = length;
        }
        if (streams) DeleteStreamFiles(*streams);
        Item.Downloaded.exchange(length);
        // Repeats the clean-up done while publishing, because stream files could still have been
        // in the workspace at that time.
        TemporaryStorage::CleanupEmptyWorkspace(Snapshot());
        return;
    }

    Item.Phase = DownloadPhase::Transferring;
    // An mp3 choice goes straight to yt-dlp, which does the conversion. For the others, a false
    // from RunDirectAsync means the whole job takes over.
    if (!r.MediaNoDirect && r.MediaQuality != QStringLiteral("mp3")) {
        if (RunDirectAsync()) return;
    }
    RunYtDlpAsync();
}

void MediaDownloader::RunYtDlpAsync()
{
    // Each attempt runs the whole method again. Its held name and print file are dropped on
    // leaving, so a second attempt starts without those of the first.
    WithCookieRetry([this] { ExecuteRunYtDlpAsync(); });
}

// Also sets m_printFile when the installed yt-dlp needs one; the caller reads that file after the
// process ends and removes it.
QStringList MediaDownloader::BuildArgs(const QString& outputTemplate)
{
    const bool noQuiet = MediaTools::YtDlpHasNoQuiet();
    QStringList a{QStringLiteral("--newline"), QStringLiteral("--progress"), QStringLiteral("--no-colors"),
                  QStringLiteral("--no-mtime"), QStringLiteral("--progress-template"), ProgressTemplate};
    if (noQuiet) {
        a << QStringLiteral("--print") << PrintTemplate << QStringLiteral("--no-quiet");
    } else {
        // An older yt-dlp goes quiet with "--print": the final path goes to a file instead.
        m_printFile = TemporaryStorage::NewTransientPath(WorkingFolder(), QStringLiteral(".txt"));
        a << QStringLiteral("--print-to-file") << PrintTemplate << m_printFile;
    }
    a << QStringLiteral("--concurrent-fragments") << QStringLiteral("8") << QStringLiteral("--http-chunk-size")
      << QStringLiteral("10M") << QStringLiteral("--retries") << QStringLiteral("10")
      << QStringLiteral("--fragment-retries") << QStringLiteral("10");
    AddChoiceArgs(a, outputTemplate);
    const qint32 limit = Settings->SpeedLimitKBps;
    // Zero or less means no limit; 500 becomes "-r 500K".
    if (limit > 0) a << QStringLiteral("-r") << QString::number(limit) + u'K';
    // The link comes last, after "--", so that one starting with a dash is not read as an option.
    a << QStringLiteral("--") << Snapshot().Url.value_or(QString());
    return a;
}

// The format choice depends on whether FFmpeg exists: without it nothing can be merged or
// extracted, so the format expressions get narrower. In them a slash means "else", tried from left
// to right.
void MediaDownloader::AddChoiceArgs(QStringList& a, const QString& outputTemplate)
{
    const DownloadRecord r = Snapshot();
    a << QStringLiteral("--no-playlist") << QStringLiteral("--windows-filenames") << QStringLiteral("-P")
      << WorkingFolder() << QStringLiteral("-o") << outputTemplate;
    const bool ffmpeg = QFileInfo::exists(MediaTools::FfmpegPath());
    if (ffmpeg) a << QStringLiteral("--ffmpeg-location") << MediaTools::FfmpegPath();
    const QString quality = IsBlank(r.MediaQuality) ? QStringLiteral("best") : *r.MediaQuality;
    const bool tiktok = quality == QStringLiteral("best") && MediaTools::IsTikTokUrl(r.Url.value_or(QString()));
    const QString tiktokSort = QStringLiteral("vcodec:h264,res,ext:mp4:m4a");
    // A page without an audio-only format still has sound: with FFmpeg the
    // best combined format is taken and its audio extracted.
    if (quality == QStringLiteral("m4a")) {
        a << QStringLiteral("-f") << (ffmpeg ? QStringLiteral("ba[ext=m4a]/ba/b") : QStringLiteral("ba[ext=m4a]/ba"));
        if (ffmpeg) a << QStringLiteral("-x") << QStringLiteral("--audio-format") << QStringLiteral("m4a");
    } else if (quality == QStringLiteral("mp3")) {
        a << QStringLiteral("-f") << (ffmpeg ? QStringLiteral("ba/b") : QStringLiteral("ba"));
        if (ffmpeg)
            a << QStringLiteral("-x") << QStringLiteral("--audio-format") << QStringLiteral("mp3")
              << QStringLiteral("--audio-quality") << QStringLiteral("0");
    } else if (ffmpeg) {
        // A numeric quality is a preferred height rather than a filter: "720" gives
        // "res:720,ext:mp4:m4a". Text that is no number, such as "best", sorts by the highest
        // resolution.
        bool ok = false;
        const qint32 n = quality.trimmed().toInt(&ok);
        const QString sort = tiktok ? tiktokSort
            : ok                     ? QStringLiteral("res:%1,ext:mp4:m4a").arg(n)
                                     : QStringLiteral("res,ext:mp4:m4a");
        a << QStringLiteral("-f") << QStringLiteral("bv*+ba/b") << QStringLiteral("-S") << sort
          << QStringLiteral("--merge-output-format") << QStringLiteral("mp4/mkv");
    } else {
        // Separate picture and sound could not be joined here, so a single format holding both is
        // asked for.
        a << QStringLiteral("-f") << QStringLiteral("b");
        if (tiktok) a << QStringLiteral("-S") << tiktokSort;
    }
    MediaTools::AddRequestArgs(a, r.CookieFile, r.UserAgent, r.Referrer, r.CookiesFromBrowser);
}

// Reads a number as yt-dlp prints it, fractions included: "1234.5" gives 1234. Null or unreadable
// text such as "NA" gives -1, which callers take as unknown.
qint64 MediaDownloader::Num(const QString& text)
{
    if (text.isNull()) return -1;
    bool ok = false;
    const double d = text.trimmed().toDouble(&ok);
    if (!ok) return -1;
    if (std::isnan(d)) return 0;
    // The bounds are 2 to the 63rd and its negative. Converting a double outside the qint64 range
    // is undefined behaviour, so such values are clamped first.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
    return qint64(d);
}

// Takes everything from the first quote to the last, so quotes within a file name survive. A line
// with fewer than two quotes gives none.
std::optional<QString> MediaDownloader::Quoted(const QString& line)
{
    const qsizetype first = line.indexOf(u'"');
    const qsizetype last = line.lastIndexOf(u'"');
    if (first < 0 || last <= first) return std::nullopt;
    return line.mid(first + 1, last - first - 1);
}

// Drops the format number yt-dlp puts in the name of a single stream: "Clip.f137.mp4" becomes
// "Clip.mp4". The part between ".f" and the last dot must be an integer, so "Clip.final.mp4" is
// unchanged.
QString MediaDownloader::DisplayName(const QString& name)
{
    const qsizetype i = name.lastIndexOf(QLatin1String(".f"));
    const qsizetype j = name.lastIndexOf(u'.');
    if (i > 0 && j > i) {
        bool ok = false;
        name.mid(i + 2, j - i - 2).toInt(&ok);
        if (ok) return name.left(i) + name.mid(j);
    }
    return name;
}

// A custom name with an extension is used as it stands; one without takes over that of the
// produced file.
QString MediaDownloader::OutputName(const QString& produced)
{
    const Text custom = Snapshot().CustomFileName;
    if (IsBlank(custom)) return produced;
    if (!ExtensionOf(*custom).isEmpty()) return *custom;
    return *custom + ExtensionOf(produced);
}

// Returns the largest matching file, or none when the record has neither a tag nor a media id, or
// the folder is missing.
std::optional<QString> MediaDownloader::FindResult(const DownloadRecord& record)
{
    const QString tag = WorkTag(record);
    if (tag.isEmpty() && (!record.MediaId || record.MediaId->isEmpty())) return std::nullopt;
    const QString work = QDir::cleanPath(record.WorkingFolder && !record.WorkingFolder->isEmpty()
                                             ? *record.WorkingFolder
                                             : record.Folder.value_or(QString()));
    if (!QFileInfo(work).isDir()) return std::nullopt;
    std::optional<QString> best;
    // Starts below zero so that even an empty file can be a result.
    qint64 bestSize = -1;
    // Another download of the same video may have left its result here: only
    // the one named for this download counts.
    const QStringList names = tag.isEmpty() ? MediaTools::FilesWithId(work, *record.MediaId)
                                            : QDir(work).entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QString& name : names) {
        if (MediaSubtitles::IsSubtitle(name) || MediaTools::IsPartialName(name)) continue;
        // Leaves out the files of single streams. With the tag ab12cd34, "Clip.ab12cd34.mp4"
        // counts, but "Clip.ab12cd34.f137.mp4" does not, as its tag is not right before the
        // extension. Without a tag, DisplayName spots the format number instead.
        if (tag.isEmpty() ? DisplayName(name) != name : WithoutWorkTag(name, tag) == name) continue;
        const qint64 size = QFileInfo(work + u'/' + name).size();
        if (size > bestSize) {
            best = work + u'/' + name;
            bestSize = size;
        }
    }
    return best;
}

// A relative path is taken from the working folder. The path is cleaned before its parent is
// compared, so ".." parts cannot hide where the file really lies.
std::optional<QString> MediaDownloader::CheckedResult(const QString& raw) const
{
    if (raw.isEmpty()) return std::nullopt;
    const QString work = WorkingFolder();
    QString path = QDir::isAbsolutePath(raw) ? raw : work + u'/' + raw;
    path = QDir::cleanPath(path);
    const QString parent = QFileInfo(path).absolutePath();
    const QString folder = QDir::cleanPath(Snapshot().Folder.value_or(QString()));
    if (!TemporaryStorage::SamePath(parent, work) && !TemporaryStorage::SamePath(parent, folder)) return std::nullopt;
    if (!IsRegularFile(path)) return std::nullopt;
    return path;
}

QString MediaDownloader::WithoutWorkTag(const QString& name, const QString& tag)
{
    const QString stem = WithoutExtension(name);
    if (tag.isEmpty() || !stem.endsWith(u'.' + tag)) return name;
    // The extra 1 is the dot before the tag: "Talk.ab12cd34.mp4" becomes "Talk.mp4".
    return stem.left(stem.size() - tag.size() - 1) + ExtensionOf(name);
}

// Must agree with AddChoiceArgs, which asks for audio extraction only when FFmpeg exists;
// otherwise the name held would have the wrong extension.
QString MediaDownloader::OutputExtension(const PageNames& page)
{
    const Text quality = Snapshot().MediaQuality;
    if ((quality == QStringLiteral("mp3") || quality == QStringLiteral("m4a"))
        && QFileInfo::exists(MediaTools::FfmpegPath()))
        return *quality;
    return page.Extension;
}

// Does nothing when no name is held, so PublishResultAsync can release early and the scope guard
// can still call it afterwards.
void MediaDownloader::ReleaseHeldName()
{
    if (m_heldName.isEmpty()) return;
    FileNames::Release(m_heldFolder, m_heldName);
    m_heldName.clear();
}

void MediaDownloader::ExecuteRunYtDlpAsync()
{
    Item.StreamNumber = 1;
    // Named before yt-dlp writes a byte: the result's name is held in the
    // download folder, and yt-dlp's own files carry this download's tag, so
    // two downloads of one video never share a file.
    const PageNames page = ReadPageNames();
    const QString tag = WorkTag(Snapshot());
    {
        const QString folder = QDir::cleanPath(Snapshot().Folder.value_or(QString()));
        const QString extension = OutputExtension(page);
        const QString held =
            FileNames::ReserveUnique(folder, OutputName(page.Stem + (extension.isEmpty() ? QString() : u'.' + extension)));
        m_heldFolder = folder;
        m_heldName = held;
        std::lock_guard guard(Item.Lock);
        Item.Record.FileName = held;
        if (!page.MediaId.isEmpty()) Item.Record.MediaId = page.MediaId;
    }
    // Covers every way out from here, including a failed tool run and a cancel.
    const auto release = qScopeGuard([this] { ReleaseHeldName(); });
    m_printFile.clear();
    // Only the extension is left for yt-dlp to fill in, as in "Title [id].ab12cd34.%(ext)s". Title
    // and id are already fixed, so the files match the names held and searched for.
    const QStringList args =
        BuildArgs(LiteralTemplate(page.Stem + (tag.isEmpty() ? QString() : u'.' + tag)) + QStringLiteral(".%(ext)s"));
    // Holds a reference to m_printFile, so clearing that member after a normal read also turns
    // this removal off.
    struct DropPrintFile {
        QString& Path;
        ~DropPrintFile()
        {
            if (!Path.isEmpty()) QFile::remove(Path);
        }
    } drop{m_printFile};

    ToolRun run(Item, Token, args);
    ChildProcess* process = &run.Process();
    // Standard error is read in parallel: if its pipe filled up while this loop waits on the
    // output, yt-dlp would stall.
    process->DrainErrorInBackground();

    std::optional<QString> found, final;
    qint64 base = 0, lastDownloaded = 0, lastTotal = 0;
    QByteArray raw;
    while (process->ReadLine(raw)) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith(QLatin1String("ZEVPROG|"))) {
            const QStringList f = line.split(u'|');
            if (f.size() < 6) continue;
            const qint64 downloaded = Num(f[1]);
            qint64 total = Num(f[2]);
            // Without an exact total, yt-dlp's estimate is used.
            if (total < 1) total = Num(f[3]);
            if (downloaded < 0) continue;
            // A count falling by more than 1 MiB means yt-dlp has begun another stream; smaller
            // steps back are ignored. After 80,000,000 of 80,000,000 bytes, a report of 1,024 sets
            // base to 80,000,000, raises the stream number and shows 80,001,024 downloaded.
            if (downloaded + 1'048'576 < lastDownloaded) {
                base += std::max(lastDownloaded, lastTotal);
                Item.StreamNumber.fetch_add(1);
            }
            lastDownloaded = downloaded;
            if (total > 0) lastTotal = total;
            Item.Downloaded.exchange(downloaded + base);
            const double speed = f[4].trimmed().toDouble();
            // "NA" parses as 0, so an unknown speed is shown as 0.
            Item.ToolSpeed = speed > 0 ? speed : 0;
            std::lock_guard guard(Item.Lock);
            if (total > 0) Item.Record.TotalSize = total + base;
            const QString id = f[5].trimmed();
            if (!id.isEmpty() && id != QLatin1String("NA")) Item.Record.MediaId = id;
        } else if (line.startsWith(QLatin1String("ZEVFILE|"))) {
            final = JsonStringOf(line.mid(8));
        } else if (line.startsWith(QLatin1String("[Merger]")) || line.startsWith(QLatin1String("[ExtractAudio]"))
                   || line.startsWith(QLatin1String("[VideoConvertor]"))
                   || line.startsWith(QLatin1String("[FixupM3u8]"))) {
            Item.Phase = DownloadPhase::Merging;
            Item.ToolSpeed = 0;
            // Replaces a path found earlier, since the quoted file is made from the streams. A
            // line without quotes keeps what was found.
            if (const auto q = Quoted(line)) found = q;
        } else if (line.startsWith(QLatin1String("[download] Destination:"))) {
            const QString d = line.mid(23).trimmed();
            // Only the first destination is kept; later ones do not replace it.
            if (!found) found = d;
            std::lock_guard guard(Item.Lock);
            if (IsBlank(Item.Record.FileName)) Item.Record.FileName = FileNames::Sanitize(DisplayName(FilePart(d)));
        } else if (line.startsWith(QLatin1String("[download] "))
                   && line.endsWith(QLatin1String(" has already been downloaded"))) {
            // 11 is the length of "[download] " and 28 that of " has already been downloaded",
            // which leaves just the path between them.
            found = line.mid(11, line.size() - 11 - 28).trimmed();
        }
    }
    const int code = process->WaitForExit();
    const QString errors = process->ErrorText();
    // Checked before the exit code, because a process killed by the stop also ends with an error
    // and would be reported as a tool failure.
    if (Token.stop_requested()) throw OperationCanceled();
    if (code != 0) throw MediaTools::ToolFailure(errors, code);
    if (!m_printFile.isEmpty()) {
        QFile f(m_printFile);
        if (f.open(QIODevice::ReadOnly)) {
            // If there are several marked lines, the last one wins.
            for (const QByteArray& l : f.readAll().split('\n'))
                if (l.startsWith("ZEVFILE|")) final = JsonStringOf(QString::fromUtf8(l.mid(8)).trimmed());
        }
        // Gone before publishing, which removes the workspace once it is empty.
        f.close();
        QFile::remove(m_printFile);
        m_printFile.clear();
    }

    std::optional<QString> path;
    // From the surest source to the weakest: the path yt-dlp reports after its final move, then
    // the file carrying this download's tag, then a path picked from log lines, which may name a
    // single stream.
    if (final) path = CheckedResult(*final);
    if (!path) path = FindResult(Snapshot());
    if (!path && found) path = CheckedResult(*found);
    if (!path) throw IoError(L::T("The video file produced by yt-dlp could not be found."));

    const qint64 length = QFileInfo(*path).size();
    // Published without the tag, under the custom name when there is one; a
    // result named otherwise (by a yt-dlp that went its own way) stays where it lies.
    const QString produced = FilePart(*path);
    const QString untagged = WithoutWorkTag(produced, tag);
    std::optional<QString> outputName;
    if (!IsBlank(Snapshot().CustomFileName)) outputName = OutputName(untagged);
    else if (untagged != produced) outputName = untagged;
    PublishResultAsync(*path, outputName);
    {
        std::lock_guard guard(Item.Lock);
        Item.Record.TotalSize = length;
    }
    // Replaces the sum of the streams with the size of the finished file, so that progress and
    // total agree.
    Item.Downloaded.exchange(length);
}

// Notes the result in the record, fetches subtitles, moves the video to its name, then saves the
// subtitles. Subtitle failures of the caught kinds are only logged and the video is still
// published.
void MediaDownloader::PublishResultAsync(const QString& path, const std::optional<QString>& outputName)
{
    Item.Phase = DownloadPhase::Finalizing;
    const QString work = WorkingFolder();
    const DownloadRecord r = Snapshot();
    const QString folder = QDir::cleanPath(r.Folder.value_or(QString()));
    // A name the clean-up would change (a leading dot hides the file) is
    // published under its clean form like every other name.
    const bool inPlace = !outputName && TemporaryStorage::SamePath(QFileInfo(path).absolutePath(), folder)
        && FileNames::Sanitize(FilePart(path)) == FilePart(path);
    {
        std::lock_guard guard(Item.Lock);
        // Written before the slow steps: if the run is cut short, RunAsync finds the file through
        // this name and passes ReadyOutputName back in here.
        Item.Record.ReadyFileName = FilePart(path);
        if (inPlace) Item.Record.ReadyOutputName.reset();
        else Item.Record.ReadyOutputName = outputName ? *outputName : FilePart(path);
    }

    QString subtitleFolder;
    // Removes the subtitle folder on every way out. Now clears Path, so the destructor does
    // nothing after an explicit call.
    struct DropFolder {
        QString& Path;
        void Now()
        {
            if (Path.isEmpty()) return;
            QDir dir(Path);
            for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) dir.remove(name);
            QDir().rmdir(Path);
            Path.clear();
        }
        ~DropFolder() { Now(); }
    } drop{subtitleFolder};

    if (!IsBlank(r.SubtitleLanguages)) {
        Item.Phase = DownloadPhase::FetchingSubtitles;
        subtitleFolder = TemporaryStorage::NewTransientPath(work, QString());
        QDir().mkpath(subtitleFolder);
        try {
            MediaSubtitles::FetchAsync(Item, subtitleFolder, Token);
        } catch (const OperationCanceled&) {
            // Caught ahead of the other handlers so that a cancel ends the run and is not logged
            // as a subtitle problem.
            throw;
        } catch (const IoError& e) {
            Item.LogError(QStringLiteral("yt-dlp"), L::F("Could not download subtitles: {0}", e.Message()));
        } catch (const TimeoutError& e) {
            Item.LogError(QStringLiteral("yt-dlp"), L::F("Could not download subtitles: {0}", e.Message()));
        } catch (const ArgumentError& e) {
            Item.LogError(QStringLiteral("yt-dlp"), L::F("Could not download subtitles: {0}", e.Message()));
        }
    }
    // A stop during the subtitles ends the run before the move, with ReadyFileName still set for
    // the next run.
    if (Token.stop_requested()) throw OperationCanceled();
    Item.Phase = DownloadPhase::Finalizing;

    if (!inPlace) {
        const QString wanted = Snapshot().ReadyOutputName.value_or(FilePart(path));
        // The name held since the start is free to take again here.
        ReleaseHeldName();
        const QString name = FileNames::ReserveUnique(folder, wanted);
        // Keeps the name reserved until the move is over and the record updated, also when the
        // move throws.
        struct Release {
            QString Folder, Name;
            ~Release() { FileNames::Release(Folder, Name); }
        } release{folder, name};
        TemporaryStorage::PublishAsync(path, folder + u'/' + name, Token, Engine.StorageSteps);
        std::lock_guard guard(Item.Lock);
        // The name actually reserved, which can differ from the wanted one.
        Item.Record.FileName = name;
    } else {
        std::lock_guard guard(Item.Lock);
        Item.Record.FileName = FilePart(path);
    }
    {
        // Marks publishing as done. It comes after the move, as clearing earlier would lose track
        // of a file not yet moved.
        std::lock_guard guard(Item.Lock);
        Item.Record.ReadyFileName.reset();
        Item.Record.ReadyOutputName.reset();
    }
    if (!subtitleFolder.isEmpty() && QFileInfo(subtitleFolder).isDir()) {
        try {
            // Runs once the video is in place and Item.Record.FileName holds its final name.
            MediaSubtitles::PublishAsync(Item, subtitleFolder, Engine.StorageSteps);
        } catch (const IoError& e) {
            Item.LogError(QStringLiteral("yt-dlp"), L::F("Could not save subtitles: {0}", e.Message()));
        }
    }
    // The subtitle folder lies in the workspace: it goes first.
    drop.Now();
    TemporaryStorage::CleanupEmptyWorkspace(Snapshot());
}

} // namespace Tarnfetch::Core
