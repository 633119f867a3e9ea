// The tools: the sidebar's Tools section (torrent creator, browser
// extension links), and the link refresh and checksum commands of the list's
// context menu.

#include "core/model/Errors.h"
#include "core/model/Format.h"
#include "core/model/L.h"
#include "host/Shell.h"
#include "ui/common/AppTheme.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/FlatButton.h"
#include "ui/common/Icons.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/ChecksumDialog.h"
#include "ui/dialogs/RefreshLinkDialog.h"
#include "ui/dialogs/TorrentCreatorDialog.h"
#include "ui/main/MainWindow.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace Tarnfetch {

using namespace Core;

namespace {

// The button comes back without a parent; the layout it is added to supplies one. Icon, padding
// and radius are fixed here so that the entries and the indented browser links line up, and an
// empty tip sets no tooltip.
FlatButton* SidebarButton(const QString& icon, const QString& label, const QString& tip)
{
    auto* b = new FlatButton(FlatButton::Look::Ghost);
    b->SetIcon(icon, 18)->SetLabel(label)->SetLabelFont(13, 500)->SetCentered(false);
    b->SetPadding({10, 6, 10, 6})->SetRadius(9)->SetMinHeight(34)->SetSpacing(12);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (!tip.isEmpty()) b->setToolTip(tip);
    return b;
}

// A free coroutine that takes its arguments by value, so the text stays alive in the coroutine
// after the click handler has returned. The window is held weakly and looked at before the dialog
// opens over it.
QCoro::Task<> TellMissing(QPointer<MainWindow> window, QString text)
{
    const QString title = L::T(QStringLiteral("Extension"));
    const QStringList ok{L::T(QStringLiteral("OK"))};
    if (window) co_await ChoiceDialog::ShowAsync(window, title, text, ok);
}

// The running flag is tested beside the status, so an item whose status already looks idle is
// still refused while its transfer runs. Items of another kind fail whatever their status.
bool IsIdleHttp(const DownloadItem& item)
{
    const DownloadStatus s = item.Status();
    return item.Record.Kind == DownloadKind::Http && !item.Running.load() && s != DownloadStatus::Queued
        && s != DownloadStatus::Completed && s != DownloadStatus::Connecting && s != DownloadStatus::Downloading;
}

} // namespace

// Marks a flow's dialog as open for the flow's life; the window may go first.
struct MainWindow::ToolDialogScope {
    // The caller must have found DialogOpen false first: the destructor clears the flag without
    // restoring an earlier value, so a nested scope would reopen the gate too early.
    explicit ToolDialogScope(MainWindow* w) : Window(w) { Window->DialogOpen = true; }
    ~ToolDialogScope()
    {
        // A coroutine can resume and unwind after the window was destroyed; the QPointer is null
        // by then and the flag is left alone.
        if (Window) Window->DialogOpen = false;
    }
    QPointer<MainWindow> Window;
};

// Adds divider, header and buttons to the given stack from top to bottom. Every button is also
// entered in m_toolButtons under its English name, which is how ToolButton finds it later.
void MainWindow::BuildToolsSection(QVBoxLayout* stack)
{
    auto* divider = new QWidget;
    divider->setFixedHeight(1);
    AppTheme::SetBg(divider, "Border");
    auto* dividerRow = new QVBoxLayout;
    dividerRow->setContentsMargins(16, 10, 16, 6);
    dividerRow->addWidget(divider);
    stack->addLayout(dividerRow);
    auto* header = new QLabel(L::T("Tools").toUpper());
    header->setTextFormat(Qt::PlainText);
    QFont hf = header->font();
    // A size of 10.5 pixels at 96 dpi, given in points: 10.5 * 0.75 = 7.875.
    hf.setPointSizeF(10.5 * 0.75);
    hf.setWeight(QFont::DemiBold);
    hf.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    header->setFont(hf);
    AppTheme::SetFg(header, "SubText");
    header->setContentsMargins(12 + 10, 4, 12, 4);
    stack->addWidget(header);

    // Emptied before the build, so that the lookup holds no pointers from an earlier one.
    m_toolButtons.clear();
    m_tools = new QVBoxLayout;
    m_tools->setContentsMargins(10, 0, 10, 0);
    m_tools->setSpacing(2);
    // The entries in the order shown, above the extension links; each opens
    // its own window over this one. The update button follows this section.
    struct Entry {
        QString Icon;
        const char* Label;
        const char* Tip;
        std::function<void()> Action;
    };
    const QList<Entry> entries{
        {Icons::Link, "Batch download", "Import links from the clipboard or a TXT file",
         [this] { UiErrors::Spawn(AddFromClipboardAsync(true)); }},
        {Icons::KindFile, "Create .torrent", "Create a new .torrent file from a file or folder",
         [this] { ShowTorrentCreator(); }},
        {Icons::Rss, "RSS Feeds", "Manage RSS feeds and auto-download rules", [this] { ShowRssFeeds(); }},
    };
    for (const Entry& e : entries) {
        FlatButton* b = SidebarButton(e.Icon, L::T(QString::fromLatin1(e.Label)), L::T(QString::fromLatin1(e.Tip)));
        // The action is copied into the handler because the entries list is local and gone by the
        // time of a click.
        connect(b, &QAbstractButton::clicked, this, [action = e.Action] { UiErrors::Guard(action); });
        m_tools->addWidget(b);
        // The key is the untranslated label, so a lookup works in whichever language the button
        // shows.
        m_toolButtons.append({QString::fromLatin1(e.Label), b});
    }

    // "Extension" folds the browsers' links out below it.
    FlatButton* extension = SidebarButton(Icons::Extension, L::T("Extension"), L::T("Install browser extensions"));
    // The chevron sits in a layout on the button itself, pushed to the right edge by the stretch,
    // while the button paints its own icon and label.
    auto* chevronRow = new QHBoxLayout(extension);
    chevronRow->setContentsMargins(10, 0, 10, 0);
    chevronRow->addStretch();
    auto* chevron = new IconWidget(Icons::ChevronDown, 14, "SubText");
    // Without this the chevron would take the clicks that land on it, and the section would not
    // fold there.
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    chevronRow->addWidget(chevron, 0, Qt::AlignVCenter);
    m_tools->addWidget(extension);
    m_toolButtons.append({QStringLiteral("Extension"), extension});
    auto* links = new QWidget;
    auto* linkStack = new QVBoxLayout(links);
    linkStack->setContentsMargins(24, 0, 0, 0);
    linkStack->setSpacing(2);
    struct Browser {
        const char* Name;
        bool (*Open)();
        const char* Missing;
    };
    for (const Browser& browser : {Browser{"Chrome", &Shell::OpenChromeExtension, "Chrome is not installed."},
                                   Browser{"Edge", &Shell::OpenEdgeExtension, "Edge is not installed."},
                                   Browser{"Firefox", &Shell::OpenFirefoxExtension, "Firefox is not installed."}}) {
        const QString name = QString::fromLatin1(browser.Name);
        FlatButton* b = SidebarButton(Icons::OpenExternal, name, name);
        // The browser entry is captured by value, since the list it comes from ends with the loop.
        // A false result from its Open function leads to the message that the browser is missing.
        connect(b, &QAbstractButton::clicked, this, [this, browser] {
            UiErrors::Guard([&] {
                if (browser.Open()) return;
                UiErrors::Spawn(TellMissing(this, L::T(QString::fromLatin1(browser.Missing))));
            });
        });
        linkStack->addWidget(b);
        m_toolButtons.append({name, b});
    }
    m_tools->addWidget(links);
    // Captures the two pointers by value, as the click handler keeps a copy after this method
    // returns. Folded turns the down chevron by -90 degrees; expanded puts it back to 0.
    auto apply = [links, chevron](bool expanded) {
        links->setVisible(expanded);
        chevron->SetRotation(expanded ? 0 : -90);
    };
    apply(ExtensionsExpanded);
    connect(extension, &QAbstractButton::clicked, this, [this, apply] {
        // The state is kept in the window and not in the widgets, so a section built again starts
        // folded or open as it was left.
        ExtensionsExpanded = !ExtensionsExpanded;
        apply(ExtensionsExpanded);
    });
    stack->addLayout(m_tools);
}

// Expects the English label, not the displayed one. The first match wins, and an unknown label
// gives nullptr, which the caller must handle.
FlatButton* MainWindow::ToolButton(const QString& englishLabel) const
{
    for (const auto& [label, button] : m_toolButtons)
        if (label == englishLabel) return button;
    return nullptr;
}

// The creator gets the token of ToolsStop, the same source that cancels link probes. A torrent it
// reports for seeding goes to SeedWhenComplete, which deals with it at once if it is complete and
// otherwise remembers it until completion.
void MainWindow::ShowTorrentCreator()
{
    auto* dialog = TorrentCreatorDialog::Open(m_manager, this, ToolsStop.get_token());
    connect(dialog, &TorrentCreatorDialog::SeedingAdded, this,
            [this](const DownloadItemPtr& item) { UiErrors::Guard([&] { SeedWhenComplete(item); }); });
}

// Used twice: to enable the menu entry, and again when RefreshLinkAsync starts, because the item
// can change while the menu is open. A null item gives false.
bool MainWindow::CanRefreshLink(const DownloadItemPtr& item) const { return item && IsIdleHttp(*item); }

// The file is looked up on disk as well, so a completed item whose file was moved or deleted is
// refused, as is one whose path is absent or empty.
bool MainWindow::CanCheckSha256(const DownloadItemPtr& item) const
{
    if (!item || item->Status() != DownloadStatus::Completed) return false;
    const auto path = ItemPath(*item);
    return path && !path->isEmpty() && QFileInfo(*path).isFile();
}

void MainWindow::AddToolMenuEntries(QMenu* menu, const std::function<QIcon(const QString&)>& icon)
{
    // Enabled as the right-button press found its target; empty space has none.
    const DownloadItemPtr target = ContextItem;
    QAction* refresh = menu->addAction(icon(Icons::Refresh), L::T("Refresh link..."));
    refresh->setEnabled(CanRefreshLink(target));
    // The handler holds its own copy of the target, so a later change of ContextItem cannot send
    // the command to another item.
    connect(refresh, &QAction::triggered, this, [this, target] { UiErrors::Spawn(RefreshLinkAsync(target)); });
    QAction* checksum = menu->addAction(icon(Icons::CheckCircle), L::T("Check SHA-256..."));
    checksum->setEnabled(CanCheckSha256(target));
    connect(checksum, &QAction::triggered, this, [this, target] { UiErrors::Spawn(ChecksumAsync(target)); });
}

// Explains why the partial data cannot be kept, and is asked for only when CanKeepHttpPartial said
// no. The order matters: an unknown size comes first, as neither of the later comparisons means
// anything without one.
QString MainWindow::RefreshMismatchText(const DownloadItem& item, const ProbeResult& probe)
{
    qint64 size;
    bool resumable;
    {
        // Both fields are copied under one lock so that they belong to the same moment; the texts
        // are then made without holding it.
        std::lock_guard guard(item.Lock);
        size = item.Record.TotalSize;
        resumable = item.Record.Resumable;
    }
    if (probe.TotalSize <= 0)
        return L::T("The new link did not report a usable file size. Restarting will begin with a fresh probe.");
    // With equal sizes, range support decides the text. If the record and the probe both allow
    // resuming, what is left to blame is the missing ETag or Last-Modified match; if either does
    // not, it is the range support.
    if (probe.TotalSize == size) {
        if (probe.Resumable && resumable)
            return L::T("The server did not provide matching ETag or Last-Modified information. The partial data cannot be safely verified, so the download must restart from zero.");
        return L::T("The new link does not support byte-range resume. The partial data must be discarded and the download restarted.");
    }
    return L::F("The new link reports {0}, while the partial file is {1}. To avoid corrupting the file, the old partial data must be discarded and the download restarted.",
                Format::Size(probe.TotalSize), Format::Size(size));
}

// Runs the probe on a worker and waits without blocking the UI thread. Shutdown and the timer both
// end it through one stop source, and a failure on the worker is thrown again here, for the caller
// to catch.
QCoro::Task<ProbeResult> MainWindow::ProbeNewLinkAsync(WebRequest request)
{
    // Bounded, and cancelled when the program exits.
    auto stop = std::make_shared<std::stop_source>();
    auto timedOut = std::make_shared<bool>(false);
    // If shutdown was already requested, this callback runs at once in its constructor, and the
    // probe starts with a token that is already stopped.
    std::stop_callback onShutdown(ToolsStop.get_token(), [stop] { stop->request_stop(); });
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, [stop, timedOut] {
        *timedOut = true;
        stop->request_stop();
    });
    bound.start(RefreshProbeBound);
    auto result = std::make_shared<ProbeResult>();
    // The worker owns copies of the request, the token and the shared result, so it never reaches
    // into this coroutine's frame.
    const std::shared_ptr<WorkerHandle> worker = DownloadManager::StartWork(
        [probe = m_manager.LinkProber(), request, token = stop->get_token(), result] {
            *result = probe(request, token);
        });
    co_await WaitForWorker(worker, std::chrono::milliseconds(-1));
    if (std::exception_ptr failure = worker->Failure()) {
        // Both ways of stopping look alike to the probe, so the flag tells them apart. It is read
        // only after a failure: a probe that succeeds just as the timer fires still returns its
        // result.
        if (*timedOut) throw TimeoutError(L::T("The server timed out."), failure);
        std::rethrow_exception(failure);
    }
    co_return *result;
}

// Asks for the link, checks it, probes it, asks what to do with partial data, then applies it.
// After a wait the window is checked before it is used again, and nothing in the item changes
// before ApplyRefreshedHttpLink.
QCoro::Task<> MainWindow::RefreshLinkAsync(DownloadItemPtr item)
{
    if (DialogOpen || !CanRefreshLink(item)) co_return;
    QPointer<MainWindow> self(this);
    // Taken before the first wait and held to the end, so other flows that check DialogOpen stay
    // out during the probe too, when no dialog is showing.
    ToolDialogScope scope(this);
    // Texts are made before each wait: g++ 12 rejects string literals inside a co_await expression.
    const QString title = L::T(QStringLiteral("Refresh download link"));
    const QStringList ok{L::T(QStringLiteral("OK"))};
    const std::optional<LinkRequest> link = co_await RefreshLinkDialog::ShowAsync(this, item);
    if (!self || !link) co_return;
    // C++ does not allow co_await inside a catch handler, so the failure is stored and shown after
    // the try block.
    std::exception_ptr failure;
    try {
        const QUrl url(link->Url.value_or(QString()), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // Text without a scheme parses as a relative URL and is refused here, as are an empty host
        // and schemes such as ftp.
        if (!url.isValid() || url.isRelative() || url.host().isEmpty()
            || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
            const QString invalid = L::T(QStringLiteral("Enter a valid HTTP or HTTPS URL."));
            co_await ChoiceDialog::ShowAsync(this, title, invalid, ok);
            co_return;
        }
        const WebRequest request(url.toString(QUrl::FullyEncoded), link->Referrer.value_or(QString()),
                                 link->Cookies.value_or(QString()), link->UserAgent.value_or(QString()));
        const ProbeResult probe = co_await ProbeNewLinkAsync(request);
        if (!self) co_return;
        // The item may have been removed or started while the probe ran.
        auto stillIdle = [&] {
            if (!m_manager.Items().contains(item))
                throw InvalidOperationError(L::T(QStringLiteral("The download was removed from the list.")));
            if (!IsIdleHttp(*item))
                throw InvalidOperationError(L::T(QStringLiteral("This download cannot refresh its link right now.")));
        };
        // Checked after the probe and again after the question, since the item can be removed or
        // started during either wait. A throw lands in the handler below and becomes the message
        // shown.
        stillIdle();
        const bool keep = m_manager.CanKeepHttpPartial(item, &probe);
        bool keepPartial = false;
        // With nothing downloaded there is nothing to decide: no question is asked and keepPartial
        // stays false.
        if (item->Downloaded.load() > 0) {
            const QString question = keep ? L::T(QStringLiteral("The new link matches the same file and supports byte ranges. Keep the downloaded data or restart from zero?"))
                                          : RefreshMismatchText(*item, probe);
            QStringList buttons;
            if (keep) buttons << L::T(QStringLiteral("Keep downloaded data"));
            buttons << L::T(QStringLiteral("Restart from beginning")) << L::T(QStringLiteral("Cancel"));
            const int answer = co_await ChoiceDialog::ShowAsync(this, title, question, buttons);
            // Cancel is last in both layouts: index 2 of 3 when keeping is offered, index 1 of 2
            // when it is not. A negative answer also ends the flow without changes.
            if (!self || answer < 0 || answer == buttons.size() - 1) co_return;
            stillIdle();
            // Index 0 means keep only when that button was added; otherwise index 0 is the
            // restart.
            keepPartial = keep && answer == 0;
        }
        m_manager.ApplyRefreshedHttpLink(item, *link, probe, keepPartial);
        RefreshAll();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self) {
        const QString message = DownloadManager::ErrorText(failure);
        co_await ChoiceDialog::ShowAsync(this, title, message, ok);
    }
}

// Repeats the menu's test, since the file or the item may have changed since the menu opened, and
// takes the path before the dialog so that the dialog works from a fixed one.
QCoro::Task<> MainWindow::ChecksumAsync(DownloadItemPtr item)
{
    if (DialogOpen || !CanCheckSha256(item)) co_return;
    const QString path = ItemPath(*item).value_or(QString());
    ToolDialogScope scope(this);
    co_await ChecksumDialog::ShowAsync(this, path);
}

} // namespace Tarnfetch
