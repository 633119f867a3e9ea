/*
 * Answers the details window's questions about one torrent and carries out its two tracker
 * commands. Each async method takes the engine handle from the item first, then moves a function
 * holding that handle to a worker through TorrentEngine::OffThread, because engine queries block.
 * The torrent can leave the engine in between; libtorrent then throws, and the work turns that
 * into an empty result or false.
 */
#include "core/torrent/TorrentService.h"

#include "core/model/DownloadItem.h"
#include "core/torrent/TorrentEngine.h"
#include "core/torrent/TorrentHandleRef.h"
#include "core/torrent/TorrentMetaNative.h"

#include <QUrl>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <functional>
#include <memory>

namespace Tarnfetch::Core {

namespace {

// The engine's handle of a usable torrent, or an invalid one. UI thread.
lt::torrent_handle HandleOf(const std::shared_ptr<DownloadItem>& item)
{
    if (!item || item->Removed.load()) return {};
    const auto ref = item->TorrentHandle;
    if (!ref || ref->Removed || !ref->Usable()) return {};
    return ref->Native();
}

// Folds the tracker's announces, one per endpoint and info-hash, into a single state. Updating
// outranks working, and working outranks failing, so one good endpoint hides a failing one.
// NotContacted is left for an entry without endpoints. The first text found becomes the message,
// with the tracker's own words tried before the error's, so a working tracker may still carry the
// message of a failed announce.
TrackerState StateOf(const lt::announce_entry& entry, QString& message)
{
    bool updating = false, working = false, failing = false;
    for (const lt::announce_endpoint& ep : entry.endpoints) {
        for (const lt::announce_infohash& ih : ep.info_hashes) {
            updating = updating || ih.updating;
            working = working || ih.fails == 0;  // what the deprecated is_working() tests
            failing = failing || ih.fails > 0;
            if (message.isEmpty() && !ih.message.empty()) message = QString::fromStdString(ih.message);
            if (message.isEmpty() && ih.last_error) message = QString::fromStdString(ih.last_error.message());
        }
    }
    if (updating) return TrackerState::Updating;
    if (working) return TrackerState::Working;
    if (failing) return TrackerState::NotWorking;
    return TrackerState::NotContacted;
}

} // namespace

// Runs on the worker thread. parts is a mask of TorrentDetails::Part: 5 asks for pieces and
// trackers. What was not asked for stays at its default, so an empty list may just mean an
// unrequested part. Active, HasMetadata and Private are filled in whatever the mask.
TorrentDetails TorrentService::GatherDetails(const lt::torrent_handle& handle, int parts)
{
    TorrentDetails d;
    if (!handle.is_valid()) return d;
    try {
        // The piece bit field comes only with its flag, which spares the engine copying it for the
        // other parts.
        const lt::torrent_status st =
            handle.status(parts & TorrentDetails::PiecePart ? lt::torrent_handle::query_pieces : lt::status_flags_t{});
        d.Active = true;
        d.HasMetadata = st.has_metadata;
        const std::shared_ptr<const lt::torrent_info> info = d.HasMetadata ? handle.torrent_file() : nullptr;
        // The metadata pointer can be null even though the status reported metadata. Clearing the
        // flag keeps the blocks below from using a null info.
        if (!info) d.HasMetadata = false;
        if (d.HasMetadata) d.Private = info->priv();
        if (d.HasMetadata && (parts & TorrentDetails::PiecePart)) {
            const int n = st.pieces.size();
            d.PieceCount = n;
            // Rounded up to whole words: 130 pieces need (130 + 63) / 64 = 3.
            d.PieceWords.assign(size_t((n + 63) / 64), 0);
            for (int i = 0; i < n; ++i)
                if (st.pieces.get_bit(lt::piece_index_t(i))) {
                    // Piece 70 is bit 6 of word 1. The 1 must be 64 bits wide, or shifts from 32
                    // up would be undefined.
                    d.PieceWords[size_t(i) / 64] |= std::uint64_t(1) << (i % 64);
                    ++d.PiecesDone;
                }
        }
        if (d.HasMetadata && (parts & TorrentDetails::FilePart)) {
            std::vector<std::int64_t> done;
            // Piece granularity counts finished pieces only, which is cheaper for the engine than
            // adding the blocks of partial ones.
            handle.file_progress(done, lt::torrent_handle::piece_granularity);
            const lt::file_storage& fs = info->files();
            ForEachUserFile(fs, [&](lt::file_index_t i) {
                d.FileLength.append(fs.file_size(i));
                // Indexed by the torrent's file index, not by the row, since skipped pad files
                // make the two differ. A file beyond the reported progress counts as 0, which
                // keeps both lists the same length.
                d.FileDone.append(size_t(int(i)) < done.size() ? done[size_t(int(i))] : 0);
            });
        }
        if (parts & TorrentDetails::TrackerPart) {
            for (const lt::announce_entry& e : handle.trackers()) {
                TorrentTrackerInfo t;
                t.Url = QString::fromStdString(e.url);
                t.Tier = e.tier;
                // StateOf also fills in the message, through its reference parameter.
                t.State = StateOf(e, t.Message);
                d.Trackers.append(std::move(t));
            }
        }
        if (parts & TorrentDetails::PeerPart) {
            std::vector<lt::peer_info> peers;
            handle.get_peer_info(peers);
            // The full count, taken before the rows are capped: 250 peers give PeerCount 250 and
            // 100 rows.
            d.PeerCount = int(peers.size());
            for (const lt::peer_info& p : peers) {
                if (d.Peers.size() >= 100) break;
                TorrentPeerInfo row;
                const auto addr = p.ip.address();
                // A peer with port 0 and an all-zero address has no IP address to show, so Host
                // stays empty.
                if (p.ip.port() != 0 || !addr.is_unspecified()) {
                    row.Host = QString::fromStdString(addr.to_string());
                    row.Port = p.ip.port();
                    row.V6 = addr.is_v6();
                }
                row.Client = QString::fromStdString(p.client);
                row.Progress = double(p.progress) * 100.0;
                row.DownloadRate = p.payload_down_speed;
                row.UploadRate = p.payload_up_speed;
                d.Peers.append(std::move(row));
            }
        }
    } catch (const std::exception&) {
        // Removed while we asked: not active.
        return TorrentDetails{};
    }
    return d;
}

// The item is read only here, before the switch of threads; the worker gets the handle and never
// touches the item.
QCoro::Task<TorrentDetails> TorrentService::DetailsAsync(std::shared_ptr<DownloadItem> item, int parts)
{
    const lt::torrent_handle handle = HandleOf(item);
    if (!handle.is_valid()) co_return TorrentDetails{};
    // The work is a named local: GCC destroys a temporary with a destructor
    // inside a co_await expression twice, and a doubly released handle frees
    // the engine's torrent under it.
    std::function<TorrentDetails()> work = [handle, parts, hold = m_beforeGather] {
        // Copied from the member when the work was built, so the worker does not read the
        // service's field. When set, it runs before the first engine query and can hold that query
        // back.
        if (hold) hold();
        return GatherDetails(handle, parts);
    };
    co_return co_await TorrentEngine::OffThread(std::move(work));
}

// Accepts an absolute http, https or udp address with a host. Strict mode rejects malformed text
// instead of repairing it, and an address with a user name or password is refused.
bool TorrentService::IsTrackerAddress(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("udp");
}

// Returns true once the engine has taken the address, which says nothing about whether the tracker
// answers. False covers a bad address, an unusable torrent and the refusals in the work below.
QCoro::Task<bool> TorrentService::AddTrackerAsync(std::shared_ptr<DownloadItem> item, QString url)
{
    url = url.trimmed();
    if (!IsTrackerAddress(url)) co_return false;
    const lt::torrent_handle handle = HandleOf(item);
    if (!handle.is_valid()) co_return false;
    std::function<bool()> work = [handle, address = url.toStdString()] {
        try {
            const auto info = handle.torrent_file();
            // Without metadata it can't be known whether the torrent is private, so both cases are
            // refused. A private torrent must find peers only through the trackers it came with.
            if (!info || info->priv()) return false;
            handle.add_tracker(lt::announce_entry(address));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    co_return co_await TorrentEngine::OffThread(std::move(work));
}

// Only asks for the announce: true means that the request was made, and the outcome shows later in
// the tracker states that GatherDetails reads.
QCoro::Task<bool> TorrentService::ReannounceAsync(std::shared_ptr<DownloadItem> item)
{
    const lt::torrent_handle handle = HandleOf(item);
    if (!handle.is_valid()) co_return false;
    std::function<bool()> work = [handle] {
        try {
            handle.force_reannounce();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    co_return co_await TorrentEngine::OffThread(std::move(work));
}

} // namespace Tarnfetch::Core
