/*
 * Sets up, accepts and uses Unix stream sockets, with poll or a send time-out limiting the waits
 * on a peer. ListenUnix and ConnectUnix build the address the same way and return an owning
 * descriptor; ListenUnix throws on failure, while ConnectUnix returns an invalid descriptor.
 * AcceptUnix and ReadToEnd also watch wakeFd, so another thread can end their wait; a negative
 * wakeFd leaves it out of the poll.
 */
#include "platform/UnixSocket.h"

#include <QElapsedTimer>
#include <QFile>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace Tarnfetch::Platform {
namespace {

std::optional<sockaddr_un> Address(const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte free for the terminating zero, which the zeroed struct already holds.
    // An empty path is refused too.
    if (bytes.isEmpty() || std::size_t(bytes.size()) >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, bytes.constData(), std::size_t(bytes.size()));
    return addr;
}

timeval ToTimeval(std::chrono::milliseconds ms)
{
    // A zero timeval would mean no time-out at all, hence at least 1 ms. 1500 ms becomes 1 s and
    // 500000 µs.
    const auto count = std::max<qint64>(1, ms.count());
    return timeval{time_t(count / 1000), suseconds_t((count % 1000) * 1000)};
}

[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

void FileDescriptor::Reset(int fd)
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

FileDescriptor ListenUnix(const QString& path)
{
    const auto addr = Address(path);
    if (!addr) throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path");
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) ThrowErrno("socket");
    // A socket left by an ended holder; only the lock holder gets here.
    ::unlink(addr->sun_path);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) ThrowErrno("bind");
    // Done before listen, so nobody can connect while the socket still has the mode that the umask
    // gave it.
    if (::chmod(addr->sun_path, 0600) != 0) ThrowErrno("chmod");
    if (::listen(fd.Get(), 16) != 0) ThrowErrno("listen");
    return fd;
}

FileDescriptor AcceptUnix(int listenFd, int wakeFd)
{
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(p, wakeFd >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        // The wake descriptor wins even when a connection is waiting as well.
        if (r < 0 || (wakeFd >= 0 && p[1].revents)) return {};
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return FileDescriptor(fd);
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return {};
    }
}

std::optional<uid_t> PeerUid(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

ReadEnd ReadToEnd(int fd, QByteArray& into, std::chrono::milliseconds idle, qint64 maxBytes, int wakeFd,
                  std::chrono::milliseconds whole)
{
    char buffer[65536];
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const qint64 left = whole.count() - clock.elapsed();
        if (left <= 0) return ReadEnd::Stalled;
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // The nearest limit counts: with idle 5000 and 1200 ms left of the whole, poll waits 1200
        // ms, and running out of either gives Stalled.
        const int r = ::poll(p, wakeFd >= 0 ? 2 : 1, int(std::min<qint64>({idle.count(), left, INT_MAX})));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ReadEnd::Failed;
        if (wakeFd >= 0 && p[1].revents) return ReadEnd::Stopped;
        if (r == 0) return ReadEnd::Stalled;
        // poll can report data that is then not there; MSG_DONTWAIT keeps recv from blocking
        // beyond the limits.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return ReadEnd::Complete;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return ReadEnd::Failed;
        }
        // Bytes already in the buffer count too, and the chunk that would cross the limit is not
        // appended.
        if (into.size() + n > maxBytes) return ReadEnd::TooLarge;
        into.append(buffer, n);
    }
}

FileDescriptor ConnectUnix(const QString& path, std::chrono::milliseconds timeout)
{
    const auto addr = Address(path);
    if (!addr) return {};
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return {};
    // A blocking connect to a full queue waits for the send time-out.
    const timeval tv = ToTimeval(timeout);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    QElapsedTimer clock;
    clock.start();
    while (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        // Only an interrupted connect is tried again; a send time-out fails with another errno and
        // ends here.
        if (errno != EINTR || clock.elapsed() >= timeout.count()) return {};
    }
    return fd;
}

bool WriteAll(int fd, const QByteArray& data, std::chrono::milliseconds idle)
{
    const timeval tv = ToTimeval(idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    qsizetype done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. The time-out
        // applies to each send, so progress starts the idle time afresh.
        const ssize_t n = ::send(fd, data.constData() + done, std::size_t(data.size() - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

} // namespace Tarnfetch::Platform
