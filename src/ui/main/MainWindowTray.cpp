// The notification-area icon and its menu.

#include "core/model/L.h"
#include "ui/common/UiErrors.h"
#include "ui/main/MainWindow.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace Tarnfetch {

// Does nothing when the icon already exists. A failure on the way removes the half-built icon and
// lets the window carry on.
void MainWindow::SetupTrayIcon()
{
    if (TrayIcon) return;
    try {
        TrayIcon = new QSystemTrayIcon(AppIcon(), this);
        TrayIcon->setToolTip(QStringLiteral("Tarnfetch"));
        connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                UiErrors::Guard([&] { RestoreFromTray(); });
        });
        UpdateTrayMenu();
        TrayIcon->show();
    } catch (...) {
        // The window works without a tray icon.
        delete TrayIcon;
        // Back to null, because UpdateTrayMenu and this method both take a non-null pointer as a
        // working icon.
        TrayIcon = nullptr;
    }
}

// Builds the whole menu anew, so calling it again shows the texts in the current language.
void MainWindow::UpdateTrayMenu()
{
    if (!TrayIcon) return;
    QMenu* old = m_trayMenu;
    m_trayMenu = new QMenu(this);
    auto add = [&](const char* text, std::function<void()> action) {
        connect(m_trayMenu->addAction(L::T(text)), &QAction::triggered, this,
                [action = std::move(action)] { UiErrors::Guard(action); });
    };
    add("Open Tarnfetch", [this] { RestoreFromTray(); });
    m_trayMenu->addSeparator();
    add("Resume all", [this] { m_manager.StartAll(); });
    add("Pause all", [this] { m_manager.PauseAll(); });
    add("Settings", [this] {
        // The window comes back first, so that the settings dialog opens over a visible one.
        RestoreFromTray();
        UiErrors::Spawn(SettingsAsync());
    });
    m_trayMenu->addSeparator();
    add("Exit", [this] { UiErrors::Spawn(ExitAppAsync()); });
    TrayIcon->setContextMenu(m_trayMenu);
    // Removed only after the icon has the new menu, and deferred because the call may come from
    // one of the old menu's own actions.
    if (old) old->deleteLater();
}

} // namespace Tarnfetch
