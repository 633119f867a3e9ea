/*
 * Draws a download in a list as a card or as a compact row and answers its tooltip requests. Both
 * delegates take an ItemSnapshot from the model by row and get words, icons and colours from
 * DownloadCard and CompactDownloadRow; layout and painting happen here. Button places are worked
 * out from the item rectangle alone, so painting and tooltips agree as long as both go through
 * ActionRect and DetailsRect. Fonts and row heights are measured in the constructors. The hover
 * fields are read here and set from outside, and a bar without a value moves only when the view
 * repaints it.
 */
#include "ui/main/DownloadDelegates.h"

#include "ui/common/AppTheme.h"
#include "ui/common/Icons.h"
#include "ui/main/DownloadCard.h"
#include "ui/main/DownloadListModel.h"
#include "core/model/L.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace Tarnfetch {
namespace {

// Remote text in a tooltip stays plain text.
QString PlainTip(const QString& text)
{
    // The markup makes Qt lay the tip out as rich text, which breaks long lines, while pre-wrap
    // keeps the text's own line breaks. The text is escaped, so angle brackets in a file name show
    // as typed. Empty stays empty and means no tip.
    return text.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped()
                                            + QStringLiteral("</p>");
}

qint64 AnimationMs()
{
    // The clock starts at the first call and is shared by all bars, so those without a value move
    // in step.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

} // namespace

QFont DownloadDelegate::Font(double px, int weight)
{
    QFont f;
    f.setPixelSize(qRound(px));
    // QFont takes whole pixels only, so a fraction is set as points at 96 dpi, which replaces the
    // pixel size: 11.5 gives 8.625 points, while 12 stays 12 pixels.
    if (px != qRound(px)) f.setPointSizeF(px * 0.75);
    f.setWeight(QFont::Weight(weight));
    return f;
}

const DownloadListModel* DownloadDelegate::Model(const QModelIndex& index)
{
    // The cast is unchecked: the index must be valid and come straight from a DownloadListModel,
    // since a proxy model in between would be read as the wrong type.
    return static_cast<const DownloadListModel*>(index.model());
}

QSize DownloadDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    (void)option;
    return {100, RowHeight()};
}

bool DownloadDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index)
{
    // Help events other than tooltips are left to the caller by returning false.
    if (!index.isValid() || event->type() != QEvent::ToolTip) return false;
    const QString tip = TipAt(option.rect, event->pos(), Model(index)->SnapshotAt(index.row()));
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    // The entry's rectangle is in viewport coordinates like event->pos(), and Qt takes the tip
    // down once the pointer leaves it.
    QToolTip::showText(event->globalPos(), PlainTip(tip), view->viewport(), option.rect);
    return true;
}

void DownloadDelegate::PaintButton(QPainter& p, const QRect& r, const QModelIndex& index, const QString& icon,
                                   int iconSize, double radius, bool details) const
{
    const AppTheme::Palette& pal = AppTheme::Current();
    // The highlight needs both the hovered entry and the flag for this very button, since a card
    // paints two of them. ButtonDown then picks the pressed shade.
    if (Hovered == index && (details ? HoverOnDetails : HoverOnButton)) {
        p.setPen(Qt::NoPen);
        p.setBrush(ButtonDown ? pal.SurfaceSelected : pal.SurfaceHover);
        p.drawRoundedRect(QRectF(r), radius, radius);
    }
    const QRectF iconRect(r.center().x() - iconSize / 2.0 + 0.5, r.center().y() - iconSize / 2.0 + 0.5, iconSize,
                          iconSize);
    Icons::Paint(p, iconRect, icon, pal.Text);
}

void DownloadDelegate::PaintBar(QPainter& p, const QRectF& r, const ItemSnapshot& s, bool statusFill)
{
    const AppTheme::Palette& pal = AppTheme::Current();
    const double radius = r.height() / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(pal.Track);
    p.drawRoundedRect(r, radius, radius);
    QRectF fill = r;
    if (DownloadCard::Indeterminate(s)) {
        // The moving piece is 30% of the track and travels from fully outside on the left to fully
        // outside on the right in 1600 ms. On a track 200 wide it is 60 wide; at 400 ms its left
        // edge is at 260 * 0.25 - 60 = 5. The cut with r drops what sticks out.
        const double w = r.width() * 0.3;
        const double t = double(AnimationMs() % 1600) / 1600.0;
        fill = QRectF(r.left() + (r.width() + w) * t - w, r.top(), w, r.height()).intersected(r);
    } else {
        fill.setWidth(r.width() * std::clamp(s.Progress(), 0.0, 100.0) / 100.0);
    }
    if (fill.width() <= 0) return;
    QPainterPath clip;
    clip.addRoundedRect(r, radius, radius);
    p.save();
    // Clipping to the track's outline keeps a fill shorter than the round end caps from showing
    // past them.
    p.setClipPath(clip);
    if (statusFill) {
        const DownloadCard::Bar bar = DownloadCard::BarBrush(s);
        // The gradient is built over the whole track, not the fill, so a colour keeps its place
        // while the bar grows.
        if (bar.Gradient) p.setBrush(AppTheme::BrandGradient(r));
        else p.setBrush(bar.Solid);
    } else {
        p.setBrush(AppTheme::Accent);
    }
    p.drawRoundedRect(fill, radius, radius);
    p.restore();
}

// The card ------------------------------------------------------------------

CardDelegate::CardDelegate(QObject* parent) : DownloadDelegate(parent)
{
    m_name = Font(14, 600);
    m_percent = Font(12, 400);
    m_meta = Font(12, 400);
    m_pill = Font(11.5, 600);
    const QFontMetrics pm(m_pill);
    // The column fits the widest of these words plus 10 on each side, in the language set when the
    // delegate is made. A longer status takes more room on its own card in paint.
    for (const char* word : {"Paused", "Completed", "Downloading", "Queued", "Error", "Seeding"})
        m_pillColumn = std::max(m_pillColumn, pm.horizontalAdvance(L::T(word)) + 20);
    // Name, gap, bar, gap and summary; paint stacks them with the same 7, 6 and 7. The 44 is the
    // kind tile. With fonts 17 and 15 high the content is 52 and the row 52 + 24 + 8 = 84.
    const int content = QFontMetrics(m_name).height() + 7 + 6 + 7 + QFontMetrics(m_meta).height();
    // Padding 12 above and below, and 8 between cards.
    m_height = std::max(44, content) + 24 + 8;
}

QRect CardDelegate::CardRect(const QRect& itemRect) const { return itemRect.adjusted(0, 0, -1, -8); }

QRect CardDelegate::ActionRect(const QRect& itemRect) const
{
    const QRect card = CardRect(itemRect);
    // QRect::right() is the last pixel inside, hence the + 1. With the card's right at 599 the
    // button starts at 552 and ends at 585, 14 short of the edge.
    return {card.right() - 14 - 34 + 1, card.center().y() - 17, 34, 34};
}

// One button width of 34 plus a gap of 4.
QRect CardDelegate::DetailsRect(const QRect& itemRect) const { return ActionRect(itemRect).translated(-38, 0); }

QString CardDelegate::TipAt(const QRect& itemRect, const QPoint& pos, const ItemSnapshot& s) const
{
    if (ActionRect(itemRect).contains(pos)) return DownloadCard::ActionOf(s).Tip;
    if (DetailsRect(itemRect).contains(pos)) return L::T("Progress details");
    return {};
}

void CardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ItemSnapshot& s = Model(index)->SnapshotAt(index.row());
    const AppTheme::Palette& pal = AppTheme::Current();
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRect card = CardRect(option.rect);
    const bool selected = option.state & QStyle::State_Selected;
    const bool hover = option.state & QStyle::State_MouseOver;
    p.setPen(QPen(selected ? AppTheme::WithAlpha(AppTheme::Accent, 140) : pal.Border, 1));
    p.setBrush(selected ? pal.SurfaceSelected : hover ? AppTheme::Blend(pal.Surface, pal.SurfaceHover, 0.5)
                                                      : pal.Surface);
    p.drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    if (option.state & QStyle::State_HasFocus) {
        // The keyboard's place in the list.
        p.setPen(QPen(AppTheme::Accent, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(card).adjusted(1, 1, -1, -1), 11, 11);
    }

    const QRect inner = card.adjusted(14, 12, -14, -12);
    // Kind tile.
    const DownloadCard::Kind kind = DownloadCard::KindOf(s);
    const QRectF tile(inner.left(), inner.center().y() - 22 + 0.5, 44, 44);
    p.setPen(Qt::NoPen);
    p.setBrush(AppTheme::Soft(kind.Color));
    p.drawRoundedRect(tile, 11, 11);
    Icons::Paint(p, QRectF(tile.center().x() - 10, tile.center().y() - 10, 20, 20), kind.Icon, kind.Color);

    // Right column: status pill and action button.
    const QRect action = DetailsRect(option.rect);
    const QString status = DownloadCard::StatusText(s);
    const QFontMetrics pm(m_pill);
    const int pillW = status.isEmpty() ? 0 : pm.horizontalAdvance(status) + 20;
    const int pillH = pm.height() + 6;
    const QColor statusColor = DownloadCard::StatusColor(s);
    int right = action.left() - 4;
    if (pillW > 0) {
        // Pills share one right-aligned column, so that the bars of all cards end together.
        right -= 4 + std::max(pillW, m_pillColumn);
        // The pill ends 8 before the details button. With that button at 514, a column of 100 and
        // a pill of 70, the pill runs from 436 to 506 and the bar ends at 392.
        const QRectF pill(action.left() - 8 - pillW, inner.center().y() - pillH / 2.0 + 0.5, pillW, pillH);
        p.setBrush(AppTheme::Soft(statusColor));
        p.drawRoundedRect(pill, pillH / 2.0, pillH / 2.0);
        p.setFont(m_pill);
        p.setPen(statusColor);
        p.drawText(pill, Qt::AlignCenter, status);
    }
    PaintButton(p, action, index, Icons::Info, 15, 17, true);
    PaintButton(p, ActionRect(option.rect), index, DownloadCard::ActionOf(s).Icon, 14, 17);

    // Middle column: name and percent, bar, summary.
    const QRect mid(int(tile.right()) + 14, inner.top(), right - 14 - (int(tile.right()) + 14), inner.height());
    const QFontMetrics nm(m_name), mm(m_meta);
    const int blockH = nm.height() + 7 + 6 + 7 + mm.height();
    const int top = mid.top() + (mid.height() - blockH) / 2;
    const QString percent = DownloadCard::PercentText(s);
    const int percentW = percent.isEmpty() ? 0 : QFontMetrics(m_percent).horizontalAdvance(percent) + 12;
    // The percent takes its width and a gap of 12 first, and the name is elided to the rest, so
    // the two do not overlap.
    const QRect nameRect(mid.left(), top, mid.width() - percentW, nm.height());
    p.setFont(m_name);
    p.setPen(pal.Text);
    p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
               nm.elidedText(DownloadCard::CardName(s), Qt::ElideRight, nameRect.width()));
    if (!percent.isEmpty()) {
        p.setFont(m_percent);
        p.setPen(pal.SubText);
        p.drawText(QRect(mid.right() - percentW + 1, top, percentW, nm.height()), Qt::AlignRight | Qt::AlignVCenter,
                   percent);
    }
    PaintBar(p, QRectF(mid.left(), top + nm.height() + 7, mid.width(), 6), s, true);
    p.setFont(m_meta);
    p.setPen(s.Status == Core::DownloadStatus::Error ? AppTheme::Danger : pal.SubText);
    const QRect metaRect(mid.left(), top + nm.height() + 20, mid.width(), mm.height());
    p.drawText(metaRect, Qt::AlignLeft | Qt::AlignVCenter,
               mm.elidedText(DownloadCard::MetaText(s), Qt::ElideRight, metaRect.width()));
    p.restore();
}

// The compact row ------------------------------------------------------------

RowDelegate::RowDelegate(QObject* parent) : DownloadDelegate(parent)
{
    m_name = Font(12.5, 600);
    m_status = Font(10.5, 400);
    m_cell = Font(11.5, 400);
    // 6 above, two text lines with 1 between, 6 below and 1 for the separator; Content cuts off
    // the same 6 and 7.
    m_height = 6 + QFontMetrics(m_name).height() + 1 + QFontMetrics(m_status).height() + 6 + 1;
}

// Gives seven rectangles in a fixed order at any width (name, size, downloaded, speed, progress,
// last try, action), so callers can index them. The six fixed columns and their gaps take 600: at
// a content width of 780 the name has 180 and all stay; at 700 it would have 100, so last try
// gives up its 152 and the name gets 252.
QList<QRect> RowDelegate::Columns(const QRect& content)
{
    static const int fixed[] = {94, 94, 92, 80, 142, 38};
    // When the name would get less than its minimum, columns give way, least
    // needed first: last try, downloaded, size, speed, progress. The action stays.
    static const int givesWay[] = {4, 1, 0, 2, 3};
    bool shown[std::size(fixed)];
    int star = content.width();
    for (size_t i = 0; i < std::size(fixed); ++i) {
        shown[i] = true;
        star -= fixed[i] + 10;
    }
    for (int i : givesWay) {
        if (star >= NameMinimum) break;
        shown[i] = false;
        star += fixed[i] + 10;
    }
    // Even with five columns gone the action takes 48, so a narrower content would make the name's
    // width negative.
    star = std::max(0, star);
    QList<QRect> out;
    int x = content.left();
    out.append(QRect(x, content.top(), star, content.height()));
    x += star + 10;
    for (size_t i = 0; i < std::size(fixed); ++i) {
        // A column that gave way is an empty rectangle where it would start.
        out.append(QRect(x, content.top(), shown[i] ? fixed[i] : 0, content.height()));
        if (shown[i]) x += fixed[i] + 10;
    }
    return out;
}

QRect RowDelegate::ActionRect(const QRect& itemRect) const
{
    const QRect col = Columns(Content(itemRect)).last();
    return {col.right() - 30 + 1, itemRect.top() + (itemRect.height() - 1 - 28) / 2, 30, 28};
}

QString RowDelegate::TipAt(const QRect& itemRect, const QPoint& pos, const ItemSnapshot& s) const
{
    if (ActionRect(itemRect).contains(pos)) return DownloadCard::ActionOf(s).Tip;
    const QList<QRect> cols = Columns(Content(itemRect));
    const CompactDownloadRow::Cells c = CompactDownloadRow::CellsOf(s);
    // If this column gave way, its empty rectangle contains no point and the row's tip is used.
    if (cols[5].contains(pos)) return c.LastTryTip;
    // The upper line shows the full name; the status line below it gets the row's tip.
    if (cols[0].contains(pos) && pos.y() < cols[0].top() + QFontMetrics(m_name).height()) return c.Name;
    return c.RowTip;
}

void RowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ItemSnapshot& s = Model(index)->SnapshotAt(index.row());
    const AppTheme::Palette& pal = AppTheme::Current();
    const CompactDownloadRow::Cells c = CompactDownloadRow::CellsOf(s);
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect;
    const bool selected = option.state & QStyle::State_Selected;
    const bool hover = option.state & QStyle::State_MouseOver;
    if (selected || hover) p.fillRect(r, selected ? pal.SurfaceSelected : pal.SurfaceHover);
    p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), pal.Border);
    if (option.state & QStyle::State_HasFocus) {
        // The keyboard's place in the list.
        p.setPen(QPen(AppTheme::Accent, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(r).adjusted(1, 1, -1, -2), 4, 4);
    }

    const QList<QRect> cols = Columns(Content(r));
    const QFontMetrics nm(m_name), sm(m_status), cm(m_cell);
    auto cell = [&](const QRect& rect, const QString& text, const QFont& font, const QColor& color, int flags) {
        p.setFont(font);
        p.setPen(color);
        p.drawText(rect, flags, QFontMetrics(font).elidedText(text, Qt::ElideRight, rect.width()));
    };
    const QColor nameColor = selected ? pal.NavSelectedText : pal.Text;
    const int blockH = nm.height() + 1 + sm.height();
    const int top = cols[0].top() + (cols[0].height() - blockH) / 2;
    cell(QRect(cols[0].left(), top, cols[0].width(), nm.height()), c.Name, m_name, nameColor, Qt::AlignVCenter);
    cell(QRect(cols[0].left(), top + nm.height() + 1, cols[0].width(), sm.height()), c.Status, m_status,
         s.Status == Core::DownloadStatus::Error ? AppTheme::Danger : pal.SubText, Qt::AlignVCenter);
    cell(cols[1], c.Size, m_cell, pal.SubText, Qt::AlignVCenter);
    cell(cols[2], c.Downloaded, m_cell, pal.SubText, Qt::AlignVCenter);
    cell(cols[3], c.Speed, m_cell, pal.SubText, Qt::AlignVCenter);
    // Text, a gap of 4 and a bar of 4 are centred as one block; the bar is painted at the same
    // offset below.
    const int progTop = cols[4].top() + (cols[4].height() - (cm.height() + 1 + 3 + 4)) / 2;
    cell(QRect(cols[4].left(), progTop, cols[4].width(), cm.height()), c.Progress, m_cell, pal.SubText,
         Qt::AlignVCenter);
    if (cols[4].width() > 0)
        PaintBar(p, QRectF(cols[4].left(), progTop + cm.height() + 4, cols[4].width(), 4), s, false);
    cell(cols[5], c.LastTry, m_cell, pal.SubText, Qt::AlignVCenter);
    PaintButton(p, ActionRect(r), index, DownloadCard::ActionOf(s).Icon, 15, 8);
    p.restore();
}

} // namespace Tarnfetch
