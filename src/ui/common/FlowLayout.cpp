/*
 * Arranges items left to right and starts a new line when the width runs out. One pass, Place,
 * serves both halves of the layout contract: heightForWidth runs it without moving anything and
 * setGeometry runs it to move the items, so the height promised and the positions set come from
 * the same arithmetic. Separators are recognised by a dynamic property on their widget, so the
 * layout keeps no second list of them.
 */
#include "ui/common/FlowLayout.h"

#include <QWidget>

namespace Tarnfetch {

// The layout owns its items; takeAt returns null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout()
{
    while (QLayoutItem* item = takeAt(0)) delete item;
}

// Large enough for the biggest single item plus margins, not for a whole row, because items can
// always wrap.
QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (QLayoutItem* item : m_items) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    Place(rect, true);
}

QWidget* FlowLayout::MarkSeparator(QWidget* widget)
{
    widget->setProperty("flowSeparator", true);
    return widget;
}

bool FlowLayout::IsSeparator(const QLayoutItem* item)
{
    const QWidget* w = item ? item->widget() : nullptr;
    return w && w->property("flowSeparator").toBool();
}

// Returns the height used, margins included. With width 100, no margins and spacing 2, items of
// 60x20 and 50x30 wrap: the second would start at 62 and end at 112, so it goes to y 22 and the
// result is 52.
int FlowLayout::Place(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gap = m_hSpacing >= 0 ? m_hSpacing : m_spacing;
    int x = area.x(), y = area.y(), lineHeight = 0;
    // QRect::right() is the last pixel inside the rectangle, hence the + 1 to get the exclusive
    // edge.
    const auto fits = [&](int left, const QSize& hint) { return left + hint.width() <= area.right() + 1; };
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        QLayoutItem* item = m_items[i];
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        if (IsSeparator(item)) {
            // Shown only when the next item follows it on the same line.
            QLayoutItem* next = nullptr;
            for (qsizetype j = i + 1; j < m_items.size() && !next; ++j)
                if (!m_items[j]->isEmpty()) next = m_items[j];
            const bool between = lineHeight > 0 && fits(x, hint) && next &&
                                 fits(x + hint.width() + gap, next->sizeHint());
            if (!between) {
                // An empty rectangle hides the separator without changing its visibility, so a
                // later pass at another width can show it again.
                if (apply) item->setGeometry(QRect(x, y, 0, 0));
                continue;
            }
        } else if (!fits(x, hint) && lineHeight > 0) {
            // Reached only when the line already holds something; an item wider than the whole
            // area therefore stays on its line instead of wrapping forever downwards.
            x = area.x();
            y += lineHeight + m_spacing;
            lineHeight = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + gap;
        lineHeight = std::max(lineHeight, hint.height());
    }
    const QMargins m = contentsMargins();
    return y + lineHeight - rect.y() + m.bottom();
}

} // namespace Tarnfetch
