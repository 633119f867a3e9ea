/*
 * Runs a dialog that turns a file or folder into a .torrent file, hashing on a worker thread while
 * the widgets stay on the UI thread. CreateAsync checks the source, asks for the output path,
 * copies the inputs into options and waits for the worker as a coroutine. Progress comes back
 * through a shared ProgressState, and one stop state ties Close, Escape, the destructor and
 * program shutdown to the run. After each co_await the coroutine must test that the dialog still
 * exists. A dialog made by Open frees itself through two handlers that depend on m_creating and
 * visibility.
 */
#include "ui/dialogs/TorrentCreatorDialog.h"

#include "core/engine/ErrorText.h"
#include "core/engine/UiThread.h"
#include "core/engine/DownloadManager.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/torrent/TorrentCreator.h"
#include "core/torrent/TorrentFront.h"
#include "ui/common/AppIcon.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/Icons.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/ToolDialogParts.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include <atomic>

namespace Tarnfetch {

using namespace Core;
using ToolDialogParts::Label;

namespace {

QString DefaultPickFile(QWidget* owner, const QString& title, const QString&)
{
    return QFileDialog::getOpenFileName(owner, title);
}

QString DefaultPickFolder(QWidget* owner, const QString& title, const QString&)
{
    return QFileDialog::getExistingDirectory(owner, title);
}

// Returns an empty string when the user cancels, which CreateAsync takes as a silent stop. The
// default suffix completes a name typed without one: "show" becomes "show.torrent".
QString DefaultPickSave(QWidget* owner, const QString& title, const QString& suggested)
{
    QFileDialog d(owner, title, suggested, QStringLiteral("Torrent (*.torrent)"));
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setDefaultSuffix(QStringLiteral("torrent"));
    d.selectFile(suggested);
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
    return d.selectedFiles().first();
}

// Progress from the hashing thread: at most one post waits for the UI thread.
struct ProgressState {
    std::atomic<qint64> Done{0};
    std::atomic<qint64> Total{0};
    std::atomic<bool> InFlight{false};
};

} // namespace

// Length is in bytes and becomes the item data of PieceSizeBox; 0 stands for Auto and is passed on
// to TorrentCreator as it is.
const QList<TorrentCreatorDialog::PieceSizeEntry>& TorrentCreatorDialog::PieceSizes()
{
    static const QList<PieceSizeEntry> sizes{{"Auto", 0},          {"64 KB", 65536},     {"256 KB", 262144},
                                             {"512 KB", 524288},   {"1 MB", 1048576},    {"2 MB", 2097152},
                                             {"4 MB", 4194304},    {"8 MB", 8388608},    {"16 MB", 16777216}};
    return sizes;
}

TorrentCreatorDialog::TorrentCreatorDialog(DownloadManager& manager, QWidget* owner, std::stop_token shutdown)
    : QDialog(owner), PickFile(DefaultPickFile), PickFolder(DefaultPickFolder), PickSave(DefaultPickSave),
      m_manager(manager), m_shutdown(std::move(shutdown))
{
    setWindowTitle(L::T("Create .torrent"));
    setWindowIcon(AppIcon());
    setModal(true);
    setMinimumWidth(460);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 20, 24, 20);
    stack->setSpacing(10);
    auto label = [&](const char* text) { stack->addWidget(Label(L::T(QString::fromLatin1(text)), 12.5, 600, "Text")); };

    label("Source file or folder");
    auto* sourceRow = new QGridLayout;
    sourceRow->setHorizontalSpacing(6);
    SourceBox = new QLineEdit;
    SourceBox->setPlaceholderText(L::T("Choose a file or folder to share"));
    ToolDialogParts::SetFontPx(SourceBox, 12.5);
    ToolDialogParts::RefuseControls(SourceBox);
    sourceRow->addWidget(SourceBox, 0, 0);
    auto ghost = [&](const QString& icon, const char* text, int column) {
        auto* b = new FlatButton(FlatButton::Look::Ghost);
        b->SetIcon(icon, 16)->SetLabel(L::T(QString::fromLatin1(text)));
        sourceRow->addWidget(b, 0, column);
        return b;
    };
    auto* fileButton = ghost(Icons::KindFile, "File", 1);
    auto* folderButton = ghost(Icons::Folder, "Folder", 2);
    sourceRow->setColumnStretch(0, 1);
    stack->addLayout(sourceRow);

    label("Piece size");
    PieceSizeBox = new QComboBox;
    for (const PieceSizeEntry& e : PieceSizes())
        PieceSizeBox->addItem(e.Length == 0 ? L::T(QString::fromLatin1(e.Label)) : QString::fromLatin1(e.Label), e.Length);
    PieceSizeBox->setCurrentIndex(0);
    ToolDialogParts::SetFontPx(PieceSizeBox, 13);
    stack->addWidget(PieceSizeBox);

    label("Trackers (one per line)");
    TrackerBox = new QPlainTextEdit;
    TrackerBox->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    TrackerBox->setMinimumHeight(80);
    TrackerBox->setMaximumHeight(140);
    ToolDialogParts::SetFontPx(TrackerBox, 12);
    TrackerBox->setPlaceholderText(QStringLiteral("udp://tracker.example.org:1337/announce"));
    // Edits made here count for this torrent alone; nothing is written back to the settings.
    TrackerBox->setPlainText(m_manager.Settings.ExtraTrackers.value_or(QString()));
    stack->addWidget(TrackerBox);

    label("Comment");
    CommentBox = new QLineEdit;
    CommentBox->setPlaceholderText(L::T("Optional comment"));
    ToolDialogParts::SetFontPx(CommentBox, 12.5);
    stack->addWidget(CommentBox);

    PrivateCheck = new QCheckBox(L::T("Private torrent (disable DHT / PEX)"));
    stack->addWidget(PrivateCheck);
    SeedCheck = new QCheckBox(L::T("Start seeding immediately after creating"));
    SeedCheck->setChecked(true);
    for (QCheckBox* box : {PrivateCheck, SeedCheck}) ToolDialogParts::SetFontPx(box, 13);
    stack->addWidget(SeedCheck);

    Progress = new QProgressBar;
    Progress->setRange(0, 100);
    Progress->setTextVisible(false);
    Progress->setFixedHeight(6);
    AppTheme::SetBg(Progress, "Track");
    Progress->setStyleSheet(QStringLiteral("QProgressBar{border:none;border-radius:3px;}"
                                           "QProgressBar::chunk{background-color:%1;border-radius:3px;}")
                                .arg(AppTheme::Accent.name()));
    Progress->hide();
    stack->addWidget(Progress);
    StatusLine = Label(QString(), 12, 400, "SubText");
    StatusLine->setWordWrap(true);
    StatusLine->hide();
    stack->addWidget(StatusLine);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 6, 0, 0);
    row->setSpacing(8);
    row->addStretch();
    CloseButton = ToolDialogParts::ActionButton(L::T("Close"), false, 80);
    CreateButton = ToolDialogParts::ActionButton(L::T("Create .torrent"), true, 130, 16);
    row->addWidget(CloseButton);
    row->addWidget(CreateButton);
    stack->addLayout(row);

    connect(fileButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(PickFileAsync()); });
    connect(folderButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(PickFolderAsync()); });
    connect(CloseButton, &QAbstractButton::clicked, this, [this] { CancelAndClose(); });
    connect(CreateButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(CreateAsync()); });
    // Hidden widgets take no room in a layout, so this height leaves out the progress bar and the
    // status line; ShowStatus resizes once the line appears.
    resize(560, sizeHint().height());
    ScreenFit::Attach(this);
}

TorrentCreatorDialog::~TorrentCreatorDialog()
{
    // The worker has its own copies of the options and the token and may outlive the dialog, so it
    // is asked to stop and not waited for.
    if (m_current) m_current->request_stop();
}

TorrentCreatorDialog* TorrentCreatorDialog::Open(DownloadManager& manager, QWidget* owner, std::stop_token shutdown)
{
    auto* d = new TorrentCreatorDialog(manager, owner, std::move(shutdown));
    // A creation left running behind a closed window still needs the window.
    connect(d, &QDialog::finished, d, [d] {
        // During a run Creating() is still true when the window closes, so deletion is left to the
        // CreationEnded handler.
        if (!d->Creating()) d->deleteLater();
    });
    connect(d, &TorrentCreatorDialog::CreationEnded, d, [d] {
        // Covers a run that ends behind a closed window. After a success both handlers fire, since
        // accept() comes before CreationEnded; deleteLater may be called twice on one object.
        if (!d->isVisible()) d->deleteLater();
    });
    d->open();
    return d;
}

std::function<void()>& TorrentCreatorDialog::HashingHookForTesting()
{
    static std::function<void()> hook;
    return hook;
}

QCoro::Task<> TorrentCreatorDialog::PickFileAsync()
{
    const QString path = PickFile(this, L::T("Choose source file"), {});
    if (!path.isEmpty()) SourceBox->setText(path);
    co_return;
}

QCoro::Task<> TorrentCreatorDialog::PickFolderAsync()
{
    const QString path = PickFolder(this, L::T("Choose source folder"), {});
    if (!path.isEmpty()) SourceBox->setText(path);
    co_return;
}

void TorrentCreatorDialog::ShowStatus(const QString& text)
{
    StatusLine->setText(text);
    // The window is resized only when the line was not showing, so a height the user has set
    // survives later messages.
    if (!StatusLine->isVisible()) {
        StatusLine->show();
        resize(width(), sizeHint().height());
    }
}

// Only asks the run to stop: m_creating stays true until CreateAsync resumes, so the closed dialog
// lives on until CreationEnded. Without a run m_current is null and this is a plain close.
void TorrentCreatorDialog::CancelAndClose()
{
    if (m_current) m_current->request_stop();
    close();
}

void TorrentCreatorDialog::keyPressEvent(QKeyEvent* event)
{
    // QDialog would close on Escape without stopping the run, so the key is taken before it gets
    // there.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        CancelAndClose();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TorrentCreatorDialog::closeEvent(QCloseEvent* event)
{
    // The title bar's close lets a running creation finish in the background.
    QDialog::closeEvent(event);
}

QCoro::Task<> TorrentCreatorDialog::CreateAsync()
{
    if (m_creating) co_return;
    const QString source = SourceBox->text().trimmed();
    const QFileInfo info(source);
    // The last test shuts out paths that exist but are neither file nor directory, such as a
    // device.
    if (source.isEmpty() || !info.exists() || !(info.isFile() || info.isDir())) {
        ShowStatus(L::T("Please choose a valid source file or folder."));
        co_return;
    }
    const QString output = PickSave(this, L::T("Save .torrent file"), TorrentCreator::SuggestedFileName(source));
    if (output.isEmpty()) co_return;

    // Taken before the first co_await, because the dialog may be deleted during a wait; self then
    // turns null.
    QPointer<TorrentCreatorDialog> self(this);
    m_creating = true;
    CreateButton->setEnabled(false);
    Progress->setValue(0);
    Progress->show();
    ShowStatus(L::T("Hashing pieces..."));
    auto stop = std::make_shared<std::stop_source>();
    // Copying a stop_source shares its stop state, so m_current, the shutdown callback and the
    // worker's token all refer to one run. The coroutine's own source remains if the dialog and
    // m_current go first.
    m_current = std::make_unique<std::stop_source>(*stop);
    // Program exit cancels it too.
    std::stop_callback onShutdown(m_shutdown, [stop] { stop->request_stop(); });

    // Widgets may be read on the UI thread only, so their values are copied here before the worker
    // starts.
    TorrentCreateOptions options;
    options.Source = source;
    options.Output = output;
    options.PieceSize = PieceSizeBox->currentData().toInt();
    options.Private = PrivateCheck->isChecked();
    options.Comment = CommentBox->text().trimmed();
    options.Trackers = TorrentFront::ParseTrackerList(TrackerBox->toPlainText());
    auto progress = std::make_shared<ProgressState>();
    options.Progress = [progress, self, hook = HashingHookForTesting()](qint64 done, qint64 total) {
        if (hook) hook();
        progress->Done = done;
        progress->Total = total;
        if (progress->InFlight.exchange(true)) return;
        PostToUiThread([progress, self] {
            // Cleared before the values are read: a report arriving in between is either seen here
            // or posts again. Cleared afterwards, the last report could go unshown.
            progress->InFlight = false;
            const qint64 total = progress->Total;
            // Multiplying first keeps the integer division useful: 300 of 800 gives 30000 / 800 =
            // 37, where 300 / 800 would be 0.
            if (self && total > 0) self->Progress->setValue(int(100 * progress->Done / total));
        });
    };
    const bool seed = SeedCheck->isChecked();

    const std::shared_ptr<WorkerHandle> worker =
        DownloadManager::StartWork([options, token = stop->get_token()] { TorrentCreator::Create(options, token); });
    co_await WaitForWorker(worker, std::chrono::milliseconds(-1));
    // The dialog was deleted during the wait, so no member may be touched any more.
    if (!self) co_return;

    std::exception_ptr failure = worker->Failure();
    if (!failure) {
        Progress->setValue(100);
        ShowStatus(L::T("Torrent file created successfully."));
        // m_creating is still true here, which keeps a closed window alive while AddAsync runs.
        if (seed) {
            const QString folder = TorrentCreator::SeedFolder(source);
            if (!folder.isEmpty()) {
                LinkRequest request;
                request.Url = QFileInfo(output).absoluteFilePath();
                AddOptions options;
                options.Folder = folder;
                options.DataInPlace = true;
                try {
                    DownloadItemPtr item = co_await m_manager.AddAsync(request, std::move(options));
                    if (self && item) emit SeedingAdded(item);
                } catch (...) {
                    // The .torrent file is already written at this point; the failure is kept so
                    // that the dialog stays open and shows why adding it did not work.
                    failure = std::current_exception();
                }
                if (!self) co_return;
            }
        }
    }
    // Must come before accept(), because the finished handler in Open asks Creating() and would
    // otherwise leave the dialog undeleted at that point.
    m_creating = false;
    m_current.reset();
    CreateButton->setEnabled(true);
    if (!failure) {
        accept();
    } else {
        try {
            // A cancelled run also arrives as an exception; its type tells it apart from a real
            // error.
            std::rethrow_exception(failure);
        } catch (const OperationCanceled&) {
            ShowStatus(L::T("Cancelled."));
        } catch (...) {
            ShowStatus(MessageOf(std::current_exception()));
        }
    }
    // Comes after the state is reset and the outcome shown, since in Open it schedules the
    // deletion of a closed dialog.
    emit CreationEnded();
}

} // namespace Tarnfetch
