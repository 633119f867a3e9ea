#include "core/engine/storage/PartFile.h"

#include "core/engine/storage/SystemError.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Tarnfetch::Core {
namespace {

constexpr int OpenFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
constexpr mode_t FileMode = 0666;

int OpenRetrying(const QByteArray& path, int flags)
{
    int fd;
    do fd = ::open(path.constData(), flags, FileMode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

PartFile::PartFile(const QString& path, Mode mode, Access access) : m_path(path)
{
    const QByteArray native = QFile::encodeName(path);
    if (mode == Mode::Truncate) {
        m_fd = OpenRetrying(native, OpenFlags | O_CREAT | O_TRUNC);
        m_created = true;
    } else {
        // Most part files are new: create first, so a new one costs one
        // look-up. O_EXCL never reports an existing file as created, and
        // settles a race with another creator or a remover.
        for (int attempt = 0; attempt < 2 && m_fd < 0; ++attempt) {
            m_fd = OpenRetrying(native, OpenFlags | O_CREAT | O_EXCL);
            if (m_fd >= 0) {
                m_created = true;
                break;
            }
            if (errno != EEXIST) break;
            m_fd = OpenRetrying(native, OpenFlags);
            if (m_fd >= 0 || errno != ENOENT) break;
        }
    }
    if (m_fd < 0) ThrowSystemError(path);
    // A new file has nothing cached for the advice to steer.
    if (!m_created || mode == Mode::Truncate)
        ::posix_fadvise(m_fd, 0, 0, access == Access::Random ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
}

PartFile::~PartFile()
{
    if (m_fd >= 0) ::close(m_fd);
}

PartFile::PartFile(PartFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)), m_created(other.m_created)
{
}

PartFile& PartFile::operator=(PartFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_created = other.m_created;
    }
    return *this;
}

void PartFile::Reserve(qint64 bytes, Allocate allocate) const
{
    if (bytes <= 0) return;
    // KEEP_SIZE: the length stays, so resume arithmetic never counts
    // reserved blocks as received bytes. No zeros are written; file systems
    // that would have to write them (or cannot reserve at all) refuse.
    int rc;
    do rc = allocate(m_fd, FALLOC_FL_KEEP_SIZE, 0, bytes);
    while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return;
    const int error = errno;
    // ext4 keeps what a failed reservation got, so a full disk would stay
    // full after the failure: free everything past the length again. A
    // truncation to the same length does that on ext4 and XFS (a hole punched
    // there stops at the length); punching covers file systems where it does not.
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && bytes > st.st_size) {
        while (::ftruncate(m_fd, st.st_size) != 0 && errno == EINTR) {}
        while (::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, bytes - st.st_size) != 0
               && errno == EINTR) {}
    }
    throw SystemError(error, m_path);
}

void PartFile::WriteAt(qint64 offset, const char* data, qint64 size) const
{
    while (size > 0) {
        const ssize_t n = ::pwrite(m_fd, data, static_cast<size_t>(size), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowSystemError(m_path);
        }
        if (n == 0) throw SystemError(EIO, m_path);
        data += n;
        offset += n;
        size -= n;
    }
}

void PartFile::Flush() const
{
    int rc;
    do rc = ::fdatasync(m_fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) ThrowSystemError(m_path);
}

void PartFile::Truncate(qint64 length) const
{
    int rc;
    do rc = ::ftruncate(m_fd, length);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) ThrowSystemError(m_path);
}

qint64 PartFile::Size() const
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) ThrowSystemError(m_path);
    return st.st_size;
}

void PartFile::Close()
{
    if (m_fd < 0) return;
    const int fd = std::exchange(m_fd, -1);
    // The descriptor is gone whatever close answers; EINTR must not retry.
    if (::close(fd) != 0 && errno != EINTR) ThrowSystemError(m_path);
}

} // namespace Tarnfetch::Core
