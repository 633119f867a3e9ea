/*
 * Owns one file descriptor and writes downloaded bytes through it, either at given offsets or one
 * after another. OpenOrCreate keeps existing content and suits scattered writes; CreateTruncated
 * starts empty, write-only, for sequential ones. Failed system calls end in an IoError with the
 * path and errno, except the space reservation and access hints, whose results are ignored.
 */
#include "core/engine/RangeFile.h"

#include "core/model/Errors.h"
#include "core/model/L.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarnfetch::Core {
namespace {

[[noreturn]] void ThrowFor(const QString& path, int code)
{
    throw IoError(L::F("{0}: {1}", path, QString::fromLocal8Bit(std::strerror(code))), code);
}

void Reserve(int fd, qint64 bytes)
{
    // Space only; the length stays, and no zeros are written. File systems
    // without the call just skip the reservation.
    if (bytes > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(bytes));
}

} // namespace

RangeFile RangeFile::OpenOrCreate(const QString& path, qint64 reserve)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Only a file made here gets the reservation. O_EXCL makes the call fail with EEXIST if
        // another process created the file since the first open.
        fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) Reserve(fd, reserve);
    }
    if (fd < 0) ThrowFor(path, errno);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return RangeFile(fd, path);
}

RangeFile RangeFile::CreateTruncated(const QString& path, qint64 reserve)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) ThrowFor(path, errno);
    Reserve(fd, reserve);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return RangeFile(fd, path);
}

RangeFile& RangeFile::operator=(RangeFile&& other) noexcept
{
    if (this != &other) {
        // Releases this object's own descriptor before taking the other's; the other is then set
        // to -1 so that its destructor cannot close the one handed over.
        Close();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        m_writeLock = std::move(other.m_writeLock);
        other.m_fd = -1;
    }
    return *this;
}

RangeFile::~RangeFile() { Close(); }

void RangeFile::Close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void RangeFile::Fail(const char*, int code) const { ThrowFor(m_path, code); }

qint64 RangeFile::Length() const
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) Fail("fstat", errno);
    return st.st_size;
}

void RangeFile::SetLength(qint64 length)
{
    if (::ftruncate(m_fd, off_t(length)) != 0) Fail("ftruncate", errno);
}

void RangeFile::WriteAt(qint64 offset, const char* data, qint64 n) const
{
    std::lock_guard lock(*m_writeLock);
    while (n > 0) {
        // pwrite may take fewer bytes than asked: of 100 at offset 500, a result of 60 leaves 40
        // to write at 560.
        const ssize_t w = ::pwrite(m_fd, data, size_t(n), off_t(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            Fail("pwrite", errno);
        }
        // No progress on a non-empty write would loop forever, so it counts as an I/O error.
        if (w == 0) Fail("pwrite", EIO);
        data += w;
        offset += w;
        n -= w;
    }
}

// Writes at the descriptor's current position and takes no lock, so concurrent callers could
// interleave their pieces.
void RangeFile::Append(const char* data, qint64 n) const
{
    while (n > 0) {
        const ssize_t w = ::write(m_fd, data, size_t(n));
        if (w < 0) {
            if (errno == EINTR) continue;
            Fail("write", errno);
        }
        if (w == 0) Fail("write", EIO);
        data += w;
        n -= w;
    }
}

void RangeFile::Flush() const
{
    // EINVAL and EROFS mean the target does not support syncing, which is not treated as a failed
    // write.
    if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS) Fail("fsync", errno);
}

} // namespace Tarnfetch::Core
