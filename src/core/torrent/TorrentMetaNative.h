#pragma once

// Inside the torrent code only: the engine's parse made into TorrentMeta, and
// the one walk over a file storage that leaves pad files out.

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

} // namespace Tarnfetch::Core
