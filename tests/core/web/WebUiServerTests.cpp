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

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <memory>
#include <poll.h>
#include <vector>

#include <cerrno>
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

// Requests too large to read are answered, not just dropped, even when the
// client has sent more than the server reads.
TEST_F(WebUiLifecycleConcurrency, OversizedRequestsAreRefusedWithAReply)
{
    const int port = FreePort();
    Enable(port);
    const std::string signIn = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const std::string overCap(WebUiServer::SignInBodyLimit + 1, ' ');
    struct Case {
        const char* Name;
        std::string Request;
        const char* Status;
    };
    const Case cases[] = {
        {"a body over the limit, declared", "POST /api/downloads/add HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n", "413"},
        // Refused by its length at once, without waiting for the body.
        {"a sign-in over its cap, declared", signIn + "Content-Length: 100000\r\n\r\n", "413"},
        {"a sign-in over its cap, sent whole",
         signIn + "Content-Length: " + std::to_string(overCap.size()) + "\r\n\r\n" + overCap, "413"},
        {"a sign-in over its cap, chunked",
         signIn + "Transfer-Encoding: chunked\r\n\r\n" + "1001\r\n" + overCap + "\r\n0\r\n\r\n", "413"},
        {"a 100 KB header line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(100'000, 'x') + "\r\n\r\n",
         "431"},
    };
    for (const Case& c : cases) {
        const auto answer = Exchange("127.0.0.1", port, c.Request);
        ASSERT_TRUE(answer.has_value()) << c.Name;
        EXPECT_EQ(answer->rfind(std::string("HTTP/1.1 ") + c.Status, 0), 0u) << c.Name << ": " << answer->substr(0, 200);
        EXPECT_NE(answer->find(R"({"error":")"), std::string::npos) << c.Name;
    }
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

// A connection from address that sends prefix and then holds still.
std::unique_ptr<Socket> Held(const char* from, int port, const std::string& prefix)
{
    auto s = std::make_unique<Socket>();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (!s->Bind(from, 0) || ::connect(s->Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    if (!prefix.empty() && ::send(s->Fd(), prefix.data(), prefix.size(), MSG_NOSIGNAL) != ssize_t(prefix.size()))
        return nullptr;
    return s;
}

const std::string SlowHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
const std::string SlowSignIn = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 1000\r\n\r\n{";

std::unique_ptr<Socket> SlowClient(const char* from, int port) { return Held(from, port, SlowHead); }

// The server closed the connection (end of stream or reset) within a bound
// that only ends a broken run.
bool ClosedByServer(const Socket& s)
{
    pollfd p{s.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(s.Fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    return n == 0 || errno != EAGAIN;
}

bool PageAnswers(int port)
{
    const auto answer = Exchange("127.0.0.1", port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return answer && answer->rfind("HTTP/1.1 200", 0) == 0;
}

// Clients without a session that hold connections open (connected and
// silent, part of a head sent, a sign-in's head and part of its body sent)
// from the owner's address and then from many: the owner still gets the
// page each time, and the bounds close every such connection by themselves.
TEST_F(WebUiLifecycleConcurrency, SlowOrIdleClientsNeverStarveOthers)
{
    struct Case {
        const char* Name;
        std::string Prefix;
        WebUiStage Stage;
    };
    const Case cases[] = {
        {"idle heads", "", WebUiStage::Head},
        {"slow heads", SlowHead, WebUiStage::Head},
        {"slow bodies", SlowSignIn, WebUiStage::SignInBody},
    };
    const int port = FreePort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Bounds that never run out here: only making room lets the owner in.
        Server.Stop();
        Server.Bounds = {std::chrono::minutes(10), std::chrono::minutes(10)};
        Enable(port);
        ASSERT_TRUE(Server.IsListening());
        std::vector<std::unique_ptr<Socket>> held;
        for (int i = 0; i < WebUiServer::MaxPerAddress + 4; ++i) {
            held.push_back(Held("127.0.0.1", port, c.Prefix));
            ASSERT_TRUE(held.back());
        }
        ASSERT_TRUE(Testing::WaitUntil([&] { return Server.OpenConnections(c.Stage) == WebUiServer::MaxPerAddress; }));
        EXPECT_TRUE(PageAnswers(port));
        for (int i = 0; i < WebUiServer::MaxConnections + 4; ++i) {
            const std::string from = "127.0.1." + std::to_string(1 + i % 250);
            held.push_back(Held(from.c_str(), port, c.Prefix));
            ASSERT_TRUE(held.back());
        }
        ASSERT_TRUE(Testing::WaitUntil([&] { return Server.OpenConnections(c.Stage) == WebUiServer::MaxConnections; }));
        EXPECT_TRUE(PageAnswers(port));
        EXPECT_TRUE(Testing::WaitUntil([&] { return Server.OpenConnections() <= WebUiServer::MaxConnections; }));
        held.clear();

        // Short bounds: the server closes such a connection by itself.
        Server.Stop();
        Server.Bounds = {std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
        Enable(port);
        const auto slow = Held("127.0.0.1", port, c.Prefix);
        ASSERT_TRUE(slow);
        EXPECT_TRUE(ClosedByServer(*slow));
        EXPECT_TRUE(PageAnswers(port));
    }
}

// The real bound on a sign-in's body, as shipped.
TEST_F(WebUiLifecycleConcurrency, ASignInBodyGetsItsRealBound)
{
    const int port = FreePort();
    Enable(port);
    QElapsedTimer held;
    const auto slow = Held("127.0.0.1", port, SlowSignIn);
    held.start();
    ASSERT_TRUE(slow);
    EXPECT_TRUE(ClosedByServer(*slow));
    EXPECT_GE(held.elapsed(), std::chrono::milliseconds(WebUiBounds().SignInBody).count() - 500);
}

TEST_F(WebUiLifecycleConcurrency, AHeadThatTakesTooLongIsCutOffHoweverSlowlyItTrickles)
{
    const int port = FreePort();
    Server.Bounds.Head = std::chrono::milliseconds(300);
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
