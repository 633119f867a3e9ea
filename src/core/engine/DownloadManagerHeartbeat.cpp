// The 0.5-second heartbeat: speeds, running statuses and the periodic save.

#include "core/engine/DownloadManager.h"

#include <utility>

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
    // A run that started is saved with the others that run, not on its own:
    // a short one has saved its end by then, and is not written twice.
    const bool started = std::exchange(m_runStarted, m_runStarted && seconds <= 1);
    if (((Dirty || (started && !running.isEmpty())) && seconds > 1) || (!running.isEmpty() && seconds > 5)) {
        // What runs changes all the time without saying so: its progress goes with every save.
        for (const auto& item : running) MarkChanged(item);
        EnqueueChanges({});
    }
}

} // namespace Tarnfetch::Core
