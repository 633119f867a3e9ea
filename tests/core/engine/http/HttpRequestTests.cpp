// Requests as they arrive at the server, redirects, and the errors of the
// connection layer.

#include "HttpTestFixture.h"

#include "core/engine/ErrorText.h"
#include "core/engine/http/CappedSink.h"
#include "core/model/Errors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

// The zero length completes the reply with the head, so the client need not wait for a body or for
// the connection to close.
void Ok(const RecordedRequest&, FaultConnection& c) { c.SendHead(200, "OK", {{"Content-Length", "0"}}); }


} // namespace

using HttpRequests = HttpEngineTest;

TEST_F(HttpRequests, HeadersLeaveInTheProgramsOrderWithDefaultsAndDrops)
{
    FaultHttpServer server;
    server.Route("/f", Ok);
    struct Case {
        const char* name;
        OrderedMap<QString> extra;
        QString referrer, cookies, userAgent;
        QList<std::pair<QByteArray, QByteArray>> expected;  // after Host, in order
    };
    // Names the program sets itself and a name with a space in it must not get through; the mixed
    // letter case shows that the match ignores case. X-Kept comes last, to show that a dropped
    // entry does not end the list. The cookie expected for this case is the one from the argument,
    // "c=1", not "a=b".
    OrderedMap<QString> dropped;
    dropped.Set("range", "bytes=5-");
    dropped.Set("COOKIE", "a=b");
    dropped.Set("Host", "evil");
    dropped.Set("accept-encoding", "gzip");
    dropped.Set("Content-Type", "text/plain");
    dropped.Set("Bad Name", "x");
    dropped.Set("X-Kept", "1");
    // For these three names an extra header beats both the default and the argument: the user
    // agent becomes "Tool/2" although "Agent/1" is passed as well.
    OrderedMap<QString> overrides;
    overrides.Set("User-Agent", "Tool/2");
    overrides.Set("Accept", "text/html");
    overrides.Set("Referer", "https://from.example/");
    // Extras come first, in their own order, followed by those of User-Agent, Accept,
    // Accept-Encoding, Referer and Cookie that are not set yet. That is why Accept-Encoding comes
    // last in the final case, after the overriding Referer.
    const QList<Case> cases = {
        {"defaults", {}, {}, {}, {},
         {{"User-Agent", HttpDownloader::DefaultUserAgent}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}}},
        {"all arguments", {}, "https://ref.example/page", "sid=1; x=2", "Agent/1",
         {{"User-Agent", "Agent/1"}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}, {"Referer", "https://ref.example/page"},
          {"Cookie", "sid=1; x=2"}}},
        {"dropped extras", dropped, {}, "c=1", {},
         {{"X-Kept", "1"}, {"User-Agent", HttpDownloader::DefaultUserAgent}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"},
          {"Cookie", "c=1"}}},
        {"extras win", overrides, "https://arg.example/", {}, "Agent/1",
         {{"User-Agent", "Tool/2"}, {"Accept", "text/html"}, {"Referer", "https://from.example/"}, {"Accept-Encoding", "identity"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one server, so the count taken before each request shows that exactly
        // one was added.
        const int before = server.Requests().size();
        // The fields are given in the order link, referrer, cookies, user agent, extras, which
        // differs from the order in Case.
        HttpDownloader::SendAsync(Client, HttpDownloader::NewRequest({server.Url("/f"), c.referrer, c.cookies, c.userAgent, c.extra}),
                                  {});
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        const RecordedRequest& r = requests.back();
        EXPECT_EQ(r.Method, "GET");
        QList<std::pair<QByteArray, QByteArray>> got = r.Headers;
        ASSERT_FALSE(got.isEmpty());
        EXPECT_EQ(got.front().first, "Host");
        // Host is checked by name and then removed, since its value contains the server's port,
        // which the expected lists cannot know.
        got.removeFirst();
        // The lists are compared whole, so a missing, additional or misplaced header fails the
        // case just as a wrong value does.
        EXPECT_EQ(got, c.expected) << r.Head.constData();
    }
}

TEST_F(HttpRequests, OutsideTextWithLineBreaksOrNulIsRefusedAndNothingIsSent)
{
    FaultHttpServer server;
    server.Route("/f", Ok);
    OrderedMap<QString> extra;
    extra.Set("X-Token", "a\r\nInjected: 1");
    // The NUL is joined in as a character of its own, which leaves it in the middle of a
    // three-character string.
    const QString nul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    // The attempts cover each way text gets into a request: referrer, cookies, user agent, extra
    // header, a header added afterwards and the link. Between them they use CR LF, a lone LF, a
    // lone CR and NUL, and each of these must be refused.
    const QList<std::function<void()>> attempts = {
        [&] { HttpDownloader::NewRequest({server.Url("/f"), "https://r/\r\nX: 1"}); },
        [&] { HttpDownloader::NewRequest({server.Url("/f"), {}, "a=b\nX: 1"}); },
        [&] { HttpDownloader::NewRequest({server.Url("/f"), {}, {}, nul}); },
        [&] { HttpDownloader::NewRequest({server.Url("/f"), {}, {}, {}, extra}); },
        [&] {
            auto r = HttpDownloader::NewRequest(WebRequest{server.Url("/f")});
            // This header bypasses the checks of NewRequest, so SendAsync has to check the headers
            // again before it sends them.
            r.Headers.emplace_back("X-Late", "v\rX");
            HttpDownloader::SendAsync(Client, r, {});
        },
        [&] { HttpDownloader::SendAsync(Client, HttpDownloader::NewRequest(WebRequest{server.Url("/f\r\nX: 1")}), {}); },
    };
    for (const auto& attempt : attempts) EXPECT_THROW(attempt(), ArgumentError);
    EXPECT_TRUE(server.Requests().isEmpty());
    // With no connection made either, the refusal must come before the client connects, not merely
    // before it writes.
    EXPECT_EQ(server.Connections(), 0);
}

TEST_F(HttpRequests, LinksAreSentWithSpacesAndNonAsciiEncodedAndWithoutFragment)
{
    FaultHttpServer server;
    // The route is the encoded path without a query; the request with "?a=%41" still has to reach
    // it.
    server.Route("/my%20file%C3%A9.zip", Ok);
    const auto response = HttpDownloader::SendAsync(Client, 
        HttpDownloader::NewRequest(WebRequest{server.Url(QStringLiteral("/my file\u00e9.zip?a=%41#frag"))}), {});
    EXPECT_EQ(response->Status(), 200);
    ASSERT_EQ(server.Requests().size(), 1);
    // The space and the accented letter are encoded as UTF-8 bytes, while the existing %41 is
    // neither decoded to "A" nor encoded again to "%2541". The fragment is cut off.
    EXPECT_EQ(server.Requests()[0].Target, "/my%20file%C3%A9.zip?a=%41");
}

TEST_F(HttpRequests, RedirectsAreFollowedAndCredentialsNeverReachAnotherHost)
{
    // Two loopback addresses serve as two different hosts on one machine.
    FaultHttpServer a("127.0.0.1");
    FaultHttpServer b("127.0.0.2");
    const QByteArray toB = b.Url("/landing").toUtf8();
    a.Route("/start", [](const RecordedRequest&, FaultConnection& c) {
        // The redirect has a three-byte body on purpose. It must be read to its end before the
        // same connection can carry the next request.
        c.SendHead(302, "Found", {{"Location", "/same"}, {"Content-Length", "3"}});
        c.Send("abc");
    });
    a.Route("/same", [toB](const RecordedRequest&, FaultConnection& c) {
        // The target is a full link to the other server; this is the step at which the credentials
        // must be dropped.
        c.SendHead(307, "Temporary Redirect", {{"Location", toB}, {"Content-Length", "0"}});
    });
    b.Route("/landing", [](const RecordedRequest& r, FaultConnection& c) {
        ServeBytes(r, c, "payload", ServeOptions());
    });
    OrderedMap<QString> extra;
    // Authorization arrives as an extra header and the cookie as an argument, so both ways of
    // passing credentials are covered.
    extra.Set("Authorization", "Bearer secret");
    const auto response = HttpDownloader::SendAsync(Client, 
        HttpDownloader::NewRequest({a.Url("/start"), "https://ref/", "sid=secret", {}, extra}), {});
    EXPECT_EQ(response->Status(), 200);
    EXPECT_EQ(response->Url(), b.Url("/landing"));

    const auto onA = a.Requests();
    ASSERT_EQ(onA.size(), 2);
    // Both requests to the first host carry the credentials: a redirect within the same host must
    // not lose them.
    for (const auto& r : onA) {
        EXPECT_EQ(r.Header("Cookie").value_or(""), "sid=secret");
        EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer secret");
    }
    EXPECT_EQ(a.Connections(), 1) << "a short redirect body is read so the connection is reused";
    const auto onB = b.Requests();
    ASSERT_EQ(onB.size(), 1);
    EXPECT_FALSE(onB[0].Header("Cookie"));
    EXPECT_FALSE(onB[0].Header("Authorization"));
    // The referrer is no credential and still goes along to the other host.
    EXPECT_EQ(onB[0].Header("Referer").value_or(""), "https://ref/");
    // The raw head is searched as well, which catches the secret under whatever header name it
    // might appear.
    EXPECT_FALSE(onB[0].Head.contains("secret"));
}

TEST_F(HttpRequests, MoreThanTwentyRedirectsFailAsTooMany)
{
    FaultHttpServer server;
    // The routes /r0 to /r25 each redirect to the next number, and /r26 has no route, so the
    // starting number sets the length of the chain: 26 redirects from /r0, 21 from /r5 and 20 from
    // /r6.
    for (int i = 0; i <= 25; ++i) {
        const QByteArray next = "/r" + QByteArray::number(i + 1);
        server.Route("/r" + QByteArray::number(i), [next](const RecordedRequest&, FaultConnection& c) {
            c.SendHead(302, "Found", {{"Location", next}, {"Content-Length", "0"}});
        });
    }
    try {
        HttpDownloader::SendAsync(Client, HttpDownloader::NewRequest(WebRequest{server.Url("/r0")}), {});
        ADD_FAILURE() << "no error";
    } catch (const HttpRequestError& e) {
        EXPECT_EQ(e.Message(), "Too many redirects.");
        // The error carries the status of the redirect that was not followed, unlike a connection
        // failure, which has none.
        EXPECT_EQ(e.Status(), 302);
    }
    // The first request and twenty followed redirects make 21; the reply to the last one is yet
    // another redirect, which ends the attempt.
    EXPECT_EQ(server.Requests().size(), 21);
    // From /r5 the twentieth redirect leads to /r25, which redirects once more, so this is the
    // shortest chain that fails. A probe must report it in the same words.
    EXPECT_EQ(ThrownMessage([&] { HttpDownloader::ProbeAsync(Client, WebRequest{server.Url("/r5")}, {}); }),
              "Too many redirects.");
    // Twenty are followed (the last one to a link with no route).
    const auto response = HttpDownloader::SendAsync(Client, HttpDownloader::NewRequest(WebRequest{server.Url("/r6")}), {});
    // An error status comes back as an ordinary response; SendAsync does not throw for it.
    EXPECT_EQ(response->Status(), 404);
    EXPECT_EQ(response->Url(), server.Url("/r26"));
}

TEST_F(HttpRequests, ConnectionFailuresCarryTheirReason)
{
    // A port that nobody listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one at bind. It is read back with
    // getsockname, and once the socket is closed nobody listens there.
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);

    try {
        HttpDownloader::SendAsync(Client, HttpDownloader::NewRequest(WebRequest{QStringLiteral("http://127.0.0.1:%1/x").arg(port)}), {});
        // This leaves the test at once, unlike ADD_FAILURE, which would let it go on.
        FAIL() << "no error";
    } catch (const HttpRequestError& e) {
        // No reply arrived, so there is no status to report.
        EXPECT_FALSE(e.Status());
        EXPECT_EQ(ErrorText(e), QStringLiteral("Cannot reach the server: Could not connect to 127.0.0.1:%1 (Connection refused)").arg(port));
    }

    // A server whose accept queue is full never answers the handshake: only
    // the connect time-out ends the wait.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address still holds the port read back above, so it is set to zero again to get a new
    // one.
    addr.sin_port = 0;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog of zero Linux still lets one finished connection wait, so the queue is not
    // full until the next socket has connected.
    ASSERT_EQ(::listen(listener, 0), 0);
    len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // This connection takes the one waiting place. The system completes its handshake although
    // accept is never called, and it must stay open while the client tries.
    const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    HttpTimeouts timeouts = ShortTimeouts();
    // The fixture keeps the normal connect time-out, so this test shortens it in a client of its
    // own.
    timeouts.Connect = Milliseconds(300);
    const HttpClient quick(timeouts);
    const QString url = QStringLiteral("http://127.0.0.1:%1/x").arg(ntohs(addr.sin_port));
    EXPECT_EQ(ThrownMessage([&] { HttpDownloader::SendAsync(quick, HttpDownloader::NewRequest(WebRequest{url}), {}); }),
              "Connecting to the server timed out.");
    ::close(queued);
    ::close(listener);
}

TEST_F(HttpRequests, AHeadThatNeverComesIsBoundedForTransfersAndByTheTokenOtherwise)
{
    FaultHttpServer server;
    server.Route("/silent", [](const RecordedRequest&, FaultConnection& c) { c.Stall(); });
    const auto request = HttpDownloader::NewRequest(WebRequest{server.Url("/silent")});
    try {
        // The last argument bounds the wait for the head. The second call below leaves it out and
        // so depends on its token to end.
        HttpDownloader::SendAsync(Client, request, {}, Milliseconds(200));
        FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.Message(), "No data from the server (timeout).");
    }
    std::stop_source source;
    // The thread is declared after the stop source, so it is joined before the source it uses is
    // destroyed.
    std::jthread canceller([&] {
        // Cancelled while the request waits for its head.
        server.WaitForRequests(2);
        source.request_stop();
    });
    EXPECT_THROW(HttpDownloader::SendAsync(Client, request, source.get_token()), OperationCanceled);
}

TEST_F(HttpRequests, StatusErrorsUseTheServersOrTheStandardReasonPhrase)
{
    FaultHttpServer server;
    server.Route("/teapot", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(418, "I'm a teapot", {{"Content-Length", "0"}});
    });
    server.Route("/bare", [](const RecordedRequest&, FaultConnection& c) {
        // The empty phrase makes the client supply the standard one for 503.
        c.SendHead(503, "", {{"Content-Length", "0"}});
    });
    // The error is built from a response that was received normally. StatusError returns it as an
    // exception pointer, so it is rethrown here to read its message.
    const auto message = [&](const char* path) {
        const auto r = HttpDownloader::SendAsync(Client, HttpDownloader::NewRequest(WebRequest{server.Url(path)}), {});
        return ThrownMessage([&] { std::rethrow_exception(HttpDownloader::StatusError(*r)); });
    };
    EXPECT_EQ(message("/teapot"), "The server returned HTTP 418 I'm a teapot");
    EXPECT_EQ(message("/bare"), "The server returned HTTP 503 Service Unavailable");
}

TEST_F(HttpRequests, RateLimitRecheck)
{
    FaultHttpServer server;
    // Atomic because the server's handler reads it on another thread than the one that sets it.
    std::atomic<int> headStatus{429};
    server.Route("/limited", [&](const RecordedRequest& r, FaultConnection& c) {
        // HEAD gets the adjustable status, while any other method is always answered with 429.
        // This shows which of the two requests decided the result.
        const int status = r.Method == "HEAD" ? headStatus.load() : 429;
        if (status == 0) c.CloseAfter();  // no answer at all
        else c.SendHead(status, "", {{"Content-Length", "0"}});
    });
    server.Route("/free", Ok);
    EXPECT_TRUE(HttpDownloader::VerifyRateLimitAsync(Client, WebRequest{server.Url("/limited")}, {}));
    headStatus = 0;  // HEAD fails: the first-byte request decides
    EXPECT_TRUE(HttpDownloader::VerifyRateLimitAsync(Client, WebRequest{server.Url("/limited")}, {}));
    EXPECT_FALSE(HttpDownloader::VerifyRateLimitAsync(Client, WebRequest{server.Url("/free")}, {}));
    // The first check adds a HEAD and the second a HEAD and a GET, hence at least three.
    const auto requests = server.RequestsTo("/limited");
    ASSERT_GE(requests.size(), 3);  // curl sends again once when a reused connection closes unanswered
    EXPECT_EQ(requests.back().Method, "GET");
    // The fallback asks for a single byte, so a server that does answer need not send the file.
    EXPECT_EQ(requests.back().Header("Range").value_or(""), "bytes=0-0");

    std::stop_source stopped;
    stopped.request_stop();
    HttpTimeouts slow = ShortTimeouts();
    // With a wait of a minute, the test would visibly hang if the stop request did not cut the
    // wait short.
    slow.RateLimitRecheck = std::chrono::minutes(1);
    const int before = server.Requests().size();
    // A cancelled check returns false, which says nothing about the limit itself: the same path
    // gave true above.
    EXPECT_FALSE(HttpDownloader::VerifyRateLimitAsync(HttpClient(slow), WebRequest{server.Url("/limited")},
                                                      stopped.get_token()));
    // The stop has to take effect before anything is sent.
    EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(HttpRequests, OversizedReplyHeadsSaySo)
{
    FaultHttpServer server;
    server.Route("/line", [](const RecordedRequest&, FaultConnection& c) {
        // One line of 1 MiB exceeds the limit of 102400 bytes per line.
        c.SendHead(200, "OK", {{"X-Big", QByteArray(1024 * 1024, 'a')}, {"Content-Length", "0"}});
    });
    server.Route("/many", [](const RecordedRequest&, FaultConnection& c) {
        QList<std::pair<QByteArray, QByteArray>> headers;
        // Each line is about 1 KiB and far below the limit for a line, but 300 of them come to
        // more than 300 KiB, so it is the size of the whole head that is refused.
        for (int i = 0; i < 300; ++i) headers.append(std::pair<QByteArray, QByteArray>("X-H" + QByteArray::number(i), QByteArray(1024, 'b')));
        headers.append(std::pair<QByteArray, QByteArray>("Content-Length", "0"));
        c.SendHead(200, "OK", headers);
    });
    // The messages are compared as beginnings. For many headers the text after the colon is left
    // open.
    const struct { const char* path; const char* message; } cases[] = {
        {"/line", "Cannot reach the server: Too large response headers: a line over 102400 bytes"},
        {"/many", "Cannot reach the server: Too large response headers: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            HttpDownloader::SendAsync(Client, HttpDownloader::NewRequest(WebRequest(server.Url(c.path))), {});
            ADD_FAILURE() << "no error";
        } catch (const HttpRequestError& e) {
            // The reply began with 200, yet the error carries no status because the head was never
            // accepted as a whole.
            EXPECT_FALSE(e.Status());
            EXPECT_TRUE(ErrorText(e).startsWith(QString::fromUtf8(c.message))) << ErrorText(e).toStdString();
        }
    }
}

TEST_F(HttpRequests, AnUnreadBodyHoldsUpNoOtherRequestAndConnectionsAreKept)
{
    // Every request shares one event loop: a body the caller has not asked
    // for yet waits on its own connection while others come and go, and a
    // finished request's connection serves the next one.
    const QByteArray body = PatternBytes(300'000, 4);
    FaultHttpServer server;
    // The handler refers to the body and does not copy it. The body is declared before the server
    // and therefore outlives it.
    server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    const HttpRequest request = HttpDownloader::NewRequest({server.Url("/f")});
    // The call returns once the head is there. The response is kept with its body unread, which
    // ties up the first connection during the loop below.
    std::unique_ptr<HttpResponse> waiting = HttpDownloader::SendAsync(Client, request, {});
    ASSERT_EQ(waiting->Status(), 200);
    for (int i = 0; i < 3; ++i) {
        // The cap of 1,048,576 bytes is well above the 300,000 of the body, so it cannot cut the
        // body short.
        CappedSink sink(1 << 20);
        // The temporary response lives until the end of this statement, that is, until its body is
        // read. Its connection is then free for the next round.
        EXPECT_EQ(HttpDownloader::SendAsync(Client, request, {})->ReadBody(sink, {}, Client.Timeouts().Read),
                  BodyEnd::Complete);
        EXPECT_EQ(sink.Body, body);
    }
    // One connection belongs to the waiting response and one is shared by the three requests of
    // the loop. Without reuse there would be four.
    EXPECT_EQ(server.Connections(), 2) << "the later requests took turns on one kept connection";
    CappedSink sink(1 << 20);
    // The body that was held back must still arrive complete and unchanged after the other three
    // transfers.
    EXPECT_EQ(waiting->ReadBody(sink, {}, Client.Timeouts().Read), BodyEnd::Complete);
    EXPECT_EQ(sink.Body, body);
}
