#pragma once

// The runners of the kinds this build cannot run yet. Media items are added
// and kept as the Parts say, and each run fails with "Video downloads are
// not available yet."; torrents are refused when added, and a torrent item
// read from the list fails with "Torrent downloads are not available yet."
// when it starts. The media and torrent runners replace them in the table.

#include "core/engine/WorkerRunner.h"

namespace Tarnfetch::Core {

class MediaPlaceholderRunner : public WorkerRunner {
public:
    using WorkerRunner::WorkerRunner;

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override;
    // The video tool's speed while it writes on its own; Downloading once data arrives.
    bool Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency) override;

protected:
    std::function<void(WorkerRun&)> Body() override;
    QString FailureTag(const DownloadItem& item) const override;
    MovePlan PlanMove(const DownloadRecord& record, const QString& folder) override;
};

class TorrentPlaceholderRunner : public DownloadRunner {
public:
    explicit TorrentPlaceholderRunner(RunnerHost& host) : m_host(host) {}

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override;
    void Launch(const DownloadItemPtr& item) override;
    void Stop(const DownloadItemPtr& item) override;
    bool Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency) override;
    QCoro::Task<> RemoveDataAsync(DownloadItemPtr item, bool deleteFiles, bool permanently) override;
    QCoro::Task<> MoveAsync(DownloadItemPtr item, QString folder) override;

private:
    RunnerHost& m_host;
};

} // namespace Tarnfetch::Core
