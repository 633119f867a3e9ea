#pragma once

// A row of widgets that wraps to the next line when it runs out of width.
// A separator (MarkSeparator) shows only between two items of one line: never
// at the start or the end of a line.

#include <QLayout>
#include <QList>

namespace Tarnfetch {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 2) : QLayout(parent), m_spacing(spacing) {}
    ~FlowLayout() override;

    // The gap between items of a line, when it differs from the gap between lines.
    void SetHorizontalSpacing(int spacing) { m_hSpacing = spacing; }

    static QWidget* MarkSeparator(QWidget* widget);
    static bool IsSeparator(const QLayoutItem* item);

    void addItem(QLayoutItem* item) override { m_items.append(item); }
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override
    {
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return Place(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int Place(const QRect& rect, bool apply) const;
    QList<QLayoutItem*> m_items;
    int m_spacing;
    int m_hSpacing = -1;
};

} // namespace Tarnfetch
