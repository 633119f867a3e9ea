#pragma once

// The SHA-256 digest of one regular file, read in 1 MiB blocks into one
// buffer, so memory does not grow with the file. Runs on a worker thread.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <stop_token>

namespace Tarnfetch::Core {

struct Sha256Options {
    // Called with (bytes read, file length) at most once per interval, and
    // once more when the last byte has been read; never for an empty file.
    std::function<void(qint64, qint64)> Progress;
    std::chrono::milliseconds Interval{150};
    // Called after each block; tests hold the run here.
    std::function<void(qint64)> AfterBlock;
};

// The 32-byte digest. Throws IoError for a missing, unreadable or
// non-regular file, OperationCanceled when token fires.
QByteArray Sha256File(const QString& path, std::stop_token token, const Sha256Options& options = {});

// The digest as 64 upper-case hexadecimal digits.
QString Sha256Hex(const QByteArray& digest);

} // namespace Tarnfetch::Core
