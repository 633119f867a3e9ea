// The download list: construction, loading, saving, adding, categories and tags.

#include "core/engine/DownloadManager.h"

#include "core/engine/BlankText.h"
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
    if (QFileInfo::exists(m_listPath)) {
        // Keep the broken file for the user; the next save replaces it.
        const auto keepBadCopy = [this] {
            const QString bad = m_listPath + QStringLiteral(".bad");
            QFile::remove(bad);
            QFile::copy(m_listPath, bad);
        };
        try {
            QFile file(m_listPath);
            if (!file.open(QIODevice::ReadOnly)) throw IoError(file.errorString());
            const QByteArray bytes = file.readAll();
            if (file.error() != QFileDevice::NoError) throw IoError(file.errorString());
            bool replaced = false;
            if (auto parsed = JsonContext::DeserializeDownloadRecords(bytes, &replaced)) records = std::move(*parsed);
            // Characters that had to be replaced are lost at the next save
            // unless the original bytes are kept too.
            if (replaced) keepBadCopy();
        } catch (...) {
            keepBadCopy();
            records.clear();
        }
    }
    for (DownloadRecord& record : records) {
        if (!record.Id || record.Id->isEmpty()) continue;
        if (record.Status == DownloadStatus::Queued || IsActiveStatus(record.Status))
            record.Status = Settings.AutoResume ? DownloadStatus::Queued : DownloadStatus::Paused;
        if (record.Kind == DownloadKind::Http && record.Status != DownloadStatus::Completed)
            FileNames::Reserve(record.Folder.value_or(QString()), record.FileName.value_or(QString()));
        Items.append(std::make_shared<DownloadItem>(std::move(record)));
    }
    // Resuming seeding at start-up belongs to the torrent service, not part of this build yet.
}

QList<DownloadRecord> DownloadManager::Snapshot(QStringList& flushPaths)
{
    QList<DownloadRecord> list;
    list.reserve(Items.size());
    for (const auto& item : Items) {
        DownloadRecord record = item->SnapshotRecord();
        // A running transfer's counted bytes must be on disk before the list that counts them.
        if (item->Running.load() && record.Kind == DownloadKind::Http && record.Segments
            && !record.Segments->isEmpty()) {
            try {
                flushPaths.append(TemporaryStorage::PartPath(record));
            } catch (...) {
            }
        }
        list.append(std::move(record));
    }
    flushPaths.append(m_endedParts);
    m_endedParts.clear();
    return list;
}

void DownloadManager::EnqueueSave(ListWriter::Callback done)
{
    QStringList flushPaths;
    QList<DownloadRecord> records = Snapshot(flushPaths);
    m_writer.Enqueue(m_listPath, std::move(records), std::move(flushPaths), std::move(done));
    Dirty = false;
    LastSaveTick = m_clock.Ticks();
}

void DownloadManager::Save(bool rethrow)
{
    if (!rethrow) {
        EnqueueSave({});
        return;
    }
    // Written here, in order after everything handed to the writer before.
    m_writer.WaitIdle(std::chrono::hours(24));
    QStringList flushPaths;
    const QList<DownloadRecord> records = Snapshot(flushPaths);
    ListWriter::Write(m_listPath, records, flushPaths);
    Dirty = false;
    LastSaveTick = m_clock.Ticks();
}

bool DownloadManager::WaitForSaves(std::chrono::milliseconds timeout) { return m_writer.WaitIdle(timeout); }

std::function<void()> DownloadManager::MakeSaveRequest(const std::stop_token& token)
{
    QPointer<DownloadManager> self(this);
    const auto bound = SaveRequestBound;
    return [self, token, bound] {
        auto wait = std::make_shared<SaveWait>();
        PostToUiThread([self, wait] {
            if (!self) {
                wait->Finish(std::make_exception_ptr(IoError(L::T("The download list could not be saved."))));
                return;
            }
            QPointer<DownloadManager> again = self;
            self->EnqueueSave([wait, again](std::exception_ptr failure) {
                // A failed save that a run asked for does not count as a save.
                if (failure) PostToUiThread([again] {
                    if (again) again->Dirty = true;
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
    Dirty = true;
    Schedule();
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
    Dirty = true;
    Save(false);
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
    Dirty = true;
    Save(false);
}

} // namespace Tarnfetch::Core
