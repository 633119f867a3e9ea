// The RSS service: feeds fetched from a server in this process, read into
// articles, matched against rules, and the due check adding downloads to a
// real manager with the real HTTP engine.

#include "core/engine/ManagerTestKit.h"

#include "core/model/L.h"
#include "core/rss/RssService.h"
#include "support/FaultHttpServer.h"

#include <QLocale>
#include <QTemporaryFile>
#include <gtest/gtest.h>

namespace Tarnfetch::Core {
// GoogleTest finds these printers by argument-dependent lookup, so they have to stay in the
// namespace of the types they print. Without them a failed comparison would show raw bytes.
void PrintTo(const DateTime& d, std::ostream* os) { *os << d.Ticks << "/" << int(d.Kind); }
void PrintTo(const RssArticle& a, std::ostream* os)
{
    *os << "{" << a.Title.toStdString() << " | " << a.Link.toStdString() << " | ";
    // An article without a date prints nothing after the last bar, which tells a missing date from
    // a wrong one.
    if (a.PublishedUtc) PrintTo(*a.PublishedUtc, os);
    *os << "}";
}
} // namespace Tarnfetch::Core

namespace Tarnfetch::Testing {
namespace {

// Shortens the fetch bound for a test and restores it afterwards.
struct FetchBoundScope {
    explicit FetchBoundScope(std::chrono::milliseconds bound) { RssService::FetchBound = bound; }
    ~FetchBoundScope() { RssService::FetchBound = Saved; }
    // Member initialisers run before the constructor body, so this holds the earlier bound by the
    // time the body overwrites it.
    const std::chrono::milliseconds Saved = RssService::FetchBound;
};

QString S(const char* s) { return QString::fromUtf8(s); }

// Answers every GET of the path with body, as a feed.
void ServeFeed(FaultHttpServer& server, const QByteArray& path, const QByteArray& body,
               const QByteArray& contentType = "application/rss+xml; charset=utf-8")
{
    // The handler runs after this function has returned, so body and contentType are captured by
    // value; references to the callers' temporaries would dangle.
    server.Route(path, [body, contentType](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = contentType;
        o.Ranges = false;
        ServeBytes(r, c, body, o);
    });
}

QList<RssArticle> Fetch(const QString& url, std::stop_token token = {})
{
    // Waits for the task to end. An exception from the fetch comes out of this call, which the
    // tests that wrap Fetch in Failure rely on.
    return BlockOn(RssService::FetchFeedAsync(HttpClient(), url, token));
}

RssArticle Article(const char* title, const char* link, std::optional<DateTime> date = std::nullopt)
{
    return {S(title), S(link), date};
}

// Builds the expected ticks without the parser under test. Ticks count from 1 January of year 1,
// so Utc(1, 1, 1, 0, 0, 1) is one TicksPerSecond and Utc(1, 1, 2, 0, 0, 0) is one TicksPerDay. The
// date has to be a valid one, since QDate gives no usable Julian day otherwise.
DateTime Utc(int y, int mo, int d, int h, int mi, int s)
{
    const qint64 days = QDate(y, mo, d).toJulianDay() - QDate(1, 1, 1).toJulianDay();
    // 3600LL makes the sum 64-bit before it is multiplied by the ticks, which would overflow an
    // int.
    return {days * TicksPerDay + (h * 3600LL + mi * 60 + s) * TicksPerSecond, DateTimeKind::Utc};
}

// Runs fn and hands back what it threw, or null.
template <typename F>
std::exception_ptr Failure(F&& fn)
{
    try {
        fn();
    } catch (...) {
        // Keeps the exception alive beyond the catch block, so a test can look at its type and its
        // message in separate steps.
        return std::current_exception();
    }
    return nullptr;
}

// Rethrows the stored exception to test its type, since an exception_ptr cannot be inspected
// directly. Types derived from E count as well.
template <typename E>
bool Is(const std::exception_ptr& failure)
{
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    // Reached both when there was no failure and when the failure has another type, so a call that
    // did not throw fails the expectation too.
    return false;
}

// Empty for a null failure or one that is not a Core::Error; comparing with a real message
// therefore also proves that something was thrown.
QString MessageOf(const std::exception_ptr& failure)
{
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const Core::Error& e) {
        return e.Message();
    } catch (...) {
    }
    return {};
}

class RssFeeds : public TempHomeTest {
protected:
    // The fixture is built anew for each test, so the recorded requests start empty and can be
    // checked by exact counts.
    FaultHttpServer Server;
};

TEST_F(RssFeeds, Rss2ItemsTakeEnclosureBeforeLinkAndSkipItemsWithoutOne)
{
    // The items differ in where the link comes from. The fourth has an enclosure whose address is
    // blank: it still takes precedence over the link element, so the item is dropped rather than
    // falling back to the page. The fifth has no title, and the sixth sits in a channel inside the
    // channel.
    ServeFeed(Server, "/rss", R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:media="http://search.yahoo.com/mrss/"><channel><title>Shows</title>
  <item><title>  Both  </title><link>http://h/page</link><enclosure url=" http://h/both.torrent " type="x"/>
    <pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate></item>
  <item><title><![CDATA[Only <b>link</b>]]></title><link> http://h/only </link></item>
  <item><title>Neither</title></item>
  <item><title>Blank enclosure</title><enclosure url="  "/><link>http://h/ignored</link></item>
  <item><link>magnet:?xt=urn:btih:abc</link></item>
  <channel><item><media:title>x</media:title><link>http://h/nested</link></item></channel>
</channel></rss>)");
    // Titles and links come out trimmed, CDATA keeps its markup as text, and an item without a
    // title takes its link as the title. Order is that of the document, as the lists are compared
    // element by element.
    const QList<RssArticle> expected = {
        Article("Both", "http://h/both.torrent", Utc(2003, 6, 10, 4, 0, 0)),
        Article("Only <b>link</b>", "http://h/only"),
        Article("magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc"),
        // Namespaces are ignored: media:title is a title.
        Article("x", "http://h/nested"),
    };
    EXPECT_EQ(Fetch(Server.Url(S("/rss"))), expected);
    // The engine's own request headers, nothing else of the caller's.
    const auto requests = Server.RequestsTo("/rss");
    // Fatal, because the lines after it index the first request.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].Header("Accept"), QByteArray("*/*"));
    EXPECT_FALSE(requests[0].Header("Cookie").has_value());
}

TEST_F(RssFeeds, AtomEntriesPreferEnclosureLinksAndReadOnlyWhenRssGaveNothing)
{
    // The rss-style item has no link and so yields no article, which leaves the entries to be
    // read. In the first entry the enclosure wins although it comes second and its rel is in
    // capitals, and published wins over updated: 10:00 at +02:00 is 08:00 UTC. The second entry
    // skips a blank href and falls back to updated.
    ServeFeed(Server, "/atom", R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <item><title>An item without a link does not count</title></item>
  <entry><title>Enclosure later</title><link rel="alternate" href="http://h/page"/>
    <link rel="ENCLOSURE" href="http://h/file.mkv"/><published>2024-05-01T10:00:00+02:00</published>
    <updated>2024-05-02T00:00:00Z</updated></entry>
  <entry><title>Alternate only</title><link href=" "/><link href="http://h/alt"/>
    <updated>2024-05-03T12:30:15.250Z</updated></entry>
  <entry><title>No link</title><link rel="enclosure"/></entry>
</feed>)",
               "application/atom+xml");
    RssArticle alt = Article("Alternate only", "http://h/alt", Utc(2024, 5, 3, 12, 30, 15));
    // Fractions of a second are kept: .250 s at 10,000,000 ticks a second is 2,500,000 ticks,
    // which Utc cannot express as it takes whole seconds.
    alt.PublishedUtc->Ticks += 2'500'000;
    const QList<RssArticle> expected = {
        Article("Enclosure later", "http://h/file.mkv", Utc(2024, 5, 1, 8, 0, 0)),
        alt,
    };
    EXPECT_EQ(Fetch(Server.Url(S("/atom"))), expected);
}

TEST_F(RssFeeds, DecodedByTheDeclaredCharacterSet)
{
    // "Café Ümlaut", in ISO-8859-1 bytes.
    const QByteArray title = "Caf\xE9 \xDCmlaut";
    const QByteArray body = "<rss><channel><item><title>" + title + "</title><link>http://h/a</link></item></channel></rss>";
    // No XML declaration here, so the header alone names the character set, and its value is in
    // quotes.
    ServeFeed(Server, "/header", body, "text/xml; charset=\"ISO-8859-1\"");
    // The reverse case: the header has no charset and the XML declaration decides.
    ServeFeed(Server, "/declared", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n" + body, "text/xml");
    // In windows-1252 the bytes 93, 94 and 80 (hex) are curly quotes and the euro sign, while
    // ISO-8859-1 has control characters there. The test would fail if the two sets were treated as
    // one. The item also sits directly under rss, without a channel.
    ServeFeed(Server, "/cp1252", "<rss><item><title>\x93quoted\x94 \x80</title><link>http://h/b</link></item></rss>",
              "text/xml; charset=windows-1252");
    // value(0) gives a default article when the list is empty, so a feed that yields nothing shows
    // up as a wrong title instead of an out-of-range access.
    EXPECT_EQ(Fetch(Server.Url(S("/header"))).value(0).Title, S("Café Ümlaut"));
    EXPECT_EQ(Fetch(Server.Url(S("/declared"))).value(0).Title, S("Café Ümlaut"));
    EXPECT_EQ(Fetch(Server.Url(S("/cp1252"))).value(0).Title, S("“quoted” €"));
}

TEST_F(RssFeeds, FailuresAndAddressesThatGiveNothing)
{
    Server.Route("/missing", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(404, "Not Found", {{"Content-Length", "0"}});
    });
    // The item element is never closed, so the XML is malformed and the fetch has to throw.
    ServeFeed(Server, "/broken", "<rss><channel><item></channel></rss>");
    ServeFeed(Server, "/empty", "  ");

    const auto missing = Failure([&] { Fetch(Server.Url(S("/missing"))); });
    // Has to be fatal: rethrow_exception on a null pointer is undefined, and the block below
    // rethrows to reach the status code.
    ASSERT_TRUE(Is<HttpRequestError>(missing));
    try {
        std::rethrow_exception(missing);
    } catch (const HttpRequestError& e) {
        EXPECT_EQ(e.Status(), 404);
    }
    EXPECT_TRUE(Is<FormatError>(Failure([&] { Fetch(Server.Url(S("/broken"))); })));
    // A body of blanks is no articles, not a format error, unlike the malformed one above.
    EXPECT_TRUE(Fetch(Server.Url(S("/empty"))).isEmpty());
    // Not absolute http or https: no articles, and nothing is asked for.
    for (const char* address : {"file:///etc/passwd", "feeds/news", "", "ftp://h/x", "  "})
        EXPECT_TRUE(Fetch(S(address)).isEmpty()) << address;
    // The three are /missing, /broken and /empty; the refused addresses added none.
    EXPECT_EQ(Server.Requests().size(), 3);
}

TEST_F(RssFeeds, EntitiesStayLiteralAndNothingOutsideTheDocumentIsRead)
{
    // A real, readable file, so that if an external entity were resolved its content would turn up
    // in the article.
    QTemporaryFile secret;
    ASSERT_TRUE(secret.open());
    secret.write("SECRET-7f3a9c");
    // Writes out Qt's buffer; otherwise the file could still look empty to whoever opens it by
    // name.
    secret.flush();
    QByteArray laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [\n <!ENTITY lol \"lol\">\n";
    laughs += " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
    // Every level repeats the one below ten times. lol1 stands for 10 copies and lol9 for 10 to
    // the 9th, about 3 billion characters if it were ever expanded.
    for (int i = 2; i <= 9; ++i)
        laughs += " <!ENTITY lol" + QByteArray::number(i) + " \"" +
            QByteArray("&lol" + QByteArray::number(i - 1) + ";").repeated(10) + "\">\n";
    // One reference to a declared entity beside a predefined one and a character reference: the
    // first has to stay as text while the other two are still decoded.
    laughs += "]>\n<rss><channel><item><title>&lol9; &amp; &#233;</title><link>http://h/laugh</link></item></channel></rss>";
    ServeFeed(Server, "/laughs", laughs);
    // Tries both routes to the file: a general entity used in the text, and a parameter entity
    // that is pulled in while the DTD itself is read.
    const QByteArray external = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY xxe SYSTEM \"file://" +
        secret.fileName().toUtf8() + "\"> <!ENTITY % remote SYSTEM \"file://" + secret.fileName().toUtf8() +
        "\"> %remote; ]>\n<rss><channel><item><title>&xxe;</title><link>http://h/&xxe;</link></item></channel></rss>";
    ServeFeed(Server, "/external", external);

    EXPECT_EQ(Fetch(Server.Url(S("/laughs"))), QList<RssArticle>{Article("&lol9; & é", "http://h/laugh")});
    const QList<RssArticle> read = Fetch(Server.Url(S("/external")));
    // The reference stays literal in the link as well as in the title.
    EXPECT_EQ(read, QList<RssArticle>{Article("&xxe;", "http://h/&xxe;")});
}

TEST_F(RssFeeds, BodiesPastTheCapAreCutAndRefused)
{
    // A body without an end, and one that says up front it is too large.
    std::atomic<qint64> sent{0};
    Server.Route("/endless", [&](const RecordedRequest&, FaultConnection& c) {
        // Neither a Content-Length nor an end: the body lasts until the connection closes, so the
        // client has to count what it receives.
        if (!c.SendHead(200, "OK", {{"Content-Type", "text/xml"}, {"Connection", "close"}})) return;
        // Sends until the client drops the connection and Send fails. The total can run ahead of
        // what the client has read, because sockets buffer, hence the generous factor in the last
        // check.
        const QByteArray chunk = QByteArray("<rss>") + QByteArray(64 * 1024, 'x');
        while (c.Send(chunk)) sent += chunk.size();
        c.CloseAfter();
    });
    Server.Route("/announced", [](const RecordedRequest&, FaultConnection& c) {
        // Announces one byte more than the cap, the smallest length that has to be refused.
        c.SendHead(200, "OK", {{"Content-Length", QByteArray::number(RssService::MaxFeedBytes + 1)}});
        // No body follows, so the refusal has to come from the announced length alone.
        c.Stall();
    });
    for (const char* path : {"/endless", "/announced"}) {
        const auto failure = Failure([&] { Fetch(Server.Url(S(path))); });
        EXPECT_EQ(MessageOf(failure), L::F("The feed is larger than {0} bytes.", RssService::MaxFeedBytes)) << path;
    }
    // The reader stopped near the cap rather than reading on.
    EXPECT_LT(sent.load(), 4 * RssService::MaxFeedBytes);
}

TEST_F(RssFeeds, OneBoundCoversTheWholeFetchAndTheCallerMayCancel)
{
    // Restores the bound when the test leaves early through a failed assertion too; the bound is
    // static and would otherwise leak into later tests.
    FetchBoundScope bound(std::chrono::milliseconds(300));
    FaultGate gate(Server, 20);
    Server.Route("/trickle", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.Ranges = false;
        o.Gate = &gate;
        ServeBytes(r, c, "<rss><channel><item><title>late</title><link>http://h/x</link></item></channel></rss>", o);
    });
    // Head and the first bytes arrive, the rest waits at the gate: only the bound ends it.
    const auto timedOut = Failure([&] { Fetch(Server.Url(S("/trickle"))); });
    EXPECT_TRUE(Is<TimeoutError>(timedOut));
    EXPECT_EQ(MessageOf(timedOut), L::T("The server timed out."));
    // Long enough that the second fetch cannot end by the bound, so the cancellation below is the
    // one thing left to end it. The scope above still puts back the original value.
    RssService::FetchBound = std::chrono::minutes(10);

    // The caller's own cancellation is a cancellation, not a time-out.
    std::stop_source cancel;
    // Started without waiting, so the test can cancel while the fetch is under way.
    auto task = RssService::FetchFeedAsync(HttpClient(), Server.Url(S("/trickle")), cancel.get_token());
    // The first fetch already reached the gate once; the second arrival belongs to this one.
    // Cancelling sooner could stop it before any request was made.
    ASSERT_TRUE(gate.WaitReached(2));
    cancel.request_stop();
    EXPECT_TRUE(Is<OperationCanceled>(Failure([&] { BlockOn(std::move(task)); })));
}

TEST(RssDates, Rfc822AndRfc3339InAnyLocale)
{
    const QLocale before;
    // Feed dates use English day and month names. A parser that asked the default locale for them
    // would fail on these cases under Vietnamese.
    QLocale::setDefault(QLocale(QLocale::Vietnamese, QLocale::Vietnam));
    // Dates without a zone are read as local time. The expected value takes the same wall clock,
    // marks it local and converts it, so the cases hold in whatever zone the machine uses.
    const auto local = [](int y, int mo, int d, int h, int mi, int s) {
        return DateTime{Utc(y, mo, d, h, mi, s).Ticks, DateTimeKind::Local}.ToUtc();
    };
    // Offsets are subtracted to reach UTC: 04:00 at -0530 is 09:30, 08:00 EST is 13:00, and
    // 18:30:02 at -08:00 falls on the next day at 02:30:02. The two-digit year 02 is 2002.
    // Midnight of year 1 at +01:00 would lie an hour before the first tick, so it gives no date.
    // Impossible days, months and hours and an unknown zone name give none either, rather than a
    // guess.
    const std::pair<const char*, std::optional<DateTime>> cases[] = {
        {"Tue, 10 Jun 2003 04:00:00 GMT", Utc(2003, 6, 10, 4, 0, 0)},
        {"Tue, 10 Jun 2003 04:00:00 +0200", Utc(2003, 6, 10, 2, 0, 0)},
        {"10 Jun 2003 04:00 -0530", Utc(2003, 6, 10, 9, 30, 0)},
        {"Wed, 02 Oct 02 08:00:00 EST", Utc(2002, 10, 2, 13, 0, 0)},
        {"Sunday, 1 December 2024 23:59:59 UT", Utc(2024, 12, 1, 23, 59, 59)},
        {"Mon, 01 Jan 2024 10:00:00", local(2024, 1, 1, 10, 0, 0)},
        {"2003-12-13T18:30:02Z", Utc(2003, 12, 13, 18, 30, 2)},
        {"2003-12-13T18:30:02-08:00", Utc(2003, 12, 14, 2, 30, 2)},
        {"2003-12-13t18:30z", Utc(2003, 12, 13, 18, 30, 0)},
        {"2003-12-13T18:30:02", local(2003, 12, 13, 18, 30, 2)},
        {"2003-12-13", local(2003, 12, 13, 0, 0, 0)},
        {"0001-01-01T00:00:00+01:00", std::nullopt},
        {"Fri, 31 Feb 2024 10:00:00 GMT", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"Tue, 10 Juni 2003 25:00:00 GMT", std::nullopt},
        {"10 Jun 2003 04:00:00 XYZ", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(RssFeedParser::ParseDate(S(text)), expected) << text;
    // The default locale belongs to the whole process. The loop uses non-fatal checks, so this
    // line is reached even when a case fails.
    QLocale::setDefault(before);
}

TEST(RssRules, TitlesMatchedAsWordsOrPatterns)
{
    struct Case {
        const char* Title;
        const char* Must;
        const char* MustNot;
        bool Regex;
        bool Matches;
    };
    // Serves as a long title and as a long pattern; 1001 is one more than the longest pattern
    // accepted below.
    const QString huge = QString(1001, u'a');
    // Plain terms ignore case, are split at commas and must all be present: "720p, x265" fails on
    // a title with x264. They are also found inside longer words, so "cam" excludes "Camera
    // review", and a blank field sets no condition. Patterns ignore case too. A pattern that does
    // not compile makes the whole rule fail, even when it is the excluding one, and lookahead and
    // back-references count as such although the titles would fit them.
    const Case cases[] = {
        {"Show 2024 Part 1", "2024", "", false, true},
        {"show-2024", "2024", "", false, true},
        {"Show 720p x265", "720p, x265", "", false, true},
        {"Show 720p x264", "720p, x265", "", false, false},
        {"Camera review", "", "cam", false, false},
        {"Anything", "  ", "", false, true},
        {"SHOW s01e02", "^show s\\d+e\\d+$", "", true, true},
        {"Show s01e02 CAM", "show", "\\bcam\\b", true, false},
        {"Show [abc", "[abc", "", true, false},
        {"Show", "", "[abc", true, false},
        {"xx", "(?=x)x", "", true, false},
        {"abab", "(ab)\\1", "", true, false},
    };
    for (const Case& c : cases) {
        RssRule rule;
        rule.MustContain = S(c.Must);
        rule.MustNotContain = S(c.MustNot);
        rule.UseRegex = c.Regex;
        EXPECT_EQ(RssService::MatchesRule(Article(c.Title, "http://h/x"), rule), c.Matches)
            << c.Title << " / " << c.Must << " / " << c.MustNot;
    }
    // Patterns whose program would pass the memory bound never match.
    RssRule large;
    large.UseRegex = true;
    // The title is 1001 letters, so this pattern would match if it were compiled; false can come
    // only from the refusal.
    large.MustContain = S("\\pL{1000}");
    EXPECT_FALSE(RssService::MatchesRule(RssArticle{huge, S("http://h/x"), {}}, large));
    RssRule tooLong;
    tooLong.UseRegex = true;
    tooLong.MustContain = huge;
    EXPECT_FALSE(RssService::MatchesRule(Article("aaa", "http://h/x"), tooLong));
    // A pattern of exactly 1000 characters is still accepted, and it is found within the longer
    // title because patterns are not anchored.
    tooLong.MustContain = QString(1000, u'a');
    EXPECT_TRUE(RssService::MatchesRule(RssArticle{huge, S("http://h/x"), {}}, tooLong));
    RssRule off;
    // With no conditions set the rule would match any title, so the switch alone decides here.
    off.Enabled = false;
    EXPECT_FALSE(RssService::MatchesRule(Article("x", "http://h/x"), off));
    // The overload taking pointers answers false for a null article instead of reading it.
    EXPECT_FALSE(RssService::MatchesRule(nullptr, &off));
}

TEST(RssDue, ARefreshOfAtLeastFiveMinutes)
{
    const DateTime now = Utc(2024, 6, 1, 12, 0, 0);
    const auto ago = [&](qint64 seconds) { return DateTime{now.Ticks - seconds * TicksPerSecond, DateTimeKind::Utc}; };
    // The limit is inclusive: 30 minutes is due, one second less is not. Intervals below five
    // minutes are raised to five, so a refresh of 1 is not due after 4 minutes but is after 5, and
    // 0 is not due one second before that. A default DateTime means never checked and is due at
    // once.
    const std::tuple<qint32, DateTime, bool> cases[] = {
        {30, ago(30 * 60), true}, {30, ago(30 * 60 - 1), false}, {1, ago(4 * 60), false},
        {1, ago(5 * 60), true}, {0, ago(5 * 60 - 1), false}, {30, DateTime{}, true},
    };
    for (const auto& [minutes, last, due] : cases) {
        RssFeed feed;
        feed.RefreshMinutes = minutes;
        feed.LastCheckedUtc = last;
        EXPECT_EQ(RssService::IsDue(feed, now), due) << minutes << " " << (now.Ticks - last.Ticks) / TicksPerSecond;
    }
}

// The due check with the real manager and HTTP engine.
class RssCheck : public ManagerTest {
protected:
    // Sets up only the file to download. Tests put feeds and rules into Settings, which the
    // manager shares, then call Make and Check and read the results back from the same Settings.
    RssCheck()
    {
        Body = PatternBytes(300 * 1024 + 7, 5);
        Server.Route("/files/show.bin", [this](const RecordedRequest& r, FaultConnection& c) {
            ServeBytes(r, c, Body, {});
        });
    }

    // The reference points into the list and a later AddFeed may move the elements, so change the
    // feed before adding the next one.
    RssFeed& AddFeed(const QString& url, const QString& id)
    {
        RssFeed feed;
        feed.Id = id;
        feed.Name = id;
        feed.Url = url;
        Settings.RssFeeds->append(feed);
        return Settings.RssFeeds->last();
    }
    // The same holds for this reference: finish with it before adding another rule. Rules are
    // tried in the order they are added.
    RssRule& AddRule(const char* must, const char* category = "", const QString& folder = {})
    {
        RssRule rule;
        rule.Name = S(must);
        rule.MustContain = S(must);
        rule.Category = S(category);
        rule.SaveFolder = folder;
        Settings.RssRules->append(rule);
        return Settings.RssRules->last();
    }
    // Title and link go into the XML unescaped, so callers have to pass text that is already valid
    // there, with no bare ampersand or quote.
    QByteArray Feed(const QList<std::pair<QByteArray, QByteArray>>& items) const
    {
        QByteArray out = "<rss><channel>";
        for (const auto& [title, link] : items)
            out += "<item><title>" + title + "</title><enclosure url=\"" + link + "\"/></item>";
        return out + "</channel></rss>";
    }
    // Runs one check to its end and returns how many downloads it added. With force the due times
    // are ignored, but disabled feeds stay out.
    int Check(bool force = false) { return BlockOn(RssService::CheckDueFeedsAsync(Manager.get(), force)); }

    // Before the server, whose threads may still be serving it while the fixture ends.
    QByteArray Body;
    FaultHttpServer Server;
};

TEST_F(RssCheck, AMatchDownloadsOnceIntoItsRulesFolderAndCategory)
{
    const QString show = Server.Url(S("/files/show.bin"));
    // The second title fits none of the rules below. The third fits but has a file address, which
    // is not added.
    ServeFeed(Server, "/feed", Feed({{"Show 2024 Part 1", show.toUtf8()},
                                     {"Other 2023", "http://127.0.0.1:9/other"},
                                     {"Show 2024 local", "file:///etc/passwd"}}));
    const QString tv = Env.MakeDir(S("TV"));
    Settings.Categories = QList<DownloadCategory>{{S("Series"), tv}};
    AddFeed(Server.Url(S("/feed")), S("f1"));
    AddRule("nothing-matches");
    // Both this rule and the next fit the first article; the earlier one wins, so the item ends up
    // in Series and not in Later. It has no folder of its own, so the category's folder is used.
    AddRule("show 2024", "Series");
    AddRule("2024", "Later", Env.MakeDir(S("Later")));
    auto& m = Make(true);

    EXPECT_EQ(Check(), 1);
    ASSERT_EQ(m.Items().size(), 1);
    const DownloadItemPtr item = m.Items()[0];
    EXPECT_EQ(item->Record.Folder, tv);
    EXPECT_EQ(item->Record.Category, S("Series"));
    ASSERT_TRUE(Ends(item));
    EXPECT_EQ(item->Status(), DownloadStatus::Completed) << item->Record.Error.value_or(QString()).toStdString();
    EXPECT_EQ(Sha256OfFile(tv + S("/show.bin")), Sha256Of(Body));

    // Remembered and saved: only the added link, with the feed's check time.
    EXPECT_EQ(Settings.RssSeenLinks, QStringList{show});
    EXPECT_EQ(Settings.RssFeeds->at(0).LastCheckedUtc, Clock.Utc);
    // Read back from disk, to show that the check saved its results and did not only change them
    // in memory.
    const AppSettings saved = AppPaths::LoadSettings();
    EXPECT_EQ(saved.RssSeenLinks, QStringList{show});
    EXPECT_EQ(saved.RssFeeds->at(0).LastCheckedUtc, Clock.Utc);

    // Checked again, also forced and after a restart: the seen link is not added twice.
    Clock.Utc.Ticks += 31 * TicksPerMinute;
    EXPECT_EQ(Check(), 0);
    // The check just before reset the feed's time, so without force this one would not fetch at
    // all.
    EXPECT_EQ(Check(true), 0);
    EXPECT_EQ(m.Items().size(), 1);
    // One request per check: the zeros above come from the remembered link and not from a feed
    // that was skipped.
    EXPECT_EQ(Server.RequestsTo("/feed").size(), 3);
}

TEST_F(RssCheck, DueTimesFollowTheInjectedClockAndFailuresAreRetried)
{
    ServeFeed(Server, "/feed", Feed({}));
    Server.Route("/down", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(503, "Unavailable", {{"Content-Length", "0"}});
    });
    auto& fresh = AddFeed(Server.Url(S("/feed")), S("fresh"));
    // The interval asks for one minute and four have passed, yet the feed is not due because of
    // the five-minute minimum.
    fresh.RefreshMinutes = 1;
    fresh.LastCheckedUtc = {Clock.Utc.Ticks - 4 * TicksPerMinute, DateTimeKind::Utc};
    AddFeed(Server.Url(S("/down")), S("down"));
    // Shares its address with the first feed, so an unwanted fetch would raise the request count
    // of /feed.
    AddFeed(Server.Url(S("/feed")), S("off")).Enabled = false;
    AddRule("x");
    Make(true);

    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(Server.RequestsTo("/feed").size(), 0);
    EXPECT_EQ(Server.RequestsTo("/down").size(), 1);
    // A failed fetch leaves the check time unset, which is why the feed is due again at the next
    // check.
    EXPECT_TRUE(Settings.RssFeeds->at(1).LastCheckedUtc.IsNever());

    // A minute later the fresh feed is due (five minutes since its check); the failed one is tried again.
    Clock.Utc.Ticks += TicksPerMinute;
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(Server.RequestsTo("/feed").size(), 1);
    EXPECT_EQ(Server.RequestsTo("/down").size(), 2);
    EXPECT_EQ(Settings.RssFeeds->at(0).LastCheckedUtc, Clock.Utc);
    // Forced: every enabled feed, never the disabled one.
    EXPECT_EQ(Check(true), 0);
    EXPECT_EQ(Server.RequestsTo("/feed").size(), 2);
}

TEST_F(RssCheck, TheNewest2000SeenLinksAreKept)
{
    QStringList old;
    // 2149 old links and the one added below make 2150. The cap of 2000 drops the oldest 150,
    // numbers 0 to 149, so the list then starts at 150.
    for (int i = 0; i < 2149; ++i) old.append(S("http://old.example/%1").arg(i));
    Settings.RssSeenLinks = old;
    const QString show = Server.Url(S("/files/show.bin"));
    // The second link is old link 5 with scheme and host in capitals. It has to be recognised
    // although number 5 is among those the cap drops in this very check.
    ServeFeed(Server, "/feed", Feed({{"Show", show.toUtf8()}, {"Old", "HTTP://OLD.EXAMPLE/5"}}));
    AddFeed(Server.Url(S("/feed")), S("f"));
    // An empty condition fits any title, so here the links alone decide what is added.
    AddRule("");
    Make(true);

    EXPECT_EQ(Check(), 1);
    ASSERT_EQ(Settings.RssSeenLinks->size(), 2000);
    EXPECT_EQ(Settings.RssSeenLinks->first(), S("http://old.example/150"));
    EXPECT_EQ(Settings.RssSeenLinks->last(), show);
    EXPECT_EQ(AppPaths::LoadSettings().RssSeenLinks->size(), 2000);
}

TEST_F(RssCheck, ALinkTheListHoldsIsNeverAddedAgainWhateverTheCapDropped)
{
    const QString show = Server.Url(S("/files/show.bin"));
    ServeFeed(Server, "/feed", Feed({{"Show", show.toUtf8()}}));
    ServeFeed(Server, "/other", Feed({{"Show again", show.toUtf8()}}));
    AddFeed(Server.Url(S("/feed")), S("f"));
    AddRule("show");
    auto& m = Make(true);
    EXPECT_EQ(Check(), 1);
    ASSERT_EQ(m.Items().size(), 1);

    // The cap has pushed the link out of the remembered ones; another feed carries it too.
    QStringList others;
    // Exactly as many as the memory holds, and none is the download's link, so only the manager's
    // own list can still recognise it.
    for (int i = 0; i < RssService::MaxSeenLinks; ++i) others.append(S("http://old.example/%1").arg(i));
    Settings.RssSeenLinks = others;
    AddFeed(Server.Url(S("/other")), S("g"));
    EXPECT_EQ(Check(true), 0);
    EXPECT_EQ(m.Items().size(), 1);
}

TEST_F(RssCheck, LinksCompareAsTheListStoresThemOnceTheMemoryHasDroppedThem)
{
    // Each form with the link the list stores for it: a form whose stored
    // link an earlier row already has is the same file and is added once.
    struct Form {
        const char* Name;
        QByteArray Link;
        const char* Stored;
    };
    // Ten forms give six stored links. A space becomes %20, escapes are put in upper case, and the
    // invalid byte FF is read as the replacement character, whose UTF-8 form is EF BF BD. Scheme
    // and host ignore case while path and query keep it, so the last form equals "other query
    // case" but not "path case".
    const QList<Form> forms{
        {"space", "http://files.example/a b.mkv", "http://files.example/a%20b.mkv"},
        {"space encoded", "http://files.example/a%20b.mkv", "http://files.example/a%20b.mkv"},
        {"accents", "http://files.example/\xC3\xA9t\xC3\xA9.mkv", "http://files.example/%C3%A9t%C3%A9.mkv"},
        {"accents in lower-case escapes", "http://files.example/%c3%a9t%c3%a9.mkv",
         "http://files.example/%C3%A9t%C3%A9.mkv"},
        {"invalid UTF-8", "http://files.example/bad\xFF.mkv", "http://files.example/bad%EF%BF%BD.mkv"},
        {"invalid UTF-8 as replaced", "http://files.example/bad%EF%BF%BD.mkv", "http://files.example/bad%EF%BF%BD.mkv"},
        {"query case", "http://files.example/Case?id=AbC", "http://files.example/Case?id=AbC"},
        {"other query case", "http://files.example/Case?id=abc", "http://files.example/Case?id=abc"},
        {"path case", "http://files.example/case?id=abc", "http://files.example/case?id=abc"},
        {"scheme and host case", "HTTP://FILES.Example/Case?id=abc", "http://files.example/Case?id=abc"},
    };
    // Enough later items to push every form out of the seen-link memory.
    QList<std::pair<QByteArray, QByteArray>> items;
    // The forms come first, so they are the oldest in memory and the fillers that follow push them
    // out.
    for (const Form& f : forms) items.append({f.Name, f.Link});
    for (int i = 0; i < RssService::MaxSeenLinks; ++i)
        items.append({"Filler " + QByteArray::number(i), "http://files.example/filler/" + QByteArray::number(i)});
    ServeFeed(Server, "/feed", Feed(items));
    AddFeed(Server.Url(S("/feed")), S("f"));
    AddRule("");
    Settings.UseYtDlp = false;
    auto& m = Make();

    // The distinct stored links in the order of first appearance, which is the order the downloads
    // are expected in.
    QStringList stored;
    for (const Form& f : forms)
        if (!stored.contains(S(f.Stored))) stored.append(S(f.Stored));
    EXPECT_EQ(Check(), stored.size() + RssService::MaxSeenLinks);
    QStringList added;
    for (const DownloadItemPtr& item : m.Items())
        if (!item->Record.Url->contains(S("/filler/"))) added.append(*item->Record.Url);
    // Joined into one text, so a mismatch prints both lists in full.
    EXPECT_EQ(added.join(u'\n').toStdString(), stored.join(u'\n').toStdString());
    // The memory is full and its oldest entry is a filler. As it is kept from oldest to newest, no
    // form is left in it.
    ASSERT_EQ(Settings.RssSeenLinks->size(), RssService::MaxSeenLinks);
    EXPECT_TRUE(Settings.RssSeenLinks->first().contains(S("/filler/")));

    // Only the list remembers the forms now; nothing comes again.
    const qsizetype before = m.Items().size();
    EXPECT_EQ(Check(true), 0);
    EXPECT_EQ(m.Items().size(), before);
}

TEST_F(RssCheck, ARulesPatternIsCompiledOncePerCheckNotPerArticle)
{
    QList<std::pair<QByteArray, QByteArray>> items;
    for (int i = 0; i < 500; ++i) items.append({"Item " + QByteArray::number(i), "http://127.0.0.1:9/" + QByteArray::number(i)});
    ServeFeed(Server, "/feed", Feed(items));
    AddFeed(Server.Url(S("/feed")), S("f"));
    RssRule& rule = AddRule("^never");
    rule.UseRegex = true;
    // The second pattern is counted too, although the first one fits no title.
    rule.MustNotContain = S("x+y");
    Make(true);
    // The counter is static and earlier tests have raised it, so only the difference says
    // anything.
    const int before = RssService::PatternsCompiled();
    EXPECT_EQ(Check(), 0);
    // Two patterns for 500 articles; compiling per article would give at least 500.
    EXPECT_EQ(RssService::PatternsCompiled() - before, 2);
}

TEST_F(RssCheck, OneCheckAtATimeAndNoneAddsOnceShutDownBegins)
{
    // Holds the response back from its first byte, so the check stays in the middle of its fetch
    // until the gate opens.
    FaultGate gate(Server, 0);
    const QString show = Server.Url(S("/files/show.bin"));
    const QByteArray body = Feed({{"Show", show.toUtf8()}});
    Server.Route("/held", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.Ranges = false;
        o.Gate = &gate;
        ServeBytes(r, c, body, o);
    });
    AddFeed(Server.Url(S("/held")), S("held"));
    AddRule("show");
    auto& m = Make(true);

    auto first = RssService::CheckDueFeedsAsync(&m, false);
    // Without this wait the second check could start before the first has asked for the feed.
    ASSERT_TRUE(gate.WaitReached());
    EXPECT_TRUE(RssService::Busy());
    // Returns at once with nothing added, even when forced, and the count below shows that it sent
    // no request.
    EXPECT_EQ(Check(true), 0);
    EXPECT_EQ(Server.RequestsTo("/held").size(), 1);

    // The order matters: shutdown finishes while the feed is still held, and only then does the
    // matching article arrive.
    BlockOn(m.ShutdownAsync());
    gate.Open();
    EXPECT_EQ(BlockOn(std::move(first)), 0);
    EXPECT_FALSE(RssService::Busy());
    EXPECT_TRUE(m.Items().isEmpty());
    // The link was not added, so it must not be remembered as seen either.
    EXPECT_TRUE(Settings.RssSeenLinks->isEmpty());
}

} // namespace
} // namespace Tarnfetch::Testing
