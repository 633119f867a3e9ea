#pragma once

// Another process, held by a pidfd so that a reused process id can never be
// signalled by mistake.

#include <QString>
#include <chrono>
#include <optional>
#include <sys/types.h>

namespace Tarnfetch::Platform {

// A pidfd for the process, or -1 (no such process, or no pidfd support).
int OpenPidFd(pid_t pid);

// Waits until fd is readable (a pidfd: the process has ended); false on time-out.
bool WaitFdReadable(int fd, std::chrono::milliseconds timeout);

class ProcessHandle {
public:
    // Nothing when the process does not exist.
    static std::optional<ProcessHandle> Open(pid_t pid);
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&&) = delete;
    ProcessHandle(const ProcessHandle&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Running() const;
    // True when the process ended within the time-out.
    bool WaitForExit(std::chrono::milliseconds timeout) const;
    // SIGKILL through the pidfd; false when it could not be sent.
    bool Kill() const;
    // The owner (effective uid) and executable of the process, read while it
    // is known to be alive; nothing when it ended or cannot be read.
    std::optional<uid_t> Owner() const;
    // The executable's path, without the kernel's " (deleted)" mark.
    std::optional<QString> Executable() const;

private:
    ProcessHandle(pid_t pid, int fd) : m_pid(pid), m_fd(fd) {}
    pid_t m_pid;
    int m_fd;
};

} // namespace Tarnfetch::Platform
