#pragma once

// The one way this program starts another: posix_spawn into a session of its
// own, stdio on /dev/null unless captured, every other descriptor closed.
// Waits are bounded; nothing here blocks without a time limit.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <sys/types.h>

namespace Tarnfetch::Platform {

struct SpawnOptions {
    // A path, or a bare name looked up on PATH.
    QString Program;
    QStringList Arguments;
    // "NAME=value" entries that replace or add to the inherited environment.
    QStringList Environment;
    // Standard output and error go to one pipe that the caller reads.
    bool CaptureOutput = false;
    // Descriptors of the caller's to use as the child's stdin, stdout or
    // stderr in place of /dev/null (-1: /dev/null). Capturing wins.
    int InputFd = -1;
    int OutputFd = -1;
    int ErrorFd = -1;
};

// A started child. Destroying it neither waits for nor kills the child;
// Detach hands the reaping to a background thread.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(pid_t pid, int pidFd, int outputFd);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    int OutputFd() const { return m_outputFd; }
    bool Ended() const { return m_ended; }
    // The exit code once ended; 128 + the signal number when a signal ended it.
    int ExitCode() const { return m_exitCode; }

    // Waits up to the time-out for the child to end and reaps it.
    bool WaitForExit(std::chrono::milliseconds timeout);
    // SIGKILL to the child's whole process group (its session).
    void Kill();
    // Reads what the captured output holds now, up to limit bytes in total
    // (the rest is drained and dropped). False once the pipe is closed.
    bool ReadAvailable(QByteArray& into, qsizetype limit);
    // The child runs on unwatched; a background thread reaps it.
    void Detach();

private:
    void Reap(bool block);
    void Close();

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_outputFd = -1;
    bool m_ended = false;
    int m_exitCode = -1;
};

// Throws std::system_error when the program cannot be started.
ChildProcess Spawn(const SpawnOptions& options);

struct RunResult {
    bool Started = false;
    bool Finished = false; // ended within the time limit
    int ExitCode = -1;
    QByteArray Output; // standard output and error, at most 1 MiB
};

// Starts, drains the output and waits up to the time-out; a child still
// running then is killed with its group. Never throws.
RunResult Run(const SpawnOptions& options, std::chrono::milliseconds timeout);

// The full path of an executable file of this name on PATH, or empty.
QString FindOnPath(const QString& name);

} // namespace Tarnfetch::Platform
