// The 0.5-second heartbeat: speeds, running statuses and the periodic save.

#include "core/engine/DownloadManager.h"

namespace Tarnfetch::Core {

void DownloadManager::Tick()
{
    const qint64 now = m_engine->Clock.Ticks();
    const qint64 frequency = m_engine->Clock.Frequency;
    bool anyRunning = false;
    const QList<DownloadItemPtr> items = m_items;
    for (const auto& item : items)
        if (RunnerFor(*item).Heartbeat(item, now, frequency)) anyRunning = true;
    const double seconds = double(now - m_lastSaveTick) / double(frequency);
    if ((Dirty && seconds > 1) || (anyRunning && seconds > 5)) Save(false);
}

} // namespace Tarnfetch::Core
