#pragma once

// The shared half of the kinds whose run is one blocking body on a thread
// of the worker registry (HTTP and media): launching the run, stopping it,
// settling its end on the UI thread, removing and moving its data. A kind
// derives from it, supplies Run and the hooks for its own files, and
// registers itself in the RunnerTable.

#include "core/engine/DownloadRunner.h"
#include "core/engine/RunSettings.h"

#include <QList>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

namespace Tarnfetch::Core {

class WorkerHandle;

// What one run gets on its worker thread.
struct WorkerRun {
    DownloadItemPtr Item;
    // As they were when the run was launched; never the live object.
    std::shared_ptr<const RunSettings> Settings;
    std::shared_ptr<EngineContext> Engine;
    std::stop_token Token;
    // Saves the list on the UI thread and waits for the write; throws when
    // it fails, the run is cancelled, or the UI thread does not answer in time.
    std::function<void()> SaveList;
};

class WorkerRunner : public DownloadRunner {
public:
    explicit WorkerRunner(RunnerHost& host) : m_host(host) {}

    void Launch(const DownloadItemPtr& item) override;
    void Stop(const DownloadItemPtr& item) override;
    // Samples the speed; Connecting until a connection receives, then Downloading.
    bool Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency) override;
    QCoro::Task<> RemoveDataAsync(DownloadItemPtr item, bool deleteFiles, bool permanently) override;
    QCoro::Task<> MoveAsync(DownloadItemPtr item, QString folder) override;
    std::shared_ptr<WorkerHandle> StopForShutdown(const DownloadItemPtr& item) override;
    // Drops what a move cut short left in the new folder.
    void Loaded(const DownloadRecord& record) override;

protected:
    // The body of a run, called on its worker thread once its partial data
    // is where the run keeps it. It returns when the download is complete
    // and throws to fail (OperationCanceled with the run's token fired:
    // paused). It must not refer to the runner: a run that ignores its
    // cancellation may outlive the runner and the manager.
    virtual std::function<void(WorkerRun&)> Body() = 0;
    // UI thread, right before the run starts; the item is marked running.
    virtual void BeforeLaunch(DownloadItem& item) { (void)item; }
    // The source shown beside a failure in the item's error log.
    virtual QString FailureTag(const DownloadItem& item) const;
    // The run has ended, whatever the outcome, and the status is settled.
    virtual void Ended(DownloadItem& item) { (void)item; }
    // The run completed; the record is Completed.
    virtual void Completed(DownloadRecord& record) { (void)record; }
    // Removal, after the run has ended or been left: the kind's own files.
    virtual void RemoveFiles(const DownloadRecord& record, bool deleteFiles, bool permanently)
    {
        (void)record, (void)deleteFiles, (void)permanently;
    }
    // Moving an unfinished download to folder keeps its file name: claims it
    // there, or throws when the name is not free for it.
    virtual void ClaimName(const DownloadRecord& record, const QString& folder) { (void)record, (void)folder; }
    // Gives up the name claimed in folder.
    virtual void ReleaseName(const DownloadRecord& record, const QString& folder) { (void)record, (void)folder; }

    RunnerHost& Host() const { return m_host; }
    // Runs a clean-up step whose failure changes nothing for the caller.
    static void IgnoreFailure(const std::function<void()>& step);

private:
    void OnWorkerFinished(const DownloadItemPtr& item, const std::shared_ptr<WorkerHandle>& task,
                          const std::stop_source& source);
    void Settle(const DownloadItemPtr& item, const std::exception_ptr& failure, const std::stop_source& source,
                const QString& tag);
    QCoro::Task<> MoveUnfinishedAsync(DownloadItemPtr item, QString folder);

    RunnerHost& m_host;
    // Alive as long as the runner: a run's end posted after the runner is
    // gone finds it expired.
    std::shared_ptr<WorkerRunner*> m_self = std::make_shared<WorkerRunner*>(this);
};

} // namespace Tarnfetch::Core
