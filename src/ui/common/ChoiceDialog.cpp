/*
 * Builds a modal box from texts and a list of buttons, and hands its outcome to a waiting
 * coroutine. Both show functions create a dialog and pass it to RunAsync, which also takes over
 * its deletion. There a set Answerer supplies the outcome at once; otherwise the dialog opens and
 * the coroutine sleeps until finished is emitted. A button stores its index in m_result before it
 * closes the dialog, so the value is ready when the coroutine wakes.
 */
#include "ui/common/ChoiceDialog.h"

#include "ui/common/AppIcon.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/ScreenFit.h"

#include <QCheckBox>
#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace Tarnfetch {

ChoiceDialog::ChoiceDialog(QWidget* owner, const QString& title, const QString& message, const QString& checkText,
                           const QStringList& buttons)
    : QDialog(owner), m_title(title), m_message(message), m_buttons(buttons)
{
    setWindowTitle(title);
    setWindowIcon(AppIcon());
    setModal(true);
    // The height calculation below repeats this width, so the two must change together.
    setFixedWidth(480);
    setSizeGripEnabled(false);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* body = new QWidget;
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(24, 22, 24, 22);
    stack->setSpacing(10);
    auto* heading = new QLabel(title);
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    QFont hf = heading->font();
    hf.setPixelSize(17);
    hf.setWeight(QFont::DemiBold);
    heading->setFont(hf);
    AppTheme::SetFg(heading, "Text");
    stack->addWidget(heading);
    auto* text = new QLabel(message);
    // Plain text shows markup characters in the message as typed instead of reading them as rich
    // text.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mf = text->font();
    mf.setPixelSize(13);
    text->setFont(mf);
    AppTheme::SetFg(text, "SubText");
    stack->addWidget(text);
    if (!checkText.isEmpty()) {
        m_check = new QCheckBox(checkText);
        stack->addWidget(m_check);
    }
    stack->addStretch();

    auto* scroll = new QScrollArea;
    scroll->setWidget(body);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    AppTheme::SetBg(body, "Bg");
    AppTheme::SetBg(scroll->viewport(), "Bg");
    // The message shows at most 420 units; longer ones scroll.
    const int bodyHeight = body->sizeHint().height();
    // 48 is the body's left and right margin, 24 each, so the text is measured at 432 wide. A
    // message 600 high gives 180 extra, which is taken off the minimum height and left to
    // scrolling; one 300 high gives 0 and keeps the full height.
    const int messageExtra = std::max(0, text->heightForWidth(480 - 48) - 420);
    scroll->setMinimumHeight(std::min(bodyHeight, bodyHeight - messageExtra));
    root->addWidget(scroll, 1);

    auto* bar = new QWidget;
    AppTheme::SetBg(bar, "Surface");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(24, 14, 24, 14);
    row->setSpacing(8);
    row->addStretch();
    for (int i = 0; i < buttons.size(); ++i) {
        auto* b = new FlatButton(i == 0 ? FlatButton::Look::Accent : FlatButton::Look::Plain);
        b->SetLabel(buttons[i])->SetPadding({14, 7, 14, 7});
        b->setMinimumWidth(96);
        b->setFocusPolicy(Qt::StrongFocus);
        connect(b, &QAbstractButton::clicked, this, [this, i] {
            // Each button ends the dialog as Accepted; only the index stored here tells them
            // apart, so it is set before done() emits finished.
            m_result = i;
            done(QDialog::Accepted);
        });
        if (i == 0) m_first = b;
        row->addWidget(b);
    }
    root->addWidget(bar);
    ScreenFit::Attach(this);
}

bool ChoiceDialog::Ticked() const { return m_check && m_check->isChecked(); }

void ChoiceDialog::keyPressEvent(QKeyEvent* event)
{
    // Sets the no-choice result itself, then rejects, which emits finished and so wakes RunAsync.
    if (event->key() == Qt::Key_Escape) {
        m_result = -1;
        reject();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ChoiceDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The focus is set from the event loop, after this show event has been handled. With an empty
    // button list m_first is null and nothing is scheduled.
    if (m_first) QTimer::singleShot(0, m_first, [b = QPointer<QWidget>(m_first)] {
            if (b) b->setFocus(Qt::OtherFocusReason);
        });
}

ChoiceDialog::Answer& ChoiceDialog::Answerer()
{
    static Answer answerer;
    return answerer;
}

QCoro::Task<std::pair<int, bool>> ChoiceDialog::RunAsync(ChoiceDialog* dialog)
{
    // The owner can delete the dialog during the wait, so the guard is checked before the dialog
    // is touched again; a vanished dialog counts as no choice.
    QPointer<ChoiceDialog> guard(dialog);
    if (Answerer()) {
        auto answer = Answerer()(*dialog);
        dialog->deleteLater();
        co_return answer;
    }
    dialog->open();
    co_await qCoro(dialog, &QDialog::finished);
    if (!guard) co_return std::pair{-1, false};
    const std::pair<int, bool> out{dialog->m_result, dialog->Ticked()};
    dialog->deleteLater();
    co_return out;
}

QCoro::Task<int> ChoiceDialog::ShowAsync(QWidget* owner, QString title, QString message, QStringList buttons)
{
    // An empty check text makes the constructor leave out the check box.
    auto* dialog = new ChoiceDialog(owner, title, message, QString(), buttons);
    const auto [index, ticked] = co_await RunAsync(dialog);
    (void)ticked;
    co_return index;
}

// The texts are taken by value because a coroutine can outlive the caller's own strings.
QCoro::Task<std::pair<int, bool>> ChoiceDialog::ShowWithCheckBoxAsync(QWidget* owner, QString title, QString message,
                                                                      QString checkText, QStringList buttons)
{
    auto* dialog = new ChoiceDialog(owner, title, message, checkText, buttons);
    co_return co_await RunAsync(dialog);
}

} // namespace Tarnfetch
