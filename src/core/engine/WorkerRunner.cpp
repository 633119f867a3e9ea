#include "core/engine/WorkerRunner.h"

#include "core/engine/BlankText.h"
#include "core/engine/EngineContext.h"
#include "core/engine/ErrorText.h"
#include "core/engine/WorkerRegistry.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Tarnfetch::Core {

void WorkerRunner::IgnoreFailure(const std::function<void()>& step)
{
    try {
        step();
    } catch (...) {
        // Clean-up only: the caller's outcome does not depend on it.
    }
}

void WorkerRunner::Launch(const DownloadItemPtr& item)
{
    DownloadRecord& record = item->Record;
    EngineContext& engine = m_host.Engine();
    item->Running = true;
    record.LastTriedUtc = engine.Clock.UtcNow();
    record.Status = DownloadStatus::Connecting;
    m_host.MarkStarted(item);
    record.Error.reset();

    std::stop_source source;
    item->Cancellation = source;
    BeforeLaunch(*item);

    WorkerRun context{item, std::make_shared<const RunSettings>(RunSettings::From(m_host.LiveSettings())),
                      m_host.EngineShared(), source.get_token(), m_host.SaveRequest(item, source.get_token())};
    auto body = [context, run = Body()]() mutable {
        DownloadItem& it = *context.Item;
        it.Phase = DownloadPhase::MovingFiles;
        const QString root = context.Settings->DirectWrite ? QString()
                                                           : TemporaryStorage::Root(*context.Settings->TemporaryFolder);
        TemporaryStorage::PrepareAsync(it, root, context.SaveList, context.Token, context.Engine->StorageSteps);
        it.Phase = DownloadPhase::None;
        run(context);
    };

    auto handle = std::make_shared<WorkerHandle>();
    item->Worker = handle;
    std::weak_ptr<WorkerRunner*> self = m_self;
    auto after = [self, item, handle, source] {
        if (const auto runner = self.lock()) (*runner)->OnWorkerFinished(item, handle, source);
    };
    engine.Workers.Launch(handle, std::move(body), std::move(after));
}

void WorkerRunner::Stop(const DownloadItemPtr& item)
{
    if (item->Cancellation) item->Cancellation->request_stop();
}

std::shared_ptr<WorkerHandle> WorkerRunner::StopForShutdown(const DownloadItemPtr& item)
{
    if (!item->Cancellation) return nullptr;
    item->Cancellation->request_stop();
    return item->Worker;
}

bool WorkerRunner::Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency)
{
    item->SampleSpeed(now, frequency);
    if (!item->Running.load()) return false;
    SetStatusLocked(*item, item->ActiveConnections.load() < 1 ? DownloadStatus::Connecting
                                                              : DownloadStatus::Downloading);
    return true;
}

QString WorkerRunner::FailureTag(const DownloadItem& item) const
{
    const qint32 phase = item.Phase.load();
    if (phase == DownloadPhase::MovingFiles || phase == DownloadPhase::Finalizing) return L::T("Files");
    return QStringLiteral("HTTP");
}

void WorkerRunner::OnWorkerFinished(const DownloadItemPtr& item, const std::shared_ptr<WorkerHandle>& task,
                                    const std::stop_source& source)
{
    if (!item->Cancellation || *item->Cancellation != source) return;
    // While shutting down a run stays Queued for the next start, unless it
    // finished: its file is published, and the saved list must say so.
    const bool finished = !task->Failure() && !item->Removed.load();
    if (m_host.ShuttingDown() && !finished) return;
    // Read before the phase is reset below; only a failure shows it.
    const QString tag = task->Failure() ? FailureTag(*item) : QString();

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

    Settle(item, task->Failure(), source, tag);
    Ended(*item);
    m_host.SaveSoon(item);
    if (!m_host.ShuttingDown()) m_host.ScheduleAfterEnd(item);
}

void WorkerRunner::Settle(const DownloadItemPtr& item, const std::exception_ptr& failure,
                          const std::stop_source& source, const QString& tag)
{
    DownloadRecord& record = item->Record;
    // A run that returned has published its file, even when a pause or the
    // shut-down asked it to stop too late: it is complete, not to be fetched again.
    if (source.stop_requested() && failure) {
        if (record.Status != DownloadStatus::Queued) record.Status = DownloadStatus::Paused;
        return;
    }
    if (!failure) {
        record.Status = DownloadStatus::Completed;
        record.CompletedUtc = m_host.Engine().Clock.UtcNow();
        Completed(record);
        record.Cookies.reset();
        if (record.CookieFile) {
            QFile::remove(*record.CookieFile);
            record.CookieFile.reset();
        }
        m_host.NotifyCompleted(item);
        return;
    }
    if (HeldError<OperationCanceled>(failure)) {
        // Cancelled although nobody asked: a time-out inside the transfer.
        record.Status = DownloadStatus::Error;
        record.Error = ErrorText(TimeoutError(L::T("The server timed out.")));
        item->LogError(tag, *record.Error);
    } else if (const auto* limit = HeldError<HttpRateLimitException>(failure)) {
        record.Status = DownloadStatus::Paused;
        record.Error = limit->RetryAfterSeconds
            ? L::F("Server rate limit (HTTP 429). Retry after {0}s.", *limit->RetryAfterSeconds)
            : L::T("Server rate limit (HTTP 429).");
        item->LogError(tag, *record.Error);
        m_host.NotifyRateLimited(item);
    } else {
        record.Status = DownloadStatus::Error;
        record.Error = ErrorText(failure);
        item->LogError(tag, *record.Error);
    }
}

QCoro::Task<> WorkerRunner::RemoveDataAsync(DownloadItemPtr item, bool deleteFiles, bool permanently)
{
    if (item->Cancellation) item->Cancellation->request_stop();
    if (item->Worker) co_await WaitForWorker(item->Worker, m_host.WorkerWaitBound());
    // A run that ignored its cancellation may still write the record: read one locked copy.
    const DownloadRecord record = item->SnapshotRecord();
    RemoveFiles(record, deleteFiles, permanently);
    if (record.CookieFile) QFile::remove(*record.CookieFile);
    IgnoreFailure([&] { TemporaryStorage::CleanupEmptyWorkspace(record); });
}

QCoro::Task<> WorkerRunner::MoveAsync(DownloadItemPtr item, QString folder)
{
    DownloadRecord& record = item->Record;
    if (item->Running.load()) {
        // A running download is not moved; the list is saved all the same.
    } else if (record.Status == DownloadStatus::Completed && !IsBlank(record.FileName) && !IsBlank(record.Folder)) {
        const QString name = *record.FileName;
        const QString target = QDir(folder).filePath(name);
        // Another file of that name stays untouched, and the record never comes to name it.
        if (QFileInfo::exists(target)) co_return;
        const QString source = QDir(*record.Folder).filePath(name);
        if (QFileInfo::exists(source)) {
            const TemporaryStorage::Steps steps = m_host.Engine().StorageSteps;
            std::function<void()> move = [source, target, steps] {
                TemporaryStorage::PublishAsync(source, target, {}, steps);
            };
            const std::exception_ptr failure = (co_await RunOffUiThread(std::move(move))).Failure;
            if (failure) std::rethrow_exception(failure);
        }
        record.Folder = folder;
    } else {
        co_await MoveUnfinishedAsync(item, folder);
        co_return;
    }
    m_host.SaveSoon(item);
}

QCoro::Task<> WorkerRunner::MoveUnfinishedAsync(DownloadItemPtr item, QString folder)
{
    const DownloadRecord before = item->SnapshotRecord();
    ClaimName(before, folder);
    // Data in the download's own workspace stays there; only data kept beside
    // the file moves along.
    const bool dataMoves = !TemporaryStorage::IsWorkspace(before) && !TemporaryStorage::Files(before).isEmpty();
    const QString place = before.WorkingFolder && !before.WorkingFolder->isEmpty() ? *before.WorkingFolder
                                                                                  : before.Folder.value_or(QString());
    // First the list names the new folder and, as the working folder, where
    // the data still is; then the data is linked or copied over, the list
    // names it there, and only then the old copy goes. Whenever the process
    // dies, the saved list names files that exist; copies a cut-short move
    // left in the new folder are dropped at the next start.
    {
        std::lock_guard guard(item->Lock);
        item->Record.Folder = folder;
        if (dataMoves) item->Record.WorkingFolder = place;
    }
    m_host.SetMoving(*item, true);
    const std::function<void()> save = m_host.SaveRequest(item, {});
    const TemporaryStorage::Steps steps = m_host.Engine().StorageSteps;
    bool listed = false;
    std::function<void()> move = [item, save, steps, dataMoves, &listed] {
        save();
        listed = true;
        if (dataMoves) TemporaryStorage::PrepareAsync(*item, QString(), save, {}, steps);
    };
    const std::exception_ptr failure = (co_await RunOffUiThread(std::move(move))).Failure;
    m_host.SetMoving(*item, false);
    if (!listed) {
        // Nothing was saved or moved: the record goes back as it was.
        {
            std::lock_guard guard(item->Lock);
            item->Record.Folder = before.Folder;
            item->Record.WorkingFolder = before.WorkingFolder;
        }
        ReleaseName(before, folder);
        m_host.Schedule();
        std::rethrow_exception(failure);
    }
    ReleaseName(before, before.Folder.value_or(QString()));
    if (item->Removed.load()) {
        // Removed while its data was on the way: what arrived goes too.
        const DownloadRecord now = item->SnapshotRecord();
        for (const QString& file : TemporaryStorage::Files(now)) QFile::remove(file);
        TemporaryStorage::DropInterruptedMoveCopies(now);
        ReleaseName(now, folder);
        co_return;
    }
    m_host.Schedule();
    if (failure) {
        // The data stays whole where the saved list says it is; what reached the new folder goes.
        IgnoreFailure([&] { TemporaryStorage::DropInterruptedMoveCopies(item->SnapshotRecord()); });
        std::rethrow_exception(failure);
    }
}

void WorkerRunner::Loaded(const DownloadRecord& record)
{
    IgnoreFailure([&] { TemporaryStorage::DropInterruptedMoveCopies(record); });
}

} // namespace Tarnfetch::Core
