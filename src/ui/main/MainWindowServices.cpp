// The main window as the application's clock and front door: the heartbeat,
// the first opening, links from outside, the queue of add requests, the
// clipboard watch, drops, keys, closing and the exit.

#include "core/engine/UiThread.h"
#include "core/media/MediaTools.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/model/LinkParsing.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/AddDownloadDialog.h"
#include "ui/main/DownloadListView.h"
#include "ui/main/MainWindow.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QUrl>

#include <re2/re2.h>

namespace Tarnfetch {

using namespace Core;

namespace {

// Sees every key press of the application before the focused widget does,
// so that the window's shortcuts follow one table wherever the focus is.
class KeyHook : public QObject {
public:
    explicit KeyHook(MainWindow& window) : QObject(&window), m_window(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Events other threads post to the dispatcher pass here before it takes them over.
        AcceptPostedWork();
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->window() != &m_window) return false;
        // A key travels up from the focused widget; only its first stop counts.
        QWidget* focus = QApplication::focusWidget();
        if (widget != (focus && focus->window() == &m_window ? focus : static_cast<QWidget*>(&m_window))) return false;
        bool taken = false;
        UiErrors::Guard([&] { taken = m_window.OnKeyDown(*static_cast<QKeyEvent*>(event), focus); });
        return taken;
    }

private:
    MainWindow& m_window;
};

bool IsTextBox(const QWidget* w)
{
    if (!w) return false;
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w)
        || qobject_cast<const QAbstractSpinBox*>(w))
        return true;
    const auto* combo = qobject_cast<const QComboBox*>(w);
    return combo && combo->isEditable();
}

bool IsBlank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }

QCoro::Task<> Quietly(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        // The add flow shows its own failures; anything else is unexpected.
        UiErrors::Report(std::current_exception());
    }
}

// Add flows that nobody awaits: they show their own failures.
void SpawnQuiet(QCoro::Task<> task)
{
    // The wrapper runs on by itself once its task object goes away.
    [[maybe_unused]] auto running = Quietly(std::move(task));
}

} // namespace

void MainWindow::SetupServices()
{
    m_trayLanguageHook = connect(L::Notifier(), &LanguageNotifier::Changed, this,
                                 [this] { UiErrors::Guard([&] { UpdateTrayMenu(); }); });
    SetupTrayIcon();
    setAcceptDrops(true);
    ClipboardTimer.setInterval(1000);
    connect(&ClipboardTimer, &QTimer::timeout, this, [this] { UiErrors::Spawn(CheckClipboardAsync()); });
    // X11 reports every change of the clipboard's owner; elsewhere the watch reads each tick.
    if (QGuiApplication::platformName() == QLatin1StringView("xcb")) {
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
                if (mode == QClipboard::Clipboard) m_clipboardChanged = true;
            });
    } else {
        m_clipboardChanged = true;
    }
    qApp->installEventFilter(new KeyHook(*this));

    MaintainTools = [self = QPointer<MainWindow>(this), &client = m_manager.Engine().Client](
                        ToolStamps known, std::stop_token stop) {
        // Only the UI thread writes the settings.
        auto apply = [self](const ToolStamps& stamps) {
            if (!self) return;
            AppSettings& live = self->m_manager.Settings;
            if (stamps.YtDlpCheckedUtc) live.YtDlpCheckedUtc = *stamps.YtDlpCheckedUtc;
            if (stamps.ToolsLastUpdatedUtc) live.ToolsLastUpdatedUtc = *stamps.ToolsLastUpdatedUtc;
            AppPaths::SaveSettings(live);
        };
        if (!MediaTools::Installed()) {
            MediaTools::EnsureAsync(client, {}, stop);
            CallOnUiThread(
                [&] {
                    if (self && self->m_manager.Settings.ToolsLastUpdatedUtc.Ticks == 0)
                        apply(ToolStamps{std::nullopt, DateTime::UtcNow()});
                },
                std::chrono::seconds(10), stop, QString());
        }
        MediaTools::UpdateIfDueAsync(client, known, stop, [apply](const ToolStamps& stamps) {
            PostToUiThread([apply, stamps] { apply(stamps); });
        });
    };
}

QCoro::Task<> MainWindow::StartBackgroundServicesAsync()
{
    if (Started) co_return;
    Started = true;
    // Nothing in the queue starts before this.
    m_manager.Schedule();
    RefreshAll();
    HeartbeatTimer.start();
    QPointer<MainWindow> self(this);
    // The text on the clipboard at start is not offered.
    const std::optional<QString> text = co_await ReadClipboardAsync();
    if (!self) co_return;
    LastClipboardText = text ? text->trimmed() : QString();
    ClipboardTimer.start();
    StartToolUpkeep();
    ScheduleUpdateCheck();
}

void MainWindow::StartToolUpkeep()
{
    if (!MaintainTools) return;
    // Failures end the upkeep silently: a missing tool is fetched again by the next run that needs it.
    const ToolStamps known{m_manager.Settings.YtDlpCheckedUtc, m_manager.Settings.ToolsLastUpdatedUtc};
    m_toolUpkeep = std::jthread([body = MaintainTools, known](std::stop_token token) {
        try {
            body(known, token);
        } catch (...) {
            // As above: nothing waits on the upkeep.
        }
    });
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
    if (event->spontaneous()) return;
    m_loaded = true;
    emit Opened();
}

void MainWindow::HandleExternal(const QList<LinkRequest>& links)
{
    RestoreFromTray();
    QList<LinkRequest> kept;
    for (const LinkRequest& link : links)
        if (!IsBlank(link.Url)) kept.append(link);
    if (kept.isEmpty()) return;
    if (m_loaded) {
        SpawnQuiet(AddAsync(kept, false));
        return;
    }
    // Offered once, when the window first opens.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(this, &MainWindow::Opened, this, [this, once, kept] {
        disconnect(*once);
        HandleExternal(kept);
    });
}

void MainWindow::RestoreFromTray()
{
    if (!isVisible()) show();
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
}

void MainWindow::DrainPendingRequests()
{
    if (DialogOpen || PendingRequests.isEmpty()) return;
    SpawnQuiet(AddAsync(PendingRequests.dequeue(), false));
}

QCoro::Task<std::optional<QString>> MainWindow::ReadClipboardAsync()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) co_return std::nullopt;
    const QString text = clipboard->text(QClipboard::Clipboard);
    if (text.isNull()) co_return std::nullopt;
    co_return text;
}

bool MainWindow::IsOfferedLink(const QString& text) const
{
    if (text.contains(u'\n')) return false;
    if (text.size() >= 8 && text.startsWith(QLatin1StringView("magnet:?"), Qt::CaseInsensitive)) return true;
    try {
        if (FileRecognition::MatchesUrl(text, m_manager.Settings.RecognizedExtensions.value_or(QString()))) return true;
    } catch (const FormatError&) {
        // A bad extension list recognises nothing; video pages still count.
    }
    const QByteArray utf8 = text.toUtf8();
    return RE2::FullMatch(re2::StringPiece(utf8.constData(), size_t(utf8.size())), MediaTools::VideoPageRegex());
}

QCoro::Task<> MainWindow::CheckClipboardAsync()
{
    // Not read meanwhile, so a text copied now can still be offered later.
    if (!m_manager.Settings.MonitorClipboard || DialogOpen || ShuttingDown || !m_clipboardChanged) co_return;
    if (QGuiApplication::platformName() == QLatin1StringView("xcb")) m_clipboardChanged = false;
    QPointer<MainWindow> self(this);
    const std::optional<QString> read = co_await ReadClipboardAsync();
    if (!self || !read) co_return;
    const QString text = read->trimmed();
    if (text.isEmpty() || text == LastClipboardText) co_return;
    LastClipboardText = text;
    if (!IsOfferedLink(text)) co_return;
    for (const DownloadItemPtr& item : m_manager.Items()) {
        std::lock_guard guard(item->Lock);
        if (item->Record.Url && item->Record.Url->compare(text, Qt::CaseInsensitive) == 0) co_return;
    }
    LinkRequest request;
    request.Url = text;
    HandleExternal({request});
}

bool MainWindow::OnDrop(const QMimeData& data)
{
    QList<LinkRequest> requests;
    auto add = [&](const QString& url) {
        LinkRequest r;
        r.Url = url;
        requests.append(r);
    };
    bool localFiles = false;
    for (const QUrl& url : data.urls()) {
        if (!url.isLocalFile()) continue;
        localFiles = true;
        const QString path = url.toLocalFile();
        if (path.size() >= 8 && path.endsWith(QLatin1StringView(".torrent"), Qt::CaseInsensitive)) add(path);
    }
    QStringList lines;
    if (data.hasText() && !data.text().trimmed().isEmpty()) {
        for (const QString& piece : data.text().split(u'\n')) {
            const QString line = piece.trimmed();
            // File managers also put the dropped files as text: those were taken above.
            if (line.isEmpty() || (localFiles && QUrl(line).isLocalFile())) continue;
            lines << line;
        }
    } else {
        for (const QUrl& url : data.urls())
            if (!url.isLocalFile() && url.isValid()) lines << url.toString();
    }
    for (const QString& line : std::as_const(lines)) add(line);
    if (requests.isEmpty()) return false;
    SpawnQuiet(AddAsync(requests, false));
    return true;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls() || event->mimeData()->hasText()) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData()->hasUrls() || event->mimeData()->hasText()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    if (OnDrop(*event->mimeData())) event->acceptProposedAction();
}

bool MainWindow::OnKeyDown(const QKeyEvent& event, QWidget* focus)
{
    if (DialogOpen) return false;
    // Ctrl alone; a keypad key's own flag is no modifier.
    const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
    const bool ctrl = mods == Qt::ControlModifier;
    const int key = event.key();
    if (ctrl && key == Qt::Key_N) {
        UiErrors::Spawn(AddFromClipboardAsync(false));
        return true;
    }
    if (ctrl && key == Qt::Key_O) {
        UiErrors::Spawn(AddTorrentFileAsync());
        return true;
    }
    if (ctrl && key == Qt::Key_F) {
        if (SearchBox) SearchBox->setFocus(Qt::ShortcutFocusReason);
        return true;
    }
    if (IsTextBox(focus)) return false;
    if (ctrl && key == Qt::Key_V) {
        UiErrors::Spawn(AddFromClipboardAsync(false));
        return true;
    }
    if (ctrl && key == Qt::Key_A) {
        if (DownloadList) DownloadList->selectAll();
        return true;
    }
    if (key == Qt::Key_Delete) {
        UiErrors::Spawn(RemoveSelectedAsync());
        return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        const QList<DownloadItemPtr> selected = Selected();
        if (selected.isEmpty()) return true;
        if (selected.first()->Status() == DownloadStatus::Completed) OpenItem(selected.first());
        else ShowDetails(selected.first());
        return true;
    }
    return false;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (CloseAllowed) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_manager.Settings.CloseToTray) {
        // Without a notification area a hidden window could only come back by a
        // second launch: it waits minimised instead.
        if (TrayIcon && QSystemTrayIcon::isSystemTrayAvailable()) hide();
        else showMinimized();
        return;
    }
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
        RestoreFromTray();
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
    ClipboardTimer.stop();
    UpdateCheckTimer.stop();
    CloseAllDetails();
    if (TrayIcon) {
        TrayIcon->hide();
        TrayIcon->deleteLater();
        TrayIcon = nullptr;
    }
    setWindowTitle(BaseTitle() + QStringLiteral(" — ") + L::T("Saving and stopping..."));
    try {
        co_await m_manager.ShutdownAsync();
    } catch (...) {
        // Exit goes on; the manager reports its own failures.
    }
    if (!self) co_return;
    disconnect(m_languageHook);
    disconnect(m_trayLanguageHook);
    if (restart) {
        // The list is saved; the new program takes over and this one ends
        // without closing its window.
        try {
            StartUpdatedApp();
        } catch (...) {
            // The update is in place and the next start runs it; this program ends either way.
        }
        QCoreApplication::exit(0);
        co_return;
    }
    CloseAllowed = true;
    close();
    QCoreApplication::exit(0);
}

} // namespace Tarnfetch
