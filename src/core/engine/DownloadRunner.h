#pragma once

// What differs by kind of download lives in one runner per kind (HTTP,
// media, torrent) behind this interface; DownloadManager picks the runner
// from its RunnerTable by the record's Kind, and a new link's kind by asking
// each kind's claim in the table's order. The manager holds no branch on
// kinds: a new kind adds a runner and one line where the program's table is
// filled (app/DefaultRunners.cpp, above every kind's layer).
//
// Threads: every member of a runner and of RunnerHost is called on the UI
// thread. What a runner does off that thread (a run's body, a file move) it
// starts itself and reports back through a post to the UI thread.
//
// Registering a runner:
//
//     RunnerTable runners = DefaultRunners();   // HTTP, media and torrents
//     runners.Set(DownloadKind::Torrent,
//                 [](RunnerHost& host) { return std::make_unique<TorrentRunner>(host); });
//     DownloadManager manager(settings, std::move(runners), EngineContext::Make());

#include "core/model/DownloadItem.h"
#include "core/model/Records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace Tarnfetch::Core {

class EngineContext;
class WorkerHandle;
struct AppSettings;
struct RunSettings;

using DownloadItemPtr = std::shared_ptr<DownloadItem>;

// The add dialog's choice for a .torrent file: its bytes and the files left out.
struct TorrentPick {
    std::optional<QByteArray> TorrentBytes;
    TextList SkippedFiles;
};

// One AddAsync call, after the manager has checked the link and picked the kind.
struct NewDownload {
    LinkRequest Request;
    // The link trimmed of blanks and quotes, mirror hosts normalised.
    QString Url;
    // The link as an absolute http or https URI; none for magnet links and local files.
    std::optional<QUrl> WebLink;
    // Never blank: the caller's folder or the download folder setting.
    QString Folder;
    QString FileName;
    QString MediaQuality;
    std::optional<TorrentPick> Torrent;
    // A torrent's data is in the folder already (AddOptions::DataInPlace).
    bool DataInPlace = false;
    QString SubtitleLanguages;
    bool IncludeAutomaticSubtitles = false;
    // What every kind starts with, filled by the manager: Id, Url, Referrer,
    // UserAgent, Folder, Connections, Status (Queued or Paused), AddedUtc,
    // TotalSize, Resumable. The runner sets Kind and its own fields.
    DownloadRecord Record;
};

// A new link as the runners judge it. Whether a kind takes a link is decided
// from this alone, once, by the manager (DownloadManager::KindOf), for the
// add dialog and for AddAsync alike.
struct ClaimQuery {
    LinkRequest Request;
    // The link trimmed of blanks and quotes, mirror hosts normalised.
    QString Url;
    // The link as an absolute http or https URI.
    std::optional<QUrl> WebLink;
    // The caller hands a .torrent file's bytes with the link.
    bool TorrentData = false;
    // yt-dlp may take the link: the request's choice, else the setting.
    bool ToolAllowed = false;
};

// Whether a kind's runner takes a new link. No I/O beyond asking whether a
// local file exists; called on the UI thread.
using RunnerClaim = std::function<bool(const ClaimQuery& query)>;

// Sets a status under the item's lock: a run copies its whole record under
// that lock, so what the UI thread changes while a run may be active changes
// under it too.
inline void SetStatusLocked(DownloadItem& item, DownloadStatus status, bool clearError = false)
{
    std::lock_guard guard(item.Lock);
    item.SetStatus(status);
    if (clearError) item.Record.Error.reset();
}

// The manager as its runners see it.
class RunnerHost {
public:
    virtual ~RunnerHost() = default;

    virtual EngineContext& Engine() = 0;
    // Shared with the runs, which may outlive the manager.
    virtual std::shared_ptr<EngineContext> EngineShared() = 0;
    // The one live settings object; never handed to another thread.
    virtual AppSettings& LiveSettings() = 0;
    virtual bool ShuttingDown() const = 0;
    // How long removal and shut-down wait for a run to end before leaving it.
    virtual std::chrono::milliseconds WorkerWaitBound() const = 0;

    // The list has changed since the last save, in a way the manager is not
    // told: the next save writes the whole list.
    virtual void MarkDirty() = 0;
    // The item's record changed: the next save writes it, and only it.
    virtual void MarkDirty(const DownloadItemPtr& item) = 0;
    // A run of the item started: its record goes with the run's own first
    // save (its end's, at the latest) or with the next periodic save while it runs.
    virtual void MarkStarted(const DownloadItemPtr& item) { MarkDirty(item); }
    // Hands a snapshot of the list to the writer (DownloadManager::Save(false)).
    virtual void SaveSoon() = 0;
    // Saves the item's change with the others marked (DownloadManager::Save(item)):
    // work that does not grow with the list.
    virtual void SaveSoon(const DownloadItemPtr& item) = 0;
    virtual void Schedule() = 0;
    // Schedule after the end of item's run (item may wait in the queue
    // again): from what the manager started and queued, without a pass over
    // the whole list.
    virtual void ScheduleAfterEnd(const DownloadItemPtr& item) = 0;
    // A part file whose last bytes must be on disk before the next list that counts them.
    virtual void FlushBeforeNextSave(const QString& path) = 0;
    // While an item's data moves to another folder the queue leaves it alone.
    virtual void SetMoving(const DownloadItem& item, bool moving) = 0;
    // For a run's thread: saves the item's change on the UI thread and waits for the
    // write, within the manager's bound; throws when the save fails, the
    // token fires or the bound passes.
    virtual std::function<void()> SaveRequest(const DownloadItemPtr& item, std::stop_token token) = 0;

    // The manager's events.
    virtual void NotifyCompleted(const DownloadItemPtr& item) = 0;
    virtual void NotifyRateLimited(const DownloadItemPtr& item) = 0;
};

class DownloadRunner {
public:
    virtual ~DownloadRunner() = default;

    // ---- The list ----

    // The record of a new item (not yet in the list). Throws ArgumentError
    // (or any Error) to refuse the link with its message.
    virtual QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) = 0;
    // A record read by Load, its status already settled, before its item is made.
    virtual void Loaded(const DownloadRecord& record) { (void)record; }
    // The list has been loaded (for example, to resume seeding).
    virtual void AfterLoad(const QList<DownloadItemPtr>& items) { (void)items; }
    // Files whose written bytes a list snapshot of this record counts, to be
    // flushed to disk before that list is written.
    virtual void FilesToFlush(const DownloadItem& item, const DownloadRecord& snapshot, QStringList& paths)
    {
        (void)item, (void)snapshot, (void)paths;
    }

    // ---- The queue ----

    // Starts a queued item that is not running. The runner marks it running
    // and, when its run ends, settles its status, saves and calls Schedule.
    virtual void Launch(const DownloadItemPtr& item) = 0;
    // The user paused the item (its status is already Paused): stop its run.
    virtual void Stop(const DownloadItemPtr& item) = 0;
    // Start on a completed item (a torrent seeds); nothing by default.
    virtual void StartCompleted(const DownloadItemPtr& item) { (void)item; }
    // Pause on a completed item (a torrent stops seeding); nothing by default.
    virtual void PauseCompleted(const DownloadItemPtr& item) { (void)item; }
    // The heartbeat for one item: sample its speed, set its running status.
    // True when the item counts as running (for the periodic save).
    virtual bool Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency) = 0;

    // ---- The user's torrent commands; nothing for other kinds ----

    virtual QCoro::Task<> ToggleSeedingAsync(DownloadItemPtr item) { (void)item; co_return; }
    virtual QCoro::Task<> ForceRecheckAsync(DownloadItemPtr item) { (void)item; co_return; }
    virtual QCoro::Task<> ToggleSequentialAsync(DownloadItemPtr item) { (void)item; co_return; }
    virtual QCoro::Task<> SetTorrentFilesAsync(DownloadItemPtr item, QStringList skippedFiles, qint64 totalSize)
    {
        (void)item, (void)skippedFiles, (void)totalSize;
        co_return;
    }
    virtual QCoro::Task<> SetTorrentFilePriorityAsync(DownloadItemPtr item, QString path, qint32 priority)
    {
        (void)item, (void)path, (void)priority;
        co_return;
    }
    virtual QCoro::Task<> UpdateTorrentLimitsAsync(DownloadItemPtr item, qint32 maxDownloadKBps,
                                                   qint32 maxUploadKBps)
    {
        (void)item, (void)maxDownloadKBps, (void)maxUploadKBps;
        co_return;
    }

    // ---- Removing and moving ----

    // The item is out of the list and marked Removed: end its run (within
    // the manager's bound) and delete or keep its data as asked.
    virtual QCoro::Task<> RemoveDataAsync(DownloadItemPtr item, bool deleteFiles, bool permanently) = 0;
    // Moves the item's data to folder (absolute, existing, not its current
    // one) and points the record there; marks the list dirty and saves as
    // its move requires. Throws when the move failed; the data then stays
    // whole where it was.
    virtual QCoro::Task<> MoveAsync(DownloadItemPtr item, QString folder) = 0;

    // ---- Settings and shut-down ----

    // The effective limits changed (the global limiter is the manager's).
    virtual void ApplySpeedLimits(const AppSettings& settings) { (void)settings; }
    // Something outside the list is about to use this kind's engine (the add
    // dialog's metadata fetch): make it now if it is made on first use, so that
    // it starts, and stays, under the live settings. Throws when it cannot be made.
    virtual void PrepareEngine() {}
    // Shut-down: the item is running and now set Queued. Ask its run to
    // stop; the handle returned (if any) is awaited within the manager's bound.
    virtual std::shared_ptr<WorkerHandle> StopForShutdown(const DownloadItemPtr& item)
    {
        (void)item;
        return nullptr;
    }
    // Shut-down, once the runs have ended or the bound has passed, before the last save.
    virtual QCoro::Task<> ShutdownAsync() { co_return; }
};

// Makes the runner for one kind, given the manager it serves.
using RunnerFactory = std::function<std::unique_ptr<DownloadRunner>(RunnerHost& host)>;

// The runner of each kind and the claim by which it takes new links, in the
// order the kinds are asked: the most particular first (torrents, then video
// pages, then any web link). Starts empty; the program's own table is
// DefaultRunners() (app/DefaultRunners.h). Set and SetClaim add a kind at the
// end or replace a kind's part.
class RunnerTable {
public:
    // Replaces the kind's runner; the kind keeps its claim and its place.
    RunnerTable& Set(DownloadKind kind, RunnerFactory factory);
    // Replaces the kind's claim.
    RunnerTable& SetClaim(DownloadKind kind, RunnerClaim claim);
    const RunnerFactory& Get(DownloadKind kind) const;
    // The first kind in order whose claim takes the link; none when no kind does.
    std::optional<DownloadKind> KindOf(const ClaimQuery& query) const;

private:
    struct Row {
        DownloadKind Kind;
        RunnerClaim Claim;
        RunnerFactory Factory;
    };
    Row& RowOf(DownloadKind kind);
    std::vector<Row> m_rows;
};

} // namespace Tarnfetch::Core
