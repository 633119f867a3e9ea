#pragma once

// The one owner of the download list: loading, saving and adding downloads,
// the queue and its worker threads, the heartbeat, speed limits and shut-down.
//
// Threads: every member runs on the UI thread. A run's body runs on a thread
// of the worker registry and touches only its own item; it reaches the
// manager only through its save request and its end, both posted here.

#include "core/engine/ListWriter.h"
#include "core/engine/WorkerRegistry.h"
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
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <unordered_set>

namespace Tarnfetch::Core {

class WebUiServer;
struct ProbeResult;

using DownloadItemPtr = std::shared_ptr<DownloadItem>;

// The add dialog's choice for a .torrent file: its bytes and the files left out.
struct TorrentPick {
    std::optional<QByteArray> TorrentBytes;
    TextList SkippedFiles;
};

// Time as the manager sees it; tests put their own.
struct ManagerClock {
    // A monotonic time stamp and its ticks per second.
    std::function<qint64()> Ticks;
    qint64 Frequency = 1'000'000'000;
    std::function<DateTime()> UtcNow;
    // The local clock's hour, 0..23.
    std::function<int()> LocalHour;

    static ManagerClock System();
};

// What one run gets on its worker thread.
struct WorkerRun {
    DownloadItemPtr Item;
    // The settings a run reads, as they were when it was launched; never the live object.
    std::shared_ptr<const AppSettings> Settings;
    std::stop_token Token;
    // Saves the list on the UI thread and waits for the write; throws when
    // it fails, the run is cancelled, or the UI thread does not answer in time.
    std::function<void()> SaveList;
};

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

class DownloadManager : public QObject {
    Q_OBJECT
public:
    // settings is the one live object; it must outlive the manager.
    explicit DownloadManager(AppSettings& settings, ManagerClock clock = ManagerClock::System(),
                             QObject* parent = nullptr);
    ~DownloadManager() override;

    QList<DownloadItemPtr> Items;
    AppSettings& Settings;
    std::unique_ptr<WebUiServer> WebUi;
    qint64 LastSaveTick = 0;
    ListDirtyFlag Dirty;
    bool ShuttingDown = false;

    // The list: loading, saving, adding.
    void Load();
    // Snapshots the whole list here (each item under its lock) and has the
    // writer thread write it; a failed write is dropped. With rethrow, waits
    // for the write (within SaveRequestBound) and throws its failure.
    void Save(bool rethrow = false);
    // Saves now after a change of item (its removal too), together with every
    // other change marked since the last save: work that does not grow with
    // the list. A failed write is dropped.
    void Save(const DownloadItemPtr& item);
    // The item's record changed; the next save writes it.
    void MarkChanged(const DownloadItemPtr& item);
    // Blocks until every save handed over is on disk, or the time is up.
    bool WaitForSaves(std::chrono::milliseconds timeout);

    QCoro::Task<DownloadItemPtr> AddAsync(LinkRequest request, QString folder = {}, QString fileName = {},
                                          bool start = true, QString mediaQuality = {},
                                          std::optional<TorrentPick> torrent = std::nullopt,
                                          QString subtitleLanguages = {},
                                          bool includeAutomaticSubtitles = false);
    Text ResolveCategoryFolder(const Text& category) const;
    void SetCategory(const DownloadItemPtr& item, const Text& category);
    void SetTags(const DownloadItemPtr& item, const std::optional<QStringList>& tags);
    static bool IsTorrentSource(const QString& text);
    static bool IsRemoteTorrent(const LinkRequest& request);

    // The queue and its workers.
    void Schedule();
    QList<DownloadItemPtr> QueuedItems() const;
    void Start(const DownloadItemPtr& item);
    void Pause(const DownloadItemPtr& item);
    void StartAll();
    void PauseAll();
    void SetQueuePriority(const DownloadItemPtr& item, bool priority);
    QCoro::Task<> RemoveAsync(DownloadItemPtr item, bool deleteFiles, bool permanently);
    QCoro::Task<> SetLocationAsync(DownloadItemPtr item, QString folder);
    bool CanKeepHttpPartial(const DownloadItemPtr& item, const ProbeResult* probe) const;
    void ApplyRefreshedHttpLink(const DownloadItemPtr& item, const LinkRequest& link, const ProbeResult& probe,
                                bool keepPartial);
    void Tick();
    bool CheckAltSpeedSchedule();
    void ToggleAltSpeed();
    void ApplySpeedLimits();
    QCoro::Task<> ApplySettingsAsync();
    QCoro::Task<> ShutdownAsync();

    static QString ErrorText(const std::exception_ptr& error);
    static QString ErrorText(const std::exception& error);

    // How long removal and shut-down wait for a worker before leaving it.
    std::chrono::milliseconds WorkerWaitBound{5000};
    // How long a run waits for its save request to be written.
    std::chrono::milliseconds SaveRequestBound{std::chrono::minutes(2)};
    // The body of an HTTP run; the HTTP engine unless a test puts its own.
    std::function<void(WorkerRun&)> HttpRun;

signals:
    void ItemCompleted(Tarnfetch::Core::DownloadItemPtr item);
    void RateLimitExceeded(Tarnfetch::Core::DownloadItemPtr item);

private:
    // The link trimmed of blanks, and of double quotes when it is wrapped in them.
    static QString BareLink(const Text& url);
    // An absolute http or https link.
    static std::optional<QUrl> ParseWebLink(const QString& text);

    // The HTTP engine's run of one item.
    static void RunHttp(WorkerRun& run);
    static void SetStatusLocked(DownloadItem& item, DownloadStatus status, bool clearError = false);
    // The settings a run reads, copied when it is launched.
    static std::shared_ptr<const AppSettings> RunSettings(const AppSettings& live);
    // Schedule without a pass over the list, from what the manager itself
    // started and queued; after a run's end and an addition.
    void ScheduleNext();
    void MayWait(const DownloadItemPtr& item);
    void Launch(const QList<DownloadItemPtr>& next);
    void LaunchWorker(const DownloadItemPtr& item);
    void LaunchTorrent(const DownloadItemPtr& item);
    void OnWorkerFinished(const DownloadItemPtr& item, const std::shared_ptr<WorkerHandle>& task,
                          const std::stop_source& source);
    void SettleOutcome(const DownloadItemPtr& item, const std::exception_ptr& failure, const std::stop_source& source,
                       const QString& tag);
    QString FailureTag(const DownloadItem& item) const;
    QList<DownloadRecord> Snapshot(QStringList& flushPaths);
    // The part file a running HTTP item's saved progress counts on, if any.
    static void AddRunningPart(const DownloadRecord& record, bool running, QStringList& flushPaths);
    void EnqueueSave(ListWriter::Callback done);
    // Hands the marked changes to the writer, or the whole list when that is
    // what the changes need.
    void EnqueueChanges(ListWriter::Callback done);
    void Saved();
    std::function<void()> MakeSaveRequest(const DownloadItemPtr& item, const std::stop_token& token);
    QCoro::Task<> MoveUnfinishedAsync(DownloadItemPtr item, QString folder);

    ManagerClock m_clock;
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
    // Ids the loaded list holds more than once; changes to them are saved whole.
    QSet<QString> m_sharedIds;
    // Items that may run and items that may wait in the queue: a superset of
    // each, rebuilt from the list by Schedule and the heartbeat.
    QList<DownloadItemPtr> m_mayRun;
    QList<DownloadItemPtr> m_mayWait;
    std::unordered_set<const DownloadItem*> m_mayWaitSet;
    // Items whose partial data is being moved to another folder.
    std::set<const DownloadItem*> m_moving;
};

} // namespace Tarnfetch::Core

Q_DECLARE_METATYPE(Tarnfetch::Core::DownloadItemPtr)
