/*
 * Fitting runs in two stages. Size limits and size are lowered at once, and the position is
 * corrected one event-loop turn later from the frame as it is then. An event filter attached to
 * the window asks for a refit after a show, a screen change or a resize, and merges bursts through
 * one zero timer. The arithmetic sits in functions that take plain numbers and touch no widget. A
 * refit leaves hidden, minimised, maximised and full-screen windows alone; the clamp done on
 * attaching does not test for these.
 */
#include "ui/common/ScreenFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <limits>

namespace Tarnfetch {
namespace {

// NaN gives 0 and large values stop at the largest int, because converting an out-of-range double
// to int is undefined.
int CeilToInt(double v)
{
    if (std::isnan(v)) return 0;
    const double c = std::ceil(v);
    if (c >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return int(c);
}

class FitWatch : public QObject {
public:
    // The window is the parent, so the watch is deleted together with it.
    explicit FitWatch(QWidget* window) : QObject(window), m_window(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window) {
            switch (event->type()) {
            case QEvent::Show:
                // A new show may bring a new frame, so the frame has to be detected again.
                m_frameKnown = false;
                Schedule();
                break;
            case QEvent::ScreenChangeInternal:
                Schedule();
                break;
            case QEvent::Resize:
            case QEvent::Move:
            case QEvent::WindowActivate:
                // Events before the window is visible can be ignored: Show schedules the first
                // fit.
                if (!m_window->isVisible()) break;
                // A window manager frames the window after it is shown: the first fit
                // saw no title bar, so fit again once the frame is there.
                if (!m_frameKnown && m_window->frameGeometry() != m_window->geometry()) {
                    m_frameKnown = true;
                    Schedule();
                } else if (event->type() == QEvent::Resize) {
                    // Once the frame is known, a plain move causes no refit, so dragging does not
                    // pull the window back. A resize made by the fit itself also lands here; the
                    // next fit then finds the size within its limits.
                    Schedule();
                }
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    void Schedule()
    {
        if (m_pending) return;
        m_pending = true;
        // With this as context, the timer is dropped if the watch is destroyed first.
        QTimer::singleShot(0, this, [this] {
            m_pending = false;
            ScreenFit::Fit(m_window);
        });
    }

    QWidget* m_window;
    bool m_pending = false;
    bool m_frameKnown = false;
};

bool NormalAndVisible(const QWidget* w)
{
    return w->isVisible() && !(w->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

} // namespace

QSize ScreenFit::Available(const QRect& workArea, double scale, const QSize& decorations)
{
    // Written as a negation so that NaN becomes 1 too.
    if (!(scale > 0)) scale = 1;
    // A width of 1920 pixels at scale 1.5 with 16 of decoration gives 1280 - 16 - 16 = 1248 units.
    // The result never falls below 320 x 240, even on a smaller work area.
    const double w = std::max(320.0, workArea.width() / scale - decorations.width() - 16);
    const double h = std::max(240.0, workArea.height() / scale - decorations.height() - 16);
    return {int(std::floor(w)), int(std::floor(h))};
}

QSize ScreenFit::Decorations(const QSize& frame, const QSize& client)
{
    if (frame.isValid() && frame.width() >= client.width() && frame.height() >= client.height() && client.width() > 0)
        return frame - client;
    return {16, 40};
}

QPoint ScreenFit::KeepOnScreen(const QRect& workArea, const QPoint& position, const QSize& pixelSize)
{
    // The lower bound is applied last, so a window wider than the work area lines up with its left
    // edge. With a work area from 0 to 1920, a window 800 wide at 1500 moves to 1120.
    const int x = std::max(workArea.x(), std::min(workArea.x() + workArea.width() - pixelSize.width(), position.x()));
    const int y =
        std::max(workArea.y(), std::min(workArea.y() + workArea.height() - pixelSize.height(), position.y()));
    return {x, y};
}

void ScreenFit::Clamp(QWidget* window, QScreen* screen)
{
    if (!screen) return;
    const double scale = screen->devicePixelRatio();
    const QRect logical = screen->availableGeometry();
    // QScreen reports logical units while Available divides by the scale, so the rectangle is
    // scaled up first.
    const QRect pixels(QPoint(CeilToInt(logical.x() * scale), CeilToInt(logical.y() * scale)),
                       QSize(CeilToInt(logical.width() * scale), CeilToInt(logical.height() * scale)));
    // A hidden window has no frame to measure; the invalid size makes Decorations return its
    // default.
    const QSize frame = window->isVisible() ? window->frameGeometry().size() : QSize();
    const QSize avail = Available(pixels, scale, Decorations(frame, window->size()));
    // Limits are only lowered, never raised.
    if (window->minimumWidth() > avail.width()) window->setMinimumWidth(avail.width());
    if (window->minimumHeight() > avail.height()) window->setMinimumHeight(avail.height());
    if (window->maximumWidth() > avail.width()) window->setMaximumWidth(avail.width());
    if (window->maximumHeight() > avail.height()) window->setMaximumHeight(avail.height());
    if (window->width() > avail.width() || window->height() > avail.height())
        window->resize(std::min(window->width(), avail.width()), std::min(window->height(), avail.height()));
}

void ScreenFit::Fit(QWidget* window)
{
    if (!window || !NormalAndVisible(window)) return;
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    Clamp(window, screen);
    // Wayland places windows itself.
    if (QGuiApplication::platformName() == QLatin1StringView("wayland")) return;
    // The window can be destroyed, hidden or maximised before the timer fires, so the guard and
    // the state are checked again.
    QPointer<QWidget> guard(window);
    QTimer::singleShot(0, window, [guard, screen] {
        if (!guard || !NormalAndVisible(guard)) return;
        const QRect work = screen->availableGeometry();
        const QRect frame = guard->frameGeometry();
        const QPoint to = KeepOnScreen(work, frame.topLeft(), frame.size());
        if (to != frame.topLeft()) guard->move(to);
    });
}

void ScreenFit::Attach(QWidget* window)
{
    Clamp(window, QGuiApplication::primaryScreen());
    window->installEventFilter(new FitWatch(window));
}

} // namespace Tarnfetch
