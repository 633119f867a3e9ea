/*
 * Hashes one file in a single forward pass. Sha256File opens the path, insists on a regular file,
 * then hands each block it reads to a Sha256Stream and takes the digest at end of file. The stream
 * wraps one OpenSSL context that must see the bytes in file order. The stop token and the
 * callbacks are served between blocks, on the calling thread.
 */
#include "core/engine/storage/Sha256File.h"

#include "core/engine/storage/SystemError.h"
#include "core/model/Errors.h"
#include "core/model/L.h"

// SHA256_Init and its kin are marked deprecated in OpenSSL 3 in favour of EVP, and kept.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tarnfetch::Core {

namespace {

constexpr qint64 BlockSize = 1 << 20;

// Closes the descriptor on every way out of Sha256File, including a throw from a read, the hash or
// a callback.
struct FdCloser {
    int Fd;
    ~FdCloser()
    {
        if (Fd >= 0) ::close(Fd);
    }
};

[[noreturn]] void ThrowUnavailable() { throw IoError(QStringLiteral("SHA-256 is not available.")); }

} // namespace

// Defined here because the header only forward-declares the state struct, and delete needs the
// complete type.
void Sha256Stream::Free::operator()(SHA256state_st* context) const { delete context; }

Sha256Stream::Sha256Stream() : m_context(new SHA256_CTX)
{
    if (SHA256_Init(m_context.get()) != 1) ThrowUnavailable();
}

void Sha256Stream::Update(const void* data, std::size_t size)
{
    if (SHA256_Update(m_context.get(), data, size) != 1) ThrowUnavailable();
}

QByteArray Sha256Stream::Final()
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (SHA256_Final(digest, m_context.get()) != 1) ThrowUnavailable();
    return QByteArray(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH);
}

QByteArray Sha256File(const QString& path, std::stop_token token, const Sha256Options& options)
{
    const QByteArray native = path.toUtf8();
    // Non-blocking open, so a FIFO under the name cannot hang the run before the check below.
    FdCloser file{::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.Fd < 0) ThrowSystemError(path);
    struct stat st {};
    if (::fstat(file.Fd, &st) != 0) ThrowSystemError(path);
    if (!S_ISREG(st.st_mode)) throw IoError(L::F("Not a regular file: {0}", path), EINVAL);
    ::fcntl(file.Fd, F_SETFL, ::fcntl(file.Fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(file.Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Only the progress report uses this length. The loop reads to end of file, so a file that
    // grows meanwhile is hashed to its new end.
    const qint64 length = st.st_size;

    Sha256Stream hash;
    std::vector<unsigned char> buffer(BlockSize);
    qint64 total = 0;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        if (token.stop_requested()) throw OperationCanceled();
        const ssize_t n = ::read(file.Fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowSystemError(path);
        }
        if (n == 0) break;
        hash.Update(buffer.data(), size_t(n));
        total += n;
        const auto now = std::chrono::steady_clock::now();
        // The second condition lets the last block through inside the interval: a 2.5 MiB file
        // read as 1, 1 and 0.5 MiB reports its full length at the third block.
        if (options.Progress && (now - last >= options.Interval || total == length)) {
            options.Progress(total, length);
            last = now;
        }
        if (options.AfterBlock) options.AfterBlock(total);
    }
    return hash.Final();
}

QString Sha256Hex(const QByteArray& digest) { return QString::fromLatin1(digest.toHex()).toUpper(); }

} // namespace Tarnfetch::Core
