/*
 * Runs the first instance from the display check to the exit code. Run applies the settings, takes
 * the data folder's lock, builds the manager, the web interface and the window in that order, and
 * then enters the event loop. Links reach the window from the command line and from the launch
 * listener. Signals travel through a socket pair into the same loop, where they start the window's
 * shutdown. After the loop the objects are torn down in reverse order, and the lock is released
 * last.
 */
#include "app/App.h"

#include "app/DefaultRunners.h"

#include "core/model/AppPaths.h"
#include "core/model/L.h"
#include "host/BrowserBridge.h"
#include "host/Program.h"
#include "host/Shell.h"
#include "ui/common/AppTheme.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/UiErrors.h"
#include "ui/main/MainWindow.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tarnfetch {

using namespace Core;

namespace {

int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed, so it
// sends one byte and leaves the work to the event loop.
void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
}

// SIGTERM, SIGINT and SIGHUP take the normal exit without asking.
void WatchSignals(MainWindow* window)
{
    // The pair must exist before the handlers are installed, since OnSignal writes to it. If it
    // cannot be made, the signals keep the handling they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char buf[16];
        // Empties the socket, or the notifier would fire again for leftover bytes. The socket is
        // non-blocking, so read returns -1 once it is empty and the loop ends. Three signals
        // waiting together cause one shutdown call.
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        UiErrors::Spawn(window->ShutdownAndCloseAsync(false));
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

bool HasDisplay()
{
    // A platform chosen by hand, such as offscreen, may need no display server, so it passes
    // without the two checks below.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Qt does not support exceptions passing through its event loop, so they are caught here,
// reported, and the event counts as not handled.
bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        UiErrors::Report(std::current_exception());
        return false;
    }
}

void App::ApplySettings()
{
    Settings = AppPaths::LoadSettings();
    L::SetVietnamese(Settings.Language == QStringLiteral("vi"));
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) AppTheme::Install(*app);
    AppTheme::Apply(Settings.Theme.value_or(QString()));
}

void App::OnFrameworkInitializationCompleted(const QList<LinkRequest>& links, bool startedAtLogon)
{
    Manager->Load();
    Window = std::make_unique<MainWindow>(*Manager, nullptr, WebUi.get());
    UiErrors::SetOwner(Window.get());
    MainWindow* window = Window.get();

    try {
        BrowserBridge::Register();
    } catch (...) {
        // Tried again at the next start; the window works without it.
    }
    BrowserBridge::RegisterWhenBrowsersAppear(window);
    try {
        Shell::RegisterAssociations();
    } catch (...) {
        // Tried again at the next start; the window works without it.
    }
    // The listener may outlive the window, so it holds a QPointer, which turns null when the
    // window is destroyed; links arriving after that are dropped.
    Listener = Program::ListenAsync([window = QPointer<MainWindow>(window)](const QList<LinkRequest>& sent) {
        if (window) window->HandleExternal(sent);
    });
    if (startedAtLogon) {
        // Only the tray icon shows; without a notification area the window waits minimised.
        if (!window->HasTrayIcon() || !QSystemTrayIcon::isSystemTrayAvailable()) window->showMinimized();
        // The zero timer defers the services until the event loop runs, which Run enters only
        // after this method returns.
        QTimer::singleShot(0, window, [window] { UiErrors::Spawn(window->StartBackgroundServicesAsync()); });
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, Manager.get(), [m = Manager.get()] {
            try {
                m->Save();
            } catch (...) {
                // The program is ending with no window to say so; the list keeps its last save.
            }
        });
    } else {
        window->show();
    }
    // The window holds them until it first opens.
    if (!links.isEmpty()) window->HandleExternal(links);
}

int App::LockDataFolder(const QString& dir)
{
    QDir().mkpath(dir);
    // The lock lasts as long as this descriptor is open. Close-on-exec keeps a program started
    // from here from inheriting it and holding the folder after this process ends.
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -2;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? -1 : -2;
    }
    return fd;
}

int App::Run(int argc, char** argv, const QList<LinkRequest>& links, bool startedAtLogon)
{
    // Checked before QApplication is constructed, which would abort the process when it cannot
    // reach a display.
    if (!HasDisplay()) {
        std::fputs("Tarnfetch needs a graphical desktop: neither DISPLAY nor WAYLAND_DISPLAY is set.\n", stderr);
        return 1;
    }
    GuardedApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnfetch"));
    QApplication::setApplicationVersion(QStringLiteral(TARNFETCH_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tarnfetch"));
    // Only the exit path ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QLocale::setDefault(QLocale::system());

    App start;
    start.ApplySettings();

    const QString dataDir = AppPaths::DataDir();
    const int lock = LockDataFolder(dataDir);
    if (lock == -1) {
        // Captured by reference below; it stays valid because exec returns before this block ends.
        int code = 1;
        QCoro::connect(ChoiceDialog::ShowAsync(nullptr, L::T("Error"),
                                               L::F("Another Tarnfetch process is using the data folder {0}.", dataDir),
                                               {L::T("OK")}),
                       &app, [&](int) { QCoreApplication::exit(code); });
        return app.exec();
    }

    // Benchmarks on loopback: the torrent engine on this address only, without
    // DHT, local discovery, port mapping or uTP.
    EngineOptions engine;
    if (const QString local = qEnvironmentVariable("TARNFETCH_BT_LOCAL").trimmed(); !local.isEmpty())
        engine.TorrentLocalAddress = local;
    start.Manager =
        std::make_unique<DownloadManager>(start.Settings, DefaultRunners(), EngineContext::Make(std::move(engine)));
    start.WebUi = std::make_unique<WebUiServer>(*start.Manager);
    start.OnFrameworkInitializationCompleted(links, startedAtLogon);
    WatchSignals(start.Window.get());
    const int code = app.exec();
    start.Listener.reset();
    start.Window.reset();
    start.WebUi.reset();
    start.Manager.reset();
    // Released only once the manager is gone, so another process cannot take the folder while this
    // one still uses it. After -2 there is no descriptor to close.
    if (lock >= 0) ::close(lock);
    return code;
}

} // namespace Tarnfetch
