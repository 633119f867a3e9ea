// Plays the other processes of the host tests: a stand-in for the program
// that the native-messaging host starts, an instance holder to be killed, a
// native-messaging host with another program path, an update install that is
// killed part way, clients and listeners of another user, and a file manager
// on D-Bus.
#include "core/model/Errors.h"
#include "host/LaunchPipe.h"
#include "host/Program.h"
#include "host/Updater.h"
#include "platform/Executable.h"
#include "platform/InstanceLock.h"
#include "platform/UnixSocket.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QStringList>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <cstdio>
#include <grp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Tarnfetch;

namespace {

void Append(const QString& path, const QByteArray& line)
{
    QFile file(path);
    if (file.open(QIODevice::Append)) file.write(line + '\n');
}

void Ready()
{
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

bool BecomeNobody()
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// The program as the host starts it: records how it runs, then takes the
// lock and listens like a first instance.
// Descriptors beyond stdio that the process was started with, and whether
// stdin, stdout and stderr are all /dev/null.
QByteArray InheritedDescriptors()
{
    int extra = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir)) ++extra;
    }
    if (dir) ::closedir(dir);
    bool null = true;
    for (int fd = 0; fd < 3; ++fd) {
        char target[64] = {};
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
        null = null && ::readlink(link.constData(), target, sizeof target - 1) > 0 && QByteArray(target) == "/dev/null";
    }
    return "fds=" + QByteArray::number(extra) + (null ? " stdio=null" : " stdio=other");
}

int StandIn(int argc)
{
    const QByteArray inherited = InheritedDescriptors();
    const QString record = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/stand-in.txt");
    Append(record, "pid=" + QByteArray::number(::getpid()) + " sid=" + QByteArray::number(::getsid(0)) +
                       " args=" + QByteArray::number(argc - 1) + " " + inherited);
    Platform::InstanceLock lock;
    if (lock.TryAcquire(Program::LockPath()) != Platform::InstanceLock::Result::Acquired) return 2;
    LaunchListener listener(Program::PipePath(), [&](QList<Core::LinkRequest> links) {
        QByteArray line = "links=";
        for (const auto& l : links) line += l.Url.value_or(QString()).toUtf8() + ' ';
        Append(record, line);
    });
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
}

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    explicit FakeFileManager(QString record) : m_record(std::move(record)) {}
public slots:
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        Append(m_record, uris.join(u' ').toUtf8() + " startup=" + startupId.toUtf8());
    }

private:
    QString m_record;
};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 1) return StandIn(argc);
    const QByteArray mode = argv[1];
    if (mode == "hold-instance") {
        Platform::InstanceLock lock;
        if (lock.TryAcquire(Program::LockPath()) != Platform::InstanceLock::Result::Acquired) return 2;
        LaunchListener listener(Program::PipePath(), [](QList<Core::LinkRequest>) {});
        if (!listener.WaitUntilListening(std::chrono::seconds(30))) return 3;
        Ready();
        std::this_thread::sleep_for(std::chrono::seconds(120));
        return 0;
    }
    if (mode == "native-host" && argc >= 3) {
        Platform::Executable::SetPathForTesting(QFile::decodeName(argv[2]));
        QStringList arguments;
        for (int i = 3; i < argc; ++i) arguments << QFile::decodeName(argv[i]);
        // Only the native-host path is under test here; a first instance has no window to run.
        return Program::Main(arguments, [](const QList<Core::LinkRequest>&, bool) { return 1; });
    }
    if (mode == "install-until" && argc == 7) {
        // Installs the package over the program and ends at one point of the
        // install: killed there, or held there until the test kills it.
        Platform::Executable::SetPathForTesting(QFile::decodeName(argv[2]));
        const int step = std::atoi(argv[4]);
        const QString file = QFile::decodeName(argv[5]);
        const bool hold = QByteArray(argv[6]) == "hold";
        Updater::SetInstallStepHookForTesting([&](Updater::InstallStep at, const QString& path) {
            if (int(at) != step || path != file) return;
            if (hold) {
                Ready();
                for (;;) ::pause();
            }
            ::raise(SIGKILL);
        });
        try {
            Updater::Install(QFile::decodeName(argv[3]));
        } catch (const Core::Error& e) {
            std::fprintf(stderr, "%s\n", e.Message().toLocal8Bit().constData());
            return 2;
        }
        return 0;
    }
    if (mode == "listen-as-nobody" && argc == 3) {
        if (!BecomeNobody()) return 2;
        Platform::FileDescriptor server = Platform::ListenUnix(QFile::decodeName(argv[2]));
        ::chmod(argv[2], 0666);
        Ready();
        for (;;) {
            Platform::FileDescriptor client = Platform::AcceptUnix(server.Get(), -1);
            QByteArray got;
            Platform::ReadToEnd(client.Get(), got, std::chrono::seconds(5), 1 << 20, -1);
            if (!got.isEmpty()) std::fprintf(stdout, "received %d bytes\n", int(got.size()));
            std::fflush(stdout);
        }
    }
    if (mode == "send-as-nobody" && argc == 4) {
        // A client that skips the owner check, as a hostile one would.
        if (!BecomeNobody()) return 2;
        Platform::FileDescriptor fd = Platform::ConnectUnix(QFile::decodeName(argv[2]), std::chrono::seconds(2));
        if (!fd.Valid()) return 3;
        return Platform::WriteAll(fd.Get(), argv[3], std::chrono::seconds(2)) ? 0 : 4;
    }
    if (mode == "fake-file-manager" && argc == 3) {
        QCoreApplication app(argc, argv);
        FakeFileManager manager(QFile::decodeName(argv[2]));
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                QDBusConnection::ExportAllSlots) ||
            !bus.registerService(QStringLiteral("org.freedesktop.FileManager1"))) {
            std::fprintf(stderr, "cannot serve on %s (connected %d): %s\n", qgetenv("DBUS_SESSION_BUS_ADDRESS").constData(),
                         int(bus.isConnected()), bus.lastError().message().toLocal8Bit().constData());
            return 2;
        }
        Ready();
        QTimer::singleShot(120000, &app, &QCoreApplication::quit);
        return app.exec();
    }
    std::fprintf(stderr, "unknown mode\n");
    return 64;
}

#include "HostTestHelper.moc"
