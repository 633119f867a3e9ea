#pragma once

// What media runs share with the engine's worker runs: a new media record,
// the heartbeat while the video tool writes on its own and failure labels.
// MediaRunner adds the run itself.

#include "core/engine/WorkerRunner.h"

namespace Tarnfetch::Core {

class MediaRunnerBase : public WorkerRunner {
public:
    using WorkerRunner::WorkerRunner;

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override;
    // The video tool's speed while it writes on its own; Downloading once data arrives.
    bool Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency) override;

protected:
    QString FailureTag(const DownloadItem& item) const override;
};

} // namespace Tarnfetch::Core
