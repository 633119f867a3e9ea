#include "core/torrent/TorrentFront.h"

#include "core/engine/DownloadManager.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/torrent/TorrentHandleRef.h"
#include "core/torrent/TorrentRunner.h"
#include "core/torrent/TorrentService.h"

namespace Tarnfetch::Core {

std::optional<MagnetInfo> TorrentFront::ReadMagnet(const QString& link)
{
    const std::optional<MagnetLink> magnet = TorrentService::ParseMagnet(link);
    if (!magnet) return std::nullopt;
    MagnetInfo info;
    info.Name = QString::fromStdString(magnet->Params.name);
    info.Key = magnet->KeyText();
    info.Size = magnet->Size;
    return info;
}

QCoro::Task<QByteArray> TorrentFront::FetchTorrentMetadataAsync(DownloadManager& manager, QString magnetLink,
                                                                std::stop_token token)
{
    const std::optional<MagnetLink> magnet = TorrentService::ParseMagnet(magnetLink);
    if (!magnet) throw ArgumentError(L::T("Invalid magnet link."));
    co_return co_await TorrentService::Of(manager.Engine())
        .FetchMetadataAsync(std::move(magnetLink), *magnet, std::move(token));
}

QCoro::Task<QByteArray> TorrentFront::FetchTorrentFileAsync(DownloadManager& manager, QUrl uri, QString referrer,
                                                            QString cookies, QString userAgent, std::stop_token token)
{
    co_return co_await TorrentRunner::FetchTorrentFileAsync(manager.Engine().Client, std::move(uri),
                                                            std::move(referrer), std::move(cookies),
                                                            std::move(userAgent), std::move(token));
}

std::shared_ptr<const TorrentMeta> TorrentFront::LiveTorrentMeta(const DownloadItem& item)
{
    return item.TorrentHandle ? item.TorrentHandle->Meta() : nullptr;
}

QCoro::Task<TorrentDetails> TorrentFront::TorrentDetailsAsync(DownloadManager& manager,
                                                              std::shared_ptr<DownloadItem> item, int parts)
{
    co_return co_await TorrentService::Of(manager.Engine()).DetailsAsync(std::move(item), parts);
}

QCoro::Task<bool> TorrentFront::AddTrackerAsync(std::shared_ptr<DownloadItem> item, QString url)
{
    co_return co_await TorrentService::AddTrackerAsync(std::move(item), std::move(url));
}

QCoro::Task<bool> TorrentFront::ReannounceAsync(std::shared_ptr<DownloadItem> item)
{
    co_return co_await TorrentService::ReannounceAsync(std::move(item));
}

bool TorrentFront::IsTrackerAddress(const QString& text) { return TorrentService::IsTrackerAddress(text); }

QStringList TorrentFront::ParseTrackerList(const Text& text) { return TorrentService::ParseTrackerList(text); }

QCoro::Task<qint32> TorrentFront::RefreshUrlTrackersAsync(AppSettings* settings, bool force)
{
    // No manager at hand here (the settings window): a client and the clock of its own.
    co_return co_await TorrentService::FetchTrackerListAsync(HttpClient(), DateTime::UtcNow(), settings, force);
}

QList<std::pair<QString, QString>> TorrentFront::NetworkInterfaces() { return TorrentService::GetNetworkInterfaces(); }

} // namespace Tarnfetch::Core
