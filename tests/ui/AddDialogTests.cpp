// The add dialog against real servers: construction, its pure rules, file
// probes, overlapping edits, many links, bad patterns, .torrent files, and
// "Import TXT" through the real picker.

#include "AddDialogKit.h"

#include "core/torrent/TorrentService.h"
#include "ui/common/ScreenFit.h"


#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QListView>
#include <QStringEncoder>

namespace Tarnfetch::Testing {
namespace {

using namespace std::chrono_literals;

// The box's texts in display order, so that a whole list can be compared at once.
QStringList ComboItems(QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
    return out;
}

// The height follows the form, so nothing starts below the fold, and never
// passes the screen's work area with the frame counted. Written against the
// screen the test runs on: on a short one the form may be capped (and scroll)
// from the start.
TEST_F(AddDialogTest, HeightFollowsTheFormWithinTheWorkArea)
{
    auto& d = Show({Request(QStringLiteral("https://h.example/a.zip"))});
    auto* scroll = d.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const QRect work = d.screen()->availableGeometry();
    // A scroll bar has a range above 0 just when the form is taller than its viewport.
    const auto scrolls = [&] { return scroll->verticalScrollBar()->maximum() > 0; };
    // As tall as the work area allows, by the frame known now or by the size limit fitted earlier.
    const auto capped = [&] {
        // The work area's height less the window frame. The dialog's own maximum height may be
        // smaller when it was worked out earlier with another frame size, so the lower of the two
        // counts as the cap.
        const int most = ScreenFit::Available(work, 1, ScreenFit::Decorations(d.frameGeometry().size(), d.size())).height();
        return d.height() >= std::min(most, d.maximumHeight());
    };
    // Whole, or as tall as the work area allows and scrolling; inside it either way.
    const auto fitted = [&] {
        // Layout and resize requests are handled as events, so they are let through before the
        // sizes are read. Scrolling is accepted only at the cap: a form that scrolls in a window
        // with room to grow fails.
        QCoreApplication::processEvents();
        return (!scrolls() || capped()) && work.contains(d.frameGeometry());
    };
    EXPECT_TRUE(WaitUntil(fitted)) << d.frameGeometry().y() << "+" << d.frameGeometry().height();
    const int before = d.height();
    // On a short screen the window may be at its limit already. It cannot grow then, so the next
    // check drops the demand for a greater height.
    const bool cappedAtOpen = scrolls();

    // More rows: the window grows with them, up to the work area.
    d.MediaOptions->show();
    EXPECT_TRUE(WaitUntil([&] { return (d.height() > before || cappedAtOpen) && fitted(); })) << d.height();

    // Content taller than the screen: the whole frame stays in the work area
    // and the form scrolls instead.
    d.ShowInfo(Icons::Magnet, QStringLiteral("tall"), QStringList(80, QStringLiteral("line")).join(u'\n'));
    EXPECT_TRUE(WaitUntil([&] { return scrolls() && capped() && fitted(); }))
        << d.frameGeometry().y() << "+" << d.frameGeometry().height() << " in " << work.height();
    // Taken at the cap, as the marks that the shrinking below is measured against.
    const int tall = d.height(), tallRange = scroll->verticalScrollBar()->maximum();

    // Fewer rows again: it shrinks back, unless what is left still needs the whole height.
    d.ShowInfo(Icons::Magnet, QStringLiteral("short"), QString());
    d.MediaOptions->hide();
    EXPECT_TRUE(WaitUntil([&] {
        // With few rows left the form may still be taller than the viewport on a short screen. The
        // window then rightly keeps its height, and the smaller scroll range is what proves that
        // rows went away.
        const bool stillWanted = scroll->widget()->sizeHint().height() > scroll->viewport()->height();
        return fitted() && scroll->verticalScrollBar()->maximum() < tallRange && (d.height() < tall || stillWanted);
    })) << d.height() << " vs " << tall << ", frame " << d.frameGeometry().y() << "+" << d.frameGeometry().height();
    d.reject();
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
}

TEST_F(AddDialogTest, ConstructionFromHandedOverRequests)
{
    LinkRequest a = Request(QStringLiteral("https://h.example/a.zip"));
    // The same link as a but for the spaces around it. After trimming the two are one, so the box
    // shows a single line, while the title and the taller box still follow the two requests handed
    // over.
    LinkRequest b = Request(QStringLiteral("  https://h.example/a.zip  "));
    b.Referrer = QStringLiteral("https://h.example/page\r\n");
    auto& d = Show({a, b});
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Batch download"));
    EXPECT_EQ(d.LinkBox->toPlainText(), QStringLiteral("https://h.example/a.zip"));
    EXPECT_EQ(d.LinkBox->height(), 160);
    // Of two requests for one link the later one is kept, here b with its referrer. The stored
    // value still has its line break; the box below shows it without.
    EXPECT_EQ(d.RequestsByUrl.Find(QStringLiteral("https://h.example/a.zip"))->Referrer, b.Referrer);
    // Control characters never reach the referrer box.
    EXPECT_EQ(d.ReferrerBox->text(), QStringLiteral("https://h.example/page"));
    EXPECT_FALSE(d.VideoPageMode->isChecked());
    d.reject();
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    // A cancelled dialog closes with no result, which is how the caller tells it from a submitted
    // one.
    EXPECT_FALSE(Outcome);

    // With no requests the dialog takes its plain form: the other title, a box of 92 instead of
    // 160, and the 1080p choice.
    auto& empty = Show();
    EXPECT_EQ(empty.windowTitle(), QStringLiteral("Add download"));
    EXPECT_EQ(empty.LinkBox->height(), 92);
    EXPECT_EQ(empty.ReferrerBox->placeholderText(),
              QStringLiteral("(optional) the page that links the file, for servers that check it"));
    EXPECT_EQ(empty.QualityList->currentText(), QStringLiteral("1080p HD"));
    EXPECT_EQ(ComboItems(empty.QualityList).size(), 9);
    empty.reject();
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));

    // A request with cookies but no referrer changes the hint of the referrer box, not its text,
    // so nothing made up is sent as a referrer. The file name fills the name box and also counts
    // as the probed name, whose extension a typed name can borrow.
    LinkRequest browser = Request(QStringLiteral("https://h.example/v"));
    browser.Cookies = QStringLiteral("sid=1");
    browser.FileName = QStringLiteral("data.pdf");
    auto& fromBrowser = Show({browser});
    EXPECT_EQ(fromBrowser.ReferrerBox->text(), QString());
    EXPECT_EQ(fromBrowser.ReferrerBox->placeholderText(), QStringLiteral("(from the browser, with its cookies)"));
    EXPECT_EQ(fromBrowser.NameBox->text(), QStringLiteral("data.pdf"));
    EXPECT_EQ(fromBrowser.ProbedName, QStringLiteral("data.pdf"));
}

TEST_F(AddDialogTest, KeysSubmitOnlyWithControlAloneAndEscapeCancels)
{
    Server.Route("/k.bin", [](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, PatternBytes(10), {}); });
    auto& d = Show();
    Enter(d, Server.Url(QStringLiteral("/k.bin")));
    d.LinkBox->setFocus();
    // Shift on top of Control must not submit. The single round of events gives a wrong submit the
    // chance to show.
    QTest::keyClick(d.LinkBox, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
    QCoreApplication::processEvents();
    EXPECT_FALSE(Closed);
    d.ProbeTimer.stop();
    // Puts the link back, whatever the key press above left in the box.
    d.LinkBox->setPlainText(Server.Url(QStringLiteral("/k.bin")));
    // The keypad's Enter comes with KeypadModifier set. That flag tells where the key is and must
    // not count as a second modifier.
    QTest::keyClick(d.LinkBox, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    ASSERT_TRUE(Outcome);
    EXPECT_TRUE(Outcome->Start);

    auto& e = Show();
    // The key goes to the dialog itself, not to the link box.
    QTest::keyClick(&e, Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    EXPECT_FALSE(Outcome);
}

TEST_F(AddDialogTest, QualityListRefillsKeepTheChoice)
{
    auto& d = Show();
    // Picks a height that the next list lacks, to see where the choice goes.
    d.QualityList->setCurrentIndex(d.QualityList->findData(QStringLiteral("1440")));
    // Heights found for a video replace the standard ones. 96 gets no entry, and 1440 is gone, so
    // the choice moves to 1080p HD. The best and audio entries stay, whatever the heights.
    d.FillQualities(QList<qint32>{1080, 720, 360, 144, 96});
    EXPECT_EQ(ComboItems(d.QualityList),
              (QStringList{"Best available", "1080p HD", "720p HD", "360p", "144p", "Audio only (M4A)", "Audio only (MP3)"}));
    EXPECT_EQ(d.QualityList->currentText(), QStringLiteral("1080p HD"));
    d.QualityList->setCurrentIndex(d.QualityList->findData(QStringLiteral("mp3")));
    // The audio entries are in the refilled list too, so a choice of MP3 survives although the
    // heights changed.
    d.FillQualities(QList<qint32>{720});
    EXPECT_EQ(d.QualityList->currentData().toString(), QStringLiteral("mp3"));
    d.reject();
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));

    // A saved quality that matches no entry falls back to "best" instead of leaving the list
    // without a choice.
    Settings.MediaQuality = QStringLiteral("abc");
    auto& other = Show();
    EXPECT_EQ(other.QualityList->currentData().toString(), QStringLiteral("best"));
}

TEST_F(AddDialogTest, SubmitBuildsNameTagsCategoryAndFolder)
{
    // The name row is hidden without this setting, and the checks below need it shown.
    Settings.AllowCustomFileName = true;
    DownloadCategory cat;
    cat.Name = QStringLiteral("Work");
    cat.SaveFolder = QDir(Downloads).filePath(QStringLiteral("work"));
    Settings.Categories = QList<DownloadCategory>{cat};
    Server.Route("/b c.tar.gz", [](const RecordedRequest& r, FaultConnection& c) {
        ServeBytes(r, c, PatternBytes(10), {});
    });
    // Collects the dialog's messages in Asked, so that a refused submit can be checked without a
    // user to press the button.
    Answers answers;
    struct Case {
        const char* Name;
        const char* Probed;  // the request's own file name
        const char* Link;
        const char* Expected;
    };
    const QString base = Server.Url(QStringLiteral("/"));
    // A typed name without an extension borrows one: from the probed name if there is one (report
    // + data.pdf gives report.pdf), else from the link's path without its query, last suffix only
    // (c.tar.gz?q=1 gives .gz). "report.final" already has one and stays. An empty name stays
    // empty.
    const Case cases[] = {
        {"report", "data.pdf", "x/d.bin", "report.pdf"},
        {"report.final", "data.pdf", "x/d.bin", "report.final"},
        {"report", nullptr, "b%20c.tar.gz?q=1", "report.gz"},
        {"", nullptr, "b%20c.tar.gz", ""},
    };
    for (const Case& c : cases) {
        LinkRequest r = Request(base + QString::fromUtf8(c.Link));
        if (c.Probed) r.FileName = QString::fromUtf8(c.Probed);
        auto& d = Show({r});
        d.LinkBox->setPlainText(*r.Url);
        d.UpdateNameRowVisibility();
        ASSERT_FALSE(d.NameRow->isHidden()) << c.Name;
        // Sets the probed name by hand, in the state a finished probe would leave, so the cases do
        // not hang on the server's answers.
        d.ProbedName.reset();
        if (c.Probed) d.ProbedName = QString::fromUtf8(c.Probed);
        d.NameBox->setText(QString::fromUtf8(c.Name));
        // Commas and semicolons both separate tags. Spaces are trimmed, the empty piece between
        // ",," is dropped, and "Work" goes as a repeat of "work", since case does not count and
        // the first spelling wins. Three tags remain.
        d.TagsBox->setText(QStringLiteral("work; 1080p,Work ,,backup"));
        // Entry 1 is "Work", the one category set above. Choosing it also puts its folder into the
        // folder box.
        d.CategoryList->setCurrentIndex(1);
        EXPECT_EQ(d.FolderBox->text(), *cat.SaveFolder);
        Submit(d, false);
        ASSERT_TRUE(WaitUntil([&] { return Closed; })) << c.Name;
        ASSERT_TRUE(Outcome) << c.Name;
        EXPECT_EQ(Outcome->FileName.value_or(QStringLiteral("<none>")), QString::fromUtf8(c.Expected)) << c.Name;
        EXPECT_EQ(Outcome->Tags, (QStringList{"work", "1080p", "backup"}));
        EXPECT_EQ(Outcome->Category, QStringLiteral("Work"));
        EXPECT_FALSE(Outcome->Start);
        EXPECT_TRUE(QFileInfo(Outcome->Folder).isDir());  // created with its parents
        ASSERT_EQ(Outcome->Requests.size(), 1);
        EXPECT_FALSE(Outcome->Requests[0].Media);
        EXPECT_EQ(Outcome->Requests[0].UseYtDlp, false);
    }

    // A relative or empty folder is refused and the dialog stays.
    for (const char* folder : {"downloads", "", "   "}) {
        auto& d = Show({Request(base + QStringLiteral("x/d.bin"))});
        d.LinkBox->setPlainText(base + QStringLiteral("x/d.bin"));
        d.FolderBox->setText(QString::fromUtf8(folder));
        Submit(d);
        EXPECT_FALSE(Closed);
        ASSERT_FALSE(answers.Asked.isEmpty());
        EXPECT_TRUE(answers.Asked.last().Message.startsWith(QStringLiteral("The folder is not valid or cannot be created:\n")));
        EXPECT_EQ(answers.Asked.last().Buttons, QStringList{QStringLiteral("OK")});
        d.reject();
        ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    }
}

TEST_F(AddDialogTest, FileProbesShowSizeResumeFailureAndTimeOut)
{
    const QByteArray body = PatternBytes(3000);
    Server.Route("/ranges.bin", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    Server.Route("/noranges.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.Ranges = false;
        ServeBytes(r, c, body, o);
    });
    Server.Route("/nosize.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        // Without ranges a download can be neither split nor resumed, which the info line must
        // say.
        o.Ranges = false;
        // A chunked reply carries no Content-Length, so the size is unknown to the probe.
        o.Chunked = true;
        ServeBytes(r, c, body, o);
    });
    Server.Route("/empty.bin", [&](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(200, "OK", {{"Content-Length", "0"}});
    });
    Server.Route("/gone.bin", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(404, "Not Found", {{"Content-Length", "0"}});
    });
    // This route gives no answer, so the probe can end only by its time limit.
    Server.Route("/stall.bin", [](const RecordedRequest&, FaultConnection& c) { c.Stall(); });
    // Shortened to keep the stalled case quick. The limit is shared by all dialogs, and the
    // fixture puts the default back before and after each test.
    AddDownloadDialog::Timeouts().Probe = 300ms;
    struct Case {
        const char* Path;
        const char* Info;
    };
    // 3000 bytes are shown as 2.93 KB (3000 / 1024). The texts are compared as prefixes, which
    // leaves the wording after the "empty" and "gone" cases open.
    const Case cases[] = {
        {"/ranges.bin", "ranges.bin|Size: 2.93 KB  ·  Multi-connection and resume supported"},
        {"/noranges.bin", "noranges.bin|Size: 2.93 KB  ·  The server does NOT support multi-connection / resume"},
        {"/nosize.bin", "nosize.bin|Size: unknown  ·  The server does NOT support multi-connection / resume"},
        {"/empty.bin", "empty.bin|Size: 0 B  ·  "},
        {"/gone.bin", "|Could not get the file info: "},
        {"/stall.bin", "|Could not get the file info: The server timed out."},
    };
    // One dialog goes through all the cases, so a text left over from the link before would show
    // up as a failure.
    auto& d = Show();
    for (const Case& c : cases) {
        Enter(d, Server.Url(QString::fromUtf8(c.Path)));
        EXPECT_TRUE(Info(d).startsWith(QString::fromUtf8(c.Info))) << c.Path << " " << Info(d).toStdString();
        EXPECT_EQ(d.InfoIconPath(), Icons::KindFile);
        EXPECT_TRUE(d.SideColumn->isHidden());
        EXPECT_FALSE(d.ProbeRunning());
    }
    // What the probe found goes with the request.
    Enter(d, Server.Url(QStringLiteral("/ranges.bin")));
    EXPECT_EQ(d.NameBox->text(), QStringLiteral("ranges.bin"));
    EXPECT_TRUE(d.NameRow->isHidden());  // off without the setting
    Submit(d);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    ASSERT_TRUE(Outcome);
    // Size and resume support come from the probe, so the download can start with them known.
    EXPECT_EQ(Outcome->Requests[0].TotalSize, 3000);
    EXPECT_EQ(Outcome->Requests[0].Resumable, true);
}

TEST_F(AddDialogTest, AnEditOvertakesAStalledProbe)
{
    Settings.AllowCustomFileName = true;
    // Holds the slow reply back until the test has seen the newer probe finish.
    FaultGate gate(Server, 0);
    Server.Route("/slow.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.Gate = &gate;
        ServeBytes(r, c, PatternBytes(100), o);
    });
    Server.Route("/fast.bin", [](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, PatternBytes(5000), {}); });
    auto& d = Show();
    d.LinkBox->setPlainText(Server.Url(QStringLiteral("/slow.bin")));
    d.ProbeTimer.stop();
    bool firstDone = false;
    // Spawned, not awaited, so the test can go on while the probe is stuck. The pointers are
    // parameters because a coroutine's frame keeps those, while captures would go with the
    // temporary lambda.
    UiErrors::Spawn([](AddDownloadDialog* dialog, bool* done) -> QCoro::Task<> {
        co_await dialog->ProbeAsync();
        *done = true;
    }(&d, &firstDone));
    // The repeat below proves something only once the first probe is really running.
    ASSERT_TRUE(WaitUntil([&] { return d.ProbeRunning(); }));
    // Typing the same link again leaves the running probe alone.
    BlockOn(d.ProbeAsync());
    EXPECT_TRUE(d.ProbeRunning());
    d.NameBox->setText(QStringLiteral("typed"));
    EXPECT_TRUE(d.NameEdited);

    // A different link starts a new probe and makes the stuck one stale. 5000 bytes read as 4.88
    // KB.
    Enter(d, Server.Url(QStringLiteral("/fast.bin")));
    EXPECT_EQ(Info(d), QStringLiteral("fast.bin|Size: 4.88 KB  ·  Multi-connection and resume supported"));
    EXPECT_EQ(d.NameBox->text(), QStringLiteral("fast.bin"));  // the typed name went with the old link
    // Now the old reply arrives after the new one has been shown. Waiting for firstDone makes sure
    // the stale run went through to its end, so the unchanged text means that its result was
    // dropped.
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return firstDone; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(Info(d), QStringLiteral("fast.bin|Size: 4.88 KB  ·  Multi-connection and resume supported"));

    // A second line while a probe runs shows the link list.
    FaultGate gate2(Server, 0);
    Server.Route("/slow2.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.Gate = &gate2;
        ServeBytes(r, c, PatternBytes(100), o);
    });
    d.LinkBox->setPlainText(Server.Url(QStringLiteral("/slow2.bin")));
    UiErrors::Spawn(d.ProbeAsync());
    // Waits until the request has come as far as the gate; an edit made earlier could overtake a
    // probe that had not yet reached the server.
    ASSERT_TRUE(gate2.WaitReached());
    Enter(d, Server.Url(QStringLiteral("/slow2.bin")) + u'\n' + Server.Url(QStringLiteral("/fast.bin")));
    EXPECT_EQ(Info(d), QStringLiteral("2 links|Tick the ones to download; filter by type or name on the right."));
    EXPECT_FALSE(d.LinksSide->isHidden());
    EXPECT_FALSE(d.ProbeRunning());
    gate2.Open();
    ASSERT_TRUE(WaitUntil([&] { return Server.Connections() >= 0 && !d.ProbeRunning(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(Info(d).startsWith(QStringLiteral("2 links|")));
}

// A batch of one gets the link list too; the counts' nouns agree with their number and the
// digits are grouped as the language writes them.
TEST_F(AddDialogTest, BatchCountsAgreeWithTheirNumberInBothLanguages)
{
    const QString one = Server.Url(QStringLiteral("/one.bin"));
    // Two ranges of 500 links each make 1,000, the smallest number with a digit separator.
    const QString thousand =
        Server.Url(QStringLiteral("/a[001-500].bin")) + u'\n' + Server.Url(QStringLiteral("/b[001-500].bin"));
    // English changes the noun at 1 and groups digits with a comma. In Vietnamese the noun stays
    // the same and the separator is a dot.
    const struct {
        bool Vietnamese;
        QString Links;
        const char *Title, *Summary;
    } cases[] = {
        {false, one, "1 link", "1 of 1 link will be downloaded"},
        {false, one + u'\n' + Server.Url(QStringLiteral("/two.bin")), "2 links", "2 of 2 links will be downloaded"},
        {false, thousand, "1,000 links", "1,000 of 1,000 links will be downloaded"},
        {true, one, "1 liên kết", "Sẽ tải 1 / 1 liên kết"},
        {true, thousand, "1.000 liên kết", "Sẽ tải 1.000 / 1.000 liên kết"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        // Set before Show(), so the dialog's texts are made in the language under test.
        L::SetVietnamese(c.Vietnamese);
        auto& d = Show({}, true);
        Enter(d, c.Links);
        EXPECT_EQ(d.InfoTitle->text(), QString::fromUtf8(c.Title));
        EXPECT_EQ(d.Links_->SummaryText(), QString::fromUtf8(c.Summary));
        d.reject();
        ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    }
    // The language outlives the dialog; the other tests compare English texts.
    L::SetVietnamese(false);
}

TEST_F(AddDialogTest, FiveHundredLinksChipsFilterAndChosen)
{
    auto& d = Show({}, true);
    // The range gives f001 to f500, and the PDF makes 501 links of two types, hence two chips
    // below.
    Enter(d, Server.Url(QStringLiteral("/f[001-500].bin")) + QStringLiteral("\n") + Server.Url(QStringLiteral("/doc.pdf")));
    EXPECT_EQ(Info(d), QStringLiteral("501 links|Tick the ones to download; filter by type or name on the right."));
    EXPECT_EQ(d.Links_->ShownCount(), 501);
    ASSERT_EQ(d.Links_->Chips().size(), 2);
    EXPECT_EQ(d.Links_->Chips()[0]->text(), QStringLiteral("Programs (500)"));
    EXPECT_FALSE(d.SideColumn->isHidden());
    EXPECT_EQ(d.width(), 1120);

    // The pattern is matched from the start of the name: f490 to f499 fit, ten links, while f049
    // does not.
    d.Links_->FilterBox()->setText(QStringLiteral("f49*"));
    EXPECT_EQ(d.Links_->ShownCount(), 10);
    // Clears just the rows that the filter shows. Without the filter again, 501 - 10 = 491 stay
    // chosen.
    d.Links_->SetAll(false);
    d.Links_->FilterBox()->clear();
    EXPECT_EQ(d.Links_->Chosen().size(), 491);
    // Switching a type's chip off takes its links out of the choice, and the PDF is what remains.
    d.Links_->Chips()[0]->setChecked(false);
    EXPECT_EQ(d.Links_->Chosen(), QStringList{Server.Url(QStringLiteral("/doc.pdf"))});
    // With the chip off this unticks the PDF alone, so nothing is chosen and the submit is
    // refused.
    d.Links_->SetAll(false);
    Answers answers;
    Submit(d);
    EXPECT_FALSE(Closed);
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Message, QStringLiteral("Select at least one link."));
    // The programs come back with the ticks they had before: 500 less the ten cleared through the
    // filter, so 490 go out.
    d.Links_->Chips()[0]->setChecked(true);
    Submit(d);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    ASSERT_TRUE(Outcome);
    EXPECT_EQ(Outcome->Requests.size(), 490);
    EXPECT_TRUE(Outcome->Requests[0].Batch == false);
    // One name cannot serve many files, so none is returned.
    EXPECT_FALSE(Outcome->FileName);
}

TEST_F(AddDialogTest, BadPatternAndInvalidLinks)
{
    Answers answers;
    auto& d = Show();
    // The range goes down from 9 to 1 and is refused before anything is asked of the server. No
    // link counts as probed after it.
    Enter(d, Server.Url(QStringLiteral("/f[9-1].bin")));
    EXPECT_EQ(Info(d), QStringLiteral("Invalid URL pattern|Numeric ranges must ascend and fit in a 32-bit integer."));
    EXPECT_EQ(d.InfoIconPath(), Icons::Link);
    EXPECT_TRUE(d.SideColumn->isHidden());
    EXPECT_TRUE(d.ReferrerRow->isHidden());
    EXPECT_FALSE(d.LastProbedLink);
    // Submitting repeats the pattern's own message in a box and leaves the dialog open.
    Submit(d);
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Message, QStringLiteral("Numeric ranges must ascend and fit in a 32-bit integer."));
    EXPECT_FALSE(Closed);

    Server.Route("/f1.bin", [](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, PatternBytes(10), {}); });
    // A range of one number gives one link, so it is treated like a plain link and probed: [1-1]
    // becomes f1.bin.
    Enter(d, Server.Url(QStringLiteral("/f[1-1].bin")));
    EXPECT_TRUE(Info(d).startsWith(QStringLiteral("f1.bin|Size: 10 B")));
    EXPECT_FALSE(d.ReferrerRow->isHidden());

    Enter(d, QString());
    EXPECT_EQ(Info(d), QStringLiteral("|Paste links or import a TXT file, then tick the files you want to download."));
    Submit(d);
    // A widget has focus only in the active window, which the test window may not be, so the check
    // holds just when it is.
    EXPECT_TRUE(d.LinkBox->hasFocus() || !d.isActiveWindow());
    EXPECT_FALSE(Closed);
}

TEST_F(AddDialogTest, RemoteTorrentListsFilesAndOversizeIsRefused)
{
    // Both files lie under "pack", which becomes the torrent's name. Together they have 60,000
    // bytes, shown as 58.6 KB.
    const QByteArray torrent = TorrentBytes({{QStringLiteral("pack/a.bin"), 40000}, {QStringLiteral("pack/sub/b.bin"), 20000}});
    Server.Route("/pack.torrent", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, torrent, {}); });
    Server.Route("/huge.torrent", [](const RecordedRequest& r, FaultConnection& c) {
        // One byte more than the 10,000,000 allowed.
        ServeBytes(r, c, QByteArray(10'000'001, 'x'), {});
    });
    auto& d = Show();
    Enter(d, Server.Url(QStringLiteral("/pack.torrent")));
    EXPECT_EQ(Info(d), QStringLiteral("pack|2 files · 58.6 KB"));
    EXPECT_FALSE(d.TorrentSide->isHidden());
    EXPECT_TRUE(d.ReferrerRow->isHidden());
    ASSERT_EQ(d.FileEntries().size(), 2);
    // Keeps the link that the listed files came from. It stays unset when the torrent could not be
    // read, as checked further down.
    EXPECT_EQ(d.TorrentSource, Server.Url(QStringLiteral("/pack.torrent")));

    // Nothing ticked warns; one unticked file goes into the pick.
    Answers answers;
    d.Files->SetAll(false);
    Submit(d);
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Message, QStringLiteral("Select at least one file."));
    d.Files->SetAll(true);
    // Unticks one of the two files; the result lists the files to skip, not the ones to take.
    d.Files->SetSelected(d.Files->Visible().last(), false);
    d.Files->Refresh();
    Submit(d);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    ASSERT_TRUE(Outcome && Outcome->Torrent);
    // The bytes fetched for the listing go along with the result unchanged.
    EXPECT_EQ(Outcome->Torrent->TorrentBytes, torrent);
    EXPECT_EQ(Outcome->Torrent->SkippedFiles.value_or(QStringList()).size(), 1);

    auto& big = Show();
    Enter(big, Server.Url(QStringLiteral("/huge.torrent")));
    EXPECT_TRUE(Info(big).startsWith(QStringLiteral("|Could not read the torrent: "))) << Info(big).toStdString();
    EXPECT_FALSE(big.TorrentSource);

    // Local files: one over 10,000,000 bytes is refused.
    const QString huge = QDir(Env.MakeDir(QStringLiteral("big"))).filePath(QStringLiteral("huge.torrent"));
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Resizing gives the file its length without writing any content, as the size alone must
        // be enough to refuse it.
        ASSERT_TRUE(f.resize(10'000'001));
    }
    Enter(big, huge);
    // For a local file the title keeps the file's name on failure, while the remote one above
    // shows no title.
    EXPECT_EQ(Info(big), QStringLiteral("Torrent file: huge.torrent|Could not read the torrent: The .torrent file is "
                                        "larger than 10000000 bytes."));
    const QString local = QDir(Env.MakeDir(QStringLiteral("local"))).filePath(QStringLiteral("pack.torrent"));
    {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The bytes may sit in QFile's buffer until f closes at the end of the block, so the
        // dialog must not read the file earlier.
        f.write(torrent);
    }
    Enter(big, local);
    EXPECT_EQ(Info(big), QStringLiteral("pack|2 files · 58.6 KB"));
    EXPECT_EQ(big.TorrentSource, local);
}

TEST_F(AddDialogTest, ImportTxtReadsTheFilesChosenInTheRealPicker)
{
    const QString a = Server.Url(QStringLiteral("/a.bin")), b = Server.Url(QStringLiteral("/b.bin"));
    const QString folder = Env.MakeDir(QStringLiteral("texts"));
    // ASSERT_TRUE in a lambda returns from the lambda alone; a failed write shows up in the test's
    // result but does not stop the test here.
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(folder + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // Notepad's "Unicode": UTF-16 named by its byte-order mark, lines ended by CRLF.
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    write(QStringLiteral("links.txt"), utf16(a + QStringLiteral("\r\n") + b + QStringLiteral("\r\n")));
    // Starts with the UTF-8 byte-order mark, which must not become part of the link. The name
    // differs from links.txt only in case, so the test needs a file system that keeps both.
    write(QStringLiteral("LINKS.TXT"), "\xEF\xBB\xBF" + b.toUtf8() + "\r\n");
    // Holds a good link, but its extension must keep it out of the picker's list.
    write(QStringLiteral("notes.md"), a.toUtf8());
    {
        QFile big(folder + QStringLiteral("/big.txt"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // One byte over the limit, so the file is refused for its size.
        ASSERT_TRUE(big.resize(AddDownloadDialog::MaxTextFileBytes + 1));
    }
    // Box is the text expected in the link box, and Info the info line; an empty Info means it is
    // not compared. Files ending in CRLF must leave no empty last line in the box.
    const struct {
        const char* File;
        QString Box, Info;
    } cases[] = {
        {"links.txt", a + u'\n' + b, {}},
        {"LINKS.TXT", b, {}},
        {"big.txt", {}, QStringLiteral("|big.txt is larger than 16 MiB; split it into smaller files.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        auto& d = Show();
        // The import waits for its picker, so the task is kept and not awaited here; blocking on
        // it now would leave nobody to operate the picker.
        QCoro::Task<> import = d.ImportTextFilesAsync();
        // Under the test platform the picker is Qt's own dialog, shown beside the add dialog.
        QFileDialog* picker = nullptr;
        ASSERT_TRUE(WaitUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* f = qobject_cast<QFileDialog*>(w); f && f->isVisible()) picker = f;
            return picker != nullptr;
        }));
        EXPECT_EQ(picker->windowTitle(), QStringLiteral("Import TXT"));
        EXPECT_EQ(picker->fileMode(), QFileDialog::ExistingFiles);
        EXPECT_EQ(picker->windowModality(), Qt::WindowModal);
        // It lists the text files whatever the case of their extension, and nothing else.
        picker->setDirectory(folder);
        // "listView", like "fileNameEdit" and "buttonBox" below, is an object name inside Qt's own
        // file dialog. A native picker has no such widgets.
        auto* view = picker->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_TRUE(view);
        QStringList listed;
        ASSERT_TRUE(WaitUntil([&] {
            // The picker's model fills in the background, so each try collects the rows afresh
            // instead of adding to the last ones.
            listed.clear();
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < view->model()->rowCount(root); ++row)
                listed << view->model()->index(row, 0, root).data().toString();
            listed.sort();
            return listed.size() >= 3;
        }));
        // sort() compares by character code, so the upper-case name comes first. A fourth name,
        // such as notes.md, would fail here.
        EXPECT_EQ(listed, (QStringList{"LINKS.TXT", "big.txt", "links.txt"}));
        // The user types the name and presses "Open".
        auto* name = picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* buttons = picker->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_TRUE(name && buttons);
        name->setText(QString::fromLatin1(c.File));
        buttons->button(QDialogButtonBox::Open)->click();
        EXPECT_TRUE(WaitUntil([&] { return !picker->isVisible(); }));
        if (picker->isVisible()) picker->reject();  // so that the import ends
        // The box is filled by the time the import ends, so it is read after this. For big.txt it
        // must still be empty.
        BlockOn(std::move(import));
        EXPECT_EQ(d.LinkBox->toPlainText(), c.Box);
        if (!c.Info.isEmpty()) {
            EXPECT_EQ(Info(d), c.Info);
        }
        d.reject();
        ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    }
}

} // namespace
} // namespace Tarnfetch::Testing
