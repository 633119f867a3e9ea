/*
 * Asks logind over the system bus whether an action is permitted, then requests it. The coroutine
 * suspends only for the first answer; the request itself is sent and left to a watcher that
 * reports a late error and removes itself. Each early exit writes its cause to stderr and yields
 * false.
 */
#include "ui/common/LogindPower.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <cstdio>

namespace Tarnfetch {

namespace {

QDBusMessage Call(const QString& method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                          QStringLiteral("/org/freedesktop/login1"),
                                          QStringLiteral("org.freedesktop.login1.Manager"), method);
}

void Say(const QString& text) { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); }

} // namespace

QCoro::Task<bool> LogindPower::RequestAsync(Action action)
{
    // The permission query is this name with "Can" in front, so the two calls always concern the
    // same action.
    const QString name = action == Action::Suspend ? QStringLiteral("Suspend") : QStringLiteral("PowerOff");
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        Say(QStringLiteral("logind: no system bus"));
        co_return false;
    }
    QDBusPendingCallWatcher asked(bus.asyncCall(Call(QStringLiteral("Can") + name)));
    // Suspends only while the reply is still outstanding.
    if (!asked.isFinished()) co_await qCoro(&asked, &QDBusPendingCallWatcher::finished);
    QDBusPendingReply<QString> can = asked;
    if (can.isError()) {
        Say(QStringLiteral("logind: Can%1 failed: %2").arg(name, can.error().message()));
        co_return false;
    }
    const QString answer = can.value();
    // Any other answer counts as a refusal and is logged as received.
    if (answer != QLatin1StringView("yes") && answer != QLatin1StringView("challenge")) {
        Say(QStringLiteral("logind: Can%1 answered \"%2\"").arg(name, answer));
        co_return false;
    }
    QDBusMessage request = Call(name);
    // Interactive: logind may ask for a password where its policy wants one.
    request << true;
    // Not awaited: the machine may be asleep or gone before any answer.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(request));
    // The watcher outlives this coroutine, so name is captured by value.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [name](QDBusPendingCallWatcher* w) {
        if (w->isError()) Say(QStringLiteral("logind: %1 failed: %2").arg(name, w->error().message()));
        w->deleteLater();
    });
    // Means the request was sent, not that logind accepted it.
    co_return true;
}

} // namespace Tarnfetch
