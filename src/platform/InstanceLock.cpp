/*
 * Lets one process at a time hold a lock file, and accepts only files and folders that belong to
 * this user and are closed to others. The lock lives with the descriptor in m_fd, and TryAcquire
 * first gives up whatever the object already held.
 */
#include "platform/InstanceLock.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarnfetch::Platform {
namespace {

// The mask covers group and others: 0700 and 0600 pass, 0640 does not.
bool Private(const struct stat& st) { return st.st_uid == ::getuid() && (st.st_mode & 077) == 0; }

} // namespace

bool IsPrivateToUser(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && Private(st);
}

RuntimeFolder FindRuntimeFolder()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (xdg.startsWith('/')) {
        // The session manager made it; a link to it is fine, its target must be ours.
        struct stat st;
        const bool ok = ::stat(xdg.constData(), &st) == 0 && S_ISDIR(st.st_mode) && Private(st);
        return {QFile::decodeName(xdg), !ok};
    }
    // The folder may well exist already, so mkdir's result is not looked at; the check below
    // decides, and a link in its place is marked unsafe.
    const QByteArray fallback = "/tmp/Tarnfetch-" + QByteArray::number(::getuid());
    ::mkdir(fallback.constData(), 0700);
    return {QFile::decodeName(fallback), !IsPrivateToUser(QFile::decodeName(fallback))};
}

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::Result InstanceLock::TryAcquire(const QString& lockPath)
{
    Release();
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Result::Refused;
    struct stat st;
    // Checked through the descriptor, so the file examined is the one that gets locked. The mode
    // given to open does not apply to a file that already existed.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Private(st)) {
        ::close(fd);
        return Result::Refused;
    }
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Saved first, as close may change errno.
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Result::Busy : Result::Refused;
    }
    m_fd = fd;
    return Result::Acquired;
}

void InstanceLock::Release()
{
    if (m_fd < 0) return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

} // namespace Tarnfetch::Platform
