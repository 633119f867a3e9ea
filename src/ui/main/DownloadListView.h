#pragma once

// The download list: uniform rows painted by a delegate, its buttons hit-tested
// here, and the rubber band that selects by row geometry (dragging from
// anywhere but a button or the scroll bar).

#include <QListView>
#include <QPersistentModelIndex>
#include <QSet>

namespace Tarnfetch {

class DownloadDelegate;

class DownloadListView : public QListView {
    Q_OBJECT
public:
    explicit DownloadListView(QWidget* parent = nullptr);
    void SetDelegate(DownloadDelegate* delegate);
    DownloadDelegate* Delegate() const { return m_delegate; }

    // The band's rules, as pure steps.
    static bool StartsBand(const QPoint& start, const QPoint& p);
    static QRect BandRect(const QPoint& start, const QPoint& p);
    static bool Overlaps(const QRect& entry, const QRect& band);

    bool BandVisible() const;
    QRect BandGeometry() const;

signals:
    void ActionClicked(const QModelIndex& index);
    void DetailsClicked(const QModelIndex& index);
    // A right-button press, before the view's own handling: the entry under the pointer or none.
    void RightPressed(const QModelIndex& index);
    void ContextRequested(const QPoint& globalPos);
    void EntryDoubleClicked(const QModelIndex& index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void SetHover(const QModelIndex& index, bool onButton, bool onDetails = false);
    bool OnButton(const QModelIndex& index, const QPoint& pos) const;
    bool OnDetails(const QModelIndex& index, const QPoint& pos) const;
    void UpdateBand(const QPoint& p);
    void ResetBand();

    DownloadDelegate* m_delegate = nullptr;
    QWidget* m_band = nullptr;
    bool m_armed = false, m_dragging = false, m_adds = false;
    QPoint m_start;
    QItemSelection m_base;
    QPersistentModelIndex m_pressedButton;
    bool m_pressedDetails = false;
};

} // namespace Tarnfetch
