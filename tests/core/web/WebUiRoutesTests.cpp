/*
 * Tests the web interface's routes over real HTTP on loopback, against a manager and server made
 * for each fixture test. A request goes out from a worker thread while the test thread, which is
 * the UI thread, runs the event loop that the server needs to answer; Parse then splits the reply.
 * The session id taken at sign-in is kept in the fixture and sent with later requests. Session
 * ends and sign-in delays are reached by moving a fake clock, so no test sleeps through them.
 */
#include "core/engine/BlockOn.h"
#include "core/engine/DownloadManager.h"
#include "core/web/WebUiRoutes.h"
#include "core/web/WebUiServer.h"
#include "core/web/WebUiTestClient.h"

#include "core/engine/ManagerTestKit.h"

#include <QElapsedTimer>

#include <future>
#include <thread>

namespace Tarnfetch::Core {
namespace {

using Testing::EventBound;
using Testing::WaitUntil;

struct Answer {
    // Stays 0 when there was no reply or one too short to hold a status line.
    int Status = 0;
    std::string Head;
    std::string Body;
};

Answer Parse(const std::optional<std::string>& raw)
{
    Answer a;
    if (!raw || raw->size() < 12) return a;
    // In "HTTP/1.1 200" the version and the space take 9 characters, so the code is the three at
    // index 9, and 12 characters are the least that hold it.
    a.Status = std::stoi(raw->substr(9, 3));
    const size_t split = raw->find("\r\n\r\n");
    // Without a blank line split is npos, which makes the whole reply the head and leaves the body
    // empty.
    a.Head = raw->substr(0, split);
    if (split != std::string::npos) a.Body = raw->substr(split + 4);
    return a;
}

class WebUiRoutes : public Testing::ManagerTest {
protected:
    int Port = 0;
    // The session id Send adds to its requests; empty sends none. SignIn replaces it on success,
    // but a logout or a failed sign-in leaves the old id here.
    std::string Cookie;

    void SetUp() override
    {
        Make();
        Port = FreePort();
        Settings.WebUiEnabled = true;
        Settings.WebUiPort = Port;
        // Changing Settings does nothing to the running server by itself; this call makes it take
        // up the new values, so it comes after them.
        WebUi->SyncWithSettings();
        ASSERT_TRUE(WebUi->IsListening());
    }

    void SetPassword(const QString& password)
    {
        // Only the hash goes into the settings. Sessions opened under an earlier password end with
        // the change, so a test has to sign in again after calling this.
        Settings.WebUiPasswordHash = WebUiServer::HashPassword(password);
        WebUi->SyncWithSettings();
    }

    // One request from another thread while this (the UI) thread serves posted steps.
    Answer Send(const std::string& method, const std::string& path, const std::string& body = {},
                const std::string& extra = {}, const std::string& host = "127.0.0.1")
    {
        // extra is pasted in as it is, so each header in it must bring its own line end.
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
        if (!Cookie.empty()) request += "Cookie: zev_sid=" + Cookie + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // Exchange blocks until the reply is there, and the reply needs this thread's event loop,
        // so a direct call would wait for itself. request is copied into the task.
        auto future = std::async(std::launch::async, [&, request] { return Exchange("127.0.0.1", Port, request); });
        EXPECT_TRUE(WaitUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return Parse(future.get());
    }

    Answer SignIn(const std::string& user, const std::string& password)
    {
        // The values go into the JSON unescaped, so they must not contain quotes or backslashes.
        const Answer a = Send("POST", "/api/auth/login", R"({"Username":")" + user + R"(","Password":")" + password + "\"}");
        const size_t at = a.Head.find("Set-Cookie: zev_sid=");
        // "Set-Cookie: zev_sid=" is 20 characters long, and the id after it is 48.
        if (at != std::string::npos) Cookie = a.Head.substr(at + 20, 48);
        return a;
    }
};

TEST_F(WebUiRoutes, WithoutPasswordOnlyThePageAnswers)
{
    EXPECT_EQ(Send("GET", "/").Status, 200);
    // With no password set, an empty one does not match: sign-in is refused, and so is the API,
    // while the page itself still loads.
    const Answer login = SignIn("admin", "");
    EXPECT_EQ(login.Status, 401);
    EXPECT_EQ(login.Body, R"({"ok":false})");
    const Answer status = Send("GET", "/api/status");
    EXPECT_EQ(status.Status, 401);
    EXPECT_EQ(status.Body, R"({"error":"unauthorized"})");
}

TEST_F(WebUiRoutes, RoutesAndRepliesOnceSignedIn)
{
    SetPassword(QStringLiteral("s3cret"));
    EXPECT_EQ(SignIn("admin", "wrong").Status, 401);
    // The user name is matched without regard to case, and the single failure just before brings
    // no waiting time.
    const Answer ok = SignIn("ADMIN", "s3cret");
    ASSERT_EQ(ok.Status, 200);
    EXPECT_EQ(ok.Body, R"({"ok":true})");
    EXPECT_NE(ok.Head.find("; Path=/; HttpOnly; SameSite=Lax"), std::string::npos);
    EXPECT_NE(ok.Head.find("X-Frame-Options: DENY"), std::string::npos);
    // An assertion that stops the test, because without a session the table below would get 401
    // throughout.
    ASSERT_EQ(Cookie.size(), 48u);

    const auto item = Add(QStringLiteral("http://127.0.0.1:9/file.bin"), false);
    const std::string id = item->Record.Id->toLower().toStdString();
    struct Case {
        std::string Method, Path, Body;
        int Status;
        std::string Reply;  // empty: not checked
    };
    // The rows run in order against one manager. The method's case and a trailing slash do not
    // matter, but the path's case does. All add rows are refused, and the item count further down
    // depends on that: a row that succeeded would have to change it.
    const Case cases[] = {
        {"get", "/api/status", "", 200, ""},
        {"GET", "/API/STATUS", "", 404, R"({"error":"not found"})"},
        {"POST", "/api/downloads/add", "", 400, R"({"error":"missing url"})"},
        {"POST", "/api/downloads/add", R"({"Url":"   "})", 400, R"({"error":"missing url"})"},
        {"POST", "/api/downloads/add", R"({"Url":"file:///etc/passwd"})", 400,
         R"({"error":"Only http, https and magnet links can be added."})"},
        // Links the manager itself refuses are the request's fault too.
        {"POST", "/api/downloads/add", R"({"Url":"http:///etc/passwd"})", 400,
         R"({"error":"Invalid link (http://, https://, magnet: or a .torrent file expected): http:///etc/passwd"})"},
        {"POST", "/api/downloads/add", R"({"Url":"magnet:?xs=file:///etc/passwd"})", 400,
         R"({"error":"Invalid magnet link."})"},
        // Signed in, a body larger than a sign-in's is read.
        {"POST", "/api/downloads/add", R"({"Url":")" + std::string(WebUiServer::SignInBodyLimit * 2, ' ') + R"("})", 400,
         R"({"error":"missing url"})"},
        {"POST", "/api/downloads/add", "not json", 500, ""},
        {"POST", "/api/downloads/" + id + "/pause/", "", 200, R"({"ok":true})"},
        {"POST", "/api/downloads/" + id + "/Pause", "", 404, R"({"error":"not found"})"},
        {"POST", "/api/downloads/" + id, "", 404, R"({"error":"not found"})"},
        {"POST", "/api/downloads/nosuchid/pause", "", 404, R"({"error":"not found"})"},
        {"POST", "/api/alt-speed/toggle", "", 200, R"({"ok":true})"},
    };
    for (const Case& c : cases) {
        const Answer a = Send(c.Method, c.Path, c.Body);
        EXPECT_EQ(a.Status, c.Status) << c.Method << " " << c.Path << " " << c.Body;
        if (!c.Reply.empty()) {
            EXPECT_EQ(a.Body, c.Reply) << c.Path;
        }
    }
    // Counts on the table holding exactly one toggle row.
    EXPECT_TRUE(Settings.AltSpeedEnabled);

    // Added paused, with its category, then removed.
    const Answer added = Send("POST", "/api/downloads/add", R"({"Url":" http://127.0.0.1:9/b.bin ","Start":false,"Category":"Video"})");
    EXPECT_EQ(added.Status, 200) << added.Body;
    // The item added at the start and this one. The new one stands last in the list, and its link
    // has lost the blanks around it.
    ASSERT_EQ(Manager->Items().size(), 2);
    const auto second = Manager->Items().last();
    EXPECT_EQ(second->Record.Url, QStringLiteral("http://127.0.0.1:9/b.bin"));
    EXPECT_EQ(second->Status(), DownloadStatus::Paused);
    EXPECT_EQ(second->Record.Category, QStringLiteral("Video"));
    EXPECT_EQ(Send("POST", "/api/downloads/" + second->Record.Id->toStdString() + "/delete").Status, 200);
    EXPECT_EQ(Manager->Items().size(), 1);

    // Logging out ends the session; an unknown one still gets the clearing cookie.
    const Answer out = Send("POST", "/api/auth/logout");
    EXPECT_EQ(out.Status, 200);
    EXPECT_NE(out.Head.find("Set-Cookie: zev_sid=; Path=/; Max-Age=0"), std::string::npos);
    // Send still passes the old id, so this 401 shows that the server dropped the session, not
    // just that the client lost its cookie.
    EXPECT_EQ(Send("GET", "/api/status").Status, 401);
    EXPECT_EQ(Send("POST", "/api/auth/logout").Status, 200);
}

TEST_F(WebUiRoutes, ForeignHostsAndCrossSitePostsAreForbidden)
{
    SetPassword(QStringLiteral("pw"));
    // Signed in from here on, so the 403 replies below come from the host and origin checks and
    // not from a missing session.
    ASSERT_EQ(SignIn("admin", "pw").Status, 200);
    const std::string add = R"({"Url":"http://127.0.0.1:9/x"})";
    // An origin counts as the server's own only with the right port: the same address with port 1
    // is refused below.
    const std::string self = "Origin: http://127.0.0.1:" + std::to_string(Port) + "\r\n";
    EXPECT_EQ(Send("GET", "/", "", "", "rebind.test").Status, 403);
    EXPECT_EQ(Send("GET", "/api/status", "", "", "10.0.0.1:" + std::to_string(Port)).Status, 403);  // loopback mode
    EXPECT_EQ(Send("GET", "/api/status", "", "", "localhost:" + std::to_string(Port)).Status, 200);
    EXPECT_EQ(Send("POST", "/api/downloads/add", add, "Origin: http://127.0.0.1:1\r\n").Status, 403);
    EXPECT_EQ(Send("POST", "/api/downloads/add", add, "Origin: null\r\n").Status, 403);
    // With no Origin header, the Referer decides.
    EXPECT_EQ(Send("POST", "/api/downloads/add", add, "Referer: http://evil.test/page\r\n").Status, 403);
    // The refused posts must have had no effect, whatever their status said.
    EXPECT_EQ(Manager->Items().size(), 0);
    const Answer forbidden = Send("POST", "/api/downloads/add", add, "Origin: http://evil.test\r\n");
    EXPECT_EQ(forbidden.Body, R"({"error":"forbidden"})");
    EXPECT_EQ(Send("POST", "/api/downloads/add", add, self, "127.0.0.1:" + std::to_string(Port)).Status, 200);
    EXPECT_EQ(Manager->Items().size(), 1);
}

TEST_F(WebUiRoutes, SessionsExpireAndEndWithTheirCredentials)
{
    SetPassword(QStringLiteral("pw"));
    ASSERT_EQ(SignIn("admin", "pw").Status, 200);
    // One tick before the end the session still works. One tick later it is over, although it was
    // used in between: a request does not extend the lifetime, which runs from the sign-in.
    Clock.Utc.Ticks += WebUiAccess::SessionLifetimeTicks - 1;
    EXPECT_EQ(Send("GET", "/api/status").Status, 200);
    Clock.Utc.Ticks += 1;
    EXPECT_EQ(Send("GET", "/api/status").Status, 401);
    // The expired session is removed, not merely refused.
    EXPECT_EQ(WebUi->Access().SessionCount(), 0);

    ASSERT_EQ(SignIn("admin", "pw").Status, 200);
    SetPassword(QStringLiteral("new"));
    // The cookie is the one from before the change, so a new password ends sessions that are
    // already open.
    EXPECT_EQ(Send("GET", "/api/status").Status, 401);
    EXPECT_EQ(SignIn("admin", "pw").Status, 401);
    EXPECT_EQ(SignIn("admin", "new").Status, 200);
}

TEST_F(WebUiRoutes, FailuresSlowAnAddressDownButNeverLockTheOwnerOut)
{
    SetPassword(QStringLiteral("pw"));
    const auto retryAfter = [](const Answer& a) {
        // Gives the seconds the server asks for, or -1 without the header. The name with its colon
        // and blank is 13 characters, and atoi stops at the line end.
        const size_t at = a.Head.find("Retry-After: ");
        return at == std::string::npos ? -1 : std::atoi(a.Head.c_str() + at + 13);
    };
    // Another local process (the same 127.0.0.1) guesses, waiting each time as told.
    const auto guess = [&] {
        // Repeats the same guess until it is really judged. A 429 means the password was not
        // accepted or refused yet, so the clock moves on by the time asked for and the loop tries
        // again.
        for (;;) {
            const Answer a = SignIn("admin", "no");
            if (a.Status != 429) return a.Status;
            EXPECT_EQ(a.Body, R"({"ok":false})");
            EXPECT_GE(retryAfter(a), 1);
            Clock.Utc.Ticks += retryAfter(a) * TicksPerSecond;
        }
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(guess(), 401);
    // The owner right after: a few seconds' wait, then in.
    const Answer throttled = SignIn("admin", "pw");
    // Even the right password has to wait while the address is slowed down, since the owner and
    // the guesser share 127.0.0.1.
    ASSERT_EQ(throttled.Status, 429);
    EXPECT_LE(retryAfter(throttled), 4);
    Clock.Utc.Ticks += retryAfter(throttled) * TicksPerSecond;
    EXPECT_EQ(SignIn("admin", "pw").Status, 200);

    // Guessing on and on: a few guesses a minute, and the owner never waits past the cap.
    Cookie.clear();
    // Builds the delay up again after the owner's successful sign-in, before the minute is
    // measured.
    for (int i = 0; i < 6; ++i) guess();
    const qint64 start = Clock.Utc.Ticks;
    int guesses = 0;
    // Adds 1 for each guess that was judged. Time passes only through the waits inside guess, so
    // the bound of 100 ends the loop should the server stop asking for any.
    for (int n = 0; n < 100 && Clock.Utc.Ticks < start + TicksPerMinute; ++n) guesses += guess() == 401;
    EXPECT_LE(guesses, 7);
    const Answer owner = SignIn("admin", "pw");
    ASSERT_EQ(owner.Status, 429);
    EXPECT_LE(retryAfter(owner), WebUiAccess::MaxDelayTicks / TicksPerSecond);
    // Moves by the full cap instead of the time asked for: whatever the guesser did, that much
    // waiting must be enough.
    Clock.Utc.Ticks += WebUiAccess::MaxDelayTicks;
    EXPECT_EQ(SignIn("admin", "pw").Status, 200);
}

TEST_F(WebUiRoutes, StatusRowsNewestFirstWithProgressRoundedHalfToEven)
{
    struct Case {
        qint64 Downloaded;
        double Progress;
    };
    // Of 10,000 bytes: 12.25 % -> 12.2, 12.45 % -> 12.4, 0.15 % -> 0.2.
    const Case cases[] = {{1225, 12.2}, {1245, 12.4}, {15, 0.2}};
    QList<DownloadItemPtr> items;
    for (const Case& c : cases) {
        auto item = Add(QStringLiteral("http://127.0.0.1:9/f%1").arg(c.Downloaded), false);
        // Nothing is transferred: size and progress are set by hand, and the status is built
        // straight from the manager, without HTTP.
        item->Record.TotalSize = 10'000;
        item->Downloaded = c.Downloaded;
        items.append(item);
    }
    const WebUiStatusDto status = BuildWebUiStatus(*Manager);
    ASSERT_EQ(status.Items->size(), 3);
    // Added in the same instant: list order kept.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*status.Items)[i].Id, items[i]->Record.Id);
        EXPECT_DOUBLE_EQ((*status.Items)[i].Progress, cases[i].Progress);
    }
    // A later time of adding is what moves the next item to the front; with equal times it would
    // stay behind the others.
    Clock.Utc.Ticks += TicksPerSecond;
    const auto newest = Add(QStringLiteral("http://127.0.0.1:9/new"), false);
    EXPECT_EQ(BuildWebUiStatus(*Manager).Items->first().Id, newest->Record.Id);
}

TEST(WebUiPassword, HashIsPrefixedSha256InUpperCaseHex)
{
    // A null and an empty password both give no hash, so neither can be stored as one.
    EXPECT_FALSE(WebUiServer::HashPassword(std::nullopt).has_value());
    EXPECT_FALSE(WebUiServer::HashPassword(QString()).has_value());
    EXPECT_EQ(*WebUiServer::HashPassword(QStringLiteral("pw")),
              Testing::Sha256Of("QOR_PANEK_T4:pw").toUpper());
    AppSettings settings;
    // A prefix of nothing but blanks counts as unset and falls back to the default.
    settings.WebUiPasswordPrefix = QStringLiteral("  ");
    EXPECT_EQ(WebUiServer::PasswordPrefix(settings), QStringLiteral("QOR_PANEK_T4:"));
}

// 32 requests wait on a UI thread that does not answer while Stop runs: it
// returns within its bound, every client gets its answer, and the steps
// still posted never touch the manager.
TEST_F(WebUiRoutes, ConcurrencyStopEndsRequestsWaitingForTheUiThread)
{
    SetPassword(QStringLiteral("pw"));
    ASSERT_EQ(SignIn("admin", "pw").Status, 200);
    // The sign-in's own connection must be gone first, or it would be counted among those awaited
    // below and take one of the places allowed per address.
    ASSERT_TRUE(WaitUntil([&] { return WebUi->OpenConnections() == 0; }));
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zev_sid=" + Cookie + "\r\n\r\n";
    // The tasks use request by reference. Futures from std::async wait for their task when
    // destroyed, and clients is declared after request, so the string outlives the tasks even if
    // an assertion leaves early.
    std::vector<std::future<std::optional<std::string>>> clients;
    for (int i = 0; i < WebUiServer::MaxPerAddress; ++i)
        clients.push_back(std::async(std::launch::async, [&] { return Exchange("127.0.0.1", Port, request); }));
    // The UI thread stays busy: no event loop runs until Stop has returned.
    QElapsedTimer waited;
    waited.start();
    // Sleeps instead of calling WaitUntil, which would run the event loop and let the requests be
    // answered.
    while (WebUi->OpenConnections() < WebUiServer::MaxPerAddress && waited.elapsed() < 60'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(WebUi->OpenConnections(), WebUiServer::MaxPerAddress);

    QElapsedTimer stopping;
    stopping.start();
    WebUi->Stop();
    EXPECT_LT(stopping.elapsed(), std::chrono::milliseconds(WebUiServer::StopBound).count());
    for (auto& client : clients) {
        const Answer a = Parse(client.get());
        // A connection closed without a readable reply parses to 0 and is let pass; any answer
        // that did come must be 503.
        if (a.Status != 0) {
            EXPECT_EQ(a.Status, 503);
        }
    }
    // Here the steps posted during the stall get their turn, after Stop has returned, so one that
    // still relied on its request would show now.
    QCoreApplication::processEvents();
}

// The server follows the manager it serves: a settings change applied there
// moves it to the new port, and the manager's shut-down closes it.
TEST_F(WebUiRoutes, FollowsTheManagersSettingsAndShutDown)
{
    ASSERT_EQ(Send("GET", "/").Status, 200);
    const int old = Port;
    // Send uses Port, so from here on requests go to the new port; the old one is kept to check
    // that it is closed.
    Port = FreePort();
    ASSERT_NE(Port, old);
    Settings.WebUiPort = Port;
    // SyncWithSettings is not called here, so it is the manager that has to pass the change on to
    // the server.
    BlockOn(Manager->ApplySettingsAsync());
    ASSERT_TRUE(WebUi->IsListening());
    EXPECT_EQ(WebUi->Port(), Port);
    EXPECT_EQ(Send("GET", "/").Status, 200);
    // Called directly on this thread, which works because no answer is expected: with nothing
    // listening there, the exchange has no value.
    EXPECT_FALSE(Exchange("127.0.0.1", old, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").has_value());

    BlockOn(Manager->ShutdownAsync());
    EXPECT_FALSE(WebUi->IsListening());
    EXPECT_FALSE(Exchange("127.0.0.1", Port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").has_value());
}

} // namespace
} // namespace Tarnfetch::Core
