// The main window's part in RSS: the heartbeat starts a check of the due
// feeds at most once a minute, and Tools opens the RSS window.

#include "core/rss/RssService.h"
#include "core/model/L.h"
#include "ui/common/FlatButton.h"
#include "ui/common/Icons.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/RssDialog.h"
#include "ui/main/MainWindow.h"

#include <QVBoxLayout>

namespace Tarnfetch {

using namespace Core;

namespace {

QCoro::Task<> CheckFeeds(DownloadManager* manager)
{
    // The count is not used; a check that another one overlaps returns at once.
    co_await RssService::CheckDueFeedsAsync(manager, false);
}

} // namespace

void MainWindow::CheckFeedsIfDue()
{
    const EngineClock& clock = m_manager.Engine().Clock;
    const qint64 now = clock.Ticks();
    if (LastRssCheck && now - *LastRssCheck <= 60 * clock.Frequency) return;
    LastRssCheck = now;
    UiErrors::Spawn(CheckFeeds(&m_manager));
}

void MainWindow::ShowRssFeeds() { RssDialog::ShowFor(m_manager, this); }

} // namespace Tarnfetch
