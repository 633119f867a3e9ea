#include "core/torrent/DeferredTorrentRunner.h"

#include "core/model/AppSettings.h"
#include "core/model/Errors.h"
#include "core/model/LinkClassifier.h"
#include "core/torrent/TorrentModule.h"

namespace Tarnfetch::Core {

DeferredTorrentRunner::DeferredTorrentRunner(RunnerHost& host) : m_host(host)
{
    // The engine's runner fetches the extra tracker list as it starts, and reads the
    // IP block list, whose problems are reported at start.
    const AppSettings& s = host.LiveSettings();
    if ((s.ExtraTrackersUrl && !s.ExtraTrackersUrl->trimmed().isEmpty()) || s.IpFilterEnabled) {
        try {
            Engine();
        } catch (const Error&) {
            // The list waits for the next start, as when offline; the first torrent
            // command reports why the engine is missing.
        }
    }
}

DeferredTorrentRunner::~DeferredTorrentRunner() = default;

bool DeferredTorrentRunner::Claims(const ClaimQuery& query)
{
    return query.TorrentData || LinkClassifier::IsTorrentSource(query.Url)
        || (query.WebLink && LinkClassifier::IsRemoteTorrent(query.Request));
}

DownloadRunner& DeferredTorrentRunner::Engine()
{
    if (!m_engine) {
        m_engine = TorrentModule::Get().MakeRunner(m_host);
        // What the manager hands every runner as it starts.
        m_engine->ApplySpeedLimits(m_host.LiveSettings());
    }
    return *m_engine;
}

QCoro::Task<DownloadRecord> DeferredTorrentRunner::CreateAsync(NewDownload download)
{
    co_return co_await Engine().CreateAsync(std::move(download));
}

void DeferredTorrentRunner::Loaded(const DownloadRecord& record)
{
    if (m_engine) m_engine->Loaded(record);
}

void DeferredTorrentRunner::AfterLoad(const QList<DownloadItemPtr>& items)
{
    for (const auto& item : items) {
        if (item->Record.Kind != DownloadKind::Torrent) continue;
        try {
            Engine();
        } catch (const Error&) {
            // The list loads all the same; a start of one of its torrents says why they cannot run.
        }
        break;
    }
    if (m_engine) m_engine->AfterLoad(items);
}

void DeferredTorrentRunner::FilesToFlush(const DownloadItem& item, const DownloadRecord& snapshot, QStringList& paths)
{
    if (m_engine) m_engine->FilesToFlush(item, snapshot, paths);
}

void DeferredTorrentRunner::Launch(const DownloadItemPtr& item)
{
    try {
        Engine().Launch(item);
    } catch (const Error& e) {
        Report(item, e.Message(), true);
    }
}

void DeferredTorrentRunner::Report(const DownloadItemPtr& item, const QString& reason, bool inError)
{
    {
        std::lock_guard guard(item->Lock);
        if (inError) item->SetStatus(DownloadStatus::Error);
        item->Record.Error = reason;
    }
    item->LogError(QStringLiteral("Torrent"), reason);
    m_host.MarkDirty(item);
}

// Without the engine nothing of a torrent runs or seeds, so there is nothing to stop.
void DeferredTorrentRunner::Stop(const DownloadItemPtr& item)
{
    if (m_engine) m_engine->Stop(item);
    else item->Running = false;
}

void DeferredTorrentRunner::StartCompleted(const DownloadItemPtr& item)
{
    try {
        Engine().StartCompleted(item);
    } catch (const Error& e) {
        // Its files are whole: it stays completed, with the reason it cannot seed.
        Report(item, e.Message(), false);
    }
}

void DeferredTorrentRunner::PauseCompleted(const DownloadItemPtr& item)
{
    if (m_engine) m_engine->PauseCompleted(item);
}

bool DeferredTorrentRunner::Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency)
{
    if (!m_engine) {
        try {
            Engine();
        } catch (const Error&) {
            // Nothing of the torrent runs; the failure is reported where a command meets it.
            return false;
        }
    }
    return m_engine->Heartbeat(item, now, frequency);
}

QCoro::Task<> DeferredTorrentRunner::ToggleSeedingAsync(DownloadItemPtr item)
{
    co_await Engine().ToggleSeedingAsync(std::move(item));
}

QCoro::Task<> DeferredTorrentRunner::ForceRecheckAsync(DownloadItemPtr item)
{
    co_await Engine().ForceRecheckAsync(std::move(item));
}

QCoro::Task<> DeferredTorrentRunner::ToggleSequentialAsync(DownloadItemPtr item)
{
    co_await Engine().ToggleSequentialAsync(std::move(item));
}

QCoro::Task<> DeferredTorrentRunner::SetTorrentFilesAsync(DownloadItemPtr item, QStringList skippedFiles,
                                                          qint64 totalSize)
{
    co_await Engine().SetTorrentFilesAsync(std::move(item), std::move(skippedFiles), totalSize);
}

QCoro::Task<> DeferredTorrentRunner::SetTorrentFilePriorityAsync(DownloadItemPtr item, QString path, qint32 priority)
{
    co_await Engine().SetTorrentFilePriorityAsync(std::move(item), std::move(path), priority);
}

QCoro::Task<> DeferredTorrentRunner::UpdateTorrentLimitsAsync(DownloadItemPtr item, qint32 maxDownloadKBps,
                                                              qint32 maxUploadKBps)
{
    co_await Engine().UpdateTorrentLimitsAsync(std::move(item), maxDownloadKBps, maxUploadKBps);
}

QCoro::Task<> DeferredTorrentRunner::RemoveDataAsync(DownloadItemPtr item, bool deleteFiles, bool permanently)
{
    co_await Engine().RemoveDataAsync(std::move(item), deleteFiles, permanently);
}

QCoro::Task<> DeferredTorrentRunner::MoveAsync(DownloadItemPtr item, QString folder)
{
    co_await Engine().MoveAsync(std::move(item), std::move(folder));
}

void DeferredTorrentRunner::ApplySpeedLimits(const AppSettings& settings)
{
    // A runner made later starts from the live settings.
    if (m_engine) m_engine->ApplySpeedLimits(settings);
}

std::shared_ptr<WorkerHandle> DeferredTorrentRunner::StopForShutdown(const DownloadItemPtr& item)
{
    return m_engine ? m_engine->StopForShutdown(item) : nullptr;
}

QCoro::Task<> DeferredTorrentRunner::ShutdownAsync()
{
    if (m_engine) co_await m_engine->ShutdownAsync();
}

} // namespace Tarnfetch::Core
