// The main window's add commands: the add dialog's flow, the clipboard and
// the .torrent picker, and the loop that turns a result into downloads.

#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/model/LinkParsing.h"
#include "ui/common/AppTheme.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/DesktopService.h"
#include "ui/common/FlatButton.h"
#include "ui/common/Icons.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/AddDownloadDialog.h"
#include "ui/main/MainWindow.h"

#include <QClipboard>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QPointer>

namespace Tarnfetch {

using namespace Core;

namespace {

// The add loop hands the event loop a turn this often, so that a long list
// does not freeze the window.
constexpr qint64 YieldEveryMs = 8;

} // namespace

// Shows the add dialog, adds the confirmed requests in order, applies category and tags, then
// reports the collected errors. AddFromClipboardAsync and AddTorrentFileAsync both end here. The
// window can be deleted during any wait, so self is tested after each co_await before a member is
// used.
QCoro::Task<> MainWindow::AddAsync(QList<LinkRequest> links, bool batch)
{
    // Marked on the links themselves, because PendingRequests keeps only the links: a batch
    // request that has to wait would otherwise lose the batch argument.
    if (batch)
        for (LinkRequest& r : links) r.Batch = true;
    if (ShuttingDown) co_return;
    // Links that arrive behind an open dialog wait in the queue. A request without links has
    // nothing to keep and is dropped.
    if (DialogOpen) {
        if (!links.isEmpty()) PendingRequests.enqueue(links);
        co_return;
    }
    QPointer<MainWindow> self(this);
    {
        // Cleared when the flow ends, unless the window is gone by then.
        struct OpenFlag {
            // A destructor also covers the early co_return and exceptions. The block around it
            // ends before DrainPendingRequests is called, so the queue is drained with DialogOpen
            // already false, and this also happens after a cancelled dialog.
            QPointer<MainWindow> Window;
            ~OpenFlag()
            {
                if (Window) Window->DialogOpen = false;
            }
        } flag{self};
        DialogOpen = true;
        std::optional<AddResult> result;
        // Arguments are made before each await: g++ 12 mishandles temporaries inside a co_await.
        const AddDialogInput input{links, batch};
        QCoro::Task<std::optional<AddResult>> dialog =
            ShowAddDialog ? ShowAddDialog(input) : AddDownloadDialog::ShowAsync(this, links, m_manager, batch);
        result = co_await std::move(dialog);
        if (!self) co_return;
        // No result or an empty request list adds nothing, and so does a dialog confirmed once the
        // shut-down has begun.
        if (result && !result->Requests.isEmpty() && !ShuttingDown) {
            const bool single = result->Requests.size() == 1;
            QStringList errors;
            QList<DownloadItemPtr> added;
            QElapsedTimer sinceYield;
            sinceYield.start();
            for (const LinkRequest& request : result->Requests) {
                AddOptions options;
                options.Folder = result->Folder;
                // A file name and a torrent choice belong to one download. With several requests
                // they are left out, or each item would get the same name; folder, start and
                // quality go to all of them.
                if (single) options.FileName = result->FileName.value_or(QString());
                options.Start = result->Start;
                options.MediaQuality = result->MediaQuality.value_or(QString());
                if (single) options.Torrent = result->Torrent;
                options.SubtitleLanguages = result->SubtitleLanguages.value_or(QString());
                options.IncludeAutomaticSubtitles = result->IncludeAutomaticSubtitles;
                QCoro::Task<DownloadItemPtr> adding = m_manager.AddAsync(request, std::move(options));
                // A failing link does not stop the loop: when the second of three fails, the other
                // two are still added and its text is shown at the end.
                try {
                    DownloadItemPtr item = co_await std::move(adding);
                    if (item) added.append(item);
                } catch (...) {
                    errors.append(DownloadManager::ErrorText(std::current_exception()));
                }
                if (!self) co_return;
                // The time is measured across items, so quick adds share one turn of the event
                // loop while a slow one yields right after itself. The clock restarts after the
                // pause, so the pause does not count towards the next 8 ms.
                if (sinceYield.elapsed() >= YieldEveryMs) {
                    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                    if (!self) co_return;
                    sinceYield.restart();
                }
            }
            // Categories and tags first, then one save for all of them.
            const bool hasCategory = result->Category && !result->Category->trimmed().isEmpty();
            const bool hasTags = result->Tags && !result->Tags->isEmpty();
            // When every link failed, added is empty and added.last() below would have no element
            // to return.
            if ((hasCategory || hasTags) && !added.isEmpty()) {
                for (const DownloadItemPtr& item : added) {
                    if (hasCategory) m_manager.SetCategory(item, result->Category, false);
                    if (hasTags) m_manager.SetTags(item, result->Tags, false);
                }
                // Writes every change marked above in one go.
                m_manager.Save(added.last());
            }
            // Comes before the error message, so that the new rows are already in the list behind
            // it. DialogOpen is still set while that message shows, so links arriving then are
            // queued too.
            RefreshAll();
            if (!errors.isEmpty()) {
                QStringList buttons;
                buttons.append(QString::fromLatin1("OK"));
                QCoro::Task<int> shown =
                    ChoiceDialog::ShowAsync(this, L::T("Add download"), errors.join(QString::fromLatin1("\n\n")), buttons);
                co_await std::move(shown);
            }
            if (!self) co_return;
        }
    }
    // Not inline: g++ 12 destroys a temporary made here twice when the coroutine ends.
    if (!ShuttingDown) DrainPendingRequests();
}

// Turns the clipboard text into requests for AddAsync. Without links the call is still made and
// the dialog opens empty.
QCoro::Task<> MainWindow::AddFromClipboardAsync(bool batch)
{
    // Unlike AddAsync, this drops the command when a dialog is open, and it leaves
    // LastClipboardText as it was.
    if (DialogOpen || ShuttingDown) co_return;
    QString text;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) text = clipboard->text().trimmed();
    // Noted before parsing, so the text counts as taken even if it holds no link or the dialog is
    // cancelled.
    LastClipboardText = text;
    QList<LinkRequest> requests;
    try {
        // Parse runs once, before the first pass of the loop. If it throws, requests is still
        // empty and the raw text becomes the only entry.
        for (const QString& link : LinkImport::Parse(text)) {
            LinkRequest r;
            r.Url = link;
            requests.append(r);
        }
    } catch (const FormatError&) {
        // The dialog shows the pattern's fault.
        LinkRequest r;
        r.Url = text;
        requests.append(r);
    }
    co_await AddAsync(requests, batch);
}

QCoro::Task<> MainWindow::AddTorrentFileAsync()
{
    QStringList paths;
    // A set PickTorrentFiles replaces the file dialog. DialogOpen is not set while files are
    // picked, so AddAsync may find another dialog open by then and queue the files.
    if (PickTorrentFiles) {
        paths = co_await PickTorrentFiles();
    } else {
        QPointer<MainWindow> self(this);
        const QString title = L::T("Choose .torrent file..."), filter = QStringLiteral("Torrent (*.torrent *.TORRENT)");
        QCoro::Task<QStringList> picking = PickFilesAsync(this, title, filter);
        QStringList chosen = co_await std::move(picking);
        if (!self) co_return;
        paths = chosen;
    }
    QList<LinkRequest> requests;
    for (const QString& path : paths) {
        if (path.isEmpty()) continue;
        LinkRequest r;
        // The local path travels in Url, the same field that holds a web link.
        r.Url = path;
        requests.append(r);
    }
    // Several files still go in one call and without the batch flag. A cancelled picker gives no
    // paths, so no add dialog opens.
    if (!requests.isEmpty()) co_await AddAsync(requests, false);
}

QWidget* MainWindow::BuildAddButton()
{
    // Made without a parent: the caller has to place the holder in a layout or own it. The button
    // becomes the holder's child through addWidget.
    auto* holder = new QWidget;
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 16, 0, 2);
    auto* b = new FlatButton(FlatButton::Look::Accent);
    b->SetIcon(Icons::Add, 16)->SetLabel(L::T("Add download"))->SetLabelFont(13, 600)->SetRadius(11)->SetSpacing(8);
    b->SetMinHeight(40);
    b->setFixedHeight(40);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setToolTip(QStringLiteral("Ctrl+N"));
    connect(b, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(AddFromClipboardAsync(false)); });
    l->addWidget(b);
    return holder;
}

QString MainWindow::EmptyHintText(bool filtered)
{
    // Under a filter the list can be empty although downloads exist, so the hint on how to add the
    // first one is left out.
    if (filtered) return {};
    // One literal: the text table test reads it whole.
    return L::T(
        "Click \"Add download\", paste a link with Ctrl+V, or drop a .torrent file here.\nWith the browser extension, downloads and videos come here by themselves.");
}

} // namespace Tarnfetch
