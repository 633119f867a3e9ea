/*
 * Starts child processes with posix_spawn, collects their output and exit code, and looks up
 * executables on PATH. Spawn prepares arguments, environment, stdio and signal state, then hands
 * the pid, a pid descriptor and the pipe's read end to a ChildProcess, which closes the
 * descriptors and records the end of the child. Run builds on both: it alternates reading output
 * with checking for the child's end until the time is spent, then kills what still runs.
 * ReadAvailable depends on Spawn making the pipe non-blocking.
 */
#include "platform/Spawn.h"

#include "platform/ProcessHandle.h"

#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Tarnfetch::Platform {
namespace {

constexpr qsizetype OutputLimit = 1 << 20;

// Keeps a list of C strings alive for posix_spawn.
class CStrings {
public:
    void Add(QByteArray s) { m_storage.push_back(std::move(s)); }
    // The pointers lead into m_storage's own buffers, so this object must outlive the spawn call,
    // and an Add afterwards calls for a fresh Pointers(). The final null ends the list.
    char** Pointers()
    {
        m_pointers.clear();
        for (QByteArray& s : m_storage) m_pointers.push_back(s.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char*> m_pointers;
};

QByteArray EnvName(const QByteArray& entry)
{
    const qsizetype eq = entry.indexOf('=');
    return eq < 0 ? entry : entry.left(eq);
}

} // namespace

ChildProcess::ChildProcess(pid_t pid, int pidFd, int outputFd) : m_pid(pid), m_pidFd(pidFd), m_outputFd(outputFd) {}

ChildProcess::~ChildProcess() { Close(); }

// The default member values are in place before the assignment runs, so its Close() finds nothing
// to close.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this == &other) return *this;
    Close();
    m_pid = std::exchange(other.m_pid, -1);
    m_pidFd = std::exchange(other.m_pidFd, -1);
    m_outputFd = std::exchange(other.m_outputFd, -1);
    m_ended = std::exchange(other.m_ended, false);
    m_exitCode = std::exchange(other.m_exitCode, -1);
    return *this;
}

void ChildProcess::Close()
{
    if (m_pidFd >= 0) ::close(m_pidFd);
    if (m_outputFd >= 0) ::close(m_outputFd);
    m_pidFd = m_outputFd = -1;
}

void ChildProcess::Reap(bool block)
{
    if (m_ended || m_pid <= 0) return;
    int status = 0;
    pid_t r;
    do r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // 0 means still running, -1 a failure; either way the child does not count as ended.
    if (r != m_pid) return;
    m_ended = true;
    // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    if (m_ended || m_pid <= 0) return m_ended;
    if (m_pidFd >= 0 && !WaitFdReadable(m_pidFd, timeout)) return false;
    // A readable pid descriptor means the child has ended, so a blocking waitpid returns at once.
    // Without a descriptor this only probes.
    Reap(m_pidFd >= 0);
    return m_ended;
}

// Sends the signal but does not reap; WaitForExit or Detach still has to. The negative id
// addresses the group, whose id is the child's pid because Spawn makes it a session leader.
void ChildProcess::Kill()
{
    // Until it is reaped the child's id cannot name another process.
    if (m_ended || m_pid <= 0) return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
}

bool ChildProcess::ReadAvailable(QByteArray& into, qsizetype limit)
{
    if (m_outputFd < 0) return false;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(m_outputFd, buffer, sizeof buffer);
        if (n > 0) {
            // Reading goes on past the limit so that a full pipe does not hold up the child. With
            // a limit of 1000 and 900 bytes held, a read of 300 keeps 100 and drops 200.
            const qsizetype room = std::max<qsizetype>(0, limit - into.size());
            into.append(buffer, std::min<qsizetype>(room, n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty but still has a writer. A read of 0 (no writer left) or another error
        // goes on to close it.
        if (n < 0 && errno == EAGAIN) return true;
        ::close(m_outputFd);
        m_outputFd = -1;
        return false;
    }
}

void ChildProcess::Detach()
{
    if (m_ended || m_pid <= 0) return;
    // With the pid taken out, later Kill and WaitForExit calls on this object do nothing, and the
    // thread alone reaps.
    const pid_t pid = std::exchange(m_pid, -1);
    Close();
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

ChildProcess Spawn(const SpawnOptions& options)
{
    const QByteArray program = QFile::encodeName(options.Program);
    if (program.isEmpty()) throw std::system_error(ENOENT, std::generic_category(), "no program");

    CStrings argv;
    argv.Add(program);
    for (const QString& a : options.Arguments) argv.Add(a.toUtf8());

    CStrings envp;
    std::vector<QByteArray> replaced;
    for (const QString& e : options.Environment) replaced.push_back(e.toUtf8());
    for (char** e = environ; e && *e; ++e) {
        const QByteArray entry(*e);
        bool overridden = false;
        // LANG=C in the options drops an inherited LANG=de_DE, so the child does not get the name
        // twice.
        for (const QByteArray& r : replaced) overridden = overridden || EnvName(r) == EnvName(entry);
        if (!overridden) envp.Add(entry);
    }
    for (const QByteArray& r : replaced) envp.Add(r);

    int pipeFds[2] = {-1, -1};
    if (options.CaptureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto stdio = [&](int target, int given, int flags) {
        if (options.CaptureOutput && target > 0) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], target);
        else if (given >= 0) posix_spawn_file_actions_adddup2(&actions, given, target);
        else posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    };
    stdio(0, options.InputFd, O_RDONLY);
    stdio(1, options.OutputFd, O_WRONLY);
    stdio(2, options.ErrorFd, O_WRONLY);
    // Actions run in the order added, so the descriptors to duplicate are still open when 0 to 2
    // are set up.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the blocked mask survive exec; without this the child would inherit them
    // from this process.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const bool searchPath = !program.contains('/');
    const int rc = searchPath ? ::posix_spawnp(&pid, program.constData(), &actions, &attr, argv.Pointers(), envp.Pointers())
                              : ::posix_spawn(&pid, program.constData(), &actions, &attr, argv.Pointers(), envp.Pointers());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // If this copy of the write end stayed open, reading would never reach the end of the output.
    if (options.CaptureOutput) ::close(pipeFds[1]);
    // posix_spawn returns the error number instead of reporting it through errno.
    if (rc != 0) {
        if (options.CaptureOutput) ::close(pipeFds[0]);
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + program.toStdString());
    }
    if (options.CaptureOutput) ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    return ChildProcess(pid, OpenPidFd(pid), options.CaptureOutput ? pipeFds[0] : -1);
}

RunResult Run(const SpawnOptions& options, std::chrono::milliseconds timeout)
{
    RunResult result;
    ChildProcess child;
    try {
        child = Spawn(options);
    } catch (const std::system_error&) {
        return result;
    }
    result.Started = true;
    QElapsedTimer clock;
    clock.start();
    bool outputOpen = child.OutputFd() >= 0;
    while (true) {
        const qint64 left = timeout.count() - clock.elapsed();
        if (left <= 0) break;
        if (outputOpen) {
            // Waking after at most 50 ms lets the loop notice the child's end while a quiet pipe
            // stays open.
            pollfd p{child.OutputFd(), POLLIN, 0};
            ::poll(&p, 1, int(std::min<qint64>(left, 50)));
            outputOpen = child.ReadAvailable(result.Output, OutputLimit);
            // Grandchildren may keep the pipe open; the child's end is what counts.
            if (child.WaitForExit(std::chrono::milliseconds(0))) {
                // Picks up what the child wrote between the last read and its end.
                if (outputOpen) child.ReadAvailable(result.Output, OutputLimit);
                break;
            }
        } else if (child.WaitForExit(std::chrono::milliseconds(left))) {
            break;
        }
    }
    // Taken before the kill, so a child that ran out of time has Finished false even when its exit
    // code then reads 137.
    result.Finished = child.Ended();
    if (!child.Ended()) {
        child.Kill();
        child.WaitForExit(std::chrono::seconds(5));
    }
    result.ExitCode = child.ExitCode();
    return result;
}

QString FindOnPath(const QString& name)
{
    if (name.isEmpty() || name.contains(u'/')) return {};
    const QByteArray path = qgetenv("PATH");
    for (const QByteArray& dir : path.split(':')) {
        if (dir.isEmpty()) continue;
        const QString candidate = QFile::decodeName(dir) + u'/' + name;
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
    }
    return {};
}

} // namespace Tarnfetch::Platform
