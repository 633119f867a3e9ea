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

void DownloadManager::Schedule()
{
    if (m_shuttingDown) return;
    // One pass over the list, without sorting the whole queue: it counts what
    // runs and keeps the first MaxActive waiting items in the queue's order.
    // It also rebuilds what the quick pass after a run's end works from.
    const qsizetype keep = Settings.MaxActive;
    m_mayRun.clear();
    m_mayWait.clear();
    m_mayWaitSet.clear();
    QList<DownloadItemPtr> next;
    for (const auto& item : m_items) {
        if (item->Running.load()) {
            m_mayRun.append(item);
            continue;
        }
        if (item->Status() != DownloadStatus::Queued) continue;
        MayWait(item);
        if (m_moving.count(item.get())) continue;
        const auto at = std::upper_bound(next.begin(), next.end(), item, &PtrQueuedBefore);
        if (at - next.begin() >= keep) continue;
        next.insert(at, item);
        if (next.size() > keep) next.removeLast();
    }
    Launch(next);
}

void DownloadManager::MayWait(const DownloadItemPtr& item)
{
    if (m_mayWaitSet.insert(item.get()).second) m_mayWait.append(item);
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
    // a run's end costs the same however many finished downloads are listed.
    m_mayRun.removeIf([](const DownloadItemPtr& item) { return !item->Running.load() || item->Removed.load(); });
    if (m_mayRun.size() >= Settings.MaxActive) return;
    m_mayWait.removeIf([this](const DownloadItemPtr& item) {
        const bool gone = item->Removed.load() || item->Running.load() || item->Status() != DownloadStatus::Queued;
        if (gone) m_mayWaitSet.erase(item.get());
        return gone;
    });
    const qsizetype keep = Settings.MaxActive - m_mayRun.size();
    QList<DownloadItemPtr> next;
    const auto same = [](const DownloadItemPtr& a, const DownloadItemPtr& b) {
        return !QueuedBefore(*a, *b) && !QueuedBefore(*b, *a);
    };
    for (const auto& item : m_mayWait) {
        if (m_moving.count(item.get())) continue;
        const auto at = std::upper_bound(next.begin(), next.end(), item, &PtrQueuedBefore);
        // Among equals the list's order decides, which only the whole pass knows.
        if (at != next.begin() && same(*(at - 1), item)) return Schedule();
        if (at - next.begin() >= keep) continue;
        next.insert(at, item);
        if (next.size() > keep) {
            if (same(next.last(), next.at(next.size() - 2))) return Schedule();
            next.removeLast();
        }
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
