// The main window's commands, its context menu and the actions on one entry.

#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/DesktopService.h"
#include "ui/common/Icons.h"
#include "ui/common/UiErrors.h"
#include "ui/main/DownloadListModel.h"
#include "ui/main/DownloadListView.h"
#include "ui/main/MainWindow.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QPainter>
#include <QPointer>

namespace Tarnfetch {

using namespace Core;

namespace {

// Draws a 15 by 15 icon on a 30 by 30 pixel map, so it stays sharp on dense screens. The text
// colour is read at each call, so a menu built after a theme change gets the new colour.
QIcon MenuIcon(const QString& path)
{
    QPixmap pm(QSize(15, 15) * 2);
    // Must be set before the painter starts: with ratio 2 the painter's 15 units cover all 30
    // pixels, without it the icon would fill only the top left quarter.
    pm.setDevicePixelRatio(2);
    // A new pixmap has undefined content, so it is cleared before painting.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    Icons::Paint(p, QRectF(0, 0, 15, 15), path, AppTheme::Current().Text);
    return QIcon(pm);
}

// The name for messages, copied while the lock is held. Only an absent file name falls back to the
// link; with both absent the result is empty.
QString NameOrLink(const DownloadItem& item)
{
    std::lock_guard guard(item.Lock);
    return item.Record.FileName ? *item.Record.FileName : item.Record.Url.value_or(QString());
}

} // namespace

// Joins folder and file name: "/data" and "a.zip" give "/data/a.zip". Without a name there is no
// path, as the folder alone would pass for the file. It takes the item's lock itself, so call it
// before locking the item.
std::optional<QString> MainWindow::ItemPath(const DownloadItem& item) const
{
    std::lock_guard guard(item.Lock);
    const DownloadRecord& r = item.Record;
    if (!r.FileName || r.FileName->isEmpty()) return std::nullopt;
    // A torrent's own folder and files come with the torrent engine.
    return QDir(r.Folder.value_or(QString())).filePath(*r.FileName);
}

void MainWindow::OpenItem(const DownloadItemPtr& item)
{
    const auto path = ItemPath(*item);
    // Only a completed item whose file is still on the disk is opened. An unfinished one, or one
    // whose file was moved or deleted, leads to the folder instead.
    if (item->Status() == DownloadStatus::Completed && path && QFileInfo::exists(*path)) {
        m_desktop->Open(*path);
        return;
    }
    ShowItemInFolder(item);
}

void MainWindow::ShowItemInFolder(const DownloadItemPtr& item)
{
    // An item that has no name yet gives an empty path, and the folder passed beside it is then
    // all there is to show.
    QString path = ItemPath(*item).value_or(QString());
    QString folder;
    {
        std::lock_guard guard(item->Lock);
        folder = item->Record.Folder.value_or(QString());
    }
    m_desktop->ShowInFolder(path, folder);
}

// With several rows selected only the first one's folder is opened; with none, the download folder
// from the settings.
void MainWindow::OpenSelectedFolder()
{
    const QList<DownloadItemPtr> sel = Selected();
    if (!sel.isEmpty()) {
        ShowItemInFolder(sel.first());
        return;
    }
    m_desktop->Open(m_manager.Settings.DownloadFolder.value_or(QString()));
}

// Puts one link on each line, in the order of Selected(). With nothing selected the text is empty
// and the clipboard keeps its content.
QCoro::Task<> MainWindow::CopyLinksAsync()
{
    QStringList links;
    for (const DownloadItemPtr& item : Selected()) {
        std::lock_guard guard(item->Lock);
        links << item->Record.Url.value_or(QString());
    }
    const QString text = links.join(u'\n');
    if (text.isEmpty()) co_return;
    // The clipboard watch never offers the program's own copy.
    LastClipboardText = text;
    m_desktop->SetClipboardText(text);
}

QCoro::Task<> MainWindow::RemoveSelectedAsync()
{
    // A copy taken before the dialogs: what gets removed is what the label names, even if the
    // selection changes while a question is open.
    const QList<DownloadItemPtr> selected = Selected();
    if (selected.isEmpty() || DialogOpen) co_return;
    QPointer<MainWindow> self(this);
    // One item is shown by its quoted name, three items as "3 items".
    const QString label = selected.size() == 1 ? u'"' + NameOrLink(*selected.first()) + u'"'
                                               : L::F("{0} items", L::Number(selected.size()));
    int answer;
    {
        DialogScope scope(*this);
        const QStringList buttons{L::T("Remove from list"), L::T("Delete files"), L::T("Cancel")};
        answer = co_await ChoiceDialog::ShowAsync(
            this, L::T("Delete"),
            L::F("Choose what to do with {0}:", label) + QStringLiteral("\n\n")
                + L::T("\"Delete files\" also deletes the downloaded data from the disk."),
            buttons);
    }
    // The answer is the button's index: 0 removes the entries only, 1 also deletes files and asks
    // once more. Cancel and any other value end here with nothing removed.
    if (!self || (answer != 0 && answer != 1)) co_return;
    bool permanently = false;
    if (answer == 1) {
        std::pair<int, bool> confirm;
        {
            DialogScope scope(*this);
            const QStringList buttons{L::T("Yes"), L::T("No")};
            confirm = co_await ChoiceDialog::ShowWithCheckBoxAsync(
                this, L::T("Confirm deletion"),
                L::F("Delete the downloaded files for {0}? They will be moved to the Recycle Bin.", label),
                L::T("Permanently delete (do not move to the Recycle Bin)"), buttons);
        }
        // The pair holds the button's index and the state of the check box. The box counts only
        // together with "Yes".
        if (!self || confirm.first != 0) co_return;
        permanently = confirm.second;
    }
    // With answer 0 the second argument is false and the files stay. With answer 1 they go to the
    // Recycle Bin, unless permanently was ticked.
    for (const DownloadItemPtr& item : selected) co_await m_manager.RemoveAsync(item, answer == 1, permanently);
    if (self) RefreshAfterCommand();
}

QCoro::Task<> MainWindow::ClearListAsync()
{
    if (DialogOpen) co_return;
    // The dialog works on this snapshot, so a download added while the question is open is not
    // cleared.
    const QList<DownloadItemPtr> all = m_manager.Items();
    if (all.isEmpty()) {
        ShowToast(L::T("The list is already empty."));
        co_return;
    }
    QList<DownloadItemPtr> completed, unfinished;
    // Whatever is not Completed counts as unfinished, running and paused items included. The split
    // is not made again after the dialog: an item that completes meanwhile stays in its group.
    for (const auto& item : all) (item->Status() == DownloadStatus::Completed ? completed : unfinished).append(item);
    QPointer<MainWindow> self(this);
    QList<DownloadItemPtr> chosen;
    {
        DialogScope scope(*this);
        // The same index means different things in the three dialogs, so each branch fills chosen
        // itself. With 3 completed and 2 unfinished items, button 0 removes the 3, button 1
        // removes all 5, and Cancel leaves chosen empty.
        if (completed.isEmpty()) {
            const QStringList buttons{L::T("Clear all"), L::T("Cancel")};
            const int a = co_await ChoiceDialog::ShowAsync(
                this, L::T("Clear list"),
                L::F("Remove all {0} unfinished downloads from the list?\n\n(Downloaded files on your disk will NOT be deleted)",
                     L::Number(unfinished.size())),
                buttons);
            if (a == 0) chosen = unfinished;
        } else if (unfinished.isEmpty()) {
            const QStringList buttons{L::T("Clear list"), L::T("Cancel")};
            const int a = co_await ChoiceDialog::ShowAsync(
                this, L::T("Clear list"),
                L::F("Remove all {0} completed downloads from the list?\n\n(Downloaded files on your disk will NOT be deleted)",
                     L::Number(completed.size())),
                buttons);
            if (a == 0) chosen = completed;
        } else {
            const QStringList buttons{L::T("Clear completed"), L::T("Clear all"), L::T("Cancel")};
            const int a = co_await ChoiceDialog::ShowAsync(
                this, L::T("Clear list"),
                L::F("There are {0} completed and {1} unfinished downloads in the list.\nChoose what you want to clear:\n\n(Downloaded files on your disk will NOT be deleted)",
                     L::Number(completed.size()), L::Number(unfinished.size())),
                buttons);
            if (a == 0) chosen = completed;
            else if (a == 1) chosen = all;
        }
    }
    if (!self || chosen.isEmpty()) co_return;
    // Both flags are false, which keeps the dialog's promise that files on the disk are not
    // deleted.
    for (const auto& item : chosen) co_await m_manager.RemoveAsync(item, false, false);
    if (!self) co_return;
    RefreshAfterCommand();
    ShowToast(L::Plural(chosen.size(), "Cleared {0} item from the list.", "Cleared {0} items from the list.",
                         L::Number(chosen.size())));
}

// The item is taken by value, so the coroutine holds its own pointer across the waits; a reference
// could refer to a caller's variable that is gone by then.
QCoro::Task<> MainWindow::SetLocationDialogAsync(DownloadItemPtr item)
{
    QPointer<MainWindow> self(this);
    const QString folder = co_await m_desktop->PickFolderAsync(this, L::T("Choose new save folder"));
    // An empty folder means that nothing was chosen.
    if (!self || folder.isEmpty()) co_return;
    // The error is carried out of the handler as text, because C++ does not allow co_await inside
    // a catch block and the message below has to be awaited.
    QString failure;
    try {
        co_await m_manager.SetLocationAsync(item, folder);
    } catch (const std::exception& e) {
        failure = DownloadManager::ErrorText(e);
    }
    if (!self) co_return;
    // Refreshes after a failure too, before the message is shown.
    RefreshAfterCommand();
    const QStringList buttons{QStringLiteral("OK")};
    if (!failure.isEmpty()) co_await ChoiceDialog::ShowAsync(this, L::T("Set location"), failure, buttons);
}

// Shows a toast at once and asks only when no other dialog is open, looking again every 300 ms.
// The download is expected to be paused already, so the "Pause" answer needs no action.
QCoro::Task<> MainWindow::PromptRateLimitAsync(DownloadItemPtr item)
{
    if (ShuttingDown) co_return;
    QPointer<MainWindow> self(this);
    const QString name = NameOrLink(*item);
    ShowToast(L::F("Server rate limit (HTTP 429): {0}", name));
    while (self && DialogOpen) co_await QCoro::sleepFor(std::chrono::milliseconds(300));
    // Much can change during that wait: the item may have been resumed by hand or the window
    // hidden. The question is put only if it still applies.
    if (!self || ShuttingDown || !isVisible() || item->Status() != DownloadStatus::Paused) co_return;
    int answer;
    {
        DialogScope scope(*this);
        const QStringList buttons{L::T("Continue"), L::T("Pause")};
        answer = co_await ChoiceDialog::ShowAsync(
            this, L::T("Server rate limit (HTTP 429)"),
            L::F("The server returned HTTP 429 (Too Many Requests) for:\n\n\"{0}\"\n\nThe download has been paused to avoid being blocked.\nDo you want to continue downloading now?",
                 name),
            buttons);
    }
    if (!self || answer != 0) co_return;
    {
        // The old error is dropped before the restart. The block ends first, so that Start is
        // called without the item's lock held.
        std::lock_guard guard(item->Lock);
        item->Record.Error.reset();
    }
    m_manager.Start(item);
    RefreshAfterCommand();
}

// One button with a meaning for each state: a completed item seeds or shows its file, a running or
// queued one pauses, and any other one starts.
void MainWindow::OnEntryAction(const DownloadItemPtr& item)
{
    if (item->Status() == DownloadStatus::Completed) {
        // A torrent seeds or stops (its failures stay in the item); other kinds show their file.
        if (item->Record.Kind == DownloadKind::Torrent) m_manager.ToggleSeedingAsync(item);
        else ShowItemInFolder(item);
    } else if (item->Running.load() || item->Status() == DownloadStatus::Queued) {
        m_manager.Pause(item);
    } else {
        m_manager.Start(item);
    }
    RefreshAfterCommand();
}

void MainWindow::OnRightPressed(const QModelIndex& index)
{
    // Set on the press, before the menu is built from it. A press on empty space gives null, and
    // ContextTarget then falls back to the selection.
    ContextItem = index.isValid() ? Model->ItemAt(index.row()) : nullptr;
    // A press on a selected row keeps the whole selection, so that "Delete..." can act on all of
    // it. A press on another row selects that row alone.
    if (ContextItem && !DownloadList->selectionModel()->isSelected(index))
        DownloadList->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
}

void MainWindow::AddTorrentEntries(const DownloadItemPtr& t, const MenuAdder& add)
{
    // Started and not awaited: the commands keep their failures in the item.
    // Plain functions, not pointers to members: g++ 12's UBSan at -O2 reports a pointer-to-member
    // call through the reference member as a call on a bad object, though the call is sound.
    using Command = QCoro::Task<> (*)(DownloadManager&, DownloadItemPtr);
    // Wraps a command so that its target is looked up when the entry is clicked, not when the menu
    // is built. The kind is tested again because the target may differ by then. The manager and
    // item are passed as arguments, since only lambdas without captures convert to Command.
    const auto command = [this](Command op) {
        return [this, op] {
            const DownloadItemPtr i = ContextTarget();
            if (!i || i->Record.Kind != DownloadKind::Torrent) return;
            // QCoro tasks start running when they are called, so dropping the returned one does
            // not cancel the work.
            op(m_manager, i);
            RefreshAfterCommand();
        };
    };
    // The menu is built for each opening: an entry that is not to be seen is left out.
    if (!t || t->Record.Kind != DownloadKind::Torrent) return;
    // The entries follow the state: a paused, unfinished torrent gets the re-check and the piece
    // order, a running unfinished one only the piece order, and a completed one that is not
    // running gets seeding and the re-check.
    const bool completed = t->Status() == DownloadStatus::Completed;
    if (completed)
        add(t->Seeding ? Icons::Pause : Icons::Play, t->Seeding ? L::T("Stop seeding") : L::T("Resume seeding"),
            command([](DownloadManager& m, DownloadItemPtr i) { return m.ToggleSeedingAsync(std::move(i)); }));
    if (!t->Running.load())
        add(Icons::Refresh, L::T("Check data (recheck)"),
            command([](DownloadManager& m, DownloadItemPtr i) { return m.ForceRecheckAsync(std::move(i)); }));
    if (!completed)
        add(Icons::List,
            t->Record.SequentialDownload ? L::T("Sequential download: On") : L::T("Sequential download: Off"),
            command([](DownloadManager& m, DownloadItemPtr i) { return m.ToggleSequentialAsync(std::move(i)); }));
}

// The right-pressed item wins over the selection, whose first item is the fallback. Null when
// there is neither, which callers have to test.
DownloadItemPtr MainWindow::ContextTarget() const
{
    if (ContextItem) return ContextItem;
    const QList<DownloadItemPtr> sel = Selected();
    return sel.isEmpty() ? nullptr : sel.first();
}

QMenu* MainWindow::BuildContextMenu()
{
    auto* menu = new QMenu(this);
    // A new menu is made for each opening; this attribute deletes it on closing, so they do not
    // pile up as children of the window.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const DownloadItemPtr t = ContextTarget();
    auto add = [&](const QString& icon, const QString& text, std::function<void()> action) {
        QAction* a = menu->addAction(MenuIcon(icon), text);
        connect(a, &QAction::triggered, this, [action = std::move(action)] { UiErrors::Guard(action); });
        return a;
    };
    // Looks up the target at the click and does nothing without one. The function is moved into
    // the wrapper, because it runs long after this method has returned.
    auto withTarget = [this](std::function<void(const DownloadItemPtr&)> f) {
        return [this, f = std::move(f)] {
            if (const DownloadItemPtr t = ContextTarget()) f(t);
        };
    };
    add(Icons::Info, L::T("Progress details"), withTarget([this](const DownloadItemPtr& i) { ShowDetails(i); }));
    add(Icons::OpenExternal, L::T("Open file"), withTarget([this](const DownloadItemPtr& i) { OpenItem(i); }));
    add(Icons::Folder, L::T("Show in folder"), withTarget([this](const DownloadItemPtr& i) { ShowItemInFolder(i); }));
    add(Icons::Folder, L::T("Set location..."),
        withTarget([this](const DownloadItemPtr& i) { UiErrors::Spawn(SetLocationDialogAsync(i)); }));
    AddToolMenuEntries(menu, MenuIcon);
    AddTorrentEntries(t, add);
    menu->addSeparator();
    // Resume and Pause act on the whole selection, the entries built with withTarget on one item:
    // with three rows selected, "Open file" opens one and "Resume" starts three.
    add(Icons::Play, L::T("Resume"), [this] { ForSelected([this](const DownloadItemPtr& i) { m_manager.Start(i); }); });
    add(Icons::Pause, L::T("Pause"), [this] { ForSelected([this](const DownloadItemPtr& i) { m_manager.Pause(i); }); });
    // The label shows the flag as it was when the menu was built, while the click inverts the flag
    // as it is then.
    const bool priority = t && t->Record.QueuePriority;
    QAction* prio = add(Icons::Play, priority ? L::T("Restore normal priority") : L::T("Prioritize in queue"),
                        withTarget([this](const DownloadItemPtr& i) {
                            m_manager.SetQueuePriority(i, !i->Record.QueuePriority);
                            RefreshAfterCommand();
                        }));
    // Queue priority is offered only for an item that is neither running nor completed; without a
    // target the entry is greyed out.
    prio->setEnabled(t && !t->Running.load() && t->Status() != DownloadStatus::Completed);
    menu->addSeparator();
    add(Icons::Copy, L::T("Copy link"), [this] { UiErrors::Spawn(CopyLinksAsync()); });
    menu->addSeparator();
    add(Icons::Delete, L::T("Delete..."), [this] { UiErrors::Spawn(RemoveSelectedAsync()); });
    add(Icons::Clear, L::T("Clear list..."), [this] { UiErrors::Spawn(ClearListAsync()); });
    // Clearing the target at once would make a clicked entry fall back to the first selected row:
    // with three selected and the third one pressed, "Open file" would open the first. The zero
    // timer waits for the next turn of the event loop.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        // The entries' actions run after the menu hides; the target goes after them.
        QTimer::singleShot(0, this, [this] { ContextItem = nullptr; });
    });
    return menu;
}

// popup returns at once and does not block, so the heartbeat and running downloads go on while the
// menu is open.
void MainWindow::OnContextRequested(const QPoint& globalPos) { BuildContextMenu()->popup(globalPos); }

} // namespace Tarnfetch
