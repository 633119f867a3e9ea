#pragma once

// Keeps a window inside the work area of its screen: lowers its size limits
// and size so that it fits, and moves it back when it sticks out.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;
class QScreen;

namespace Tarnfetch {

class ScreenFit {
public:
    // Fits the window now against the primary screen and again whenever it is
    // shown, resized or moved to another scale; bursts cause one refit.
    static void Attach(QWidget* window);

    // The pure steps. workArea is in physical pixels, scale the screen's
    // factor (1 when not above 0), decorations the frame in units.
    static QSize Available(const QRect& workArea, double scale, const QSize& decorations);
    // The frame around the client area, or (16, 40) when not known.
    static QSize Decorations(const QSize& frame, const QSize& client);
    // Where a window of pixel size goes so that it stays on the work area.
    static QPoint KeepOnScreen(const QRect& workArea, const QPoint& position, const QSize& pixelSize);

    static void Fit(QWidget* window);
    static void Clamp(QWidget* window, QScreen* screen);
};

} // namespace Tarnfetch
