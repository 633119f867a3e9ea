#pragma once

// Torrent items in the download manager: adding magnet links and .torrent
// files, starting them from the queue, following the engine on every
// heartbeat, completion and seeding limits, and the user's torrent commands.
// The engine itself is the torrent service's.
//
// Threads: UI thread only; every await resumes there.

#include "core/engine/DownloadRunner.h"
#include "core/torrent/TorrentListing.h"
#include "core/torrent/TorrentService.h"

#include <QByteArray>
#include <QUrl>

#include <map>
#include <set>
#include <memory>
#include <stop_token>

namespace Tarnfetch::Core {

class HttpClient;

class TorrentRunner : public DownloadRunner {
public:
    explicit TorrentRunner(RunnerHost& host);
    ~TorrentRunner() override;

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override;
    void AfterLoad(const QList<DownloadItemPtr>& items) override;
    void FilesToFlush(const DownloadItem& item, const DownloadRecord& snapshot, QStringList& paths) override;
    void Launch(const DownloadItemPtr& item) override;
    void Stop(const DownloadItemPtr& item) override;
    void StartCompleted(const DownloadItemPtr& item) override;
    void PauseCompleted(const DownloadItemPtr& item) override;
    bool Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency) override;
    QCoro::Task<> RemoveDataAsync(DownloadItemPtr item, bool deleteFiles, bool permanently) override;
    QCoro::Task<> MoveAsync(DownloadItemPtr item, QString folder) override;
    void ApplySpeedLimits(const AppSettings& settings) override;
    QCoro::Task<> ShutdownAsync() override;

    // The user's torrent commands.
    QCoro::Task<> StartSeedingAsync(DownloadItemPtr item);
    QCoro::Task<> StopSeedingAsync(DownloadItemPtr item);
    QCoro::Task<> ToggleSeedingAsync(DownloadItemPtr item) override;
    QCoro::Task<> ForceRecheckAsync(DownloadItemPtr item) override;
    QCoro::Task<> ToggleSequentialAsync(DownloadItemPtr item) override;
    QCoro::Task<> UpdateTorrentLimitsAsync(DownloadItemPtr item, qint32 maxDownloadKBps,
                                           qint32 maxUploadKBps) override;
    QCoro::Task<> SetTorrentFilePriorityAsync(DownloadItemPtr item, QString path, qint32 priority) override;
    QCoro::Task<> SetTorrentFilesAsync(DownloadItemPtr item, QStringList skippedFiles, qint64 totalSize) override;
    QCoro::Task<> ApplyFilesAsync(DownloadItemPtr item, TorrentHandlePtr torrent);

    // A .torrent file from the web, at most TorrentService::MaxRemoteTorrentBytes.
    static QCoro::Task<QByteArray> FetchTorrentFileAsync(HttpClient client, QUrl uri, QString referrer,
                                                         QString cookies, QString userAgent, std::stop_token token);
    // The engine this runner's torrents live in.
    TorrentService& Service() { return *m_torrents; }

private:
    // dataInPlace: its data is in the folder already, under the torrent's own name.
    QCoro::Task<DownloadRecord> AddTorrentAsync(QString source, DownloadRecord record, QString sourceUrl,
                                                QStringList skippedFiles, bool dataInPlace = false);
    QCoro::Task<DownloadRecord> AddTorrentDataAsync(QByteArray bytes, DownloadRecord record,
                                                    QStringList skippedFiles);
    QCoro::Task<> LaunchTorrent(DownloadItemPtr item);
    // The info-hash keys a record names (its own and its magnet link's).
    static QStringList KeysOf(const DownloadRecord& r);
    // Lists the item's torrent by the keys its record names.
    void List(const DownloadItem& item);
    // Learns, from their files, every hash of the listed torrents whose hash of
    // key's kind (v1 or v2) is not known; once for each in a run.
    QCoro::Task<> ResolveListedAsync(QString key);
    // Once the metadata is known: settles the torrent (SettleAsync) once per
    // engine torrent, applies the files' choices once per item.
    QCoro::Task<> PrepareFilesAsync(DownloadItemPtr item, TorrentHandlePtr h);
    // Every hash of the torrent (one listed already fails it), the name its
    // files are stored under, a .torrent copy that keeps both for the next
    // start, the files' choices; then a held torrent may write.
    QCoro::Task<> SettleAsync(DownloadItemPtr item, TorrentHandlePtr h);
    // Two items' torrents in the engine turned out to be one: the later listed is
    // refused and leaves the engine, then the first goes on.
    void ResolveConflict(const DownloadItemPtr& item, const TorrentHandlePtr& h);
    // The record's folder, and the name its files hold there.
    void MoveRecord(const DownloadItemPtr& item, const QString& folder);
    // Gives the item a handle in the engine when it has none yet.
    QCoro::Task<TorrentHandlePtr> EnsureHandleAsync(DownloadItemPtr item);
    void Complete(const DownloadItemPtr& item, const TorrentHandlePtr& h, qint64 now);
    QCoro::Task<> ConfirmWrittenAsync(DownloadItemPtr item, TorrentHandlePtr h);
    void Fail(const DownloadItemPtr& item, const QString& text);
    static void SafeStop(TorrentHandlePtr handle);
    static QCoro::Task<> SafeStopAsync(TorrentHandlePtr handle);
    QCoro::Task<> RefreshTrackersAsync();

    RunnerHost& m_host;
    // The context's engine; ended with this runner (so with the manager) at the latest.
    std::shared_ptr<TorrentService> m_torrents;
    // The listed torrents by their hashes, for the "already in the list" check.
    TorrentListing m_listed;
    // Torrents whose last writes are being waited for, and those found on disk.
    std::set<const DownloadItem*> m_confirming;
    std::set<const DownloadItem*> m_written;
    qint64 m_lastUpdateRequest = -1;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace Tarnfetch::Core
