/*
 * Shows one download's recorded errors in a dialog that polls the item while visible and can copy
 * or save the text. The timer calls Refresh, which takes the log under the item's lock into
 * m_shown; copying and saving work from that text rather than from the live record. Saving is a
 * coroutine that picks a path, writes the file and reports a failure in a dialog. Closing deletes
 * the window, so the coroutine checks after its waits that it still exists.
 */
#include "ui/main/DownloadLogWindow.h"

#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/DesktopService.h"
#include "ui/common/FlatButton.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/UiErrors.h"
#include "ui/main/MainWindow.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSaveFile>
#include <QVBoxLayout>

#include <mutex>

namespace Tarnfetch {

using namespace Core;

namespace {
// The folder of the last saved log, for the next picker.
QString g_lastFolder;
} // namespace

DownloadLogWindow::Picker& DownloadLogWindow::SavePicker()
{
    // One shared hook; when it is set, PickAsync calls it in place of the file dialog.
    static Picker picker;
    return picker;
}

DownloadLogWindow::DownloadLogWindow(QWidget* owner, DownloadItemPtr item, std::shared_ptr<DesktopService> desktop,
                                     QString folder)
    : QWidget(owner, Qt::Dialog), m_item(std::move(item)), m_desktop(std::move(desktop)), m_folder(std::move(folder))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(L::T("Error log"));
    setWindowIcon(MainWindow::AppIcon());
    resize(720, 420);
    setMinimumSize(400, 260);
    // The offset is half of the 720 by 420 size above, which centres the window on its owner; the
    // two have to change together.
    if (owner) move(owner->geometry().center() - QPoint(360, 210));
    ScreenFit::Attach(this);
    Build();
    // Only the interval is set here; showEvent starts the timer, so a window not yet shown does no
    // polling.
    RefreshTimer.setInterval(500);
    connect(&RefreshTimer, &QTimer::timeout, this, [this] { UiErrors::Guard([&] { Refresh(); }); });
}

void DownloadLogWindow::Build()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 18, 18, 18);
    root->setSpacing(12);
    Text = new QPlainTextEdit;
    Text->setReadOnly(true);
    Text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Text->setPlaceholderText(L::T("No errors have been recorded."));
    root->addWidget(Text, 1);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch();
    CopyButton = (new FlatButton(FlatButton::Look::Plain))->SetLabel(L::T("Copy"));
    SaveButton = (new FlatButton(FlatButton::Look::Plain))->SetLabel(L::T("Save log..."));
    auto* close = (new FlatButton(FlatButton::Look::Plain))->SetLabel(L::T("Close"));
    for (FlatButton* b : {CopyButton, SaveButton, close}) {
        b->SetPadding({14, 7, 14, 7});
        row->addWidget(b);
    }
    root->addLayout(row);
    connect(CopyButton, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { Copy(); }); });
    connect(SaveButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(SaveAsync()); });
    connect(close, &QAbstractButton::clicked, this, &QWidget::close);
    // A language switch renames in place: the text, its selection and scroll stay.
    connect(L::Notifier(), &LanguageNotifier::Changed, this, [this, close] {
        setWindowTitle(L::T("Error log"));
        Text->setPlaceholderText(L::T("No errors have been recorded."));
        CopyButton->SetLabel(L::T("Copy"));
        SaveButton->SetLabel(L::T("Save log..."));
        close->SetLabel(L::T("Close"));
    });
}

QString DownloadLogWindow::LogText(const DownloadItem& item)
{
    // The lock is held for the join, and the caller gets a string of its own to use without the
    // lock. A download with no log gives an empty string.
    std::lock_guard guard(item.Lock);
    return item.Record.ErrorLog ? item.Record.ErrorLog->join(u'\n') : QString();
}

void DownloadLogWindow::Refresh()
{
    const QString text = LogText(*m_item);
    // A stable log keeps the user's selection and scroll position.
    if (text != m_shown) {
        m_shown = text;
        Text->setPlainText(text);
    }
    CopyButton->setEnabled(!text.isEmpty());
    SaveButton->setEnabled(!text.isEmpty());
}

void DownloadLogWindow::Copy()
{
    if (m_shown.isEmpty() || !m_desktop) return;
    // The whole shown log is copied, whatever is selected in the text box.
    m_desktop->SetClipboardText(m_shown);
}

void DownloadLogWindow::WriteLog(const QString& path, const QString& text)
{
    // The old file stays whole until the new one is completely written.
    // Unbuffered, so that a short write (file size limit, full disk) shows
    // here rather than vanishing in a later flush.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) throw std::runtime_error(file.errorString().toStdString());
    const QByteArray bytes = text.toUtf8();
    // write returns a count of bytes, so it is compared with the encoded size, not with the length
    // of the text.
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw std::runtime_error(reason.toStdString());
    }
    // Only commit puts the new file in place of the old one, so its failure means nothing was
    // saved.
    if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
}

QCoro::Task<QString> DownloadLogWindow::PickAsync()
{
    // The last log's folder, else the download's; never the program's working
    // folder, which an empty or vanished one would mean.
    QString folder = QDir::homePath();
    // The last folder in the list that exists wins, so g_lastFolder beats m_folder. If
    // g_lastFolder has been deleted the choice falls back to m_folder, and to home when neither
    // exists.
    for (const QString& f : {m_folder, g_lastFolder})
        if (!f.isEmpty() && QFileInfo(f).isDir()) folder = f;
    if (SavePicker()) co_return SavePicker()(this, folder);
    co_return co_await PickSaveFileAsync(this, L::T("Save log..."), QDir(folder).filePath(QStringLiteral("Tarnfetch.log")),
                                         QStringLiteral("Log (*.log)"), QStringLiteral("log"));
}

QCoro::Task<> DownloadLogWindow::SaveAsync()
{
    if (m_shown.isEmpty()) co_return;
    QPointer<DownloadLogWindow> self(this);
    // The timer can refresh m_shown while the picker is open; the copy keeps what was shown when
    // saving began.
    const QString text = m_shown;
    // co_await is not allowed inside a catch handler, so the message is carried out of it to the
    // dialog below.
    QString error;
    try {
        const QString path = co_await PickAsync();
        // The window may have been closed while the picker was open, and an empty path means there
        // is no file to write; both end quietly.
        if (!self || path.isEmpty()) co_return;
        WriteLog(path, text);
        g_lastFolder = QFileInfo(path).absolutePath();
        co_return;
    } catch (const std::exception& e) {
        error = QString::fromStdString(e.what());
    }
    if (!self) co_return;
    // The button's text stays as it is in every language.
    QStringList buttons;
    buttons << QString::fromLatin1("OK");
    co_await ChoiceDialog::ShowAsync(this, windowTitle(), L::F("Could not save the log: {0}", error), buttons);
}

void DownloadLogWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Filled at once, as the first tick comes only after half a second.
    Refresh();
    RefreshTimer.start();
}

void DownloadLogWindow::hideEvent(QHideEvent* event)
{
    RefreshTimer.stop();
    QWidget::hideEvent(event);
}

void DownloadLogWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace Tarnfetch
