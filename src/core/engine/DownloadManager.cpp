// The download list: construction, loading, saving, adding, categories and tags.

#include "core/engine/DownloadManager.h"

#include "core/engine/BlankText.h"
#include "core/engine/ItemArena.h"
#include "core/engine/SpeedLimiter.h"
#include "core/engine/storage/ListJournal.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/engine/UiThread.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/HugePages.h"
#include "core/model/JsonContext.h"
#include "core/model/L.h"
#include "core/model/LinkClassifier.h"

#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>

#include <algorithm>
#include <chrono>
#include <future>

namespace Tarnfetch::Core {
DownloadManager::DownloadManager(AppSettings& settings, RunnerTable runners, std::shared_ptr<EngineContext> engine,
                                 QObject* parent)
    : QObject(parent), Settings(settings), m_engine(engine ? std::move(engine) : EngineContext::Make()),
      m_table(std::move(runners)), m_listPath(AppPaths::DownloadsFile()), m_writer(m_engine->FlushStep)
{
    m_lastSaveTick = m_engine->Clock.Ticks();
    // Each factory in the table gets this manager while its constructor is still running, so a
    // runner may keep the reference but not count on work done further down.
    for (const DownloadKind kind : {DownloadKind::Http, DownloadKind::Media, DownloadKind::Torrent})
        m_runners[kind] = m_table.Get(kind)(*this);
    ApplySpeedLimits();
}

DownloadManager::~DownloadManager()
{
    // Runs still going hold their item and find the manager gone when they end.
    for (const auto& item : m_items)
        if (item->Cancellation) item->Cancellation->request_stop();
}

// Throws for a kind that the constructor made no runner for, so callers can use the reference
// without a check.
DownloadRunner& DownloadManager::RunnerFor(DownloadKind kind) const
{
    const auto it = m_runners.find(kind);
    if (it == m_runners.end()) throw InvalidOperationError(QStringLiteral("No runner for this kind of download."));
    return *it->second;
}

// The set holds the item's address and no share of it, so a mark has to be taken back while the
// item still lives.
void DownloadManager::SetMoving(const DownloadItem& item, bool moving)
{
    if (moving) m_moving.insert(&item);
    else m_moving.erase(&item);
}

// Reads the list into rows of items, then goes through the rows in order on this thread to settle
// ids and statuses, fill m_items and decide whether the writer can go on from the files on disk or
// the next save must write the whole list.
void DownloadManager::Load()
{
    // A damaged list or journal is kept beside them as ".bad" copies.
    ListOnDisk disk;
    // The items are made in one block, sized for a list of well over a
    // kilobyte a record as written, and each record is read straight into
    // its item: a long list is never held whole besides.
    const qint64 fileSize = QFileInfo(m_listPath).size();
    // One item's room is reserved per KiB of file: a 10 MiB list gives 10240 items, each with 64
    // bytes on top of its own size. A missing file has size 0 and reserves nothing.
    const auto arena = std::make_shared<ItemArena>(std::size_t(fileSize / 1024) * (sizeof(DownloadItem) + 64));
    const ItemArenaAllocator<DownloadItem> room(arena);
    // A row per part of the list, each filled by its own thread.
    std::vector<QList<DownloadItemPtr>> made(ListJournal::MaxParts);
    for (auto& row : made) row.reserve(fileSize / 1024 / ListJournal::MaxParts + 16);
    // The row holds pointers, so the returned record stays where it is even when a later append
    // makes the row grow.
    const auto next = [&](int part) -> DownloadRecord& {
        auto& row = made[std::size_t(part)];
        row.append(std::allocate_shared<DownloadItem>(room, DownloadRecord{}));
        return row.last()->Record;
    };
    // Removed by the journal: no item.
    const auto drop = [&](int part, qsizetype i) { made[std::size_t(part)][i].reset(); };
    // A dropped item leaves a null in its row, which keeps the indexes of the items after it
    // right; the loop below passes over it.
    const bool kept = ListJournal::Load(m_listPath, &disk, next, drop);
    if (!kept) made.clear();
    qsizetype count = 0;
    for (const auto& row : made) count += row.size();
    // The writer goes on from the files as they are, keeping no records; the
    // items whose status a start changes are saved as changes.
    QList<DownloadItemPtr> restated;
    QSet<QString> ids;
    bool skipped = false;
    // Grown once, not step by step as ten thousand items go in.
    ids.reserve(count);
    m_items.reserve(m_items.size() + count);
    // Row by row (clang 14 cannot compile std::views::join over these rows).
    for (const auto& row : made) {
        for (const DownloadItemPtr& item : row) {
            if (!item) continue;
            DownloadRecord& record = item->Record;
            if (!record.Id || record.Id->isEmpty()) {
                skipped = true;
                continue;
            }
            // The second item with an id is still listed; its id is only noted here, because a
            // change saved by id could not tell the two apart.
            if (ids.contains(*record.Id)) m_sharedIds.insert(*record.Id);
            ids.insert(*record.Id);
            const DownloadStatus read = record.Status;
            // A run cannot outlive the program, so an active status read from disk becomes Queued
            // or Paused. With AutoResume off, a Queued record turns Paused and lands in restated;
            // with it on, it stays as read.
            if (record.Status == DownloadStatus::Queued || IsActiveStatus(record.Status))
                record.Status = Settings.AutoResume ? DownloadStatus::Queued : DownloadStatus::Paused;
            // The runner sees the record before Downloaded is copied, so the item's counter starts
            // from the value the record has after this call.
            RunnerFor(record.Kind).Loaded(record);
            item->Downloaded.store(record.Downloaded);
            m_items.append(item);
            Listed(item);
            if (record.Status != read) restated.append(item);
        }
    }
    arena->Trim();
    // Records the list drops, or holds twice, are settled by a whole save.
    if (disk.Appendable && !skipped && m_sharedIds.isEmpty()) {
        // Adopting comes before the marks below, so the restated items can go out as changes on
        // top of the adopted files. When this branch is skipped they are not marked, as a whole
        // save carries their new status anyway.
        m_writer.Adopt(m_listPath, std::move(disk));
        m_wholeHandedOver = true;
        for (const auto& item : restated) MarkChanged(item);
    }
    // Runs last so that each runner sees the complete list with its settled statuses.
    for (const auto& [kind, runner] : m_runners) runner->AfterLoad(m_items);
}

// Copies every record and adds to flushPaths the files its runner names, then the ended parts. It
// leaves m_endedParts filled; Saved clears it.
QList<DownloadRecord> DownloadManager::Snapshot(QStringList& flushPaths)
{
    QList<DownloadRecord> list;
    list.reserve(m_items.size());
    HugePages::Advise(list.data(), std::size_t(list.capacity()) * sizeof(DownloadRecord));
    for (const auto& item : m_items) {
        DownloadRecord record = item->SnapshotRecord();
        RunnerFor(record.Kind).FilesToFlush(*item, record, flushPaths);
        list.append(std::move(record));
    }
    flushPaths.append(m_endedParts);
    return list;
}

// Called once the writer has taken the records, not once they are on disk, so the marks are gone
// before the outcome of the write is known.
void DownloadManager::Saved()
{
    m_endedParts.clear();
    m_changed.clear();
    m_changedSet.clear();
    Dirty = false;
    m_lastSaveTick = m_engine->Clock.Ticks();
}

// The snapshot has to come before Saved, which empties m_endedParts.
void DownloadManager::EnqueueSave(ListWriter::Callback done)
{
    QStringList flushPaths;
    QList<DownloadRecord> records = Snapshot(flushPaths);
    m_writer.Enqueue(m_listPath, std::move(records), std::move(flushPaths), std::move(done));
    m_wholeHandedOver = true;
    m_runStarted = false;
    Saved();
}

// Sets m_dirty alone and leaves m_whole, which EnqueueChanges reads, as it was. The set keeps an
// item from being listed twice; the list holds a share of it, so a removed item lives until its
// removal is handed over.
void DownloadManager::MarkChanged(const DownloadItemPtr& item)
{
    if (!item) return;
    Dirty.m_dirty = true;
    if (m_changedSet.insert(item.get()).second) m_changed.append(item);
}

void DownloadManager::EnqueueChanges(ListWriter::Callback done)
{
    // Changes need a whole list to build on: without one handed over, or when the writer asks for
    // one, everything is written.
    bool whole = !m_wholeHandedOver || Dirty.m_whole || m_writer.NeedsWholeList();
    // One changed item with a shared id is enough to force a whole save; changes to other items
    // can still go out singly.
    for (qsizetype i = 0; i < m_changed.size() && !whole && !m_sharedIds.isEmpty(); ++i)
        whole = m_sharedIds.contains(m_changed[i]->Record.Id.value_or(QString()));
    if (whole) return EnqueueSave(std::move(done));

    QList<ListChange> changes;
    changes.reserve(m_changed.size());
    QStringList flushPaths = m_endedParts;
    for (const auto& item : m_changed) {
        // Made in place: a start's thousands of new records are copied once.
        ListChange& change = changes.emplace_back();
        // A removed item is sent as its id with no record; any other as a full copy of its record,
        // not just the fields that differ.
        if (item->Removed.load()) {
            change.Id = item->Record.Id.value_or(QString());
        } else {
            change.Record = item->SnapshotRecord();
            change.Id = change.Record->Id.value_or(QString());
            RunnerFor(change.Record->Kind).FilesToFlush(*item, *change.Record, flushPaths);
        }
    }
    m_writer.EnqueueChanges(std::move(changes), std::move(flushPaths), std::move(done));
    Saved();
}

// With rethrow the caller blocks until the write has ended or SaveWaitBound has passed; without
// it, the call returns at once and a failure is not reported to the caller.
void DownloadManager::Save(bool rethrow)
{
    if (!rethrow) {
        EnqueueSave({});
        return;
    }
    // Shared with the callback, which may still run after the wait below has given up and this
    // frame is gone.
    auto written = std::make_shared<std::promise<void>>();
    std::future<void> done = written->get_future();
    EnqueueSave([written](std::exception_ptr failure) {
        if (failure) written->set_exception(std::move(failure));
        else written->set_value();
    });
    // Running out of time only ends the wait; the queued write is not taken back.
    if (done.wait_for(SaveWaitBound) != std::future_status::ready)
        throw TimeoutError(L::T("The download list could not be saved."));
    done.get();
}

void DownloadManager::Save(const DownloadItemPtr& item)
{
    MarkChanged(item);
    EnqueueChanges({});
}

bool DownloadManager::WaitForSaves(std::chrono::milliseconds timeout) { return m_writer.WaitIdle(timeout); }

QCoro::Task<> DownloadManager::SaveAsync()
{
    auto written = std::make_shared<QPromise<void>>();
    QFuture<void> done = written->future();
    written->start();
    // The failure must be set before finish, and finish must be called in both cases, or the
    // coroutine below would never resume.
    EnqueueSave([written](std::exception_ptr failure) {
        if (failure) written->setException(failure);
        written->finish();
    });
    co_await done;
    // Throws the write's failure, if any.
    done.waitForFinished();
}

// The returned function may outlive the manager, so it holds a guarded pointer and looks at it
// only inside the work sent to the UI thread.
std::function<void()> DownloadManager::SaveRequest(const DownloadItemPtr& item, std::stop_token token)
{
    QPointer<DownloadManager> self(this);
    // Copied now, so that the function need not touch the manager from the thread that calls it.
    const auto bound = SaveRequestBound;
    return [self, item, token, bound] {
        std::function<void(UiReply<void>)> save = [self, item](UiReply<void> reply) {
            if (!self) throw IoError(L::T("The download list could not be saved."));
            QPointer<DownloadManager> again = self;
            self->MarkChanged(item);
            // The reply is given when the write ends, so the caller waits for the disk and not
            // just for the queue. Marking again is posted to the UI thread because the change list
            // has no lock of its own.
            self->EnqueueChanges([reply, again, item](std::exception_ptr failure) {
                // A failed save that a run asked for does not count as a save.
                if (failure) PostToUiThread([again, item] {
                    if (again) again->MarkChanged(item);
                });
                if (failure) reply.Fail(std::move(failure));
                else reply.Set();
            });
        };
        CallOnUiThread<void>(std::move(save), bound, token, L::T("The download list could not be saved."));
    };
}

namespace {

// KindOf and AddAsync both build their query here, so a link checked with the one is classed the
// same way by the other.
ClaimQuery QueryOf(const LinkRequest& request, bool torrentData, const AppSettings& settings)
{
    ClaimQuery query;
    query.Url = LinkClassifier::WithoutMirrorHost(LinkClassifier::BareLink(request.Url));
    // Parsed from the cleaned link, so Url and WebLink speak of the same address.
    query.WebLink = LinkClassifier::ParseWebLink(query.Url);
    query.TorrentData = torrentData;
    // The request's own choice wins: false there keeps the tool out even when the setting is true.
    query.ToolAllowed = request.UseYtDlp.value_or(settings.UseYtDlp);
    query.Request = request;
    return query;
}

} // namespace

std::optional<DownloadKind> DownloadManager::KindOf(const LinkRequest& request, bool torrentData) const
{
    const ClaimQuery query = QueryOf(request, torrentData, Settings);
    if (query.Url.isEmpty()) return std::nullopt;
    return m_table.KindOf(query);
}

// Checks the link, fills a draft record from the request and the settings, lets the runner for its
// kind finish it, and only then lists the item. A failure on the way therefore leaves the list
// untouched.
QCoro::Task<DownloadItemPtr> DownloadManager::AddAsync(LinkRequest request, AddOptions options)
{
    const ClaimQuery query = QueryOf(request, options.Torrent && options.Torrent->TorrentBytes, Settings);
    // These refer into query, which lives in the coroutine's frame and holds its own copy of the
    // request, so they stay valid after request is moved away.
    const QString& url = query.Url;
    const std::optional<QUrl>& uri = query.WebLink;
    if (url.isEmpty()) throw ArgumentError(L::T("Empty link."));
    QString folder = options.Folder;
    if (IsBlank(folder)) folder = Settings.DownloadFolder.value_or(QString());
    const std::optional<DownloadKind> kind = m_table.KindOf(query);
    if (!kind)
        throw ArgumentError(
            L::F("Invalid link (http://, https://, magnet: or a .torrent file expected): {0}", url));

    NewDownload download;
    DownloadRecord& record = download.Record;
    record.Id = NewId();
    record.Url = LinkClassifier::StoredLink(request.Url);
    record.Referrer = TrimmedOrNull(request.Referrer);
    record.UserAgent = IsBlank(request.UserAgent) ? Text() : request.UserAgent;
    record.Folder = folder;
    record.Connections = Settings.SmartConnections ? AppSettings::GetSmartConnections(-1) : Settings.Connections;
    record.Status = options.Start ? DownloadStatus::Queued : DownloadStatus::Paused;
    record.AddedUtc = m_engine->Clock.UtcNow();
    if (request.TotalSize) record.TotalSize = *request.TotalSize;
    if (request.Resumable) record.Resumable = *request.Resumable;
    download.Url = url;
    download.WebLink = uri;
    download.Folder = folder;
    download.FileName = std::move(options.FileName);
    download.MediaQuality = std::move(options.MediaQuality);
    download.Torrent = std::move(options.Torrent);
    download.DataInPlace = options.DataInPlace;
    download.SubtitleLanguages = std::move(options.SubtitleLanguages);
    download.IncludeAutomaticSubtitles = options.IncludeAutomaticSubtitles;
    // Moved last, as the lines above still read from it.
    download.Request = std::move(request);

    DownloadRecord made = co_await RunnerFor(*kind).CreateAsync(std::move(download));
    auto item = std::make_shared<DownloadItem>(std::move(made));
    m_items.append(item);
    Listed(item);
    MarkChanged(item);
    // Asks the finished record, not options.Start, since the runner may have handed back another
    // status.
    if (item->Status() == DownloadStatus::Queued) MayWait(item);
    ScheduleNext();
    co_return item;
}

// The first category whose name matches, ignoring case, decides: if its folder is blank the answer
// is none, even when a later one has the same name.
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

void DownloadManager::SetCategory(const DownloadItemPtr& item, const Text& category, bool save)
{
    if (!item) return;
    {
        // The lock covers only the change to the record and is released before the save, which
        // takes a snapshot of the same item.
        std::lock_guard guard(item->Lock);
        item->Record.Category = TrimmedOrNull(category);
    }
    if (save) Save(item);
    else MarkChanged(item);
}

void DownloadManager::SetTags(const DownloadItemPtr& item, const std::optional<QStringList>& tags, bool save)
{
    if (!item) return;
    TextList result;
    if (tags) {
        QStringList kept;
        for (const QString& tag : *tags) {
            const QString t = tag.trimmed();
            // The first spelling wins: " Film ", "film" and "" leave just "Film". If nothing is
            // left, or no tags were given, the record's tags are cleared.
            if (t.isEmpty() || kept.contains(t, Qt::CaseInsensitive)) continue;
            kept.append(t);
        }
        if (!kept.isEmpty()) result = kept;
    }
    {
        std::lock_guard guard(item->Lock);
        item->Record.Tags = std::move(result);
    }
    if (save) Save(item);
    else MarkChanged(item);
}

} // namespace Tarnfetch::Core
