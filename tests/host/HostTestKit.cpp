/*
 * Plays the first running instance inside the test process and runs real binaries with their stdio
 * on pipes. A FirstInstance takes the instance lock, then opens the launch socket, whose listener
 * hands lists of links to the sink that tests wait on. RunWithPipes feeds stdin from a thread of
 * its own while the caller's thread drains stdout and stderr, so a full pipe on one side cannot
 * block the others.
 */
#include "HostTestKit.h"

#include <QFile>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace Tarnfetch::Testing {

QList<QStringList> LinkSink::Urls()
{
    QList<QStringList> out;
    for (const auto& list : Lists()) {
        QStringList urls;
        for (const auto& link : list) urls << link.Url.value_or(QString());
        out << urls;
    }
    return out;
}

FirstInstance::FirstInstance(LaunchLimits limits)
{
    if (Lock.TryAcquire(Program::LockPath()) != Platform::InstanceLock::Result::Acquired)
        throw std::runtime_error("the test cannot take the instance lock");
    // Members die in reverse order of declaration, so the listener goes before the sink its
    // callback writes to.
    Listener = std::make_unique<LaunchListener>(Program::PipePath(), Sink.Callback(), limits);
    if (!Listener->WaitUntilListening(std::chrono::seconds(30))) throw std::runtime_error("the listener did not start");
}

bool WaitForOutput(Platform::ChildProcess& child, QByteArray& said, const QByteArray& marker)
{
    while (child.ReadAvailable(said, 4096)) {
        if (said.contains(marker)) return true;
        pollfd p{child.OutputFd(), POLLIN, 0};
        ::poll(&p, 1, 30000);
    }
    // The marker may come with the last bytes before the output ends, so look once more.
    return said.contains(marker);
}

QString TarnfetchBinary() { return QStringLiteral(TARNFETCH_BINARY); }
QString HelperBinary() { return QStringLiteral(TARNFETCH_HOST_HELPER); }

namespace {

void ReadInto(int fd, QByteArray& into, bool& open)
{
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, n);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
}

} // namespace

ProcessRun RunWithPipes(const QString& program, const QStringList& arguments, const QByteArray& input)
{
    // Without this, writing to a program that has already closed its stdin would kill the test
    // process. Ignored, the write fails with EPIPE and the writer stops.
    static const bool pipeSignalIgnored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)pipeSignalIgnored;
    int in[2], out[2], err[2];
    // Close-on-exec matters: a child that inherited in[1] would hold its own stdin open and never
    // see its end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    Platform::SpawnOptions options;
    options.Program = program;
    options.Arguments = arguments;
    options.InputFd = in[0];
    options.OutputFd = out[1];
    options.ErrorFd = err[1];
    Platform::ChildProcess child = Platform::Spawn(options);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The host may stop reading early; the writer must not keep the test waiting.
    std::thread writer([fd = in[1], input] {
        qsizetype done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(fd, input.constData() + done, std::size_t(input.size() - done));
            if (n > 0) done += n;
            else if (!(n < 0 && errno == EINTR)) break;
        }
        ::close(fd);
    });
    ProcessRun run;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd p[2] = {{out[0], short(outOpen ? POLLIN : 0), 0}, {err[0], short(errOpen ? POLLIN : 0), 0}};
        if (::poll(p, 2, 120000) <= 0) break;
        // A closed pipe may report only POLLHUP, so any event leads to a read, which then returns
        // 0 and clears the flag.
        if (outOpen && p[0].revents) ReadInto(out[0], run.Stdout, outOpen);
        if (errOpen && p[1].revents) ReadInto(err[0], run.Stderr, errOpen);
    }
    writer.join();
    ::close(out[0]);
    ::close(err[0]);
    if (!child.WaitForExit(std::chrono::minutes(2))) child.Kill();
    child.WaitForExit(std::chrono::seconds(10));
    run.ExitCode = child.ExitCode();
    return run;
}

} // namespace Tarnfetch::Testing
