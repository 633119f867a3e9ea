#pragma once

// The mouse wheel over a combo or number box that does not have the keyboard
// focus scrolls what holds it (a form, a list) and leaves the value alone, so
// that scrolling a form never changes a setting by passing over it. A box
// with focus takes the wheel as usual. Clicking or tabbing gives the focus;
// the wheel itself no longer does.

#include <QObject>

class QApplication;

namespace Tarnfetch {

class WheelGuard : public QObject {
    Q_OBJECT
public:
    // Once, for the whole application.
    static void Install(QApplication& app);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace Tarnfetch
