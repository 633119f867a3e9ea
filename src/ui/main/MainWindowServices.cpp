// The main window as the application's clock: the heartbeat, the first
// opening, closing and the exit.

#include "core/model/L.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/AddDownloadDialog.h"
#include "ui/main/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>

namespace Tarnfetch {

using namespace Core;

QCoro::Task<> MainWindow::StartBackgroundServicesAsync()
{
    if (Started) co_return;
    Started = true;
    // Nothing in the queue starts before this.
    m_manager.Schedule();
    RefreshAll();
    HeartbeatTimer.start();
    ScheduleUpdateCheck();
    co_return;
}

void MainWindow::OnHeartbeat()
{
    m_manager.CheckAltSpeedSchedule();
    m_manager.Tick();
    RefreshAll();
    CheckFeedsIfDue();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous()) emit Opened();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (CloseAllowed) {
        event->accept();
        return;
    }
    // Without a tray icon there is nowhere to hide to: closing exits.
    event->ignore();
    UiErrors::Spawn(ExitAppAsync());
}

QCoro::Task<> MainWindow::ExitAppAsync()
{
    if (ShuttingDown) co_return;
    int busy = 0;
    for (const DownloadItemPtr& item : m_manager.Items())
        if (item->Running.load() || item->Status() == DownloadStatus::Queued) ++busy;
    QPointer<MainWindow> self(this);
    if (busy > 0) {
        if (!isVisible()) show();
        if (isMinimized()) showNormal();
        raise();
        activateWindow();
        const QStringList buttons{L::T("Exit"), L::T("Cancel")};
        const int answer = co_await ChoiceDialog::ShowAsync(
            this, L::T("Exit"), L::T("Downloads are still in progress. Are you sure you want to exit?"),
            buttons);
        if (!self || answer != 0) co_return;
    }
    co_await ShutdownAndCloseAsync(false);
}

QCoro::Task<> MainWindow::ShutdownAndCloseAsync(bool restart)
{
    if (ShuttingDown) co_return;
    ShuttingDown = true;
    ToolsStop.request_stop();
    AddDownloadDialog::CloseAll();
    QPointer<MainWindow> self(this);
    HeartbeatTimer.stop();
    UpdateCheckTimer.stop();
    CloseAllDetails();
    setWindowTitle(BaseTitle() + QStringLiteral(" — ") + L::T("Saving and stopping..."));
    try {
        co_await m_manager.ShutdownAsync();
    } catch (...) {
        // Exit goes on; the manager reports its own failures.
    }
    if (!self) co_return;
    disconnect(m_languageHook);
    if (restart) {
        // The list is saved; the new program takes over and this one ends
        // without closing its window.
        try {
            StartUpdatedApp();
        } catch (...) {
        }
        QCoreApplication::exit(0);
        co_return;
    }
    CloseAllowed = true;
    close();
    QCoreApplication::exit(0);
}

} // namespace Tarnfetch
