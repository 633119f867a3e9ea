// The torrent commands of the manager: the details window's, handed to the
// item's own runner (other kinds ignore them). What the windows read of
// torrents is TorrentFront's (core/torrent).

#include "core/engine/DownloadManager.h"

namespace Tarnfetch::Core {

QCoro::Task<> DownloadManager::SetTorrentFilesAsync(DownloadItemPtr item, QStringList skippedFiles, qint64 totalSize)
{
    DownloadRunner& runner = RunnerFor(*item);
    co_await runner.SetTorrentFilesAsync(std::move(item), std::move(skippedFiles), totalSize);
}

QCoro::Task<> DownloadManager::SetTorrentFilePriorityAsync(DownloadItemPtr item, QString path, qint32 priority)
{
    DownloadRunner& runner = RunnerFor(*item);
    co_await runner.SetTorrentFilePriorityAsync(std::move(item), std::move(path), priority);
}

QCoro::Task<> DownloadManager::UpdateTorrentLimitsAsync(DownloadItemPtr item, qint32 maxDownloadKBps,
                                                        qint32 maxUploadKBps)
{
    DownloadRunner& runner = RunnerFor(*item);
    co_await runner.UpdateTorrentLimitsAsync(std::move(item), maxDownloadKBps, maxUploadKBps);
}

} // namespace Tarnfetch::Core
