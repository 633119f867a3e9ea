/*
 * Asks the settings portal for the colour scheme once over D-Bus, then listens for its change
 * signal and passes each answer to AppTheme as dark or not dark. The first read decides whether a
 * listener is created: without a usable reply nothing is set and no signal is followed. Replies
 * and signals go through the same unwrapping, so a nested and a plain value give the same answer.
 */
#include "ui/common/SystemTheme.h"

#include "ui/common/AppTheme.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPalette>

namespace Tarnfetch {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The portal wraps the value in a variant, and older ones in a second.
QVariant Unwrap(QVariant v)
{
    // The type test stops at the first value that is no variant, and the count bounds the loop at
    // three layers.
    for (int i = 0; i < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i)
        v = v.value<QDBusVariant>().variant();
    if (v.userType() == qMetaTypeId<QDBusArgument>()) {
        QDBusVariant inner;
        v.value<QDBusArgument>() >> inner;
        v = inner.variant();
    }
    return v;
}

bool IsDarkScheme(const QVariant& value)
{
    bool ok = false;
    const uint scheme = Unwrap(value).toUInt(&ok);
    // A value that cannot be read as a number counts as not dark.
    return ok && scheme == 1;
}

} // namespace

std::optional<bool> SystemTheme::ReadPortal(const QDBusConnection& bus)
{
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << kGroup << kKey;
    // Blocks the calling thread for at most 1.5 seconds.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 1500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return IsDarkScheme(reply.arguments().first());
}

bool SystemTheme::PlatformPrefersDark()
{
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool SystemTheme::Connect(const QDBusConnection& bus)
{
    // connect() is not const, so it is called on a copy, which refers to the same bus connection.
    QDBusConnection c = bus;
    return c.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                     SLOT(OnSettingChanged(QString, QString, QDBusVariant)));
}

void SystemTheme::Watch(QObject* parent)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (const auto dark = ReadPortal(bus)) {
        AppTheme::SetSystemDark(*dark);
        (new SystemTheme(parent))->Connect(bus);
    }
}

void SystemTheme::OnSettingChanged(const QString& group, const QString& key, const QDBusVariant& value)
{
    // The signal reports changes of other settings as well.
    if (group != kGroup || key != kKey) return;
    AppTheme::SetSystemDark(IsDarkScheme(value.variant()));
}

} // namespace Tarnfetch
