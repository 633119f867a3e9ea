#pragma once

// libarchive, opened the first time an archive is read. Only the video tools'
// upkeep and the self-update read archives, so a run that does neither never
// loads it, nor the compression and XML libraries it pulls in.
//
// Threads: Get is safe from any thread; the table never changes once built.

#include <archive.h>
#include <archive_entry.h>

namespace Tarnfetch::Core {

#define TARNFETCH_ARCHIVE_FUNCTIONS(X)                                                                                \
    X(archive_read_new)                                                                                               \
    X(archive_read_free)                                                                                              \
    X(archive_read_support_filter_all)                                                                                \
    X(archive_read_support_format_zip)                                                                                \
    X(archive_read_support_format_tar)                                                                                \
    X(archive_read_open_fd)                                                                                           \
    X(archive_read_open_filename)                                                                                     \
    X(archive_read_next_header)                                                                                       \
    X(archive_read_data)                                                                                              \
    X(archive_error_string)                                                                                           \
    X(archive_entry_pathname)                                                                                         \
    X(archive_entry_pathname_utf8)                                                                                    \
    X(archive_entry_filetype)                                                                                         \
    X(archive_entry_hardlink)                                                                                         \
    X(archive_entry_symlink)                                                                                          \
    X(archive_entry_size_is_set)                                                                                      \
    X(archive_entry_size)                                                                                             \
    X(archive_entry_perm)

// The library's functions, under their own names.
struct ArchiveLibrary {
#define TARNFETCH_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
    TARNFETCH_ARCHIVE_FUNCTIONS(TARNFETCH_ARCHIVE_MEMBER)
#undef TARNFETCH_ARCHIVE_MEMBER

    // Opens the library on first use; throws IoError when it or one of its
    // functions is missing (and again at each later call).
    static const ArchiveLibrary& Get();
};

} // namespace Tarnfetch::Core
