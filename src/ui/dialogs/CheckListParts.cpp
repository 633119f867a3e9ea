#include "ui/dialogs/CheckListParts.h"

#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/Icons.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>

namespace Tarnfetch {

QSize CheckRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {0, RowHeight}; }

QFont CheckRowDelegate::Font(double px, int weight)
{
    QFont f = QApplication::font();
    f.setPixelSize(int(px + 0.5));
    f.setWeight(QFont::Weight(weight));
    return f;
}

void CheckRowDelegate::PaintBackground(QPainter& p, const QStyleOptionViewItem& option)
{
    const AppTheme::Palette& pal = AppTheme::Current();
    QColor bg;
    if (option.state & QStyle::State_Selected) bg = pal.SurfaceSelected;
    else if (option.state & QStyle::State_MouseOver) bg = pal.SurfaceHover;
    const bool focus = option.state & QStyle::State_HasFocus;
    if (!bg.isValid() && !focus) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF row = QRectF(option.rect).adjusted(2, 1, -2, -1);
    if (bg.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(row, 6, 6);
    }
    if (focus) {
        // The keyboard's place in the list: a ring in the accent.
        p.setPen(QPen(AppTheme::Accent, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(row.adjusted(0.75, 0.75, -0.75, -0.75), 5.5, 5.5);
    }
    p.restore();
}

int CheckRowDelegate::PaintCheck(QPainter& p, const QStyleOptionViewItem&, const QRect& rect, Qt::CheckState state,
                                 bool enabled)
{
    // Drawn like the theme's check boxes: 15 square, corner 4, the accent when ticked.
    constexpr int Size = 15;
    const AppTheme::Palette& pal = AppTheme::Current();
    const QRectF box(rect.left() + 0.5, rect.top() + (rect.height() - Size) / 2 + 0.5, Size - 1, Size - 1);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (!enabled) p.setOpacity(0.45);
    if (state == Qt::Unchecked) {
        p.setPen(QPen(pal.Border, 1));
        p.setBrush(pal.Input);
        p.drawRoundedRect(box, 4, 4);
    } else {
        p.setPen(QPen(AppTheme::Accent, 1));
        p.setBrush(AppTheme::Accent);
        p.drawRoundedRect(box, 4, 4);
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        const QPointF o = box.topLeft();
        if (state == Qt::Checked) {
            const QPointF tick[] = {o + QPointF(3.5, 7.5), o + QPointF(6, 10), o + QPointF(10.5, 4.5)};
            p.drawPolyline(tick, 3);
        } else {
            p.drawLine(o + QPointF(4, 7), o + QPointF(10, 7));
        }
    }
    p.restore();
    return Size;
}

bool CheckRowDelegate::ClickAt(const QPoint&, const QRect&, const QModelIndex&) { return false; }

bool CheckRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                   const QModelIndex& index)
{
    if (!(index.flags() & Qt::ItemIsUserCheckable) && event->type() != QEvent::MouseButtonRelease) return false;
    bool toggle = false;
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() != Qt::LeftButton || !option.rect.contains(me->position().toPoint())) return false;
        if (ClickAt(me->position().toPoint(), option.rect, index)) return true;
        toggle = index.flags() & Qt::ItemIsUserCheckable && index.flags() & Qt::ItemIsEnabled;
    } else if (event->type() == QEvent::MouseButtonDblClick) {
        return true;  // one toggle per click, none for the second press
    } else if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        toggle = (key == Qt::Key_Space || key == Qt::Key_Select) && index.flags() & Qt::ItemIsEnabled;
    }
    if (!toggle) return false;
    // Ticked becomes unticked; unticked and mixed become ticked.
    const auto state = Qt::CheckState(index.data(Qt::CheckStateRole).toInt());
    return model->setData(index, state == Qt::Checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

CheckListView::CheckListView(QWidget* parent) : QListView(parent)
{
    setFrameShape(QFrame::NoFrame);
    setUniformItemSizes(true);
    setMouseTracking(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setViewportMargins(1, 1, 1, 1);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
}

void CheckListView::paintEvent(QPaintEvent* event)
{
    QListView::paintEvent(event);
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(AppTheme::Current().Border, 1));
    p.setBrush(Qt::NoBrush);
    // The frame is drawn on the viewport's edge so that rows scroll under it.
    p.drawRoundedRect(QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

namespace {

// Keeps the whole text (text() and the tooltip) but draws it cut with "…" to
// its width, so that a long summary never ends mid-word.
class SummaryLine : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QRect r = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
        style()->drawItemText(&p, r, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
    }
};

} // namespace

SummaryRow SummaryRow::Make(const QString& tip)
{
    SummaryRow s;
    s.Row = new QWidget;
    auto* row = new QHBoxLayout(s.Row);
    row->setContentsMargins(0, 0, 0, 4);
    row->setSpacing(0);
    s.Line = new SummaryLine;
    s.Line->setTextFormat(Qt::PlainText);
    s.Line->setMinimumWidth(40);
    s.Line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont f = s.Line->font();
    f.setPixelSize(12);
    s.Line->setFont(f);
    AppTheme::SetFg(s.Line, "SubText");
    row->addWidget(s.Line, 1);
    auto make = [&](const QString& icon, const char* label) {
        auto* b = new FlatButton(FlatButton::Look::Ghost);
        b->SetIcon(icon, 14)->SetLabel(L::T(QString::fromLatin1(label)))->SetPadding({8, 4, 8, 4});
        if (!tip.isEmpty()) b->setToolTip(tip);
        row->addWidget(b);
        return b;
    };
    s.All = make(Icons::SelectAll, "Select all");
    s.None = make(Icons::SelectNone, "Select none");
    // The buttons reach 10 units past the right edge, as in the form.
    row->setContentsMargins(0, 0, 0, 4);
    return s;
}

void SummaryRow::Set(const QString& text, bool warning)
{
    Line->setText(text);
    Line->setToolTip(text);
    if (warning == Warning) return;
    Warning = warning;
    // The widget's own sheet wins over the theme's "SubText" binding.
    Line->setStyleSheet(warning ? QStringLiteral("color:%1;").arg(AppTheme::Danger.name()) : QString());
}

} // namespace Tarnfetch
