// The download list: construction, loading, saving, adding, categories and tags.

#include "core/engine/DownloadManager.h"

#include "core/engine/BlankText.h"
#include "core/engine/ListJournal.h"
#include "core/engine/SpeedLimiter.h"
#include "core/engine/TemporaryStorage.h"
#include "core/engine/UiThread.h"
#include "core/media/MediaTools.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/JsonContext.h"
#include "core/model/L.h"
#include "host/WebUiServer.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTime>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Tarnfetch::Core {
namespace {

Text OrNull(const QString& text)
{
    if (text.isNull()) return std::nullopt;
    return text;
}

// The outcome of one save a run waits for; filled on the writer thread.
struct SaveWait {
    std::mutex Lock;
    std::condition_variable_any Changed;
    bool Done = false;
    std::exception_ptr Failure;

    void Finish(std::exception_ptr failure)
    {
        {
            std::lock_guard guard(Lock);
            Done = true;
            Failure = std::move(failure);
        }
        Changed.notify_all();
    }
};

} // namespace

ManagerClock ManagerClock::System()
{
    ManagerClock clock;
    clock.Ticks = [] {
        return static_cast<qint64>(std::chrono::steady_clock::now().time_since_epoch().count());
    };
    clock.Frequency = std::chrono::steady_clock::period::den / std::chrono::steady_clock::period::num;
    clock.UtcNow = [] { return DateTime::UtcNow(); };
    clock.LocalHour = [] { return QTime::currentTime().hour(); };
    return clock;
}

DownloadManager::DownloadManager(AppSettings& settings, ManagerClock clock, QObject* parent)
    : QObject(parent), Settings(settings), m_clock(std::move(clock)), m_listPath(AppPaths::DownloadsFile())
{
    LastSaveTick = m_clock.Ticks();
    HttpRun = [](WorkerRun& run) { RunHttp(run); };
    WebUi = std::make_unique<WebUiServer>(*this);
    ApplySpeedLimits();
    WebUi->SyncWithSettings();
    // The tracker-list refresh belongs to the torrent service, which is not part of this build yet.
}

DownloadManager::~DownloadManager()
{
    WebUi.reset();
    // Runs still going hold their item and find the manager gone when they end.
    for (const auto& item : Items)
        if (item->Cancellation) item->Cancellation->request_stop();
}

void DownloadManager::Load()
{
    QList<DownloadRecord> records;
    // Keep the broken file for the user; the next save replaces it.
    const auto keepBadCopy = [](const QString& path) {
        if (!QFileInfo::exists(path)) return;
        const QString bad = path + QStringLiteral(".bad");
        QFile::remove(bad);
        QFile::copy(path, bad);
    };
    try {
        bool replaced = false;
        if (auto saved = ListJournal::Read(m_listPath, &replaced)) records = std::move(*saved);
        // Characters that had to be replaced are lost at the next save
        // unless the original bytes are kept too.
        if (replaced) {
            keepBadCopy(m_listPath);
            keepBadCopy(ListJournal::PathFor(m_listPath));
        }
    } catch (...) {
        keepBadCopy(m_listPath);
        records.clear();
    }
    QSet<QString> ids;
    for (DownloadRecord& record : records) {
        if (!record.Id || record.Id->isEmpty()) continue;
        if (ids.contains(*record.Id)) m_sharedIds.insert(*record.Id);
        ids.insert(*record.Id);
        if (record.Status == DownloadStatus::Queued || IsActiveStatus(record.Status))
            record.Status = Settings.AutoResume ? DownloadStatus::Queued : DownloadStatus::Paused;
        if (record.Kind == DownloadKind::Http && record.Status != DownloadStatus::Completed)
            FileNames::Reserve(record.Folder.value_or(QString()), record.FileName.value_or(QString()));
        Items.append(std::make_shared<DownloadItem>(std::move(record)));
    }
    // Resuming seeding at start-up belongs to the torrent service, not part of this build yet.
}

void DownloadManager::AddRunningPart(const DownloadRecord& record, bool running, QStringList& flushPaths)
{
    // A running transfer's counted bytes must be on disk before the list that counts them.
    if (!running || record.Kind != DownloadKind::Http || !record.Segments || record.Segments->isEmpty()) return;
    try {
        flushPaths.append(TemporaryStorage::PartPath(record));
    } catch (...) {
    }
}

QList<DownloadRecord> DownloadManager::Snapshot(QStringList& flushPaths)
{
    QList<DownloadRecord> list;
    list.reserve(Items.size());
    for (const auto& item : Items) {
        DownloadRecord record = item->SnapshotRecord();
        AddRunningPart(record, item->Running.load(), flushPaths);
        list.append(std::move(record));
    }
    flushPaths.append(m_endedParts);
    return list;
}

void DownloadManager::Saved()
{
    m_endedParts.clear();
    m_changed.clear();
    m_changedSet.clear();
    Dirty = false;
    LastSaveTick = m_clock.Ticks();
}

void DownloadManager::EnqueueSave(ListWriter::Callback done)
{
    QStringList flushPaths;
    QList<DownloadRecord> records = Snapshot(flushPaths);
    m_writer.Enqueue(m_listPath, std::move(records), std::move(flushPaths), std::move(done));
    m_wholeHandedOver = true;
    Saved();
}

void DownloadManager::MarkChanged(const DownloadItemPtr& item)
{
    if (!item) return;
    Dirty.m_dirty = true;
    if (m_changedSet.insert(item.get()).second) m_changed.append(item);
}

void DownloadManager::EnqueueChanges(ListWriter::Callback done)
{
    bool whole = !m_wholeHandedOver || Dirty.m_whole;
    for (qsizetype i = 0; i < m_changed.size() && !whole && !m_sharedIds.isEmpty(); ++i)
        whole = m_sharedIds.contains(m_changed[i]->Record.Id.value_or(QString()));
    if (whole) return EnqueueSave(std::move(done));

    QList<ListChange> changes;
    changes.reserve(m_changed.size());
    QStringList flushPaths = m_endedParts;
    for (const auto& item : m_changed) {
        ListChange change;
        if (item->Removed.load()) {
            change.Id = item->Record.Id.value_or(QString());
        } else {
            change.Record = item->SnapshotRecord();
            change.Id = change.Record->Id.value_or(QString());
            AddRunningPart(*change.Record, item->Running.load(), flushPaths);
        }
        changes.append(std::move(change));
    }
    m_writer.EnqueueChanges(std::move(changes), std::move(flushPaths), std::move(done));
    Saved();
}

void DownloadManager::Save(bool rethrow)
{
    if (!rethrow) {
        EnqueueSave({});
        return;
    }
    auto wait = std::make_shared<SaveWait>();
    EnqueueSave([wait](std::exception_ptr failure) { wait->Finish(std::move(failure)); });
    std::unique_lock lock(wait->Lock);
    if (!wait->Changed.wait_for(lock, SaveRequestBound, [&] { return wait->Done; }))
        throw TimeoutError(L::T("The download list could not be saved."));
    if (wait->Failure) std::rethrow_exception(wait->Failure);
}

void DownloadManager::Save(const DownloadItemPtr& item)
{
    MarkChanged(item);
    EnqueueChanges({});
}

bool DownloadManager::WaitForSaves(std::chrono::milliseconds timeout) { return m_writer.WaitIdle(timeout); }

std::function<void()> DownloadManager::MakeSaveRequest(const DownloadItemPtr& item, const std::stop_token& token)
{
    QPointer<DownloadManager> self(this);
    const auto bound = SaveRequestBound;
    return [self, item, token, bound] {
        auto wait = std::make_shared<SaveWait>();
        PostToUiThread([self, item, wait] {
            if (!self) {
                wait->Finish(std::make_exception_ptr(IoError(L::T("The download list could not be saved."))));
                return;
            }
            QPointer<DownloadManager> again = self;
            self->MarkChanged(item);
            self->EnqueueChanges([wait, again, item](std::exception_ptr failure) {
                // A failed save that a run asked for does not count as a save.
                if (failure) PostToUiThread([again, item] {
                    if (again) again->MarkChanged(item);
                });
                wait->Finish(std::move(failure));
            });
        });
        std::unique_lock lock(wait->Lock);
        std::stop_token stop = token;
        if (!wait->Changed.wait_for(lock, stop, bound, [&] { return wait->Done; })) {
            if (stop.stop_requested()) throw OperationCanceled();
            throw TimeoutError(L::T("The download list could not be saved."));
        }
        if (wait->Failure) std::rethrow_exception(wait->Failure);
    };
}

QCoro::Task<DownloadItemPtr> DownloadManager::AddAsync(LinkRequest request, QString folder, QString fileName,
                                                        bool start, QString mediaQuality,
                                                        std::optional<TorrentPick> torrent,
                                                        QString subtitleLanguages, bool includeAutomaticSubtitles)
{
    const QString url = MediaTools::NormalizeMediaUrl(BareLink(request.Url));
    if (url.isEmpty()) throw ArgumentError(L::T("Empty link."));
    if (IsBlank(folder)) folder = Settings.DownloadFolder.value_or(QString());

    // Torrents need the torrent service, which is not part of this build yet.
    const bool torrentData = torrent && torrent->TorrentBytes;
    const auto uri = ParseWebLink(url);
    if (torrentData || IsTorrentSource(url) || (uri && IsRemoteTorrent(request)))
        throw ArgumentError(L::T("Torrent downloads are not available yet."));
    if (!uri)
        throw ArgumentError(
            L::F("Invalid link (http://, https://, magnet: or a .torrent file expected): {0}", url));

    DownloadRecord record;
    record.Id = NewId();
    record.Url = uri->toString(QUrl::FullyEncoded);
    record.Referrer = TrimmedOrNull(request.Referrer);
    record.UserAgent = IsBlank(request.UserAgent) ? Text() : request.UserAgent;
    record.Folder = folder;
    record.Connections = Settings.SmartConnections ? AppSettings::GetSmartConnections(-1) : Settings.Connections;
    record.Status = start ? DownloadStatus::Queued : DownloadStatus::Paused;
    record.AddedUtc = m_clock.UtcNow();
    if (request.TotalSize) record.TotalSize = *request.TotalSize;
    if (request.Resumable) record.Resumable = *request.Resumable;

    const QString requestName = request.FileName.value_or(QString());
    const bool candidate = !MediaTools::IsGoogleDriveFileStream(url) && !MediaTools::HasNonMediaExtension(url)
        && !MediaTools::HasNonMediaExtension(requestName);
    const bool media = candidate && (request.Media || MediaTools::IsMediaUrl(url));
    const bool toolAllowed = request.UseYtDlp.has_value() ? *request.UseYtDlp : Settings.UseYtDlp;

    if (media && toolAllowed) {
        record.Kind = DownloadKind::Media;
        record.FileName = TrimmedOrNull(request.Title);
        record.CustomFileName = IsBlank(fileName) ? Text() : FileNames::Sanitize(fileName);
        record.MediaQuality = mediaQuality.isEmpty() ? Settings.MediaQuality : Text(mediaQuality);
        record.SubtitleLanguages = OrNull(subtitleLanguages);
        record.IncludeAutomaticSubtitles = includeAutomaticSubtitles;
        // The cookie file for the video tool comes with the video tools.
        record.CookiesFromBrowser = Settings.CookiesFromBrowser;
    } else {
        record.Kind = DownloadKind::Http;
        record.Cookies = IsBlank(request.Cookies) ? Text() : request.Cookies;
        const QString name = IsBlank(fileName) ? requestName : fileName;
        if (!IsBlank(name)) record.FileName = FileNames::ReserveUnique(folder, name);
    }

    auto item = std::make_shared<DownloadItem>(std::move(record));
    Items.append(item);
    MarkChanged(item);
    if (item->Status() == DownloadStatus::Queued) MayWait(item);
    ScheduleNext();
    co_return item;
}

Text DownloadManager::ResolveCategoryFolder(const Text& category) const
{
    if (IsBlank(category) || !Settings.Categories) return std::nullopt;
    for (const DownloadCategory& c : *Settings.Categories) {
        if (!c.Name || c.Name->compare(*category, Qt::CaseInsensitive) != 0) continue;
        if (IsBlank(c.SaveFolder)) return std::nullopt;
        return c.SaveFolder;
    }
    return std::nullopt;
}

void DownloadManager::SetCategory(const DownloadItemPtr& item, const Text& category)
{
    if (!item) return;
    {
        std::lock_guard guard(item->Lock);
        item->Record.Category = TrimmedOrNull(category);
    }
    Save(item);
}

void DownloadManager::SetTags(const DownloadItemPtr& item, const std::optional<QStringList>& tags)
{
    if (!item) return;
    TextList result;
    if (tags) {
        QStringList kept;
        for (const QString& tag : *tags) {
            const QString t = tag.trimmed();
            if (t.isEmpty() || kept.contains(t, Qt::CaseInsensitive)) continue;
            kept.append(t);
        }
        if (!kept.isEmpty()) result = kept;
    }
    {
        std::lock_guard guard(item->Lock);
        item->Record.Tags = std::move(result);
    }
    Save(item);
}

} // namespace Tarnfetch::Core
