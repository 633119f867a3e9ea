#pragma once

// The torrent kind's runner as the program's runner table holds it: it
// claims torrent links, and makes the engine's own runner (loading the
// torrent module, see TorrentModule) only when a torrent is first used: a
// torrent link added, a torrent in the loaded list, the extra tracker list to
// fetch or the IP block list to read at start, or the add dialog's metadata
// fetch (PrepareEngine). Until then there is nothing for it to do; whoever
// comes first, the engine starts under the live settings.
//
// Threads: UI thread only, as every runner.

#include "core/engine/DownloadRunner.h"

#include <memory>

namespace Tarnfetch::Core {

class DeferredTorrentRunner final : public DownloadRunner {
public:
    explicit DeferredTorrentRunner(RunnerHost& host);
    ~DeferredTorrentRunner() override;

    // .torrent bytes handed in, a magnet link, an existing local .torrent
    // file, or a web link whose path or file name ends in ".torrent".
    static bool Claims(const ClaimQuery& query);

    // The engine's runner, made now if it was not yet. Throws IoError when the
    // module cannot be loaded.
    DownloadRunner& Engine();
    bool EngineLoaded() const { return m_engine != nullptr; }

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override;
    void Loaded(const DownloadRecord& record) override;
    void AfterLoad(const QList<DownloadItemPtr>& items) override;
    void FilesToFlush(const DownloadItem& item, const DownloadRecord& snapshot, QStringList& paths) override;
    void Launch(const DownloadItemPtr& item) override;
    void Stop(const DownloadItemPtr& item) override;
    void StartCompleted(const DownloadItemPtr& item) override;
    void PauseCompleted(const DownloadItemPtr& item) override;
    bool Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency) override;
    QCoro::Task<> ToggleSeedingAsync(DownloadItemPtr item) override;
    QCoro::Task<> ForceRecheckAsync(DownloadItemPtr item) override;
    QCoro::Task<> ToggleSequentialAsync(DownloadItemPtr item) override;
    QCoro::Task<> SetTorrentFilesAsync(DownloadItemPtr item, QStringList skippedFiles, qint64 totalSize) override;
    QCoro::Task<> SetTorrentFilePriorityAsync(DownloadItemPtr item, QString path, qint32 priority) override;
    QCoro::Task<> UpdateTorrentLimitsAsync(DownloadItemPtr item, qint32 maxDownloadKBps,
                                           qint32 maxUploadKBps) override;
    QCoro::Task<> RemoveDataAsync(DownloadItemPtr item, bool deleteFiles, bool permanently) override;
    QCoro::Task<> MoveAsync(DownloadItemPtr item, QString folder) override;
    void ApplySpeedLimits(const AppSettings& settings) override;
    void PrepareEngine() override { Engine(); }
    std::shared_ptr<WorkerHandle> StopForShutdown(const DownloadItemPtr& item) override;
    QCoro::Task<> ShutdownAsync() override;

private:
    // Why a torrent cannot run without the engine; a start of a download puts it
    // in error, as a failed start does.
    void Report(const DownloadItemPtr& item, const QString& reason, bool inError);

    RunnerHost& m_host;
    std::unique_ptr<DownloadRunner> m_engine;
};

} // namespace Tarnfetch::Core
