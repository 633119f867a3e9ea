/*
 * Shows one error dialog at a time and counts the reports that arrive while it is open. Detached
 * tasks run inside a wrapper that turns their exceptions into reports, and the dialog is started
 * through that same wrapper.
 */
#include "ui/common/UiErrors.h"

#include "core/engine/DownloadManager.h"
#include "core/model/L.h"
#include "ui/common/ChoiceDialog.h"

#include <QPointer>
#include <QWidget>
#include <cstdio>

namespace Tarnfetch {
namespace {

QPointer<QWidget>& Owner()
{
    // The pointer clears itself when the window is destroyed, so a late report gets a null owner.
    static QPointer<QWidget> owner;
    return owner;
}

bool g_showing = false;
int g_deferred = 0;

QCoro::Task<> ShowAsync(QString message)
{
    // A QCoro task runs at once up to its first suspension, so the next Report already sees the
    // flag.
    g_showing = true;
    // The destructor lowers the flag even when the dialog throws.
    struct Reset {
        ~Reset() { g_showing = false; }
    } reset;
    const QStringList buttons{L::T("OK")};
    co_await ChoiceDialog::ShowAsync(Owner().data(), L::T("Error"), message, buttons);
}

QCoro::Task<> Watch(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        UiErrors::Report(std::current_exception());
    }
}

} // namespace

void UiErrors::SetOwner(QWidget* owner) { Owner() = owner; }

void UiErrors::Report(const QString& message)
{
    if (g_showing) {
        ++g_deferred;
        std::fprintf(stderr, "Tarnfetch: %s\n", qPrintable(message));
        return;
    }
    Spawn(ShowAsync(message));
}

void UiErrors::Report(const std::exception_ptr& error) { Report(Core::DownloadManager::ErrorText(error)); }

int UiErrors::Deferred() { return g_deferred; }

void UiErrors::Spawn(QCoro::Task<> task)
{
    // The wrapper runs on by itself once its task object goes away.
    [[maybe_unused]] auto running = Watch(std::move(task));
}

} // namespace Tarnfetch
