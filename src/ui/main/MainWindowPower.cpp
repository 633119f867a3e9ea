// The on-complete box: when the list turns idle, the chosen sleep or
// power-off is asked for once, and runs only after the list is on disk.

#include "core/model/Format.h"
#include "core/model/L.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/LogindPower.h"
#include "ui/common/UiErrors.h"
#include "ui/main/MainWindow.h"

#include <QComboBox>
#include <QPointer>
#include <QSystemTrayIcon>

namespace Tarnfetch {

using namespace Core;

QComboBox* MainWindow::BuildCompletionChoice()
{
    CompletionChoice = new QComboBox;
    CompletionChoice->setMinimumWidth(150);
    QFont f = CompletionChoice->font();
    f.setPixelSize(12);
    CompletionChoice->setFont(f);
    CompletionChoice->addItem(L::T("On complete: Do nothing"), QStringLiteral("none"));
    CompletionChoice->addItem(L::T("On complete: Sleep"), QStringLiteral("sleep"));
    CompletionChoice->addItem(L::T("On complete: Shut down"), QStringLiteral("shutdown"));
    CompletionChoice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return CompletionChoice;
}

void MainWindow::FollowBusy(int active, int queued, double total)
{
    const bool busy = active + queued >= 1;
    if (WasBusy && !busy && CompletionChoice) {
        const QString choice = CompletionChoice->currentData().toString();
        if (!choice.isEmpty() && choice != QLatin1StringView("none")) {
            // Back to "Do nothing" first, so the action runs once.
            CompletionChoice->setCurrentIndex(0);
            UiErrors::Spawn(ExecuteCompletionActionAsync(choice));
        }
    }
    WasBusy = busy;
    if (TrayIcon) {
        QString tip = QStringLiteral("Tarnfetch");
        if (active >= 1)
            tip += u'\n' + L::F("{0} active · {1} queued", L::Number(active), L::Number(queued)) + QStringLiteral(" (")
                   + Format::Speed(total) + u')';
        TrayIcon->setToolTip(tip);
    }
}

QCoro::Task<> MainWindow::ExecuteCompletionActionAsync(QString action)
{
    const bool sleep = action == QLatin1StringView("sleep");
    const QString label = sleep ? L::T("Put the computer to sleep") : L::T("Shut down the computer");
    QPointer<MainWindow> self(this);
    const QStringList buttons{L::T("Proceed now"), L::T("Cancel")};
    const int answer = co_await ChoiceDialog::ShowAsync(this, L::T("All downloads completed"), label + u'?', buttons);
    if (!self || answer != 0) co_return;
    if (!sleep && action != QLatin1StringView("shutdown")) co_return;
    // The machine sleeps or stops only with the list on disk; a failed save cancels it.
    std::exception_ptr failure;
    try {
        co_await m_manager.SaveAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QStringList ok{L::T("OK")};
        if (self) co_await ChoiceDialog::ShowAsync(this, L::T("Error"), DownloadManager::ErrorText(failure), ok);
        co_return;
    }
    co_await LogindPower::RequestAsync(sleep ? LogindPower::Action::Suspend : LogindPower::Action::PowerOff);
}

} // namespace Tarnfetch
