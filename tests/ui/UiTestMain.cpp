#include "app/App.h"
#include "ui/common/AppTheme.h"
#include "support/TempHome.h"

#include <QFont>
#include <QLocale>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    Tarnfetch::Testing::TempHome processHome;
    // A 1920 x 1080 screen, so that the window keeps its own size.
    // A test may run one of its own as a child on an X display it started.
    if (qEnvironmentVariableIsEmpty("TARNFETCH_UI_TESTS_ON_X"))
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" TARNFETCH_SOURCE_DIR "/tests/fixtures/offscreen-screen.json");
    else
        qputenv("QT_QPA_PLATFORM", "xcb");
    // No session bus: the theme follows the platform palette, never the developer's desktop.
    // Qt's own event dispatcher: GLib's is outside the thread checker's sight.
    qputenv("QT_NO_GLIB", "1");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    // The system bus is one of ours, started by the tests that need it (Qt reads the address once).
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + processHome.Root().toUtf8() + "/system-bus");
    // The check after start asks a closed loopback port, never the real update server.
    qputenv("TARNFETCH_UPDATE_URL", "https://127.0.0.1:9/update.json");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    Tarnfetch::GuardedApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    Tarnfetch::AppTheme::Install(app);
    Tarnfetch::AppTheme::Apply(QStringLiteral("light"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
