// The torrent module's side of TorrentModule: the one object through which the
// program reaches the engine, announced as the module loads.

#include "core/torrent/TorrentModule.h"

#include "core/engine/DownloadManager.h"
#include "core/engine/EngineContext.h"
#include "core/model/DownloadItem.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/torrent/TorrentHandleRef.h"
#include "core/torrent/TorrentMetaNative.h"
#include "core/torrent/TorrentRunner.h"
#include "core/torrent/TorrentService.h"

namespace Tarnfetch::Core {

namespace {

class LoadedTorrentModule final : public TorrentModule {
public:
    std::unique_ptr<DownloadRunner> MakeRunner(RunnerHost& host) override
    {
        return std::make_unique<TorrentRunner>(host);
    }

    TorrentMeta ParseMeta(const QByteArray& bytes) override { return ParseTorrentMeta(bytes); }

    std::optional<MagnetInfo> ReadMagnet(const QString& link) override
    {
        const std::optional<MagnetLink> magnet = TorrentService::ParseMagnet(link);
        if (!magnet) return std::nullopt;
        MagnetInfo info;
        info.Name = QString::fromStdString(magnet->Params.name);
        info.Key = magnet->KeyText();
        info.Size = magnet->Size;
        return info;
    }

    TorrentCreateResult CreateTorrent(const TorrentCreateOptions& options, std::stop_token token) override
    {
        return CreateTorrentFile(options, std::move(token));
    }

    QCoro::Task<QByteArray> FetchTorrentMetadataAsync(DownloadManager& manager, QString magnetLink,
                                                      std::stop_token token) override
    {
        const std::optional<MagnetLink> magnet = TorrentService::ParseMagnet(magnetLink);
        if (!magnet) throw ArgumentError(L::T("Invalid magnet link."));
        // The engine this fetch may be the first to use starts under the settings, and follows them.
        manager.PrepareEngine(DownloadKind::Torrent);
        co_return co_await TorrentService::Of(manager.Engine())
            .FetchMetadataAsync(std::move(magnetLink), *magnet, std::move(token));
    }

    QCoro::Task<QByteArray> FetchTorrentFileAsync(DownloadManager& manager, QUrl uri, QString referrer,
                                                  QString cookies, QString userAgent, std::stop_token token) override
    {
        co_return co_await TorrentRunner::FetchTorrentFileAsync(manager.Engine().Client, std::move(uri),
                                                                std::move(referrer), std::move(cookies),
                                                                std::move(userAgent), std::move(token));
    }

    std::shared_ptr<const TorrentMeta> LiveTorrentMeta(const DownloadItem& item) override
    {
        return item.TorrentHandle ? item.TorrentHandle->Meta() : nullptr;
    }

    QCoro::Task<TorrentDetails> TorrentDetailsAsync(DownloadManager& manager, std::shared_ptr<DownloadItem> item,
                                                    int parts) override
    {
        co_return co_await TorrentService::Of(manager.Engine()).DetailsAsync(std::move(item), parts);
    }

    QCoro::Task<bool> AddTrackerAsync(std::shared_ptr<DownloadItem> item, QString url) override
    {
        co_return co_await TorrentService::AddTrackerAsync(std::move(item), std::move(url));
    }

    QCoro::Task<bool> ReannounceAsync(std::shared_ptr<DownloadItem> item) override
    {
        co_return co_await TorrentService::ReannounceAsync(std::move(item));
    }

    bool IsTrackerAddress(const QString& text) override { return TorrentService::IsTrackerAddress(text); }

    QStringList ParseTrackerList(const Text& text) override { return TorrentService::ParseTrackerList(text); }

    QCoro::Task<qint32> RefreshUrlTrackersAsync(AppSettings* settings, bool force) override
    {
        // No manager at hand here (the settings window): a client and the clock of its own.
        co_return co_await TorrentService::FetchTrackerListAsync(HttpClient(), DateTime::UtcNow(), settings, force);
    }

    QList<std::pair<QString, QString>> NetworkInterfaces() override { return TorrentService::GetNetworkInterfaces(); }

    QString BlockListProblem(EngineContext& engine) override
    {
        return TorrentService::Of(engine).BlockList().LastError();
    }
};

// Runs as the module is loaded (or, linked into a program, before its main). Never
// destroyed: engine contexts may call in until the process ends.
[[maybe_unused]] const bool Announced = (TorrentModule::Provide(*new LoadedTorrentModule), true);

} // namespace

} // namespace Tarnfetch::Core
