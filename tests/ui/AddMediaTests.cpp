// The add dialog with the real yt-dlp from the fake release: a video page
// before and after the tools arrive, a feed read as a playlist in batches,
// and a playlist expanded when a batch is submitted.

#include "AddDialogKit.h"

#include "core/media/MediaTestKit.h"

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

} // namespace
} // namespace Tarnfetch::Testing
