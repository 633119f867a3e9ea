/*
 * Runs the program's one libtorrent session and turns its alerts into events that coroutines can
 * await. A pump thread pops the alerts, does the file work that belongs to them and posts each
 * result to the UI thread, where Dispatch first updates the torrent's handle and then wakes
 * whoever waits for that kind of event and that key. A caller therefore registers its wait with
 * Expect before it asks the engine for anything. Torrents are known by a key made from their
 * hashes, which has to stay the same while magnet metadata adds hashes. Engine starts the session
 * on first use; ShutdownAsync or the destructor ends it.
 */
#include "core/torrent/TorrentService.h"

#include "core/engine/http/CappedSink.h"
#include "core/engine/http/HttpClient.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/engine/BlankText.h"
#include "core/engine/EngineContext.h"
#include "core/engine/UiThread.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/torrent/IpFilter.h"
#include "core/torrent/TorrentEngine.h"
#include "core/torrent/TorrentMetaNative.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtDebug>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <set>
#include <net/if.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Tarnfetch::Core {

using namespace TorrentEngine;

namespace {

// Each wait's timer starts when the wait is registered, and shut-down registers all of them before
// it awaits the first. The bounds therefore do not add up: ten torrents that never answer cost
// about 8 seconds together, not 80.
constexpr auto ShutdownStopBound = std::chrono::seconds(8);
constexpr auto ShutdownSaveBound = std::chrono::seconds(10);
// How long AddAsync waits for a metadata fetch of the same torrent to leave the engine. After that
// the add goes ahead, and the engine itself answers whether the torrent is still there.
constexpr auto PendingMetadataBound = std::chrono::seconds(10);
constexpr int ShutdownDrainTurns = 5000;  // about 5 s
// 64 << 20 is 67,108,864 bytes. The checks use a strict "less than", so a file of exactly this
// size is already ignored; the bound covers resume files and the saved DHT state alike.
constexpr qint64 MaxResumeFileBytes = 64 << 20;
const char* const DhtStateFile = "/dht.state";

// With metadata at hand the hashes come from it, since a magnet link may have named only one of
// the two. The result refers into p: copy it before p is moved from, as AddAsync does.
const lt::info_hash_t& HashesOfParams(const lt::add_torrent_params& p)
{
    return p.ti ? p.ti->info_hashes() : p.info_hashes;
}

// One torrent when any hash both name is the same.
bool SameTorrent(const lt::info_hash_t& a, const lt::info_hash_t& b)
{
    // Only hashes of the same kind are compared. A torrent known by v1 alone and one known by v2
    // alone do not match here, even when the metadata would show them to be one; a hybrid matches
    // either of them.
    return (a.has_v1() && b.has_v1() && a.v1 == b.v1) || (a.has_v2() && b.has_v2() && a.v2 == b.v2);
}

// Makes the written files durable before a resume file that counts them.
void SyncFiles(const lt::add_torrent_params& p)
{
    // Without metadata there is no file list, so there is nothing to sync.
    if (!p.ti || !p.ti->is_valid()) return;
    const lt::file_storage& fs = p.ti->files();
    if (fs.num_files() > 64) {
        // One call for the whole file system: thousands of small files synced one
        // by one held up every other torrent's alerts for many seconds.
        const int dir = ::open(p.save_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // When the folder cannot be opened, the code falls through to the file-by-file way below,
        // slow as it is, rather than leaving the files unsynced.
        if (dir >= 0) {
            ::syncfs(dir);
            ::close(dir);
            return;
        }
    }
    ForEachUserFile(fs, [&](lt::file_index_t i) {
        const auto renamed = p.renamed_files.find(i);
        // Renames are kept relative to the save folder. A file renamed to "New/a.txt" must be
        // looked up there, because the path in the metadata still has the old name.
        const std::string path =
            renamed == p.renamed_files.end() ? fs.file_path(i, p.save_path) : p.save_path + '/' + renamed->second;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // Leaves the lambda for this file only; the others are still synced. A file may well not
        // exist yet, for example one the user skipped.
        if (fd < 0) return;
        ::fdatasync(fd);
        ::close(fd);
    });
}

// Adds to p the trackers, peers and web seeds of from that it lacks.
void AddSources(lt::add_torrent_params& p, const lt::add_torrent_params& from)
{
    // Trackers and tiers are parallel lists, but the tier list may be shorter. It is filled up
    // with 0 first, or the tiers appended below would land on the wrong trackers.
    p.tracker_tiers.resize(p.trackers.size(), 0);
    // New trackers go behind all present ones, each in a tier of its own. With tiers 0 and 1 in
    // use, the next two get 2 and 3; with no tracker at all the start at -1 gives the first one
    // tier 0.
    int tier = p.tracker_tiers.empty() ? -1 : *std::max_element(p.tracker_tiers.begin(), p.tracker_tiers.end());
    for (size_t i = 0; i < from.trackers.size(); ++i) {
        if (std::find(p.trackers.begin(), p.trackers.end(), from.trackers[i]) != p.trackers.end()) continue;
        p.trackers.push_back(from.trackers[i]);
        p.tracker_tiers.push_back(++tier);
    }
    for (const auto& peer : from.peers)
        if (std::find(p.peers.begin(), p.peers.end(), peer) == p.peers.end()) p.peers.push_back(peer);
    for (const std::string& seed : from.url_seeds)
        if (std::find(p.url_seeds.begin(), p.url_seeds.end(), seed) == p.url_seeds.end()) p.url_seeds.push_back(seed);
}

// Runs on the pump thread. The sync comes first, so that after a power cut the resume file does
// not count pieces that never reached the disk. What is thrown here is caught in HandleAlert and
// travels on as a failed event.
void WriteResumeFile(const lt::add_torrent_params& p, const QString& key)
{
    SyncFiles(p);
    const std::vector<char> buf = lt::write_resume_data_buf(p);
    AppPaths::WriteAtomic(TorrentService::ResumeFilePath(key), QByteArray(buf.data(), qsizetype(buf.size())));
}

} // namespace

// The engine and its alert pump. The pump thread is the only one that pops
// alerts; the engine's notify callback only wakes it.
struct TorrentService::EngineBox {
    std::unique_ptr<lt::session> Session;
    std::mutex Mutex;
    std::condition_variable_any Wake;
    // Guarded by Mutex. The engine's callback sets it and the pump clears it, so a notification
    // that comes while the pump is busy is remembered and not lost.
    bool Pending = false;
    // Declared last and so destroyed first: the destructor of a jthread asks it to stop and joins
    // it, while the session, the mutex and the condition variable it uses still exist.
    std::jthread Pump;
};

// Unlike Engine, this never starts a session. It is meant for code that has just come back from a
// co_await, during which a shut-down may have ended the engine. For the same reason the reference
// should not be kept across another co_await.
lt::session& TorrentService::LiveEngine()
{
    if (!m_engine || m_closing) throw OperationCanceled();
    return *m_engine->Session;
}

// The key a torrent was filed under, for its whole life.
QString TorrentService::StableKey(const lt::info_hash_t& hashes) const
{
    // A hybrid torrent could be filed under either hash. If a link named only the v2 hash, the
    // torrent was filed under that, and it must stay there once the metadata reveals the v1 hash
    // too; otherwise its waiters, its handle and its resume file would no longer be found.
    if (hashes.has_v1() && hashes.has_v2()) {
        const QString v2 = HashKeyOf(lt::info_hash_t(hashes.v2));
        std::lock_guard lock(m_v2KeysMutex);
        if (m_v2Keys.contains(v2)) return v2;
    }
    return KeyOf(hashes);
}

QString TorrentService::KeyOfParams(const lt::add_torrent_params& p) const { return StableKey(HashesOfParams(p)); }

// The key recorded when the torrent was added comes first, because the hashes of a handle can grow
// when metadata arrives. Working it out from the hashes is only the way for a handle that has no
// record.
QString TorrentService::KeyOfHandle(const lt::torrent_handle& h) const
{
    {
        std::lock_guard lock(m_v2KeysMutex);
        if (const auto it = m_keyOfHandle.find(h); it != m_keyOfHandle.end()) return it->second;
    }
    return StableKey(h.info_hashes());
}

// Picks the key before a torrent is added. Say a hybrid .torrent is loaded and the record's hash
// is its v2 hash in lower case: the comparison ignores case, so the v2 key is returned, in the
// spelling of HashKeyOf and not of the record. Without such a record the choice is left to
// StableKey.
QString TorrentService::KeyFor(const lt::add_torrent_params& p, const Text& kept) const
{
    const lt::info_hash_t& h = HashesOfParams(p);
    // The v2 hash when that is all the link named, or when the item has kept it as its key since.
    if (h.has_v2()) {
        const QString v2 = HashKeyOf(lt::info_hash_t(h.v2));
        if (!h.has_v1() || (kept && kept->compare(v2, Qt::CaseInsensitive) == 0)) return v2;
    }
    return StableKey(h);
}

// Files the torrent under its v2 hash, for the pump thread too, when that is its key.
void TorrentService::KeepV2Key(const lt::add_torrent_params& p, const QString& key)
{
    // Must run before async_add_torrent. The pump works out the key of the added alert by itself;
    // if it did not know about the v2 choice by then, it could post the event under the v1 key
    // while the caller waits under the v2 key until it times out.
    const lt::info_hash_t& h = HashesOfParams(p);
    if (!h.has_v2() || HashKeyOf(lt::info_hash_t(h.v2)) != key) return;
    std::lock_guard lock(m_v2KeysMutex);
    m_v2Keys.insert(key);
}

void TorrentService::Abandon(const QString& key, const lt::info_hash_t& hashes)
{
    // Used when an add got no answer in time. A key that has a live handle belongs to an item and
    // is left alone.
    if (!m_engine || m_closing || Find(key)) return;
    {
        // Taken out only to be added again later: its resume file stays.
        std::lock_guard lock(m_renewingMutex);
        m_renewing.insert(key);
    }
    // From here on Dispatch treats events of this key as those of an unwanted torrent. Both marks
    // are set before the removal is asked for, because the pump may see the removed alert at once
    // and would then delete the resume file.
    m_abandoned.insert(key);
    const lt::torrent_handle h = m_engine->Session->find_torrent(hashes.get_best());
    // Not there yet: removed as it arrives (Dispatch).
    if (h.is_valid()) m_engine->Session->remove_torrent(h);
}

QCoro::Task<> TorrentService::AfterAbandonedAsync(const QString& key)
{
    // A new add under the same key has to wait until the abandoned one is gone, or its events
    // would be taken for those of the old one. The wait is bounded, so the caller may get a
    // TimeoutError from here.
    if (!m_abandoned.contains(key)) co_return;
    co_await Wait(Expect(EventKind::Abandoned, key, m_callBound));
}

void TorrentService::ForgetV2Key(const QString& key)
{
    std::lock_guard lock(m_v2KeysMutex);
    m_v2Keys.erase(key);
}

void TorrentService::Post(Event e)
{
    // The service may be gone when the UI thread gets to it.
    PostToUiThread([self = weak_from_this(), e = std::move(e)]() mutable {
        if (auto s = self.lock()) s->Dispatch(std::move(e));
    });
}

// Runs on the pump thread. An alert is valid only until the next pop, so whatever the UI thread
// needs is copied or moved into the Event. Files are written or deleted before the event is
// posted: whoever is woken by it finds the disk already up to date.
void TorrentService::HandleAlert(lt::alert* a)
{
    const auto torrentEvent = [this](EventKind kind, const lt::torrent_alert* ta) {
        Event e;
        e.Kind = kind;
        e.Handle = ta->handle;
        e.Key = KeyOfHandle(ta->handle);
        return e;
    };
    // One alert carries the states of many torrents, so the event has no key of its own; Dispatch
    // works out a key for each status.
    if (auto* su = lt::alert_cast<lt::state_update_alert>(a)) {
        Event e;
        e.Kind = EventKind::Statuses;
        e.Statuses = su->status;
        Post(std::move(e));
    } else if (auto* sr = lt::alert_cast<lt::save_resume_data_alert>(a)) {
        Event e = torrentEvent(EventKind::ResumeSaved, sr);
        // A failed write marks the event but does not drop the data. RenewAsync needs only the
        // parameters in Resume and can go on, while a caller that needs the file looks at Failed.
        try {
            WriteResumeFile(sr->params, e.Key);
        } catch (const std::exception& ex) {
            e.Failed = true;
            e.Message = QString::fromUtf8(ex.what());
        }
        // Nothing reads the alert after this.
        e.Resume = std::make_shared<const lt::add_torrent_params>(std::move(sr->params));
        Post(std::move(e));
    } else if (auto* sf = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
        Event e = torrentEvent(EventKind::ResumeSaved, sf);
        // "Not modified" is an answer, not a failure: the file on disk is still right. The event
        // then has neither Resume nor Failed set, which Dispatch uses to tell the two kinds of
        // wait apart.
        e.Failed = sf->error != lt::errors::resume_data_not_modified;
        e.Message = QString::fromStdString(sf->error.message());
        Post(std::move(e));
    } else if (auto* ad = lt::alert_cast<lt::add_torrent_alert>(a)) {
        Event e;
        e.Kind = EventKind::Added;
        e.Handle = ad->handle;
        // Taken from the parameters, since a failed add has no usable handle and a new handle has
        // no recorded key yet.
        e.Key = KeyOfParams(ad->params);
        e.Failed = bool(ad->error);
        e.Duplicate = ad->error == lt::errors::duplicate_torrent;
        e.Message = QString::fromStdString(ad->error.message());
        if (!e.Failed && ad->handle.is_valid()) {
            {
                std::lock_guard lock(m_v2KeysMutex);
                // Recorded before the event is posted, so that later alerts of this handle resolve
                // to the same key whatever hashes it learns.
                m_keyOfHandle[ad->handle] = e.Key;
            }
            // The handle's own copy of the metadata (a resume file may carry it).
            e.Info = ad->handle.torrent_file();
            if (!e.Info) e.Info = ad->params.ti;
            // What a resume file restored, so that no one assumes the default.
            if (e.Info) e.Priorities = ad->handle.get_file_priorities();
        }
        Post(std::move(e));
    } else if (auto* tp = lt::alert_cast<lt::torrent_paused_alert>(a)) {
        Post(torrentEvent(EventKind::Paused, tp));
    } else if (auto* tr = lt::alert_cast<lt::torrent_resumed_alert>(a)) {
        Post(torrentEvent(EventKind::Resumed, tr));
    } else if (auto* rm = lt::alert_cast<lt::torrent_removed_alert>(a)) {
        Event e;
        e.Kind = EventKind::Removed;
        {
            // Two torrents may share a hash for a moment (magnet links of one torrent, one
            // naming its v1 hash, the other its v2): the key it was added under tells them apart.
            std::lock_guard lock(m_v2KeysMutex);
            const auto it = m_keyOfHandle.find(rm->handle);
            e.Key = it != m_keyOfHandle.end() ? it->second : StableKey(rm->info_hashes);
            if (it != m_keyOfHandle.end()) m_keyOfHandle.erase(it);
        }
        // RenewAsync and Abandon take a torrent out while its resume file and its key are still
        // wanted, and mark it for that. For any other removal both go now, before the event is
        // posted, so that whoever awaits it can add the torrent again without picking up old
        // state.
        if (!Renewing(e.Key)) {
            // After any resume file the torrent wrote, so nothing brings it back.
            QFile::remove(TorrentService::ResumeFilePath(e.Key));
            ForgetV2Key(e.Key);
        }
        Post(std::move(e));
    } else if (auto* md = lt::alert_cast<lt::metadata_received_alert>(a)) {
        Event e = torrentEvent(EventKind::Metadata, md);
        e.Info = md->handle.torrent_file();
        e.Priorities = md->handle.get_file_priorities();
        // Puts the metadata into the resume file straight away. When a magnet link is added again
        // after a restart, AddAsync reads it from there and need not ask the peers for it.
        md->handle.save_resume_data(lt::torrent_handle::only_if_modified | lt::torrent_handle::save_info_dict);
        Post(std::move(e));
    } else if (auto* mf = lt::alert_cast<lt::metadata_failed_alert>(a)) {
        Event e = torrentEvent(EventKind::Metadata, mf);
        e.Failed = true;
        e.Message = QString::fromStdString(mf->error.message());
        Post(std::move(e));
    } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
        Event e = torrentEvent(EventKind::Error, te);
        e.Message = QString::fromStdString(te->error.message());
        // Kept apart from other errors because Dispatch first gives the handle a chance to check
        // its data again before it shows this one.
        e.InconsistentHashes = te->error == lt::errors::torrent_inconsistent_hashes;
        if (te->filename() && *te->filename()) e.Message += QStringLiteral(": ") + QString::fromUtf8(te->filename());
        Post(std::move(e));
    } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        // The engine leaves its status without an error here and only stops
        // writing: the torrent would sit at 0 B/s for ever.
        Event e = torrentEvent(EventKind::FileError, fe);
        e.Message = QString::fromStdString(fe->error.message()) + QStringLiteral(": ") + QString::fromUtf8(fe->filename());
        // The number is passed on only when it is a system errno. Error numbers of other
        // categories count differently and could by chance equal ENOSPC, which Dispatch would show
        // as a full disk.
        if (fe->error.category() == boost::system::generic_category() ||
            fe->error.category() == boost::system::system_category())
            e.Code = fe->error.value();
        Post(std::move(e));
    } else if (auto* sm = lt::alert_cast<lt::storage_moved_alert>(a)) {
        Event e = torrentEvent(EventKind::Moved, sm);
        e.Path = QString::fromUtf8(sm->storage_path());
        // The resume data names the save folder, so it is written again after a move; otherwise
        // the file on disk would keep the old place.
        sm->handle.save_resume_data(lt::torrent_handle::only_if_modified | lt::torrent_handle::save_info_dict);
        Post(std::move(e));
    } else if (auto* smf = lt::alert_cast<lt::storage_moved_failed_alert>(a)) {
        Event e = torrentEvent(EventKind::Moved, smf);
        e.Failed = true;
        e.Message = QString::fromStdString(smf->error.message());
        if (smf->file_path() && *smf->file_path())
            e.Message += QStringLiteral(": ") + QString::fromUtf8(smf->file_path());
        Post(std::move(e));
    } else if (auto* fin = lt::alert_cast<lt::torrent_finished_alert>(a)) {
        // Written at once, so that a crash soon after the end does not cost a new check of the
        // finished download.
        fin->handle.save_resume_data(lt::torrent_handle::only_if_modified | lt::torrent_handle::save_info_dict);
        Post(torrentEvent(EventKind::Finished, fin));
    } else if (auto* fp = lt::alert_cast<lt::file_prio_alert>(a)) {
        // The engine merges quick successive changes into fewer alerts: what
        // counts is the priorities it holds now, not how many alerts came.
        Event e = torrentEvent(EventKind::FilePriorities, fp);
        e.Priorities = fp->handle.get_file_priorities();
        Post(std::move(e));
    } else if (auto* tc = lt::alert_cast<lt::torrent_conflict_alert>(a)) {
        // Two torrents turned out to be one (the engine stops both): each learns the other's key.
        Event e = torrentEvent(EventKind::Conflict, tc);
        // In this event Path holds the key of the other torrent, not a path on disk.
        e.Path = KeyOfHandle(tc->conflicting_torrent);
        Post(std::move(e));
    } else if (auto* cf = lt::alert_cast<lt::cache_flushed_alert>(a)) {
        Post(torrentEvent(EventKind::CacheFlushed, cf));
    } else if (auto* ck = lt::alert_cast<lt::torrent_checked_alert>(a)) {
        Post(torrentEvent(EventKind::Checked, ck));
    } else if (auto* ls = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
        // Sockets of other kinds are reported as well; only the TCP one sets the port. The pump
        // writes it while other threads may read it, hence the store.
        if (ls->socket_type == lt::socket_type_t::tcp) m_listenPort.store(ls->port);
    } else if (auto* lf = lt::alert_cast<lt::listen_failed_alert>(a)) {
        qWarning("torrent: cannot listen on %s: %s", lf->listen_interface(), lf->error.message().c_str());
    }
}

void TorrentService::PumpLoop(std::stop_token stop, EngineBox* box)
{
    std::vector<lt::alert*> alerts;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(box->Mutex);
            box->Wake.wait(lock, stop, [box] { return box->Pending; });
            // Cleared before the alerts are popped, not after. An alert that arrives during or
            // after the pop sets it again and brings one more round; cleared afterwards, that
            // notification would be wiped out.
            box->Pending = false;
        }
        // The wait also returns when a stop is asked for, with or without alerts pending.
        if (stop.stop_requested()) break;
        box->Session->pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            // Caught for each alert: one that cannot be handled costs only itself. An exception
            // leaving the thread function would end the whole program.
            try {
                HandleAlert(a);
            } catch (const std::exception& ex) {
                qWarning("torrent: alert %s: %s", a->what(), ex.what());
            }
        }
    }
}

void TorrentService::FireWaiters(EventKind kind, const QString& key, const Event& e)
{
    // One event ends every wait for its kind and key. The waiters leave the map before any of them
    // is fired, so the map is settled by then. A waiter that timed out earlier may still be among
    // them; Fire ignores it because it already has its outcome.
    auto [first, last] = m_waiters.equal_range({int(kind), key});
    std::vector<std::shared_ptr<Waiter>> fired;
    for (auto it = first; it != last;) {
        fired.push_back(it->second);
        it = m_waiters.erase(it);
    }
    for (auto& w : fired) w->Fire(e);
}

void TorrentService::FailAllWaits()
{
    // The map is emptied first and the old content walked through, so nothing can change it under
    // the loop.
    for (auto& [slot, w] : std::exchange(m_waiters, {})) w->Fail(std::make_exception_ptr(OperationCanceled()));
}

// Runs on the UI thread. The handle is brought up to date before the waiters are fired, so that a
// coroutine woken by an event finds the state the event describes.
void TorrentService::Dispatch(Event e)
{
    if (e.Kind == EventKind::Statuses) {
        for (const lt::torrent_status& s : e.Statuses) {
            // A metadata fetch has no handle here, and the map holds only weak references, so a
            // status may belong to nothing that is still in use. It is skipped then.
            const auto it = m_handles.find(KeyOfHandle(s.handle));
            if (it == m_handles.end()) continue;
            if (auto h = it->second.lock()) h->UpdateStatus(s);
        }
        return;
    }
    if (m_abandoned.contains(e.Key)) {
        // The answer to an add whose caller gave up. The torrent is taken out again and the event
        // goes no further; the key stays abandoned until the removal is confirmed.
        if (e.Kind == EventKind::Added && !e.Failed && m_engine) {
            // Abandon may have removed it already, when it was there in time.
            if (e.Handle.is_valid()) m_engine->Session->remove_torrent(e.Handle);
            return;
        }
        // The story ends either with the removal or with an add that failed after all, since then
        // there is nothing to remove. Only now may the renewing mark go: the pump has already
        // dealt with the removal and left the resume file in place.
        if (e.Kind == EventKind::Removed || (e.Kind == EventKind::Added && e.Failed)) {
            m_abandoned.erase(e.Key);
            {
                std::lock_guard lock(m_renewingMutex);
                m_renewing.erase(e.Key);
            }
            FireWaiters(EventKind::Abandoned, e.Key, e);
            if (e.Kind == EventKind::Removed) return;
        }
    }
    if (e.Kind == EventKind::Conflict) {
        // Goes through the pair in both orders, so it makes no difference for which of the two
        // torrents the engine raised the alert.
        for (const auto& [mine, other] : {std::pair{e.Key, e.Path}, std::pair{e.Path, e.Key}}) {
            if (const TorrentHandlePtr h = Find(mine)) h->ConflictWith = other;
            // A metadata fetch of either ends here.
            Event failed;
            failed.Kind = EventKind::Metadata;
            failed.Key = mine;
            failed.Failed = true;
            failed.Message = L::F("This torrent is already in the list: {0}", other);
            FireWaiters(EventKind::Metadata, mine, failed);
        }
        return;
    }
    TorrentHandlePtr handle;
    // The shared pointer keeps the handle alive through the switch, even where its entry is erased
    // from the map.
    if (const auto it = m_handles.find(e.Key); it != m_handles.end()) handle = it->second.lock();
    if (handle) {
        switch (e.Kind) {
        case EventKind::Metadata:
            if (!e.Failed) handle->SetMetadata(e.Info, e.Priorities);
            break;
        case EventKind::Error:
            // For inconsistent hashes the handle is asked first; when it starts a new check, no
            // error is set. Every other error, and one the handle declines to check again, goes
            // straight to SetError.
            if (!e.InconsistentHashes || !handle->RecheckAfterInconsistentHashes()) handle->SetError(e.Message);
            break;
        case EventKind::FileError:
            // A used-up quota is shown like a full disk, since both stop writing for lack of room.
            // The folder is added because downloads may lie on different disks.
            if (e.Code == ENOSPC || e.Code == EDQUOT)
                handle->SetFileError(L::T("The disk is full.") + QStringLiteral(" (") + handle->SaveFolder() +
                                     QLatin1Char(')'));
            else
                handle->SetFileError(e.Message);
            break;
        case EventKind::Paused: handle->SetPaused(true); break;
        case EventKind::Resumed: handle->SetPaused(false); break;
        case EventKind::FilePriorities: handle->PrioritiesApplied(e.Priorities); break;
        case EventKind::Removed:
            // In a renewal the removal is only half the way: the same handle object goes on with
            // the torrent that is added next, so it must neither be marked as removed nor leave
            // the map.
            if (Renewing(e.Key)) break;
            handle->Removed = true;
            m_handles.erase(e.Key);
            break;
        default: break;
        }
    }
    FireWaiters(e.Kind, e.Key, e);
    // "Not modified" answers carry no data and end no wait for it.
    if (e.Kind == EventKind::ResumeSaved && (e.Resume || e.Failed)) FireWaiters(EventKind::ResumeData, e.Key, e);
}

namespace {

lt::ip_filter BuildPeerClassFilter()
{
    // Limits apply to LAN and loopback peers as well: the local ranges get
    // the global class too, so the session's rate limits cover them.
    using lt::make_address;
    const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    const std::uint32_t local = 1u << static_cast<std::uint32_t>(lt::session::local_peer_class_id);
    lt::ip_filter f;
    f.add_rule(make_address("0.0.0.0"), make_address("255.255.255.255"), global);
    f.add_rule(make_address("::"), make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    const std::pair<const char*, const char*> localRanges[] = {
        {"10.0.0.0", "10.255.255.255"},   {"172.16.0.0", "172.31.255.255"}, {"192.168.0.0", "192.168.255.255"},
        {"169.254.0.0", "169.254.255.255"}, {"127.0.0.0", "127.255.255.255"}, {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::1", "::1"},
    };
    for (const auto& [a, b] : localRanges) f.add_rule(make_address(a), make_address(b), global | local);
    return f;
}

// Both ends of a range are blocked too. Each range is added a second time in its IPv4-mapped IPv6
// form, because a peer that comes in over an IPv6 socket can show up as ::ffff:a.b.c.d and would
// pass a filter of plain IPv4 rules.
lt::ip_filter BuildBlockFilter(const std::vector<IpFilter::IpRange>& ranges)
{
    lt::ip_filter f;
    for (const auto& r : ranges) {
        const lt::address_v4 a(r.Start);
        const lt::address_v4 b(r.End);
        f.add_rule(a, b, lt::ip_filter::blocked);
        f.add_rule(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a),
                   boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, b), lt::ip_filter::blocked);
    }
    return f;
}


// What the tracker-list link answered.
struct ListOutcome {
    // Status and Body are separate since they lead to different results: a 2xx status without a
    // body means that the list was cut off or too large.
    int Status = 0;
    std::optional<QByteArray> Body;
};

// ParseTrackerList accepts such links, so they count in the numbers it gives; they are left out
// here, just before trackers go to the engine.
bool TrackerUsable(const QString& link)
{
    // libtorrent 2.0 speaks no WebSocket trackers.
    return !link.startsWith(QLatin1StringView("ws:"), Qt::CaseInsensitive) &&
           !link.startsWith(QLatin1StringView("wss:"), Qt::CaseInsensitive);
}

// Accepts digits only: no sign, no spaces, no more than 19 characters, and no value beyond the
// range of qint64. Anything else gives no value rather than a cut one.
std::optional<qint64> ParseDecimal(QStringView text)
{
    if (text.isEmpty() || text.size() > 19) return std::nullopt;
    qint64 v = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        const int d = c.unicode() - u'0';
        // Tests for overflow before it can happen. For 9223372036854775808 the last digit is 8 and
        // v is 922337203685477580, while (LLONG_MAX - 8) / 10 is 922337203685477579, so the text
        // is refused. With 7 as the last digit the bound is 922337203685477580 and the largest
        // value still passes.
        if (v > (LLONG_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

} // namespace

// ---- events and waits -------------------------------------------------

void Waiter::Fire(Event event)
{
    // The first outcome wins. A wait can be ended by its event, its timer, a cancel or the
    // shut-down, and those that come later find m_done set and change nothing.
    if (m_done) return;
    m_done = true;
    m_event = std::move(event);
    Wake();
}

void Waiter::Fail(std::exception_ptr error)
{
    if (m_done) return;
    m_done = true;
    m_error = std::move(error);
    Wake();
}

void Waiter::Suspend(std::coroutine_handle<> h)
{
    // The counter is shared by the service's waiters and tells how many coroutines are suspended
    // on one. ShutdownAsync uses it to see when all of them have run on.
    m_waiting = h;
    ++*m_parked;
}

void Waiter::Wake()
{
    // A waiter may be fired before anyone awaits it, as when several are registered and then
    // awaited in turn. There is nothing to resume then; the outcome stays until Take fetches it.
    if (!m_waiting) return;
    auto h = std::exchange(m_waiting, {});
    // Resumed from the event loop, never from inside the dispatch that fired it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [h, parked = m_parked] {
            // Counted down only here, when the coroutine really runs again, so a wake-up that is
            // still queued keeps the shut-down waiting. The lambda holds the counter and not the
            // waiter, which the coroutine may release as it runs.
            --*parked;
            h.resume();
        },
        Qt::QueuedConnection);
}

Event Waiter::Take()
{
    // A failure comes out as an exception at the co_await. The event is moved out, so the result
    // can be taken once.
    if (m_error) std::rethrow_exception(m_error);
    return std::move(m_event);
}

// Call this before the engine call whose answer is awaited, and co_await the result afterwards.
// The waiter is filed under kind and key; without a bound it waits until its event, a cancel or
// the shut-down. During closing it comes back already failed, so that callers have just one way to
// learn of it.
std::shared_ptr<Waiter> TorrentService::Expect(EventKind kind, const QString& key,
                                              std::optional<std::chrono::milliseconds> bound)
{
    auto w = std::make_shared<Waiter>(m_parked);
    if (m_closing) {
        w->Fail(std::make_exception_ptr(OperationCanceled()));
        return w;
    }
    m_waiters.emplace(std::pair{int(kind), key}, w);
    if (bound) {
        // The timer is not stopped when the event comes first. It holds the waiter, and its late
        // Fail meets an outcome that is already set.
        QTimer::singleShot(*bound, QCoreApplication::instance(), [w] {
            w->Fail(std::make_exception_ptr(TimeoutError(L::T("The BitTorrent engine did not answer in time."))));
        });
    }
    return w;
}

// ---- the engine -------------------------------------------------------

QString TorrentService::KeyOf(const lt::info_hash_t& hashes)
{
    return HashKeyOf(hashes);
}

QString MagnetLink::KeyText() const { return TorrentService::KeyOf(Params.info_hashes); }

QString TorrentService::ResumeFilePath(const QString& key)
{
    // In upper case, so that a key from a record in other letter case leads to the same file.
    return AppPaths::TorrentCacheDir() + QLatin1Char('/') + key.toUpper() + QStringLiteral(".fastresume");
}

// One service for each context, made on first use; the mutex keeps two callers from making two. It
// has to be held by a shared_ptr, as its coroutines and posted events rely on shared_from_this and
// weak_from_this. No session is started yet.
TorrentService& TorrentService::Of(EngineContext& engine)
{
    std::lock_guard guard(engine.m_torrentsMutex);
    if (!engine.m_torrents) {
        const auto clock = engine.Clock.UtcNow;
        engine.m_torrents = std::make_shared<TorrentService>(
            engine.Client, clock ? clock : std::function<DateTime()>([] { return DateTime::UtcNow(); }),
            engine.TorrentLocalAddress);
    }
    return *engine.m_torrents;
}

TorrentService::TorrentService(HttpClient client, std::function<DateTime()> utcNow, std::optional<QString> localOnly)
    : m_client(std::move(client)), m_utcNow(std::move(utcNow)), m_localOnly(std::move(localOnly))
{
}

TorrentService::~TorrentService() { EndNow(); }

// Starts the session on the first call and returns the running one after that. It throws during
// closing, so that a late caller cannot bring up a new engine in the middle of a shut-down.
lt::session& TorrentService::Engine()
{
    if (m_closing) throw OperationCanceled();
    if (m_engine) return *m_engine->Session;
    QDir().mkpath(AppPaths::TorrentCacheDir());

    lt::session_params params;
    QFile dht(AppPaths::TorrentCacheDir() + QLatin1StringView(DhtStateFile));
    if (dht.open(QIODevice::ReadOnly) && dht.size() < MaxResumeFileBytes) {
        const QByteArray bytes = dht.readAll();
        try {
            // Only the DHT state is read back, which lets the node rejoin the network without
            // starting from nothing. A damaged file just means a fresh start, and the settings
            // always come from BuildSettings below.
            params = lt::read_session_params({bytes.constData(), bytes.size()}, lt::session::save_dht_state);
        } catch (const std::exception&) {
            params = {};
        }
    }
    params.settings = BuildSettings();

    auto box = std::make_unique<EngineBox>();
    box->Session = std::make_unique<lt::session>(std::move(params));
    box->Session->set_peer_class_filter(BuildPeerClassFilter());
    EngineBox* raw = box.get();
    // Called from the engine's own threads, where the session must not be called back. It
    // therefore only sets the flag and wakes the pump, which does the popping.
    box->Session->set_alert_notify([raw] {
        std::lock_guard lock(raw->Mutex);
        raw->Pending = true;
        raw->Wake.notify_one();
    });
    box->Pump = std::jthread([this, raw](std::stop_token stop) { PumpLoop(std::move(stop), raw); });
    m_engine = std::move(box);
    // A new session has no filter. Forgetting the one applied to the previous session makes
    // ApplyIpFilter set it even when the table has not changed.
    m_appliedFilter.reset();
    ApplyIpFilter();
    return *m_engine->Session;
}

// Only asks. The answer comes later as a Statuses event and reaches the handles through Dispatch.
// Without an engine nothing happens; a heartbeat alone does not start one.
void TorrentService::PostUpdates()
{
    if (m_engine) m_engine->Session->post_torrent_updates();
}

void TorrentService::SaveAllResumeData()
{
    for (const auto& [key, weak] : m_handles)
        if (auto h = weak.lock()) h->SaveResume();
}

// Null means either an unknown key or one whose handle has been released, since the map holds weak
// references. The letter case of the key does not matter.
TorrentHandlePtr TorrentService::Find(const QString& key) const
{
    const auto it = m_handles.find(key.toUpper());
    return it == m_handles.end() ? nullptr : it->second.lock();
}

void TorrentService::ApplyIpFilter()
{
    const IpFilter::Table table = m_ipFilter.Ranges();
    const QString problem = m_ipFilter.LastError();
    if (!problem.isEmpty() && problem != m_loggedFilterProblem)
        qWarning("torrent: the IP filter list could not be read, nothing is blocked: %s", qUtf8Printable(problem));
    // Remembered so that a lasting problem is logged once and not on every call. When the list can
    // be read again this becomes empty, and the same problem would be logged anew.
    m_loggedFilterProblem = problem;
    // Without an engine there is nothing to set yet; Engine calls this again after starting the
    // session. A table the session already has is not built a second time, which counts with long
    // lists.
    if (!m_engine || table == m_appliedFilter) return;
    m_appliedFilter = table;
    m_engine->Session->set_ip_filter(BuildBlockFilter(*table));
}

// ---- settings ---------------------------------------------------------

QCoro::Task<> TorrentService::ApplySettingsAsync(const AppSettings& settings)
{
    m_settings = settings;
    // Widened to 64 bits before the multiplication: 4,000,000 KB/s is 4,096,000,000 bytes, more
    // than a 32-bit int holds. BuildSettings cuts the value to INT_MAX for the engine.
    m_downloadLimitBytes = qint64(settings.EffectiveDownloadLimitKBps()) * 1024;
    m_uploadLimitBytes = qint64(settings.EffectiveUploadLimitKBps()) * 1024;
    if (settings.IpFilterEnabled && settings.IpFilterPath && !settings.IpFilterPath->trimmed().isEmpty())
        m_ipFilter.Load(*settings.IpFilterPath, false);
    else
        m_ipFilter.Clear();
    ApplyIpFilter();
    // A running session takes the new settings at once. Otherwise the copy in m_settings is
    // enough, as Engine builds its settings from it when it starts.
    if (m_engine) m_engine->Session->apply_settings(BuildSettings());
    co_return;
}

// Takes either an address or the name of an interface, and gives back an address. A literal IPv4
// or IPv6 address is returned as it is, without a look at whether this machine has it; for a name,
// the first IPv4 address of that interface is used.
std::optional<QString> TorrentService::ResolveBindAddress(const Text& value)
{
    if (!value || value->trimmed().isEmpty()) return std::nullopt;
    const QByteArray literal = value->trimmed().toLatin1();
    in_addr a4 {};
    in6_addr a6 {};
    if (::inet_pton(AF_INET, literal.constData(), &a4) == 1 || ::inet_pton(AF_INET6, literal.constData(), &a6) == 1)
        return QString::fromLatin1(literal);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<QString> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An entry may have no address at all, so the pointer is tested before its family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (QString::fromLocal8Bit(i->ifa_name).compare(*value, Qt::CaseInsensitive) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = QString::fromLatin1(text);
    }
    ::freeifaddrs(list);
    return found;
}

lt::settings_pack TorrentService::BuildSettings() const
{
    const AppSettings& s = m_settings;
    // Starts from the engine's defaults each time and not from what is in force, so an option that
    // is no longer set goes back to its default when the pack is applied.
    lt::settings_pack p = lt::default_settings();
    using SP = lt::settings_pack;
    // The cases in HandleAlert depend on these categories. Taking one out would silence some
    // alerts, and waits for their events would then end only by timing out.
    p.set_int(SP::alert_mask,
              int(static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error |
                                             lt::alert_category::storage)));
    p.set_bool(SP::enable_lsd, true);
    p.set_bool(SP::enable_upnp, true);
    p.set_bool(SP::enable_natpmp, true);
    p.set_bool(SP::enable_dht, true);
    p.set_int(SP::connections_limit, 300);
    // 0 means no limit to the engine. Larger values are cut to INT_MAX, the most this setting can
    // hold.
    p.set_int(SP::download_rate_limit, int(std::min<qint64>(m_downloadLimitBytes, INT_MAX)));
    p.set_int(SP::upload_rate_limit, int(std::min<qint64>(m_uploadLimitBytes, INT_MAX)));
    p.set_bool(SP::apply_ip_filter_to_trackers, false);
    // The engine waits this long (times the failures) before dialling a peer it
    // was connected to again; its 60 s default kept a stopped and resumed torrent
    // from its only peer for a minute or more.
    p.set_int(SP::min_reconnect_time, 2);

    const QString mode = s.TorrentEncryptionMode.value_or(QStringLiteral("prefer")).toLower();
    // Only "require" refuses plain connections. Every other value, known or not, takes the branch
    // below, which allows both.
    if (mode == QLatin1StringView("require")) {
        p.set_int(SP::out_enc_policy, SP::pe_forced);
        p.set_int(SP::in_enc_policy, SP::pe_forced);
        p.set_int(SP::allowed_enc_level, SP::pe_both);
        p.set_bool(SP::prefer_rc4, true);
    } else {
        p.set_int(SP::out_enc_policy, SP::pe_enabled);
        p.set_int(SP::in_enc_policy, SP::pe_enabled);
        p.set_int(SP::allowed_enc_level, SP::pe_both);
        p.set_bool(SP::prefer_rc4, false);
    }

    const std::optional<QString> address = ResolveBindAddress(s.TorrentBindInterface);
    // A value above 65535 is cut to it, and one of zero or less means that no port was chosen.
    int port = s.TorrentListenPort > 0 ? std::min(s.TorrentListenPort, 65535) : 0;
    const auto endpoint = [](const QString& a, int p) {
        return (a.contains(u':') ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(a).arg(p);
    };
    if (address) {
        if (port == 0) port = 55123;
        // Listening and dialling on the chosen address only, so that no traffic bypasses it.
        p.set_str(SP::listen_interfaces, endpoint(*address, port).toStdString());
        p.set_str(SP::outgoing_interfaces, address->toStdString());
    } else if (port != 0) {
        p.set_str(SP::listen_interfaces, QStringLiteral("0.0.0.0:%1,[::]:%1").arg(port).toStdString());
    }

    // Comes last because it overrides what was set above. Everything that would reach out to other
    // machines on its own is switched off. A port of 0 lets the system pick a free one, which the
    // listen alert then reports.
    if (m_localOnly) {
        // A bind address and a port the settings name still count (a loopback one, in a test).
        const QString local = address.value_or(*m_localOnly);
        const int localPort = s.TorrentListenPort > 0 ? std::min(s.TorrentListenPort, 65535) : 0;
        p.set_str(SP::listen_interfaces, endpoint(local, localPort).toStdString());
        p.set_str(SP::outgoing_interfaces, local.toStdString());
        p.set_bool(SP::enable_dht, false);
        p.set_bool(SP::enable_lsd, false);
        p.set_bool(SP::enable_upnp, false);
        p.set_bool(SP::enable_natpmp, false);
        p.set_bool(SP::enable_incoming_utp, false);
        p.set_bool(SP::enable_outgoing_utp, false);
    }
    return p;
}

int TorrentService::RateFromKBps(qint64 kbps)
{
    // The bound of 2,097,152 KB/s times 1024 is 2,147,483,648, one more than INT_MAX. One step
    // lower, 2,097,151 gives 2,147,482,624 and still fits. Zero and negative values become 0,
    // which the engine takes as no limit.
    if (kbps <= 0) return 0;
    if (kbps >= 2'097'152) return INT_MAX;
    return int(kbps * 1024);
}

TorrentSettings TorrentService::BuildTorrentSettings(const DownloadRecord* record)
{
    TorrentSettings s;
    if (record) {
        s.DownloadLimit = RateFromKBps(record->MaxDownloadKBps);
        s.UploadLimit = RateFromKBps(record->MaxUploadKBps);
    }
    return s;
}

// Every state that is not named counts as inactive, including one that is added to the enum later.
bool TorrentService::IsActive(EngineTorrentState state)
{
    switch (state) {
    case EngineTorrentState::Starting:
    case EngineTorrentState::Downloading:
    case EngineTorrentState::Seeding:
    case EngineTorrentState::Hashing:
    case EngineTorrentState::Metadata:
    case EngineTorrentState::FetchingHashes: return true;
    default: return false;
    }
}

// The engine counts from 0 to 7, the records use 0, 1, 2, 4, 8, 16 and 32. The engine's levels 2
// and 3 both become 2, so a level of 3 comes back as 2 after a round trip; the others return
// unchanged. A level above 7 is taken as the highest, a negative one as normal.
qint32 TorrentService::FromEnginePriority(int level)
{
    switch (level) {
    case 0: return 0;
    case 1: return 1;
    case 2:
    case 3: return 2;
    case 4: return 4;
    case 5: return 8;
    case 6: return 16;
    default: return level >= 7 ? 32 : 4;
    }
}

// The reverse of FromEnginePriority. A value that is not one of the steps, such as 3, becomes the
// normal level 4 rather than an error.
int TorrentService::ToEnginePriority(qint32 priority)
{
    switch (priority) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 8: return 5;
    case 16: return 6;
    case 32: return 7;
    default: return 4;
    }
}

// ---- adding and removing ----------------------------------------------

QCoro::Task<TorrentHandlePtr> TorrentService::AddAsync(DownloadRecord record)
{
    // Holds the service alive while the coroutine is suspended, since whoever called may drop its
    // own reference in the meantime.
    const auto keep = shared_from_this();
    if (record.InfoHash) {
        // The fetch has its own copy of the torrent in the engine. An add that ran beside it would
        // be refused as a duplicate, although the copy is about to go.
        const auto pending = m_pendingMetadata.find(record.InfoHash->toUpper());
        if (pending != m_pendingMetadata.end()) {
            // Only its end matters, not its outcome.
            auto done = Expect(EventKind::FetchEnded, pending->first, PendingMetadataBound);
            try {
                co_await Wait(done);
            } catch (...) {
                // Ended or timed out: the add goes on either way.
            }
        }
    }
    const TorrentSettings ts = BuildTorrentSettings(&record);
    lt::load_torrent_limits limits;
    limits.max_buffer_size = int(MaxRemoteTorrentBytes);

    lt::add_torrent_params atp;
    const QString torrentFile = record.TorrentFile.value_or(QString());
    const QFileInfo info(torrentFile);
    // The .torrent file is the first choice, as it has the metadata. When it is gone, a magnet
    // link in the record's address still serves; only when there is neither does the add fail.
    if (!torrentFile.isEmpty() && info.exists() && info.isFile()) {
        try {
            atp = lt::load_torrent_file(QFile::encodeName(torrentFile).toStdString(), limits);
        } catch (const std::exception& ex) {
            throw ArgumentError(L::F("Invalid .torrent file: {0}", QString::fromUtf8(ex.what())));
        }
    } else if (auto magnet = EnrichMagnet(ParseMagnet(record.Url.value_or(QString())), m_settings)) {
        atp = std::move(magnet->Params);
    } else {
        throw IoError(L::T("The .torrent file of this item is missing."), ENOENT);
    }
    const QString key = KeyFor(atp, record.InfoHash);

    // Our resume file, when there is one for this torrent; the record's folder wins.
    QFile resume(ResumeFilePath(key));
    if (QFileInfo(resume).isFile() && resume.size() < MaxResumeFileBytes && resume.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = resume.readAll();
        lt::error_code ec;
        lt::add_torrent_params saved = lt::read_resume_data({bytes.constData(), bytes.size()}, ec, limits);
        // A resume file that cannot be read, or that turns out to belong to another torrent, is
        // ignored, and the add goes on with what the item itself provides.
        if (!ec && SameTorrent(HashesOfParams(saved), HashesOfParams(atp))) {
            // Resume data may lack the metadata or the trackers. Both are filled in from the
            // item's own source before the saved parameters take its place.
            if (!saved.ti) saved.ti = atp.ti;
            if (saved.trackers.empty()) {
                saved.trackers = atp.trackers;
                saved.tracker_tiers = atp.tracker_tiers;
            }
            atp = std::move(saved);
        }
    }
    // The sources the user's magnet link names count however the metadata came (the add
    // dialog fetched it, a resume file holds it).
    if (const auto magnet = ParseMagnet(record.Url.value_or(QString()));
        magnet && SameTorrent(HashesOfParams(magnet->Params), HashesOfParams(atp)))
        AddSources(atp, magnet->Params);
    // The name its files are stored under: the one the item reserved (a record with its
    // .torrent copy keeps it), else what an earlier run gave the engine.
    QString top;
    // Held means that the metadata is not known yet, and with it neither the files nor their
    // names. Such a torrent is added without leave to write, and the handle is told so.
    const bool held = !atp.ti || !atp.ti->is_valid();
    if (!held) {
        const std::string name = atp.ti->name();
        if (!IsBlank(record.TorrentFile) && !IsBlank(record.FileName))
            atp.renamed_files = RenamesFor(*atp.ti, name, record.FileName->toStdString());
        // The name the files have in the folder, for display and for later moves. It is the first
        // part of the first file's path when that was renamed: "New/a.txt" gives "New"; otherwise
        // it is the torrent's own name.
        top = QString::fromStdString(name);
        const lt::file_storage& fs = atp.ti->orig_files();
        if (fs.num_files() > 0)
            if (const auto first = atp.renamed_files.find(lt::file_index_t(0)); first != atp.renamed_files.end())
                top = QString::fromStdString(first->second).section(u'/', 0, 0);
    }
    atp.save_path = QFile::encodeName(record.Folder.value_or(QString())).toStdString();
    // Resume data brings its old flags along, so each one that matters is set or cleared here. The
    // torrent starts paused and outside the engine's own queue, which could otherwise start it by
    // itself. A duplicate must be an error, or the add would return the handle of another item.
    // Without seed mode the engine does not take the data as complete unseen.
    atp.flags |= lt::torrent_flags::paused | lt::torrent_flags::duplicate_is_error;
    atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::disable_dht | lt::torrent_flags::disable_pex |
                   lt::torrent_flags::upload_mode | lt::torrent_flags::sequential_download |
                   lt::torrent_flags::seed_mode);
    // Without metadata nothing is written until the item has settled the name its files get.
    if (held) atp.flags |= lt::torrent_flags::upload_mode;
    atp.max_connections = ts.MaxConnections;
    atp.download_limit = ts.DownloadLimit;
    atp.upload_limit = ts.UploadLimit;

    // Starts the session if needed. The reference is fetched anew through LiveEngine after the
    // wait below, because the engine may have ended by then.
    Engine();
    co_await AfterAbandonedAsync(key);
    lt::session& ses = LiveEngine();
    auto added = Expect(EventKind::Added, key, m_callBound);
    KeepV2Key(atp, key);
    // A copy, since the parameters are moved into the engine on the next line and the hashes are
    // still needed when the add times out or meets a duplicate.
    const lt::info_hash_t hashes = HashesOfParams(atp);
    ses.async_add_torrent(std::move(atp));
    Event e;
    try {
        e = co_await Wait(added);
    } catch (const TimeoutError&) {
        // Not left in the engine without an item to own it: a retry would meet it as "already there".
        Abandon(key, hashes);
        throw;
    }
    if (e.Duplicate) {
        // The engine holds it already, under the other of its hashes (an item's, or a metadata fetch's).
        QString name;
        for (const lt::info_hash_t& h : {lt::info_hash_t(hashes.v1), lt::info_hash_t(hashes.v2)}) {
            // Passes over a kind of hash that this torrent does not have.
            if (h.has_v1() == h.has_v2()) continue;
            const lt::torrent_handle other = LiveEngine().find_torrent(h.get_best());
            if (!other.is_valid()) continue;
            const TorrentHandlePtr ours = Find(KeyOfHandle(other));
            name = ours ? ours->Top() : QString::fromStdString(other.status(lt::torrent_handle::query_name).name);
            break;
        }
        throw InvalidOperationError(L::F("This torrent is already in the list: {0}", name.isEmpty() ? key : name));
    }
    if (e.Failed) throw Error(e.Message);

    auto handle = std::make_shared<TorrentHandleRef>(weak_from_this(), e.Handle, key, record.Folder.value_or(QString()));
    handle->SetMetadata(e.Info, e.Priorities);
    handle->SetHeld(held);
    if (!held) handle->SetTop(top);
    // The map holds only a weak reference. The caller owns the handle, and once it is released
    // Find no longer returns it.
    m_handles[key] = handle;

    if (record.SequentialDownload) co_await ApplySequentialPickerAsync(handle, true);
    co_await ApplyCustomTrackersAsync(handle, nullptr);
    co_return handle;
}

// Removes the torrent from the engine and returns when the engine has confirmed it; by then the
// pump has deleted the resume file. With deleteData the files go as well, and partFile counts only
// when they stay.
QCoro::Task<> TorrentService::RemoveAsync(TorrentHandlePtr handle, bool deleteData, bool partFile)
{
    const auto keep = shared_from_this();
    if (!m_engine || !handle) co_return;
    // A torrent in error does nothing the engine would have to stop first.
    if (!handle->IsStopped() && handle->State() != EngineTorrentState::Error) {
        try {
            co_await handle->StopAsync();
        } catch (...) {
            // Removed either way.
        }
    }
    // The engine may have been shut down while the stop was awaited, so it is tested once more.
    if (!m_engine) co_return;
    auto removed = Expect(EventKind::Removed, handle->Key(), m_callBound);
    m_engine->Session->remove_torrent(handle->Native(), deleteData ? lt::session::delete_files
                                                        : partFile ? lt::session::delete_partfile
                                                                   : lt::remove_flags_t{});
    co_await Wait(removed);
}

bool TorrentService::Renewing(const QString& key) const
{
    std::lock_guard lock(m_renewingMutex);
    return m_renewing.contains(key);
}

// Takes the torrent out of the engine and adds it again under the same key, with its latest resume
// data and whatever change alters in it. This serves for things that can only be set when a
// torrent is added. The old native handle is dead afterwards; the caller has to go on with the
// returned one.
QCoro::Task<lt::torrent_handle> TorrentService::RenewAsync(QString key, lt::torrent_handle old,
                                                          std::function<void(lt::add_torrent_params&)> change)
{
    const auto keep = shared_from_this();
    // Called only for its exception: without a live engine nothing below may start.
    LiveEngine();
    // Its state now, every write ended. A save asked for by someone else may
    // answer first; any generated after the flush will do.
    auto saved = Expect(EventKind::ResumeData, key, m_callBound);
    // Asked for without "only if modified" and with the metadata, because the torrent is rebuilt
    // from this answer alone. For the same reason the wait is for ResumeData, which a "not
    // modified" answer does not end.
    old.save_resume_data(lt::torrent_handle::save_info_dict);
    const Event s = co_await Wait(saved);
    if (!s.Resume) throw Error(s.Message);
    lt::add_torrent_params atp = *s.Resume;
    // Bans made while the disk failed blame the peer for our own lost writes.
    atp.banned_peers.clear();
    // Status reports come only for torrents that subscribe, a flag resume data leaves out.
    atp.flags |= lt::torrent_flags::paused | lt::torrent_flags::duplicate_is_error | lt::torrent_flags::update_subscribe;
    atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::upload_mode | lt::torrent_flags::seed_mode);
    if (change) change(atp);

    {
        std::lock_guard lock(m_renewingMutex);
        m_renewing.insert(key);
    }
    // Takes the mark away on every way out, exceptions included; a mark left behind would keep a
    // later, real removal from deleting the resume file. It is declared after keep, so the service
    // still exists when this destructor runs.
    struct Done {
        TorrentService* Service;
        QString Key;
        ~Done()
        {
            std::lock_guard lock(Service->m_renewingMutex);
            Service->m_renewing.erase(Key);
        }
    } done{this, key};
    auto removed = Expect(EventKind::Removed, key, m_callBound);
    // Files and part file stay.
    LiveEngine().remove_torrent(old);
    co_await Wait(removed);

    auto added = Expect(EventKind::Added, key, m_callBound);
    LiveEngine().async_add_torrent(std::move(atp));
    const Event a = co_await Wait(added);
    // The torrent is out of the engine and did not come back. Its handle is marked as removed so
    // that the item does not go on using it. The resume file is still there, since the removal ran
    // under the renewing mark.
    if (a.Failed) {
        if (const auto it = m_handles.find(key); it != m_handles.end()) {
            if (auto h = it->second.lock()) h->Removed = true;
            m_handles.erase(it);
        }
        throw Error(a.Message);
    }
    co_return a.Handle;
}

QByteArray TorrentService::MetadataFile(const lt::torrent_info& info, const std::vector<std::string>& trackers,
                                       const std::vector<int>& tiers)
{
    // The trackers are handed over separately because metadata received from peers does not
    // contain them; without them the file would have lost what the magnet link named.
    lt::add_torrent_params out;
    out.ti = std::make_shared<lt::torrent_info>(info);
    out.trackers = trackers;
    out.tracker_tiers = tiers;
    // A v2 torrent's piece layers come later, from the peers of the download itself.
    const std::vector<char> buf = lt::write_torrent_file_buf(out, lt::write_flags::allow_missing_piece_layer);
    return QByteArray(buf.data(), qsizetype(buf.size()));
}

std::map<lt::file_index_t, std::string> TorrentService::RenamesFor(const lt::torrent_info& info,
                                                                  const std::string& from, const std::string& to)
{
    // Replaces only the first part of each path. From "Show" to "Show (2)", "Show/e1.mkv" becomes
    // "Show (2)/e1.mkv", while "Showcase/x" stays, since the prefix must be followed by a slash. A
    // single file called exactly like the old name gets the new one. The torrent's original paths
    // are the base, so earlier renames do not get in the way.
    std::map<lt::file_index_t, std::string> renames;
    if (from.empty() || to.empty() || from == to) return renames;
    const lt::file_storage& fs = info.orig_files();
    for (const lt::file_index_t i : fs.file_range()) {
        const std::string path = fs.file_path(i);
        if (path == from) renames[i] = to;
        else if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/')
            renames[i] = to + path.substr(from.size());
    }
    return renames;
}

// One key for each hash, so a hybrid torrent gives two, the v1 key first. That lets it be found by
// whichever of them another item names.
QStringList TorrentService::KeysOf(const lt::info_hash_t& hashes)
{
    QStringList keys;
    if (hashes.has_v1()) keys.append(HashKeyOf(lt::info_hash_t(hashes.v1)));
    if (hashes.has_v2()) keys.append(HashKeyOf(lt::info_hash_t(hashes.v2)));
    return keys;
}

QCoro::Task<> TorrentService::UpdateTorrentSettingsAsync(TorrentHandlePtr handle, DownloadRecord record)
{
    if (!handle) co_return;
    const TorrentSettings s = BuildTorrentSettings(&record);
    const lt::torrent_handle& h = handle->Native();
    h.set_max_connections(s.MaxConnections);
    h.set_download_limit(s.DownloadLimit);
    h.set_upload_limit(s.UploadLimit);
    // These flags may have been set by earlier resume data; clearing them lets the torrent find
    // peers by DHT and peer exchange again.
    h.unset_flags(lt::torrent_flags::disable_dht | lt::torrent_flags::disable_pex);
    co_return;
}

QCoro::Task<> TorrentService::ApplySequentialPickerAsync(TorrentHandlePtr handle, bool sequential)
{
    if (!handle) co_return;
    if (sequential) handle->Native().set_flags(lt::torrent_flags::sequential_download);
    else handle->Native().unset_flags(lt::torrent_flags::sequential_download);
    co_return;
}

QCoro::Task<> TorrentService::ApplyCustomTrackersAsync(TorrentHandlePtr handle, const AppSettings* settings)
{
    // A private torrent talks to its own trackers only.
    if (!handle || handle->IsPrivate()) co_return;
    // A null pointer means the settings the service holds, as applied last.
    const QStringList active = GetActiveTrackers(settings ? *settings : m_settings);
    int tier = 0;
    for (const QString& link : active) {
        if (!TrackerUsable(link)) continue;
        lt::announce_entry entry(link.toStdString());
        // Each tracker gets a tier of its own, from 1 upwards. A tier is a single byte, so it
        // stops at 255: the 256th tracker would otherwise wrap round to tier 0 and be tried before
        // the others.
        entry.tier = std::uint8_t(std::min(++tier, 255));
        // A link the engine refuses is passed over, and the rest of the list is still added.
        try {
            handle->Native().add_tracker(entry);
        } catch (const std::exception&) {
        }
    }
    co_return;
}

// ---- magnet links -----------------------------------------------------

std::optional<MagnetLink> TorrentService::ParseMagnet(const QString& link)
{
    if (!link.startsWith(QLatin1StringView("magnet:?"), Qt::CaseInsensitive)) return std::nullopt;
    lt::error_code ec;
    MagnetLink m;
    // The scheme in any letter case; the engine's parser knows only lower case.
    m.Params = lt::parse_magnet_uri(QStringLiteral("magnet:?").append(link.mid(8)).toStdString(), ec);
    // A link that names neither kind of hash points to no torrent and counts as no magnet link at
    // all.
    if (ec || (!m.Params.info_hashes.has_v1() && !m.Params.info_hashes.has_v2())) return std::nullopt;
    // The first "xl" is the size, when it is a decimal number that fits.
    for (const QString& part : link.mid(8).split(u'&')) {
        if (!part.startsWith(QLatin1StringView("xl="), Qt::CaseInsensitive)) continue;
        // The first size given decides, even when it is unusable: "xl=1k&xl=5" leaves the size
        // unknown and does not go on to 5.
        m.Size = ParseDecimal(part.mid(3));
        break;
    }
    return m;
}

std::optional<MagnetLink> TorrentService::EnrichMagnet(const std::optional<MagnetLink>& magnet,
                                                       const AppSettings& settings)
{
    // Adds the user's extra trackers behind those of the link. If the link's trackers have tiers 0
    // and 1, the extra ones get 2, 3 and so on, so the link's own are tried first. A tracker
    // already present is not added twice; letter case is ignored in that comparison.
    if (!magnet) return std::nullopt;
    const QStringList active = GetActiveTrackers(settings);
    if (active.isEmpty()) return magnet;
    MagnetLink m = *magnet;
    QSet<QString> seen;
    int tier = 0;
    for (size_t i = 0; i < m.Params.trackers.size(); ++i) {
        seen.insert(QString::fromStdString(m.Params.trackers[i]).toLower());
        if (i < m.Params.tracker_tiers.size()) tier = std::max(tier, m.Params.tracker_tiers[i]);
    }
    // Made as long as the tracker list before anything is appended, so that each new tier stands
    // at the index of its tracker.
    m.Params.tracker_tiers.resize(m.Params.trackers.size(), 0);
    for (const QString& link : active) {
        if (!TrackerUsable(link) || seen.contains(link.toLower())) continue;
        seen.insert(link.toLower());
        m.Params.trackers.push_back(link.toStdString());
        m.Params.tracker_tiers.push_back(++tier);
    }
    return m;
}

bool TorrentService::HasSdioWebSeed(const QString& link) const
{
    // True when one of the link's web seeds lies on the configured server at the expected path.
    // Letter case of scheme and host and trailing slashes do not matter. It decides only whether
    // the shortcut in TryFetchSdioMetadataAsync is worth trying.
    const QUrl server(m_sdioServer);
    if (m_sdioServer.isEmpty() || server.host().isEmpty()) return false;
    for (const QString& part : link.mid(8).split(u'&')) {
        if (part.size() < 3 || !part.startsWith(QLatin1StringView("ws="), Qt::CaseInsensitive)) continue;
        QString value = QUrl::fromPercentEncoding(part.mid(3).toUtf8());
        // Some links write the dots of the host with a backslash before them. They are put right
        // before the strict parser sees them.
        value.replace(QStringLiteral("\\."), QStringLiteral("."));
        const QUrl url(value, QUrl::StrictMode);
        if (!url.isValid() || url.isRelative()) continue;
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1StringView("http") && scheme != QLatin1StringView("https")) continue;
        if (url.host().compare(server.host(), Qt::CaseInsensitive) != 0) continue;
        QString path = url.path();
        while (path.endsWith(u'/')) path.chop(1);
        if (path == QLatin1StringView("/downloads/sdio/webseed")) return true;
    }
    return false;
}

// A shortcut that gets the metadata by HTTP instead of from peers. Any failure gives no value, and
// FetchMetadataAsync goes on in the usual way; only a cancel by the user comes out as an
// exception. The link must name a v1 hash, as the answer is checked against it.
QCoro::Task<std::optional<QByteArray>> TorrentService::TryFetchSdioMetadataAsync(QString link, MagnetLink magnet,
                                                                                std::stop_token token)
{
    if (!magnet.Params.info_hashes.has_v1() || !HasSdioWebSeed(link)) co_return std::nullopt;
    const QString address = m_sdioServer + QStringLiteral("/downloads/sdio/SDIO_Update.torrent");
    // The work is a named local: g++ 12 mishandles temporaries inside an await expression.
    std::function<std::optional<QByteArray>()> fetch =
        [address, token, client = m_client]() -> std::optional<QByteArray> {
            // Brings two reasons to stop into one token: the caller's cancel and the ten-second
            // timer. The timer thread is declared last, so it is stopped and joined before the
            // stop source it refers to goes away.
            std::stop_source limit;
            std::stop_callback link(token, [&limit] { limit.request_stop(); });
            std::jthread timer([&limit](std::stop_token done) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                if (!cv.wait_for(lock, done, std::chrono::seconds(10), [] { return false; }) && !done.stop_requested())
                    limit.request_stop();
            });
            try {
                auto response =
                    HttpDownloader::SendAsync(client, HttpDownloader::NewRequest({address}), limit.get_token());
                if (response->Status() < 200 || response->Status() > 299) return std::nullopt;
                const auto declared = response->Headers().Get("Content-Length");
                const auto length = declared ? ParseContentLength(*declared) : std::nullopt;
                // A declared length that is too large saves the download. The capped sink below
                // still counts, since the header may be absent or wrong.
                if (length && *length > MaxSdioMetadataBytes) return std::nullopt;
                CappedSink sink(MaxSdioMetadataBytes);
                response->ReadBody(sink, limit.get_token(), client.Timeouts().Read);
                if (sink.TooLarge) return std::nullopt;
                return sink.Body;
            } catch (const OperationCanceled&) {
                // The timer and the user both end the request with the same exception. Only the
                // user's cancel is passed on; after a timeout the peers are asked instead.
                if (token.stop_requested()) throw;
                return std::nullopt;
            } catch (const HttpRequestError&) {
                return std::nullopt;
            } catch (const TimeoutError&) {
                return std::nullopt;
            } catch (const IoError&) {
                return std::nullopt;
            }
        };
    std::optional<QByteArray> bytes = co_await OffThread(std::move(fetch));
    if (!bytes) co_return std::nullopt;
    bool matches = false;
    try {
        lt::load_torrent_limits limits;
        limits.max_buffer_size = int(MaxSdioMetadataBytes);
        const lt::add_torrent_params p = lt::load_torrent_buffer({bytes->constData(), bytes->size()}, limits);
        // The file is used only if it is the torrent the link names: the v1 hash must be equal,
        // and the v2 hash as well when the link has one. The server may by now offer a newer
        // torrent.
        matches = p.ti && p.ti->info_hashes().v1 == magnet.Params.info_hashes.v1 &&
                  (!magnet.Params.info_hashes.has_v2() || p.ti->info_hashes().v2 == magnet.Params.info_hashes.v2);
    } catch (const std::exception&) {
    }
    if (!matches) co_return std::nullopt;
    co_return bytes;
}

// Gets the metadata of a magnet link before there is an item for it, and returns it as the bytes
// of a .torrent file. The torrent is in the engine only for that time and is removed again on
// success and on failure. Fetches of the same key run one after the other.
QCoro::Task<QByteArray> TorrentService::FetchMetadataAsync(QString link, MagnetLink magnet, std::stop_token token)
{
    const auto keep = shared_from_this();
    magnet = *EnrichMagnet(magnet, m_settings);
    if (auto bytes = co_await TryFetchSdioMetadataAsync(link, magnet, token)) co_return *bytes;
    if (token.stop_requested()) throw OperationCanceled();
    Engine();
    const QString key = magnet.KeyText();

    // An earlier fetch of this torrent ends first; its end is our own event, so
    // it cannot slip by between the engine's removal and the earlier fetch's cleanup.
    while (m_pendingMetadata.contains(key)) {
        // Looked at again after every wait, since several fetches may be queued for one key and
        // the first to wake takes the place. The wait has no time bound; a cancel ends it by
        // failing the waiter.
        auto earlier = Expect(EventKind::FetchEnded, key, std::nullopt);
        std::stop_callback cancel(token, [earlier] { earlier->Fail(std::make_exception_ptr(OperationCanceled())); });
        co_await Wait(earlier);
        if (token.stop_requested()) throw OperationCanceled();
    }
    co_await AfterAbandonedAsync(key);
    if (token.stop_requested()) throw OperationCanceled();
    lt::session& ses = LiveEngine();
    // Looks at the items' handles and at the session itself, which may also know the torrent by a
    // hash that is not its key.
    if (Find(key) || ses.find_torrent(magnet.Params.info_hashes.get_best()).is_valid()) {
        const QString name = magnet.Params.name.empty() ? key : QString::fromStdString(magnet.Params.name);
        throw InvalidOperationError(L::F("This torrent is already in the list: {0}", name));
    }

    // Metadata only: upload mode writes nothing, in a private folder removed afterwards.
    const QString scratch = AppPaths::TorrentCacheDir() + QStringLiteral("/metadata-") + key;
    QDir().mkpath(scratch);
    lt::add_torrent_params atp = magnet.Params;
    atp.save_path = QFile::encodeName(scratch).toStdString();
    atp.flags |= lt::torrent_flags::upload_mode | lt::torrent_flags::duplicate_is_error;
    // Unlike an item's torrent this one must not be paused: it has to connect to peers to receive
    // the metadata.
    atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);

    auto marker = std::make_shared<Waiter>(m_parked);
    m_pendingMetadata[key] = marker;
    // Runs once on each way out after the marker is set. The entry and the folder go first and the
    // event is fired last, so that a waiting fetch or add finds the place free. The marker's
    // identity is compared so that only this fetch's own entry is erased.
    const auto cleanup = [this, key, marker, scratch] {
        if (const auto it = m_pendingMetadata.find(key); it != m_pendingMetadata.end() && it->second == marker)
            m_pendingMetadata.erase(it);
        QDir(scratch).removeRecursively();
        Event ended;
        ended.Kind = EventKind::FetchEnded;
        ended.Key = key;
        FireWaiters(EventKind::FetchEnded, key, ended);
    };

    lt::torrent_handle h;
    std::exception_ptr failure;
    try {
        auto added = Expect(EventKind::Added, key, m_callBound);
        KeepV2Key(atp, key);
        ses.async_add_torrent(atp);
        Event a;
        try {
            a = co_await Wait(added);
        } catch (const TimeoutError&) {
            Abandon(key, atp.info_hashes);
            throw;
        }
        if (a.Failed) throw Error(a.Message);
        h = a.Handle;

        std::shared_ptr<const lt::torrent_info> info = a.Info;
        // The engine may know the metadata already when it answers the add. If not, the wait has
        // no time bound, as finding peers can take long; the metadata, a conflict, a cancel or the
        // shut-down ends it.
        if (!info || !info->is_valid()) {
            auto metadata = Expect(EventKind::Metadata, key, std::nullopt);
            std::stop_callback cancel(token, [metadata] { metadata->Fail(std::make_exception_ptr(OperationCanceled())); });
            const Event m = co_await Wait(metadata);
            if (m.Failed) throw Error(m.Message);
            info = m.Info;
        }
        QByteArray bytes = MetadataFile(*info, magnet.Params.trackers, magnet.Params.tracker_tiers);

        auto removed = Expect(EventKind::Removed, key, m_callBound);
        LiveEngine().remove_torrent(h, lt::session::delete_files);
        // Cleared because the removal has been asked for. Should the wait for it fail, the code
        // after the handler must not remove the torrent a second time.
        h = {};
        co_await Wait(removed);
        cleanup();
        co_return bytes;
    } catch (...) {
        // Only stored here, since C++ does not allow co_await inside a handler and the clean-up
        // below has to wait for the engine.
        failure = std::current_exception();
    }
    if (h.is_valid() && m_engine) {
        // Gone from the engine before the caller hears of it, so that asking
        // again at once is not refused as "already in the list".
        auto removed = Expect(EventKind::Removed, key, m_callBound);
        m_engine->Session->remove_torrent(h, lt::session::delete_files);
        try {
            co_await Wait(removed);
        } catch (...) {
            // The caller hears the first failure; this one adds nothing.
        }
    }
    cleanup();
    std::rethrow_exception(failure);
}

// ---- tracker lists ----------------------------------------------------

QStringList TorrentService::ParseTrackerList(const Text& text)
{
    QStringList out;
    if (!text || text->trimmed().isEmpty()) return out;
    QSet<QString> seen;
    const QString normalized = QString(*text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    for (const QString& raw : normalized.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(QLatin1StringView("//"))) continue;
        const QUrl url(line, QUrl::StrictMode);
        if (!url.isValid() || url.isRelative() || url.host().isEmpty()) continue;
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1StringView("udp") && scheme != QLatin1StringView("http") &&
            scheme != QLatin1StringView("https") && scheme != QLatin1StringView("ws") &&
            scheme != QLatin1StringView("wss"))
            continue;
        const QString folded = line.toLower();
        if (seen.contains(folded)) continue;
        seen.insert(folded);
        out.append(line);
    }
    return out;
}

QStringList TorrentService::GetActiveTrackers(const AppSettings& s)
{
    // The user's own trackers come before the downloaded ones. The order counts, because the
    // callers hand out tiers in the order of this list.
    QStringList out;
    QSet<QString> seen;
    for (const Text* text : {&s.ExtraTrackers, &s.CachedUrlTrackers}) {
        for (const QString& link : ParseTrackerList(*text)) {
            if (seen.contains(link.toLower())) continue;
            seen.insert(link.toLower());
            out.append(link);
        }
    }
    return out;
}

QCoro::Task<qint32> TorrentService::RefreshUrlTrackersAsync(AppSettings* settings, bool force)
{
    const auto keep = shared_from_this();
    const DateTime before = settings ? settings->TrackersLastFetchedUtc : DateTime();
    const qint32 count = co_await FetchTrackerListAsync(m_client, m_utcNow(), settings, force);
    // The time changes only when a new list was stored. Then the service's own copy of the
    // settings follows, so that torrents added from now on get the new trackers without waiting
    // for ApplySettingsAsync.
    if (settings && !(settings->TrackersLastFetchedUtc == before)) {
        m_settings.CachedUrlTrackers = settings->CachedUrlTrackers;
        m_settings.TrackersLastFetchedUtc = settings->TrackersLastFetchedUtc;
    }
    co_return count;
}

QCoro::Task<qint32> TorrentService::FetchTrackerListAsync(HttpClient client, DateTime now, AppSettings* settings,
                                                          bool force)
{
    if (!settings || !settings->ExtraTrackersUrl || settings->ExtraTrackersUrl->trimmed().isEmpty()) co_return 0;
    const auto cachedCount = [settings] {
        return qint32(ParseTrackerList(settings->CachedUrlTrackers.value_or(QString())).size());
    };
    const qint64 dayTicks = 24LL * 3600 * TicksPerSecond;
    // A list fetched 23 hours ago is served from the cache; at exactly 24 hours it is fetched
    // again. An empty cache is fetched whatever its time says, and force skips the check.
    if (!force && settings->TrackersLastFetchedUtc.Ticks > now.Ticks - dayTicks &&
        settings->CachedUrlTrackers && !settings->CachedUrlTrackers->trimmed().isEmpty())
        co_return cachedCount();
    const QUrl link(settings->ExtraTrackersUrl->trimmed(), QUrl::StrictMode);
    const QString scheme = link.scheme().toLower();
    if (!link.isValid() || link.isRelative() ||
        (scheme != QLatin1StringView("http") && scheme != QLatin1StringView("https")))
        co_return 0;

    const QString address = link.toString(QUrl::FullyEncoded);
    std::function<ListOutcome()> fetch = [address, client]() {
            // One 15-second limit covers the request and the body.
            std::stop_source limit;
            std::jthread timer([&limit](std::stop_token done) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait_for(lock, done, std::chrono::seconds(15), [] { return false; });
                // The wait ends after 15 seconds or when the thread is told to stop because the
                // request is done. Only the first may cancel the request.
                if (!done.stop_requested()) limit.request_stop();
            });
            ListOutcome o;
            auto response =
                HttpDownloader::SendAsync(client, HttpDownloader::NewRequest({address}), limit.get_token());
            o.Status = response->Status();
            if (o.Status < 200 || o.Status > 299) return o;
            CappedSink sink(MaxTrackerListBytes);
            // A list that was cut off or went over the cap is not accepted, since half a list
            // would replace a whole one in the cache.
            if (response->ReadBody(sink, limit.get_token(), client.Timeouts().Read) == BodyEnd::Complete &&
                !sink.TooLarge)
                o.Body = sink.Body;
            return o;
        };
    ListOutcome outcome;
    bool failed = false;
    try {
        outcome = co_await OffThread(std::move(fetch));
    } catch (...) {
        // Offline or refused: the cached list serves.
        failed = true;
    }
    if (failed) co_return cachedCount();
    if (outcome.Status < 200 || outcome.Status > 299) co_return 0;
    if (!outcome.Body) co_return cachedCount();
    const QString text = QString::fromUtf8(*outcome.Body);
    const QStringList list = ParseTrackerList(text);
    // An answer without one usable link, such as a login page sent with status 200, does not push
    // out the cached list.
    if (list.isEmpty()) co_return cachedCount();
    settings->CachedUrlTrackers = text;
    // Stored together with the text and saved at once, so that the one-day rule also holds after a
    // restart.
    settings->TrackersLastFetchedUtc = now;
    AppPaths::SaveSettings(*settings);
    co_return qint32(list.size());
}

// ---- network interfaces -----------------------------------------------

QList<std::pair<QString, QString>> TorrentService::GetNetworkInterfaces()
{
    QList<std::pair<QString, QString>> out;
    // The empty name stands for no choice, which ResolveBindAddress answers with no address.
    out.append({QString(), L::T("Any interface (default)")});
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    QStringList seen;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const QString name = QString::fromLocal8Bit(i->ifa_name);
        // The system lists one entry for each address. An interface with several IPv4 addresses
        // appears once, with the first of them.
        if (seen.contains(name)) continue;
        seen.append(name);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        QString label = QStringLiteral("%1 (%2)").arg(name, QString::fromLatin1(text));

        QFile operstate(QStringLiteral("/sys/class/net/%1/operstate").arg(name));
        QString state = operstate.open(QIODevice::ReadOnly) ? QString::fromLatin1(operstate.readAll()).trimmed()
                                                            : QStringLiteral("unknown");
        // A running tunnel reports "unknown".
        if (state == QLatin1StringView("unknown") && (i->ifa_flags & IFF_RUNNING)) state = QStringLiteral("up");
        static const std::pair<const char*, const char*> names[] = {
            {"down", "Down"}, {"testing", "Testing"}, {"unknown", "Unknown"}, {"dormant", "Dormant"},
            {"notpresent", "NotPresent"}, {"lowerlayerdown", "LowerLayerDown"}};
        for (const auto& [kernel, shown] : names)
            if (state == QLatin1StringView(kernel)) label += QStringLiteral(" [%1]").arg(QLatin1StringView(shown));
        out.append({name, label});
    }
    ::freeifaddrs(list);
    return out;
}

// ---- shut-down --------------------------------------------------------

QCoro::Task<> TorrentService::ShutdownAsync()
{
    // The order counts: pause every torrent, then save its resume data, then the DHT state, then
    // let the open coroutines run out, and end the session last. Each step needs the engine that
    // the last one takes away.
    const auto keep = shared_from_this();
    if (!m_engine || m_closing) co_return;
    try {
        std::vector<std::shared_ptr<Waiter>> stops;
        // All torrents are asked to pause before the first answer is awaited, so they stop side by
        // side. There is no co_await inside this loop on purpose: while the coroutine is suspended
        // m_handles may change, which would break the iteration.
        for (const auto& [key, weak] : m_handles) {
            auto h = weak.lock();
            if (!h || h->IsStopped()) continue;
            stops.push_back(Expect(EventKind::Paused, key, ShutdownStopBound));
            try {
                h->Native().pause();
            } catch (const std::exception&) {
            }
        }
        for (auto& w : stops) {
            try {
                co_await Wait(w);
            } catch (...) {
                // Shutting down: a torrent that does not answer in time is not waited for.
            }
        }
        // Starts only after the pauses, so that the saved state includes what was written until
        // then. These waits are for ResumeSaved, which a "not modified" answer ends too; waiting
        // for ResumeData would run into the bound for each unchanged torrent.
        std::vector<std::shared_ptr<Waiter>> saves;
        for (const auto& [key, weak] : m_handles) {
            auto h = weak.lock();
            if (!h) continue;
            saves.push_back(Expect(EventKind::ResumeSaved, key, ShutdownSaveBound));
            h->SaveResume();
        }
        for (auto& w : saves) {
            try {
                co_await Wait(w);
            } catch (...) {
                // Shutting down: a torrent that does not answer in time is not waited for.
            }
        }
        const std::vector<char> state = lt::write_session_params_buf(
            LiveEngine().session_state(lt::session::save_dht_state), lt::session::save_dht_state);
        AppPaths::WriteAtomic(AppPaths::TorrentCacheDir() + QLatin1StringView(DhtStateFile),
                              QByteArray(state.data(), qsizetype(state.size())));
    } catch (...) {
        // Shutting down with nobody left to tell: what was saved so far stands.
    }
    // Looked at again because another shut-down may have finished the work during the waits above.
    if (!m_engine || m_closing) co_return;

    // Every add, fetch or stop still waiting ends now, and runs to its end
    // while the engine is still there: none of them outlives it. Counted in
    // turns of the event loop rather than by a clock, which a test may hold.
    m_closing = true;
    FailAllWaits();
    // Failing the waits only queues the wake-ups, so this coroutine has to yield for them to run.
    // The limit on turns keeps a coroutine that never finishes from blocking the exit.
    for (int turn = 0; *m_parked > 0 && turn < ShutdownDrainTurns; ++turn)
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));

    std::shared_ptr<lt::session_proxy> proxy = DetachEngine();
    try {
        // The engine's own end (trackers told, files closed) is waited off the UI thread.
        std::function<void()> end = [p = std::move(proxy)]() mutable { p.reset(); };
        // Releasing the proxy blocks until the session has ended, which can take a while when
        // trackers are slow. The lambda owns it, so that this happens on the other thread and the
        // window stays responsive.
        co_await OffThread(std::move(end));
    } catch (...) {
        // The engine's own end is best effort at exit.
    }
}

std::shared_ptr<lt::session_proxy> TorrentService::DetachEngine()
{
    // Needs a running engine; both callers check that. It is taken out of the member first, so
    // that nothing reaches it during the steps below, while m_closing makes new waits fail at
    // once.
    std::unique_ptr<EngineBox> box = std::move(m_engine);
    m_closing = true;
    FailAllWaits();
    // The callback refers to the box, so it is replaced before the box goes. Then the pump is
    // stopped and joined, and only after that is the session ended, because the pump may be in the
    // middle of using it.
    box->Session->set_alert_notify([] {});
    box->Pump.request_stop();
    box->Pump.join();
    // Only starts the end of the session. The proxy takes over the waiting, and the caller decides
    // on which thread that happens.
    auto proxy = std::make_shared<lt::session_proxy>(box->Session->abort());
    box->Session.reset();
    // Items may hold their handles longer than the engine lives; the mark tells them that there is
    // nothing behind the handle any more.
    for (const auto& [key, weak] : m_handles)
        if (auto h = weak.lock()) h->Removed = true;
    m_handles.clear();
    m_waiters.clear();
    {
        std::lock_guard lock(m_v2KeysMutex);
        m_keyOfHandle.clear();
    }
    {
        std::lock_guard lock(m_renewingMutex);
        // The removals of abandoned torrents will no longer be reported, so their marks are taken
        // back here. A mark set by RenewAsync is left alone, as that coroutine clears its own.
        for (const QString& key : m_abandoned) m_renewing.erase(key);
    }
    m_abandoned.clear();
    m_listenPort.store(0);
    m_appliedFilter.reset();
    // Open again: the next call of Engine may start a new session in the same service.
    m_closing = false;
    return proxy;
}

void TorrentService::EndNow() noexcept
{
    // For the destructor, which can neither await nor throw. After a finished ShutdownAsync there
    // is no engine left and this does nothing; otherwise it blocks until the session has ended,
    // without saving resume data first.
    if (!m_engine) return;
    try {
        // Waits for the engine's own end here: nothing is left to hand it to.
        DetachEngine().reset();
    } catch (...) {
        // Ending anyway: there is no one left to tell.
    }
}

} // namespace Tarnfetch::Core
