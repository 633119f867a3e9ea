/*
 * Follows another process through a pidfd, which becomes readable when that process ends; waiting
 * and the running check both poll for that. Details under /proc are looked up by number instead,
 * so they are read first and kept only if the process is still running afterwards.
 */
#include "platform/ProcessHandle.h"

#include <QFile>
#include <QElapsedTimer>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Tarnfetch::Platform {

int OpenPidFd(pid_t pid)
{
    if (pid <= 0) return -1;
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

bool WaitFdReadable(int fd, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Worked out anew in each round, so signals do not lengthen the wait: interrupted after
        // 200 of 500 ms, poll gets the remaining 300.
        const qint64 left = std::max<qint64>(0, timeout.count() - clock.elapsed());
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, int(std::min<qint64>(left, INT_MAX)));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The handle names whichever process has the id at this moment; only from here on is it protected
// against reuse.
std::optional<ProcessHandle> ProcessHandle::Open(pid_t pid)
{
    const int fd = OpenPidFd(pid);
    if (fd < 0) return std::nullopt;
    return ProcessHandle(pid, fd);
}

ProcessHandle::~ProcessHandle()
{
    if (m_fd >= 0) ::close(m_fd);
}

// The moved-from handle is left with -1, so the descriptor is closed once. Such a handle reports
// not running, and WaitForExit returns true.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : m_pid(other.m_pid), m_fd(std::exchange(other.m_fd, -1)) {}

bool ProcessHandle::Running() const { return m_fd >= 0 && !WaitFdReadable(m_fd, std::chrono::milliseconds(0)); }

bool ProcessHandle::WaitForExit(std::chrono::milliseconds timeout) const
{
    return m_fd < 0 || WaitFdReadable(m_fd, timeout);
}

bool ProcessHandle::Kill() const
{
    return m_fd >= 0 && ::syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0) == 0;
}

std::optional<uid_t> ProcessHandle::Owner() const
{
    struct stat st;
    const QByteArray dir = "/proc/" + QByteArray::number(m_pid);
    if (::stat(dir.constData(), &st) != 0) return std::nullopt;
    // Still running after the read: the id named this very process.
    if (!Running()) return std::nullopt;
    return st.st_uid;
}

std::optional<QString> ProcessHandle::Executable() const
{
    const QByteArray link = "/proc/" + QByteArray::number(m_pid) + "/exe";
    QByteArray target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.constData(), target.data(), std::size_t(target.size()));
    // A target that fills the buffer may be cut short, so it is refused rather than returned as a
    // wrong path.
    if (n <= 0 || n >= target.size()) return std::nullopt;
    target.truncate(n);
    if (!Running()) return std::nullopt;
    // The mark is 10 characters with its space: "/usr/bin/x (deleted)" becomes "/usr/bin/x".
    if (target.endsWith(" (deleted)")) target.chop(10);
    return QFile::decodeName(target);
}

} // namespace Tarnfetch::Platform
