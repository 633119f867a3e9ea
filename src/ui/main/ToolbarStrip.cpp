#include "ui/main/ToolbarStrip.h"

#include "ui/common/FlatButton.h"
#include "ui/common/FlowLayout.h"

#include <QResizeEvent>

#include <algorithm>

namespace Tarnfetch {

namespace {
constexpr int kGap = 2;
}

ToolbarStrip::ToolbarStrip(QWidget* parent) : QWidget(parent), m_layout(new FlowLayout(this, kGap)) {}

void ToolbarStrip::AddButton(FlatButton* button, int giveWay)
{
    Entry e{button, button->Label(), button->toolTip(), giveWay, button->sizeHint().width(), 0};
    button->SetLabel(QString());
    e.IconWidth = button->sizeHint().width();
    button->SetLabel(e.Label);
    m_entries.append(e);
    m_layout->addWidget(button);
}

void ToolbarStrip::AddWidget(QWidget* widget) { m_layout->addWidget(widget); }

bool ToolbarStrip::ShowsLabel(const FlatButton* button) const
{
    for (const Entry& e : m_entries)
        if (e.Button == button) return !e.Collapsed;
    return false;
}

void ToolbarStrip::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Fit(event->size().width());
}

void ToolbarStrip::Fit(int width)
{
    const QMargins m = m_layout->contentsMargins();
    const int room = width - m.left() - m.right();
    // The line's width with every label: the widgets other than our buttons
    // keep their width, and every item but the first adds one gap.
    int needed = -kGap;
    for (int i = 0; i < m_layout->count(); ++i) {
        QLayoutItem* item = m_layout->itemAt(i);
        if (item->isEmpty()) continue;
        const auto it = std::find_if(m_entries.cbegin(), m_entries.cend(),
                                     [&](const Entry& e) { return e.Button == item->widget(); });
        needed += kGap + (it != m_entries.cend() ? it->FullWidth : item->sizeHint().width());
    }
    // Drop labels, most willing first, until the line fits.
    QList<Entry*> order;
    for (Entry& e : m_entries) order.append(&e);
    std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->GiveWay > b->GiveWay; });
    for (Entry* e : order) {
        const bool collapse = needed > room;
        if (collapse) needed -= e->FullWidth - e->IconWidth;
        if (collapse == e->Collapsed) continue;
        e->Collapsed = collapse;
        e->Button->SetLabel(collapse ? QString() : e->Label);
        e->Button->setAccessibleName(e->Label);
        // An icon alone says what it does in its tooltip; a tip that adds
        // something (a key's name) follows in brackets.
        QString tip = e->Tip;
        if (collapse && tip != e->Label) tip = tip.isEmpty() ? e->Label : e->Label + QStringLiteral(" (") + tip + u')';
        e->Button->setToolTip(tip);
    }
}

} // namespace Tarnfetch
