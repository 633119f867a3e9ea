#pragma once

// The runner of the kind this build cannot run yet. Media items are added
// and kept as the Parts say, and each run fails with "Video downloads are
// not available yet.". The media runner replaces it in the table.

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

} // namespace Tarnfetch::Core
