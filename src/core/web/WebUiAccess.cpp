/*
 * Keeps sign-in state and judges request headers, turning credentials into sessions. SignIn first
 * drops stale failure records, then turns away an address still serving a wait, and only then
 * hashes the password; success clears that address's failures and stores a new session id with its
 * expiry. IsAuthorized later looks that id up, and Update ends the sessions when the login itself
 * changes. HostAllowed and OriginAllowed need no session. CheckPassword and PruneFailures take no
 * lock themselves, so they must be called with m_lock held, as SignIn does.
 */
#include "core/web/WebUiAccess.h"

#include "core/model/Errors.h"
#include "core/web/WebUiServer.h"

#include <QUrl>

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <unistd.h>

namespace Tarnfetch::Core {
namespace {

QString NewSessionId()
{
    // 24 random bytes become 48 hexadecimal digits. A failing generator throws, so no session ever
    // gets a predictable id.
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error(QStringLiteral("No random bytes for a session."));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex().toUpper());
}

QString MachineName()
{
    // The zeroed last byte is kept out of the call, since gethostname may leave a truncated name
    // unterminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return QString::fromLocal8Bit(name).toLower();
}

// The host part of a Host header value, lower-cased, brackets kept; empty when malformed.
QString HostName(QByteArrayView header)
{
    QString host = QString::fromLatin1(header).trimmed().toLower();
    if (host.isEmpty()) return {};
    qsizetype portAt = -1;
    if (host.startsWith(u'[')) {
        const qsizetype close = host.indexOf(u']');
        if (close < 0) return {};
        if (close + 1 < host.size()) {
            if (host[close + 1] != u':') return {};
            portAt = close + 1;
        }
    } else {
        // A bare IPv6 address ends up malformed here: "::1" splits at its first colon, and ":1" is
        // no port number. IPv6 needs its brackets.
        portAt = host.indexOf(u':');
    }
    if (portAt >= 0) {
        const QString port = host.mid(portAt + 1);
        bool ok = false;
        const int n = port.toInt(&ok);
        // toInt accepts a leading plus sign, so that is refused separately. "localhost:" fails
        // too, as an empty port does not parse.
        if (!ok || n < 1 || n > 65535 || port.startsWith(u'+')) return {};
        host.truncate(portAt);
    }
    return host;
}

bool IsIpLiteral(const QString& host)
{
    QString bare = host;
    if (bare.startsWith(u'[') && bare.endsWith(u']')) bare = bare.mid(1, bare.size() - 2);
    else if (bare.contains(u':')) return false;
    const QByteArray text = bare.toLatin1();
    // 16 bytes hold the larger of the two results, an IPv6 address.
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, text.constData(), buffer) == 1 || ::inet_pton(AF_INET6, text.constData(), buffer) == 1;
}

// "scheme://authority" of a URL, lower-cased; empty when it has none.
QString OriginOf(QByteArrayView text)
{
    const QUrl url(QString::fromLatin1(text.trimmed()), QUrl::StrictMode);
    // An Origin of "null" parses as a relative path without a host, so it gives an empty result,
    // which OriginAllowed refuses.
    if (!url.isValid() || url.host().isEmpty()) return {};
    return url.scheme().toLower() + QStringLiteral("://") + url.authority(QUrl::FullyEncoded).toLower();
}

} // namespace

WebUiAccess::WebUiAccess(std::function<DateTime()> utcNow) : m_utcNow(std::move(utcNow)), m_machineName(MachineName()) {}

void WebUiAccess::Update(const WebUiCredentials& credentials)
{
    std::lock_guard guard(m_lock);
    // AllowLan is left out, so switching it alone keeps the sessions. The hash is hexadecimal,
    // where letter case carries no meaning.
    const bool changed = credentials.Username != m_credentials.Username
        || credentials.PasswordHash.compare(m_credentials.PasswordHash, Qt::CaseInsensitive) != 0
        || credentials.PasswordPrefix != m_credentials.PasswordPrefix;
    if (changed) m_sessions.clear();
    m_credentials = credentials;
}

bool WebUiAccess::CheckPassword(const std::optional<WebUiLoginDto>& body) const
{
    // With no password set nobody can sign in; an empty stored hash never counts as a match.
    if (m_credentials.PasswordHash.isEmpty() || !body) return false;
    const QString user = body->Username.value_or(QString());
    if (user.compare(m_credentials.Username, Qt::CaseInsensitive) != 0) return false;
    const Text hash = WebUiServer::HashPassword(body->Password, m_credentials.PasswordPrefix);
    if (!hash) return false;
    const QByteArray given = hash->toUpper().toLatin1();
    const QByteArray stored = m_credentials.PasswordHash.toUpper().toLatin1();
    // CRYPTO_memcmp takes the same time wherever the first difference lies. It needs equal
    // lengths, hence the size test before it.
    return given.size() == stored.size() && CRYPTO_memcmp(given.constData(), stored.constData(), size_t(given.size())) == 0;
}

void WebUiAccess::PruneFailures(qint64 now)
{
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        const Failures& f = it.value();
        // Both conditions must hold, so a record is never dropped while its wait is running.
        if (f.Last <= now - FailureMemoryTicks && f.BlockedUntil <= now) it = m_failures.erase(it);
        else ++it;
    }
}

WebUiAccess::SignInResult WebUiAccess::SignIn(const QString& address, const std::optional<WebUiLoginDto>& body,
                                              QString& sessionId, qint64* waitTicks)
{
    std::lock_guard guard(m_lock);
    const qint64 now = m_utcNow().Ticks;
    PruneFailures(now);
    auto failures = m_failures.find(address);
    if (failures != m_failures.end() && failures->BlockedUntil > now) {
        // Returning here leaves Count and Last alone: attempts during a wait do not lengthen it.
        if (waitTicks) *waitTicks = failures->BlockedUntil - now;
        return SignInResult::Throttled;
    }
    if (!CheckPassword(body)) {
        Failures& f = m_failures[address];
        // The third failure sets a wait of 1 s, the fourth 2 s, then 4 s and 8 s; the seventh
        // would give 16 s and is cut to 10 s. Limiting the shift to 16 keeps a long run of
        // failures from overflowing.
        ++f.Count;
        f.Last = now;
        // 1 s after the free failures, then doubling up to the cap.
        if (f.Count >= FreeFailures)
            f.BlockedUntil = now + std::min(FirstDelayTicks << std::min(f.Count - FreeFailures, 16), MaxDelayTicks);
        return SignInResult::Refused;
    }
    if (failures != m_failures.end()) m_failures.erase(failures);
    sessionId = NewSessionId();
    while (int(m_sessions.size()) >= MaxSessions) m_sessions.pop_front();
    // Appending keeps the deque oldest first, which the eviction above relies on when it pops the
    // front.
    m_sessions.push_back({sessionId, now + SessionLifetimeTicks});
    return SignInResult::Accepted;
}

void WebUiAccess::SignOut(const QString& sessionId)
{
    std::lock_guard guard(m_lock);
    std::erase_if(m_sessions, [&](const Session& s) { return s.Id == sessionId; });
}

bool WebUiAccess::IsAuthorized(const QString& sessionId)
{
    if (sessionId.isEmpty()) return false;
    std::lock_guard guard(m_lock);
    // Without a password no session counts, whatever the list still holds.
    if (m_credentials.PasswordHash.isEmpty()) return false;
    const auto it = std::find_if(m_sessions.begin(), m_sessions.end(), [&](const Session& s) { return s.Id == sessionId; });
    if (it == m_sessions.end()) return false;
    if (it->Expiry > m_utcNow().Ticks) return true;
    m_sessions.erase(it);
    return false;
}

int WebUiAccess::SessionCount() const
{
    std::lock_guard guard(m_lock);
    // Expired sessions are counted until IsAuthorized meets them or newer ones push them out.
    return int(m_sessions.size());
}

bool WebUiAccess::HostAllowed(QByteArrayView header) const
{
    const QString host = HostName(header);
    if (host.isEmpty()) return false;
    if (host == QLatin1StringView("127.0.0.1") || host == QLatin1StringView("[::1]") || host == QLatin1StringView("localhost"))
        return true;
    std::lock_guard guard(m_lock);
    // Loopback names have passed by now; any other host needs LAN access switched on.
    if (!m_credentials.AllowLan) return false;
    if (IsIpLiteral(host)) return true;
    return !m_machineName.isEmpty() && (host == m_machineName || host == m_machineName + QStringLiteral(".local"));
}

bool WebUiAccess::OriginAllowed(QByteArrayView origin, QByteArrayView referer, QByteArrayView host)
{
    QByteArrayView source = !origin.isEmpty() ? origin : referer;
    if (source.isEmpty()) return true;  // not sent by a browser page
    const QString from = OriginOf(source);
    return !from.isEmpty() && from == QStringLiteral("http://") + QString::fromLatin1(host.trimmed()).toLower();
}

} // namespace Tarnfetch::Core
