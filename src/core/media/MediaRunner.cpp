/*
 * Ties media downloads into the engine: decides which links are media, creates and launches their
 * records, and removes their files. The worker run itself is handed to a MediaDownloader built for
 * each run. Loading and launching both feed m_known, a list of weak references that removal later
 * searches for another download with the same media id in a shared folder. Loading and each launch
 * also attach the tools' upkeep, whose callback writes new time stamps into the live settings and
 * saves them.
 */
#include "core/media/MediaRunner.h"

#include "core/engine/EngineContext.h"
#include "core/engine/UiThread.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/media/MediaDownloader.h"
#include "core/media/MediaToolUpkeep.h"
#include "core/model/AppPaths.h"

#include <QFileInfo>

#include <algorithm>

namespace Tarnfetch::Core {

bool MediaRunner::Claims(const ClaimQuery& query)
{
    if (!query.WebLink || !query.ToolAllowed) return false;
    const QString& url = query.Url;
    const QString name = query.Request.FileName.value_or(QString());
    // These refusals come before the media mark is looked at, so a request marked as media is
    // still turned down when its link or file name has a non-media extension.
    if (MediaTools::IsGoogleDriveFileStream(url) || MediaTools::HasNonMediaExtension(url)
        || MediaTools::HasNonMediaExtension(name))
        return false;
    return query.Request.Media || MediaTools::IsMediaUrl(url);
}

QCoro::Task<DownloadRecord> MediaRunner::CreateAsync(NewDownload download)
{
    // Copied first, because the download is moved into the base call. The file itself needs the
    // record's id and so is written afterwards.
    const Text cookies = download.Request.NetscapeCookies;
    DownloadRecord record = co_await MediaRunnerBase::CreateAsync(std::move(download));
    record.CookieFile = MediaTools::WriteCookieFile(record.Id.value_or(QString()), cookies);
    co_return record;
}

void MediaRunner::AfterLoad(const QList<DownloadItemPtr>& items)
{
    AttachUpkeep();
    QStringList keep;
    for (const auto& item : items) {
        // Cookie files are collected from items of every kind, while only media items enter
        // m_known. A file left out of keep would count as an orphan below.
        if (item->Record.CookieFile) keep.append(*item->Record.CookieFile);
        if (item->Record.Kind == DownloadKind::Media) m_known.append(item);
    }
    try {
        MediaTools::DeleteOrphanCookieFiles(keep);
    } catch (...) {
        // Best effort: orphans are tried again at the next start.
    }
}

void MediaRunner::Launch(const DownloadItemPtr& item)
{
    m_known.erase(std::remove_if(m_known.begin(), m_known.end(), [](const auto& w) { return w.expired(); }),
                  m_known.end());
    // A relaunched item is already listed, so it is looked up by identity before it is added.
    bool seen = false;
    for (const auto& weak : std::as_const(m_known)) seen = seen || weak.lock() == item;
    if (!seen) m_known.append(item);
    MediaRunnerBase::Launch(item);
}

void MediaRunner::FilesToFlush(const DownloadItem& item, const DownloadRecord& snapshot, QStringList& paths)
{
    // A stream's counted bytes must be on disk before the list that counts them.
    if (!item.Running.load() || !snapshot.MediaStreams) return;
    const QString place = snapshot.WorkingFolder && !snapshot.WorkingFolder->isEmpty()
        ? *snapshot.WorkingFolder
        : snapshot.Folder.value_or(QString());
    for (const MediaStream& s : *snapshot.MediaStreams) {
        const QString name = s.FileName.value_or(QString());
        // Finished streams and streams without a segment list have nothing to flush here. A name
        // with a slash or equal to ".." would point outside the working folder, so it is passed
        // over.
        if (s.Finished || !s.Segments || name.isEmpty() || name.contains(u'/') || name == u"..") continue;
        const QString part = place + u'/' + name + QStringLiteral(".zevpart");
        if (QFileInfo::exists(part)) paths.append(part);
    }
}

void MediaRunner::BeforeLaunch(DownloadItem&)
{
    AttachUpkeep();
}

void MediaRunner::AttachUpkeep()
{
    const AppSettings& live = Host().LiveSettings();
    // The callback holds only a weak reference, so one that arrives after the runner is destroyed
    // finds nothing to lock and does nothing.
    std::weak_ptr<MediaRunner*> alive = m_alive;
    MediaToolUpkeep::Of(Host().Engine()).Attach(ToolStamps{live.YtDlpCheckedUtc, live.ToolsLastUpdatedUtc},
                                                [alive](const ToolStamps& stamps) {
                                                    if (const auto runner = alive.lock()) (*runner)->ApplyStamps(stamps);
                                                });
}

void MediaRunner::ApplyStamps(const ToolStamps& stamps)
{
    AppSettings& live = Host().LiveSettings();
    // A stamp without a value leaves the stored one as it is.
    if (stamps.YtDlpCheckedUtc) live.YtDlpCheckedUtc = *stamps.YtDlpCheckedUtc;
    if (stamps.ToolsLastUpdatedUtc) live.ToolsLastUpdatedUtc = *stamps.ToolsLastUpdatedUtc;
    AppPaths::SaveSettings(live);
}

std::function<void(WorkerRun&)> MediaRunner::Body()
{
    return [](WorkerRun& run) {
        MediaDownloader downloader(*run.Item, run.Settings, *run.Engine, run.Token);
        downloader.SaveNamedList = run.SaveList;
        downloader.RunAsync();
    };
}

bool MediaRunner::IdShared(const DownloadRecord& record)
{
    if (!record.MediaId || record.MediaId->isEmpty()) return false;
    for (const auto& weak : std::as_const(m_known)) {
        const auto other = weak.lock();
        if (!other || other->Removed.load() || other->Record.Id == record.Id) continue;
        const DownloadRecord o = other->SnapshotRecord();
        if (o.MediaId != record.MediaId) continue;
        const auto place = [](const DownloadRecord& r) {
            return r.WorkingFolder && !r.WorkingFolder->isEmpty() ? *r.WorkingFolder : r.Folder.value_or(QString());
        };
        // Both folders of one download are compared with both of the other, since either may hold
        // files. If one works in "/tmp/a" for "/videos" and the other saves straight to "/videos",
        // they share a folder. Empty paths never match.
        for (const QString& a : {record.Folder.value_or(QString()), place(record)})
            for (const QString& b : {o.Folder.value_or(QString()), place(o)})
                if (!a.isEmpty() && TemporaryStorage::SamePath(a, b)) return true;
    }
    return false;
}

void MediaRunner::RemoveFiles(const DownloadRecord& record, bool deleteFiles, bool permanently)
{
    MediaTools::DeleteFiles(record, deleteFiles, permanently, IdShared(record));
}

} // namespace Tarnfetch::Core
