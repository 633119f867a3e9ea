#pragma once

// The BitTorrent engine (our torrent code with libtorrent behind it) lives in
// a module of its own, libtarnfetch-torrent.so, opened the first time a
// torrent is used: a run that only fetches over HTTP never loads or relocates
// it. The rest of the program reaches it only through this interface
// (TorrentFront, TorrentMeta::Parse, TorrentCreator::Create and
// DeferredTorrentRunner forward to it); the module calls back into the
// program's own copy of the core, which the program exports for it.
//
// Threads: Get may be called from any thread; each member keeps the threads
// of the call it stands for.

#include "core/model/AppSettings.h"
#include "core/torrent/TorrentCreator.h"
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

class DownloadItem;
class DownloadManager;
class DownloadRunner;
class EngineContext;
class RunnerHost;

class TorrentModule {
public:
    // The module's file name, found through the program's run path (the build
    // tree), the library path, or beside the program.
    static constexpr const char* FileName = "libtarnfetch-torrent.so";

    // The engine, loaded on first use. Throws IoError naming the cause when the
    // module cannot be loaded.
    static TorrentModule& Get();
    // The engine when it is loaded already; null otherwise. Never loads it.
    static TorrentModule* IfLoaded();
    // The module announces itself here as it is loaded (also when a program
    // links it directly, as the tests do).
    static void Provide(TorrentModule& module);

    virtual ~TorrentModule() = default;

    // The torrent kind's runner of a manager.
    virtual std::unique_ptr<DownloadRunner> MakeRunner(RunnerHost& host) = 0;

    virtual TorrentMeta ParseMeta(const QByteArray& bytes) = 0;
    virtual std::optional<MagnetInfo> ReadMagnet(const QString& link) = 0;
    virtual TorrentCreateResult CreateTorrent(const TorrentCreateOptions& options, std::stop_token token) = 0;

    virtual QCoro::Task<QByteArray> FetchTorrentMetadataAsync(DownloadManager& manager, QString magnetLink,
                                                              std::stop_token token) = 0;
    virtual QCoro::Task<QByteArray> FetchTorrentFileAsync(DownloadManager& manager, QUrl uri, QString referrer,
                                                          QString cookies, QString userAgent,
                                                          std::stop_token token) = 0;
    virtual std::shared_ptr<const TorrentMeta> LiveTorrentMeta(const DownloadItem& item) = 0;
    virtual QCoro::Task<TorrentDetails> TorrentDetailsAsync(DownloadManager& manager,
                                                            std::shared_ptr<DownloadItem> item, int parts) = 0;
    virtual QCoro::Task<bool> AddTrackerAsync(std::shared_ptr<DownloadItem> item, QString url) = 0;
    virtual QCoro::Task<bool> ReannounceAsync(std::shared_ptr<DownloadItem> item) = 0;
    virtual bool IsTrackerAddress(const QString& text) = 0;
    virtual QStringList ParseTrackerList(const Text& text) = 0;
    virtual QCoro::Task<qint32> RefreshUrlTrackersAsync(AppSettings* settings, bool force) = 0;
    virtual QList<std::pair<QString, QString>> NetworkInterfaces() = 0;
    // Why the block list of the engine's settings could not be read; empty when it was.
    virtual QString BlockListProblem(EngineContext& engine) = 0;
};

} // namespace Tarnfetch::Core
