#pragma once

// The SHA-256 digest of one regular file, read in 1 MiB blocks into one
// buffer, so memory does not grow with the file. Runs on a worker thread.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

struct SHA256state_st;

namespace Tarnfetch::Core {

// A SHA-256 digest fed piece by piece, for bytes that pass through once.
// OpenSSL's SHA-256 functions themselves, not its EVP layer: the first EVP
// digest loads the provider's whole algorithm table (~0.2 MiB), and a list
// save takes one in every run.
class Sha256Stream {
public:
    // Throws IoError when the library offers no SHA-256.
    Sha256Stream();
    void Update(const void* data, std::size_t size);
    // The 32-byte digest; the stream is spent after it.
    QByteArray Final();

private:
    struct Free {
        void operator()(SHA256state_st* context) const;
    };
    std::unique_ptr<SHA256state_st, Free> m_context;
};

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
