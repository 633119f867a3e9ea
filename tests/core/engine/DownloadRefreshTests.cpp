// A new link for a stalled HTTP download: keeping or dropping its partial data.

#include "ManagerTestKit.h"

#include "core/engine/http/HttpDownloader.h"
#include "core/engine/http/ProbeResult.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/L.h"
#include "support/FaultHttpServer.h"

#include <QFileInfo>
#include <QUrl>
#include <gtest/gtest.h>

namespace Tarnfetch::Testing {
namespace {

// Drives the manager's link refresh for a paused HTTP download and checks what survives it: part
// file, byte counts, segments, file name, cookies and status. Stalled plants a quarter-done
// download, Link plays what the user typed and Probe plays what the server answered; the tests
// vary these and hand them to ApplyRefreshedHttpLink, whose last argument asks to keep the partial
// data or to start over. One test replaces the planted probe with a real one against two loopback
// servers. The fixture's Settings and Manager are shared by the helpers and the test body, so the
// order in which they are set up matters.
QString S(const char* s) { return QString::fromUtf8(s); }

// The helpers' defaults agree on size and modification instant, so a test that wants a mismatch
// changes just that value, such as the tag.
class DownloadRefreshConcurrency : public ManagerTest {
protected:
    // A paused resumable download of 4 MiB with 1 MiB done in its part file.
    DownloadItemPtr Stalled(const char* etag, const QString& url = S("https://old.example.org/f"))
    {
        // A test that needs a special manager must make it before calling this. Later calls reuse
        // the manager, so several downloads can share one.
        if (!Manager) Make();
        const auto item = Add(url, false, S("f.bin"));
        {
            // The item already belongs to a live manager, so its record is edited under the item's
            // lock.
            std::lock_guard guard(item->Lock);
            DownloadRecord& r = item->Record;
            r.TotalSize = 4 * 1024 * 1024;
            r.Resumable = true;
            r.HttpETag = S(etag);
            // The ticks are a clock reading at an offset of 60 minutes, so the instant meant is
            // one hour earlier in UTC than the ticks alone suggest. Probe subtracts the same hour.
            r.HttpLastModifiedUtc = DateTimeOffset{DateTime::FromUnixMilliseconds(1'600'000'000'000).Ticks, 60};
            r.Cookies = S("old=1");
            Segment s;
            s.Start = 0;
            // End is inclusive: 4 MiB gives 4194303. With 1048576 bytes done, 3 MiB are left to
            // fetch.
            s.End = r.TotalSize - 1;
            s.Done = 1024 * 1024;
            r.Segments = QList<Segment>{s};
        }
        // Progress lives in the segment's Done, in this counter and in the part file's length.
        // They start out equal, so kept or dropped data can be checked in each place.
        item->Downloaded.store(1024 * 1024);
        QFile part(TemporaryStorage::PartPath(item->Record));
        EXPECT_TRUE(part.open(QIODevice::WriteOnly));
        part.write(QByteArray(1024 * 1024, 'x'));
        return item;
    }

    // By default the answer matches Stalled in size, range support and modification time, while
    // the final link and the file name differ from the stored ones.
    ProbeResult Probe(const char* etag, qint64 offsetMinutes = 0)
    {
        ProbeResult p;
        p.FinalUrl = S("https://new.example.org/f?sig=2");
        p.FileName = S("other.bin");
        p.ETag = S(etag);
        p.TotalSize = 4 * 1024 * 1024;
        p.Resumable = true;
        // The same instant written at another offset.
        const qint64 utc = DateTime::FromUnixMilliseconds(1'600'000'000'000).Ticks - 60 * TicksPerMinute;
        // With offsetMinutes 120 the clock reading is one hour ahead of Stalled's reading at
        // offset 60, yet both name one instant. Comparing raw ticks would see a difference.
        p.LastModified = DateTimeOffset{utc + offsetMinutes * TicksPerMinute, qint32(offsetMinutes)};
        return p;
    }

    // The blank cookies and the spaces around the referrer exercise trimming: blank text counts as
    // no cookie typed, and the referrer must be stored without its spaces.
    LinkRequest Link(const char* cookies = "  ")
    {
        LinkRequest l;
        l.Url = S("https://new.example.org/f");
        l.Referrer = S(" https://page.example.org/ ");
        l.Cookies = S(cookies);
        return l;
    }
};

// In HTTP a weak tag (W/) does not promise identical bytes, so equal weak tags are paired here
// with equal modification times, written at offsets 60 and 120.
TEST_F(DownloadRefreshConcurrency, WeakTagWithTheSameModificationTimeKeepsThePartialData)
{
    const auto item = Stalled("W/\"a\"");
    const ProbeResult probe = Probe("W/\"a\"", 120);
    ASSERT_TRUE(Manager->CanKeepHttpPartial(item, &probe));
    // With no download allowed to run, the item stays queued and no transfer can change the record
    // before the checks below.
    Settings.MaxActive = 0;
    Manager->ApplyRefreshedHttpLink(item, Link(), probe, true);
    EXPECT_EQ(item->Record.Url, S("https://new.example.org/f?sig=2"));
    EXPECT_EQ(QUrl(item->Record.Url.value_or(QString())).host(), S("new.example.org"));
    EXPECT_EQ(item->Record.Referrer, S("https://page.example.org/"));
    EXPECT_FALSE(item->Record.Cookies.has_value());  // given for old.example.org only
    EXPECT_EQ(item->Record.Segments->at(0).Done, 1024 * 1024);
    EXPECT_EQ(item->Downloaded.load(), 1024 * 1024);
    EXPECT_EQ(item->Record.FileName, S("f.bin"));
    EXPECT_EQ(item->Status(), DownloadStatus::Queued);
    EXPECT_TRUE(QFileInfo::exists(TemporaryStorage::PartPath(item->Record)));
}

// An origin is scheme, host and port together. With a blank cookie box the stored cookie survives
// only if the old and the final link share all three; a typed cookie replaces it and belongs to
// the typed link's origin.
TEST_F(DownloadRefreshConcurrency, CookiesStayWithTheOriginTheyWereGivenFor)
{
    struct Case {
        const char* old;      // the download's link, holding the cookie "old=1"
        const char* typed;    // the new link
        const char* cookies;  // typed with it
        const char* final;    // where the probe ended
        const char* url;      // the link kept
        const char* kept;     // the cookies kept, or null
    };
    // The 8443 and http rows lose old=1 although the host is unchanged. When a typed cookie meets
    // a redirect to another host, the typed link is kept instead of the final one, so new=2 is not
    // tied to cdn.example.net. In the last row the final link is kept with its cookie: host names
    // ignore case and 443 is the https default port, so the origin is the same.
    const Case cases[] = {
        {"https://old.example.org/f", "https://new.example.org/f", "", "https://new.example.org/f?sig=2",
         "https://new.example.org/f?sig=2", nullptr},
        {"https://old.example.org/f", "https://old.example.org/g", "", "https://old.example.org/g?sig=2",
         "https://old.example.org/g?sig=2", "old=1"},
        {"https://old.example.org/f", "https://old.example.org/g", " ", "https://cdn.example.net/g",
         "https://cdn.example.net/g", nullptr},
        {"https://old.example.org/f", "https://old.example.org/g", "", "https://old.example.org:8443/g",
         "https://old.example.org:8443/g", nullptr},
        {"https://old.example.org/f", "https://old.example.org/g", "", "http://old.example.org/g",
         "http://old.example.org/g", nullptr},
        {"https://old.example.org/f", "https://new.example.org/f", "new=2", "https://cdn.example.net/x",
         "https://new.example.org/f", "new=2"},
        {"https://old.example.org/f", "https://new.example.org/f", "new=2", "https://NEW.example.org:443/f?sig=2",
         "https://NEW.example.org:443/f?sig=2", "new=2"},
    };
    Settings.MaxActive = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " -> " + c.final);
        const auto item = Stalled("\"a\"", S(c.old));
        ProbeResult probe = Probe("\"a\"");
        probe.FinalUrl = S(c.final);
        LinkRequest link = Link(c.cookies);
        link.Url = S(c.typed);
        Manager->ApplyRefreshedHttpLink(item, link, probe, false);
        EXPECT_EQ(item->Record.Url, S(c.url));
        EXPECT_EQ(item->Record.Cookies, c.kept ? Text(S(c.kept)) : Text());
    }
}

// The real client and engine: a refreshed link whose host redirects to
// another host. Every request the two servers saw is checked for cookies.
TEST_F(DownloadRefreshConcurrency, NoCookieReachesAHostItWasNotGivenFor)
{
    const QByteArray body = PatternBytes(256 * 1024);
    // Two loopback addresses count as two hosts, so the redirect crosses a cookie boundary without
    // leaving the machine.
    FaultHttpServer typedHost("127.0.0.1");
    FaultHttpServer finalHost("127.0.0.2");
    const QByteArray target = finalHost.Url(S("/f.bin")).toUtf8();
    typedHost.Route("/f", [&](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(302, "Found", {{"Location", target}, {"Content-Length", "0"}});
    });
    finalHost.Route("/f.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ETag = "\"e\"";
        ServeBytes(r, c, body, o);
    });
    // These settings and Make(true) must come before Stalled, which would otherwise build a
    // default manager.
    Settings.SmartConnections = false;
    Settings.Connections = 2;
    Make(true);

    const auto run = [&](const DownloadItemPtr& item, const char* cookies) {
        LinkRequest link = Link(cookies);
        link.Url = typedHost.Url(S("/f"));
        // The probe carries only the trimmed box text, so a blank box sends an empty cookie string
        // and not the stored old=1.
        const WebRequest request(link.Url.value_or(QString()), QString(), QString(cookies).trimmed(), QString());
        const ProbeResult probe = HttpDownloader::ProbeAsync(Manager->Engine().Client, request, {});
        EXPECT_EQ(QUrl(probe.FinalUrl).host(), S("127.0.0.2"));
        // The partial data is given up because it cannot fit: the record claims 4 MiB and tag "a",
        // while the server holds 256 KiB with tag "e".
        Manager->ApplyRefreshedHttpLink(item, link, probe, false);
        EXPECT_TRUE(WaitUntil([&] { return item->Status() == DownloadStatus::Completed; }))
            << item->Record.Error.value_or(QString()).toStdString();
        Ends(item);
    };
    // Blank box: the old cookie was given for another host and goes nowhere.
    const auto first = Stalled("\"a\"", S("https://old.example.org/f"));
    run(first, "  ");
    // Typed cookie: only the typed host gets it, never the host it redirects to.
    const auto second = Stalled("\"a\"", S("https://old.example.org/g"));
    run(second, "new=2");

    for (const RecordedRequest& r : finalHost.Requests())
        EXPECT_FALSE(r.Header("Cookie").has_value()) << r.Head.toStdString();
    const auto typed = typedHost.Requests();
    ASSERT_FALSE(typed.isEmpty());
    // The first run's probe arrives here without a cookie, so the value is checked only where one
    // is present.
    for (const RecordedRequest& r : typed) {
        const auto cookie = r.Header("Cookie");
        if (cookie) {
            EXPECT_EQ(*cookie, "new=2");
        }
        EXPECT_FALSE(r.Head.contains("old=1"));
    }
    // The last request belongs to the second run. Without this check the loops above would also
    // pass if cookies were never sent.
    EXPECT_TRUE(typed.last().Header("Cookie") == QByteArray("new=2"));
}

// The probe's default time equals the stored one, so the strong tags are the only validators that
// differ, and they decide.
TEST_F(DownloadRefreshConcurrency, DifferentStrongTagsAreRefusedEvenWithTheSameTime)
{
    const auto item = Stalled("\"a\"");
    const ProbeResult probe = Probe("\"b\"");
    EXPECT_FALSE(Manager->CanKeepHttpPartial(item, &probe));
    try {
        // Asking to keep the data makes the manager verify the match itself and throw, even if the
        // caller skipped CanKeepHttpPartial. The checks after the catch show that a refusal leaves
        // link and status unchanged.
        Manager->ApplyRefreshedHttpLink(item, Link(), probe, true);
        ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.Message(), L::T(S("The new link could not be verified as the same resumable file.")));
    }
    EXPECT_EQ(item->Record.Url, S("https://old.example.org/f"));
    EXPECT_EQ(item->Status(), DownloadStatus::Paused);
}

TEST_F(DownloadRefreshConcurrency, StartingOverDropsThePartFileAndSplitsOnlyAKnownSize)
{
    const auto item = Stalled("\"a\"");
    ProbeResult probe = Probe("\"a\"");
    // An unknown size cannot be split: an inclusive end of size - 1 would be -2. The record must
    // therefore end up with no segment list.
    probe.TotalSize = -1;
    probe.Resumable = false;
    Settings.MaxActive = 0;
    // The path is derived from the record, which the refresh rewrites, so it is taken beforehand.
    const QString part = TemporaryStorage::PartPath(item->Record);
    Manager->ApplyRefreshedHttpLink(item, Link("new=2"), probe, false);
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_FALSE(item->Record.Resumable);
    EXPECT_FALSE(item->Record.Segments.has_value());
    EXPECT_EQ(item->Downloaded.load(), 0);
    EXPECT_EQ(item->Record.Cookies, S("new=2"));

    // The first refresh left the item queued; pausing returns it to the state Stalled builds
    // before a probe with a known size is applied.
    Manager->Pause(item);
    Manager->ApplyRefreshedHttpLink(item, Link(), Probe("\"a\""), false);
    ASSERT_TRUE(item->Record.Segments.has_value());
    EXPECT_EQ(item->Record.Segments->size(), 4);  // 8 connections, 1 MiB each at least
}

TEST_F(DownloadRefreshConcurrency, RunningOrCompletedDownloadsCannotRefresh)
{
    const auto item = Stalled("\"a\"");
    // Tag, size and time still match and starting over is allowed, so the completed status alone
    // causes the refusal.
    item->SetStatus(DownloadStatus::Completed);
    const QString message = L::T(S("This download cannot refresh its link right now."));
    try {
        Manager->ApplyRefreshedHttpLink(item, Link(), Probe("\"a\""), false);
        ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.Message(), message);
    }
    EXPECT_FALSE(Manager->CanKeepHttpPartial(item, nullptr));
}

} // namespace
} // namespace Tarnfetch::Testing
