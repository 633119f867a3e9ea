#include "core/engine/DownloadManager.h"
#include "host/WebUiServer.h"
#include "support/TempHome.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRandomGenerator>

#include <cstdio>
#include <optional>
#include <string>

namespace Tarnfetch::Core {
namespace {

// A listening or bound loopback socket, closed on destruction.
class Socket {
public:
    // If the socket call fails, the descriptor is -1: Bind and Listen then return false and the
    // destructor has nothing to close. Close-on-exec keeps a started child process from holding
    // the port open.
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had been given the number since.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return m_fd; }

    bool Bind(const char* address, int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        // SO_REUSEADDR is not set, so a port that is still in use on this address makes the bind
        // fail instead of being shared.
        return ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool Listen() { return ::listen(m_fd, 4) == 0; }
    int LocalPort() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

private:
    int m_fd;
};

// A port that was free a moment ago. It lies below the kernel's ephemeral
// range, so the connections and listeners of tests running beside this one
// cannot take it in the meantime.
int FreePort()
{
    int low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    if (low > 12000) {
        for (int tries = 0; tries < 100; ++tries) {
            // The upper bound is exclusive: with low at 32768 the offset is 0 to 22767 and the
            // port 10000 to 32767. The check on low above leaves at least 2001 ports to choose
            // from.
            const int port = 10000 + int(QRandomGenerator::global()->bounded(low - 10000));
            // Both sockets close at the end of each round and on return, so the port is free again
            // for the caller.
            Socket a, b;  // the tests use both loopback addresses
            if (a.Bind("127.0.0.1", port) && b.Bind("127.0.0.2", port)) return port;
        }
    }
    // Fallback when the range is too small or 100 tries fail: binding port 0 lets the kernel
    // choose, and LocalPort reads back its choice.
    Socket s;
    EXPECT_TRUE(s.Bind("127.0.0.1", 0));
    return s.LocalPort();
}

// One request over a fresh connection; the whole answer, or nothing when
// the connection is refused.
std::optional<std::string> Exchange(const char* address, int port, const std::string& request)
{
    Socket s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // An empty string and nullopt differ: has_value() tells only that the connection was made,
    // even if no byte came back.
    if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    timeval tv{10, 0};
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(s.Fd(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(s.Fd(), buf, sizeof buf, 0);
        // Zero means the server closed the connection, a negative value an error or 10 seconds of
        // silence. Either way the bytes read so far are returned.
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
}

std::optional<std::string> Get(const char* address, int port)
{
    return Exchange(address, port, "GET /api/status HTTP/1.1\r\nHost: test\r\n\r\n");
}

class WebUiLifecycleConcurrency : public Testing::TempHomeTest {
protected:
    // Settings must be declared before Manager, which is constructed from it, and Manager before
    // Server, which refers into it.
    AppSettings Settings;
    DownloadManager Manager{Settings};
    WebUiServer& Server = Manager.WebUi();

    // Leaving out lan also switches LAN access off, since all three settings are written before
    // the sync.
    void Enable(int port, bool lan = false)
    {
        Settings.WebUiEnabled = true;
        Settings.WebUiPort = port;
        Settings.WebUiAllowLan = lan;
        Server.SyncWithSettings();
    }
};

TEST(WebUiPorts, SettingIsClampedOrDefaulted)
{
    // Zero and below give the default 8080, 1 to 1023 rise to 1024, and anything above 65535 drops
    // to it.
    const std::pair<qint32, qint32> cases[] = {
        {0, 8080}, {-5, 8080}, {1, 1024}, {80, 1024}, {1023, 1024}, {1024, 1024},
        {8081, 8081}, {65535, 65535}, {70000, 65535},
    };
    for (auto [setting, port] : cases) EXPECT_EQ(WebUiServer::ClampPort(setting), port) << setting;
}

TEST_F(WebUiLifecycleConcurrency, OffUntilEnabledThenAnswersEveryRequestWith503Json)
{
    const int port = FreePort();
    Settings.WebUiPort = port;
    Server.SyncWithSettings();
    EXPECT_FALSE(Server.IsListening());
    EXPECT_FALSE(Get("127.0.0.1", port).has_value());

    Enable(port);
    ASSERT_TRUE(Server.IsListening());
    EXPECT_EQ(Server.Port(), port);
    EXPECT_EQ(Server.BoundAddress(), QStringLiteral("127.0.0.1"));
    for (const char* request : {"GET / HTTP/1.1\r\nHost: t\r\n\r\n",
                                "post /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}"}) {
        const auto answer = Exchange("127.0.0.1", port, request);
        ASSERT_TRUE(answer.has_value());
        // rfind with position 0 can match only at the start, so this is a prefix check on the
        // status line.
        EXPECT_EQ(answer->rfind("HTTP/1.1 503", 0), 0u) << *answer;
        EXPECT_NE(answer->find("Content-Type: application/json"), std::string::npos);
        EXPECT_NE(answer->find("\r\n\r\n{\"error\":\""), std::string::npos) << *answer;
    }
}

TEST_F(WebUiLifecycleConcurrency, OversizedBodyIsRefused)
{
    const int port = FreePort();
    Enable(port);
    // Announces 2000000 bytes but sends none, so the refusal has to come from the header alone. A
    // server waiting for the body would leave the answer empty after the receive time-out.
    const std::string request = "POST /api/downloads/add HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n";
    const auto answer = Exchange("127.0.0.1", port, request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("HTTP/1.1 413", 0), 0u) << *answer;
}

TEST_F(WebUiLifecycleConcurrency, RestartsOnlyWhenPortOrLanChoiceChanges)
{
    const int first = FreePort();
    Enable(first);
    ASSERT_TRUE(Server.IsListening());

    // Names and passwords do not touch the listener.
    Settings.WebUiUsername = QStringLiteral("someone");
    Settings.WebUiPasswordHash = QString(64, u'A');
    Server.SyncWithSettings();
    EXPECT_EQ(Server.Port(), first);
    EXPECT_TRUE(Get("127.0.0.1", first).has_value());

    int second = FreePort();
    while (second == first) second = FreePort();
    Enable(second);
    EXPECT_EQ(Server.Port(), second);
    EXPECT_TRUE(Get("127.0.0.1", second).has_value());
    // The old port must refuse, which shows the listener moved and no second one was added.
    EXPECT_FALSE(Get("127.0.0.1", first).has_value());

    // Switching it off stops it and forgets the port; stopping twice is harmless.
    Settings.WebUiEnabled = false;
    Server.SyncWithSettings();
    EXPECT_FALSE(Server.IsListening());
    EXPECT_EQ(Server.Port(), 0);
    EXPECT_FALSE(Get("127.0.0.1", second).has_value());
    Server.Stop();

    // The same port again right away.
    Enable(second);
    // The exchange just made can leave a closed connection in TIME_WAIT on this port, and
    // listening must succeed regardless.
    EXPECT_TRUE(Server.IsListening());
    EXPECT_TRUE(Get("127.0.0.1", second).has_value());
}

TEST_F(WebUiLifecycleConcurrency, LanListensOnTheAllInterfacesAddress)
{
    // Set before Enable, because the sync inside it is what binds the address.
    Server.AllInterfaceAddresses = {QStringLiteral("127.0.0.2")};
    const int port = FreePort();
    Enable(port, true);
    ASSERT_TRUE(Server.IsListening());
    EXPECT_EQ(Server.BoundAddress(), QStringLiteral("127.0.0.2"));
    EXPECT_TRUE(Server.AllowLan());
    EXPECT_TRUE(Get("127.0.0.2", port).has_value());

    // Turning LAN access off moves the listener to loopback.
    Enable(port, false);
    EXPECT_EQ(Server.BoundAddress(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(Get("127.0.0.1", port).has_value());
}

TEST_F(WebUiLifecycleConcurrency, RefusedLanFallsBackToLoopbackAndStaysThere)
{
    const int port = FreePort();
    Socket blocker;
    ASSERT_TRUE(blocker.Bind("127.0.0.2", port));
    ASSERT_TRUE(blocker.Listen());
    Server.AllInterfaceAddresses = {QStringLiteral("127.0.0.2")};

    Enable(port, true);
    ASSERT_TRUE(Server.IsListening());
    EXPECT_EQ(Server.BoundAddress(), QStringLiteral("127.0.0.1"));
    // AllowLan reports the choice in the settings, not the address in use: it stays true on the
    // loopback fallback.
    EXPECT_TRUE(Server.AllowLan());
    EXPECT_TRUE(Get("127.0.0.1", port).has_value());

    // Unchanged settings do not retry all interfaces, even once they are free.
    { Socket gone; }
    Server.SyncWithSettings();
    EXPECT_EQ(Server.BoundAddress(), QStringLiteral("127.0.0.1"));
}

TEST_F(WebUiLifecycleConcurrency, TakenLoopbackLeavesTheServerOffUntilTheNextSync)
{
    const int port = FreePort();
    {
        Socket blocker;
        ASSERT_TRUE(blocker.Bind("127.0.0.1", port));
        ASSERT_TRUE(blocker.Listen());
        Enable(port);
        EXPECT_FALSE(Server.IsListening());
        EXPECT_EQ(Server.Port(), 0);
    }
    // The settings are the same as in the failed attempt, yet this sync must try again because
    // nothing is listening. The blocker closed with its scope.
    Server.SyncWithSettings();
    EXPECT_TRUE(Server.IsListening());
    EXPECT_TRUE(Get("127.0.0.1", port).has_value());
}

TEST_F(WebUiLifecycleConcurrency, StopClosesOpenConnectionsAndJoinsTheirThreads)
{
    const int port = FreePort();
    Enable(port);
    ASSERT_TRUE(Server.IsListening());
    // A client that connects and says nothing holds a serving thread in its read.
    Socket idle;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(idle.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // connect succeeds once the kernel has queued the connection, possibly before the server
    // accepts it. Without this wait, Stop could run before there is a connection to close.
    ASSERT_TRUE(Testing::WaitUntil([&] { return Server.OpenConnections() == 1; }));

    Server.Stop();
    // The server closed it: end of stream at once, not the receive time-out.
    timeval tv{10, 0};
    ::setsockopt(idle.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    // A return of 0 is end of stream; a time-out would give -1 and fail the test.
    EXPECT_EQ(::recv(idle.Fd(), &byte, 1, 0), 0);
}

} // namespace
} // namespace Tarnfetch::Core
