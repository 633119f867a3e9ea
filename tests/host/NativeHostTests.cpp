// The native-messaging host through real pipes, started the way Chromium
// and Firefox start it, and its request handling.
#include "HostTestKit.h"

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "host/BrowserBridge.h"
#include "platform/ProcessHandle.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace Tarnfetch;
using namespace Tarnfetch::Testing;
using namespace std::chrono_literals;

namespace {

// The expected replies are built from the same call as the real ones, so a new version number
// needs no change here.
const QString Version = BrowserBridge::Version();

// The length in four bytes, lowest first: 300, or 0x12C, becomes 2C 01 00 00. It takes any number,
// so tests can also announce a length that does not match the body.
QByteArray Header(quint32 n)
{
    QByteArray h;
    return h.append(char(n & 0xFF)).append(char(n >> 8 & 0xFF)).append(char(n >> 16 & 0xFF)).append(char(n >> 24 & 0xFF));
}

QByteArray Frame(const QByteArray& body) { return Header(quint32(body.size())) + body; }

// The arguments alone make the binary act as the browser's host: Chromium passes the extension's
// origin, Firefox the path of the host's manifest and the add-on's id.
QStringList ChromiumArguments() { return {"chrome-extension://hkmbfoaelpdcjnigkbahpfoemcdljngi/"}; }
QStringList FirefoxArguments() { return {"/home/u/.mozilla/native-messaging-hosts/com.zentu.zevtf.json", TARNFETCH_FIREFOX_ADDON_ID}; }

QByteArray Ok() { return "{\"ok\":true,\"version\":\"" + Version.toUtf8() + "\"}"; }

class NativeHostTest : public TempHomeTest {
protected:
    void SetUp() override { Core::AppPaths::ResetForTesting(); }
    void TearDown() override { Core::AppPaths::ResetForTesting(); }
};

// Accept stands in for the delivery to the application and keeps only the latest list, so a test
// must look at it before the next accepted download replaces it.
QList<Core::LinkRequest> g_delivered;
bool Accept(const QList<Core::LinkRequest>& links)
{
    g_delivered = links;
    return true;
}

} // namespace

TEST_F(NativeHostTest, AnswersOneFrameWithExactlyOneFrame)
{
    QDir().mkpath(Env.DataHome() + "/Tarnfetch");
    QFile settings(Env.DataHome() + "/Tarnfetch/settings.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // The getSettings reply below shows what becomes of this text: split at blanks, lower-cased
    // and without the leading "." or "*.", it gives zip, tar.gz and 7z.
    settings.write("{\"RecognizedExtensions\": \"ZIP .tar.gz *.7z\"}");
    settings.close();

    struct Case {
        QStringList Arguments;
        QByteArray Request;
        QByteArray Reply;
    };
    // Message types are case-sensitive, so "PING" is refused. The refusal is still a complete
    // answer, and the exit code stays 0.
    const Case cases[] = {
        {ChromiumArguments(), "{\"type\":\"ping\"}", Ok()},
        {FirefoxArguments(), "{\"type\":\"ping\"}", Ok()},
        {ChromiumArguments(), "{\"type\":\"getSettings\"}",
         "{\"ok\":true,\"version\":\"" + Version.toUtf8() + "\",\"fileExtensions\":[\"zip\",\"tar.gz\",\"7z\"]}"},
        {ChromiumArguments(), "{\"type\":\"PING\"}",
         "{\"ok\":false,\"version\":\"" + Version.toUtf8() + "\",\"error\":\"unknown message type\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Request.constData());
        // Anything after the frame is never read.
        const ProcessRun run = RunWithPipes(TarnfetchBinary(), c.Arguments, Frame(c.Request) + Frame("{\"type\":\"ping\"}"));
        EXPECT_EQ(run.ExitCode, 0) << run.Stderr.constData();
        // Comparing the whole of stdout also proves that the second frame got no reply and that
        // nothing else was printed, which would break the framing for the browser.
        EXPECT_EQ(run.Stdout, Frame(c.Reply));
    }
}

TEST_F(NativeHostTest, NoValidFrameGivesExitOneAndNoOutput)
{
    // In turn: no input, two of the four length bytes, a length of zero, one byte more than 64
    // MiB, the largest length the header can hold, and 7 bytes of body where 10 were announced.
    const QByteArray inputs[] = {
        QByteArray(),
        QByteArray("\x01\x00", 2),
        Header(0),
        Header(64u * 1024 * 1024 + 1),
        Header(0xFFFFFFFFu),
        Header(10) + "{\"type\"",
    };
    for (const QByteArray& input : inputs) {
        SCOPED_TRACE(input.toHex().toStdString());
        const ProcessRun run = RunWithPipes(TarnfetchBinary(), ChromiumArguments(), input);
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_TRUE(run.Stdout.isEmpty());
    }
}

TEST_F(NativeHostTest, MalformedJsonGivesAnErrorReplyAndExitOne)
{
    const ProcessRun run = RunWithPipes(TarnfetchBinary(), ChromiumArguments(), Frame("{\"type\": ping}"));
    EXPECT_EQ(run.ExitCode, 1);
    // Four bytes are the header alone. An assertion, because the body is cut out from behind them
    // next.
    ASSERT_GT(run.Stdout.size(), 4);
    const QByteArray body = run.Stdout.mid(4);
    EXPECT_EQ(run.Stdout.left(4), Header(quint32(body.size())).left(4));
    // Only the start is compared, as the rest of the error text depends on the parser's wording.
    EXPECT_TRUE(body.startsWith("{\"ok\":false,\"version\":\"" + Version.toUtf8() + "\",\"error\":\"Invalid JSON"))
        << body.constData();
}

TEST_F(NativeHostTest, DownloadReachesTheFirstInstanceWithCookies)
{
    // Of the five items only the first two have a non-empty text as their url, so two links come
    // out. Of the first item's cookies four survive. A tab in the value, a control character in
    // the domain, an empty or absent name and an entry that is no object each drop that cookie
    // alone, not the link.
    FirstInstance first;
    const QByteArray request = R"({"type":"download","userAgent":"UA/1","items":[
        {"url":"https://x.com/u/status/1","referrer":"https://x.com/","fileName":"v.mp4","title":"T","media":true,
         "useYTExtractor":null,"useYtDlp":true,"batch":"yes","cookies":[
            {"name":"auth","value":"a1","domain":".x.com","path":"/","secure":true,"httpOnly":true,"expirationDate":1900000000.9},
            {"name":"host","value":"","domain":"..example.com","hostOnly":true},
            {"name":"sub","value":"s","domain":"api.twitter.com","path":""},
            {"name":"box","value":"b","domain":"box.com"},
            {"name":"tab","value":"a\tb","domain":"x.com"},
            {"name":"ctl","value":"v","domain":"x.com\u0001"},
            {"name":"","value":"v"},
            {"value":"no name"},
            "not an object"]},
        {"url":"magnet:?xt=urn:btih:abc","useYtDlp":false,"cookies":[{"name":"bad\nname","value":"v"}]},
        {"referrer":"no url"},
        {"url":""},
        {"url":42}
    ]})";
    const ProcessRun run = RunWithPipes(TarnfetchBinary(), ChromiumArguments(), Frame(request));
    EXPECT_EQ(run.ExitCode, 0) << run.Stderr.constData();
    EXPECT_EQ(run.Stdout, Frame(Ok()));
    ASSERT_TRUE(first.Sink.WaitFor(1));
    const QList<Core::LinkRequest> links = first.Sink.Lists().first();
    ASSERT_EQ(links.size(), 2);

    const Core::LinkRequest& a = links[0];
    EXPECT_EQ(a.Url, "https://x.com/u/status/1");
    EXPECT_EQ(a.Referrer, "https://x.com/");
    EXPECT_EQ(a.FileName, "v.mp4");
    EXPECT_EQ(a.Title, "T");
    // The user agent is given once for the whole message and copied to each link, as the second
    // link shows too.
    EXPECT_EQ(a.UserAgent, "UA/1");
    EXPECT_TRUE(a.Media);
    // "yes" is a text and not a boolean, so it does not count as true.
    EXPECT_FALSE(a.Batch);
    EXPECT_EQ(a.UseYtDlp, std::nullopt); // the first key wins when present
    EXPECT_EQ(a.Cookies, "auth=a1; host=; sub=s; box=b");
    // Cookies of x.com and twitter.com are written for both sites, subdomains included:
    // api.twitter.com also gives api.x.com. box.com merely ends in the same letters and gets no
    // twin. A host-only cookie loses its leading dots and has FALSE in the second column. An
    // absent path becomes "/", while an empty one stays empty. The expiry 1900000000.9 loses its
    // fraction, and an absent one is written as 0.
    EXPECT_EQ(a.NetscapeCookies, "# Netscape HTTP Cookie File\n"
                                 "#HttpOnly_.x.com\tTRUE\t/\tTRUE\t1900000000\tauth\ta1\n"
                                 "#HttpOnly_.twitter.com\tTRUE\t/\tTRUE\t1900000000\tauth\ta1\n"
                                 "example.com\tFALSE\t/\tFALSE\t0\thost\t\n"
                                 ".api.twitter.com\tTRUE\t\tFALSE\t0\tsub\ts\n"
                                 ".api.x.com\tTRUE\t\tFALSE\t0\tsub\ts\n"
                                 ".box.com\tTRUE\t/\tFALSE\t0\tbox\tb\n");

    const Core::LinkRequest& b = links[1];
    EXPECT_EQ(b.Url, "magnet:?xt=urn:btih:abc");
    EXPECT_EQ(b.UseYtDlp, false);
    // Its only cookie has a line break in the name and is dropped. With none left, both fields are
    // null and not empty texts, and the file header is not written alone.
    EXPECT_EQ(b.Cookies, std::nullopt);
    EXPECT_EQ(b.NetscapeCookies, std::nullopt);
    EXPECT_EQ(b.UserAgent, "UA/1");
}

TEST_F(NativeHostTest, DownloadWithNothingRunningStartsTheProgramInItsOwnSession)
{
    // The helper plays the host with itself as the program; started without
    // arguments it records how it runs and listens like a first instance.
    const QByteArray request = R"({"type":"download","items":[{"url":"http://example.test/started"}]})";
    const ProcessRun run = RunWithPipes(HelperBinary(), QStringList{"native-host", HelperBinary()} + FirefoxArguments(),
                                        Frame(request));
    EXPECT_EQ(run.ExitCode, 0) << run.Stderr.constData();
    EXPECT_EQ(run.Stdout, Frame(Ok()));

    QList<QByteArray> lines;
    const bool recorded = WaitUntil([&] {
        QFile record(Env.RuntimeDir() + "/stand-in.txt");
        lines = record.open(QIODevice::ReadOnly) ? record.readAll().split('\n') : QList<QByteArray>{};
        // Two lines that each end in a line break split into three pieces, the last one empty.
        // Waiting for three therefore means that the second line has been written to its end.
        return lines.size() >= 3;
    }, 30s);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(lines[1], "links=http://example.test/started ");
    // "pid=P sid=S args=0 fds=0 stdio=null": a session of its own, no
    // arguments, no descriptor of the host's, stdio on /dev/null.
    const QList<QByteArray> fields = lines[0].split(' ');
    ASSERT_EQ(fields.size(), 5);
    // Skips the four characters of "pid=", and of "sid=" below. A process whose session id equals
    // its own id leads that session, so it does not belong to the host's.
    const pid_t pid = fields[0].mid(4).toInt();
    EXPECT_EQ(fields[1].mid(4).toInt(), pid);
    EXPECT_EQ(fields.mid(2), (QList<QByteArray>{"args=0", "fds=0", "stdio=null"}));
    // The host has ended; the program it started runs on.
    auto started = Platform::ProcessHandle::Open(pid);
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->Running());
    // The host started this process, not the test, so there is no child object to end it with, and
    // it would run on after the test.
    started->Kill();
    started->WaitForExit(30s);
}

TEST_F(NativeHostTest, HandleFollowsTheMessageRules)
{
    auto reply = [](const char* request) { return BrowserBridge::Handle(QString::fromUtf8(request), Accept).toUtf8(); };
    const QByteArray fail = "{\"ok\":false,\"version\":\"" + Version.toUtf8() + "\",\"error\":";
    EXPECT_EQ(reply("[\"ping\"]"), fail + "\"unknown message type\"}");
    EXPECT_EQ(reply("{\"type\":1}"), fail + "\"unknown message type\"}");
    // When a key is given twice the last one counts, so the type here is "nope".
    EXPECT_EQ(reply("{\"type\":\"ping\",\"type\":\"nope\"}"), fail + "\"unknown message type\"}");
    EXPECT_EQ(reply("{\"type\":\"download\"}"), fail + "\"no links\"}");
    EXPECT_EQ(reply("{\"type\":\"download\",\"items\":[{\"referrer\":\"r\"}]}"), fail + "\"no links\"}");
    EXPECT_EQ(reply("{\"type\":\"download\",\"items\":{\"url\":\"u\"}}"), fail + "\"no links\"}");
    // The message is valid but the delivery reports failure, which must reach the browser as an
    // error and not as ok.
    EXPECT_EQ(BrowserBridge::Handle("{\"type\":\"download\",\"items\":[{\"url\":\"u\"}]}",
                                    [](const QList<Core::LinkRequest>&) { return false; }),
              QString::fromUtf8(fail + "\"the app did not answer\"}"));
    // Text that is not JSON, such as one with a trailing comma or an empty one, leaves Handle as
    // an exception and not as a reply.
    EXPECT_THROW(reply("{\"type\":\"ping\",}"), Core::JsonError);
    EXPECT_THROW(reply(""), Core::JsonError);

    EXPECT_EQ(reply("{\"type\":\"download\",\"items\":[{\"url\":\"u\",\"cookies\":[{\"name\":\"n\",\"value\":\"v\","
                    "\"expirationDate\":1e30},{\"name\":\"m\",\"expirationDate\":-2.9}]}]}"),
              Ok());
    // An expiry too large for 64 bits is held at the largest value, and -2.9 is cut towards zero
    // to -2, not rounded down to -3. With no domain the first column is a lone dot, and an absent
    // value is written as an empty one.
    EXPECT_EQ(g_delivered.first().NetscapeCookies, "# Netscape HTTP Cookie File\n"
                                                   ".\tTRUE\t/\tFALSE\t9223372036854775807\tn\tv\n"
                                                   ".\tTRUE\t/\tFALSE\t-2\tm\t\n");
    // Strings are escaped as the extension expects.
    EXPECT_EQ(BrowserBridge::Answer(false, QString::fromUtf8("<é\"\\>"), std::nullopt).toUtf8(),
              fail + "\"\\u003C\\u00E9\\u0022\\\\\\u003E\"}");
}
