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
    if (!bg.isValid()) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(option.rect).adjusted(2, 1, -2, -1), 6, 6);
    p.restore();
}

int CheckRowDelegate::PaintCheck(QPainter& p, const QStyleOptionViewItem& option, const QRect& rect,
                                 Qt::CheckState state, bool enabled)
{
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    QStyleOptionButton box;
    const int w = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, option.widget);
    const int h = style->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, option.widget);
    box.rect = QRect(rect.left(), rect.top() + (rect.height() - h) / 2, w, h);
    box.palette = option.palette;
    box.state = enabled ? QStyle::State_Enabled : QStyle::State_None;
    box.state |= state == Qt::Checked ? QStyle::State_On
                 : state == Qt::PartiallyChecked ? QStyle::State_NoChange
                                                 : QStyle::State_Off;
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, &p, option.widget);
    return w;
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

SummaryRow SummaryRow::Make(const QString& tip)
{
    SummaryRow s;
    s.Row = new QWidget;
    auto* row = new QHBoxLayout(s.Row);
    row->setContentsMargins(0, 0, 0, 4);
    row->setSpacing(0);
    s.Line = new QLabel;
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
