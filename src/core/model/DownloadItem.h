#pragma once

// The live, unpersisted companion of one DownloadRecord.
//
// Threading: the UI thread owns the item and makes every status change and
// every start and end of a run. A transfer thread writes the atomic fields
// below, and changes the record's segments, media streams, error log and the
// fields a run learns (file name, size, validators, resume flag, connections,
// working folder) only under Lock. Readers on other threads take Lock too,
// or read one SnapshotRecord().

#include "core/model/Records.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace Tarnfetch::Core {

class WorkerHandle;      // a running HTTP or media job (engine)
class TorrentHandleRef;  // the BitTorrent engine's torrent (torrent service)
class ChildProcess;      // a running outside tool (media)

class DownloadItem {
public:
    explicit DownloadItem(DownloadRecord record);
    DownloadItem(const DownloadItem&) = delete;
    DownloadItem& operator=(const DownloadItem&) = delete;

    DownloadRecord Record;
    mutable std::mutex Lock;

    // UI thread only.
    std::optional<std::stop_source> Cancellation;
    std::shared_ptr<WorkerHandle> Worker;
    std::shared_ptr<TorrentHandleRef> TorrentHandle;
    std::shared_ptr<ChildProcess> ToolProcess;

    // Under Lock (written by the running job).
    Text ToolLabel;
    Text StreamKind;

    std::atomic<qint64> Downloaded{0};
    std::atomic<double> ToolSpeed{0};
    std::atomic<qint32> ActiveConnections{0};
    std::atomic<qint32> ConnectionTarget{0};
    std::atomic<qint32> Phase{DownloadPhase::None};
    std::atomic<qint32> ToolPercent{0};
    std::atomic<qint32> StreamNumber{0};
    std::atomic<bool> DirectMode{false};
    std::atomic<bool> Running{false};
    std::atomic<bool> Removed{false};

    // UI thread only.
    double Speed = 0;
    double UploadSpeed = 0;
    qint64 LastUploadedBytes = -1;
    qint64 LastSeedTick = 0;
    qint64 LastSampleBytes = -1;
    qint64 LastSampleTick = 0;
    qint32 Seeds = 0;
    qint32 Peers = 0;
    bool FetchingMetadata = false;
    bool Seeding = false;
    bool TorrentFilesApplied = false;
    // Its place in the manager's list, counted from 1: the queue's last
    // tie-break. 0 while it is not listed.
    quint64 ListOrder = 0;

    DownloadStatus Status() const { return Record.Status; }
    void SetStatus(DownloadStatus status) { Record.Status = status; }

    // Percent done, 0 to 100. Takes Lock for the size.
    double Progress() const;
    // Torrent share ratio. Takes Lock for the size.
    double Ratio() const;

    // Updates the smoothed speed from the byte counter; t is a time stamp in
    // ticks of a monotonic clock, frequency its ticks per second.
    void SampleSpeed(qint64 t, qint64 frequency);

    // Appends one redacted, one-line entry to the record's error log, keeping
    // the newest 60; any thread. Takes Lock.
    void LogError(const QString& context, const QString& message);

    // A copy of the record with its lists, taken under Lock, with the live byte count.
    DownloadRecord SnapshotRecord() const;
};

} // namespace Tarnfetch::Core
