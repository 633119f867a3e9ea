// The window's services offscreen: links from outside and the queue of add
// requests, the 429 prompt, the clipboard watch, drops, keys, the tray menu,
// closing to the tray and the on-complete action over a fake logind.

#include "UiTestKit.h"

#include "ServicesTestKit.h"
#include "core/engine/BlockOn.h"
#include "core/model/AppPaths.h"
#include "ui/common/UiErrors.h"
#include "ui/main/DownloadListModel.h"
#include "ui/main/DownloadListView.h"

#include <QClipboard>
#include <QComboBox>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QSystemTrayIcon>

namespace Tarnfetch::Testing {
namespace {

using namespace std::chrono_literals;

// Stands in for the add dialog: keeps the links of each opening and holds it
// open until the test closes it.
class FakeAddDialog {
public:
    // Replaces the function the window calls to open its add dialog. The lambda keeps a pointer to
    // this object, which must therefore outlive any call the window makes.
    void Install(MainWindow& window)
    {
        Inside(window).ShowAddDialog() = [this](const AddDialogInput& input) { return Run(input); };
    }
    // Takes the input by value: the coroutine goes on after the caller's reference may have gone,
    // and the copy lives in its frame.
    QCoro::Task<std::optional<AddResult>> Run(AddDialogInput input)
    {
        QStringList urls;
        for (const LinkRequest& r : input.Requests) urls << r.Url.value_or(QString());
        Opened << urls;
        // The one-based place of this opening. Dialog n ends once Closed reaches n, so dialogs end
        // in the order they opened: the third waits until three closings have been counted, while
        // the sleep lets the event loop run.
        const qsizetype mine = Opened.size();
        while (Closed < mine) co_await QCoro::sleepFor(2ms);
        // Read at closing time, so a test may still set the answer while the dialog is open.
        co_return Answer;
    }
    // What each dialog answers: none means cancelled.
    std::optional<AddResult> Answer;
    // Closes the oldest open dialog without a result.
    void CloseOne() { ++Closed; }
    // One entry per opening, holding that dialog's links in order. It never shrinks, so tests
    // compare its size before and after a step.
    QList<QStringList> Opened;
    qsizetype Closed = 0;
};

// Opens windows whose add dialog is replaced by the fake, so links can be followed up to the
// dialog and back without a person.
class ServicesTest : public WindowTest {
protected:
    // The fake goes in after the window is built but before the test hands over links; otherwise
    // the real dialog would open.
    MainWindow& OpenWith(const QList<DownloadRecord>& records, bool show = true)
    {
        MainWindow& w = Open(records, show);
        Dialog.Install(w);
        return w;
    }
    // Runs one clipboard tick to its end.
    void Tick() { BlockOn(Window->CheckClipboardAsync()); }
    // Writes to Qt's clipboard, the one the window's watch reads; the desktop fake keeps a
    // separate one.
    static void Copy(const QString& text) { QGuiApplication::clipboard()->setText(text); }
    FakeAddDialog Dialog;
};

// A request with nothing but its address set, as for a bare link.
LinkRequest Link(const QString& url)
{
    LinkRequest r;
    r.Url = url;
    return r;
}

// Sends links by two routes, from outside and through AddAsync, while the first dialog is open.
// They must share one queue, and each queued request must get a dialog of its own.
TEST_F(ServicesTest, RequestsWaitWhileADialogIsOpenAndOpenOneAtATimeInArrivalOrder)
{
    auto& w = OpenWith({});
    w.HandleExternal({Link("http://h/a.zip")});
    ASSERT_TRUE(WaitUntil([&] { return Dialog.Opened.size() == 1; }));
    EXPECT_TRUE(Inside(w).DialogOpen());
    // Blank links are dropped; a list with nothing left only brings the window forward.
    w.HandleExternal({Link("  "), Link("http://h/b.zip")});
    w.HandleExternal({Link(" ")});
    w.HandleExternal({});
    UiErrors::Spawn(w.AddAsync({Link("http://h/c.zip")}, true));
    // Two wait: b.zip, stripped of its blank neighbour, and c.zip. The blank list and the empty
    // one left nothing in the queue.
    EXPECT_EQ(Inside(w).PendingRequests().size(), 2);
    // The next flow end takes up the oldest; a drain with a dialog open does nothing.
    w.DrainPendingRequests();
    EXPECT_EQ(Inside(w).PendingRequests().size(), 2);
    // Closing a.zip brings up b.zip, closing that brings up c.zip, and nothing follows the third,
    // so the wait is skipped for i = 3.
    for (int i = 1; i <= 3; ++i) {
        Dialog.CloseOne();
        if (i < 3) {
            ASSERT_TRUE(WaitUntil([&] { return Dialog.Opened.size() == i + 1; }));
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
    EXPECT_EQ(Dialog.Opened, (QList<QStringList>{QStringList{"http://h/a.zip"}, QStringList{"http://h/b.zip"},
                                                 QStringList{"http://h/c.zip"}}));
    EXPECT_TRUE(Inside(w).PendingRequests().isEmpty());
}

// Follows a link through the dialog into the manager. The name, folder and category must come from
// the dialog's answer: the file ends as named.zip although the address says from-outside.zip.
TEST_F(ServicesTest, ALinkFromOutsideEndsAsADownloadOfTheAnsweredFolder)
{
    auto& w = OpenWith({});
    AddResult answer;
    answer.Requests = {Link("http://127.0.0.1:9/from-outside.zip")};
    answer.Folder = Downloads;
    answer.FileName = QStringLiteral("named.zip");
    // Added without starting, so the test needs no server behind the address.
    answer.Start = false;
    answer.Category = QStringLiteral("Work");
    Dialog.Answer = answer;
    w.HandleExternal({Link("http://127.0.0.1:9/from-outside.zip")});
    ASSERT_TRUE(WaitUntil([&] { return Dialog.Opened.size() == 1; }));
    Dialog.CloseOne();
    // The category is given once every link is in, so the flow's end is the time to look.
    ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
    ASSERT_EQ(Manager->Items().size(), 1);
    const DownloadRecord r = Manager->Items().first()->SnapshotRecord();
    EXPECT_EQ(r.FileName, "named.zip");
    EXPECT_EQ(r.Folder, Downloads);
    EXPECT_EQ(r.Category, "Work");
}

// The window is built but not shown. The link itself must bring it up and then be offered a single
// time, even though the window is later shown again.
TEST_F(ServicesTest, LinksHandedOverBeforeTheWindowOpensAreOfferedOnceWhenItOpens)
{
    auto& w = OpenWith({}, false);
    ASSERT_FALSE(w.isVisible());
    // Here the call also shows the window, which the next line checks without waiting.
    w.HandleExternal({Link("http://h/early.zip")});
    EXPECT_TRUE(w.isVisible());
    ASSERT_TRUE(WaitUntil([&] { return Dialog.Opened.size() == 1; }));
    Dialog.CloseOne();
    ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
    // Hidden to the tray and opened again: nothing is offered twice.
    w.hide();
    w.RestoreFromTray();
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(Dialog.Opened.size(), 1);
}

// While the add dialog is open the toast appears at once and the prompt is held back until that
// dialog closes. With the window hidden, the toast alone is allowed.
TEST_F(ServicesTest, ARateLimitPromptWaitsForTheAddDialogAndWhileHiddenOnlyAToastShows)
{
    auto& w = OpenWith({Record("slow.bin", DownloadStatus::Paused, 1)});
    Answers answers;
    const auto item = ItemNamed("slow.bin");
    w.HandleExternal({Link("http://h/a.zip")});
    ASSERT_TRUE(WaitUntil([&] { return Dialog.Opened.size() == 1; }));
    emit Manager->RateLimitExceeded(item);
    ASSERT_TRUE(WaitUntil([&] { return Inside(w).Toast()->isVisible(); }));
    EXPECT_EQ(Inside(w).ToastText()->text(), "Server rate limit (HTTP 429): slow.bin");
    EXPECT_TRUE(answers.Asked.isEmpty());
    // Queued before the dialog closes, because the held-back prompt can come up as soon as it does
    // and needs its answer ready.
    answers.Then(1);  // Pause
    Dialog.CloseOne();
    ASSERT_TRUE(WaitUntil([&] { return answers.Asked.size() == 1; }));
    EXPECT_EQ(answers.Asked[0].Title, "Server rate limit (HTTP 429)");
    ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));

    w.hide();
    Inside(w).Toast()->hide();
    emit Manager->RateLimitExceeded(item);
    // Tests isHidden, not isVisible: a child of a hidden window is never visible, even after
    // show() was called on it.
    ASSERT_TRUE(WaitUntil([&] { return !Inside(w).Toast()->isHidden(); }));
    QCoreApplication::processEvents();
    // Still the one prompt from before, so the second signal asked nothing.
    EXPECT_EQ(answers.Asked.size(), 1);
}

// Drives the watch by hand, one tick after another, and counts dialog openings. The steps build on
// each other, because the watch remembers the text it saw last.
TEST_F(ServicesTest, TheClipboardWatchOffersNewSingleLinksOnce)
{
    // Must be copied before the window opens, as it stands for text left over from earlier.
    Copy("http://h/already-there.zip");
    auto& w = OpenWith({Record("listed.zip", DownloadStatus::Paused, 1)});
    ASSERT_TRUE(WaitUntil([&] { return Inside(w).ClipboardTimer().isActive(); }));
    // From here on ticks come from the test alone; a running timer could take up a text between
    // two checks.
    Inside(w).ClipboardTimer().stop();
    // The text on the clipboard at start is not offered.
    Tick();
    EXPECT_TRUE(Dialog.Opened.isEmpty());

    struct Case {
        const char* Text;
        bool Offered;
    };
    // The order matters: the second case repeats the first without its blanks and must not be
    // offered, so the comparison has to ignore surrounding blanks. The uppercase MAGNET case shows
    // that the scheme is matched without regard to case.
    const Case cases[] = {
        {"  http://h/new.zip  ", true},
        {"http://h/new.zip", false},  // the same text again
        {"http://h/one.zip\nhttp://h/two.zip", false},
        {"HTTP://127.0.0.1:9/LISTED.ZIP", false},  // already in the list, ignoring case
        {"just words", false},
        {"http://h/page.html", false},
        {"MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", true},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", true},
    };
    for (const Case& c : cases) {
        const qsizetype before = Dialog.Opened.size();
        Copy(QString::fromUtf8(c.Text));
        // Returns while the dialog it opened is still up, so the check itself does not wait for
        // the dialog. That is why the count can be compared straight away.
        Tick();
        EXPECT_EQ(Dialog.Opened.size(), before + (c.Offered ? 1 : 0)) << c.Text;
        if (Dialog.Opened.size() > before) {
            EXPECT_EQ(Dialog.Opened.last(), QStringList{QString::fromUtf8(c.Text).trimmed()});
            Dialog.CloseOne();
            ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
        }
    }

    // Copied while a dialog is open: offered once it has closed.
    w.HandleExternal({Link("http://h/x.zip")});
    // No wait is needed: the dialog counts as open as soon as HandleExternal returns.
    ASSERT_TRUE(Inside(w).DialogOpen());
    const qsizetype before = Dialog.Opened.size();
    Copy("http://h/later.zip");
    // This tick must not mark the text as seen. If it did, the tick after closing would take it
    // for an old one and later.zip would never be offered.
    Tick();
    EXPECT_EQ(Dialog.Opened.size(), before);
    Dialog.CloseOne();
    ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
    Tick();
    ASSERT_EQ(Dialog.Opened.size(), before + 1);
    EXPECT_EQ(Dialog.Opened.last(), QStringList{"http://h/later.zip"});
    Dialog.CloseOne();
    ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));

    // The program's own copies and a switched-off watch offer nothing.
    Inside(w).DownloadList()->selectAll();
    BlockOn(w.CopyLinksAsync());
    // CopyLinksAsync writes to the desktop fake, so its text is carried over to the real clipboard
    // for the watch to see.
    Copy(Desktop->Clipboard);
    Tick();
    Settings.MonitorClipboard = false;
    Copy("http://h/off.zip");
    Tick();
    // Counted from before later.zip: that link added one, and neither the program's own copy nor
    // the switched-off watch added another.
    EXPECT_EQ(Dialog.Opened.size(), before + 1);
}

// Calls the drop handler directly with made-up data. The torrent files are never created, so the
// choice between them and other files must rest on the name.
TEST_F(ServicesTest, DropsTakeTorrentFilesAndTextLines)
{
    auto& w = OpenWith({});
    EXPECT_TRUE(w.acceptDrops());
    const QString dir = Env.MakeDir("drop");
    struct Case {
        QList<QUrl> Urls;
        QString Text;
        QStringList Expected;
    };
    // Covers an ending in capitals, a file of another type, text with blank lines and padding, a
    // web address in the URL list, and URLs that come with their own text. A drop yields one
    // dialog holding all the links found.
    const QList<Case> cases{
        {{QUrl::fromLocalFile(dir + "/a.TORRENT"), QUrl::fromLocalFile(dir + "/b.txt")}, {}, {dir + "/a.TORRENT"}},
        {{QUrl::fromLocalFile(dir + "/b.txt")}, {}, {}},
        {{}, " http://h/one.bin \n\n\thttp://h/two.bin\n", {"http://h/one.bin", "http://h/two.bin"}},
        {{QUrl("https://h/from-list.iso"), QUrl::fromLocalFile(dir + "/c.txt")}, {}, {"https://h/from-list.iso"}},
        // A file manager's own text of the dropped files adds nothing.
        {{QUrl::fromLocalFile(dir + "/d.torrent")}, QUrl::fromLocalFile(dir + "/d.torrent").toString(),
         {dir + "/d.torrent"}},
    };
    for (const Case& c : cases) {
        QMimeData data;
        if (!c.Urls.isEmpty()) data.setUrls(c.Urls);
        // A null text means the drop carries none at all, which differs from carrying an empty
        // one.
        if (!c.Text.isNull()) data.setText(c.Text);
        const qsizetype before = Dialog.Opened.size();
        const bool taken = w.OnDrop(data);
        EXPECT_EQ(taken, !c.Expected.isEmpty());
        if (!taken) {
            // Lets posted work run first, so a dialog opened by mistake would show up in the
            // count.
            QCoreApplication::processEvents();
            EXPECT_EQ(Dialog.Opened.size(), before);
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return Dialog.Opened.size() == before + 1; }));
        EXPECT_EQ(Dialog.Opened.last(), c.Expected);
        Dialog.CloseOne();
        ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
    }
}

// Sends the same keys to the search box and to the list, since both sit in one window and a
// shortcut must not take a key the text box needs. The selection, opened files and dialogs tell
// who handled the key.
TEST_F(ServicesTest, KeysFollowTheirTableInTheSearchBoxAndInTheList)
{
    DownloadRecord done = Record("done.bin", DownloadStatus::Completed, 2);
    done.Folder = Downloads;
    // The finished download needs a real file on disk, because Enter is expected to open it later.
    QFile file(Downloads + "/done.bin");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    auto& w = OpenWith({done, Record("part.bin", DownloadStatus::Paused, 1)});
    int picked = 0;
    // Stands in for the torrent file picker: counts the openings and returns no files, so no add
    // dialog follows.
    Inside(w).PickTorrentFiles() = [&]() -> QCoro::Task<QStringList> {
        ++picked;
        co_return QStringList{};
    };
    Answers answers;
    // Keyboard focus needs an active window, and offscreen no window manager makes one active.
    QApplication::setActiveWindow(&w);
    Copy("http://h/clip.zip");
    // Events are run after setting the focus, so the change has settled before the key arrives,
    // and again after the key, so what it triggered is done when press returns.
    auto press = [&](QWidget* focus, int key, Qt::KeyboardModifiers mods = {}) {
        focus->setFocus();
        QCoreApplication::processEvents();
        QTest::keyClick(focus, Qt::Key(key), mods);
        QCoreApplication::processEvents();
    };
    auto closeDialog = [&] {
        Dialog.CloseOne();
        // Inside a lambda a failed ASSERT leaves the lambda alone; the failure is recorded and the
        // test body carries on.
        ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
    };

    // In the search box: Ctrl+V, Ctrl+A, Delete and Enter belong to the text box.
    QLineEdit* search = Inside(w).SearchBox();
    press(search, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(search->text(), "http://h/clip.zip");
    EXPECT_TRUE(Dialog.Opened.isEmpty());
    // Starts with nothing selected, so a Ctrl+A that wrongly reached the list would show as
    // selected downloads.
    Inside(w).DownloadList()->selectionModel()->clear();
    press(search, Qt::Key_A, Qt::ControlModifier);
    press(search, Qt::Key_Delete);
    press(search, Qt::Key_Return);
    EXPECT_TRUE(w.Selected().isEmpty());
    EXPECT_TRUE(answers.Asked.isEmpty());
    EXPECT_TRUE(Desktop->Opened.isEmpty());
    search->clear();
    // Ctrl+N and Ctrl+O work there too.
    press(search, Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(WaitUntil([&] { return Dialog.Opened.size() == 1; }));
    EXPECT_EQ(Dialog.Opened[0], QStringList{"http://h/clip.zip"});
    // Keys do nothing while a dialog is open.
    press(search, Qt::Key_O, Qt::ControlModifier);
    // Ctrl+O is refused while the dialog from Ctrl+N is up; the same key works a few lines below,
    // once it has closed.
    EXPECT_EQ(picked, 0);
    closeDialog();
    press(search, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(picked, 1);

    // In the list.
    QWidget* list = Inside(w).DownloadList();
    press(list, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), search);
    press(list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(w.Selected().size(), 2);
    // No button has this index, so the question ends without a choice and both downloads stay for
    // the steps below.
    answers.Then(-1);
    press(list, Qt::Key_Delete, Qt::ShiftModifier);
    ASSERT_TRUE(WaitUntil([&] { return answers.Asked.size() == 1; }));
    EXPECT_EQ(answers.Asked[0].Title, "Delete");
    ASSERT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
    // Enter opens a finished download and the details of an unfinished one, once.
    Inside(w).DownloadList()->selectionModel()->select(Inside(w).Model()->index(Inside(w).Model()->RowOf(ItemNamed("done.bin").get())),
                                             QItemSelectionModel::ClearAndSelect);
    // The keypad's Enter is a separate key that arrives with a modifier of its own; it must work
    // like Return even though other modifiers cancel a shortcut.
    press(list, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(Desktop->Opened, QStringList{Downloads + "/done.bin"});
    Inside(w).DownloadList()->selectionModel()->select(Inside(w).Model()->index(Inside(w).Model()->RowOf(ItemNamed("part.bin").get())),
                                             QItemSelectionModel::ClearAndSelect);
    press(list, Qt::Key_Return);
    // The second press must find the window already open and reuse it, leaving one entry for the
    // item. The count of opened files also stays at one, since part.bin is unfinished.
    press(list, Qt::Key_Return);
    EXPECT_EQ(Desktop->Opened.size(), 1);
    EXPECT_EQ(Inside(w).DetailsWindows().size(), 1);
    EXPECT_TRUE(Inside(w).DetailsWindows().contains(ItemNamed("part.bin").get()));
    // Closes the details window so that it does not stay open during the remaining key presses.
    w.CloseAllDetails();
    press(list, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(WaitUntil([&] { return Dialog.Opened.size() == 2; }));
    closeDialog();
    // Ctrl with another modifier is no shortcut.
    press(list, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Dialog.Opened.size(), 2);
}

// Works through the menu by its entries' texts, so it checks labels, order and effect together.
TEST_F(ServicesTest, TheTrayMenuActsAndFollowsTheLanguage)
{
    // Not opened yet, so the queue has not started the download.
    auto& w = OpenWith({Record("q.bin", DownloadStatus::Queued, 1)}, false);
    ASSERT_NE(Inside(w).TrayIcon(), nullptr);
    QMenu* menu = Inside(w).TrayIcon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    // Asks the icon for its menu again each time, so the check holds whether a language change
    // renames the entries or builds a new menu.
    auto texts = [&] {
        QStringList out;
        for (QAction* a : Inside(w).TrayIcon()->contextMenu()->actions()) out << (a->isSeparator() ? "-" : a->text());
        return out;
    };
    EXPECT_EQ(texts(), (QStringList{"Open Tarnfetch", "-", "Resume all", "Pause all", "Settings", "-", "Exit"}));
    auto act = [&](const QString& text) {
        for (QAction* a : Inside(w).TrayIcon()->contextMenu()->actions())
            if (a->text() == text) a->trigger();
    };
    // A queued download that has not begun must be paused too, not just running ones.
    act("Pause all");
    EXPECT_EQ(ItemNamed("q.bin")->Status(), DownloadStatus::Paused);
    act("Open Tarnfetch");
    EXPECT_TRUE(w.isVisible());
    L::SetVietnamese(true);
    EXPECT_EQ(texts().first(), L::T("Open Tarnfetch"));
    // Comparing with L::T alone would also pass if the text had no translation; this makes sure it
    // really changed.
    EXPECT_NE(texts().first(), "Open Tarnfetch");
    // Back to English, because the entry for leaving is found by its English text below.
    L::SetVietnamese(false);
    EXPECT_EQ(Inside(w).TrayIcon()->toolTip(), "Tarnfetch");
    act("Exit");
    ASSERT_TRUE(WaitUntil([&] { return Inside(w).CloseAllowed(); }));
    // The icon must be gone once closing is allowed, or it would linger in the tray after the
    // program has ended.
    EXPECT_EQ(Inside(w).TrayIcon(), nullptr);
}

// Tries both values of the setting. With closing to the tray wanted but no tray present, hiding
// the window would leave no way back to it, so it is minimised and no shutdown begins.
TEST_F(ServicesTest, ClosingGoesToTheTrayOnlyWhenOneIsThere)
{
    auto& w = OpenWith({});
    Answers answers;
    Settings.CloseToTray = true;
    w.close();
    QCoreApplication::processEvents();
    // Offscreen there is no notification area: the window stays, minimised.
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isMinimized());
    EXPECT_FALSE(Inside(w).ShuttingDown());
    Settings.CloseToTray = false;
    w.close();
    ASSERT_TRUE(WaitUntil([&] { return Inside(w).CloseAllowed(); }));
    // Nothing was downloading, so leaving must not bring up a question.
    EXPECT_TRUE(answers.Asked.isEmpty());
}

// Adds a logind fake that exists before the window is opened. On a machine without dbus-daemon it
// is built all the same but is not ready, and the tests skip themselves.
class CompletionTest : public ServicesTest {
protected:
    CompletionTest() { Logind.emplace(); }
    // Picks by the stored value and not by the label, so it works in any language. An unknown
    // value gives index -1, which clears the box.
    void Choose(const QString& choice)
    {
        Inside(*Window).CompletionChoice()->setCurrentIndex(Inside(*Window).CompletionChoice()->findData(choice));
    }
    std::optional<FakeLogind> Logind;
};

// The action is triggered by going from busy to idle, not by being idle. One such change leads to
// one question, a save of the list, a check with logind and then the call.
TEST_F(CompletionTest, SleepIsAskedOnceAndRunsOnlyWithTheListOnDisk)
{
    if (!Logind->Ready()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto& w = OpenWith({Record("a.bin", DownloadStatus::Completed, 1)});
    Answers answers;
    Choose("sleep");
    // Idle from the start: nothing happens until work has come and gone.
    w.RefreshAll();
    EXPECT_TRUE(answers.Asked.isEmpty());
    // Pretends that a download was running at the last refresh, so the next one sees the work end
    // without any transfer.
    Inside(w).WasBusy() = true;
    // Index 0 is "Proceed now". It is queued before the refresh that raises the question.
    answers.Then(0);
    w.RefreshAll();
    // The choice returns to the first entry right away, so a later idle spell does not put the
    // machine to sleep again.
    EXPECT_EQ(Inside(w).CompletionChoice()->currentIndex(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Logind->Calls().contains("Suspend"); }));
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Title, "All downloads completed");
    EXPECT_EQ(answers.Asked[0].Message, "Put the computer to sleep?");
    EXPECT_EQ(answers.Asked[0].Buttons, (QStringList{"Proceed now", "Cancel"}));
    // The permission is asked first and the action follows; the exact list also rules out a
    // repeated call.
    EXPECT_EQ(Logind->Calls(), (QStringList{"CanSuspend", "Suspend"}));
    EXPECT_TRUE(Logind->Interactive());
    // downloads.json held the list when the machine was told to sleep.
    EXPECT_EQ(Logind->ListedAtAction(), QStringList{"a.bin"});
    w.RefreshAll();
    EXPECT_EQ(answers.Asked.size(), 1);
}

// Takes the ways a power action can end, one after another on one window. Both logs keep growing,
// so the counts further down include the earlier steps.
TEST_F(CompletionTest, RefusalsCancelAndFailedSavesStopThePowerAction)
{
    if (!Logind->Ready()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto& w = OpenWith({Record("a.bin", DownloadStatus::Completed, 1)});
    Answers answers;
    // "Cancel": logind is not even asked.
    answers.Then(1);
    BlockOn(w.ExecuteCompletionActionAsync("shutdown"));
    EXPECT_EQ(answers.Asked.last().Message, "Shut down the computer?");
    EXPECT_TRUE(Logind->Calls().isEmpty());
    // Not allowed: asked, never called.
    Logind->SetAnswer("na");
    answers.Then(0);
    BlockOn(w.ExecuteCompletionActionAsync("shutdown"));
    EXPECT_EQ(Logind->Calls(), QStringList{"CanPowerOff"});
    // "challenge" lets logind ask for itself.
    Logind->SetAnswer("challenge");
    answers.Then(0);
    BlockOn(w.ExecuteCompletionActionAsync("shutdown"));
    // Three in all: the refused CanPowerOff, then CanPowerOff and PowerOff from this round. The
    // wait allows for the action's call reaching the fake a little later.
    ASSERT_TRUE(WaitUntil([&] { return Logind->Calls().size() == 3; }));
    EXPECT_EQ(Logind->Calls().last(), "PowerOff");
    // A list that cannot be written: "Error", and the machine stays on.
    const QString list = AppPaths::DownloadsFile();
    QFile::remove(list);
    // Puts a directory with something in it where downloads.json belongs, so a file can be neither
    // written there nor renamed over it.
    ASSERT_TRUE(QDir().mkpath(list + "/blocker"));
    answers.Then(0);
    // Two answers are queued: the first agrees to sleep, the second dismisses the error box.
    answers.Then(0);
    BlockOn(w.ExecuteCompletionActionAsync("sleep"));
    // One question for each of the four attempts, plus the error box.
    ASSERT_EQ(answers.Asked.size(), 5);
    EXPECT_EQ(answers.Asked.last().Title, "Error");
    // Still three, so not even CanSuspend was sent: the list has to be saved before logind is
    // approached at all.
    EXPECT_EQ(Logind->Calls().size(), 3);
    // Frees the path again, so that a later save of the list can succeed.
    QDir(list).removeRecursively();
}

// Saves four pictures each of the menu and the question, named like "tray-menu-dark-vi.png". It
// needs no logind fake, as the question is always answered with "Cancel".
TEST_F(ServicesTest, ScreenshotsOfTheTrayMenuAndTheOnCompleteQuestion)
{
    auto& w = OpenWith({});
    QDir().mkpath(TARNFETCH_SCREENSHOTS_DIR);
    auto save = [](const QImage& img, const QString& name) {
        EXPECT_TRUE(img.save(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR "/") + name + QStringLiteral(".png")));
    };
    for (const char* theme : {"light", "dark"}) {
        AppTheme::Apply(QString::fromLatin1(theme));
        for (bool vi : {false, true}) {
            L::SetVietnamese(vi);
            const QString suffix = QStringLiteral("%1-%2").arg(theme, vi ? "vi" : "en");
            // Fetched after the language was set, so it is the menu in that language.
            QMenu* menu = Inside(w).TrayIcon()->contextMenu();
            // popup returns at once, whereas exec would wait for a choice that nobody makes.
            menu->popup(QPoint(200, 200));
            QCoreApplication::processEvents();
            const QImage shot = menu->grab().toImage();
            menu->hide();
            save(shot, "tray-menu-" + suffix);
            // Every entry is wide enough for its text.
            for (QAction* a : menu->actions()) {
                if (!a->isSeparator()) {
                    EXPECT_GE(menu->actionGeometry(a).width(), menu->fontMetrics().horizontalAdvance(a->text()))
                        << a->text().toStdString();
                }
            }
            // The menu is painted in the theme, text readable against it.
            const QColor back = shot.pixelColor(shot.width() - 3, shot.height() / 2);
            // Looks 3 pixels in from the right edge at half height, a spot meant to miss the text.
            // A lightness below 128 of 255 counts as dark and must agree with the theme.
            EXPECT_EQ(back.lightness() < 128, AppTheme::IsDark()) << suffix.toStdString();

            QImage question;
            // Takes the place of the user: it is handed the dialog, grabs its picture and answers
            // with index 1, "Cancel". The size is adjusted first so that the picture fits the
            // text.
            ChoiceDialog::Answerer() = [&](ChoiceDialog& d) {
                d.adjustSize();
                question = d.grab().toImage();
                return std::pair{1, false};
            };
            BlockOn(w.ExecuteCompletionActionAsync("sleep"));
            // The hook refers to a local of this pass, so it must be removed before that image
            // goes out of scope.
            ChoiceDialog::Answerer() = nullptr;
            // An empty image would mean that the question never came up.
            ASSERT_FALSE(question.isNull());
            save(question, "on-complete-question-" + suffix);
        }
    }
}

} // namespace
} // namespace Tarnfetch::Testing
