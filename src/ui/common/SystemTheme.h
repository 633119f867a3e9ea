#pragma once

// The desktop's light or dark choice: the settings portal's
// "org.freedesktop.appearance" "color-scheme" (1 is dark), followed live;
// without a portal, the platform palette's window colour.

#include <QDBusVariant>
#include <QObject>
#include <optional>

class QDBusConnection;

namespace Tarnfetch {

class SystemTheme : public QObject {
    Q_OBJECT
public:
    // The portal's colour scheme on the bus: true for dark, false for any
    // other value, nothing when no portal answers.
    static std::optional<bool> ReadPortal(const QDBusConnection& bus);
    // True when the platform palette's window colour has lightness under 128.
    static bool PlatformPrefersDark();
    // Reads the portal of the session bus and follows its changes.
    static void Watch(QObject* parent);

    explicit SystemTheme(QObject* parent) : QObject(parent) {}
    // Follows SettingChanged on the bus.
    bool Connect(const QDBusConnection& bus);

public slots:
    void OnSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

} // namespace Tarnfetch
