#pragma once

// Who may use the web interface: the credentials in force, the signed-in
// sessions, the sign-in throttle and the checks of the Host and Origin
// headers. Request threads use it; they never read the live settings, which
// the UI thread hands over through Update.
//
// Threads: every member may be called from any thread; one lock guards all.

#include "core/model/DateTime.h"
#include "core/model/Records.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace Tarnfetch::Core {

struct WebUiCredentials {
    QString Username;
    // 64 hexadecimal digits; empty while no password is set.
    QString PasswordHash;
    QString PasswordPrefix;
    bool AllowLan = false;

    bool operator==(const WebUiCredentials&) const = default;
};

class WebUiAccess {
public:
    explicit WebUiAccess(std::function<DateTime()> utcNow);

    // Takes the settings' credentials; every session ends when they change.
    void Update(const WebUiCredentials& credentials);

    enum class SignInResult { Accepted, Refused, Throttled };
    // Checks a sign-in from address; on success sessionId receives the new
    // session. While the address must wait, nothing is checked and waitTicks
    // (when given) receives the time left.
    SignInResult SignIn(const QString& address, const std::optional<WebUiLoginDto>& body, QString& sessionId,
                        qint64* waitTicks = nullptr);
    void SignOut(const QString& sessionId);
    // A known session that has not expired; an expired one is dropped here.
    bool IsAuthorized(const QString& sessionId);
    int SessionCount() const;

    // DNS rebinding guard: the Host header must name this machine as the
    // listener's mode allows.
    bool HostAllowed(QByteArrayView host) const;
    // Cross-site guard for POST: Origin (else Referer), when sent, must be this server.
    static bool OriginAllowed(QByteArrayView origin, QByteArrayView referer, QByteArrayView host);

    static constexpr int MaxSessions = 64;
    static constexpr qint64 SessionLifetimeTicks = 24 * 60 * TicksPerMinute;
    // Sign-in throttle, per address. In loopback mode every local process has
    // the same address, so a wait never grows past a few seconds: a stranger
    // cannot lock the owner out, and still gets only a few guesses a minute.
    static constexpr int FreeFailures = 3;
    static constexpr qint64 FirstDelayTicks = TicksPerSecond;
    static constexpr qint64 MaxDelayTicks = 10 * TicksPerSecond;
    // Failures are forgotten this long after the last one.
    static constexpr qint64 FailureMemoryTicks = 15 * TicksPerMinute;

private:
    struct Session {
        QString Id;
        qint64 Expiry;
    };
    struct Failures {
        int Count = 0;
        qint64 Last = 0;
        qint64 BlockedUntil = 0;
    };

    bool CheckPassword(const std::optional<WebUiLoginDto>& body) const;
    void PruneFailures(qint64 now);

    const std::function<DateTime()> m_utcNow;
    mutable std::mutex m_lock;
    WebUiCredentials m_credentials;
    QString m_machineName;
    // Oldest first; at most MaxSessions.
    std::deque<Session> m_sessions;
    QHash<QString, Failures> m_failures;
};

} // namespace Tarnfetch::Core
