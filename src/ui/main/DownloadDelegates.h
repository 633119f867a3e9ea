#pragma once

// The painted card and compact row of one download (no widget per item):
// layout, the action button's place for hit-tests, and tooltips.

#include "ui/main/ItemSnapshot.h"

#include <QFont>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

namespace Tarnfetch {

class DownloadListModel;

class DownloadDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The row height of every entry.
    virtual int RowHeight() const = 0;
    // Where the action button of an entry in rect lies.
    virtual QRect ActionRect(const QRect& itemRect) const = 0;
    // Where the details button lies; none by default.
    virtual QRect DetailsRect(const QRect&) const { return {}; }
    // The tooltip at a point of an entry; empty for none.
    virtual QString TipAt(const QRect& itemRect, const QPoint& pos, const ItemSnapshot& s) const = 0;

    // The entry under the pointer and whether the pointer is on its button.
    QPersistentModelIndex Hovered;
    bool HoverOnButton = false;
    bool HoverOnDetails = false;
    bool ButtonDown = false;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    static const DownloadListModel* Model(const QModelIndex& index);
    void PaintButton(QPainter& p, const QRect& r, const QModelIndex& index, const QString& icon, int iconSize,
                     double radius, bool details = false) const;
    static void PaintBar(QPainter& p, const QRectF& r, const ItemSnapshot& s, bool gradientFromStatus);
    static QFont Font(double px, int weight);
};

class CardDelegate : public DownloadDelegate {
    Q_OBJECT
public:
    explicit CardDelegate(QObject* parent = nullptr);
    int RowHeight() const override { return m_height; }
    QRect ActionRect(const QRect& itemRect) const override;
    QRect DetailsRect(const QRect& itemRect) const override;
    QString TipAt(const QRect& itemRect, const QPoint& pos, const ItemSnapshot& s) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QRect CardRect(const QRect& itemRect) const;
    QFont m_name, m_percent, m_meta, m_pill;
    int m_height = 0;
    // The width the common status words need in the current language.
    int m_pillColumn = 0;
};

class RowDelegate : public DownloadDelegate {
    Q_OBJECT
public:
    explicit RowDelegate(QObject* parent = nullptr);
    int RowHeight() const override { return m_height; }
    QRect ActionRect(const QRect& itemRect) const override;
    QString TipAt(const QRect& itemRect, const QPoint& pos, const ItemSnapshot& s) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Column widths for a row of this width: "*,94,94,92,80,142,38", spacing 10, padding 10.
    // The name (*) keeps NameMinimum while other columns can give way; a column that
    // gave way is empty.
    static QList<QRect> Columns(const QRect& content);
    // The row's content within an item's rectangle.
    static QRect Content(const QRect& itemRect) { return itemRect.adjusted(10, 6, -10, -7); }
    static constexpr int NameMinimum = 180;

private:
    QFont m_name, m_status, m_cell;
    int m_height = 0;
};

} // namespace Tarnfetch
