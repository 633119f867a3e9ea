// The queue: its order, scheduling, starting and pausing.

#include "core/engine/DownloadManager.h"

#include <algorithm>

namespace Tarnfetch::Core {

namespace {

// The queue's order: prioritised first, then the oldest; callers keep list order among equals.
bool QueuedBefore(const DownloadItem& a, const DownloadItem& b)
{
    if (a.Record.QueuePriority != b.Record.QueuePriority) return a.Record.QueuePriority;
    return a.Record.AddedUtc.ToUtc().Ticks < b.Record.AddedUtc.ToUtc().Ticks;
}

bool PtrQueuedBefore(const DownloadItemPtr& a, const DownloadItemPtr& b) { return QueuedBefore(*a, *b); }

} // namespace

bool DownloadManager::WaitKey::operator<(const WaitKey& other) const
{
    // The queue's order: prioritised first, then the oldest, then the list's order.
    if (Priority != other.Priority) return Priority;
    if (AddedTicks != other.AddedTicks) return AddedTicks < other.AddedTicks;
    return ListOrder < other.ListOrder;
}

DownloadManager::WaitKey DownloadManager::WaitKeyOf(const DownloadItem& item) const
{
    return WaitKey{item.Record.QueuePriority, item.Record.AddedUtc.ToUtc().Ticks, item.ListOrder};
}

void DownloadManager::Listed(const DownloadItemPtr& item) { item->ListOrder = ++m_nextListOrder; }

void DownloadManager::ClearWaiting() { m_mayWait.clear(); }

void DownloadManager::Schedule()
{
    if (m_shuttingDown) return;
    // One pass over the list rebuilds what runs and what waits, in the queue's order.
    m_mayRun.clear();
    ClearWaiting();
    for (const auto& item : m_items) {
        if (item->Running.load()) m_mayRun.append(item);
        else if (item->Status() == DownloadStatus::Queued) MayWait(item);
    }
    ScheduleNext();
}

void DownloadManager::MayWait(const DownloadItemPtr& item)
{
    // The key is fixed while the item waits: its priority changes only through
    // SetQueuePriority, which rebuilds the queue.
    if (item->ListOrder != 0) m_mayWait.try_emplace(WaitKeyOf(*item), item);
}

void DownloadManager::ScheduleAfterEnd(const DownloadItemPtr& item)
{
    if (item->Status() == DownloadStatus::Queued) MayWait(item);
    ScheduleNext();
}

void DownloadManager::ScheduleNext()
{
    if (m_shuttingDown) return;
    // What the manager itself started and queued, instead of the whole list:
    // a run's end costs the same however many downloads are listed or wait.
    m_mayRun.removeIf([](const DownloadItemPtr& item) { return !item->Running.load() || item->Removed.load(); });
    if (m_mayRun.size() >= Settings.MaxActive) return;
    const qsizetype keep = Settings.MaxActive - m_mayRun.size();
    QList<DownloadItemPtr> next;
    for (auto at = m_mayWait.begin(); at != m_mayWait.end() && next.size() < keep;) {
        const DownloadItemPtr& item = at->second;
        // What no longer waits leaves the queue when the pass reaches it.
        if (item->Removed.load() || item->Running.load() || item->Status() != DownloadStatus::Queued) {
            at = m_mayWait.erase(at);
            continue;
        }
        if (!m_moving.count(item.get())) next.append(item);
        ++at;
    }
    Launch(next);
}

void DownloadManager::Launch(const QList<DownloadItemPtr>& next)
{
    int running = int(m_mayRun.size());
    for (const auto& item : next) {
        if (running >= Settings.MaxActive) break;
        if (item->Status() != DownloadStatus::Queued || item->Running.load()) continue;
        ++running;
        m_mayRun.append(item);
        RunnerFor(*item).Launch(item);
    }
}

QList<DownloadItemPtr> DownloadManager::QueuedItems() const
{
    QList<DownloadItemPtr> queued;
    for (const auto& item : m_items)
        if (item->Status() == DownloadStatus::Queued && !item->Running.load() && !m_moving.count(item.get()))
            queued.append(item);
    std::stable_sort(queued.begin(), queued.end(), &PtrQueuedBefore);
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
            MarkChanged(item);
        }
        return;
    }
    if (item->Status() == DownloadStatus::Completed) {
        RunnerFor(*item).StartCompleted(item);
        return;
    }
    item->SetStatus(DownloadStatus::Queued);
    item->Record.Error.reset();
    MarkChanged(item);
    Schedule();
}

void DownloadManager::Pause(const DownloadItemPtr& item)
{
    if (!item) return;
    const DownloadStatus status = item->Status();
    if (status == DownloadStatus::Completed) RunnerFor(*item).PauseCompleted(item);
    if (status == DownloadStatus::Completed || status == DownloadStatus::Error) return;
    SetStatusLocked(*item, DownloadStatus::Paused);
    RunnerFor(*item).Stop(item);
    MarkChanged(item);
    Schedule();
}

void DownloadManager::StartAll()
{
    for (const auto& item : m_items) {
        const DownloadStatus status = item->Status();
        if (item->Running.load() || (status != DownloadStatus::Paused && status != DownloadStatus::Error)) continue;
        item->SetStatus(DownloadStatus::Queued);
        item->Record.Error.reset();
        MarkChanged(item);
    }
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
    Save(item);
    Schedule();
}

} // namespace Tarnfetch::Core
