#pragma once

// The start-up of the user interface in the first instance: settings,
// language, theme, the one download manager, its list and the main window;
// failures that reach the event loop are shown, and the program goes on.

#include "core/engine/DownloadManager.h"
#include "core/model/AppSettings.h"
#include "core/web/WebUiServer.h"
#include "host/LaunchPipe.h"

#include <QApplication>
#include <memory>

namespace Tarnfetch {

class MainWindow;

// The application object: every event handler runs inside a guard.
class GuardedApplication : public QApplication {
    Q_OBJECT
public:
    GuardedApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

class App {
public:
    // Settings, language and theme.
    void ApplySettings();
    // The list, the window, the command line's links, the shut-down rules and
    // the error dialog's owner.
    void OnFrameworkInitializationCompleted(const QList<Core::LinkRequest>& links, bool startedAtLogon);

    Core::AppSettings Settings;
    std::unique_ptr<Core::DownloadManager> Manager;
    // The web interface over the manager; made with it, gone before it.
    std::unique_ptr<Core::WebUiServer> WebUi;
    std::unique_ptr<MainWindow> Window;
    // The launch socket's listener: later launches and the browser hand their links here.
    std::unique_ptr<LaunchListener> Listener;

    // The whole first instance: display check, data-folder lock, start-up and
    // the event loop. Returns the exit code.
    static int Run(int argc, char** argv, const QList<Core::LinkRequest>& links, bool startedAtLogon);
    // The data folder's lock: a descriptor, -1 when another process holds it,
    // -2 when the folder cannot be locked at all (start-up goes on).
    static int LockDataFolder(const QString& dir);
};

} // namespace Tarnfetch
