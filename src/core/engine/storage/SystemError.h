#pragma once

#include "core/model/Errors.h"

#include <QString>

namespace Tarnfetch::Core {

// An IoError that also knows the file or folder it failed on.
class PathIoError : public IoError {
public:
    PathIoError(QString message, int code, QString path) : IoError(std::move(message), code), m_path(std::move(path)) {}
    const QString& Path() const noexcept { return m_path; }

private:
    QString m_path;
};

// The IoError for a failed system call on path, carrying the errno value.
// The text is the system's, except where the user can act on a clearer one
// (a file too large for the folder's file system).
PathIoError SystemError(int code, const QString& path);

// Throws SystemError(errno, path).
[[noreturn]] void ThrowSystemError(const QString& path);

} // namespace Tarnfetch::Core
