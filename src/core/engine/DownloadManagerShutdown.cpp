// Shutting down: the queue stops, runs end within one bound, the list is saved.

#include "core/engine/DownloadManager.h"

#include "core/engine/WorkerRegistry.h"

#include <algorithm>

namespace Tarnfetch::Core {

QCoro::Task<> DownloadManager::ShutdownAsync()
{
    m_shuttingDown = true;
    emit ShutdownStarted();
    QList<std::shared_ptr<WorkerHandle>> workers;
    for (const auto& item : m_items) {
        // A torrent's counts move without a save of their own.
        if (item->Record.Kind == DownloadKind::Torrent) MarkChanged(item);
        if (!item->Running.load()) continue;
        // A run stopped now records where it stopped only in this last save.
        MarkChanged(item);
        SetStatusLocked(*item, DownloadStatus::Queued);
        if (auto worker = RunnerFor(*item).StopForShutdown(item)) workers.append(std::move(worker));
    }
    // One bound for all of them together.
    const auto deadline = std::chrono::steady_clock::now() + m_workerWaitBound;
    for (const auto& worker : workers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        co_await WaitForWorker(worker, std::max(std::chrono::milliseconds(0), left));
    }
    for (const auto& [kind, runner] : m_runners) co_await runner->ShutdownAsync();
    // The list file is left whole with the last changes, for whoever reads
    // it next; the journal goes once that is on disk. Records that did not
    // change since they were saved keep their bytes from the files.
    m_listClosed = true;
    EnqueueChanges({});
    // The last write happens off this thread; shut-down waits for it there.
    ListWriter* writer = &m_writer;
    std::function<void()> wait = [writer] { writer->WaitIdle(SaveWaitBound); };
    co_await RunOffUiThread(wait);
    // The files were no longer the writer's to go on from: the whole list, then.
    if (m_writer.NeedsWholeList()) {
        Save(false);
        co_await RunOffUiThread(std::move(wait));
    }
}

} // namespace Tarnfetch::Core
