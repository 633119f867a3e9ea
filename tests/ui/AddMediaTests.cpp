// The add dialog with the real yt-dlp from the fake release: a video page
// before and after the tools arrive, a feed read as a playlist in batches,
// a playlist expanded when a batch is submitted, and a page that refuses the
// browser's cookies.

#include "AddDialogKit.h"

#include "core/media/MediaTestKit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

namespace Tarnfetch::Testing {
namespace {

class AddMediaTest : public AddDialogTest {
protected:
    void SetUp() override
    {
        MediaTools::ResetForTesting();
        const QByteArray base = Pages.Server.Base().toUtf8();
        const QByteArray feed = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>My feed</title><link>" +
                                base + "/</link>\n<item><title>One</title><guid>one</guid><enclosure url=\"" + base +
                                "/audio.m4a\" type=\"audio/mp4\" length=\"1\"/></item>\n<item><title>Two</title><guid>"
                                "two</guid><enclosure url=\"" +
                                base + "/av.mp4\" type=\"video/mp4\" length=\"1\"/></item>\n</channel></rss>\n";
        // A list page by its path, so the dialog reads it as a playlist.
        Pages.Route("/playlists/feed.xml", [feed](const RecordedRequest& r, FaultConnection& c) {
            ServeOptions o;
            o.ContentType = "application/rss+xml";
            ServeBytes(r, c, feed, o);
        });
    }
    void TearDown() override { MediaTools::ResetForTesting(); }

    static LinkRequest Media(const QString& url, const QString& title)
    {
        LinkRequest r;
        r.Url = url;
        r.Media = true;
        r.Title = title;
        return r;
    }

    FakeRelease Release;
    MediaPages Pages;
};

TEST_F(AddMediaTest, VideoPageFeedAndExpansion)
{
    auto& d = Show({Media(Pages.Url("/page.mpd"), QStringLiteral("A page"))});
    BlockOn(d.ProbeAsync());
    EXPECT_EQ(Info(d), QStringLiteral("A page|Video page: getting video tools..."));
    EXPECT_EQ(d.InfoIconPath(), Icons::Video);
    EXPECT_FALSE(d.MediaOptions->isHidden());

    // The tools arrive the users' way; the page is read.
    Release.Install(Manager->Engine().Client);
    d.LastProbedLink.reset();
    BlockOn(d.ProbeAsync());
    EXPECT_TRUE(Info(d).startsWith(QStringLiteral("page|Video: "))) << Info(d).toStdString();
    EXPECT_TRUE(Info(d).endsWith(QStringLiteral("120p"))) << Info(d).toStdString();
    EXPECT_EQ(d.QualityList->itemData(1).toString(), QStringLiteral("2160"));  // 120 is below 144
    Submit(d);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    ASSERT_TRUE(Outcome);
    EXPECT_TRUE(Outcome->Requests[0].Media);
    EXPECT_EQ(Outcome->Requests[0].UseYtDlp, true);

    // A feed as a playlist: its videos listed, the subfolder named after it.
    const QString feed = Pages.Url("/playlists/feed.xml");
    auto& list = Show({Media(feed, QStringLiteral("Feed"))});
    BlockOn(list.ProbeAsync());
    ASSERT_EQ(list.Playlist->Entries().size(), 2);
    EXPECT_FALSE(list.PlaylistSide->isHidden());
    EXPECT_FALSE(list.Playlist->Loading());
    EXPECT_EQ(Info(list), QStringLiteral("My feed|Playlist: 2 videos"));
    list.Playlist->SetChecked(0, false);
    Submit(list);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    ASSERT_TRUE(Outcome);
    ASSERT_EQ(Outcome->Requests.size(), 1);
    EXPECT_EQ(Outcome->Requests[0].Title, QStringLiteral("Two"));
    EXPECT_TRUE(Outcome->Folder.endsWith(QStringLiteral("/My feed")));

    // In a batch the feed is expanded at submit, beside a plain page.
    auto& batch = Show({Media(feed, QStringLiteral("Feed")), Media(Pages.Url("/page.mpd"), QStringLiteral("A page"))});
    BlockOn(batch.ProbeAsync());
    EXPECT_TRUE(Info(batch).contains(QStringLiteral("Playlists are expanded into their videos (all of them).")));
    Submit(batch);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    ASSERT_TRUE(Outcome);
    QStringList titles;
    for (const LinkRequest& r : Outcome->Requests) titles << r.Title.value_or(QString());
    EXPECT_EQ(titles, (QStringList{"One", "Two", "A page"}));
}

TEST_F(AddMediaTest, ACookieFailureIsReadAgainWithoutTheCookiesAndTheDownloadGoesWithoutThem)
{
    MakeReal();
    Release.Install(Manager->Engine().Client);
    const QByteArray page = ReadWholeFile(MediaPages::Dir() + "/page.mpd");
    const struct {
        const char* Path;
        int Status;  // the answer to a request that carries the cookie
        bool Retried;
    } cases[] = {
        {"/refused/page.mpd", 403, true},   // "HTTP Error 403" points at the cookies
        {"/missing/page.mpd", 404, false},  // nothing points at them: the failure stands
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        const int status = c.Status;
        Pages.Route(c.Path, [page, status](const RecordedRequest& r, FaultConnection& conn) {
            if (r.Header("Cookie")) {
                conn.SendHead(status, "No", {{"Content-Length", "0"}});
                return;
            }
            ServeOptions o;
            o.ContentType = "application/dash+xml";
            ServeBytes(r, conn, page, o);
        });
        const QString link = Pages.Url(c.Path);
        LinkRequest request = Media(link, QStringLiteral("A page"));
        request.Cookies = QStringLiteral("session=stale");
        request.NetscapeCookies = QStringLiteral("127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tstale\n");
        auto& d = Show({request});
        BlockOn(d.ProbeAsync());

        const auto requests = Pages.Server.RequestsTo(c.Path);
        ASSERT_FALSE(requests.isEmpty());
        EXPECT_EQ(requests.first().Header("Cookie"), QByteArray("session=stale"));
        const bool without = std::any_of(requests.begin(), requests.end(),
                                         [](const RecordedRequest& r) { return !r.Header("Cookie"); });
        EXPECT_EQ(without, c.Retried);
        // The probe's cookie file lives only while it runs.
        EXPECT_EQ(QDir(AppPaths::CookiesDir()).entryList({QStringLiteral("probe-*")}, QDir::Files), QStringList());
        if (!c.Retried) {
            EXPECT_TRUE(Info(d).startsWith(QStringLiteral("A page|Could not read the video page: "))) << Info(d).toStdString();
            EXPECT_TRUE(Info(d).contains(QStringLiteral("404"))) << Info(d).toStdString();
            EXPECT_EQ(d.RequestFor(link).Cookies, QStringLiteral("session=stale"));
            d.reject();
            ASSERT_TRUE(WaitUntil([&] { return Closed; }));
            continue;
        }
        EXPECT_TRUE(Info(d).startsWith(QStringLiteral("page|Video: "))) << Info(d).toStdString();
        Submit(d);
        ASSERT_TRUE(WaitUntil([&] { return Closed; }));
        ASSERT_TRUE(Outcome && Outcome->Requests.size() == 1);
        EXPECT_FALSE(Outcome->Requests[0].Cookies.has_value());
        EXPECT_FALSE(Outcome->Requests[0].NetscapeCookies.has_value());
    }
}

TEST_F(AddMediaTest, APlaylistReadEndsAtItsBoundAndAPartialListSaysSo)
{
    // No tools yet and a release host that never answers: the read, the
    // tools' fetch within it, ends at the dialog's bound.
    const QByteArray sums = QByteArray(FakeRelease::YtDlpDir) + "SHA2-256SUMS";
    FaultGate silent(Release.Server, 0);
    Release.Route(sums, [&](const RecordedRequest&, FaultConnection& c) {
        c.CloseAfter();
        c.Hold(silent);
    });
    MediaTools::SetToolSources(Release.Server.Base());
    AddDownloadDialog::Timeouts().Playlist = std::chrono::seconds(1);
    const QString feed = Pages.Url("/playlists/feed.xml");
    auto& d = Show({Media(feed, QStringLiteral("Feed"))});
    QElapsedTimer clock;
    clock.start();
    BlockOn(d.ProbeAsync());
    // The release host's own time-out (30 s) would end the fetch outside the bound.
    EXPECT_LT(clock.elapsed(), 25'000);
    EXPECT_EQ(Info(d), QStringLiteral("Feed|Could not read the playlist: The server timed out."));
    silent.Open();
    d.reject();
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));

    // A yt-dlp that stops after two entries: they are listed, and the list is said to be partial.
    Release.Put(FakeRelease::YtDlpAsset(), FakeRelease::YtDlpBytes());  // publishes its checksum again
    Release.Install(Manager->Engine().Client);
    QFile::remove(MediaTools::YtDlpPath());
    QFile script(MediaTools::YtDlpPath());
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho '{\"id\":\"a\",\"url\":\"https://example.org/a\",\"title\":\"A\"}'\n"
                 "echo '{\"id\":\"b\",\"url\":\"https://example.org/b\",\"title\":\"B\"}'\n"
                 "echo 'ERROR: [list] page 2: HTTP Error 500' >&2\nexit 1\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    AddDownloadDialog::Timeouts() = {};
    auto& list = Show({Media(feed, QStringLiteral("Feed"))});
    BlockOn(list.ProbeAsync());
    EXPECT_EQ(list.Playlist->Entries().size(), 2);
    EXPECT_EQ(Info(list), QStringLiteral("Playlist|Playlist: 2 videos\nOnly part of the list could be read: "
                                         "[list] page 2: HTTP Error 500"));
}

} // namespace
} // namespace Tarnfetch::Testing
