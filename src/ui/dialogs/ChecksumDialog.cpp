#include "ui/dialogs/ChecksumDialog.h"

#include "core/engine/DownloadManager.h"
#include "core/engine/ErrorText.h"
#include "core/engine/UiThread.h"
#include "core/engine/DownloadManager.h"
#include "core/model/Format.h"
#include "core/model/L.h"
#include "ui/common/AppIcon.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/ToolDialogParts.h"

#include <QClipboard>
#include <QCoro/QCoroSignal>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace Tarnfetch {

using namespace Core;
using ToolDialogParts::Label;

ChecksumDialog::ChecksumDialog(QWidget* owner, QString path) : QDialog(owner), m_path(std::move(path))
{
    setWindowTitle(L::T("SHA-256 checksum"));
    setWindowIcon(AppIcon());
    setModal(true);
    setFixedWidth(620);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(22, 22, 22, 22);
    stack->setSpacing(10);
    stack->setSizeConstraint(QLayout::SetFixedSize);
    stack->addWidget(Label(L::T("SHA-256 checksum"), 18, 600, "Text"));
    auto* name = Label(m_path.mid(m_path.lastIndexOf(u'/') + 1), 13, 400, "SubText");
    name->setWordWrap(true);
    name->setFixedWidth(620 - 44);
    stack->addWidget(name);
    StatusLine = Label(L::T("Calculating SHA-256…"), 13, 600, "SubText");
    StatusLine->setWordWrap(true);
    StatusLine->setFixedWidth(620 - 44);
    stack->addWidget(StatusLine);
    stack->addWidget(Label(L::T("Calculated SHA-256"), 13, 600, "Text"));
    ResultBox = new QPlainTextEdit;
    ResultBox->setReadOnly(true);
    ResultBox->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    ResultBox->setMinimumHeight(54);
    ResultBox->setFixedHeight(54);
    ResultBox->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 10));
    stack->addWidget(ResultBox);
    stack->addWidget(Label(L::T("Expected SHA-256 (optional)"), 13, 600, "Text"));
    ExpectedBox = new QLineEdit;
    ExpectedBox->setPlaceholderText(L::T("Paste the expected SHA-256 hash"));
    ToolDialogParts::SetFontPx(ExpectedBox, 13);
    stack->addWidget(ExpectedBox);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch();
    CopyButton = ToolDialogParts::ActionButton(L::T("Copy"), false, 88);
    CopyButton->setEnabled(false);
    CloseButton = ToolDialogParts::ActionButton(L::T("Close"), false, 88);
    row->addWidget(CopyButton);
    row->addWidget(CloseButton);
    stack->addLayout(row);

    connect(ExpectedBox, &QLineEdit::textChanged, this, [this] { UiErrors::Guard([&] { UpdateComparison(); }); });
    connect(CopyButton, &QAbstractButton::clicked, this, [this] { Copy(); });
    connect(CloseButton, &QAbstractButton::clicked, this, [this] { close(); });
    ScreenFit::Attach(this);
}

ChecksumDialog::~ChecksumDialog() { m_stop.request_stop(); }

std::function<void(qint64)>& ChecksumDialog::AfterBlockForTesting()
{
    static std::function<void(qint64)> hook;
    return hook;
}

void ChecksumDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (m_started) return;
    m_started = true;
    // The one box to type in, not the read-only result above it.
    ExpectedBox->setFocus(Qt::OtherFocusReason);
    UiErrors::Spawn(ComputeAsync());
}

void ChecksumDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        close();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ChecksumDialog::done(int result)
{
    // A closed window wants no digest: the worker stops at its next block.
    m_stop.request_stop();
    QDialog::done(result);
}

QCoro::Task<> ChecksumDialog::ComputeAsync()
{
    QPointer<ChecksumDialog> self(this);
    auto digest = std::make_shared<QByteArray>();
    Sha256Options options;
    options.Progress = [self](qint64 done, qint64 total) {
        PostToUiThread([self, done, total] {
            if (self && self->isVisible())
                self->StatusLine->setText(L::F("Calculating SHA-256: {0} / {1}", Format::Size(done), Format::Size(total)));
        });
    };
    options.AfterBlock = AfterBlockForTesting();
    m_worker = DownloadManager::StartWork(
        [path = m_path, token = m_stop.get_token(), options, digest] { *digest = Sha256File(path, token, options); });
    std::shared_ptr<WorkerHandle> worker = m_worker;
    co_await WaitForWorker(worker, std::chrono::milliseconds(-1));
    if (!self || !isVisible()) co_return;
    if (const std::exception_ptr failure = worker->Failure()) {
        StatusLine->setText(L::F("Could not calculate SHA-256: {0}", MessageOf(failure)));
        ToolDialogParts::SetStatusColour(StatusLine, AppTheme::Danger);
    } else {
        ResultBox->setPlainText(Sha256Hex(*digest));
        CopyButton->setEnabled(true);
        StatusLine->setText(L::T("SHA-256 calculated. Paste a hash to compare."));
        UpdateComparison();
    }
    emit Computed();
}

void ChecksumDialog::UpdateComparison()
{
    const QString result = ResultBox->toPlainText();
    if (result.isEmpty()) return;
    const QString expected = ExpectedBox->text().trimmed();
    if (expected.isEmpty()) {
        StatusLine->setText(L::T("SHA-256 calculated. Paste a hash to compare."));
        ToolDialogParts::SetStatusColour(StatusLine, std::nullopt);
        return;
    }
    bool valid = expected.size() == 64;
    for (QChar c : expected)
        valid = valid && ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'));
    if (!valid) {
        StatusLine->setText(L::T("Enter a valid 64-character SHA-256 hash."));
        ToolDialogParts::SetStatusColour(StatusLine, AppTheme::Warning);
    } else if (expected.compare(result, Qt::CaseInsensitive) == 0) {
        StatusLine->setText(L::T("Match: the file checksum is correct."));
        ToolDialogParts::SetStatusColour(StatusLine, AppTheme::Success);
    } else {
        StatusLine->setText(L::T("Mismatch: the checksums differ."));
        ToolDialogParts::SetStatusColour(StatusLine, AppTheme::Danger);
    }
}

void ChecksumDialog::Copy()
{
    const QString text = ResultBox->toPlainText();
    if (text.isEmpty()) return;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QCoro::Task<> ChecksumDialog::ShowAsync(QWidget* owner, QString path)
{
    QPointer<ChecksumDialog> dialog = new ChecksumDialog(owner, std::move(path));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
}

} // namespace Tarnfetch
