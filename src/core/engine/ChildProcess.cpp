#include "core/engine/ChildProcess.h"

#include "core/engine/storage/SystemError.h"
#include "core/model/L.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Tarnfetch::Core {
namespace {

void CloseFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads fd to its end; keep tells what to do with each piece.
template <typename Keep>
void ReadToEnd(int fd, Keep keep)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            keep(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

int DecodeStatus(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::shared_ptr<ChildProcess> ChildProcess::Start(const QString& program, const QStringList& arguments,
                                                  const QString& workingFolder, const Environment& extra)
{
    // The child's environment: ours, with the extra variables replacing theirs.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        bool replaced = false;
        for (const auto& [name, value] : extra)
            if (eq != std::string::npos && entry.compare(0, eq, name.toStdString()) == 0 && eq == size_t(name.toUtf8().size()))
                replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : extra) env.push_back((name + u'=' + value).toStdString());

    std::vector<std::string> args;
    args.push_back(program.toStdString());
    for (const QString& a : arguments) args.push_back(a.toStdString());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) ThrowSystemError(program);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw SystemError(e, program);
    }

    // Everything the child needs is made before the fork: after it, the child
    // only makes system calls that are safe in a copy of a threaded process.
    const std::string cwd = workingFolder.toStdString();
    sigset_t none;
    sigemptyset(&none);
    int report[2] = {-1, -1};  // the tool's exec failure, as an errno
    int life[2] = {-1, -1};    // our end closes when this process ends, however it ends
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(life, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1]})
            if (fd >= 0) ::close(fd);
        throw SystemError(e, program);
    }
    // The child is a small guard that leads the tool's process group: it runs
    // the tool as its own child, passes on how it ended, and kills the whole
    // group once this process is gone (its end of the lifeline closes), so
    // neither the tool nor the tool's own children outlive the program.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int e = 0;
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) e = errno;
        if (!e && !cwd.empty() && ::chdir(cwd.c_str()) != 0) e = errno;
        const pid_t tool = e ? -1 : pid_t(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
        if (tool == 0) {
            // Nothing else of ours reaches the tool.
            ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(argv[0], argv.data(), envp.data());
            e = errno;
        } else if (tool < 0 && !e) {
            e = errno;
        }
        if (e) {
            while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
            }
            ::_exit(127);
        }
        // The guard keeps only the lifeline: no pipe of the tool, no descriptor of ours.
        const int keep = life[0];
        ::close(0);
        ::close(1);
        ::close(2);
        if (keep > 3) ::syscall(SYS_close_range, 3, unsigned(keep - 1), 0);
        ::syscall(SYS_close_range, unsigned(keep + 1), ~0U, 0);
        const int toolFd = int(::syscall(SYS_pidfd_open, tool, 0));
        for (;;) {
            struct pollfd fds[2] = {{keep, POLLIN, 0}, {toolFd, POLLIN, 0}};
            const int n = ::poll(fds, toolFd >= 0 ? 2 : 1, toolFd >= 0 ? -1 : 50);
            if (n < 0 && errno == EINTR) continue;
            if (fds[0].revents != 0) ::kill(0, SIGKILL);  // the program is gone: the group goes
            int status = 0;
            if (::waitpid(tool, &status, WNOHANG) != tool) continue;
            // A death by a signal reads as 128 + its number, as our own status decoding gives it.
            ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : 127);
        }
    }
    const int forkError = pid < 0 ? errno : 0;
    ::close(out[1]);
    ::close(err[1]);
    ::close(report[1]);
    ::close(life[0]);
    int rc = forkError;
    if (pid > 0) {
        int childError = 0;
        ssize_t n;
        while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
        }
        if (n == ssize_t(sizeof childError)) {
            rc = childError;
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ::close(report[0]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ::close(life[1]);
        throw SystemError(rc, program);
    }

    std::shared_ptr<ChildProcess> p(new ChildProcess());
    p->m_pid = pid;
    p->m_out = out[0];
    p->m_err = err[0];
    p->m_pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    p->m_lifeline = life[1];
    return p;
}

ChildProcess::~ChildProcess()
{
    {
        std::lock_guard guard(m_mutex);
        if (!m_reaped && m_pid > 0) {
            // Nobody waited: do not leave a tool running or a zombie behind.
            ::kill(-pid_t(m_pid), SIGKILL);
        }
    }
    if (!m_reaped) WaitForExit();
    if (m_errReader.joinable()) m_errReader.join();
    if (m_outReader.joinable()) m_outReader.join();
    CloseFd(m_out);
    CloseFd(m_err);
    CloseFd(m_pidfd);
    CloseFd(m_lifeline);
}

bool ChildProcess::Fill()
{
    if (m_eof || m_out < 0) return false;
    if (m_offset > 0 && m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n > 0) {
            m_buffer.append(chunk, n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        m_eof = true;
        return false;
    }
}

bool ChildProcess::ReadLine(QByteArray& line)
{
    for (;;) {
        const qsizetype nl = m_buffer.indexOf('\n', m_offset);
        if (nl >= 0) {
            qsizetype end = nl;
            if (end > m_offset && m_buffer[end - 1] == '\r') --end;
            line = m_buffer.mid(m_offset, end - m_offset);
            m_offset = nl + 1;
            return true;
        }
        if (m_offset > 0) {
            m_buffer.remove(0, m_offset);
            m_offset = 0;
        }
        // A line longer than 16 MiB is no line of a tool we drive: cut it.
        if (m_buffer.size() > (qsizetype(16) << 20) || !Fill()) {
            if (m_buffer.isEmpty()) return false;
            line = m_buffer;
            if (line.endsWith('\r')) line.chop(1);
            m_buffer.clear();
            return true;
        }
    }
}

QByteArray ChildProcess::ReadAllOutput(qint64 maxBytes)
{
    QByteArray all = m_buffer.mid(m_offset);
    m_buffer.clear();
    m_offset = 0;
    while (Fill()) {
        all.append(m_buffer);
        m_buffer.clear();
        if (all.size() > maxBytes) {
            Kill();
            throw IoError(L::T("The tool's output is too large."));
        }
    }
    return all;
}

void ChildProcess::DrainErrorInBackground()
{
    if (m_errDone || m_errReader.joinable()) return;
    m_errReader = std::thread([this] {
        constexpr qsizetype keep = 256 * 1024;
        ReadToEnd(m_err, [this](const char* data, size_t n) {
            m_errText.append(data, qsizetype(n));
            if (m_errText.size() > 2 * keep) m_errText.remove(0, m_errText.size() - keep);
        });
    });
}

void ChildProcess::DiscardOutputInBackground()
{
    if (m_outReader.joinable()) return;
    m_outReader = std::thread([this] { ReadToEnd(m_out, [](const char*, size_t) {}); });
}

QString ChildProcess::ErrorText()
{
    if (!m_errDone && !m_errReader.joinable()) DrainErrorInBackground();
    if (m_errReader.joinable()) m_errReader.join();
    m_errDone = true;
    return QString::fromUtf8(m_errText);
}

int ChildProcess::WaitForExit()
{
    for (;;) {
        {
            std::lock_guard guard(m_mutex);
            if (m_reaped) return m_code;
        }
        int status = 0;
        // Reaping only through waitid with WNOWAIT first keeps the pid (and so
        // the group id a kill uses) reserved until the mutex says it is gone.
        siginfo_t info{};
        const int rc = ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT);
        if (rc != 0 && errno == EINTR) continue;
        std::lock_guard guard(m_mutex);
        if (m_reaped) return m_code;
        if (::waitpid(pid_t(m_pid), &status, 0) == pid_t(m_pid)) m_code = DecodeStatus(status);
        m_reaped = true;
        return m_code;
    }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    {
        std::lock_guard guard(m_mutex);
        if (m_reaped) return m_code;
    }
    if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int rc = ::poll(&p, 1, int(std::max<qint64>(0, left.count())));
            if (rc > 0) return WaitForExit();
            if (rc == 0) return std::nullopt;
            if (errno != EINTR) break;
        }
    }
    // No process descriptor: look now and once more at the end.
    siginfo_t info{};
    if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        return WaitForExit();
    std::this_thread::sleep_for(timeout);
    if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        return WaitForExit();
    return std::nullopt;
}

void ChildProcess::Kill()
{
    std::lock_guard guard(m_mutex);
    if (m_reaped || m_pid <= 0) return;
    ::kill(-pid_t(m_pid), SIGKILL);
}

TimeLimit::TimeLimit(std::stop_token linked, std::chrono::milliseconds limit)
    : m_link(std::move(linked), std::function<void()>([this] { m_source.request_stop(); }))
{
    m_timer = std::jthread([this, limit](std::stop_token own) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, own, limit, [] { return false; }) && !own.stop_requested()) {
            m_expired = true;
            m_source.request_stop();
        }
    });
}

TimeLimit::~TimeLimit()
{
    m_timer.request_stop();
    if (m_timer.joinable()) m_timer.join();
}

} // namespace Tarnfetch::Core
