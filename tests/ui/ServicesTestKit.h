/*
 * Starts a real dbus-daemon as a child process and puts fake services on it, so that window code
 * can make genuine D-Bus calls without touching the desktop's buses. Each fake opens its own named
 * connection, registers an object that receives raw messages, then claims the well-known name
 * callers look for. Incoming calls are recorded under a mutex and answered at once, and tests read
 * copies of those records. If no bus can be had, the address stays empty and the logind fake
 * reports that it is not ready, so tests must ask Ready() before relying on it.
 */
#pragma once

// D-Bus stand-ins for the window's services: a private bus daemon, and a
// fake logind that answers CanSuspend/CanPowerOff and records the calls.

#include "core/engine/storage/ListJournal.h"
#include "core/model/AppPaths.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>

#include <mutex>

namespace Tarnfetch::Testing {

// A dbus-daemon of our own, for as long as the object lives.
class PrivateBus {
public:
    // Listens where address says, else where the daemon chooses.
    explicit PrivateBus(const QString& address = {})
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        // Without the program Address stays empty, which is the sign of failure for whoever uses
        // this object.
        if (daemon.isEmpty()) return;
        // --nofork keeps the daemon as the direct child, so the kill in the destructor hits the
        // right process. --print-address=1 writes the address to standard output, where it is read
        // below.
        QStringList arguments{QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")};
        if (!address.isEmpty()) arguments << QStringLiteral("--address=") + address;
        m_process.start(daemon, arguments);
        // Data may arrive in pieces, so this loops until a whole line is there. Each wait lasts up
        // to 20 seconds; a time-out or an early exit of the daemon leaves Address empty.
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(20000)) return;
        Address = QString::fromUtf8(m_process.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        m_process.kill();
        // Waits for the end so that the child is reaped before the QProcess member is destroyed.
        m_process.waitForFinished(5000);
    }
    QString Address;

private:
    QProcess m_process;
};

// The system bus of the test process, at the address its main set: Qt
// reads that address once and keeps its connection.
inline const QString& PrivateSystemBus()
{
    // Started by the first call and kept until the process ends, so all users share one bus. The
    // variable must be set before that first call; when it is unset, the daemon picks an address.
    static PrivateBus bus(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
    return bus.Address;
}

// org.freedesktop.login1 on the private system bus.
class FakeLogind : public QDBusVirtualObject {
public:
    // The list path is taken once, here, so the fake must be created after the test's paths are in
    // place.
    FakeLogind() : m_listPath(AppPaths::DownloadsFile())
    {
        const QString address = PrivateSystemBus();
        if (address.isEmpty()) return;
        // The object's address makes the connection name unique among living fakes. The name stays
        // empty when there is no bus, and the destructor relies on that.
        m_name = QStringLiteral("fake-logind-%1").arg(quintptr(this));
        QDBusConnection bus = QDBusConnection::connectToBus(address, m_name);
        // The object is registered before the name is claimed, so a caller that finds the name
        // also finds the object. The first failure skips the rest.
        m_ready = bus.isConnected() && bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), this)
                  && bus.registerService(QStringLiteral("org.freedesktop.login1"));
    }
    ~FakeLogind() override
    {
        if (!m_name.isEmpty()) {
            // Looks up the existing connection by name and opens no new one.
            QDBusConnection bus(m_name);
            bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
            bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
            QDBusConnection::disconnectFromBus(m_name);
        }
    }
    bool Ready() const { return m_ready; }
    void SetAnswer(const QString& answer)
    {
        std::lock_guard lock(m_mutex);
        m_answer = answer;
    }
    QStringList Calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // The first argument of the latest action call, false when that call had none or no action has
    // come yet.
    bool Interactive() const
    {
        std::lock_guard lock(m_mutex);
        return m_interactive;
    }
    // The file names downloads.json held when Suspend or PowerOff came.
    QStringList ListedAtAction() const
    {
        std::lock_guard lock(m_mutex);
        return m_listed;
    }

    QString introspect(const QString&) const override { return {}; }
    // Gives every message a reply, so that no caller waits for a time-out. Calls on another
    // interface get an error and are not recorded.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1StringView("org.freedesktop.login1.Manager")) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
            return true;
        }
        const QString member = message.member();
        // Held from recording the call until the list has been read. A test that sees "Suspend" in
        // Calls() therefore also finds the names in ListedAtAction().
        std::unique_lock lock(m_mutex);
        m_calls << member;
        // CanSuspend and CanPowerOff share the one configured answer; anything else on this
        // interface counts as an action.
        if (member.startsWith(QLatin1StringView("Can"))) {
            const QString answer = m_answer;
            lock.unlock();
            connection.send(message.createReply(answer));
            return true;
        }
        m_interactive = !message.arguments().isEmpty() && message.arguments().first().toBool();
        // Reads the file before replying, so the names show what was on disk when the action came.
        // An unreadable list adds nothing, and the action is still answered. Names add up over
        // several actions.
        try {
            for (const Core::DownloadRecord& r : Core::ListJournal::Read(m_listPath).value_or(QList<Core::DownloadRecord>{}))
                m_listed << r.FileName.value_or(QString());
        } catch (...) {
        }
        lock.unlock();
        connection.send(message.createReply());
        return true;
    }

private:
    const QString m_listPath;
    QString m_name;
    bool m_ready = false;
    mutable std::mutex m_mutex;
    QString m_answer = QStringLiteral("yes");
    QStringList m_calls;
    QStringList m_listed;
    bool m_interactive = false;
};

// org.kde.StatusNotifierWatcher with a host present: tray icons register here.
class FakeTrayWatcher : public QDBusVirtualObject {
public:
    // Takes the address of the bus to use, so the watcher can live on a different bus from the
    // logind fake.
    explicit FakeTrayWatcher(const QString& address)
    {
        m_name = QStringLiteral("fake-watcher-%1").arg(quintptr(this));
        QDBusConnection bus = QDBusConnection::connectToBus(address, m_name);
        m_ready = bus.isConnected() && bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), this)
                  && bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    ~FakeTrayWatcher() override
    {
        QDBusConnection bus(m_name);
        bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(m_name);
    }
    bool Ready() const { return m_ready; }
    // A click on the item, as a panel sends it: without waiting for an answer.
    void Activate(const QString& item) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                           QStringLiteral("org.kde.StatusNotifierItem"),
                                                           QStringLiteral("Activate"));
        // The x and y of the click, both 0.
        call << 0 << 0;
        QDBusConnection(m_name).send(call);
    }
    // The bus names of the items that registered.
    QStringList Items() const
    {
        std::lock_guard lock(m_mutex);
        return m_items;
    }

    QString introspect(const QString&) const override
    {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "</interface>");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        if (message.interface() == QLatin1StringView("org.freedesktop.DBus.Properties")) {
            // The arguments are the interface and then the property; a missing second one yields
            // an empty string.
            const QString property = message.arguments().value(1).toString();
            QVariant value;
            if (property == QLatin1StringView("IsStatusNotifierHostRegistered")) value = true;
            else if (property == QLatin1StringView("ProtocolVersion")) value = 0;
            else value = Items();
            // A property read must return a D-Bus variant, hence the QDBusVariant around the
            // value. Items() takes the mutex itself, so it must not be held here.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (member == QLatin1StringView("RegisterStatusNotifierItem")) {
            QString service = message.arguments().value(0).toString();
            // An item may register with an object path instead of a bus name.
            // "/StatusNotifierItem" sent by ":1.5" is stored as ":1.5", which Activate can
            // address.
            if (service.startsWith(u'/')) service = message.service();
            {
                std::lock_guard lock(m_mutex);
                m_items << service;
            }
            connection.send(message.createReply());
            return true;
        }
        if (member == QLatin1StringView("RegisterStatusNotifierHost")) {
            connection.send(message.createReply());
            return true;
        }
        // Introspection is Qt's; anything else is answered at once, so no caller waits for its time-out.
        if (message.interface() == QLatin1StringView("org.freedesktop.DBus.Introspectable")) return false;
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
        return true;
    }

private:
    QString m_name;
    bool m_ready = false;
    mutable std::mutex m_mutex;
    QStringList m_items;
};

} // namespace Tarnfetch::Testing
