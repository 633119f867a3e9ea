/*
 * Turns an errno value into an exception that carries a readable text, the code and the path.
 */
#include "core/engine/storage/SystemError.h"

#include "core/model/L.h"

#include <cerrno>
#include <cstring>

namespace Tarnfetch::Core {

PathIoError SystemError(int code, const QString& path)
{
    if (code == EFBIG) return PathIoError(L::T("The file is too large for the file system of the download folder."), code, path);
    char buffer[256];
    // GNU strerror_r: thread-safe, returns the text (not always in buffer).
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return PathIoError(QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(text)), code, path);
}

void ThrowSystemError(const QString& path)
{
    // errno must still be that of the failed call, so callers may run nothing in between that
    // could change it.
    throw SystemError(errno, path);
}

} // namespace Tarnfetch::Core
