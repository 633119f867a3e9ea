#pragma once

#include "core/model/Errors.h"

#include <QString>

namespace Tarnfetch::Core {

// The IoError for a failed system call on path, carrying the errno value.
// The text is the system's, except where the user can act on a clearer one
// (a file too large for the folder's file system).
IoError SystemError(int code, const QString& path);

// Throws SystemError(errno, path).
[[noreturn]] void ThrowSystemError(const QString& path);

} // namespace Tarnfetch::Core
