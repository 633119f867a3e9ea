#pragma once

// What the add dialog's three check lists share: a painted row with a check
// box (no widget per row), the list's frame, and the summary row with
// "Select all" and "Select none".

#include <QColor>
#include <QListView>
#include <QStyledItemDelegate>

#include <functional>

class QLabel;
class QPainter;

namespace Tarnfetch {

class FlatButton;

class CheckRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CheckRowDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    static constexpr int RowHeight = 30;
    // Item padding: 10, 3, 10, 3.
    static QRect Inner(const QRect& itemRect) { return itemRect.adjusted(10, 3, -10, -3); }

protected:
    // The row's hover and selection background.
    static void PaintBackground(QPainter& p, const QStyleOptionViewItem& option);
    // A check box of the style at the left of rect, vertically centred; returns its width.
    static int PaintCheck(QPainter& p, const QStyleOptionViewItem& option, const QRect& rect, Qt::CheckState state,
                          bool enabled);
    static QFont Font(double px, int weight = 400);
    // A click at pos of the row: true when it toggled something itself (the
    // torrent list's expander); false lets the check toggle.
    virtual bool ClickAt(const QPoint& pos, const QRect& itemRect, const QModelIndex& index);
};

// A list box: transparent, a 1-unit border in "Border", corner radius 8.
class CheckListView : public QListView {
    Q_OBJECT
public:
    explicit CheckListView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The summary line and the two buttons of a list's top row.
struct SummaryRow {
    QWidget* Row = nullptr;
    QLabel* Line = nullptr;
    FlatButton* All = nullptr;
    FlatButton* None = nullptr;
    bool Warning = false;

    // tip: the buttons' tooltip, or empty.
    static SummaryRow Make(const QString& tip);
    // Sets the text, and the colour only when the warning state changes.
    void Set(const QString& text, bool warning);
};

} // namespace Tarnfetch
