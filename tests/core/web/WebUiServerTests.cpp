#include "app/DefaultRunners.h"
#include "core/engine/DownloadManager.h"
#include "core/web/WebUiServer.h"
#include "support/TempHome.h"
#include "core/web/WebUiTestClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRandomGenerator>

#include <memory>
#include <poll.h>
#include <vector>

#include <cstdio>
#include <optional>
#include <string>

namespace Tarnfetch::Core {
namespace {

std::optional<std::string> Get(const char* address, int port)
{
    return Exchange(address, port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

class WebUiLifecycleConcurrency : public Testing::TempHomeTest {
protected:
    AppSettings Settings;
    DownloadManager Manager{Settings, DefaultRunners()};
    WebUiServer Server{Manager};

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
    const std::pair<qint32, qint32> cases[] = {
        {0, 8080}, {-5, 8080}, {1, 1024}, {80, 1024}, {1023, 1024}, {1024, 1024},
        {8081, 8081}, {65535, 65535}, {70000, 65535},
    };
    for (auto [setting, port] : cases) EXPECT_EQ(WebUiServer::ClampPort(setting), port) << setting;
}

TEST_F(WebUiLifecycleConcurrency, OffUntilEnabled)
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
    const auto answer = Exchange("127.0.0.1", port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
}

TEST_F(WebUiLifecycleConcurrency, OversizedBodyIsRefused)
{
    const int port = FreePort();
    Enable(port);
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
    EXPECT_TRUE(Server.IsListening());
    EXPECT_TRUE(Get("127.0.0.1", second).has_value());
}

TEST_F(WebUiLifecycleConcurrency, LanListensOnTheAllInterfacesAddress)
{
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
    Server.SyncWithSettings();
    EXPECT_TRUE(Server.IsListening());
    EXPECT_TRUE(Get("127.0.0.1", port).has_value());
}

// A connection that sends the start of a request's head and no more.
std::unique_ptr<Socket> SlowClient(const char* from, int port)
{
    auto s = std::make_unique<Socket>();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (!s->Bind(from, 0) || ::connect(s->Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    ::send(s->Fd(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 42, MSG_NOSIGNAL);
    return s;
}

bool PageAnswers(int port)
{
    const auto answer = Exchange("127.0.0.1", port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return answer && answer->rfind("HTTP/1.1 200", 0) == 0;
}

TEST_F(WebUiLifecycleConcurrency, SlowOrIdleClientsNeverStarveOthers)
{
    const int port = FreePort();
    Enable(port);
    ASSERT_TRUE(Server.IsListening());
    // Idle connections from one address and then from many, each loop bounded,
    // all held open: every later client still gets the page.
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < 2 * WebUiServer::MaxPerAddress; ++i) {
        held.push_back(SlowClient("127.0.0.1", port));
        ASSERT_TRUE(held.back());
    }
    EXPECT_TRUE(PageAnswers(port));
    for (int i = 0; i < WebUiServer::MaxConnections + 16; ++i) {
        const std::string from = "127.0.1." + std::to_string(1 + i % 250);
        held.push_back(SlowClient(from.c_str(), port));
        ASSERT_TRUE(held.back());
    }
    EXPECT_TRUE(PageAnswers(port));
    EXPECT_TRUE(Testing::WaitUntil([&] { return Server.OpenConnections() <= WebUiServer::MaxConnections; }));
}

TEST_F(WebUiLifecycleConcurrency, AHeadThatTakesTooLongIsCutOffHoweverSlowlyItTrickles)
{
    const int port = FreePort();
    Server.HeadBound = std::chrono::milliseconds(300);
    Enable(port);
    const auto slow = SlowClient("127.0.0.1", port);
    ASSERT_TRUE(slow);
    // A byte every 50 ms (each within any idle bound), for at most 20 s, well
    // short of the bound on a request's body: the server must close the
    // connection on its own.
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {
        pollfd p{slow->Fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char byte;
            closed = ::recv(slow->Fd(), &byte, 1, MSG_DONTWAIT) <= 0;
        } else if (::send(slow->Fd(), "x", 1, MSG_NOSIGNAL) != 1) {
            closed = true;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(PageAnswers(port));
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
    ASSERT_TRUE(Testing::WaitUntil([&] { return Server.OpenConnections() == 1; }));

    Server.Stop();
    // The server closed it: end of stream at once, not the receive time-out.
    timeval tv{10, 0};
    ::setsockopt(idle.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    EXPECT_EQ(::recv(idle.Fd(), &byte, 1, 0), 0);
}

} // namespace
} // namespace Tarnfetch::Core
