/*
 * Runs torrents for a download manager: it makes a record from a magnet link, .torrent bytes or a
 * web address, then takes the item's engine handle through adding, settling its files,
 * downloading, completion and seeding. Launch starts the work without waiting; Heartbeat then
 * reads the handle's state and moves the item's status, counters and seeding limits. m_listed
 * knows listed torrents by their hashes, so that a second copy is refused, while m_confirming and
 * m_written carry a finished download from one heartbeat to a later one. Several coroutines keep a
 * copy of m_alive, cleared by the destructor, and test it after a wait before using the runner
 * again.
 */
#include "core/torrent/TorrentRunner.h"

#include "core/engine/BlankText.h"
#include "core/engine/EngineContext.h"
#include "core/engine/ErrorText.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"
#include "core/model/LinkClassifier.h"
#include "core/torrent/TorrentMetaNative.h"

#include "core/engine/WorkerRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <libtorrent/load_torrent.hpp>
#include <libtorrent/read_resume_data.hpp>

#include <cmath>
#include <sys/stat.h>

namespace Tarnfetch::Core {

namespace {

const QString TorrentTag = QStringLiteral("Torrent");

// A record with its .torrent copy names the top name its files are stored under.
bool HasOwnTop(const DownloadRecord& r) { return !IsBlank(r.TorrentFile) && !IsBlank(r.FileName); }

// A record without a list skips nothing; the empty set spares callers a null check.
QSet<QString> SkippedSet(const TextList& skipped)
{
    return skipped ? QSet<QString>(skipped->begin(), skipped->end()) : QSet<QString>();
}

// Stored priorities that ApplyFilesAsync accepts. Any other number, such as 3 or 64, leaves the
// file at the default level 4; 0 is refused as well, since skipping is recorded in SkippedFiles.
bool IsEngineLevel(qint32 v)
{
    return v == 1 || v == 2 || v == 4 || v == 8 || v == 16 || v == 32;
}

// Reads a body into memory, failing once it passes cap bytes.
class CappedBody : public BodySink {
public:
    explicit CappedBody(qint64 cap) : m_cap(cap) {}
    bool Write(const char* data, size_t n) override
    {
        // Checked before the append, so the buffer stays within the cap. With a cap of 10 and 8
        // bytes held, 2 more are taken and 3 more throw.
        if (qint64(Body.size()) + qint64(n) > m_cap)
            throw Error(L::F("The .torrent file is larger than {0} bytes.", m_cap));
        Body.append(data, qsizetype(n));
        return true;
    }
    QByteArray Body;

private:
    qint64 m_cap;
};

} // namespace

// Shares ownership of the engine's service, so a coroutine that copied the pointer can finish its
// work with the service after the runner is gone.
TorrentRunner::TorrentRunner(RunnerHost& host)
    : m_host(host), m_torrents(TorrentService::Of(host.Engine()).shared_from_this())
{
    const AppSettings& s = host.LiveSettings();
    // Not awaited: a QCoro task starts at once and runs on when the returned object is dropped.
    // Launch, SafeStop and the seeding starts rely on the same.
    if (s.ExtraTrackersUrl && !s.ExtraTrackersUrl->trimmed().isEmpty()) RefreshTrackersAsync();
}

// The flag goes down before the engine ends, so a waiting coroutine that holds it finds the runner
// gone when it resumes.
TorrentRunner::~TorrentRunner()
{
    *m_alive = false;
    // A manager that goes without its shut-down takes the engine with it.
    m_torrents->EndNow();
}

QCoro::Task<> TorrentRunner::RefreshTrackersAsync()
{
    // Fetched into a copy: the live settings may be gone when the answer comes.
    auto copy = std::make_shared<AppSettings>(m_host.LiveSettings());
    const auto alive = m_alive;
    // The fetch time serves as the sign of news: if it is unchanged afterwards, nothing was
    // fetched and the live settings stay as they are.
    const DateTime before = copy->TrackersLastFetchedUtc;
    bool failed = false;
    try {
        co_await m_torrents->RefreshUrlTrackersAsync(copy.get(), false);
    } catch (...) {
        // Offline or refused: the settings keep the last list and the next start tries again.
        failed = true;
    }
    // The first two tests use locals only. They must come before m_host, which may no longer exist
    // when the answer arrives.
    if (failed || !*alive || copy->TrackersLastFetchedUtc == before) co_return;
    AppSettings& live = m_host.LiveSettings();
    // Just the two fetched fields go back; copying the whole object would undo settings changed
    // during the fetch.
    live.CachedUrlTrackers = copy->CachedUrlTrackers;
    live.TrackersLastFetchedUtc = copy->TrackersLastFetchedUtc;
    AppPaths::SaveSettings(live);
}

// ---- adding -----------------------------------------------------------

QCoro::Task<DownloadRecord> TorrentRunner::CreateAsync(NewDownload d)
{
    d.Record.Kind = DownloadKind::Torrent;
    // Bytes already in hand win over the url, so no request is made, and they bring the choice of
    // skipped files with them.
    if (d.Torrent && d.Torrent->TorrentBytes) {
        co_return co_await AddTorrentDataAsync(*d.Torrent->TorrentBytes, std::move(d.Record),
                                               d.Torrent->SkippedFiles.value_or(QStringList()));
    }
    // Passed on as it is, magnet link or .torrent path. DataInPlace has an effect for a .torrent
    // only, since a magnet link gives no top name to claim.
    if (LinkClassifier::IsTorrentSource(d.Url)) {
        d.Record.Url = d.Url;
        co_return co_await AddTorrentAsync(d.Url, std::move(d.Record), QString(), {}, d.DataInPlace);
    }
    // The last way in is a web address whose answer is the .torrent itself; an item without one
    // has no source left.
    if (!d.WebLink) throw ArgumentError(L::T("Invalid magnet link."));
    const QByteArray bytes =
        co_await FetchTorrentFileAsync(m_host.Engine().Client, *d.WebLink, d.Request.Referrer.value_or(QString()),
                                       d.Request.Cookies.value_or(QString()),
                                       d.Request.UserAgent.value_or(QString()), {});
    co_return co_await AddTorrentDataAsync(bytes, std::move(d.Record), {});
}

QCoro::Task<QByteArray> TorrentRunner::FetchTorrentFileAsync(HttpClient client, QUrl uri, QString referrer,
                                                             QString cookies, QString userAgent,
                                                             std::stop_token token)
{
    WebRequest w;
    w.Url = uri.toString(QUrl::FullyEncoded);
    w.Referrer = referrer;
    w.Cookies = cookies;
    w.UserAgent = userAgent;
    // Written by the worker and read here after the wait, so it needs no lock; the shared pointer
    // keeps it alive for both sides.
    auto bytes = std::make_shared<QByteArray>();
    // The request blocks, so it runs on a worker thread. The lambda holds copies of the client,
    // the request and the token, not references into this coroutine.
    std::function<void()> fetch = [bytes, client, w, token] {
        auto response = HttpDownloader::SendAsync(client, HttpDownloader::NewRequest(w), token);
        // Anything outside 200 to 299 fails here, before the body is read, so an error page is not
        // taken for a torrent.
        if (response->Status() < 200 || response->Status() > 299)
            std::rethrow_exception(HttpDownloader::StatusError(*response));
        // The cap is applied to the bytes as they arrive and so does not depend on a length
        // announced by the server.
        CappedBody body(TorrentService::MaxRemoteTorrentBytes);
        if (response->ReadBody(body, token, client.Timeouts().Read) != BodyEnd::Complete)
            throw HttpRequestError(L::T("An error occurred while sending the request."));
        *bytes = std::move(body.Body);
    };
    const OffThreadOutcome outcome = co_await RunOffUiThread(std::move(fetch));
    // A failure on the worker comes back as a stored exception and is thrown again here, where the
    // awaiting caller can catch it.
    if (outcome.Failure) std::rethrow_exception(outcome.Failure);
    co_return std::move(*bytes);
}

// AddTorrentAsync reads from a path, so the bytes pass through a transient file. It is removed on
// success and on failure alike; by then AddTorrentAsync has made the copy that the record keeps.
QCoro::Task<DownloadRecord> TorrentRunner::AddTorrentDataAsync(QByteArray bytes, DownloadRecord record,
                                                               QStringList skippedFiles)
{
    const AppSettings& s = m_host.LiveSettings();
    const QString root = s.DirectWrite ? record.Folder.value_or(QString()) : s.TemporaryFolder.value_or(QString());
    const QString path = TemporaryStorage::NewTransientPath(root, QStringLiteral(".torrent"));
    // Taken before the record is moved from below. It is handed on as the source address, so that
    // the record names it and not the transient path.
    const QString url = record.Url.value_or(QString());
    try {
        QFile file(path);
        // A short write, as on a full disk, counts as a failure too; otherwise a truncated torrent
        // would be read back.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            throw IoError(file.errorString() + QStringLiteral(": ") + path);
        // Flushes QFile's buffer: the file is opened again by its path in the next step.
        file.close();
        DownloadRecord made = co_await AddTorrentAsync(path, std::move(record), url, skippedFiles);
        QFile::remove(path);
        co_return made;
    } catch (...) {
        QFile::remove(path);
        throw;
    }
}

// Works in three stages: read the hashes, name and sizes, refuse a torrent already listed, and
// then reserve a name and store the .torrent copy. The order means a refused torrent leaves
// neither a reserved name nor a copy behind.
QCoro::Task<DownloadRecord> TorrentRunner::AddTorrentAsync(QString source, DownloadRecord r, QString sourceUrl,
                                                           QStringList skippedFiles, bool dataInPlace)
{
    r.Kind = DownloadKind::Torrent;
    // The source may be a transient file that is about to go; the address it came from, if given,
    // is what the record must keep.
    r.Url = sourceUrl.isEmpty() ? source : sourceUrl;
    QString copy;
    QString top;
    QStringList keys;
    if (source.startsWith(QLatin1StringView("magnet:?"), Qt::CaseInsensitive)) {
        const auto magnet = TorrentService::ParseMagnet(source);
        if (!magnet) throw ArgumentError(L::T("Invalid magnet link."));
        r.InfoHash = magnet->KeyText();
        keys = TorrentService::KeysOf(magnet->Params.info_hashes);
        const QString name = QString::fromStdString(magnet->Params.name);
        // A link without a name borrows the start of its key: a key beginning 0123456789AB shows
        // as "magnet 01234567". SettleAsync replaces the name once the metadata is there.
        r.FileName = FileNames::Sanitize(name.isEmpty() ? QStringLiteral("magnet ") + r.InfoHash->left(8) : name);
        // -1 stands for a size not known yet; Heartbeat computes the downloaded bytes only for a
        // total above zero.
        r.TotalSize = magnet->Size.value_or(-1);
    } else {
        lt::add_torrent_params p;
        try {
            // Also refuses a folder, a pipe or a missing path. It is thrown inside the try so that
            // it gets the same message as a torrent that cannot be parsed.
            if (!QFileInfo(source).isFile()) throw std::runtime_error("not a regular file");
            lt::load_torrent_limits limits;
            limits.max_buffer_size = int(TorrentService::MaxRemoteTorrentBytes);
            p = lt::load_torrent_file(QFile::encodeName(source).toStdString(), limits);
        } catch (const std::exception& ex) {
            throw ArgumentError(L::F("Invalid .torrent file: {0}", QString::fromUtf8(ex.what())));
        }
        const TorrentMeta meta = MetaOf(*p.ti);
        r.InfoHash = meta.Key();
        keys = meta.Keys();
        // From here on a non-empty top marks a source whose metadata is known; for a magnet link
        // it stays empty and no name is reserved.
        top = meta.Name;
        const QSet<QString> skipped(skippedFiles.begin(), skippedFiles.end());
        qint64 total = 0;
        qint64 wanted = 0;
        for (const TorrentMetaFile& f : meta.UserFiles()) {
            total += f.Length;
            if (!skipped.contains(f.Path)) wanted += f.Length;
        }
        r.TotalSize = total;
        // The total covers wanted files only. With files of 700, 200 and 100 bytes and the second
        // one skipped, it is 800 and not 1000.
        if (!skippedFiles.isEmpty()) {
            r.SkippedFiles = skippedFiles;
            r.TotalSize = wanted;
        }
    }
    // A magnet link naming one of the torrent's two hashes only may match a listed
    // torrent known by the other: those are read once.
    std::optional<QString> listed = m_listed.Find(keys);
    if (!listed && keys.size() == 1) {
        // Reads the stored files of listed torrents whose second hash is still unknown and teaches
        // m_listed what it finds, so the same search is made again afterwards.
        co_await ResolveListedAsync(keys.first());
        listed = m_listed.Find(keys);
    }
    if (listed) throw InvalidOperationError(L::F("This torrent is already in the list: {0}", *listed));
    if (!top.isEmpty()) {
        // Its files get a name no other download holds, for the item's life.
        const QString folder = r.Folder.value_or(QString());
        // Data already in the folder lies under the torrent's own name, so that name is claimed as
        // it is; a new download takes a free one instead.
        if (dataInPlace) FileNames::Reserve(folder, top);
        r.FileName = dataInPlace ? top : FileNames::ReserveUnique(folder, top);
        QDir().mkpath(AppPaths::TorrentsDir());
        copy = AppPaths::TorrentsDir() + QLatin1Char('/') + *r.Id + QStringLiteral(".torrent");
        // QFile::copy does not overwrite, so a file left under this name would make the copy fail.
        QFile::remove(copy);
        if (!QFile::copy(source, copy)) {
            // Without this the name would stay taken although no record holds it.
            FileNames::Release(folder, *r.FileName);
            throw IoError(L::F("Could not save the .torrent file: {0}", copy));
        }
        r.TorrentFile = copy;
    }
    // The last argument says that no further hash can turn up: either both are known, or the
    // .torrent itself was read. A magnet link with one hash stays open, as its torrent may have
    // another.
    m_listed.Add(*r.Id, r.FileName.value_or(QString()), keys, keys.size() == 2 || !top.isEmpty());
    co_return r;
}

// Joins the record's hash with those in its magnet link, without duplicates. A hybrid link thus
// gives two keys although InfoHash holds one. Upper case matches the spelling of the computed
// hashes.
QStringList TorrentRunner::KeysOf(const DownloadRecord& r)
{
    QStringList keys;
    if (!IsBlank(r.InfoHash)) keys.append(r.InfoHash->toUpper());
    if (const auto magnet = TorrentService::ParseMagnet(r.Url.value_or(QString())))
        for (const QString& k : TorrentService::KeysOf(magnet->Params.info_hashes))
            if (!keys.contains(k)) keys.append(k);
    return keys;
}

// Lists an item from its record without opening a file. The paths of its .torrent copy and resume
// file go along, for ResolveListedAsync to read if a lookup needs them.
void TorrentRunner::List(const DownloadItem& item)
{
    const DownloadRecord& r = item.Record;
    const QStringList keys = KeysOf(r);
    TorrentListing::Sources from;
    from.TorrentFile = r.TorrentFile.value_or(QString());
    if (!IsBlank(r.InfoHash)) from.ResumeFile = TorrentService::ResumeFilePath(*r.InfoHash);
    m_listed.Add(r.Id.value_or(QString()), r.FileName.value_or(QString()), keys, keys.size() == 2, std::move(from));
}

QCoro::Task<> TorrentRunner::ResolveListedAsync(QString key)
{
    const QList<TorrentListing::Sources> unresolved = m_listed.Unresolved(key);
    if (unresolved.isEmpty()) co_return;
    auto found = std::make_shared<QList<std::pair<QString, QStringList>>>();
    // Reading files: off the UI thread.
    std::function<void()> read = [unresolved, found] {
        for (const TorrentListing::Sources& s : unresolved) {
            lt::load_torrent_limits limits;
            limits.max_buffer_size = int(TorrentService::MaxRemoteTorrentBytes);
            // Starts empty for each entry, so hashes from one torrent cannot be credited to the
            // next.
            lt::info_hash_t hashes;
            try {
                if (!s.TorrentFile.isEmpty() && QFileInfo(s.TorrentFile).isFile()) {
                    const std::string path = QFile::encodeName(s.TorrentFile).toStdString();
                    hashes = lt::load_torrent_file(path, limits).ti->info_hashes();
                }
            } catch (const std::exception&) {
                // Unreadable: the resume file may know.
            }
            QFile resume(s.ResumeFile);
            const bool known = hashes.has_v1() || hashes.has_v2();
            // The resume file is tried only when the .torrent copy gave no hash. Its size is
            // checked before readAll, so an oversized file is not pulled into memory.
            if (!known && !s.ResumeFile.isEmpty() && resume.size() < limits.max_buffer_size &&
                resume.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = resume.readAll();
                lt::error_code ec;
                const lt::add_torrent_params p = lt::read_resume_data({bytes.constData(), bytes.size()}, ec, limits);
                // Resume data may carry the whole torrent or just its hashes; the torrent, where
                // present, is the source used.
                if (!ec) hashes = p.ti ? p.ti->info_hashes() : p.info_hashes;
            }
            // Appended even when neither file gave a hash, so that Learn hears of each entry that
            // was tried.
            found->append({s.Id, TorrentService::KeysOf(hashes)});
        }
    };
    const OffThreadOutcome outcome = co_await RunOffUiThread(std::move(read));
    if (outcome.Failure) std::rethrow_exception(outcome.Failure);
    // m_listed is touched here, after the wait, and not by the worker, which had a copy of the
    // list.
    for (const auto& [id, keys] : *found) m_listed.Learn(id, keys);
}

// Lists all torrents and reserves their names in a first pass, before any seeding starts: a
// seeding torrent being settled is then compared with the complete list and cannot be given a name
// that a later item holds.
void TorrentRunner::AfterLoad(const QList<DownloadItemPtr>& items)
{
    const AppSettings& s = m_host.LiveSettings();
    for (const auto& item : items) {
        if (item->Record.Kind != DownloadKind::Torrent) continue;
        List(*item);
        // The name its files are stored under stays its own.
        const DownloadRecord& r = item->Record;
        if (HasOwnTop(r)) FileNames::Reserve(r.Folder.value_or(QString()), *r.FileName);
    }
    // Below, SeedingCompleted keeps out torrents that Heartbeat stopped at their ratio or time
    // limit; without it they would seed again after each start.
    if (!s.SeedAfterComplete || !s.AutoResumeSeeding) return;
    for (const auto& item : items)
        if (item->Record.Kind == DownloadKind::Torrent && item->Status() == DownloadStatus::Completed &&
            !item->Record.SeedingCompleted)
            StartSeedingAsync(item);
}

void TorrentRunner::FilesToFlush(const DownloadItem& item, const DownloadRecord&, QStringList&)
{
    // Each list save also saves the engine's resume data of what changed.
    if (item.TorrentHandle) item.TorrentHandle->SaveResume();
}

// ---- running ----------------------------------------------------------

QCoro::Task<TorrentHandlePtr> TorrentRunner::EnsureHandleAsync(DownloadItemPtr item)
{
    // A copy: QCoro's co_return moves from an lvalue it is given.
    if (item->TorrentHandle) co_return TorrentHandlePtr(item->TorrentHandle);
    // The engine gets a snapshot, so changes to the live record during the wait do not reach it
    // halfway.
    TorrentHandlePtr h = co_await m_torrents->AddAsync(item->SnapshotRecord());
    if (item->Removed.load()) {
        // Removed while the engine was adding it.
        co_await m_torrents->RemoveAsync(h, false);
        // LaunchTorrent treats this as a quiet end, so the removed item is not marked as failed.
        throw OperationCanceled();
    }
    // Two callers can be waiting for the same item at once. The first to return stores its handle,
    // and both go on with that one.
    if (!item->TorrentHandle) item->TorrentHandle = h;
    co_return TorrentHandlePtr(item->TorrentHandle);
}

void TorrentRunner::Launch(const DownloadItemPtr& item) { LaunchTorrent(item); }

// Reached from Heartbeat while ConflictWith names another torrent in the engine. List order
// decides: the later item fails and leaves the engine, while the earlier one returns here on later
// heartbeats until the other is out, then clears its error.
void TorrentRunner::ResolveConflict(const DownloadItemPtr& item, const TorrentHandlePtr& h)
{
    const QString id = item->Record.Id.value_or(QString());
    const std::optional<QString> other = m_listed.Owner({h->ConflictWith}, id);
    if (other && m_listed.Before(*other, id)) {
        // The later of the two is refused, as its add would have been had the link said.
        const QString name = m_listed.Name(*other);
        h->ConflictWith.clear();
        item->TorrentHandle.reset();
        item->Running = false;
        Fail(item, L::F("This torrent is already in the list: {0}", name));
        // It wrote nothing, and the engine's part file of the torrent is the other's.
        [](std::shared_ptr<TorrentService> torrents, TorrentHandlePtr h) -> QCoro::Task<> {
            // Runs inside a lambda without captures: parameters are copied into the coroutine's
            // frame, while captures would die with the temporary lambda at the first wait.
            try {
                co_await torrents->RemoveAsync(h, false, false);
            } catch (...) {
                // Gone with the engine, or going: either way it is out.
            }
        }(m_torrents, h);
        m_host.Schedule();
        return;
    }
    // The first goes on once the other is out of the engine.
    if (m_torrents->Find(h->ConflictWith)) return;
    h->ConflictWith.clear();
    h->ClearError(item->Running.load() || item->Seeding);
}

// Settled belongs to the handle and TorrentFilesApplied to the item. A handle not settled yet goes
// through the whole of SettleAsync, which applies the files as well; a settled one just has the
// item's choices applied, once. Before the metadata arrives there is nothing to do.
QCoro::Task<> TorrentRunner::PrepareFilesAsync(DownloadItemPtr item, TorrentHandlePtr h)
{
    if (!h->HasMetadata()) co_return;
    if (!h->Settled) {
        co_await SettleAsync(item, h);
    } else if (!item->TorrentFilesApplied) {
        // Set before the wait, or the next heartbeat would begin the same work a second time.
        item->TorrentFilesApplied = true;
        co_await ApplyFilesAsync(item, h);
    }
}

QCoro::Task<> TorrentRunner::SettleAsync(DownloadItemPtr item, TorrentHandlePtr h)
{
    // Both flags go up before the first wait, as Heartbeat tests them and would start a second
    // settling beside this one. They are taken back below if this item has to wait for another to
    // leave.
    h->Settled = true;
    item->TorrentFilesApplied = true;
    const std::shared_ptr<bool> alive = m_alive;
    const QString id = item->Record.Id.value_or(QString());
    // With the metadata here, both hashes of a hybrid torrent are known, also when the link named
    // just one; this is where two items can first prove to be the same torrent.
    const QStringList keys = h->Meta()->Keys();
    if (const auto other = m_listed.Owner(keys, id)) {
        if (m_listed.Before(*other, id)) {
            // The same torrent as one listed before, known by another of its hashes: this one
            // leaves the engine, having written nothing (held), and the other keeps its part file.
            const QString name = m_listed.Name(*other);
            if (item->TorrentHandle == h) item->TorrentHandle.reset();
            co_await m_torrents->RemoveAsync(h, false, false);
            // Ends the item in error, whether it is caught by LaunchTorrent or by the coroutine
            // that Heartbeat started.
            throw InvalidOperationError(L::F("This torrent is already in the list: {0}", name));
        }
        // Listed after this one, it is refused when it learns so; while it is in the engine
        // too, this one waits.
        for (const QString& key : keys) {
            if (const TorrentHandlePtr t = m_torrents->Find(key); t && t != h) {
                // Lowering the flags lets the next heartbeat try again, by which time the other
                // torrent may be gone.
                h->Settled = false;
                item->TorrentFilesApplied = false;
                co_return;
            }
        }
    }
    m_listed.Learn(id, keys);

    const DownloadRecord r = item->SnapshotRecord();
    const QString folder = r.Folder.value_or(QString());
    QString top;
    if (HasOwnTop(r)) {
        top = *r.FileName;
    } else if (h->Held()) {
        // Its metadata just came: nothing of it is on disk, and its files get a name no other download holds.
        top = FileNames::ReserveUnique(folder, h->Name());
    } else {
        // Started before under this name (its data may be there already): it keeps it.
        top = h->Top();
        FileNames::Reserve(folder, top);
    }
    // A .torrent copy keeps the metadata and the name for the next start.
    QString copy = r.TorrentFile.value_or(QString());
    // A copy that the record names but the disk no longer has is written afresh from the engine's
    // metadata.
    if (IsBlank(copy) || !QFileInfo(copy).isFile()) {
        copy = AppPaths::TorrentsDir() + QLatin1Char('/') + id + QStringLiteral(".torrent");
        try {
            QDir().mkpath(AppPaths::TorrentsDir());
            AppPaths::WriteAtomic(copy, TorrentService::MetadataFile(*h->Info()));
        } catch (...) {
            // Without it the next start fetches the metadata again, and names the files as now.
            item->LogError(TorrentTag, ErrorText(std::current_exception()));
            copy.clear();
        }
    }
    {
        std::lock_guard guard(item->Lock);
        item->Record.FileName = top;
        // If the copy could not be written, the record keeps its old value and does not point to a
        // missing file.
        if (!copy.isEmpty()) item->Record.TorrentFile = copy;
    }
    m_host.MarkDirty(item);
    // Renamed only while held, when nothing has been written under the old name yet.
    if (h->Held() && top != h->Top()) co_await h->RenameTopAsync(top);
    // The rename may have outlasted the runner or the item, and the steps below use both.
    if (!*alive || item->Removed.load()) co_return;
    co_await ApplyFilesAsync(item, h);
    // The hold ends after the name and the priorities are in place. Released sooner, the engine
    // could write under the old name or fetch files the user skipped.
    if (h->Held()) {
        h->Release();
        if (item->Running.load() && !TorrentService::IsActive(h->State())) co_await h->StartAsync();
    }
    m_host.SaveSoon(item);
}

QCoro::Task<> TorrentRunner::LaunchTorrent(DownloadItemPtr item)
{
    // Set before the first wait: the steps after each wait read it to learn whether the item was
    // stopped in the meantime.
    item->Running = true;
    {
        std::lock_guard guard(item->Lock);
        item->Record.LastTriedUtc = m_host.Engine().Clock.UtcNow();
        item->SetStatus(DownloadStatus::Connecting);
        item->Record.Error.reset();
    }
    m_host.MarkDirty(item);
    std::exception_ptr failure;
    try {
        TorrentHandlePtr h = co_await EnsureHandleAsync(item);
        co_await PrepareFilesAsync(item, h);
        // Asked again after the waits: the user may have stopped the item, or SettleAsync may have
        // started the torrent already.
        if (item->Running.load() && !TorrentService::IsActive(h->State())) co_await h->StartAsync();
    } catch (const OperationCanceled&) {
        // The engine is shutting down: the item starts again with the next run, not in error.
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // An item removed during the launch gets no error.
    if (!failure || item->Removed.load()) co_return;
    item->Running = false;
    Fail(item, ErrorText(failure));
    m_host.Schedule();
}

// Leaves Running alone: callers clear it first, as an item in error must not count as running.
void TorrentRunner::Fail(const DownloadItemPtr& item, const QString& text)
{
    {
        std::lock_guard guard(item->Lock);
        item->SetStatus(DownloadStatus::Error);
        item->Record.Error = text;
    }
    item->LogError(TorrentTag, text);
    m_host.MarkDirty(item);
}

QCoro::Task<> TorrentRunner::SafeStopAsync(TorrentHandlePtr handle)
{
    // An item stopped before the engine has added its torrent has no handle yet.
    if (!handle) co_return;
    try {
        co_await handle->StopAsync();
    } catch (...) {
        // Nobody waits on this stop; the torrent stays as the engine has it.
    }
}

void TorrentRunner::SafeStop(TorrentHandlePtr handle) { SafeStopAsync(std::move(handle)); }

// Clears Running first, so a launch still waiting for the engine does not start the torrent
// afterwards. The status is left as it is.
void TorrentRunner::Stop(const DownloadItemPtr& item)
{
    item->Running = false;
    item->Speed = 0;
    item->UploadSpeed = 0;
    item->Seeding = false;
    SafeStop(item->TorrentHandle);
}

void TorrentRunner::StartCompleted(const DownloadItemPtr& item) { StartSeedingAsync(item); }

void TorrentRunner::PauseCompleted(const DownloadItemPtr& item) { StopSeedingAsync(item); }

// Returns whether the item is still running. The order matters: conflicts first, then settling of
// files, then the counters, after which a completed item leaves by the seeding branch and a
// running one goes on to the switch. now and frequency are clock ticks and ticks per second.
bool TorrentRunner::Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency)
{
    // One status request per heartbeat for every torrent; the answer arrives for the next one.
    if (now != m_lastUpdateRequest) {
        m_lastUpdateRequest = now;
        m_torrents->PostUpdates();
    }
    DownloadRecord& r = item->Record;
    // Keeps the name used in "already in the list" messages current, and lists an item that is new
    // since loading.
    if (const QString id = r.Id.value_or(QString()); m_listed.Contains(id))
        m_listed.Rename(id, r.FileName.value_or(QString()));
    else
        List(*item);
    // Both flags are worked out anew below from the engine's state.
    item->FetchingMetadata = false;
    item->Seeding = false;
    // A copy of the pointer, since ResolveConflict may clear the item's own while the handle is
    // still in use.
    const TorrentHandlePtr h = item->TorrentHandle;
    if (!h) {
        item->Speed = 0;
        item->Seeds = 0;
        item->Peers = 0;
        // No handle does not mean stopped: a launched item waits here while the engine adds its
        // torrent.
        return item->Running.load();
    }
    if (!h->ConflictWith.isEmpty()) {
        ResolveConflict(item, h);
        return item->Running.load();
    }
    if (h->HasMetadata() && (!h->Settled || !item->TorrentFilesApplied)) {
        [](TorrentRunner* self, DownloadItemPtr item, TorrentHandlePtr h) -> QCoro::Task<> {
            const std::shared_ptr<bool> alive = self->m_alive;
            // Read before the call, because SettleAsync raises the flag itself as its first step.
            const bool settling = !h->Settled;
            try {
                co_await self->PrepareFilesAsync(item, h);
            } catch (...) {
                if (!*alive || item->Removed.load()) co_return;
                const QString text = ErrorText(std::current_exception());
                // Failing to settle ends a running item, as its files have no place. Failing to
                // apply file choices, or an item that is not running, is merely logged.
                if (!settling || !item->Running.load()) {
                    item->LogError(TorrentTag, text);
                    co_return;
                }
                // Its files have nowhere to go (a torrent listed already, a name that cannot be given).
                item->Running = false;
                self->Fail(item, text);
                self->m_host.Schedule();
            }
        }(this, item, h);
    }
    const double progress = h->PartialProgress();
    if (r.TotalSize > 0) {
        // Progress is in percent: 25 with a total of 4000 gives 1000 bytes.
        const double bytes = progress / 100.0 * double(r.TotalSize);
        // Converting NaN or a value beyond the range of qint64 (about 9.22e18) is undefined in
        // C++, so the first becomes 0 and very large ones are held at the maximum.
        item->Downloaded = std::isnan(bytes) ? 0 : bytes >= 9.2e18 ? std::numeric_limits<qint64>::max() : qint64(bytes);
    }
    const EngineTorrentState state = h->State();
    // A confirmation holds only while the torrent stays finished.
    if (state != EngineTorrentState::Seeding) m_written.erase(item.get());
    // A torrent that is stopped or on its way there shows zero, whatever rates the handle still
    // reports.
    const bool active = state != EngineTorrentState::Stopped && state != EngineTorrentState::Paused &&
                        state != EngineTorrentState::Stopping;
    item->Speed = active ? double(h->DownloadRate()) : 0;
    item->UploadSpeed = active ? double(h->UploadRate()) : 0;
    item->Seeds = active ? h->Seeds() : 0;
    item->Peers = active ? h->Peers() : 0;

    if (item->Status() == DownloadStatus::Completed) {
        item->Seeding = state == EngineTorrentState::Seeding;
        if (!item->Seeding) {
            // Zero means no measurement is running, so the time spent stopped is not counted when
            // seeding starts again.
            item->LastSeedTick = 0;
            return item->Running.load();
        }
        const qint64 u = h->UploadedPayload();
        // The engine's counter is added as differences: 500 last time and 800 now adds 300. A
        // negative last value means there is no baseline yet, and a counter that went backwards
        // adds nothing; in both cases the present value becomes the new baseline.
        if (item->LastUploadedBytes >= 0 && u > item->LastUploadedBytes) {
            r.Uploaded += u - item->LastUploadedBytes;
            m_host.MarkDirty(item);
        }
        item->LastUploadedBytes = u;
        if (item->LastSeedTick > 0) {
            // Seconds since the last beat: 2,500,000 ticks at 1,000,000 a second are 2.5.
            const double dt = double(now - item->LastSeedTick) / double(frequency);
            // A longer gap (a sleeping computer) is not seeding time.
            if (dt > 0 && dt < 60) {
                r.SeedSeconds += dt;
                m_host.MarkDirty(item);
            }
        }
        // Moved on even after a gap that was left out, so that counting goes on from this beat.
        item->LastSeedTick = now;
        const AppSettings& s = m_host.LiveSettings();
        // Ratio is uploaded over wanted bytes: 3000 sent of a 2000-byte torrent is 1.5. A limit of
        // 0 switches the test off, and the size test prevents a division by zero.
        const bool ratioReached =
            s.SeedRatioLimit > 0 && r.TotalSize > 0 && double(r.Uploaded) / double(r.TotalSize) >= s.SeedRatioLimit;
        // The limit is in hours and the count in seconds, so 2 hours are reached at 7200. Either
        // limit alone ends the seeding.
        const bool timeReached = s.SeedTimeLimitHours > 0 && r.SeedSeconds >= double(s.SeedTimeLimitHours) * 3600;
        if (ratioReached || timeReached) {
            // Kept in the record, so that AfterLoad does not resume this torrent at the next
            // start.
            r.SeedingCompleted = true;
            item->Seeding = false;
            item->UploadSpeed = 0;
            item->LastSeedTick = 0;
            m_host.MarkDirty(item);
            SafeStop(h);
        }
        return item->Running.load();
    }
    // The switch below may change the status or complete the item, which must not happen to one
    // the user has stopped.
    if (!item->Running.load()) return false;

    switch (state) {
    case EngineTorrentState::Downloading:
    case EngineTorrentState::Seeding:
        if (h->HasMetadata() && progress >= 100) {
            // Completion takes at least two heartbeats: one starts ConfirmWrittenAsync, and a
            // later one finds the item in m_written. erase returns 1 in that case and uses the
            // entry up, so Complete runs once for it.
            if (m_written.erase(item.get())) Complete(item, h, now);
            else ConfirmWrittenAsync(item, h);
        }
        else if (item->Status() != DownloadStatus::Downloading) {
            SetStatusLocked(*item, DownloadStatus::Downloading);
            m_host.MarkDirty(item);
        }
        break;
    case EngineTorrentState::Hashing:
    case EngineTorrentState::FetchingHashes:
        // Compared first, here and in the other states, so that an unchanged status does not mark
        // the record for saving at each heartbeat.
        if (item->Status() != DownloadStatus::Checking) {
            SetStatusLocked(*item, DownloadStatus::Checking);
            m_host.MarkDirty(item);
        }
        break;
    case EngineTorrentState::Error: {
        // Two items' torrents met as one: settled when the engine says which (ResolveConflict).
        if (h->Duplicate()) break;
        // Cleared before Schedule is called, so the manager already finds this item out of the
        // running ones.
        item->Running = false;
        const QString message = h->ErrorMessage();
        Fail(item, message.isEmpty() ? L::T("Torrent error.") : message);
        SafeStop(h);
        m_host.Schedule();
        break;
    }
    case EngineTorrentState::Metadata:
        if (item->Status() != DownloadStatus::Connecting) {
            SetStatusLocked(*item, DownloadStatus::Connecting);
            m_host.MarkDirty(item);
        }
        item->FetchingMetadata = true;
        break;
    default: break;
    }
    return item->Running.load();
}

// The engine reports finished once every piece has passed its check, which
// can be before the last of them are written; a write that then fails (a
// full disk) takes pieces back. Completion waits until the writes have ended
// and the engine still has every wanted piece.
QCoro::Task<> TorrentRunner::ConfirmWrittenAsync(DownloadItemPtr item, TorrentHandlePtr h)
{
    // One confirmation at a time per item, as heartbeats go on while the flush is waited for. The
    // raw pointer is just a key; the item parameter keeps the object alive until the key is
    // erased.
    if (!m_confirming.insert(item.get()).second) co_return;
    const std::shared_ptr<bool> alive = m_alive;
    bool written = false;
    try {
        co_await h->FlushAsync();
        // Asked of libtorrent directly after the flush, because the state used by Heartbeat comes
        // from posted updates and may be older.
        const lt::torrent_status st = h->Native().status();
        written = st.is_finished && !st.errc && h->State() == EngineTorrentState::Seeding;
    } catch (...) {
        // Asked again at the next heartbeat.
    }
    // Tested before the sets are touched, since they are members of the runner.
    if (!*alive) co_return;
    // Erased after a failure too, or no later heartbeat could ask again.
    m_confirming.erase(item.get());
    if (written) m_written.insert(item.get());
}

// Called from Heartbeat once the writes are confirmed. With seeding switched on, the same handle
// simply runs on; otherwise it is stopped.
void TorrentRunner::Complete(const DownloadItemPtr& item, const TorrentHandlePtr& h, qint64 now)
{
    item->Running = false;
    {
        std::lock_guard guard(item->Lock);
        item->SetStatus(DownloadStatus::Completed);
        item->Record.CompletedUtc = m_host.Engine().Clock.UtcNow();
    }
    // An unknown size is held as -1 and must not show as a negative count.
    item->Downloaded = std::max<qint64>(0, item->Record.TotalSize);
    if (m_host.LiveSettings().SeedAfterComplete) {
        item->Seeding = true;
        // Uploads made while downloading do not count as seeding.
        item->LastUploadedBytes = h->UploadedPayload();
        item->LastSeedTick = now;
    } else {
        SafeStop(h);
        item->Seeding = false;
    }
    m_host.MarkDirty(item);
    m_host.NotifyCompleted(item);
    m_host.Schedule();
}

// ---- removing and moving ----------------------------------------------

QCoro::Task<> TorrentRunner::RemoveDataAsync(DownloadItemPtr item, bool deleteFiles, bool permanently)
{
    item->Running = false;
    m_written.erase(item.get());
    // The later steps work from this snapshot, so the paths and names they free are those from the
    // time of the call, whatever changes during the waits.
    const DownloadRecord r = item->SnapshotRecord();
    try {
        TorrentHandlePtr h = item->TorrentHandle;
        if (!h && deleteFiles) h = co_await m_torrents->AddAsync(r);  // only to learn its files
        // Paths are collected while the handle can still name its files, and deleted after the
        // torrent has left the engine, which could otherwise still be using them.
        QStringList paths;
        if (deleteFiles && h && h->HasMetadata()) {
            const QSet<QString> skipped = SkippedSet(r.SkippedFiles);
            QSet<QString> seen;
            for (const auto& f : h->Files()) {
                // A skipped file is left alone: a file at its path need not come from this
                // download.
                if (skipped.contains(f.Path)) continue;
                // A file may lie under its final or its unfinished name, so both are tried; where
                // the two are equal, the set keeps the path from being listed twice.
                for (const QString& p : {f.CompletePath, f.IncompletePath}) {
                    if (p.trimmed().isEmpty() || seen.contains(p)) continue;
                    seen.insert(p);
                    paths.append(p);
                }
            }
        }
        if (h) co_await m_torrents->RemoveAsync(h, false);
        // Never in the engine this run: its resume file would give the old choices to a later add.
        else if (r.InfoHash) QFile::remove(TorrentService::ResumeFilePath(*r.InfoHash));
        item->TorrentHandle.reset();
        const QString folder = r.Folder.value_or(QString());
        for (const QString& p : paths) {
            try {
                // Each path has its own try, so a file that cannot be deleted does not keep the
                // rest.
                DownloadedFileDeletion::DeleteInside(p, folder, permanently);
            } catch (...) {
                // Best-effort deletion: what cannot go stays for the user to remove.
            }
        }
    } catch (...) {
        // Best-effort deletion: what cannot go stays for the user to remove.
    }
    // Outside the try: the .torrent copy, the reserved name and the listing are given up even if
    // the engine or a deletion failed, so the torrent can be added again.
    if (r.TorrentFile && !r.TorrentFile->isEmpty()) QFile::remove(*r.TorrentFile);
    if (HasOwnTop(r)) FileNames::Release(r.Folder.value_or(QString()), *r.FileName);
    m_listed.Remove(r.Id.value_or(QString()));
}

void TorrentRunner::MoveRecord(const DownloadItemPtr& item, const QString& folder)
{
    // Taken before the folder changes, as the old folder is needed to release the name there.
    const DownloadRecord r = item->SnapshotRecord();
    {
        std::lock_guard guard(item->Lock);
        item->Record.Folder = folder;
    }
    // The name its files are stored under goes with them.
    if (HasOwnTop(r)) {
        FileNames::Release(r.Folder.value_or(QString()), *r.FileName);
        FileNames::Reserve(folder, *r.FileName);
    }
}

QCoro::Task<> TorrentRunner::MoveAsync(DownloadItemPtr item, QString folder)
{
    TorrentHandlePtr h = item->TorrentHandle;
    // A queued item without a handle just has its record moved; any other status may mean data on
    // disk.
    if (!h && item->Status() != DownloadStatus::Queued) {
        // Data already on disk moves with the record, so the engine must know the torrent.
        try {
            h = co_await EnsureHandleAsync(item);
        } catch (...) {
            // Only the record moves; its log says why the files could not.
            item->LogError(TorrentTag, ErrorText(std::current_exception()));
            h = nullptr;
        }
    }
    if (h) {
        // Remembered before the stop, to restart the torrent afterwards on either outcome.
        const bool wasRunning = item->Running.load() || item->Seeding;
        if (wasRunning || !h->IsStopped()) co_await SafeStopAsync(h);
        m_host.SetMoving(*item, true);
        // Kept as text because C++ does not allow co_await inside a catch block, and the restart
        // after a failure has to be awaited.
        QString failure;
        try {
            co_await h->MoveStorageAsync(folder);
        } catch (...) {
            failure = ErrorText(std::current_exception());
        }
        m_host.SetMoving(*item, false);
        if (!failure.isEmpty()) {
            // Nothing moved: the files stay whole where they were, and so does the record.
            if (wasRunning) co_await h->StartAsync();
            throw IoError(L::F("Could not move the torrent's files to {0}: {1}", folder, failure));
        }
        // The record follows once the files have moved, so its folder does not name a place the
        // files never reached.
        MoveRecord(item, folder);
        if (wasRunning) co_await h->StartAsync();
    } else {
        MoveRecord(item, folder);
    }
    m_host.MarkDirty(item);
    m_host.SaveSoon(item);
}

// ---- settings and shut-down -------------------------------------------

void TorrentRunner::ApplySpeedLimits(const AppSettings& settings) { m_torrents->ApplySettingsAsync(settings); }

QCoro::Task<> TorrentRunner::ShutdownAsync()
{
    // A local copy keeps the service alive should the runner be destroyed during the wait.
    const auto torrents = m_torrents;
    co_await torrents->ShutdownAsync();
}

// ---- the user's commands ----------------------------------------------

QCoro::Task<> TorrentRunner::StartSeedingAsync(DownloadItemPtr item)
{
    // Besides the user's command, AfterLoad and StartCompleted come here. Other kinds and
    // unfinished torrents are passed over without an error.
    if (item->Record.Kind != DownloadKind::Torrent || item->Status() != DownloadStatus::Completed) co_return;
    try {
        TorrentHandlePtr h = co_await EnsureHandleAsync(item);
        co_await PrepareFilesAsync(item, h);
        if (!TorrentService::IsActive(h->State())) co_await h->StartAsync();
        item->Seeding = true;
        // -1 makes the next heartbeat take the engine's counter as its baseline, so bytes uploaded
        // earlier are not added to the record again.
        item->LastUploadedBytes = -1;
        item->LastSeedTick = m_host.Engine().Clock.Ticks();
        m_host.MarkDirty(item);
    } catch (...) {
        // The item stays completed; the failure shows as its error text alone.
        std::lock_guard guard(item->Lock);
        item->Record.Error = ErrorText(std::current_exception());
    }
}

QCoro::Task<> TorrentRunner::StopSeedingAsync(DownloadItemPtr item)
{
    if (item->Record.Kind != DownloadKind::Torrent) co_return;
    item->Seeding = false;
    item->UploadSpeed = 0;
    // Ends the time measurement, so the pause is not added to the seeding time later.
    item->LastSeedTick = 0;
    if (item->TorrentHandle) co_await SafeStopAsync(item->TorrentHandle);
    m_host.MarkDirty(item);
}

QCoro::Task<> TorrentRunner::ToggleSeedingAsync(DownloadItemPtr item)
{
    if (item->Record.Kind != DownloadKind::Torrent) co_return;
    if (item->Seeding) co_await StopSeedingAsync(item);
    else co_await StartSeedingAsync(item);
}

QCoro::Task<> TorrentRunner::ForceRecheckAsync(DownloadItemPtr item)
{
    if (item->Record.Kind != DownloadKind::Torrent) co_return;
    try {
        TorrentHandlePtr h = co_await EnsureHandleAsync(item);
        // Stopped first, so that the check does not start on a torrent still in transfer.
        if (!h->IsStopped()) co_await SafeStopAsync(h);
        // With this status and Running set, Heartbeat leaves its branch for completed items and
        // follows the check in its switch, so a finished torrent goes through completion again.
        SetStatusLocked(*item, DownloadStatus::Checking);
        item->Running = true;
        item->Seeding = false;
        m_host.MarkDirty(item);
        co_await h->ForceRecheckAsync();
    } catch (...) {
        std::lock_guard guard(item->Lock);
        item->Record.Error = ErrorText(std::current_exception());
    }
}

QCoro::Task<> TorrentRunner::ToggleSequentialAsync(DownloadItemPtr item)
{
    if (item->Record.Kind != DownloadKind::Torrent) co_return;
    // The record changes first and holds the choice even without a handle, or when the engine
    // refuses it; the refusal is logged.
    item->Record.SequentialDownload = !item->Record.SequentialDownload;
    m_host.MarkDirty(item);
    if (item->TorrentHandle) {
        try {
            co_await TorrentService::ApplySequentialPickerAsync(item->TorrentHandle, item->Record.SequentialDownload);
        } catch (...) {
            item->LogError(TorrentTag, ErrorText(std::current_exception()));
        }
    }
    m_host.SaveSoon(item);
}

QCoro::Task<> TorrentRunner::UpdateTorrentLimitsAsync(DownloadItemPtr item, qint32 maxDownloadKBps,
                                                      qint32 maxUploadKBps)
{
    if (item->Record.Kind != DownloadKind::Torrent) co_return;
    // Negative input becomes 0: -5 and 0 are stored alike.
    item->Record.MaxDownloadKBps = std::max(0, maxDownloadKBps);
    item->Record.MaxUploadKBps = std::max(0, maxUploadKBps);
    m_host.MarkDirty(item);
    if (item->TorrentHandle) {
        try {
            co_await TorrentService::UpdateTorrentSettingsAsync(item->TorrentHandle, item->SnapshotRecord());
        } catch (...) {
            item->LogError(TorrentTag, ErrorText(std::current_exception()));
        }
    }
    m_host.SaveSoon(item);
}

// Makes the engine's priorities and the record's total follow the record's choices. With files of
// 700, 200 and 100 bytes, the second skipped and the third set to 32, the levels are 4, 0, 32 and
// the total is 800.
QCoro::Task<> TorrentRunner::ApplyFilesAsync(DownloadItemPtr item, TorrentHandlePtr torrent)
{
    const DownloadRecord r = item->SnapshotRecord();
    const QSet<QString> skipped = SkippedSet(r.SkippedFiles);
    qint64 wanted = 0;
    QList<qint32> levels;
    // Matched to Files() by position, so the loop must add one level per file, skipped ones
    // included.
    levels.reserve(torrent->Files().size());
    for (const TorrentFileEntry& f : torrent->Files()) {
        qint32 level = 0;
        if (!skipped.contains(f.Path)) {
            wanted += f.Length;
            level = 4;
            if (r.FilePriorities)
                if (const qint32* chosen = r.FilePriorities->Find(f.Path); chosen && IsEngineLevel(*chosen))
                    level = *chosen;
        }
        levels.append(level);
    }
    // Every file, whatever the engine holds (a resume file may have restored older choices).
    torrent->SetFilePriorities(levels);
    {
        std::lock_guard guard(item->Lock);
        item->Record.TotalSize = wanted;
        item->Record.FileName = torrent->Top();
    }
    m_host.MarkDirty(item);
    // Nothing is awaited here; the co_return is what makes this function a coroutine that can
    // return a Task.
    co_return;
}

QCoro::Task<> TorrentRunner::SetTorrentFilePriorityAsync(DownloadItemPtr item, QString path, qint32 priority)
{
    if (item->Record.Kind != DownloadKind::Torrent || path.isEmpty()) co_return;
    auto& priorities = item->Record.FilePriorities;
    // 4 is what ApplyFilesAsync gives a file without an entry, so it is stored by removing the
    // entry, and a map left empty is dropped.
    if (priority == 4) {
        if (priorities) {
            priorities->Remove(path);
            if (priorities->isEmpty()) priorities.reset();
        }
    } else if (priority != 0) {
        if (!priorities) priorities.emplace();
        priorities->Set(path, priority);
    }
    m_host.MarkDirty(item);
    if (const TorrentHandlePtr h = item->TorrentHandle; h && h->HasMetadata()) {
        // The choice is stored by path while the engine takes an index, so the file is looked up;
        // one already at this priority is left alone.
        for (const TorrentFileEntry& f : h->Files())
            if (f.Path == path && f.Priority != priority) h->SetFilePriority(f.Index, priority);
    }
    m_host.SaveSoon(item);
}

QCoro::Task<> TorrentRunner::SetTorrentFilesAsync(DownloadItemPtr item, QStringList skippedFiles, qint64 totalSize)
{
    // Worked out before the record is overwritten. If a and b were skipped and now b alone is, a
    // is newly wanted.
    bool newlyWanted = false;
    if (item->Record.SkippedFiles)
        for (const QString& p : *item->Record.SkippedFiles)
            if (!skippedFiles.contains(p)) newlyWanted = true;
    {
        std::lock_guard guard(item->Lock);
        item->Record.SkippedFiles = skippedFiles.isEmpty() ? TextList() : TextList(skippedFiles);
        // The caller's figure stands until the metadata is known; with it, ApplyFilesAsync
        // computes the total itself.
        item->Record.TotalSize = totalSize;
    }
    m_host.MarkDirty(item);
    if (const TorrentHandlePtr h = item->TorrentHandle; h && h->HasMetadata()) {
        // Set before the wait, so that Heartbeat does not apply the same choices beside this call.
        item->TorrentFilesApplied = true;
        try {
            co_await ApplyFilesAsync(item, h);
        } catch (...) {
            const QString text = ErrorText(std::current_exception());
            {
                std::lock_guard guard(item->Lock);
                item->Record.Error = text;
            }
            item->LogError(TorrentTag, text);
        }
    }
    // A completed item lacks the data of a file that was skipped until now, so it goes back to the
    // queue and loses its completion time. Skipping more files needs no such step.
    if (newlyWanted && item->Status() == DownloadStatus::Completed && !item->Removed.load()) {
        {
            std::lock_guard guard(item->Lock);
            item->SetStatus(DownloadStatus::Queued);
            item->Record.CompletedUtc.reset();
        }
        m_host.Schedule();
    }
}

} // namespace Tarnfetch::Core
