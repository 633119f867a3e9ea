#pragma once

// The one owner of the download list: loading, saving and adding downloads,
// the queue and its worker threads, the heartbeat, speed limits and shut-down.
//
// What differs by kind of download is its runner's (DownloadRunner.h).
//
// Threads: every member runs on the UI thread. A run's body runs on a thread
// of the worker registry and touches only its own item; it reaches the
// manager only through its save request and its end, both posted here.

#include "core/engine/DownloadRunner.h"
#include "core/engine/EngineContext.h"
#include "core/engine/WorkerRegistry.h"
#include "core/engine/http/ProbeResult.h"
#include "core/engine/http/WebRequest.h"
#include "core/engine/storage/ListWriter.h"
#include "core/model/AppSettings.h"
#include "core/model/DownloadItem.h"
#include "core/model/Records.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <unordered_set>

namespace Tarnfetch::Core {

// Whether the list has changed since its last save. Setting it says that
// something changed without saying what, so the next save writes the whole
// list; DownloadManager::MarkChanged says which item changed, and the next
// save writes only the changed items.
class ListDirtyFlag {
public:
    ListDirtyFlag& operator=(bool dirty)
    {
        m_dirty = m_whole = dirty;
        return *this;
    }
    operator bool() const { return m_dirty; }

private:
    friend class DownloadManager;
    bool m_dirty = false;
    // A change nobody named.
    bool m_whole = false;
};

// How AddAsync adds a link, beyond the link's own request.
struct AddOptions {
    // Blank: the download folder setting.
    QString Folder;
    // Blank: the name the link or the server gives.
    QString FileName;
    // False: the download is added paused.
    bool Start = true;
    // The quality of a video page's download; blank: the setting's.
    QString MediaQuality;
    // The add dialog's choice for a .torrent file.
    std::optional<TorrentPick> Torrent;
    // A torrent's data is in the folder already, under its own name (the torrent
    // creator's seed): it is used in place rather than counted as a taken name.
    bool DataInPlace = false;
    // Subtitle languages ("vi,en") and whether automatic ones count.
    QString SubtitleLanguages;
    bool IncludeAutomaticSubtitles = false;
};

class DownloadManager : public QObject, private RunnerHost {
    Q_OBJECT
public:
    // settings is the one live object; it must outlive the manager. runners
    // carries out each kind (the program's: DefaultRunners, app/DefaultRunners.h);
    // engine is shared with every run (null: the program's own context).
    explicit DownloadManager(AppSettings& settings, RunnerTable runners,
                             std::shared_ptr<EngineContext> engine = nullptr, QObject* parent = nullptr);
    ~DownloadManager() override;

    // Read directly by other subsystems on the UI thread; changed only through the manager.
    const QList<DownloadItemPtr>& Items() const { return m_items; }
    AppSettings& Settings;
    qint64 LastSaveTick() const { return m_lastSaveTick; }
    // Benchmarks hold off the periodic save with it.
    void SetLastSaveTickForTesting(qint64 tick) { m_lastSaveTick = tick; }
    // The list has changed since the last save.
    ListDirtyFlag Dirty;
    bool ShuttingDown() const override { return m_shuttingDown; }
    EngineContext& Engine() override { return *m_engine; }

    // The list: loading, saving, adding.
    void Load();
    // Snapshots the whole list here (each item under its lock) and has the
    // writer thread write it; a failed write is dropped. With rethrow, waits
    // for the write (within SaveWaitBound) and throws its failure.
    void Save(bool rethrow = false);
    // Saves now after a change of item (its removal too), together with every
    // other change marked since the last save: work that does not grow with
    // the list. A failed write is dropped. A new order of the list needs the
    // whole save.
    void Save(const DownloadItemPtr& item);
    // The item's record changed; the next save writes it.
    void MarkChanged(const DownloadItemPtr& item);
    // Blocks until every save handed over is on disk, or the time is up.
    bool WaitForSaves(std::chrono::milliseconds timeout);
    // The whole list, written and flushed; completes once it is on disk and
    // throws the write's failure. The UI thread goes on meanwhile.
    QCoro::Task<> SaveAsync();

    // Adds the link as the kind that claims it (KindOf); throws ArgumentError
    // (or the runner's Error) when none does or its runner refuses it.
    QCoro::Task<DownloadItemPtr> AddAsync(LinkRequest request, AddOptions options = {});
    // The kind the link would be added as, the runners' claims asked in
    // order; none when no kind takes it. torrentData: .torrent bytes come with it.
    std::optional<DownloadKind> KindOf(const LinkRequest& request, bool torrentData = false) const;
    Text ResolveCategoryFolder(const Text& category) const;
    // save false: the caller saves once after a batch of changes.
    void SetCategory(const DownloadItemPtr& item, const Text& category, bool save = true);
    void SetTags(const DownloadItemPtr& item, const std::optional<QStringList>& tags, bool save = true);
    static bool IsTorrentSource(const QString& text);
    static bool IsRemoteTorrent(const LinkRequest& request);

    // The queue and its workers.
    void Schedule() override;
    QList<DownloadItemPtr> QueuedItems() const;
    void Start(const DownloadItemPtr& item);
    void Pause(const DownloadItemPtr& item);
    void StartAll();
    void PauseAll();
    void SetQueuePriority(const DownloadItemPtr& item, bool priority);
    QCoro::Task<> RemoveAsync(DownloadItemPtr item, bool deleteFiles, bool permanently);
    QCoro::Task<> SetLocationAsync(DownloadItemPtr item, QString folder);
    // The user's torrent commands (nothing for other kinds).
    QCoro::Task<> ToggleSeedingAsync(DownloadItemPtr item);
    QCoro::Task<> ForceRecheckAsync(DownloadItemPtr item);
    QCoro::Task<> ToggleSequentialAsync(DownloadItemPtr item);
    // A torrent's files, priorities, piece order and limits (DownloadManagerTorrent.cpp).
    QCoro::Task<> SetTorrentFilesAsync(DownloadItemPtr item, QStringList skippedFiles, qint64 totalSize);
    QCoro::Task<> SetTorrentFilePriorityAsync(DownloadItemPtr item, QString path, qint32 priority);
    QCoro::Task<> UpdateTorrentLimitsAsync(DownloadItemPtr item, qint32 maxDownloadKBps, qint32 maxUploadKBps);
    // What the windows read of torrents beyond these (metadata, details,
    // trackers, magnet links) is TorrentFront's (core/torrent/TorrentFront.h).
    // Their engine is made through the kind's runner before its first use
    // (DownloadRunner::PrepareEngine), under the live settings.
    void PrepareEngine(DownloadKind kind) { RunnerFor(kind).PrepareEngine(); }
    bool CanKeepHttpPartial(const DownloadItemPtr& item, const ProbeResult* probe) const;
    void ApplyRefreshedHttpLink(const DownloadItemPtr& item, const LinkRequest& link, const ProbeResult& probe,
                                bool keepPartial);
    void Tick();
    bool CheckAltSpeedSchedule();
    void ToggleAltSpeed();
    void ApplySpeedLimits();
    QCoro::Task<> ApplySettingsAsync();
    QCoro::Task<> ShutdownAsync();

    // Work off the UI thread, for the windows as for the runs: a thread of the
    // worker registry, whose end comes back to the UI thread through the
    // handle (WaitForWorker); RunOffUiThread (WorkerRegistry.h) awaits it in one step.
    static std::shared_ptr<WorkerHandle> StartWork(std::function<void()> work);
    // The HTTP probe of a link (size, name, resume) through the engine's
    // client: blocking, callable on any thread, for work started above.
    std::function<ProbeResult(const WebRequest&, std::stop_token)> LinkProber() const;

    static QString ErrorText(const std::exception_ptr& error);
    static QString ErrorText(const std::exception& error);

    // How long removal and shut-down wait for a worker before leaving it.
    // Tests shorten it.
    std::chrono::milliseconds WorkerWaitBound() const override { return m_workerWaitBound; }
    void SetWorkerWaitBoundForTesting(std::chrono::milliseconds bound) { m_workerWaitBound = bound; }
    // How long a run waits for its save request to be written. Tests shorten it.
    std::chrono::milliseconds SaveRequestBound{std::chrono::minutes(2)};
    // How long Save(rethrow) and shut-down wait for the writer.
    static constexpr std::chrono::seconds SaveWaitBound{30};

signals:
    void ItemCompleted(Tarnfetch::Core::DownloadItemPtr item);
    void RateLimitExceeded(Tarnfetch::Core::DownloadItemPtr item);
    // ApplySettingsAsync: the changed settings are in force here (speed limits
    // applied, not yet written); services kept in step with them follow now.
    void SettingsApplied();
    // ShutdownAsync has begun: the first thing it does, before any run is
    // stopped. Services that reach the manager from outside stop now.
    void ShutdownStarted();

private:
    DownloadRunner& RunnerFor(DownloadKind kind) const;
    DownloadRunner& RunnerFor(const DownloadItem& item) const { return RunnerFor(item.Record.Kind); }
    QList<DownloadRecord> Snapshot(QStringList& flushPaths);
    void EnqueueSave(ListWriter::Callback done);
    // Hands the marked changes to the writer, or the whole list when that is
    // what the changes need.
    void EnqueueChanges(ListWriter::Callback done);
    void Saved();
    void MayWait(const DownloadItemPtr& item);
    void Launch(const QList<DownloadItemPtr>& next);

    // What the runners reach of the manager.
    std::shared_ptr<EngineContext> EngineShared() override { return m_engine; }
    AppSettings& LiveSettings() override { return Settings; }
    void MarkDirty() override { Dirty = true; }
    void MarkDirty(const DownloadItemPtr& item) override { MarkChanged(item); }
    void MarkStarted(const DownloadItemPtr&) override { m_runStarted = true; }
    void SaveSoon() override { Save(false); }
    void SaveSoon(const DownloadItemPtr& item) override { Save(item); }
    void ScheduleAfterEnd(const DownloadItemPtr& item) override;
    // Schedule without a pass over the list, from what the manager itself
    // started and queued; after a run's end and an addition.
    void ScheduleNext();
    void FlushBeforeNextSave(const QString& path) override { m_endedParts.append(path); }
    void SetMoving(const DownloadItem& item, bool moving) override;
    std::function<void()> SaveRequest(const DownloadItemPtr& item, std::stop_token token) override;
    void NotifyCompleted(const DownloadItemPtr& item) override { emit ItemCompleted(item); }
    void NotifyRateLimited(const DownloadItemPtr& item) override { emit RateLimitExceeded(item); }

    std::shared_ptr<EngineContext> m_engine;
    QList<DownloadItemPtr> m_items;
    qint64 m_lastSaveTick = 0;
    bool m_shuttingDown = false;
    std::chrono::milliseconds m_workerWaitBound{5000};
    // The claims (and factories) the runners were made from.
    RunnerTable m_table;
    std::map<DownloadKind, std::unique_ptr<DownloadRunner>> m_runners;
    QString m_listPath;
    ListWriter m_writer;
    // Part files of runs that ended since the last save; their last bytes
    // must reach the disk before a list that counts them.
    QStringList m_endedParts;
    // Items changed since the last save, in the order they first changed (so
    // new items keep their place in the list).
    QList<DownloadItemPtr> m_changed;
    std::unordered_set<const DownloadItem*> m_changedSet;
    // Until the list has been handed over whole once, changes have nothing to apply to.
    bool m_wholeHandedOver = false;
    // A run started since the last periodic or whole save: the next periodic
    // save is due as for a change (the running items go with it).
    bool m_runStarted = false;
    // Ids the loaded list holds more than once; changes to them are saved whole.
    QSet<QString> m_sharedIds;
    // Items that may run and items that may wait in the queue: a superset of
    // each, rebuilt from the list by Schedule and the heartbeat. The waiting
    // ones are kept in the queue's order, so a run's end starts the next
    // without looking at the others.
    struct WaitKey {
        bool Priority = false;
        qint64 AddedTicks = 0;
        quint64 ListOrder = 0;
        bool operator<(const WaitKey& other) const;
    };
    WaitKey WaitKeyOf(const DownloadItem& item) const;
    void ClearWaiting();
    QList<DownloadItemPtr> m_mayRun;
    std::map<WaitKey, DownloadItemPtr> m_mayWait;
    // The place the last listed item took: places only grow, as the list grows at its end.
    quint64 m_nextListOrder = 0;
    void Listed(const DownloadItemPtr& item);
    // Items whose partial data is being moved to another folder.
    std::set<const DownloadItem*> m_moving;
};

} // namespace Tarnfetch::Core

Q_DECLARE_METATYPE(Tarnfetch::Core::DownloadItemPtr)
