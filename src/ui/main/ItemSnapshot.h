#pragma once

// What a card or row shows of one download, copied once per refresh: the
// record fields a run changes are read under the item's lock, the live
// counters atomically. The views paint from snapshots only.

#include "core/model/DateTime.h"
#include "core/model/DownloadItem.h"
#include "core/model/Enums.h"
#include "core/model/Records.h"

#include <QString>
#include <optional>

namespace Tarnfetch {

struct ItemSnapshot {
    Core::DownloadKind Kind = Core::DownloadKind::Http;
    Core::DownloadStatus Status = Core::DownloadStatus::Queued;
    qint32 Phase = Core::DownloadPhase::None;
    bool Running = false;
    bool Seeding = false;
    bool FetchingMetadata = false;
    bool DirectMode = false;
    bool QueuePriority = false;
    bool SequentialDownload = false;
    Core::Text FileName, Url, Error, MediaQuality, StreamKind, ToolLabel;
    qint64 TotalSize = -1;
    qint64 Downloaded = 0;
    qint64 Uploaded = 0;
    double SeedSeconds = 0;
    double Speed = 0, ToolSpeed = 0, UploadSpeed = 0;
    qint32 StreamNumber = 0, ActiveConnections = 0, Seeds = 0, Peers = 0, ToolPercent = 0;
    std::optional<Core::DateTime> LastTriedUtc, CompletedUtc;

    // Percent done 0..100, and the share ratio, as the item computes them.
    double Progress() const;
    double Ratio() const;

    bool operator==(const ItemSnapshot&) const = default;

    static ItemSnapshot Take(const Core::DownloadItem& item);
    // The same, for a caller that already holds the item's lock.
    static ItemSnapshot TakeLocked(const Core::DownloadItem& item);
};

// The few fields that tell, without the item's lock, whether a snapshot may
// have changed: those the UI thread writes and the run's live counters.
struct ItemPulse {
    Core::DownloadStatus Status = Core::DownloadStatus::Queued;
    qint32 Phase = 0;
    bool Running = false;
    bool Seeding = false;
    qint64 Downloaded = 0;
    double Speed = 0, UploadSpeed = 0;
    qint32 Seeds = 0, Peers = 0;

    bool operator==(const ItemPulse&) const = default;
    static ItemPulse Of(const Core::DownloadItem& item);
};

} // namespace Tarnfetch
