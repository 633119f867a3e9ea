#pragma once

// Inside the torrent engine's module only: the engine's parse made into
// TorrentMeta, the one walk over a file storage that leaves pad files out, and
// the work behind TorrentMeta::Parse and TorrentCreator::Create.

#include "core/torrent/TorrentCreator.h"
#include "core/torrent/TorrentMeta.h"

#include <libtorrent/file_storage.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_info.hpp>

namespace Tarnfetch::Core {

// Calls fn(index) for each file a user sees, in the torrent's order.
template <typename Fn>
void ForEachUserFile(const lt::file_storage& fs, Fn&& fn)
{
    for (const lt::file_index_t i : fs.file_range())
        if (!fs.pad_file_at(i)) fn(i);
}

TorrentMeta MetaOf(const lt::torrent_info& info);
QString HashKeyOf(const lt::info_hash_t& hashes);
// TorrentMeta::Parse's work, once the size is checked.
TorrentMeta ParseTorrentMeta(const QByteArray& bytes);
// TorrentCreator::Create's work.
TorrentCreateResult CreateTorrentFile(const TorrentCreateOptions& options, std::stop_token token);

} // namespace Tarnfetch::Core
