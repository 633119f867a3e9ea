#pragma once

// Sleep and power-off through logind on the system bus: asked only when
// logind says the user may ("yes", or "challenge" with a prompt of its own).

#include <QCoro/QCoroTask>
#include <QString>

namespace Tarnfetch {

class LogindPower {
public:
    enum class Action { Suspend, PowerOff };
    // Asks logind whether the action is allowed and, when it is, starts it
    // without waiting for it. True when the action was requested. Refusals
    // and bus errors go to stderr.
    static QCoro::Task<bool> RequestAsync(Action action);
};

} // namespace Tarnfetch
