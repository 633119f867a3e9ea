// The queue: its order, scheduling, starting and pausing.

#include "core/engine/DownloadManager.h"

#include <algorithm>

namespace Tarnfetch::Core {

void DownloadManager::Schedule()
{
    if (m_shuttingDown) return;
    int running = 0;
    for (const auto& item : m_items)
        if (item->Running.load()) ++running;
    if (running >= Settings.MaxActive) return;
    for (const auto& item : QueuedItems()) {
        if (running >= Settings.MaxActive) break;
        if (item->Status() != DownloadStatus::Queued || item->Running.load()) continue;
        ++running;
        RunnerFor(*item).Launch(item);
    }
}

QList<DownloadItemPtr> DownloadManager::QueuedItems() const
{
    QList<DownloadItemPtr> queued;
    for (const auto& item : m_items)
        if (item->Status() == DownloadStatus::Queued && !item->Running.load() && !m_moving.count(item.get()))
            queued.append(item);
    std::stable_sort(queued.begin(), queued.end(), [](const DownloadItemPtr& a, const DownloadItemPtr& b) {
        if (a->Record.QueuePriority != b->Record.QueuePriority) return a->Record.QueuePriority;
        return a->Record.AddedUtc.ToUtc().Ticks < b->Record.AddedUtc.ToUtc().Ticks;
    });
    return queued;
}

void DownloadManager::Start(const DownloadItemPtr& item)
{
    if (!item) return;
    if (item->Running.load()) {
        // A start right after a pause: the pausing run's end keeps it queued and the
        // queue starts it again, instead of the start being lost.
        if (item->Status() == DownloadStatus::Paused && item->Cancellation
            && item->Cancellation->stop_requested()) {
            SetStatusLocked(*item, DownloadStatus::Queued, true);
            Dirty = true;
        }
        return;
    }
    if (item->Status() == DownloadStatus::Completed) {
        RunnerFor(*item).StartCompleted(item);
        return;
    }
    item->SetStatus(DownloadStatus::Queued);
    item->Record.Error.reset();
    Dirty = true;
    Schedule();
}

void DownloadManager::Pause(const DownloadItemPtr& item)
{
    if (!item) return;
    const DownloadStatus status = item->Status();
    if (status == DownloadStatus::Completed || status == DownloadStatus::Error) return;
    SetStatusLocked(*item, DownloadStatus::Paused);
    RunnerFor(*item).Stop(item);
    Dirty = true;
    Schedule();
}

void DownloadManager::StartAll()
{
    for (const auto& item : m_items) {
        const DownloadStatus status = item->Status();
        if (item->Running.load() || (status != DownloadStatus::Paused && status != DownloadStatus::Error)) continue;
        item->SetStatus(DownloadStatus::Queued);
        item->Record.Error.reset();
    }
    Dirty = true;
    Schedule();
}

void DownloadManager::PauseAll()
{
    const QList<DownloadItemPtr> items = m_items;
    for (const auto& item : items)
        if (item->Running.load() || item->Status() == DownloadStatus::Queued) Pause(item);
}

void DownloadManager::SetQueuePriority(const DownloadItemPtr& item, bool priority)
{
    if (!item || item->Running.load() || item->Status() == DownloadStatus::Completed || !m_items.contains(item))
        return;
    if (item->Record.QueuePriority == priority) return;
    item->Record.QueuePriority = priority;
    Save(false);
    Schedule();
}

} // namespace Tarnfetch::Core
