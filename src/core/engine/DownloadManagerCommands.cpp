// The user's commands that only some kinds carry out (a torrent's seeding,
// re-check and piece order); the item's runner decides what they do.

#include "core/engine/DownloadManager.h"

namespace Tarnfetch::Core {

QCoro::Task<> DownloadManager::ToggleSeedingAsync(DownloadItemPtr item)
{
    if (!item) co_return;
    co_await RunnerFor(*item).ToggleSeedingAsync(item);
}

QCoro::Task<> DownloadManager::ForceRecheckAsync(DownloadItemPtr item)
{
    if (!item) co_return;
    co_await RunnerFor(*item).ForceRecheckAsync(item);
}

QCoro::Task<> DownloadManager::ToggleSequentialAsync(DownloadItemPtr item)
{
    if (!item) co_return;
    co_await RunnerFor(*item).ToggleSequentialAsync(item);
}

} // namespace Tarnfetch::Core
