#include "ui/common/WheelGuard.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QWheelEvent>

namespace Tarnfetch {
namespace {

bool IsValueBox(const QObject* o)
{
    return qobject_cast<const QComboBox*>(o) || qobject_cast<const QAbstractSpinBox*>(o);
}

bool HoldsFocus(const QWidget* box)
{
    const QWidget* focus = QApplication::focusWidget();
    return focus && (focus == box || box->isAncestorOf(focus));
}

// Hands the wheel to the box's parents, nearest first, until one takes it, as
// Qt does for a wheel that a widget leaves alone.
void PassUp(QWidget* box, const QWheelEvent& wheel)
{
    const QPointF global = wheel.globalPosition();
    for (QWidget* w = box->parentWidget(); w; w = w->parentWidget()) {
        QWheelEvent copy(w->mapFromGlobal(global), global, wheel.pixelDelta(), wheel.angleDelta(), wheel.buttons(),
                         wheel.modifiers(), wheel.phase(), wheel.inverted(), wheel.source());
        QCoreApplication::sendEvent(w, &copy);
        if (copy.isAccepted() || w->isWindow()) return;
    }
}

} // namespace

void WheelGuard::Install(QApplication& app)
{
    static WheelGuard* guard = nullptr;
    if (guard) return;
    guard = new WheelGuard;
    guard->setParent(&app);
    app.installEventFilter(guard);
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Polish && IsValueBox(watched)) {
        // Qt gives these boxes the focus on a wheel turn, which would let the
        // very turn that passes over them change them.
        auto* box = static_cast<QWidget*>(watched);
        if (box->focusPolicy() == Qt::WheelFocus) box->setFocusPolicy(Qt::StrongFocus);
    } else if (event->type() == QEvent::Wheel && IsValueBox(watched)) {
        auto* box = static_cast<QWidget*>(watched);
        if (!HoldsFocus(box)) {
            PassUp(box, *static_cast<QWheelEvent*>(event));
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace Tarnfetch
