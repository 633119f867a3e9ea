// The 0.5-second heartbeat: speeds, running statuses and the periodic save.

#include "core/engine/DownloadManager.h"

namespace Tarnfetch::Core {

void DownloadManager::Tick()
{
    const qint64 now = m_engine->Clock.Ticks();
    const qint64 frequency = m_engine->Clock.Frequency;
    QList<DownloadItemPtr> running;
    // What the quick pass of the queue works from, true to the list again.
    m_mayRun.clear();
    ClearWaiting();
    const QList<DownloadItemPtr> items = m_items;
    for (const auto& item : items) {
        if (RunnerFor(*item).Heartbeat(item, now, frequency)) running.append(item);
        if (item->Running.load()) m_mayRun.append(item);
        else if (item->Status() == DownloadStatus::Queued) MayWait(item);
    }

    const double seconds = double(now - m_lastSaveTick) / double(frequency);
    if ((Dirty && seconds > 1) || (!running.isEmpty() && seconds > 5)) {
        // What runs changes all the time without saying so: its progress goes with every save.
        for (const auto& item : running) MarkChanged(item);
        EnqueueChanges({});
    }
}

} // namespace Tarnfetch::Core
