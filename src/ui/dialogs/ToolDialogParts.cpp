/*
 * Builds and styles the small widgets that tool dialogs share, from buttons and labels to a line
 * edit that drops control characters. The buttons, the label and the bar come back without a
 * parent, so the caller must put them in a layout; the bar's row belongs to the bar.
 */
#include "ui/dialogs/ToolDialogParts.h"

#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>

namespace Tarnfetch::ToolDialogParts {

FlatButton* ActionButton(const QString& text, bool primary, int minWidth, int padX)
{
    auto* b = new FlatButton(primary ? FlatButton::Look::Accent : FlatButton::Look::Plain);
    b->SetLabel(text)->SetPadding({padX, 8, padX, 8});
    b->setMinimumWidth(minWidth);
    return b;
}

QHBoxLayout* ActionBar(QWidget*& bar, const char* bg)
{
    bar = new QWidget;
    AppTheme::SetBg(bar, bg);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(24, 14, 24, 14);
    row->setSpacing(8);
    row->addStretch();
    return row;
}

void SetFontPx(QWidget* widget, double px, int weight)
{
    QFont f = widget->font();
    // QFont takes whole pixels only, so a fraction goes through points at 0.75 point per pixel:
    // 12.5 px becomes 9.375 pt.
    if (px == qRound(px)) f.setPixelSize(qRound(px));
    else f.setPointSizeF(px * 0.75);
    f.setWeight(QFont::Weight(weight));
    widget->setFont(f);
}

QLabel* Label(const QString& text, double px, int weight, const char* key)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    SetFontPx(label, px, weight);
    if (key) AppTheme::SetFg(label, key);
    return label;
}

void SetStatusColour(QLabel* label, std::optional<QColor> colour)
{
    if (colour) {
        label->setProperty("fg", QVariant());
        label->setStyleSheet(QStringLiteral("color:%1;").arg(colour->name()));
    } else {
        label->setStyleSheet(QString());
        AppTheme::SetFg(label, "SubText");
    }
    // Polishing again makes the style take up the changed property.
    label->style()->unpolish(label);
    label->style()->polish(label);
}

QString WithoutControls(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (c.category() != QChar::Other_Control) out += c;
    return out;
}

void RefuseControls(QLineEdit* box)
{
    QObject::connect(box, &QLineEdit::textChanged, box, [box](const QString& text) {
        const QString clean = WithoutControls(text);
        if (clean == text) return;
        // setText moves the cursor to the end and fires textChanged again; that nested call finds
        // nothing to strip and returns. Pasting three characters, one of them a tab, at position 5
        // leaves the cursor at 7, not 8.
        const int cursor = box->cursorPosition() - int(text.size() - clean.size());
        box->setText(clean);
        box->setCursorPosition(std::max(0, cursor));
    });
}

} // namespace Tarnfetch::ToolDialogParts
