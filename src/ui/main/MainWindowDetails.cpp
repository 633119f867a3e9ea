// The main window's details windows: one per download, refreshed by the
// heartbeat, closed when their download leaves the list and at exit.

#include "ui/main/DownloadDetailsWindow.h"
#include "ui/main/MainWindow.h"

#include <QSet>

namespace Tarnfetch {

using namespace Core;

void MainWindow::ShowDetails(const DownloadItemPtr& item)
{
    if (!item) return;
    if (const QPointer<DownloadDetailsWindow> open = DetailsWindows.value(item.get())) {
        open->showNormal();
        open->raise();
        open->activateWindow();
        return;
    }
    auto* window = new DownloadDetailsWindow(this, m_manager, item, m_desktop);
    const DownloadItem* key = item.get();
    DetailsWindows.insert(key, window);
    // Not destroyed(): by then the window is a plain QWidget, and reading the map's QPointer to it casts wrongly.
    connect(window, &DownloadDetailsWindow::Ending, this, [this, key, window] {
        if (DetailsWindows.value(key) == window || !DetailsWindows.value(key)) DetailsWindows.remove(key);
    });
    window->show();
    window->raise();
    window->activateWindow();
}

void MainWindow::RefreshDetails()
{
    if (DetailsWindows.isEmpty()) return;
    QSet<const DownloadItem*> present;
    for (const DownloadItemPtr& item : m_manager.Items()) present.insert(item.get());
    const auto windows = DetailsWindows;
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        DownloadDetailsWindow* w = it.value();
        if (!w) {
            DetailsWindows.remove(it.key());
            continue;
        }
        if (!present.contains(it.key())) w->close();
        else w->Refresh();
    }
}

void MainWindow::CloseAllDetails()
{
    const auto windows = DetailsWindows;
    for (const QPointer<DownloadDetailsWindow>& w : windows)
        if (w) w->close();
    DetailsWindows.clear();
}

} // namespace Tarnfetch
