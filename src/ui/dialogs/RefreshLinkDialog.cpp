/*
 * Builds a modal form from a download's record and turns its boxes into a LinkRequest. ShowAsync
 * is the way through: it creates the dialog, opens it without blocking, waits for the finished
 * signal and reads Result only after an accept. The constructor copies what it needs from the item
 * under the item's lock, so later changes to the record do not reach an open dialog.
 */
#include "ui/dialogs/RefreshLinkDialog.h"

#include "core/model/L.h"
#include "ui/common/AppIcon.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/ScreenFit.h"
#include "ui/dialogs/ToolDialogParts.h"

#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace Tarnfetch {

using namespace Core;
using ToolDialogParts::Label;

namespace {

Text Trimmed(const QLineEdit* box) { return ToolDialogParts::WithoutControls(box->text()).trimmed(); }

} // namespace

RefreshLinkDialog::RefreshLinkDialog(QWidget* owner, const DownloadItem& item) : QDialog(owner)
{
    QString referrer;
    {
        // Held only for the copying, so no widget is built while another thread may be waiting for
        // the record.
        std::lock_guard guard(item.Lock);
        const DownloadRecord& r = item.Record;
        // A missing or empty file name falls back to the address, and that to an empty text.
        ItemName = r.FileName && !r.FileName->isEmpty() ? *r.FileName : r.Url.value_or(QString());
        referrer = r.Referrer.value_or(QString());
        m_userAgent = r.UserAgent;
    }
    setWindowTitle(L::T("Refresh download link"));
    setWindowIcon(AppIcon());
    setModal(true);
    setFixedWidth(620);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    // Ties the window to its layout's size hint, so it grows with the wrapped note and cannot be
    // resized by hand.
    root->setSizeConstraint(QLayout::SetFixedSize);

    auto* body = new QWidget;
    body->setFixedWidth(620);
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(22, 22, 22, 22);
    stack->setSpacing(10);
    stack->addWidget(Label(L::T("Refresh download link"), 18, 600, "Text"));
    auto* name = Label(QString(), 13, 400, "SubText");
    // 44 is the left and right margins of 22, which leaves 576 pixels for the name; the tooltip
    // holds it in full.
    name->setText(name->fontMetrics().elidedText(ItemName, Qt::ElideRight, 620 - 44));
    name->setToolTip(ItemName);
    stack->addWidget(name);
    auto* note = Label(L::T("ZEV will check the new link. Existing data is kept only when size, range support and file identity match; otherwise you can restart from zero."),
                       12, 400, "SubText");
    note->setWordWrap(true);
    stack->addWidget(note);
    auto box = [&](const QString& placeholder, const QString& text) {
        auto* e = new QLineEdit(ToolDialogParts::WithoutControls(text));
        e->setPlaceholderText(placeholder);
        e->setMinimumWidth(540);
        ToolDialogParts::SetFontPx(e, 13);
        ToolDialogParts::RefuseControls(e);
        stack->addWidget(e);
        return e;
    };
    UrlBox = box(L::T("Paste the new download URL"), {});
    ReferrerBox = box(L::T("Optional referrer"), referrer);
    CookieBox = box(L::T("Optional Cookie header (name=value; ...)"), {});
    root->addWidget(body);

    auto* bar = new QWidget;
    AppTheme::SetBg(bar, "Surface");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(22, 0, 22, 18);
    row->setSpacing(8);
    row->addStretch();
    CancelButton = ToolDialogParts::ActionButton(L::T("Cancel"), false, 88);
    CheckButton = ToolDialogParts::ActionButton(L::T("Check and resume"), true, 140);
    row->addWidget(CancelButton);
    row->addWidget(CheckButton);
    root->addWidget(bar);
    connect(CancelButton, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(CheckButton, &QAbstractButton::clicked, this, &QDialog::accept);
    // Enter in any box is the main button, as in every other form.
    for (QLineEdit* e : {UrlBox, ReferrerBox, CookieBox})
        connect(e, &QLineEdit::returnPressed, this, [this] {
            if (CheckButton->isEnabled()) CheckButton->click();
        });
    ScreenFit::Attach(this);
}

LinkRequest RefreshLinkDialog::Result() const
{
    LinkRequest r;
    r.Url = Trimmed(UrlBox);
    r.Referrer = Trimmed(ReferrerBox);
    r.Cookies = Trimmed(CookieBox);
    // Has no box: the download's own user agent passes through unchanged.
    r.UserAgent = m_userAgent;
    return r;
}

void RefreshLinkDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Deferred to a later turn of the event loop, after the show has been handled; the guarded
    // pointer covers a box deleted before then.
    QTimer::singleShot(0, UrlBox, [box = QPointer<QLineEdit>(UrlBox)] {
        if (box) box->setFocus(Qt::OtherFocusReason);
    });
}

void RefreshLinkDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

QCoro::Task<std::optional<LinkRequest>> RefreshLinkDialog::ShowAsync(QWidget* owner, DownloadItemPtr item)
{
    // The owner can delete its child dialog while this coroutine waits, so the pointer is a
    // guarded one and is tested before use.
    QPointer<RefreshLinkDialog> dialog = new RefreshLinkDialog(owner, *item);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog) co_return std::nullopt;
    std::optional<LinkRequest> out;
    if (result == QDialog::Accepted) out = dialog->Result();
    // Deferred, because the coroutine may resume from inside the dialog's own finished signal.
    dialog->deleteLater();
    co_return out;
}

} // namespace Tarnfetch
