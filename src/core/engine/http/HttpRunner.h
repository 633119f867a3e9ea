#pragma once

// The runner of HTTP and HTTPS downloads: its record, its part file in the
// list's flushes, removal and moving, and its run through HttpDownloader.

#include "core/engine/WorkerRunner.h"

#include <functional>

namespace Tarnfetch::Core {

class HttpRunner : public WorkerRunner {
public:
    // body: the run of one item; empty: the HTTP engine. Tests put their own.
    explicit HttpRunner(RunnerHost& host, std::function<void(WorkerRun&)> body = {});

    // Any http or https link the kinds before it left.
    static bool Claims(const ClaimQuery& query);

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override;
    void Loaded(const DownloadRecord& record) override;
    void FilesToFlush(const DownloadItem& item, const DownloadRecord& snapshot, QStringList& paths) override;
    QCoro::Task<> ShutdownAsync() override;

    // The HTTP engine's run of one item.
    static void RunHttp(WorkerRun& run);

protected:
    std::function<void(WorkerRun&)> Body() override;
    void BeforeLaunch(DownloadItem& item) override;
    void Ended(DownloadItem& item) override;
    void Completed(DownloadRecord& record) override;
    void RemoveFiles(const DownloadRecord& record, bool deleteFiles, bool permanently) override;
    void ClaimName(const DownloadRecord& record, const QString& folder) override;
    void ReleaseName(const DownloadRecord& record, const QString& folder) override;

private:
    std::function<void(WorkerRun&)> m_body;
};

} // namespace Tarnfetch::Core
