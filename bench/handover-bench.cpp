// How long a hand-over takes: a later "tarnfetch URL" from spawn to exit,
// a native-messaging ping from spawn to exit, and /bin/true spawned the same
// way as the floor. Median of 30 each, against a first instance played by
// this process in a private runtime folder.
#include "host/LaunchPipe.h"
#include "host/Program.h"
#include "platform/InstanceLock.h"
#include "platform/Spawn.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace Tarnfetch;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Runs = 30;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// Spawns the program with input on a pipe, reads its stdout to the end and
// waits for it; returns milliseconds from spawn to exit.
double TimeRun(const QString& program, const QStringList& arguments, const QByteArray& input, QByteArray* output)
{
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
    Platform::SpawnOptions options;
    options.Program = program;
    options.Arguments = arguments;
    options.InputFd = in[0];
    options.OutputFd = out[1];
    const auto start = Clock::now();
    Platform::ChildProcess child = Platform::Spawn(options);
    ::close(in[0]);
    ::close(out[1]);
    if (!input.isEmpty() && ::write(in[1], input.constData(), std::size_t(input.size())) != input.size()) std::abort();
    ::close(in[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        if (output) output->append(buffer, n);
    ::close(out[0]);
    if (!child.WaitForExit(std::chrono::seconds(60))) std::abort();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main()
{
    QTemporaryDir home;
    for (const char* sub : {"run", "data", "config", "cache"}) QDir(home.path()).mkpath(sub);
    QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());

    Platform::InstanceLock lock;
    if (lock.TryAcquire(Program::LockPath()) != Platform::InstanceLock::Result::Acquired) return 1;
    std::atomic<int> received = 0;
    LaunchListener listener(Program::PipePath(), [&](QList<Core::LinkRequest>) { ++received; });
    if (!listener.WaitUntilListening(std::chrono::seconds(30))) return 1;

    const QString binary = QStringLiteral(TARNFETCH_BINARY);
    const QByteArray ping = QByteArray("\x0f\x00\x00\x00", 4) + "{\"type\":\"ping\"}";
    std::vector<double> floor, later, host;
    for (int i = 0; i < Runs; ++i) {
        floor.push_back(TimeRun("/bin/true", {}, {}, nullptr));
        later.push_back(TimeRun(binary, {"http://example.test/file.zip"}, {}, nullptr));
        QByteArray reply;
        host.push_back(TimeRun(binary, {"chrome-extension://hkmbfoaelpdcjnigkbahpfoemcdljngi/"}, ping, &reply));
        if (!reply.contains("\"ok\":true")) return 1;
    }
    while (received < Runs) QThread::msleep(1);
    std::printf("median of %d, ms from spawn to exit\n", Runs);
    std::printf("  /bin/true (floor)        %7.2f\n", Median(floor));
    std::printf("  later tarnfetch URL      %7.2f  (+%.2f)\n", Median(later), Median(later) - Median(floor));
    std::printf("  native-host ping         %7.2f  (+%.2f)\n", Median(host), Median(host) - Median(floor));
    return 0;
}
