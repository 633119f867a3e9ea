// The queue: scheduling, starting and pausing, the worker of a run and how
// its end is settled, the heartbeat, speed limits, settings and shut-down.

#include "core/engine/DownloadManager.h"

#include "core/engine/HttpDownloader.h"
#include "core/engine/SpeedLimiter.h"
#include "core/engine/TemporaryStorage.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"
#include "host/WebUiServer.h"

#include <QFile>
#include <QPointer>

#include <algorithm>

namespace Tarnfetch::Core {

void DownloadManager::SetStatusLocked(DownloadItem& item, DownloadStatus status, bool clearError)
{
    // A run copies its whole record under the lock, so what the UI thread
    // changes while a run may be active changes under it too.
    std::lock_guard guard(item.Lock);
    item.SetStatus(status);
    if (clearError) item.Record.Error.reset();
}

namespace {

// The queue's order: prioritised first, then the oldest; callers keep list order among equals.
bool QueuedBefore(const DownloadItem& a, const DownloadItem& b)
{
    if (a.Record.QueuePriority != b.Record.QueuePriority) return a.Record.QueuePriority;
    return a.Record.AddedUtc.ToUtc().Ticks < b.Record.AddedUtc.ToUtc().Ticks;
}

} // namespace

void DownloadManager::Schedule()
{
    if (ShuttingDown) return;
    // One pass over the list, without sorting the whole queue: it counts what
    // runs and keeps the first MaxActive waiting items in the queue's order.
    // It also rebuilds what the quick pass after a run's end works from.
    const qsizetype keep = Settings.MaxActive;
    m_mayRun.clear();
    m_mayWait.clear();
    m_mayWaitSet.clear();
    QList<DownloadItemPtr> next;
    for (const auto& item : Items) {
        if (item->Running.load()) {
            m_mayRun.append(item);
            continue;
        }
        if (item->Status() != DownloadStatus::Queued) continue;
        MayWait(item);
        if (m_moving.count(item.get())) continue;
        const auto at = std::upper_bound(next.begin(), next.end(), item, [](const DownloadItemPtr& a, const DownloadItemPtr& b) {
            return QueuedBefore(*a, *b);
        });
        if (at - next.begin() >= keep) continue;
        next.insert(at, item);
        if (next.size() > keep) next.removeLast();
    }
    Launch(next);
}

void DownloadManager::MayWait(const DownloadItemPtr& item)
{
    if (m_mayWaitSet.insert(item.get()).second) m_mayWait.append(item);
}

void DownloadManager::ScheduleNext()
{
    if (ShuttingDown) return;
    // What the manager itself started and queued, instead of the whole list:
    // a run's end costs the same however many finished downloads are listed.
    m_mayRun.removeIf([](const DownloadItemPtr& item) { return !item->Running.load() || item->Removed.load(); });
    if (m_mayRun.size() >= Settings.MaxActive) return;
    m_mayWait.removeIf([this](const DownloadItemPtr& item) {
        const bool gone = item->Removed.load() || item->Running.load() || item->Status() != DownloadStatus::Queued;
        if (gone) m_mayWaitSet.erase(item.get());
        return gone;
    });
    const qsizetype keep = Settings.MaxActive - m_mayRun.size();
    QList<DownloadItemPtr> next;
    const auto same = [](const DownloadItemPtr& a, const DownloadItemPtr& b) {
        return !QueuedBefore(*a, *b) && !QueuedBefore(*b, *a);
    };
    for (const auto& item : m_mayWait) {
        if (m_moving.count(item.get())) continue;
        const auto at = std::upper_bound(next.begin(), next.end(), item, [](const DownloadItemPtr& a, const DownloadItemPtr& b) {
            return QueuedBefore(*a, *b);
        });
        // Among equals the list's order decides, which only the whole pass knows.
        if (at != next.begin() && same(*(at - 1), item)) return Schedule();
        if (at - next.begin() >= keep) continue;
        next.insert(at, item);
        if (next.size() > keep) {
            if (same(next.last(), next.at(next.size() - 2))) return Schedule();
            next.removeLast();
        }
    }
    Launch(next);
}

void DownloadManager::Launch(const QList<DownloadItemPtr>& next)
{
    int running = int(m_mayRun.size());
    for (const auto& item : next) {
        if (running >= Settings.MaxActive) break;
        if (item->Status() != DownloadStatus::Queued || item->Running.load()) continue;
        ++running;
        m_mayRun.append(item);
        if (item->Record.Kind == DownloadKind::Torrent) LaunchTorrent(item);
        else LaunchWorker(item);
    }
}

QList<DownloadItemPtr> DownloadManager::QueuedItems() const
{
    QList<DownloadItemPtr> queued;
    for (const auto& item : Items)
        if (item->Status() == DownloadStatus::Queued && !item->Running.load() && !m_moving.count(item.get()))
            queued.append(item);
    std::stable_sort(queued.begin(), queued.end(),
                     [](const DownloadItemPtr& a, const DownloadItemPtr& b) { return QueuedBefore(*a, *b); });
    return queued;
}

void DownloadManager::Start(const DownloadItemPtr& item)
{
    if (!item) return;
    if (item->Running.load()) {
        // A start right after a pause: the pausing run's end keeps it queued and the
        // queue starts it again, instead of the start being lost.
        if (item->Status() == DownloadStatus::Paused && item->Cancellation
            && item->Cancellation->stop_requested()) {
            SetStatusLocked(*item, DownloadStatus::Queued, true);
            MarkChanged(item);
        }
        return;
    }
    // A completed torrent would start seeding here, with the torrent service.
    if (item->Status() == DownloadStatus::Completed) return;
    item->SetStatus(DownloadStatus::Queued);
    item->Record.Error.reset();
    MarkChanged(item);
    Schedule();
}

void DownloadManager::Pause(const DownloadItemPtr& item)
{
    if (!item) return;
    const DownloadStatus status = item->Status();
    if (status == DownloadStatus::Completed || status == DownloadStatus::Error) return;
    SetStatusLocked(*item, DownloadStatus::Paused);
    if (item->Record.Kind == DownloadKind::Torrent) {
        item->Running = false;
        item->Speed = 0;
        item->UploadSpeed = 0;
        item->Seeding = false;
    } else if (item->Cancellation) {
        item->Cancellation->request_stop();
    }
    MarkChanged(item);
    Schedule();
}

void DownloadManager::StartAll()
{
    for (const auto& item : Items) {
        const DownloadStatus status = item->Status();
        if (item->Running.load() || (status != DownloadStatus::Paused && status != DownloadStatus::Error)) continue;
        item->SetStatus(DownloadStatus::Queued);
        item->Record.Error.reset();
        MarkChanged(item);
    }
    Schedule();
}

void DownloadManager::PauseAll()
{
    const QList<DownloadItemPtr> items = Items;
    for (const auto& item : items)
        if (item->Running.load() || item->Status() == DownloadStatus::Queued) Pause(item);
}

void DownloadManager::SetQueuePriority(const DownloadItemPtr& item, bool priority)
{
    if (!item || item->Running.load() || item->Status() == DownloadStatus::Completed || !Items.contains(item))
        return;
    if (item->Record.QueuePriority == priority) return;
    item->Record.QueuePriority = priority;
    Save(item);
    Schedule();
}

void DownloadManager::LaunchTorrent(const DownloadItemPtr& item)
{
    // Torrents run through the torrent service, which is not part of this build yet.
    item->SetStatus(DownloadStatus::Error);
    item->Record.Error = L::T("Torrent downloads are not available yet.");
    MarkChanged(item);
}

void DownloadManager::RunHttp(WorkerRun& run)
{
    HttpDownloader downloader;
    downloader.Item = run.Item.get();
    downloader.Record = &run.Item->Record;
    downloader.Settings = *run.Settings;
    downloader.Token = run.Token;
    downloader.SaveNamedList = run.SaveList;
    downloader.RunAsync();
}

std::shared_ptr<const AppSettings> DownloadManager::RunSettings(const AppSettings& live)
{
    // A run reads this copy, never the live object the UI thread changes, and
    // shares no text buffer with it (Qt's copy-on-write checks are not made
    // for two threads).
    const auto own = [](const Text& text) -> Text {
        if (!text) return std::nullopt;
        return QString(text->constData(), text->size());
    };
    auto copy = std::make_shared<AppSettings>();
    copy->DownloadFolder = own(live.DownloadFolder);
    copy->DirectWrite = live.DirectWrite;
    copy->TemporaryFolder = own(live.TemporaryFolder);
    copy->SmartConnections = live.SmartConnections;
    copy->Connections = live.Connections;
    copy->SpeedLimitKBps = live.SpeedLimitKBps;
    copy->MediaQuality = own(live.MediaQuality);
    copy->CookiesFromBrowser = own(live.CookiesFromBrowser);
    return copy;
}

void DownloadManager::LaunchWorker(const DownloadItemPtr& item)
{
    DownloadRecord& record = item->Record;
    item->Running = true;
    record.LastTriedUtc = m_clock.UtcNow();
    record.Status = DownloadStatus::Connecting;
    MarkChanged(item);
    record.Error.reset();

    std::stop_source source;
    item->Cancellation = source;

    if (record.Kind == DownloadKind::Http) {
        std::lock_guard guard(item->Lock);
        if (!Settings.SmartConnections) record.Connections = Settings.Connections;
        else if (record.TotalSize > 0 && (!record.Segments || record.Segments->isEmpty()))
            record.Connections = AppSettings::GetSmartConnections(record.TotalSize);
    }

    const auto settings = RunSettings(Settings);
    std::function<void(WorkerRun&)> run;
    if (record.Kind == DownloadKind::Media) {
        run = [](WorkerRun&) { throw Error(L::T("Video downloads are not available yet.")); };
    } else {
        run = HttpRun;
    }

    WorkerRun context{item, settings, source.get_token(), MakeSaveRequest(item, source.get_token())};
    auto body = [context, run]() mutable {
        DownloadItem& it = *context.Item;
        it.Phase = DownloadPhase::MovingFiles;
        const QString root = context.Settings->DirectWrite
            ? QString()
            : TemporaryStorage::Root(context.Settings->TemporaryFolder.value_or(QString()));
        TemporaryStorage::PrepareAsync(it, root, context.SaveList, context.Token);
        it.Phase = DownloadPhase::None;
        run(context);
    };

    auto handle = std::make_shared<WorkerHandle>();
    item->Worker = handle;
    QPointer<DownloadManager> self(this);
    auto after = [self, item, handle, source] {
        if (self) self->OnWorkerFinished(item, handle, source);
    };
    WorkerRegistry::Instance().Launch(handle, std::move(body), std::move(after));
}

QString DownloadManager::FailureTag(const DownloadItem& item) const
{
    const qint32 phase = item.Phase.load();
    const bool direct = item.DirectMode.load();
    if (phase == DownloadPhase::MovingFiles || phase == DownloadPhase::Finalizing) return L::T("Files");
    if (item.Record.Kind != DownloadKind::Media || (direct && phase == DownloadPhase::Transferring))
        return QStringLiteral("HTTP");
    if (phase == DownloadPhase::PreparingTools) return L::T("Video tools");
    if (direct && phase == DownloadPhase::Merging) return QStringLiteral("FFmpeg");
    return QStringLiteral("yt-dlp");
}

void DownloadManager::OnWorkerFinished(const DownloadItemPtr& item, const std::shared_ptr<WorkerHandle>& task,
                                       const std::stop_source& source)
{
    if (ShuttingDown || !item->Cancellation || *item->Cancellation != source) return;
    const QString tag = FailureTag(*item);

    item->Running = false;
    item->Worker.reset();
    item->Cancellation.reset();
    item->Speed = 0;
    item->ToolSpeed = 0;
    item->Phase = DownloadPhase::None;
    item->DirectMode = false;
    {
        std::lock_guard guard(item->Lock);
        item->StreamKind.reset();
    }
    item->ActiveConnections = 0;
    if (item->Removed.load()) return;

    SettleOutcome(item, task->Failure(), source, tag);
    if (item->Record.Kind == DownloadKind::Http && item->Record.Segments && !item->Record.Segments->isEmpty()) {
        try {
            m_endedParts.append(TemporaryStorage::PartPath(item->Record));
        } catch (...) {
        }
    }
    if (item->Status() == DownloadStatus::Queued) MayWait(item);
    Save(item);
    ScheduleNext();
}

void DownloadManager::SettleOutcome(const DownloadItemPtr& item, const std::exception_ptr& failure,
                                    const std::stop_source& source, const QString& tag)
{
    DownloadRecord& record = item->Record;
    if (source.stop_requested()) {
        if (record.Status != DownloadStatus::Queued) record.Status = DownloadStatus::Paused;
        return;
    }
    if (!failure) {
        record.Status = DownloadStatus::Completed;
        record.CompletedUtc = m_clock.UtcNow();
        if (record.Kind != DownloadKind::Media)
            FileNames::Release(record.Folder.value_or(QString()), record.FileName.value_or(QString()));
        record.Cookies.reset();
        if (record.CookieFile) {
            QFile::remove(*record.CookieFile);
            record.CookieFile.reset();
        }
        emit ItemCompleted(item);
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCanceled&) {
        // Cancelled although nobody asked: a time-out inside the transfer.
        record.Status = DownloadStatus::Error;
        record.Error = ErrorText(TimeoutError(L::T("The server timed out.")));
        item->LogError(tag, *record.Error);
    } catch (const HttpRateLimitException& e) {
        record.Status = DownloadStatus::Paused;
        record.Error = e.RetryAfterSeconds ? L::F("Server rate limit (HTTP 429). Retry after {0}s.", *e.RetryAfterSeconds)
                                           : L::T("Server rate limit (HTTP 429).");
        item->LogError(tag, *record.Error);
        emit RateLimitExceeded(item);
    } catch (...) {
        record.Status = DownloadStatus::Error;
        record.Error = ErrorText(failure);
        item->LogError(tag, *record.Error);
    }
}

void DownloadManager::Tick()
{
    const qint64 now = m_clock.Ticks();
    const qint64 frequency = m_clock.Frequency;
    QList<DownloadItemPtr> running;
    QList<DownloadItemPtr> waiting;
    const QList<DownloadItemPtr> items = Items;
    for (const auto& item : items) {
        if (item->Record.Kind == DownloadKind::Torrent) {
            // Torrent state comes from the torrent service, not part of this build yet.
            if (item->Running.load()) running.append(item);
            continue;
        }
        item->SampleSpeed(now, frequency);
        if (!item->Running.load()) {
            if (item->Status() == DownloadStatus::Queued) waiting.append(item);
            continue;
        }
        running.append(item);
        if (item->Record.Kind == DownloadKind::Media) {
            if (!item->DirectMode.load()) item->Speed = item->ToolSpeed.load();
            const qint32 phase = item->Phase.load();
            const bool receiving = phase == DownloadPhase::Merging
                || (phase == DownloadPhase::Transferring && item->Downloaded.load() > 0);
            SetStatusLocked(*item, receiving ? DownloadStatus::Downloading : DownloadStatus::Connecting);
        } else {
            SetStatusLocked(*item, item->ActiveConnections.load() < 1 ? DownloadStatus::Connecting
                                                                      : DownloadStatus::Downloading);
        }
    }
    // What the quick pass of the queue works from, true to the list again
    // even after changes made around the manager.
    m_mayRun = running;
    m_mayWait.clear();
    m_mayWaitSet.clear();
    for (const auto& item : waiting) MayWait(item);

    const double seconds = double(now - LastSaveTick) / double(frequency);
    if ((Dirty && seconds > 1) || (!running.isEmpty() && seconds > 5)) {
        // What runs changes all the time without saying so: its progress goes with every save.
        for (const auto& item : running) MarkChanged(item);
        EnqueueChanges({});
    }
}

void DownloadManager::ApplySpeedLimits()
{
    SpeedLimiter::SetBytesPerSecond(qint64(Settings.EffectiveDownloadLimitKBps()) * 1024);
    // The torrent engine takes its limits from the torrent service, not part of this build yet.
}

void DownloadManager::ToggleAltSpeed()
{
    Settings.AltSpeedEnabled = !Settings.AltSpeedEnabled;
    AppPaths::SaveSettings(Settings);
    ApplySpeedLimits();
}

bool DownloadManager::CheckAltSpeedSchedule()
{
    if (!Settings.AltSpeedScheduleEnabled) return false;
    const int hour = m_clock.LocalHour();
    const int start = std::clamp(Settings.AltSpeedStartHour, 0, 23);
    const int end = std::clamp(Settings.AltSpeedEndHour, 0, 23);
    bool inside = false;
    if (start < end) inside = start <= hour && hour < end;
    else if (end < start) inside = hour >= start || hour < end;
    if (Settings.AltSpeedEnabled == inside) return false;
    Settings.AltSpeedEnabled = inside;
    AppPaths::SaveSettings(Settings);
    ApplySpeedLimits();
    return true;
}

QCoro::Task<> DownloadManager::ApplySettingsAsync()
{
    SpeedLimiter::SetBytesPerSecond(qint64(Settings.EffectiveDownloadLimitKBps()) * 1024);
    WebUi->SyncWithSettings();
    AppPaths::SaveSettings(Settings);
    Schedule();
    co_return;
}

QCoro::Task<> DownloadManager::ShutdownAsync()
{
    ShuttingDown = true;
    WebUi->Stop();
    QList<std::shared_ptr<WorkerHandle>> workers;
    for (const auto& item : Items) {
        if (!item->Running.load()) continue;
        SetStatusLocked(*item, DownloadStatus::Queued);
        if (item->Cancellation) {
            item->Cancellation->request_stop();
            if (item->Worker) workers.append(item->Worker);
        }
    }
    // One bound for all of them together.
    const auto deadline = std::chrono::steady_clock::now() + WorkerWaitBound;
    for (const auto& worker : workers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        co_await WaitForWorker(worker, std::max(std::chrono::milliseconds(0), left));
    }
    Save(false);
    // The last write happens off this thread; shut-down waits for it there.
    ListWriter* writer = &m_writer;
    std::function<void()> wait = [writer] { writer->WaitIdle(std::chrono::seconds(30)); };
    co_await RunOffUiThread(std::move(wait));
}

} // namespace Tarnfetch::Core
