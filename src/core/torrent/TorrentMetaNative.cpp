/*
 * Turns a torrent as libtorrent holds it into the program's own TorrentMeta, copying the values
 * into Qt types. ParseTorrentMeta checks the size, has libtorrent decode the bytes and passes the
 * result to MetaOf, then fills in the trackers if decoding has put them elsewhere. Hashes go
 * through one helper, so MetaOf and HashKeyOf spell them alike.
 */
#include "core/torrent/TorrentMetaNative.h"

#include "core/model/Errors.h"
#include "core/model/L.h"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/load_torrent.hpp>

namespace Tarnfetch::Core {

namespace {

// Upper-case hexadecimal, two characters a byte: a 20-byte v1 hash gives 40 characters, a 32-byte
// v2 hash 64. Keys are compared as text, so the case matters.
template <typename Hash>
QString Hex(const Hash& h)
{
    return QString::fromLatin1(QByteArray(h.data(), int(h.size())).toHex().toUpper());
}

} // namespace

// A hybrid torrent, which has both hashes, goes by its v1 hash; without either the result is a
// null string.
QString HashKeyOf(const lt::info_hash_t& hashes)
{
    if (hashes.has_v1()) return Hex(hashes.v1);
    if (hashes.has_v2()) return Hex(hashes.v2);
    return {};
}

TorrentMeta MetaOf(const lt::torrent_info& info)
{
    TorrentMeta m;
    m.Name = QString::fromStdString(info.name());
    const lt::info_hash_t hashes = info.info_hashes();
    if (hashes.has_v1()) m.InfoHashV1 = Hex(hashes.v1);
    if (hashes.has_v2()) m.InfoHashV2 = Hex(hashes.v2);
    m.Private = info.priv();
    for (const lt::announce_entry& t : info.trackers()) m.Trackers.append(QString::fromStdString(t.url));
    // The torrent's own paths: the top name the files are stored under may differ (a taken name).
    const lt::file_storage& fs = info.orig_files();
    m.Files.reserve(fs.num_files());
    for (const lt::file_index_t i : fs.file_range()) {
        TorrentMetaFile f;
        f.Index = static_cast<int>(i);
        f.Path = QString::fromStdString(fs.file_path(i));
        f.Length = fs.file_size(i);
        f.Pad = fs.pad_file_at(i);
        m.Files.append(std::move(f));
    }
    return m;
}

TorrentMeta ParseTorrentMeta(const QByteArray& bytes)
{
    if (bytes.size() > TorrentMeta::MaxBytes)
        throw ArgumentError(L::F("The .torrent file is larger than {0} bytes.", TorrentMeta::MaxBytes));
    try {
        lt::load_torrent_limits limits;
        limits.max_buffer_size = int(TorrentMeta::MaxBytes);
        const lt::add_torrent_params p = lt::load_torrent_buffer({bytes.constData(), bytes.size()}, limits);
        if (!p.ti || !p.ti->is_valid()) throw ArgumentError(QStringLiteral("no metadata"));
        TorrentMeta m = MetaOf(*p.ti);
        // Loading moves the announce list out of the torrent into the parameters.
        if (m.Trackers.isEmpty())
            for (const std::string& t : p.trackers) m.Trackers.append(QString::fromStdString(t));
        return m;
    } catch (const Error&) {
        // The program's own errors pass unchanged; what libtorrent throws is turned into an
        // ArgumentError below.
        throw;
    } catch (const std::exception& e) {
        throw ArgumentError(QString::fromUtf8(e.what()));
    }
}

} // namespace Tarnfetch::Core
