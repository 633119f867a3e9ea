// The torrent commands of the details window, handed to the torrent runner.

#include "core/engine/DownloadManager.h"
#include "core/torrent/TorrentRunner.h"

namespace Tarnfetch::Core {

namespace {
TorrentRunner* Torrents(DownloadRunner& runner) { return dynamic_cast<TorrentRunner*>(&runner); }
} // namespace

QCoro::Task<> DownloadManager::SetTorrentFilesAsync(DownloadItemPtr item, QStringList skippedFiles, qint64 totalSize)
{
    if (TorrentRunner* t = Torrents(RunnerFor(DownloadKind::Torrent)))
        co_await t->SetTorrentFilesAsync(std::move(item), std::move(skippedFiles), totalSize);
}

QCoro::Task<> DownloadManager::SetTorrentFilePriorityAsync(DownloadItemPtr item, QString path, qint32 priority)
{
    if (TorrentRunner* t = Torrents(RunnerFor(DownloadKind::Torrent)))
        co_await t->SetTorrentFilePriorityAsync(std::move(item), std::move(path), priority);
}

QCoro::Task<> DownloadManager::UpdateTorrentLimitsAsync(DownloadItemPtr item, qint32 maxDownloadKBps,
                                                        qint32 maxUploadKBps)
{
    if (TorrentRunner* t = Torrents(RunnerFor(DownloadKind::Torrent)))
        co_await t->UpdateTorrentLimitsAsync(std::move(item), maxDownloadKBps, maxUploadKBps);
}

} // namespace Tarnfetch::Core
