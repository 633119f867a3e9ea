// The settings flow: the dialog edits the live settings, then the manager
// applies and saves them, and the window takes the theme and the language.

#include "ui/main/MainWindow.h"

#include "core/model/L.h"
#include "core/web/WebUiServer.h"
#include "ui/common/AppTheme.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/SettingsDialog.h"

#include <QPointer>

namespace Tarnfetch {

using namespace Core;

namespace {
// Built outside the coroutines: g++ 12 fails on a braced list in a co_await call.
QStringList OkButton() { return {L::T("OK")}; }
} // namespace

QCoro::Task<> MainWindow::SettingsAsync()
{
    if (DialogOpen) co_return;
    QPointer<MainWindow> self(this);
    bool saved = false;
    {
        DialogScope scope(*this);
        saved = co_await SettingsDialog::ShowAsync(this, m_manager.Settings, m_desktop);
    }
    if (!self || !saved) co_return;

    // Applied in full even when the file cannot be written: the settings in
    // memory are the ones in force, and the user hears about the file.
    std::exception_ptr failure;
    try {
        co_await m_manager.ApplySettingsAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    AppTheme::Apply(m_manager.Settings.Theme.value_or(QString()));
    L::SetVietnamese(m_manager.Settings.Language == QStringLiteral("vi"));
    RefreshAll();
    ReportWebUiListening();
    if (failure) co_await ChoiceDialog::ShowAsync(this, L::T("Settings"), DownloadManager::ErrorText(failure), OkButton());
}

void MainWindow::SeedWhenComplete(const DownloadItemPtr& item)
{
    if (!item || item->Record.Kind != DownloadKind::Torrent || !item->Record.Id) return;
    if (item->Status() == DownloadStatus::Completed) {
        if (!m_manager.Settings.SeedAfterComplete) m_manager.Start(item);
        return;
    }
    m_seedWhenComplete.insert(*item->Record.Id);
    if (m_seedHook) return;
    m_seedHook = connect(&m_manager, &DownloadManager::ItemCompleted, this, [this](const DownloadItemPtr& done) {
        UiErrors::Guard([&] {
            if (!done->Record.Id || !m_seedWhenComplete.remove(*done->Record.Id)) return;
            // Completion has just stopped it; starting a completed torrent seeds it.
            if (!m_manager.Settings.SeedAfterComplete && done->Status() == DownloadStatus::Completed)
                m_manager.Start(done);
        });
    });
}

void MainWindow::ReportWebUiListening()
{
    const AppSettings& s = m_manager.Settings;
    if (!s.WebUiEnabled || !m_webUi) return;
    const WebUiServer& web = *m_webUi;
    const qint32 port = WebUiServer::ClampPort(s.WebUiPort);
    if (!web.IsListening() || web.Port() != port) {
        // A broken install (the module missing) says so rather than blame the port.
        ShowToast(web.Problem().isEmpty() ? L::F("The web interface could not listen on port {0}.", port) : web.Problem());
        return;
    }
    const QString bound = web.BoundAddress();
    if (s.WebUiAllowLan && (bound.startsWith(QStringLiteral("127.")) || bound == QStringLiteral("::1")))
        ShowToast(L::T("The web interface could not listen on all network interfaces; only this computer can reach it."));
}

} // namespace Tarnfetch
