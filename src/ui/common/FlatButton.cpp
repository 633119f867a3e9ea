/*
 * Draws buttons and icons by hand in the colours of the current theme. FlatButton's setters store
 * a value and then ask for a new layout, a repaint or both; sizeHint turns the stored values into
 * a size and paintEvent into a picture. Those two must measure alike, with the same fonts, gaps
 * and padding, or labels get cut short. Colours are looked up at each paint, so a repaint is
 * enough to show a new theme. IconWidget paints a single icon in the same way, optionally rotated.
 */
#include "ui/common/FlatButton.h"

#include <QKeyEvent>

#include "ui/common/AppTheme.h"
#include "ui/common/Icons.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace Tarnfetch {

FlatButton::FlatButton(Look look, QWidget* parent) : QAbstractButton(parent), m_look(look)
{
    // Makes Qt send the hover events that event() turns into repaints.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // The button takes focus by Tab but not by a click; ChoiceDialog widens this to StrongFocus
    // for its own buttons.
    setFocusPolicy(Qt::TabFocus);
    // A Nav button keeps a checked state, which paintEvent shows as the selected entry.
    if (look == Look::Nav) setCheckable(true);
    if (look == Look::Accent || look == Look::Plain) {
        m_padding = {14, 7, 14, 7};
        m_weight = look == Look::Accent ? 600 : 400;
    }
}

FlatButton* FlatButton::SetIcon(const QString& path, int size)
{
    // Refreshes set the same icon again and again: no relayout or repaint for that.
    if (m_icon == path && m_iconSize == size) return this;
    m_icon = path;
    m_iconSize = size;
    updateGeometry();
    update();
    return this;
}

FlatButton* FlatButton::SetLabel(const QString& label)
{
    if (m_label == label) return this;
    m_label = label;
    // The label is painted here and never given to QAbstractButton as its text, so assistive tools
    // need it as the accessible name.
    setAccessibleName(label);
    updateGeometry();
    update();
    return this;
}

FlatButton* FlatButton::SetTrailing(const QString& text)
{
    if (m_trailing == text) return this;
    m_trailing = text;
    updateGeometry();
    update();
    return this;
}

FlatButton* FlatButton::SetPadding(const QMargins& padding)
{
    m_padding = padding;
    updateGeometry();
    return this;
}

FlatButton* FlatButton::SetRadius(double radius)
{
    // The radius plays no part in sizeHint, so a repaint is enough.
    m_radius = radius;
    update();
    return this;
}

FlatButton* FlatButton::SetMinHeight(int height)
{
    m_minHeight = height;
    updateGeometry();
    return this;
}

FlatButton* FlatButton::SetLabelFont(double pixelSize, int weight)
{
    m_fontPx = pixelSize;
    m_weight = weight;
    updateGeometry();
    return this;
}

FlatButton* FlatButton::SetCentered(bool centered)
{
    m_centered = centered;
    update();
    return this;
}

FlatButton* FlatButton::SetSpacing(int spacing)
{
    m_spacing = spacing;
    updateGeometry();
    return this;
}

// An empty value brings back the colour of the button's look.
FlatButton* FlatButton::SetForeground(std::optional<QColor> color)
{
    if (m_foreground == color) return this;
    m_foreground = color;
    update();
    return this;
}

FlatButton* FlatButton::SetBackground(std::optional<QColor> color)
{
    if (m_background == color) return this;
    m_background = color;
    update();
    return this;
}

QFont FlatButton::LabelFont() const
{
    QFont f = font();
    // QFont takes whole pixels only, so 13.5 becomes 14.
    f.setPixelSize(qRound(m_fontPx));
    f.setWeight(QFont::Weight(m_weight));
    return f;
}

// Adds up the parts that are present. With side padding of 14 each, an icon of 16, spacing of 8
// and a label 50 wide, the width is 28 + 16 + 8 + 51 = 103. The trailing text adds width but no
// height.
QSize FlatButton::sizeHint() const
{
    const QFontMetrics fm(LabelFont());
    int w = m_padding.left() + m_padding.right();
    int h = 0;
    if (!m_icon.isEmpty()) {
        w += m_iconSize;
        h = m_iconSize;
    }
    if (!m_label.isEmpty()) {
        if (!m_icon.isEmpty()) w += m_spacing;
        // The extra pixel gives the label a little slack, so that paintEvent does not elide it at
        // the hinted width.
        w += fm.horizontalAdvance(m_label) + 1;
        h = std::max(h, fm.height());
    }
    if (!m_trailing.isEmpty()) {
        QFont small = font();
        small.setPixelSize(12);
        w += 12 + QFontMetrics(small).horizontalAdvance(m_trailing);
    }
    h += m_padding.top() + m_padding.bottom();
    return {w, std::max(h, m_minHeight)};
}

QSize FlatButton::minimumSizeHint() const
{
    // A Nav button may shrink until only its icon fits, its label being elided on the way. The
    // height stays that of the full button, so narrowing does not change it.
    if (m_look == Look::Nav) return {m_padding.left() + m_padding.right() + m_iconSize, sizeHint().height()};
    return sizeHint();
}

bool FlatButton::event(QEvent* e)
{
    if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
    return QAbstractButton::event(e);
}

void FlatButton::keyPressEvent(QKeyEvent* e)
{
    // A focused button is pressed with Return or Enter too, not only Space.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
        // click() also toggles a checkable button and emits clicked, as a mouse press and release
        // would.
        if (isEnabled()) click();
        e->accept();
        return;
    }
    QAbstractButton::keyPressEvent(e);
}

// The order matters: the look picks the colours, the overrides replace them, then the fill, the
// focus ring and the content are drawn on top of one another.
void FlatButton::paintEvent(QPaintEvent*)
{
    const AppTheme::Palette& p = AppTheme::Current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool hover = underMouse() && isEnabled();
    const bool pressed = isDown();
    QColor bg = Qt::transparent, fg = p.Text, border = Qt::transparent;
    switch (m_look) {
    case Look::Ghost:
    case Look::Nav:
        // The checked state comes first, so a selected entry looks the same while hovered or
        // pressed.
        if (m_look == Look::Nav && isChecked()) {
            bg = p.SurfaceSelected;
            fg = p.NavSelectedText;
        } else if (pressed) {
            bg = p.SurfaceSelected;
        } else if (hover) {
            bg = p.SurfaceHover;
        }
        // The opacity stays set on the painter, so it fades the fill, icon and texts alike.
        if (!isEnabled()) painter.setOpacity(0.45);
        break;
    case Look::Accent:
        bg = pressed ? AppTheme::Blend(AppTheme::Accent, Qt::black, 0.12)
             : hover ? AppTheme::Blend(AppTheme::Accent, Qt::white, 0.1)
                     : AppTheme::Accent;
        fg = Qt::white;
        if (!isEnabled()) painter.setOpacity(0.5);
        break;
    case Look::Plain:
        bg = pressed ? p.SurfaceSelected : hover ? p.SurfaceHover : p.Surface;
        border = p.Border;
        if (!isEnabled()) fg = p.SubText;
        break;
    }
    // An override replaces the hover and pressed tints as well, so such a button keeps one fill in
    // these states.
    if (m_background) bg = *m_background;
    if (m_foreground) fg = *m_foreground;
    // Half a pixel inwards puts the 1-wide border on pixel centres: a button 100 by 30 gets a box
    // from 0.5 to 99.5 and from 0.5 to 29.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (bg.alpha() > 0 || border.alpha() > 0) {
        painter.setPen(border.alpha() > 0 ? QPen(border, 1) : Qt::NoPen);
        painter.setBrush(bg);
        painter.drawRoundedRect(box, m_radius, m_radius);
    }
    if (hasFocus() && focusPolicy() != Qt::NoFocus) {
        // On a filled button an accent ring would vanish into the fill: the
        // label's colour, which is chosen to stand out from it, draws the ring.
        const bool filled = m_look == Look::Accent || (m_background && m_background->alpha() > 0);
        painter.setPen(QPen(filled ? fg : AppTheme::Accent, 2));
        painter.setBrush(Qt::NoBrush);
        // The inset is the distance from the widget's edge to the middle of the 2-wide ring. At
        // 2.5 the ring covers 1.5 to 3.5 and leaves a rim of fill outside it; at 1.5 it covers 0.5
        // to 2.5. The radius shrinks by the same step, 8 to 6 on a filled button, to keep the
        // corners parallel.
        const double inset = filled ? 2.5 : 1.5;
        painter.drawRoundedRect(box.adjusted(inset - 0.5, inset - 0.5, 0.5 - inset, 0.5 - inset),
                                std::max(0.0, m_radius - inset + 0.5), std::max(0.0, m_radius - inset + 0.5));
    }

    const QRect inner = rect().marginsRemoved(m_padding);
    const QFont f = LabelFont();
    const QFontMetrics fm(f);
    int trailingWidth = 0;
    QFont small = font();
    small.setPixelSize(12);
    if (!m_trailing.isEmpty()) trailingWidth = QFontMetrics(small).horizontalAdvance(m_trailing) + 12;
    const int iconW = m_icon.isEmpty() ? 0 : m_iconSize;
    const int gap = (!m_icon.isEmpty() && !m_label.isEmpty()) ? m_spacing : 0;
    // With an inner width of 200, an icon of 16, a gap of 8 and a trailing text of 30 plus its 12
    // gap, the label gets 134.
    const int room = std::max(0, inner.width() - iconW - gap - trailingWidth);
    const QString label = fm.elidedText(m_label, Qt::ElideRight, room);
    const int contentW = iconW + gap + (label.isEmpty() ? 0 : fm.horizontalAdvance(label));
    // Centres within the space left of the trailing text: with 42 taken by that and content 100
    // wide, x moves 29 to the right.
    int x = m_centered ? inner.left() + (inner.width() - trailingWidth - contentW) / 2 : inner.left();
    if (!m_icon.isEmpty()) {
        // center() names a whole pixel and 0.5 moves to its middle: rows 7 to 23 give 15, then
        // 15.5.
        Icons::Paint(painter, QRectF(x, inner.center().y() - m_iconSize / 2.0 + 0.5, m_iconSize, m_iconSize), m_icon,
                     fg);
        x += iconW + gap;
    }
    if (!label.isEmpty()) {
        painter.setFont(f);
        painter.setPen(fg);
        // QRect::right() is the last pixel inside, hence the + 1 for the full width.
        painter.drawText(QRect(x, inner.top(), inner.right() - x + 1, inner.height()), Qt::AlignVCenter | Qt::AlignLeft,
                         label);
    }
    if (!m_trailing.isEmpty()) {
        painter.setFont(small);
        painter.setPen(p.SubText);
        painter.drawText(inner, Qt::AlignVCenter | Qt::AlignRight, m_trailing);
    }
}

// With a key, the colour is looked up in the current palette at each paint and so follows the
// theme; the other constructor's colour stays fixed.
IconWidget::IconWidget(const QString& path, int size, const char* paletteKey, QWidget* parent)
    : QWidget(parent), m_path(path), m_key(paletteKey)
{
    setFixedSize(size, size);
    // Clicks and hovering pass through to the widget underneath, such as a button holding the
    // icon.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

IconWidget::IconWidget(const QString& path, int size, const QColor& color, QWidget* parent)
    : QWidget(parent), m_path(path), m_color(color)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconWidget::SetPath(const QString& path)
{
    m_path = path;
    update();
}

void IconWidget::SetRotation(double degrees)
{
    m_rotation = degrees;
    update();
}

void IconWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor c = m_key ? AppTheme::Current().Key(QLatin1StringView(m_key)) : m_color;
    if (m_rotation != 0) {
        // Moves the origin to the middle and back, so that the icon turns about its centre: in a
        // 20 by 20 widget the point (10, 10) stays put.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.rotate(m_rotation);
        painter.translate(-width() / 2.0, -height() / 2.0);
    }
    Icons::Paint(painter, QRectF(rect()), m_path, c);
}

} // namespace Tarnfetch
