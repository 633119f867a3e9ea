/*
 * Copies one download's state into plain values, so that views can paint from a stable copy and
 * compare two copies for a change. Take locks the item and leaves the copying to TakeLocked, while
 * ItemPulse::Of reads a smaller set without the lock. Progress and Ratio work on the copied
 * numbers alone.
 */
#include "ui/main/ItemSnapshot.h"

#include <algorithm>
#include <mutex>

namespace Tarnfetch {

using namespace Core;

double ItemSnapshot::Progress() const
{
    // Completed wins over the byte counts, so a finished item of unknown size (TotalSize -1) shows
    // 100, not 0.
    if (Status == DownloadStatus::Completed) return 100;
    if (TotalSize <= 0) return 0;
    // 300 bytes received of an expected 200 would give 150; the cap keeps it at 100.
    return std::min(100.0, double(Downloaded) * 100.0 / double(TotalSize));
}

double ItemSnapshot::Ratio() const
{
    if (TotalSize <= 0) return 0;
    return double(Uploaded) / double(TotalSize);
}

ItemSnapshot ItemSnapshot::Take(const DownloadItem& item)
{
    std::lock_guard guard(item.Lock);
    return TakeLocked(item);
}

ItemSnapshot ItemSnapshot::TakeLocked(const DownloadItem& item)
{
    ItemSnapshot s;
    {
        const DownloadRecord& r = item.Record;
        s.Kind = r.Kind;
        s.FileName = r.FileName;
        s.Url = r.Url;
        s.Error = r.Error;
        s.MediaQuality = r.MediaQuality;
        s.TotalSize = r.TotalSize;
        s.Uploaded = r.Uploaded;
        s.SeedSeconds = r.SeedSeconds;
        s.QueuePriority = r.QueuePriority;
        s.SequentialDownload = r.SequentialDownload;
        s.LastTriedUtc = r.LastTriedUtc;
        s.CompletedUtc = r.CompletedUtc;
        s.StreamKind = item.StreamKind;
        s.ToolLabel = item.ToolLabel;
        s.Status = r.Status;
    }
    // Each counter is loaded on its own, so the values may stem from slightly different moments of
    // a run.
    s.Phase = item.Phase.load();
    s.Running = item.Running.load();
    s.Downloaded = item.Downloaded.load();
    s.ToolSpeed = item.ToolSpeed.load();
    s.ActiveConnections = item.ActiveConnections.load();
    s.ToolPercent = item.ToolPercent.load();
    s.StreamNumber = item.StreamNumber.load();
    s.DirectMode = item.DirectMode.load();
    s.Seeding = item.Seeding;
    s.FetchingMetadata = item.FetchingMetadata;
    s.Speed = item.Speed;
    s.UploadSpeed = item.UploadSpeed;
    s.Seeds = item.Seeds;
    s.Peers = item.Peers;
    return s;
}

ItemPulse ItemPulse::Of(const DownloadItem& item)
{
    ItemPulse p;
    p.Status = item.Record.Status;
    // Relaxed loads keep each value whole but promise no order between them.
    p.Phase = item.Phase.load(std::memory_order_relaxed);
    p.Running = item.Running.load(std::memory_order_relaxed);
    p.Seeding = item.Seeding;
    p.Downloaded = item.Downloaded.load(std::memory_order_relaxed);
    p.Speed = item.Speed;
    p.UploadSpeed = item.UploadSpeed;
    p.Seeds = item.Seeds;
    p.Peers = item.Peers;
    return p;
}

} // namespace Tarnfetch
