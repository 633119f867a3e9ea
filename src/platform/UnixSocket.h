#pragma once

// Local stream sockets between processes of one user: every wait bounded,
// every peer's uid at hand.

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>
#include <sys/types.h>

namespace Tarnfetch::Platform {

// Owns one descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& o) noexcept : m_fd(o.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept
    {
        if (this != &o) Reset(o.Release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Replaces whatever lies at path with a listening socket, mode 0600.
// Throws std::system_error.
FileDescriptor ListenUnix(const QString& path);

// The next connection, or an invalid descriptor once wakeFd is readable or
// accepting fails.
FileDescriptor AcceptUnix(int listenFd, int wakeFd);

// The uid of the process at the other end.
std::optional<uid_t> PeerUid(int fd);

enum class ReadEnd { Complete, Stalled, TooLarge, Failed, Stopped };

// Reads until the peer closes. Stalled when no byte arrives for idle or the
// whole read takes longer than whole (a byte now and then does not keep a
// reader waiting), TooLarge past maxBytes, Stopped when wakeFd becomes readable.
ReadEnd ReadToEnd(int fd, QByteArray& into, std::chrono::milliseconds idle, qint64 maxBytes, int wakeFd,
                  std::chrono::milliseconds whole = std::chrono::hours(24));

// Connects, waiting at most timeout when the listener's queue is full.
// Invalid when nothing listens or the wait runs out.
FileDescriptor ConnectUnix(const QString& path, std::chrono::milliseconds timeout);

// Writes everything; false when a write fails or makes no progress for idle.
bool WriteAll(int fd, const QByteArray& data, std::chrono::milliseconds idle);

} // namespace Tarnfetch::Platform
