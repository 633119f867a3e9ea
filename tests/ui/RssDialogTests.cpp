// The RSS window over a real manager, with feeds from a server in this
// process: editing feeds and rules, which fetch shows, downloads by hand,
// the rule check, and its screenshots.

#include "UiTestKit.h"

#include "core/engine/WorkerRegistry.h"
#include "core/rss/RssService.h"
#include "support/FaultHttpServer.h"
#include "ui/dialogs/RssDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QListWidget>

namespace Tarnfetch::Testing {
namespace {

// Decodes as UTF-8, so the Vietnamese texts in these tests arrive whole.
QString S(const char* s) { return QString::fromUtf8(s); }

// Titles and links go in as they are, without escaping. A caller that wants an ampersand in a
// title has to write it as an entity, as the download test does.
QByteArray FeedOf(const QList<std::pair<QByteArray, QByteArray>>& items)
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><channel>";
    for (const auto& [title, link] : items) out += "<item><title>" + title + "</title><link>" + link + "</link></item>";
    return out + "</channel></rss>";
}

QStringList Texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out.append(list->item(i)->text());
    return out;
}

// Runs the RSS dialog over a manager and an HTTP server in this process. A test fills Settings if
// it needs to, calls Open, and then works the dialog's own boxes and lists. Serve sets what a feed
// address answers, and a gate can hold that answer back to fix the order of events; StatusBecomes
// and Settle wait for the fetches.
class RssWindow : public ManagerTest {
protected:
    RssWindow()
    {
        // Language and theme are shared by the whole process, so they are set here and put back at
        // the end, whatever a test chose in between.
        L::SetVietnamese(false);
        AppTheme::Apply(QStringLiteral("light"));
        Body = PatternBytes(200 * 1024 + 3, 9);
        // The handler reads Body through the fixture at the time of the request, which is why Body
        // has to outlive the server.
        Server.Route("/files/show.bin", [this](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, Body, {}); });
    }
    ~RssWindow() override
    {
        // The dialog goes first, while the manager it refers to is still there in the base
        // fixture.
        Dialog.reset();
        // Fetches cut short by the test end their threads before the next test.
        WaitUntil([] { return WorkerRegistry::Instance().RunningCount() == 0; });
        // Runs what the ended fetches have posted to this thread, so that it does not run during
        // the next test.
        QCoreApplication::processEvents();
        L::SetVietnamese(false);
        AppTheme::Apply(QStringLiteral("light"));
    }

    RssDialog& Open()
    {
        // Make comes before the dialog, which takes a reference to the manager. Settings the
        // dialog shows from the start, such as the categories, have to be filled in before Open.
        Make(true);
        Dialog = std::make_unique<RssDialog>(*Manager);
        Dialog->show();
        QCoreApplication::processEvents();
        return *Dialog;
    }
    void Serve(const QByteArray& path, const QByteArray& body, FaultGate* gate = nullptr)
    {
        // The body is copied into the handler, but the gate is only pointed to and has to live as
        // long as requests may reach it. Null means the answer is not held.
        Server.Route(path, [body, gate](const RecordedRequest& r, FaultConnection& c) {
            ServeOptions o;
            o.Ranges = false;
            o.ContentType = "application/rss+xml";
            o.Gate = gate;
            ServeBytes(r, c, body, o);
        });
    }
    void AddFeed(const QString& name, const QString& url)
    {
        // Goes through the dialog's boxes and its own method, so a refused address is refused here
        // as well and stays in the box. The dialog must be open.
        Dialog->FeedName->setText(name);
        Dialog->FeedUrl->setText(url);
        Dialog->AddFeed();
    }
    bool StatusBecomes(const QString& text)
    {
        // A status that already reads like this counts too, so a caller needs a text that the step
        // before could not have left there.
        return WaitUntil([&] { return Dialog->StatusText() == text; });
    }
    // Every fetch has ended and what it posted has run.
    void Settle()
    {
        // The count only covers the threads; their results still wait in this thread's queue.
        // Several rounds follow because one event may post another. A failed ASSERT leaves only
        // this helper, and the test goes on.
        ASSERT_TRUE(WaitUntil([] { return WorkerRegistry::Instance().RunningCount() == 0; }));
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    // Before the server, whose threads may still be serving it while the fixture ends.
    QByteArray Body;
    FaultHttpServer Server;
    // Null until a test makes one. The helpers above use it without a check.
    std::unique_ptr<RssDialog> Dialog;
};

TEST_F(RssWindow, FeedsAndRulesAreEditedAndSavedAtOnce)
{
    // The blank category is left out. The two entries of the box are the one for no category, at
    // index 0, and Series, at index 1.
    Settings.Categories = QList<DownloadCategory>{{S("Series"), {}}, {S("  "), {}}};
    auto& d = Open();
    EXPECT_EQ(d.windowTitle(), L::T("RSS Feeds & Auto-Downloader"));
    EXPECT_EQ(d.CategoryBox->count(), 2);

    // An address without a scheme is refused, and its text stays in the box to be corrected.
    AddFeed(S("Ignored"), S("feeds/news"));
    EXPECT_TRUE(Settings.RssFeeds->isEmpty());
    EXPECT_EQ(d.FeedUrl->text(), S("feeds/news"));
    // Blanks around the address are cut, and a feed without a name is listed by its address.
    AddFeed({}, S("  ") + Server.Url(S("/one")) + S(" "));
    AddFeed(S("Local"), S("file:///tmp/feed.xml"));
    EXPECT_EQ(Texts(d.FeedsList), (QStringList{Server.Url(S("/one")), S("Local")}));
    EXPECT_TRUE(d.FeedName->text().isEmpty() && d.FeedUrl->text().isEmpty());
    // Read back from disk, to show that adding a feed saves at once without closing the window.
    EXPECT_EQ(AppPaths::LoadSettings().RssFeeds->size(), 2);
    // Another scheme is kept, and reads as no items.
    d.FeedsList->setCurrentRow(1);
    EXPECT_TRUE(StatusBecomes(L::F("{0} items", 0)));

    // A rule without a required text would match everything, and it is not added.
    d.AddRule();
    EXPECT_TRUE(Settings.RssRules->isEmpty());
    // The text is trimmed and, as no name was given, also serves as the name: the list shows 720p
    // [720p].
    d.MustContain->setText(S(" 720p "));
    d.AddRule();
    d.RuleName->setText(S("Shows"));
    d.MustContain->setText(S("s\\d+e\\d+"));
    d.MustNotContain->setText(S("cam"));
    d.SaveFolder->setText(S(" /srv/tv "));
    d.UseRegex->setChecked(true);
    d.CategoryBox->setCurrentIndex(1);
    d.AddRule();
    EXPECT_EQ(Texts(d.RulesList), (QStringList{S("720p [720p]"), S("Shows [s\\d+e\\d+]")}));
    ASSERT_EQ(Settings.RssRules->size(), 2);
    // A reference into the live settings list, like the second one below; neither may be used once
    // RemoveRule has changed that list.
    const RssRule& first = Settings.RssRules->at(0);
    EXPECT_EQ(first.Name, S("720p"));
    // The category box still stood at index 0 when this rule was added, so the rule has no
    // category.
    EXPECT_FALSE(first.Category.has_value());
    EXPECT_FALSE(first.UseRegex);
    const RssRule& second = Settings.RssRules->at(1);
    EXPECT_EQ(second.Category, S("Series"));
    EXPECT_EQ(second.SaveFolder, S("/srv/tv"));
    EXPECT_EQ(second.MustNotContain, S("cam"));
    EXPECT_TRUE(second.UseRegex);
    // The dialog ties a rule to no single feed; a missing address and an empty one both pass here.
    EXPECT_TRUE(second.FeedUrl.value_or(QString()).isEmpty());
    // The boxes empty; the check box and the category stay.
    EXPECT_TRUE(d.RuleName->text().isEmpty() && d.MustContain->text().isEmpty() && d.SaveFolder->text().isEmpty());
    EXPECT_TRUE(d.UseRegex->isChecked());
    EXPECT_EQ(d.CategoryBox->currentIndex(), 1);

    d.RulesList->setCurrentRow(0);
    d.RemoveRule();
    EXPECT_EQ(Texts(d.RulesList), QStringList{S("Shows [s\\d+e\\d+]")});
    EXPECT_EQ(AppPaths::LoadSettings().RssRules->size(), 1);
    d.RemoveRule();  // nothing selected after the rebuild
    EXPECT_EQ(Settings.RssRules->size(), 1);
}

TEST_F(RssWindow, OnlyTheLatestSelectionsItemsShow)
{
    // The gate holds the answer for the first feed, so that it can be made to arrive after the
    // second one's.
    FaultGate gate(Server, 0);
    Serve("/a", FeedOf({{"A one", "http://h/a1"}}), &gate);
    Serve("/b", FeedOf({{"B one", "http://h/b1"}, {"B two", "http://h/b2"}}));
    Server.Route("/gone", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(404, "Not Found", {{"Content-Length", "0"}});
    });
    auto& d = Open();
    AddFeed(S("A"), Server.Url(S("/a")));
    AddFeed(S("B"), Server.Url(S("/b")));
    AddFeed(S("Gone"), Server.Url(S("/gone")));

    d.FeedsList->setCurrentRow(0);
    EXPECT_EQ(d.StatusText(), L::T("Loading feed..."));
    // Waits until the request has reached the server. Without this the selection could change
    // before the first fetch is really under way, and no late answer would exist to test.
    ASSERT_TRUE(gate.WaitReached());
    d.FeedsList->setCurrentRow(1);
    ASSERT_TRUE(StatusBecomes(L::F("{0} items", 2)));
    // Only now does the first feed answer, with the second already on screen. Settle lets that
    // late answer arrive; without it the checks below could pass before there was anything to
    // drop.
    gate.Open();
    Settle();
    EXPECT_EQ(Texts(d.ItemsList), (QStringList{S("B one"), S("B two")}));
    EXPECT_EQ(d.StatusText(), L::F("{0} items", 2));

    // A failing feed leaves the items before it, with its own message.
    d.ItemsList->setCurrentRow(1);
    // The two items and their count stay as they were; only the status changes to the message of
    // the failed fetch.
    d.FeedsList->setCurrentRow(2);
    ASSERT_TRUE(StatusBecomes(L::F("The server returned HTTP {0} {1}", 404, S("Not Found"))));
    EXPECT_EQ(d.CurrentItems.size(), 2);
    EXPECT_EQ(d.ItemsList->count(), 2);
}

TEST_F(RssWindow, RemovingTheFeedThatLoadsShowsNothingOfIt)
{
    FaultGate gate(Server, 0);
    Serve("/a", FeedOf({{"A one", "http://h/a1"}}), &gate);
    auto& d = Open();
    AddFeed(S("A"), Server.Url(S("/a")));
    d.FeedsList->setCurrentRow(0);
    ASSERT_TRUE(gate.WaitReached());
    // Acts on the selected row, whose fetch is still held at the gate.
    d.RemoveFeed();
    EXPECT_EQ(d.FeedsList->count(), 0);
    EXPECT_TRUE(Settings.RssFeeds->isEmpty());
    gate.Open();
    Settle();
    // The stored items and the visible list are checked apart, since a late answer could fill one
    // and not the other.
    EXPECT_TRUE(d.CurrentItems.isEmpty());
    EXPECT_EQ(d.ItemsList->count(), 0);
    EXPECT_TRUE(d.StatusText().isEmpty());
}

TEST_F(RssWindow, DownloadSelectedAddsWebLinksOnly)
{
    const QByteArray show = Server.Url(S("/files/show.bin")).toUtf8();
    // The title is escaped in the feed and must come out as a plain ampersand in the status. The
    // second link is listed like any other item and refused only when it is to be downloaded.
    Serve("/feed", FeedOf({{"Show &amp; tell", show}, {"Local file", "file:///etc/passwd"}}));
    auto& d = Open();
    AddFeed(S("Feed"), Server.Url(S("/feed")));
    d.FeedsList->setCurrentRow(0);
    ASSERT_TRUE(StatusBecomes(L::F("{0} items", 2)));

    // Nothing selected: nothing happens.
    BlockOn(d.DownloadSelectedAsync());
    EXPECT_EQ(d.StatusText(), L::F("{0} items", 2));
    d.ItemsList->setCurrentRow(1);
    BlockOn(d.DownloadSelectedAsync());
    EXPECT_EQ(d.StatusText(), L::T("Only http, https and magnet links can be added."));
    EXPECT_TRUE(Manager->Items().isEmpty());

    d.ItemsList->setCurrentRow(0);
    BlockOn(d.DownloadSelectedAsync());
    EXPECT_EQ(d.StatusText(), L::F("Added: {0}", S("Show & tell")));
    ASSERT_EQ(Manager->Items().size(), 1);
    const DownloadItemPtr item = Manager->Items()[0];
    // The status above only says that the item was added. The end of the transfer is waited for
    // here, before the status and the file are looked at.
    ASSERT_TRUE(Ends(item));
    EXPECT_EQ(item->Status(), DownloadStatus::Completed) << item->Record.Error.value_or(QString()).toStdString();
    EXPECT_EQ(Sha256OfFile(Downloads + S("/show.bin")), Sha256Of(Body));
    // A manual download is not remembered as taken by a rule.
    EXPECT_TRUE(Settings.RssSeenLinks->isEmpty());
}

TEST_F(RssWindow, AFeedRemovedWhileTheCheckRunsIsNotWrittenBack)
{
    FaultGate gate(Server, 0);
    const QByteArray show = Server.Url(S("/files/show.bin")).toUtf8();
    // This title matches the rule as well. If the removed feed were still used, the check would
    // report two items and not one.
    Serve("/held", FeedOf({{"Show held", "http://127.0.0.1:9/held"}}), &gate);
    Serve("/b", FeedOf({{"Show b", show}}));
    auto& d = Open();
    AddFeed(S("Held"), Server.Url(S("/held")));
    AddFeed(S("B"), Server.Url(S("/b")));
    d.MustContain->setText(S("show"));
    d.AddRule();

    // The task is kept and not waited for: it cannot finish before the gate opens, and blocking on
    // it here would hang the test.
    auto check = d.CheckRulesNowAsync();
    EXPECT_EQ(d.StatusText(), L::T("Checking RSS feeds..."));
    ASSERT_TRUE(gate.WaitReached());
    // A second press while the first runs adds nothing.
    BlockOn(d.CheckRulesNowAsync());
    // The second press ends at once and writes its own result of 0 into the status, while the
    // first check is still running.
    EXPECT_EQ(d.StatusText(), L::F("Done. {0} items added.", 0));

    d.FeedsList->setCurrentRow(0);
    d.RemoveFeed();
    gate.Open();
    // Only the remaining feed counts: its one item is added, and its check time is stored, while
    // the removed feed stays out of the settings in memory and on disk.
    BlockOn(std::move(check));
    EXPECT_EQ(d.StatusText(), L::F("Done. {0} items added.", 1));
    ASSERT_EQ(Settings.RssFeeds->size(), 1);
    EXPECT_EQ(Settings.RssFeeds->at(0).Name, S("B"));
    EXPECT_EQ(Settings.RssFeeds->at(0).LastCheckedUtc, Clock.Utc);
    EXPECT_EQ(AppPaths::LoadSettings().RssFeeds->size(), 1);
    EXPECT_EQ(Manager->Items().size(), 1);
}

TEST_F(RssWindow, ScreenshotsInBothThemesAndLanguages)
{
    Settings.Categories = QList<DownloadCategory>{{S("Phim bộ"), {}}};
    Serve("/feed", FeedOf({{"Tin tức buổi sáng — bản tin đầy đủ về kinh tế, xã hội và thể thao hôm nay", "http://h/1"},
                           {"Ubuntu 24.04 LTS desktop amd64 torrent", "http://h/2"},
                           {"Show S01E02 1080p x265", "http://h/3"}}));
    RssFeed feed;
    feed.Name = S("Báo điện tử — Tin mới nhất");
    feed.Url = Server.Url(S("/feed"));
    Settings.RssFeeds->append(feed);
    RssFeed other;
    // This feed has no name, so its row shows the address. It is never selected here, and so not
    // fetched by a selection.
    other.Url = S("https://example.com/releases.atom");
    Settings.RssFeeds->append(other);
    RssRule rule;
    rule.Name = S("Phim 1080p");
    rule.MustContain = S("1080p, x265");
    Settings.RssRules->append(rule);
    Make(true);
    const QString dir = QStringLiteral(TARNFETCH_SCREENSHOTS_DIR);
    QDir().mkpath(dir);
    for (const char* theme : {"light", "dark"}) {
        const bool dark = QByteArray(theme) == "dark";
        // Theme and language are set before each dialog is built, so each of the four pictures
        // comes from a fresh window and not from one that was switched over.
        AppTheme::Apply(QString::fromLatin1(theme));
        for (bool vi : {false, true}) {
            L::SetVietnamese(vi);
            Dialog = std::make_unique<RssDialog>(*Manager);
            Dialog->show();
            Dialog->FeedsList->setCurrentRow(0);
            // Waiting for the count puts the loaded items into the picture, not the loading
            // message.
            ASSERT_TRUE(StatusBecomes(L::F("{0} items", 3)));
            Dialog->ItemsList->setCurrentRow(2);
            QCoreApplication::processEvents();
            const QImage img = Dialog->grab().toImage();
            EXPECT_TRUE(img.save(dir + QStringLiteral("/rss-%1-%2.png").arg(theme, vi ? "vi" : "en")));
            // The image is measured in device pixels. The size, and the widget positions used as
            // pixel positions below, agree with it only at a scale of 1.
            EXPECT_EQ(img.size(), QSize(960, 640));
            // Gives the colour as upper-case #RRGGBB, the form of both expected values.
            const auto at = [&](const QPoint& p) { return QColor(img.pixel(p)).name().toUpper(); };
            // The window, the inside of a list (transparent over it) and the list's outline.
            const QString bg = dark ? S("#0E1116") : S("#EFF1F5");
            EXPECT_EQ(at({4, 4}), bg) << theme;
            QWidget* outline = Dialog->RulesList->parentWidget();
            // Half way across and 8 pixels above the bottom edge, in the empty part of the list
            // below its single rule, so that no text is hit.
            const QPoint inside = outline->mapTo(Dialog.get(), QPoint(outline->width() / 2, outline->height() - 8));
            EXPECT_EQ(at(inside), bg) << theme;
            const QPoint edge = outline->mapTo(Dialog.get(), QPoint(0, outline->height() / 2));
            EXPECT_EQ(at(edge), AppTheme::Current().Border.name().toUpper()) << theme;
            // Every button and the check box show their whole text.
            for (auto* b : Dialog->findChildren<FlatButton*>())
                EXPECT_GE(b->width(), b->sizeHint().width()) << b->Label().toStdString();
            EXPECT_GE(Dialog->UseRegex->width(), Dialog->UseRegex->sizeHint().width());
            // The dialog is closed and its fetches settled before the next round changes the
            // language or theme under them.
            Dialog.reset();
            Settle();
        }
    }
}

// These tests need the main window, which owns the sidebar entry and the heartbeat, and not the
// dialog alone.
class RssHeartbeat : public WindowTest {};

TEST_F(RssHeartbeat, TheSidebarEntryOpensTheWindowOverTheMainWindow)
{
    auto& w = Open({});
    FlatButton* entry = nullptr;
    for (auto* b : w.findChildren<FlatButton*>())
        if (b->Label() == L::T("RSS Feeds")) entry = b;
    ASSERT_NE(entry, nullptr);
    entry->click();
    QCoreApplication::processEvents();
    // Found as a child of the main window, which also proves the parent. Once Escape is pressed
    // the child has to disappear, so closing must delete the dialog and not just hide it.
    auto* dialog = w.findChild<RssDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return w.findChild<RssDialog*>() == nullptr; }));
}

TEST_F(RssHeartbeat, TheFirstBeatChecksTheFeedsAndLaterOnesOnlyAfterMoreThanAMinute)
{
    FaultHttpServer server;
    // An empty feed: the check has something to fetch but nothing to download, so the number of
    // requests is all that counts.
    server.Route("/feed", [](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, FeedOf({}), {}); });
    RssFeed feed;
    feed.Url = server.Url(S("/feed"));
    Settings.RssFeeds->append(feed);
    auto& w = Open({});

    // A check that starts holds the busy flag until its fetch has been answered.
    w.OnHeartbeat();
    // The flag is already up when OnHeartbeat returns, so a beat that starts nothing can be told
    // apart at once, without waiting.
    EXPECT_TRUE(RssService::Busy());
    ASSERT_TRUE(WaitUntil([] { return !RssService::Busy(); }));
    EXPECT_EQ(server.RequestsTo("/feed").size(), 1);

    // Due again by the feed's own time, but the heartbeat waits more than 60 s of its clock.
    Clock.Utc.Ticks += 31 * TicksPerMinute;
    // Exactly 60,000 ms is not yet enough, as the limit has to be passed. One more millisecond
    // makes 60,001, and the next beat starts the second check.
    Clock.AdvanceMs(60'000);
    w.OnHeartbeat();
    EXPECT_FALSE(RssService::Busy());
    Clock.AdvanceMs(1);
    w.OnHeartbeat();
    EXPECT_TRUE(RssService::Busy());
    ASSERT_TRUE(WaitUntil([] { return !RssService::Busy(); }));
    EXPECT_EQ(server.RequestsTo("/feed").size(), 2);
}

} // namespace
} // namespace Tarnfetch::Testing
