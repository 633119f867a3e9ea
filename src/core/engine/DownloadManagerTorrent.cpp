// The torrent face of the manager: the details window's commands, handed to
// the torrent runner, and what the windows read of torrents, as values.

#include "core/engine/DownloadManager.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/torrent/TorrentHandleRef.h"
#include "core/torrent/TorrentRunner.h"
#include "core/torrent/TorrentService.h"

namespace Tarnfetch::Core {

// The item's own runner takes its torrent commands; other kinds ignore them.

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

std::optional<MagnetInfo> DownloadManager::ReadMagnet(const QString& link)
{
    const std::optional<MagnetLink> magnet = TorrentService::ParseMagnet(link);
    if (!magnet) return std::nullopt;
    MagnetInfo info;
    info.Name = QString::fromStdString(magnet->Params.name);
    info.Key = magnet->KeyText();
    info.Size = magnet->Size;
    return info;
}

QCoro::Task<QByteArray> DownloadManager::FetchTorrentMetadataAsync(QString magnetLink, std::stop_token token)
{
    const std::optional<MagnetLink> magnet = TorrentService::ParseMagnet(magnetLink);
    if (!magnet) throw ArgumentError(L::T("Invalid magnet link."));
    co_return co_await TorrentService::Of(*m_engine).FetchMetadataAsync(std::move(magnetLink), *magnet,
                                                                        std::move(token));
}

QCoro::Task<QByteArray> DownloadManager::FetchTorrentFileAsync(QUrl uri, QString referrer, QString cookies,
                                                               QString userAgent, std::stop_token token)
{
    co_return co_await TorrentRunner::FetchTorrentFileAsync(Engine().Client, std::move(uri), std::move(referrer),
                                                            std::move(cookies), std::move(userAgent),
                                                            std::move(token));
}

std::shared_ptr<const TorrentMeta> DownloadManager::LiveTorrentMeta(const DownloadItem& item)
{
    return item.TorrentHandle ? item.TorrentHandle->Meta() : nullptr;
}

QCoro::Task<TorrentDetails> DownloadManager::TorrentDetailsAsync(DownloadItemPtr item, int parts)
{
    co_return co_await TorrentService::Of(*m_engine).DetailsAsync(std::move(item), parts);
}

QCoro::Task<bool> DownloadManager::AddTrackerAsync(DownloadItemPtr item, QString url)
{
    co_return co_await TorrentService::AddTrackerAsync(std::move(item), std::move(url));
}

QCoro::Task<bool> DownloadManager::ReannounceAsync(DownloadItemPtr item)
{
    co_return co_await TorrentService::ReannounceAsync(std::move(item));
}

bool DownloadManager::IsTrackerAddress(const QString& text) { return TorrentService::IsTrackerAddress(text); }

QStringList DownloadManager::ParseTrackerList(const Text& text) { return TorrentService::ParseTrackerList(text); }

QCoro::Task<qint32> DownloadManager::RefreshUrlTrackersAsync(AppSettings* settings, bool force)
{
    // No manager at hand here (the settings window): a client and the clock of its own.
    co_return co_await TorrentService::FetchTrackerListAsync(HttpClient(), DateTime::UtcNow(), settings, force);
}

QList<std::pair<QString, QString>> DownloadManager::NetworkInterfaces() { return TorrentService::GetNetworkInterfaces(); }

} // namespace Tarnfetch::Core
