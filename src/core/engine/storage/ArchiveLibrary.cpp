#include "core/engine/storage/ArchiveLibrary.h"

#include "core/model/Errors.h"

#include <QString>

#include <dlfcn.h>
#include <mutex>
#include <optional>

namespace Tarnfetch::Core {

namespace {

// The same library the headers describe, by its versioned name, so that no
// other major version is picked up.
constexpr const char* ArchiveLibraryName = TARNFETCH_LIBARCHIVE_SONAME;

std::optional<ArchiveLibrary> OpenArchiveLibrary(QString& failure)
{
    void* handle = ::dlopen(ArchiveLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        failure = QString::fromLocal8Bit(::dlerror());
        return std::nullopt;
    }
    // Kept open for the rest of the process: the table points into it.
    ArchiveLibrary lib;
#define TARNFETCH_ARCHIVE_RESOLVE(name)                                                                               \
    lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name));                                          \
    if (!lib.name) {                                                                                                  \
        failure = QStringLiteral("%1: no %2").arg(QString::fromLatin1(ArchiveLibraryName), QStringLiteral(#name));     \
        return std::nullopt;                                                                                          \
    }
    TARNFETCH_ARCHIVE_FUNCTIONS(TARNFETCH_ARCHIVE_RESOLVE)
#undef TARNFETCH_ARCHIVE_RESOLVE
    return lib;
}

} // namespace

const ArchiveLibrary& ArchiveLibrary::Get()
{
    static QString failure;
    static const std::optional<ArchiveLibrary> lib = OpenArchiveLibrary(failure);
    if (!lib) throw IoError(failure);
    return *lib;
}

} // namespace Tarnfetch::Core
