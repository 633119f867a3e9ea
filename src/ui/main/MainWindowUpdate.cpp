// The update button and its flows: the check (by hand, or once 8 s after
// start), the question, the download with progress, the install on a worker
// thread and the restart into the new program.

#include "core/engine/ErrorText.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/DesktopService.h"
#include "ui/common/FlatButton.h"
#include "ui/common/Icons.h"
#include "ui/common/UiErrors.h"
#include "ui/main/MainWindow.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>

#include <cerrno>

#ifndef TARNFETCH_WEBSITE_URL
// Used when the build does not define it. A replacement must be a string literal too, since
// QStringLiteral wraps it below.
#define TARNFETCH_WEBSITE_URL "https://tarnfetch.zentu.com/"
#endif

namespace Tarnfetch {

using namespace Core;

namespace {

// Access refused by the system: the folder is not ours to write.
bool IsDeniedAccess(const std::exception_ptr& failure)
{
    // A failure of another type gives no IoError and so counts as not denied. The three codes lead
    // to the text that sends the user to the website; other failures show their own message.
    const IoError* io = HeldError<IoError>(failure);
    return io && (io->Code() == EACCES || io->Code() == EPERM || io->Code() == EROFS);
}

} // namespace

// Returns a holder without a parent for the caller to place. The text is set by
// RefreshUpdateButton at the end, so both the button and the label must exist before that call.
QWidget* MainWindow::BuildUpdateButton()
{
    UpdateButton = new FlatButton(FlatButton::Look::Ghost);
    UpdateButton->SetIcon(Icons::Refresh, 18)->SetCentered(false)->SetPadding({10, 6, 10, 6})->SetRadius(9);
    UpdateButton->SetMinHeight(34);
    UpdateButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The label wraps, so it is a text block of its own beside the painted icon.
    auto* row = new QHBoxLayout(UpdateButton);
    // The left margin clears the painted icon: 10 of padding, 18 of icon and 12 of gap, 40 in all.
    row->setContentsMargins(10 + 18 + 12, 6, 10, 6);
    UpdateButtonText = new QLabel;
    UpdateButtonText->setTextFormat(Qt::PlainText);
    UpdateButtonText->setWordWrap(true);
    // Lets clicks on the text reach the button underneath.
    UpdateButtonText->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont f = UpdateButtonText->font();
    f.setPixelSize(13);
    f.setWeight(QFont::Medium);
    UpdateButtonText->setFont(f);
    row->addWidget(UpdateButtonText, 1, Qt::AlignVCenter);
    connect(UpdateButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(CheckForUpdateAsync(true)); });
    auto* holder = new QWidget;
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(10, 0, 10, 0);
    l->addWidget(UpdateButton);
    RefreshUpdateButton();
    return holder;
}

QCoro::Task<> MainWindow::Tell(QString message)
{
    const QStringList ok{L::T("OK")};
    co_await ChoiceDialog::ShowAsync(this, L::T("Update"), message, ok);
}

// Derives the button from the state, so it is called after each change of UpdateBusy,
// UpdateStatusText or PendingUpdate. Busy wins over a found update, and a found update over the
// idle text.
void MainWindow::RefreshUpdateButton()
{
    if (!UpdateButton) return;
    UpdateButton->setEnabled(!UpdateBusy);
    QString text;
    bool accent = false;
    if (UpdateBusy) {
        text = UpdateStatusText;
    } else if (PendingUpdate) {
        text = L::F("Update to v{0}", PendingUpdate->Version.ToString());
        accent = true;
    } else {
        text = L::T("Check for updates");
    }
    UpdateButtonText->setText(text);
    AppTheme::SetFg(UpdateButtonText, accent ? "Accent" : "Text");
    UpdateButton->setToolTip(L::F("Current version: v{0}", Updater::CurrentVersion().ToString()));
}

void MainWindow::ScheduleUpdateCheck()
{
    UpdateCheckTimer.setSingleShot(true);
    UpdateCheckTimer.setInterval(8000);
    // Passing false makes this check quiet: a failure or an up-to-date program shows no dialog.
    UpdateCheckTimer.callOnTimeout(this, [this] { UiErrors::Spawn(CheckForUpdateAsync(false)); });
    UpdateCheckTimer.start();
}

// Looks for an update, then asks about it, then hands over to InstallUpdateAsync. UpdateBusy
// covers only the network part and is cleared before any dialog opens.
QCoro::Task<> MainWindow::CheckForUpdateAsync(bool manual)
{
    if (UpdateBusy || ShuttingDown) co_return;
    QPointer<MainWindow> self(this);
    // A click always asks the server again, even with an update already found; an automatic call
    // reuses the one it has.
    if (!PendingUpdate || manual) {
        UpdateBusy = true;
        UpdateStatusText = L::T("Checking for updates...");
        RefreshUpdateButton();
        std::exception_ptr failure;
        std::optional<UpdateInfo> found;
        try {
            found = co_await Updater::CheckAsync(m_manager.Engine().Client);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return;
        UpdateBusy = false;
        if (failure) {
            RefreshUpdateButton();
            if (manual) co_await Tell(L::T("Could not check for updates.") + u'\n' + MessageOf(failure));
            co_return;
        }
        // Assigned even when empty, so an update found earlier is dropped if the server no longer
        // offers one.
        PendingUpdate = found;
        RefreshUpdateButton();
    }
    if (!PendingUpdate) {
        if (manual) co_await Tell(L::F("You are using the latest version (v{0}).", Updater::CurrentVersion().ToString()));
        co_return;
    }
    // An automatic check does not put a question over another dialog or a hidden window. The toast
    // tells of it, and the button keeps offering the update.
    if (!manual && (!isVisible() || DialogOpen)) {
        ShowToast(L::F("Version v{0} is available.", PendingUpdate->Version.ToString()));
        co_return;
    }
    const QString question =
        L::F("Version v{0} is available (you have v{1}). The app will restart; unfinished downloads continue after the restart.",
             PendingUpdate->Version.ToString(), Updater::CurrentVersion().ToString());
    const QStringList choices{L::T("Update now"), L::T("Later")};
    int answer = -1;
    {
        DialogScope scope(*this);
        answer = co_await ChoiceDialog::ShowAsync(this, L::T("Update"), question, choices);
        if (!self) co_return;
    }
    // Looked at again because UpdateBusy is clear while the question is open, so another check
    // could have emptied it.
    if (answer == 0 && PendingUpdate) co_await InstallUpdateAsync(*PendingUpdate);
}

void MainWindow::ReportUpdateProgress(double fraction)
{
    // Reports are queued, so one may arrive after the download has failed and the button is back
    // to normal.
    if (!UpdateBusy) return;
    UpdateStatusText = L::F("Downloading update... {0}%", int(std::clamp(fraction, 0.0, 1.0) * 100));
    RefreshUpdateButton();
}

// Takes the info by value, as PendingUpdate can change while this flow waits. Download and install
// failures meet in one handler and are reported together at the end.
QCoro::Task<> MainWindow::InstallUpdateAsync(UpdateInfo info)
{
    if (UpdateBusy || ShuttingDown) co_return;
    QPointer<MainWindow> self(this);
    UpdateBusy = true;
    UpdateStatusText = L::F("Downloading update... {0}%", int(0));
    RefreshUpdateButton();
    std::exception_ptr failure;
    try {
        // Reports come on the download's thread; only a change of the whole
        // percent is posted, and only while the window lives.
        auto lastPercent = std::make_shared<std::atomic<int>>(0);
        Updater::Progress progress = [self, lastPercent](double fraction) {
            const int percent = int(std::clamp(fraction, 0.0, 1.0) * 100);
            // The exchange returns the previous percent: 0.412 gives 41 and is posted, then 0.418
            // gives 41 again and is dropped. The count starts at 0, which the button already
            // shows.
            if (lastPercent->exchange(percent) == percent) return;
            // The window is looked at on the UI thread only.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, fraction] {
                    if (self) self->ReportUpdateProgress(fraction);
                },
                Qt::QueuedConnection);
        };
        const QString zip = co_await Updater::DownloadAsync(m_manager.Engine().Client, info, std::move(progress));
        if (!self) co_return;
        UpdateStatusText = L::T("Installing update...");
        RefreshUpdateButton();
        std::function<void()> install = [zip] { Updater::Install(zip); };
        // The install blocks, so it leaves the UI thread. Its failure comes back in the outcome
        // and is thrown again here to join the download's failures.
        const OffThreadOutcome installed = co_await RunOffUiThread(std::move(install));
        if (installed.Failure) std::rethrow_exception(installed.Failure);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
        // UpdateBusy stays set on success, so the button remains disabled while the program shuts
        // down.
        co_await ShutdownAndCloseAsync(true);
        co_return;
    }
    // Cleared before the dialog. PendingUpdate is kept, so the button offers the same version for
    // another try.
    UpdateBusy = false;
    RefreshUpdateButton();
    const QString message = IsDeniedAccess(failure)
                                ? L::T("The app folder is not writable. Download the new version from the website instead.")
                                : L::T("The update failed.") + u'\n' + MessageOf(failure);
    const QStringList choices{L::T("Open website"), L::T("Close")};
    const int answer = co_await ChoiceDialog::ShowAsync(this, L::T("Update"), message, choices);
    if (self && answer == 0) m_desktop->Open(QStringLiteral(TARNFETCH_WEBSITE_URL));
}

} // namespace Tarnfetch
