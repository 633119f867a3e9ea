#pragma once

// The runner of media downloads: the record with its cookie file, the run
// through MediaDownloader, the update stamps the tools' upkeep hands back, and removal
// that never touches another download's files.

#include "core/media/MediaRunnerBase.h"
#include "core/media/MediaTools.h"

#include <QList>
#include <memory>

namespace Tarnfetch::Core {

class MediaRunner : public MediaRunnerBase {
public:
    explicit MediaRunner(RunnerHost& host) : MediaRunnerBase(host) {}

    // A web link to a video site's page or to a media file (or one the
    // request marks as media), when yt-dlp may take it; never a link or file
    // name with an extension of another kind of file, nor a Google Drive file stream.
    static bool Claims(const ClaimQuery& query);

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override;
    // Cookie files no download names any more are deleted.
    void AfterLoad(const QList<DownloadItemPtr>& items) override;
    void Launch(const DownloadItemPtr& item) override;
    // The part files of a running item's unfinished streams.
    void FilesToFlush(const DownloadItem& item, const DownloadRecord& snapshot, QStringList& paths) override;

protected:
    std::function<void(WorkerRun&)> Body() override;
    void BeforeLaunch(DownloadItem& item) override;
    void RemoveFiles(const DownloadRecord& record, bool deleteFiles, bool permanently) override;

private:
    // Another live download with the same media id shares a folder with record.
    bool IdShared(const DownloadRecord& record);
    // Sets and saves stamps the tools' upkeep hands back (UI thread).
    void ApplyStamps(const ToolStamps& stamps);
    // Hands the settings' stamps to the context's upkeep, and this runner as their way back.
    void AttachUpkeep();

    // The media items this runner has seen (loaded or launched).
    QList<std::weak_ptr<DownloadItem>> m_known;
    std::shared_ptr<MediaRunner*> m_alive = std::make_shared<MediaRunner*>(this);
};

} // namespace Tarnfetch::Core
