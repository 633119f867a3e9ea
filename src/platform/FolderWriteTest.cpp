#include "platform/FolderWriteTest.h"

#include <QFile>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Tarnfetch::Platform {

namespace {

// Writes one zero byte and closes; 0 or errno.
int WriteOneByte(int fd)
{
    const char zero = 0;
    ssize_t n;
    do n = ::write(fd, &zero, 1);
    while (n < 0 && errno == EINTR);
    const int writeError = n == 1 ? 0 : (n < 0 ? errno : EIO);
    const int closeError = ::close(fd) == 0 ? 0 : errno;
    return writeError ? writeError : closeError;
}

} // namespace

int FolderWriteTest::Run(const QString& folder)
{
    if (folder.isEmpty()) return ENOENT;
    const QByteArray dir = QFile::encodeName(folder);
    int fd = ::open(dir.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return WriteOneByte(fd);
    // File systems without unnamed files answer one of these; every other
    // failure is the folder's own.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;

    const QByteArray name =
        dir + "/.zev-write-test-" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    fd = ::open(name.constData(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const int written = WriteOneByte(fd);
    const int removed = ::unlink(name.constData()) == 0 ? 0 : errno;
    return written ? written : removed;
}

} // namespace Tarnfetch::Platform
