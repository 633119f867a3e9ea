/*
 * Turns mouse events on the download list into button clicks, hover state and a rubber-band
 * selection. A left press goes one of two ways: on a painted button it is held in m_pressedButton
 * until release, elsewhere it arms the band, which starts once the pointer has moved far enough.
 * Hover and pressed state are written to the delegate, whose rectangles also decide what counts as
 * a button. Until a delegate is set, no position does.
 */
#include "ui/main/DownloadListView.h"

#include "ui/common/AppTheme.h"
#include "ui/main/DownloadDelegates.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace Tarnfetch {
namespace {

// The visible band. It lets mouse events through to what lies beneath and stays hidden until
// UpdateBand shows it.
class BandWidget : public QWidget {
public:
    explicit BandWidget(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppTheme::Accent, 1));
        p.setBrush(AppTheme::WithAlpha(AppTheme::Accent, 42));
        // The half-pixel inset centres the one-pixel pen on whole pixels, which keeps the straight
        // edges sharp.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    }
};

} // namespace

DownloadListView::DownloadListView(QWidget* parent) : QListView(parent)
{
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, moves arrive only while a button is held, and SetHover would miss plain
    // pointer movement.
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    viewport()->setAttribute(Qt::WA_Hover);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setSelectionRectVisible(false);
    verticalScrollBar()->setSingleStep(40);
    // A child of the viewport, so band geometry, event positions and visualRect share one
    // coordinate system.
    m_band = new BandWidget(viewport());
}

void DownloadListView::SetDelegate(DownloadDelegate* delegate)
{
    m_delegate = delegate;
    // The view takes no ownership of the delegate. The layout is redone afterwards because row
    // sizes come from it.
    setItemDelegate(delegate);
    doItemsLayout();
}

bool DownloadListView::StartsBand(const QPoint& start, const QPoint& p)
{
    const QPoint d = p - start;
    // Squared distance against 5 squared: a move of (3, 4) gives 25 and starts the band, (4, 2)
    // gives 20 and does not.
    return d.x() * d.x() + d.y() * d.y() >= 25;
}

QRect DownloadListView::BandRect(const QPoint& a, const QPoint& b)
{
    // At least one pixel each way, so a purely horizontal or vertical drag still has an area. From
    // (10, 50) to (30, 50) the band is 20 by 1.
    return {std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::max(1, std::abs(a.x() - b.x())),
            std::max(1, std::abs(a.y() - b.y()))};
}

bool DownloadListView::Overlaps(const QRect& e, const QRect& band)
{
    // These edges lie one past the last pixel, unlike QRect::right(). Rectangles that only touch
    // do not overlap: a row at y 0 with height 40 misses a band starting at y 40.
    const int eRight = e.x() + e.width(), eBottom = e.y() + e.height();
    const int bRight = band.x() + band.width(), bBottom = band.y() + band.height();
    return e.x() < bRight && band.x() < eRight && e.y() < bBottom && band.y() < eBottom;
}

bool DownloadListView::BandVisible() const { return m_band->isVisible(); }

QRect DownloadListView::BandGeometry() const { return m_band->geometry(); }

bool DownloadListView::OnButton(const QModelIndex& index, const QPoint& pos) const
{
    return index.isValid() && m_delegate &&
           (m_delegate->ActionRect(visualRect(index)).contains(pos) || OnDetails(index, pos));
}

bool DownloadListView::OnDetails(const QModelIndex& index, const QPoint& pos) const
{
    return index.isValid() && m_delegate && m_delegate->DetailsRect(visualRect(index)).contains(pos);
}

void DownloadListView::SetHover(const QModelIndex& index, bool onButton, bool onDetails)
{
    if (!m_delegate) return;
    const QModelIndex old = m_delegate->Hovered;
    if (old == index && m_delegate->HoverOnButton == onButton && m_delegate->HoverOnDetails == onDetails) return;
    m_delegate->Hovered = index;
    // OnButton is also true over the details area, so the two flags are made exclusive here.
    m_delegate->HoverOnButton = onButton && !onDetails;
    m_delegate->HoverOnDetails = onDetails;
    if (old.isValid()) viewport()->update(visualRect(old));
    if (index.isValid()) viewport()->update(visualRect(index));
}

void DownloadListView::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (event->button() == Qt::RightButton) {
        emit RightPressed(index);
        QListView::mousePressEvent(event);
        return;
    }
    m_armed = false;
    if (event->button() == Qt::LeftButton && OnButton(index, pos)) {
        m_pressedButton = index;
        m_pressedDetails = OnDetails(index, pos);
        m_delegate->ButtonDown = true;
        viewport()->update(visualRect(index));
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton) {
        m_start = pos;
        m_adds = event->modifiers() & Qt::ControlModifier;
        // Saved before the base class handles the press and changes the selection; with Control
        // held, the band adds to this.
        m_base = selectionModel() ? selectionModel()->selection() : QItemSelection();
        m_armed = true;
    }
    QListView::mousePressEvent(event);
}

void DownloadListView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    SetHover(index, OnButton(index, pos), OnDetails(index, pos));
    if (m_pressedButton.isValid()) {
        event->accept();
        return;
    }
    if (!m_armed) {
        QListView::mouseMoveEvent(event);
        return;
    }
    if (!(event->buttons() & Qt::LeftButton)) {
        ResetBand();
        QListView::mouseMoveEvent(event);
        return;
    }
    if (!m_dragging) {
        // Moves too short for a band stop here, since the base class would begin its own drag
        // selection from them.
        if (!StartsBand(m_start, pos)) return;
        m_dragging = true;
    }
    event->accept();
    UpdateBand(pos);
}

void DownloadListView::UpdateBand(const QPoint& p)
{
    const QRect band = BandRect(m_start, p);
    m_band->setGeometry(band);
    m_band->show();
    m_band->raise();
    QItemSelection sel = m_adds ? m_base : QItemSelection();
    // Only entries on screen count; rows are uniform, so they form one run.
    int first = -1, last = -1;
    // The scan starts at the row under the band's top edge, clamped to the viewport, which spares
    // a long list the rows above. With no row there it starts at row 0.
    const QModelIndex top = indexAt(QPoint(viewport()->width() / 2, std::max(0, band.top())));
    for (int row = top.isValid() ? top.row() : 0; model() && row < model()->rowCount(); ++row) {
        const QRect r = visualRect(model()->index(row, 0));
        if (r.top() >= viewport()->height() || r.top() >= band.bottom() + 1) break;
        if (Overlaps(r, band)) {
            if (first < 0) first = row;
            last = row;
        }
    }
    if (first >= 0) sel.select(model()->index(first, 0), model()->index(last, 0));
    // The whole selection is replaced on each move, so rows the band has left drop out again
    // unless Control kept them through m_base.
    selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
}

void DownloadListView::ResetBand()
{
    m_band->hide();
    m_armed = false;
    m_dragging = false;
    m_base = {};
}

void DownloadListView::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_pressedButton.isValid()) {
        // Copied and cleared before a signal goes out, so a slot that re-enters the view finds no
        // press pending. A click needs a left release on the same row and the same kind of area:
        // pressing details and releasing on the action emits nothing.
        const QPersistentModelIndex pressed = m_pressedButton;
        m_pressedButton = QPersistentModelIndex();
        m_delegate->ButtonDown = false;
        viewport()->update(visualRect(pressed));
        const QPoint pos = event->position().toPoint();
        if (event->button() == Qt::LeftButton && indexAt(pos) == pressed && OnButton(pressed, pos)) {
            if (m_pressedDetails) {
                if (OnDetails(pressed, pos)) emit DetailsClicked(pressed);
            } else if (!OnDetails(pressed, pos)) {
                emit ActionClicked(pressed);
            }
        }
        event->accept();
        return;
    }
    if (m_dragging) {
        ResetBand();
        event->accept();
        return;
    }
    ResetBand();
    QListView::mouseReleaseEvent(event);
}

void DownloadListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (OnButton(index, pos)) {
        // A second click on a button is a second press of it.
        mousePressEvent(event);
        return;
    }
    QListView::mouseDoubleClickEvent(event);
    // The index is invalid for a double-click on empty space, so receivers have to check it.
    if (event->button() == Qt::LeftButton) emit EntryDoubleClicked(index);
}

void DownloadListView::contextMenuEvent(QContextMenuEvent* event) { emit ContextRequested(event->globalPos()); }

void DownloadListView::leaveEvent(QEvent* event)
{
    SetHover({}, false);
    QListView::leaveEvent(event);
}

} // namespace Tarnfetch
