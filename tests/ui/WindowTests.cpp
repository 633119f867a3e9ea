// The main window: its texts, view switch, language, commands with a fake
// desktop and answered dialogs, the context menu, the band's rules, errors
// and the exit.

#include "UiTestKit.h"

#include "core/model/AppPaths.h"
#include "ui/common/UiErrors.h"
#include "ui/main/DownloadListModel.h"
#include "ui/main/DownloadListView.h"
#include "ui/main/DownloadDelegates.h"
#include "ui/common/Icons.h"
#include "ui/dialogs/AddDownloadDialog.h"
#include "ui/dialogs/ChecksumDialog.h"
#include "ui/dialogs/RefreshLinkDialog.h"
#include "ui/dialogs/RssDialog.h"
#include "ui/dialogs/SettingsDialog.h"
#include "ui/dialogs/TorrentCreatorDialog.h"
#include "ui/main/DownloadDetailsWindow.h"
#include "ui/main/DownloadLogWindow.h"

#include <QLabel>
#include <QScrollBar>
#include <QSet>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPointer>

namespace Tarnfetch::Testing {
namespace {

using Filter = MainWindow::Filter;

class MainWindowTest : public WindowTest {
protected:
    // Replaces the window's selection as a user's clicks would. Items are turned into rows at the
    // time of the call, so select after any step that sorts or filters the list.
    void Select(const QList<DownloadItemPtr>& items)
    {
        QItemSelection sel;
        for (const auto& item : items) {
            const QModelIndex i = Inside(*Window).Model()->index(Inside(*Window).Model()->RowOf(item.get()));
            sel.select(i, i);
        }
        // One call for the whole set: the old selection goes and the new one comes in a single
        // change, instead of one change per item.
        Inside(*Window).DownloadList()->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    }
    // Read from the manager and not from the view, so it tells what the list really holds,
    // whatever filter or search is on. An item without a file name counts as an empty text.
    QStringList Names()
    {
        QStringList out;
        for (const auto& item : Manager->Items()) out << item->Record.FileName.value_or(QString());
        return out;
    }
};

TEST_F(MainWindowTest, EmptyStatesCountsAndTitle)
{
    auto& w = Open({});
    EXPECT_EQ(w.EmptyTitle(), "No downloads yet");
    EXPECT_TRUE(w.EmptyVisible());
    // A count of zero is shown as no text at all; the Videos filter below behaves the same.
    EXPECT_EQ(w.CountText(Filter::All), "");
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Tarnfetch v") + QStringLiteral(TARNFETCH_VERSION));
    // The window was built on the manager and the web interface, so it has to go before them. Open
    // then makes all three anew.
    Window.reset();
    WebUi.reset();
    Manager.reset();

    // Three finished and one paused: Completed shows 3, the subtitle counts all 4, and Active
    // stays empty for the cases below.
    auto& w2 = Open({Record("a.zip", DownloadStatus::Completed, 1), Record("b.zip", DownloadStatus::Completed, 2),
                     Record("c.zip", DownloadStatus::Completed, 3), Record("d.zip", DownloadStatus::Paused, 4)});
    EXPECT_EQ(w2.CountText(Filter::Completed), "3");
    EXPECT_EQ(w2.CountText(Filter::Videos), "");
    EXPECT_EQ(w2.SubtitleText(), "4 items");

    // An empty category says so; a search that finds nothing says that, in either category.
    struct Case {
        Filter Category;
        const char* Search;
        const char* English;
        const char* Vietnamese;
    };
    // The search made of blanks counts as no search, so the category's text is expected. With
    // "zzz" the search text wins, even in Active, which would be empty without a search too.
    const Case cases[] = {
        {Filter::Active, "", "Nothing in this category", "Danh mục này đang trống"},
        {Filter::Videos, "  ", "Nothing in this category", "Danh mục này đang trống"},
        {Filter::All, "zzz", "Nothing matches the search", "Không có kết quả phù hợp"},
        {Filter::Active, "zzz", "Nothing matches the search", "Không có kết quả phù hợp"},
    };
    for (const bool vietnamese : {false, true}) {
        // Switched while the window is open; the same window has to give the texts of the new
        // language in the second round.
        L::SetVietnamese(vietnamese);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.English);
            // The search of the case before is still in the box after this click, so the checks
            // wait until both the category and the search are set.
            w2.FilterButton(c.Category)->click();
            Inside(w2).SearchBox()->setText(QString::fromUtf8(c.Search));
            EXPECT_TRUE(w2.EmptyVisible());
            // The empty state takes the place of the list; the two must not show together.
            EXPECT_FALSE(Inside(w2).DownloadList()->isVisible());
            EXPECT_EQ(w2.EmptyTitle(), QString::fromUtf8(vietnamese ? c.Vietnamese : c.English));
            EXPECT_EQ(w2.EmptyHint(), "");
            EXPECT_EQ(w2.SubtitleText(), vietnamese ? QString::fromUtf8("0 mục") : QStringLiteral("0 items"));
        }
    }
}

// Every window the main window opens closes on Escape, pressed where the focus is.
TEST_F(MainWindowTest, EscapeClosesEverySecondaryWindow)
{
    auto done = Record("c.bin", DownloadStatus::Completed, 1);
    // Points the record at the file written below, which the checksum window works on.
    done.Folder = Downloads;
    auto& w = Open({done, Record("p.bin", DownloadStatus::Paused, 2)});
    QFile file(Downloads + QStringLiteral("/c.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("0123456789");
    file.close();
    const DownloadItemPtr paused = ItemNamed("p.bin");
    // Set by the last entry of the table and read after the loop, where the details window must
    // have survived the closing of its log.
    DownloadDetailsWindow* details = nullptr;

    // Each entry opens one window and returns it, or null when none appears. The flows are spawned
    // and not blocked on, because a flow ends when its dialog closes and it is this test that has
    // to close it.
    const struct {
        const char* Name;
        std::function<QWidget*()> Open;
    } windows[] = {
        {"add", [&]() -> QWidget* {
             UiErrors::Spawn(w.AddFromClipboardAsync(false));
             return WaitForDialog<AddDownloadDialog>(&w);
         }},
        {"batch", [&]() -> QWidget* {
             UiErrors::Spawn(w.AddFromClipboardAsync(true));
             return WaitForDialog<AddDownloadDialog>(&w);
         }},
        {"settings", [&]() -> QWidget* {
             UiErrors::Spawn(w.SettingsAsync());
             return WaitForDialog<SettingsDialog>(&w);
         }},
        {"RSS", [&]() -> QWidget* {
             w.ToolButton(QStringLiteral("RSS Feeds"))->click();
             return WaitForDialog<RssDialog>(&w);
         }},
        {"torrent creator", [&]() -> QWidget* {
             w.ToolButton(QStringLiteral("Create .torrent"))->click();
             return WaitForDialog<TorrentCreatorDialog>(&w);
         }},
        {"checksum", [&]() -> QWidget* {
             UiErrors::Spawn(w.ChecksumAsync(ItemNamed("c.bin")));
             return WaitForDialog<ChecksumDialog>(&w);
         }},
        {"refresh link", [&]() -> QWidget* {
             UiErrors::Spawn(w.RefreshLinkAsync(paused));
             return WaitForDialog<RefreshLinkDialog>(&w);
         }},
        {"question", [&]() -> QWidget* {
             // There is no Answers object in this test, so the question opens as a real dialog
             // that Escape can close.
             UiErrors::Spawn(w.ClearListAsync());
             return WaitForDialog<ChoiceDialog>(&w);
         }},
        {"details", [&]() -> QWidget* {
             // The details window is not waited for like the dialogs: it is looked up by its item
             // right after the call.
             w.ShowDetails(paused);
             return Inside(w).DetailsWindows().value(paused.get()).data();
         }},
        {"error log", [&]() -> QWidget* {
             // The details window of the entry before was closed by Escape, so it is opened again
             // to reach its log.
             w.ShowDetails(paused);
             details = Inside(w).DetailsWindows().value(paused.get()).data();
             if (!details) return nullptr;
             details->ShowLog();
             return details->LogWindow.data();
         }},
    };
    for (const auto& window : windows) {
        SCOPED_TRACE(window.Name);
        // A window may delete itself on closing. The QPointer then becomes null, so the checks
        // after the key press do not touch a dead object.
        QPointer<QWidget> shown = window.Open();
        ASSERT_TRUE(shown);
        // Activation and focus arrive as events, so they are processed before the focus widget is
        // asked for.
        shown->activateWindow();
        QCoreApplication::processEvents();
        ASSERT_TRUE(shown && shown->isVisible());
        QWidget* focus = QApplication::focusWidget();
        // The key goes to the focused child, as with a real keyboard. When nothing in this window
        // has the focus, the window itself gets it.
        QTest::keyClick(focus && shown->isAncestorOf(focus) ? focus : shown.data(), Qt::Key_Escape);
        // Hidden and deleted both count as closed.
        EXPECT_TRUE(WaitUntil([&] { return !shown || !shown->isVisible(); }));
        // The flow behind a dialog goes on after the dialog has closed, so the main window's flag
        // may drop a little later.
        EXPECT_TRUE(WaitUntil([&] { return !Inside(w).DialogOpen(); }));
        // A closed window goes before the next one opens, as between two clicks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The log's details window stays open under it.
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->isVisible());
}

TEST_F(MainWindowTest, SpeedDetailShowsTheEffectiveLimits)
{
    // A limit of 0 means none, and its arrow is left out. In the last case both limits are 0 but
    // the alternative speed is on, so both arrows must appear.
    struct Case {
        int down, up;
        bool alt;
        QString suffix;
    } cases[] = {
        {0, 0, false, ""},
        {0, 64, false, "  ·  limit ↑64.0 KB/s"},
        {100, 0, false, "  ·  limit ↓100 KB/s"},
        {0, 0, true, "  ·  limit ↓512 KB/s ↑128 KB/s"},
    };
    auto& w = Open({});
    for (const Case& c : cases) {
        // The settings are changed behind the window's back; RefreshAll makes it read them.
        Manager->Settings.SpeedLimitKBps = c.down;
        Manager->Settings.UploadLimitKBps = c.up;
        Manager->Settings.AltSpeedEnabled = c.alt;
        w.RefreshAll();
        const QString detail = w.SpeedDetailText();
        EXPECT_TRUE(detail.startsWith("0 active · 0 queued")) << detail.toStdString();
        // What follows the fixed start is the limit part, empty when no limit applies.
        const QString suffix = detail.mid(QStringLiteral("0 active · 0 queued").size());
        if (c.suffix.isEmpty()) EXPECT_EQ(suffix, "");
        else EXPECT_EQ(suffix.section(u'↓', 0, 0).section(u'↑', 0, 0), "  ·  limit ") << suffix.toStdString();
        EXPECT_EQ(suffix.contains(u'↓'), c.suffix.contains(u'↓'));
        EXPECT_EQ(suffix.contains(u'↑'), c.suffix.contains(u'↑'));
    }
    EXPECT_EQ(w.SpeedText(), "0 B/s");
}

// The compact titles sit over their columns with and without a scrollbar; as the
// window narrows the name keeps its room and other columns give way.
TEST_F(MainWindowTest, CompactTitlesFollowTheirColumnsAndTheNameKeepsItsRoom)
{
    QList<DownloadRecord> records;
    // Forty rows overflow the list's height and bring up the scrollbar. Rows 0 to 2 are named
    // "few", so that search leaves three rows and no scrollbar.
    for (int i = 0; i < 40; ++i)
        records << Record(QStringLiteral("%1-file.bin").arg(i < 3 ? "few" : "many") + QString::number(i),
                          DownloadStatus::Completed, 1'700'000'000'000 + i);
    // Set before Open, so that the window is built in the compact view.
    Settings.CompactListView = true;
    auto& w = Open(records);
    for (const char* search : {"", "few"}) {
        Inside(w).SearchBox()->setText(QString::fromLatin1(search));
        for (int width : {1400, 1180, 900, 780}) {
            SCOPED_TRACE(QStringLiteral("%1 rows at %2").arg(Inside(w).Model()->rowCount()).arg(width).toStdString());
            w.resize(width, 720);
            QCoreApplication::processEvents();
            EXPECT_EQ(Inside(w).DownloadList()->verticalScrollBar()->isVisible(), *search == 0);
            const QRect row = Inside(w).DownloadList()->visualRect(Inside(w).Model()->index(0));
            // The expected places come from the row delegate's own column calculation on a real
            // row, so the titles are measured against the columns themselves and not against fixed
            // numbers.
            const QList<QRect> cols = RowDelegate::Columns(RowDelegate::Content(row));
            EXPECT_GE(cols[0].width(), RowDelegate::NameMinimum);
            ASSERT_EQ(w.CompactHeads().size(), 6);
            // Titles and columns match by index. A column of width 0 has given way, and its title
            // must be hidden with it.
            for (int i = 0; i < 6; ++i) {
                QLabel* head = w.CompactHeads()[i];
                EXPECT_EQ(head->isVisible(), cols[i].width() > 0) << head->text().toStdString();
                if (!head->isVisible()) continue;
                // The title and the list's viewport have different parents, so both left edges are
                // mapped to the window before they are compared.
                EXPECT_EQ(head->mapTo(&w, QPoint(0, 0)).x(), Inside(w).DownloadList()->viewport()->mapTo(&w, cols[i].topLeft()).x())
                    << head->text().toStdString();
                EXPECT_EQ(head->width(), cols[i].width());
            }
            // Columns give way in order: last try first, progress last.
            if (width == 780) {
                EXPECT_EQ(cols[5].width(), 0);
                EXPECT_GT(cols[4].width(), 0);
            }
        }
    }
}

// A divider in the toolbar stands between two buttons of one line, whatever
// the width, never alone at a line's end or start.
TEST_F(MainWindowTest, ToolbarDividersNeverDangleWhenTheToolbarWraps)
{
    auto& w = Open({});
    // The toolbar is reached as the parent of one of its buttons.
    QWidget* toolbar = w.ToolbarButton(QStringLiteral("Resume"))->parentWidget();
    for (int width : {1400, 1180, 1000, 900, 800}) {
        SCOPED_TRACE(width);
        w.resize(width, 720);
        QCoreApplication::processEvents();
        QList<QWidget*> items;
        // Direct children only, since the inner widgets of a button would otherwise count as
        // neighbours of a divider.
        for (QWidget* c : toolbar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!c->isHidden() && !c->property("flowSeparator").toBool()) items << c;
        int shownDividers = 0;
        for (QWidget* c : toolbar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // A divider of width 0 has been folded away by the layout and counts as not shown.
            if (!c->property("flowSeparator").toBool() || c->width() == 0) continue;
            ++shownDividers;
            const QRect d = c->geometry();
            bool left = false, right = false;
            for (QWidget* item : items) {
                // Widgets on the same line share the same y; those on other lines say nothing
                // about this divider.
                if (item->y() != d.y()) continue;
                // QRect's right edge is x + width - 1, so the strict comparison accepts a button
                // that touches the divider: x 0 and width 50 give 49, which is less than a divider
                // at 50.
                left |= item->geometry().right() < d.left();
                right |= item->geometry().left() > d.right();
            }
            EXPECT_TRUE(left && right) << "divider at " << d.x() << "," << d.y();
        }
        if (width == 1400) {
            // Everything fits on one line here, so all three dividers must stand. This also keeps
            // the loop above from passing because no divider was found.
            EXPECT_EQ(shownDividers, 3);
        }
    }
}

// At the default width the toolbar is one line in both languages: buttons
// give up their labels (keeping them as tooltips) before anything wraps, and
// take them back when there is room. Nothing is ever hidden.
TEST_F(MainWindowTest, ToolbarKeepsOneLineAtTheDefaultWidth)
{
    auto& w = Open({});
    // The English texts serve as keys: ToolbarButton finds a button by them in either language,
    // and L::T gives the text expected on it.
    const char* buttons[] = {"Resume", "Pause", "Resume all", "Pause all", "Open folder", "Delete", "Clear list"};
    for (bool vi : {false, true}) {
        L::SetVietnamese(vi);
        // The new texts change the width of the buttons, so the layout has to settle before it is
        // measured.
        QCoreApplication::processEvents();
        for (int width : {1180, 1600}) {
            SCOPED_TRACE(QStringLiteral("%1 at %2").arg(vi ? "vi" : "en").arg(width).toStdString());
            w.resize(width, 720);
            QCoreApplication::processEvents();
            QWidget* toolbar = w.ToolbarButton(QStringLiteral("Resume"))->parentWidget();
            // Collects the distinct y values of the buttons; a single value means a single line.
            QSet<int> lines;
            for (QWidget* c : toolbar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (c->property("flowSeparator").toBool()) continue;
                EXPECT_TRUE(c->isVisible());
                EXPECT_LE(c->geometry().right(), toolbar->width());
                lines.insert(c->y());
            }
            EXPECT_EQ(lines.size(), 1);
            int bare = 0;
            for (const char* english : buttons) {
                FlatButton* b = w.ToolbarButton(QString::fromLatin1(english));
                // A button without a label has given it up for room. Its tooltip must then begin
                // with the words, and may go on after them.
                if (b->Label().isEmpty()) {
                    ++bare;
                    EXPECT_TRUE(b->toolTip().startsWith(L::T(english))) << english;
                } else {
                    EXPECT_EQ(b->Label(), L::T(english));
                }
                // The name for assistive tools must stay, label or no label.
                EXPECT_EQ(b->accessibleName(), L::T(english));
            }
            // The per-item actions keep their words; the wide window shows every label.
            EXPECT_FALSE(w.ToolbarButton(QStringLiteral("Resume"))->Label().isEmpty());
            EXPECT_FALSE(w.ToolbarButton(QStringLiteral("Delete"))->Label().isEmpty());
            // (A screen narrower than that keeps the window narrower too.)
            if (width == 1600 && w.width() == width) {
                EXPECT_EQ(bare, 0);
            }
        }
    }
    L::SetVietnamese(false);
}

TEST_F(MainWindowTest, SearchWidthFollowsTheHeader)
{
    // Between the two bounds the width is the header less 364: 600 gives 236, and 504 and 644 give
    // exactly 140 and 280. At 400 the result would be 36 and is held at 140; at 2000 it is held at
    // 280.
    for (auto [header, width] : {std::pair{400, 140}, std::pair{504, 140}, std::pair{600, 236}, std::pair{644, 280},
                                 std::pair{2000, 280}})
        EXPECT_EQ(MainWindow::SearchWidth(header), width) << header;
}

TEST_F(MainWindowTest, ViewSwitchKeepsSelectionAndOrderAndIsSavedAtOnce)
{
    auto& w = Open({Record("a.zip", DownloadStatus::Paused, 1), Record("b.zip", DownloadStatus::Paused, 2),
                    Record("c.zip", DownloadStatus::Paused, 3)});
    // Taken before the switch, to compare with the order in the other view.
    const auto order = w.VisibleItems();
    // Two rows that are not neighbours, so a selection rebuilt as one range would show.
    Select({ItemNamed("a.zip"), ItemNamed("c.zip")});
    // The button names the view that a click leads to, not the one on screen.
    EXPECT_EQ(w.ViewSwitch()->Label(), "Compact list");
    w.ViewSwitch()->click();
    EXPECT_TRUE(Manager->Settings.CompactListView);
    // Read back from disk straight after the click, with no wait between: the switch must save by
    // itself and not leave it to the exit.
    EXPECT_TRUE(AppPaths::LoadSettings().CompactListView);
    EXPECT_EQ(w.ViewSwitch()->Label(), "Card view");
    EXPECT_EQ(w.VisibleItems(), order);
    EXPECT_EQ(w.Selected().size(), 2);
    w.ViewSwitch()->click();
    EXPECT_FALSE(AppPaths::LoadSettings().CompactListView);
}

TEST_F(MainWindowTest, LanguageSwitchRebuildsTextsKeepsTheFilterAndDropsTheSelection)
{
    auto& w = Open({Record("a.zip", DownloadStatus::Completed, 1)});
    // A filter other than the first is chosen, so that a fall back to the default during the
    // rebuild would be noticed.
    w.FilterButton(Filter::Completed)->click();
    Select({ItemNamed("a.zip")});
    w.LanguageButton()->click();
    EXPECT_TRUE(L::Vietnamese());
    EXPECT_EQ(Manager->Settings.Language, "vi");
    // Both the settings in memory and those on disk must have the new language.
    EXPECT_EQ(AppPaths::LoadSettings().Language, "vi");
    EXPECT_EQ(Inside(w).CurrentFilter(), Filter::Completed);
    EXPECT_TRUE(w.FilterButton(Filter::Completed)->isChecked());
    EXPECT_EQ(w.TitleText(), L::T("Finished"));
    // The line above would also pass if the translation were simply the English text; this one
    // makes sure that it differs.
    EXPECT_NE(w.TitleText(), "Finished");
    EXPECT_EQ(w.LanguageButton()->Label(), "VI");
    // The selection goes with the rebuild, while the filter and the item it shows stay.
    EXPECT_TRUE(w.Selected().isEmpty());
    EXPECT_EQ(w.VisibleItems().size(), 1);
    w.LanguageButton()->click();
    EXPECT_FALSE(L::Vietnamese());
    EXPECT_EQ(w.TitleText(), "Finished");
}

TEST_F(MainWindowTest, ThemeButtonTogglesAndSaves)
{
    auto& w = Open({});
    // The fixture applies the light theme before each test, so the button starts by offering the
    // dark one.
    EXPECT_EQ(w.ThemeButton()->toolTip(), "Switch to dark theme");
    w.ThemeButton()->click();
    EXPECT_TRUE(AppTheme::IsDark());
    EXPECT_EQ(AppPaths::LoadSettings().Theme, "dark");
    EXPECT_EQ(w.ThemeButton()->toolTip(), "Switch to light theme");
    // Like the tooltip, the icon stands for the theme that the next click brings: a sun while it
    // is dark.
    EXPECT_EQ(w.ThemeButton()->IconPath(), Icons::Sun);
}

TEST_F(MainWindowTest, DeleteAsksNamesTheItemAndDoesWhatWasAnswered)
{
    auto& w = Open({Record("a.zip", DownloadStatus::Paused, 1), Record("b.zip", DownloadStatus::Paused, 2)});
    // Takes over the dialogs until the test ends, which is before the fixture closes the window.
    Answers answers;
    Select({ItemNamed("a.zip")});
    // "Delete files" leads to a second question. Refusing that one must leave both items in the
    // list, which Names checks below.
    answers.Then(1);  // Delete files
    answers.Then(1);  // No
    BlockOn(w.RemoveSelectedAsync());
    ASSERT_EQ(answers.Asked.size(), 2);
    EXPECT_EQ(answers.Asked[0].Title, "Delete");
    EXPECT_TRUE(answers.Asked[0].Message.startsWith("Choose what to do with \"a.zip\":\n\n"));
    EXPECT_EQ(answers.Asked[0].Buttons, (QStringList{"Remove from list", "Delete files", "Cancel"}));
    // The second dialog is the confirmation: it has a check box and speaks of the Trash.
    EXPECT_TRUE(answers.Asked[1].CheckBox);
    EXPECT_TRUE(answers.Asked[1].Message.contains("Trash"));
    EXPECT_EQ(Names(), (QStringList{"a.zip", "b.zip"}));
    EXPECT_FALSE(Inside(w).DialogOpen());

    Select({ItemNamed("a.zip"), ItemNamed("b.zip")});
    // "Remove from list" asks nothing further, so one answer is enough. With two items selected
    // the message gives their number in place of a name.
    answers.Then(0);
    BlockOn(w.RemoveSelectedAsync());
    EXPECT_TRUE(answers.Asked.last().Message.startsWith("Choose what to do with 2 items:"));
    EXPECT_TRUE(Names().isEmpty());
    EXPECT_TRUE(w.EmptyVisible());
}

TEST_F(MainWindowTest, ClearListOffersWhatTheListHolds)
{
    auto& w = Open({Record("a.zip", DownloadStatus::Completed, 1), Record("b.zip", DownloadStatus::Completed, 2)});
    Answers answers;
    // With finished downloads alone the dialog has two buttons, so index 1 is Cancel.
    answers.Then(1);  // Cancel
    BlockOn(w.ClearListAsync());
    EXPECT_EQ(answers.Asked[0].Buttons, (QStringList{"Clear list", "Cancel"}));
    EXPECT_EQ(Names().size(), 2);
    // An unfinished download brings in a third button, and index 1 now means "Clear all".
    Add(QStringLiteral("http://127.0.0.1:9/c.bin"), false, QStringLiteral("c.bin"));
    answers.Then(1);  // Clear all
    BlockOn(w.ClearListAsync());
    EXPECT_EQ(answers.Asked[1].Buttons, (QStringList{"Clear completed", "Clear all", "Cancel"}));
    EXPECT_TRUE(answers.Asked[1].Message.startsWith("There are 2 completed and 1 unfinished downloads"));
    EXPECT_TRUE(Names().isEmpty());
    EXPECT_TRUE(Inside(w).Toast()->isVisible());
    // Three items: the two finished ones and the one added above.
    EXPECT_EQ(Inside(w).ToastText()->text(), "Cleared 3 items from the list.");
    // On an empty list there is nothing to ask. The number of dialogs stays at 2 and a toast tells
    // why.
    BlockOn(w.ClearListAsync());
    EXPECT_EQ(answers.Asked.size(), 2);
    EXPECT_EQ(Inside(w).ToastText()->text(), "The list is already empty.");
}

TEST_F(MainWindowTest, OpenShowAndCopyGoThroughTheDesktop)
{
    auto done = Record("done.bin", DownloadStatus::Completed, 1);
    done.Folder = Downloads;
    auto gone = Record("gone.bin", DownloadStatus::Completed, 2);
    gone.Folder = Downloads;
    // An empty file is enough for done.bin to exist; gone.bin is finished in the list but has no
    // file.
    QFile f(Downloads + "/done.bin");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    auto& w = Open({done, gone});
    w.OpenItem(ItemNamed("done.bin"));
    EXPECT_EQ(Desktop->Opened, QStringList{Downloads + "/done.bin"});
    // The file is not there, so the window shows the folder instead of opening it. The fake
    // desktop notes such a call as path|folder.
    w.OpenItem(ItemNamed("gone.bin"));
    EXPECT_EQ(Desktop->Shown, QStringList{Downloads + "/gone.bin|" + Downloads});
    // The card's button on a completed file shows it in its folder.
    w.OnEntryAction(ItemNamed("done.bin"));
    EXPECT_EQ(Desktop->Shown.last(), Downloads + "/done.bin|" + Downloads);
    // Nothing is selected at this point, and the download folder is opened.
    w.OpenSelectedFolder();
    EXPECT_EQ(Desktop->Opened.last(), Downloads);
    Select({ItemNamed("done.bin"), ItemNamed("gone.bin")});
    BlockOn(w.CopyLinksAsync());
    // One link per line; Record built each link from the file name.
    EXPECT_EQ(Desktop->Clipboard, "http://127.0.0.1:9/done.bin\nhttp://127.0.0.1:9/gone.bin");
}

TEST_F(MainWindowTest, EntryActionPausesResumesAndTheToolbarFollowsTheSelection)
{
    auto& w = Open({Record("p.bin", DownloadStatus::Paused, 1)});
    const auto item = ItemNamed("p.bin");
    // Without a selection the buttons that act on items are off, while Clear list depends on the
    // list holding something.
    EXPECT_FALSE(w.ToolbarButton("Resume")->isEnabled());
    EXPECT_FALSE(w.ToolbarButton("Delete")->isEnabled());
    EXPECT_TRUE(w.ToolbarButton("Clear list")->isEnabled());
    Select({item});
    EXPECT_TRUE(w.ToolbarButton("Resume")->isEnabled());
    // The item is already paused, so Resume is offered and Pause is not.
    EXPECT_FALSE(w.ToolbarButton("Pause")->isEnabled());
    w.OnEntryAction(item);
    // Compared with "not paused" because the started item may be waiting or already running when
    // it is read.
    EXPECT_NE(item->Status(), DownloadStatus::Paused);
    EXPECT_TRUE(w.ToolbarButton("Pause")->isEnabled());
    w.OnEntryAction(item);
    // Pausing takes effect over time, so the status is read after the item has come to its end.
    EXPECT_TRUE(Ends(item));
    EXPECT_EQ(item->Status(), DownloadStatus::Paused);
}

TEST_F(MainWindowTest, ContextMenuEntriesFollowTheTarget)
{
    auto& w = Open({Record("p.bin", DownloadStatus::Paused, 1), Record("c.bin", DownloadStatus::Completed, 2)});
    // Turns a menu into its texts, marking disabled entries with "(off)" and leaving separators
    // out. It also deletes the menu, so each call needs a freshly built one.
    auto texts = [&](QMenu* m) {
        QStringList out;
        for (QAction* a : m->actions())
            if (!a->isSeparator()) out << a->text() + (a->isEnabled() ? "" : " (off)");
        delete m;
        return out;
    };
    // No target: the single-target entries do nothing and priority is off.
    EXPECT_EQ(texts(w.BuildContextMenu()),
              (QStringList{"Progress details", "Open file", "Show in folder", "Set location...", "Refresh link... (off)",
                           "Check SHA-256... (off)", "Resume", "Pause",
                           "Prioritize in queue (off)", "Copy link", "Delete...", "Clear list..."}));
    // ContextItem gives a reference, so the test can set the target that a right press would set.
    Inside(w).ContextItem() = ItemNamed("p.bin");
    EXPECT_TRUE(texts(w.BuildContextMenu()).contains("Prioritize in queue"));
    // The same entry changes its words once the item has priority.
    Manager->SetQueuePriority(ItemNamed("p.bin"), true);
    EXPECT_TRUE(texts(w.BuildContextMenu()).contains("Restore normal priority"));
    // A finished item no longer waits in the queue, so there is nothing to prioritize.
    Inside(w).ContextItem() = ItemNamed("c.bin");
    EXPECT_TRUE(texts(w.BuildContextMenu()).contains("Prioritize in queue (off)"));
}

TEST(Band, StartsAtFiveUnitsAndSelectsTheSameBothWays)
{
    // The distance is the straight line between the points: (4,0) is 4 and (3,3) about 4.24, both
    // too short; (5,0) and (3,4) are exactly 5 and start the band. Adding the two parts would give
    // 6 for (3,3) and start too early.
    EXPECT_FALSE(DownloadListView::StartsBand({10, 10}, {14, 10}));
    EXPECT_FALSE(DownloadListView::StartsBand({10, 10}, {13, 13}));
    EXPECT_TRUE(DownloadListView::StartsBand({10, 10}, {15, 10}));
    EXPECT_TRUE(DownloadListView::StartsBand({10, 10}, {13, 14}));
    EXPECT_EQ(DownloadListView::BandRect({50, 80}, {10, 20}), DownloadListView::BandRect({10, 20}, {50, 80}));
    // A band without extent is still one unit wide and high, so it is not an empty rectangle.
    EXPECT_EQ(DownloadListView::BandRect({5, 5}, {5, 5}), QRect(5, 5, 1, 1));
    const QRect entry(0, 100, 300, 50);
    // The entry covers y 100 to 149. A band starting at 149 shares one line with it, one starting
    // at 150 shares none, and one from 95 with height 5 ends at 99.
    EXPECT_TRUE(DownloadListView::Overlaps(entry, QRect(10, 149, 5, 5)));
    EXPECT_FALSE(DownloadListView::Overlaps(entry, QRect(10, 150, 5, 5)));
    EXPECT_FALSE(DownloadListView::Overlaps(entry, QRect(10, 95, 5, 5)));
}

TEST_F(MainWindowTest, DraggingABandSelectsTheRowsItCrossesAndCtrlAdds)
{
    QList<DownloadRecord> records;
    // Falling times put f0 in the top row, as the list shows the newest first.
    for (int i = 0; i < 6; ++i) records << Record(QStringLiteral("f%1").arg(i), DownloadStatus::Paused, 100 - i);
    auto& w = Open(records);
    w.resize(1180, 720);
    QCoreApplication::processEvents();
    auto* vp = Inside(w).DownloadList()->viewport();
    const QRect r0 = Inside(w).DownloadList()->visualRect(Inside(w).Model()->index(0)), r2 = Inside(w).DownloadList()->visualRect(Inside(w).Model()->index(2));
    const QPoint start(r0.center().x() - 200, r0.center().y());
    QTest::mousePress(vp, Qt::LeftButton, {}, start);
    // Made by hand so that the move carries the held left button. Going 3 and 3 is about 4.24
    // units, below the 5 that a band needs.
    QMouseEvent move(QEvent::MouseMove, QPointF(start.x() + 3, start.y() + 3), vp->mapToGlobal(QPointF(start)),
                     Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(vp, &move);
    EXPECT_FALSE(Inside(w).DownloadList()->BandVisible());
    // The middle of the third row, so the band crosses rows 0, 1 and 2.
    const QPoint end(start.x() + 20, r2.center().y());
    QMouseEvent move2(QEvent::MouseMove, QPointF(end), vp->mapToGlobal(QPointF(end)), Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(vp, &move2);
    EXPECT_TRUE(Inside(w).DownloadList()->BandVisible());
    EXPECT_EQ(w.Selected().size(), 3);
    // The release takes the band away but must keep what it selected.
    QTest::mouseRelease(vp, Qt::LeftButton, {}, end);
    EXPECT_FALSE(Inside(w).DownloadList()->BandVisible());
    EXPECT_EQ(w.Selected().size(), 3);

    // With Ctrl, a band over the last row adds it.
    const QRect r5 = Inside(w).DownloadList()->visualRect(Inside(w).Model()->index(5));
    const QPoint s2(r5.center().x() - 200, r5.center().y());
    QTest::mousePress(vp, Qt::LeftButton, Qt::ControlModifier, s2);
    // A move of 30 is well past the start distance and 2 down stays inside the row. Ctrl is given
    // on press, move and release alike, as it would be while held on a keyboard.
    QMouseEvent move3(QEvent::MouseMove, QPointF(s2.x() + 30, s2.y() + 2), vp->mapToGlobal(QPointF(s2)),
                      Qt::NoButton, Qt::LeftButton, Qt::ControlModifier);
    QCoreApplication::sendEvent(vp, &move3);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::ControlModifier, QPoint(s2.x() + 30, s2.y() + 2));
    // The three rows from before and the last one; without Ctrl it would be one.
    EXPECT_EQ(w.Selected().size(), 4);
}

TEST_F(MainWindowTest, AClickOnAnEntrysButtonActsWithoutSelecting)
{
    auto& w = Open({Record("c.bin", DownloadStatus::Completed, 1)});
    w.resize(1180, 720);
    QCoreApplication::processEvents();
    auto* delegate = Inside(w).DownloadList()->Delegate();
    // The delegate tells where it places the button within the row's rectangle, so the click lands
    // on it whatever the layout.
    const QRect button = delegate->ActionRect(Inside(w).DownloadList()->visualRect(Inside(w).Model()->index(0)));
    QTest::mouseClick(Inside(w).DownloadList()->viewport(), Qt::LeftButton, {}, button.center());
    EXPECT_EQ(Desktop->Shown.size(), 1);
    // The press is used up by the button and must not reach the selection.
    EXPECT_TRUE(w.Selected().isEmpty());
}

// Stands for a handler that fails: a user event makes it throw, and other events go the normal
// way.
class Thrower : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User) throw Core::IoError(QStringLiteral("disk on fire"));
        return QObject::event(e);
    }
};

TEST_F(MainWindowTest, AnExceptionInAHandlerShowsOneErrorAndTheProgramGoesOn)
{
    Open({});
    Answers answers;
    Thrower t;
    // Posted and not called directly, so that the exception comes out of Qt's event delivery,
    // where the application has to catch it. The queue takes ownership of the event.
    QCoreApplication::postEvent(&t, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Title, "Error");
    EXPECT_TRUE(answers.Asked[0].Message.contains("disk on fire"));
    EXPECT_EQ(answers.Asked[0].Buttons, QStringList{"OK"});

    // A failure while the dialog is open goes to stderr instead of a second dialog.
    const int deferred = UiErrors::Deferred();
    // Reports a second error from inside the answer to the first, that is while its dialog counts
    // as open. This replaces the hook set by Answers, whose destructor clears it at the end of the
    // test.
    ChoiceDialog::Answerer() = [&](ChoiceDialog&) {
        UiErrors::Report(QStringLiteral("again"));
        return std::pair{0, false};
    };
    UiErrors::Report(QStringLiteral("first"));
    EXPECT_EQ(UiErrors::Deferred(), deferred + 1);
}

TEST_F(MainWindowTest, ARightPressSelectsTheEntryAloneUnlessItIsSelected)
{
    // The times fall from a to c, so the rows are a, b and c from the top.
    auto& w = Open({Record("a", DownloadStatus::Paused, 3), Record("b", DownloadStatus::Paused, 2),
                    Record("c", DownloadStatus::Paused, 1)});
    w.resize(1180, 720);
    QCoreApplication::processEvents();
    auto* vp = Inside(w).DownloadList()->viewport();
    // Shifted 200 to the left of the row's middle, still inside the entry.
    auto centre = [&](int row) { return Inside(w).DownloadList()->visualRect(Inside(w).Model()->index(row)).center() - QPoint(200, 0); };
    Select({ItemNamed("a"), ItemNamed("b")});
    // Row b is part of the selection, so it becomes the target and both items stay selected: a
    // command from the menu can then act on the two.
    QTest::mousePress(vp, Qt::RightButton, {}, centre(1));
    EXPECT_EQ(Inside(w).ContextItem(), ItemNamed("b"));
    EXPECT_EQ(w.Selected().size(), 2);
    QTest::mouseRelease(vp, Qt::RightButton, {}, centre(1));
    // Row c was not selected, so the press drops a and b and selects c alone.
    QTest::mousePress(vp, Qt::RightButton, {}, centre(2));
    EXPECT_EQ(w.Selected(), QList<DownloadItemPtr>{ItemNamed("c")});
    QTest::mouseRelease(vp, Qt::RightButton, {}, centre(2));
    // Empty space: no target.
    QTest::mousePress(vp, Qt::RightButton, {}, QPoint(300, vp->height() - 5));
    EXPECT_EQ(Inside(w).ContextItem(), nullptr);
}

TEST_F(MainWindowTest, ExitAsksWhileWorkWaitsAndShutdownSavesAndCloses)
{
    auto& w = Open({Record("p.bin", DownloadStatus::Paused, 1)});
    Answers answers;
    const auto item = ItemNamed("p.bin");
    // Work in progress is what makes the exit ask.
    Manager->Start(item);
    answers.Then(1);  // Cancel
    BlockOn(w.ExitAppAsync());
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Title, "Exit");
    // Cancel must leave the window as it was, ready for the second exit below.
    EXPECT_FALSE(Inside(w).ShuttingDown());
    Manager->Pause(item);
    // The exit asks again if the item is still running, so the pause has to be complete first.
    ASSERT_TRUE(Ends(item));
    BlockOn(w.ExitAppAsync());
    // The count stays at 1: a paused item is no reason to ask.
    EXPECT_EQ(answers.Asked.size(), 1);
    EXPECT_TRUE(Inside(w).ShuttingDown());
    // The shutdown puts this text in the title and hides the window at its end; the title can
    // still be read because the object lives until the fixture resets it.
    EXPECT_TRUE(w.windowTitle().endsWith(" — Saving and stopping..."));
    EXPECT_FALSE(w.isVisible());
    // The paused download must still be in the list on disk after the exit.
    EXPECT_EQ(Saved().size(), 1);
}

} // namespace
} // namespace Tarnfetch::Testing
