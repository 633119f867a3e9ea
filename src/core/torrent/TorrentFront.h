#pragma once

// Torrents as the windows see them: what only torrents have (a magnet link's
// fields, metadata, the details window's pieces, trackers and peers, the
// tracker list setting), as values of ours. The engine stays inside: nothing
// here includes libtorrent. The manager's own torrent commands (files,
// limits, seeding) stay on DownloadManager; these reach the torrent service
// of its engine context. The engine is loaded on the first call that needs it
// (TorrentModule).
//
// Threads: called on the UI thread; the awaited work runs off it.

#include "core/model/AppSettings.h"
#include "core/model/DownloadItem.h"
#include "core/torrent/TorrentDetails.h"
#include "core/torrent/TorrentMeta.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace Tarnfetch::Core {

class DownloadManager;

class TorrentFront {
public:
    TorrentFront() = delete;

    static std::optional<MagnetInfo> ReadMagnet(const QString& link);
    // A magnet link's .torrent bytes, fetched from its peers (or its web seed).
    static QCoro::Task<QByteArray> FetchTorrentMetadataAsync(DownloadManager& manager, QString magnetLink,
                                                             std::stop_token token);
    // A .torrent file from the web, size-capped, through the manager's client.
    static QCoro::Task<QByteArray> FetchTorrentFileAsync(DownloadManager& manager, QUrl uri, QString referrer,
                                                         QString cookies, QString userAgent, std::stop_token token);
    // The metadata of the item's torrent in the engine; null while it has none.
    static std::shared_ptr<const TorrentMeta> LiveTorrentMeta(const DownloadItem& item);
    static QCoro::Task<TorrentDetails> TorrentDetailsAsync(DownloadManager& manager,
                                                           std::shared_ptr<DownloadItem> item, int parts);
    static QCoro::Task<bool> AddTrackerAsync(std::shared_ptr<DownloadItem> item, QString url);
    static QCoro::Task<bool> ReannounceAsync(std::shared_ptr<DownloadItem> item);
    static bool IsTrackerAddress(const QString& text);
    static QStringList ParseTrackerList(const Text& text);
    // Fetches the tracker list address of settings into its cache; the count of trackers.
    static QCoro::Task<qint32> RefreshUrlTrackersAsync(AppSettings* settings, bool force);
    // (value, label) pairs of the network interfaces, "Any interface (default)" first.
    static QList<std::pair<QString, QString>> NetworkInterfaces();
    // Why the IP block list the settings name could not be read; empty when it was.
    static QString BlockListProblem(DownloadManager& manager);
};

} // namespace Tarnfetch::Core
