// The add dialog's three lists: kinds, names and filters of links, playlist
// lengths and summaries, and the torrent file tree.

#include "UiTestKit.h"

#include "ui/dialogs/LinkList.h"
#include "ui/dialogs/PlaylistList.h"
#include "ui/dialogs/TorrentFileList.h"

#include <QCheckBox>

namespace Tarnfetch::Testing {
namespace {

// Feeds entries straight into the add dialog's three list widgets and reads back their texts,
// ticks and rows, with no window, manager or server. LinkList builds its own entries from the
// links it is given and PlaylistList is filled through Add. TorrentFileList works on the caller's
// entries through a pointer: ticks and priorities set in the list appear in the caller's array,
// and a change made there reaches the folder ticks through Refresh. The expected texts are mostly
// English, so the language has to be set before a list is built.
class AddListsTest : public ::testing::Test {
protected:
    // The language is one switch for the whole process, so each test sets it anew, whatever ran
    // before.
    AddListsTest() { L::SetVietnamese(false); }
};

TEST_F(AddListsTest, LinkKindsAndNames)
{
    struct Case {
        const char* Link;
        const char* Suggested;  // null: none
        LinkKind Kind;
        const char* Name;
        const char* Host;
    };
    // The kind comes from the link even when a name is suggested: "  Report  " is trimmed to the
    // name, while .pdf makes it a document. The extension is read before the query and in any
    // case, so file.ZIP?x=1 is an archive. A magnet takes its first dn, decoded, so My+Show%201
    // becomes "My Show 1" and the second dn is ignored. A link ending in a slash has no last part
    // to use and shows host and path instead. A local path has no host.
    const Case cases[] = {
        {"https://h.example/dl/file.ZIP?x=1", nullptr, LinkKind::Archive, "file.ZIP", "h.example"},
        {"https://h.example/setup.exe", nullptr, LinkKind::Program, "setup.exe", "h.example"},
        {"magnet:?xt=urn:btih:0123&dn=My+Show%201&dn=Other", nullptr, LinkKind::Torrent, "My Show 1", "magnet"},
        {"magnet:?xt=urn:btih:0123", nullptr, LinkKind::Torrent, "magnet", "magnet"},
        {"https://www.youtube.com/watch?v=abc", nullptr, LinkKind::Video, "www.youtube.com/watch?v=abc",
         "www.youtube.com"},
        {"https://h.example/folder/", nullptr, LinkKind::Other, "h.example/folder/", "h.example"},
        {"https://h.example/a%20b.pdf", "  Report  ", LinkKind::Document, "Report", "h.example"},
        {"https://h.example/x.tar.gz", nullptr, LinkKind::Archive, "x.tar.gz", "h.example"},
        {"https://h.example/noext", nullptr, LinkKind::Other, "noext", "h.example"},
        {"/home/me/a.torrent", nullptr, LinkKind::Torrent, "/home/me/a.torrent", ""},
    };
    for (const Case& c : cases) {
        const LinkEntry e = LinkList::NewEntry(QString::fromUtf8(c.Link),
                                               c.Suggested ? std::optional(QString::fromUtf8(c.Suggested)) : std::nullopt);
        EXPECT_EQ(e.Kind, c.Kind) << c.Link;
        EXPECT_EQ(e.Name, QString::fromUtf8(c.Name)) << c.Link;
        EXPECT_EQ(e.Host, QString::fromUtf8(c.Host)) << c.Link;
        EXPECT_TRUE(e.Checked);
    }
}

TEST_F(AddListsTest, NameFilterTermsAndWildcards)
{
    const LinkEntry setupZip{QStringLiteral("https://h/SETUP-tool.zip"), QStringLiteral("SETUP-tool.zip"), {}, LinkKind::Archive};
    const LinkEntry report{QStringLiteral("https://h/r"), QStringLiteral("Report-2024-final.PDF"), {}, LinkKind::Document};
    // "setup" occurs only in the folder part of this link, not in the name, which is what
    // separates a plain term from a pattern in the cases below.
    const LinkEntry setupExe{QStringLiteral("https://h/setup/run.exe"), QStringLiteral("run.exe"), {}, LinkKind::Program};
    struct Case {
        const char* Filter;
        bool SetupZip, Report, SetupExe;
    };
    // Blanks separate terms, and an entry must match all of them, in either order and ignoring
    // case. "setup *.zip" refuses run.exe: its link contains setup, but its name does not match
    // *.zip. A filter of blanks alone has no terms and lets everything through.
    const Case cases[] = {
        {"", true, true, true},
        {"   ", true, true, true},
        {"setup *.zip", true, false, false},
        {"*2024*.pdf", false, true, false},
        {"setup", true, false, true},  // the link counts for a plain term
        {"set?p*", true, false, false},  // a pattern tests the name only
        {"*.ZIP tool", true, false, false},
        {"nothing", false, false, false},
    };
    for (const Case& c : cases) {
        const auto m = LinkList::NameMatcher(QString::fromUtf8(c.Filter));
        EXPECT_EQ(m(setupZip), c.SetupZip) << c.Filter;
        EXPECT_EQ(m(report), c.Report) << c.Filter;
        EXPECT_EQ(m(setupExe), c.SetupExe) << c.Filter;
    }
}

TEST_F(AddListsTest, LinkListChipsFiltersTicksAndSummary)
{
    LinkList list;
    const QStringList links{QStringLiteral("https://h/file.ZIP"), QStringLiteral("https://h/setup.exe"),
                            QStringLiteral("magnet:?xt=urn:btih:01&dn=My+Show%201")};
    // Three links of three kinds, hence three chips with a count of one each.
    list.SetLinks(links, {});
    ASSERT_EQ(list.Chips().size(), 3);
    EXPECT_TRUE(list.ChipRowVisible());
    EXPECT_EQ(list.Chips()[0]->text(), QStringLiteral("Archives (1)"));
    EXPECT_EQ(list.SummaryText(), QStringLiteral("3 of 3 links will be downloaded"));
    // Chips on one line keep a gap between them; at any width the summary keeps its whole text.
    list.resize(640, 400);
    list.show();
    QCoreApplication::processEvents();
    for (int i = 1; i < 3; ++i) {
        const QRect a = list.Chips()[i - 1]->geometry(), b = list.Chips()[i]->geometry();
        if (a.y() == b.y()) {
            // QRect::right() is left + width - 1, so the gap needs the extra -1: a chip at 0 with
            // width 80 has right 79, and a neighbour at 90 gives 90 - 79 - 1 = 10.
            EXPECT_GE(b.left() - a.right() - 1, 10) << i;
        }
    }
    list.resize(200, 400);
    QCoreApplication::processEvents();
    EXPECT_EQ(list.SummaryText(), QStringLiteral("3 of 3 links will be downloaded"));
    list.hide();

    // A chip off: "Select none" leaves the hidden kind ticked, Chosen leaves it out.
    list.Chips()[1]->setChecked(false);  // Programs
    EXPECT_EQ(list.ShownCount(), 2);
    EXPECT_EQ(list.SummaryText(), QStringLiteral("2 of 3 links will be downloaded  ·  1 hidden by the filters"));
    // Acts on the two shown links only. The program stays ticked behind its chip, yet the summary
    // warns, because what counts is a link both ticked and shown.
    list.SetAll(false);
    EXPECT_TRUE(list.Chosen().isEmpty());
    EXPECT_EQ(list.SummaryText(), QStringLiteral("Select at least one link."));
    EXPECT_TRUE(list.SummaryWarning());
    list.Chips()[1]->setChecked(true);
    // With the chip on again the program is the sole choice, which shows that its tick was not
    // touched while hidden.
    EXPECT_EQ(list.Chosen(), QStringList{links[1]});
    EXPECT_FALSE(list.SummaryWarning());

    // Ticks survive SetLinks; a new link comes ticked; one kind shows no chips.
    list.SetChecked(0, true);
    list.SetLinks({links[0], links[1], QStringLiteral("https://h/more.zip")}, {});
    EXPECT_EQ(list.Chosen(), (QStringList{links[0], links[1], QStringLiteral("https://h/more.zip")}));
    list.SetLinks({QStringLiteral("https://h/a.zip"), QStringLiteral("https://h/b.zip")}, {});
    EXPECT_FALSE(list.ChipRowVisible());

    // The filter box.
    list.FilterBox()->setText(QStringLiteral("b.zip"));
    // a.zip is still ticked, but the filter hides it, and hidden links are not downloaded.
    EXPECT_EQ(list.Chosen(), QStringList{QStringLiteral("https://h/b.zip")});
}

TEST_F(AddListsTest, PlaylistLengthsAndSummary)
{
    // Seconds are cut, not rounded, so 59.9 gives 0:59. Hours appear from 3600 on and do not turn
    // into days: 90000 / 3600 = 25. Zero and negative lengths give no text.
    const std::pair<double, const char*> lengths[] = {{59.9, "0:59"}, {61, "1:01"}, {3600, "1:00:00"},
                                                      {90000, "25:00:00"}, {0, ""}, {-3, ""}};
    for (const auto& [s, text] : lengths) EXPECT_EQ(PlaylistList::Length(s), QString::fromUtf8(text)) << s;

    PlaylistList list;
    QList<PlaylistEntry> entries(3);
    for (int i = 0; i < 3; ++i) {
        entries[i].Index = i + 1;
        entries[i].Title = QStringLiteral("v%1").arg(i + 1);
        entries[i].Duration = 60;
        entries[i].Selected = false;
    }
    entries[1].Unavailable = true;
    list.SetLoading(true);
    list.Add(entries);
    EXPECT_EQ(list.SummaryText(), QStringLiteral("0 of 3 videos selected  ·  still reading..."));
    // Nothing is selected yet, but more videos may still come, so the warning waits until loading
    // ends.
    EXPECT_FALSE(list.SummaryWarning());
    list.SetLoading(false);
    EXPECT_EQ(list.SummaryText(), QStringLiteral("Select at least one video."));
    EXPECT_TRUE(list.SummaryWarning());
    list.SetAll(true);
    // SetAll passes over the unavailable video: two of 60 seconds each make 2:00, while the total
    // still counts three.
    EXPECT_EQ(list.SummaryText(), QStringLiteral("2 of 3 videos selected · 2:00"));
    list.SetChecked(1, true);  // unavailable: refused
    EXPECT_FALSE(list.Entries()[1].Selected);
}

// A list of one says "1 video" and "1 file" (Vietnamese has one form for both numbers).
TEST_F(AddListsTest, SummariesOfOneAgreeWithTheirNumber)
{
    PlaylistList videos;
    QList<PlaylistEntry> entry(1);
    entry[0].Index = 1;
    entry[0].Title = QStringLiteral("v");
    videos.Add(entry);
    videos.SetAll(true);
    QList<TorrentFileEntry> file(1);
    file[0].Path = QStringLiteral("a.bin");
    file[0].Length = 10;
    TorrentFileList files(false);
    // The list keeps this pointer and does not copy the entries, so the array must outlive it.
    // Declaring the array first ensures that, as locals are destroyed in reverse order.
    files.SetEntries(&file);
    // The entry was given no duration, so no total length follows the count.
    EXPECT_EQ(videos.SummaryText(), QStringLiteral("1 of 1 video selected"));
    EXPECT_EQ(files.SummaryText(), QStringLiteral("1 of 1 file selected · 10 B / 10 B"));
    L::SetVietnamese(true);
    // Each list is made to build its summary again after the switch, before the text is read.
    videos.SetAll(true);
    files.Refresh();
    EXPECT_EQ(videos.SummaryText(), QString::fromUtf8("Đã chọn 1 / 1 video"));
    EXPECT_EQ(files.SummaryText(), QString::fromUtf8("Đã chọn 1 / 1 tệp · 10 B / 10 B"));
    // Other fixtures in the same process may not set the language themselves.
    L::SetVietnamese(false);
}

TEST_F(AddListsTest, TorrentTreeFoldersCaseAndEmptyParts)
{
    QList<TorrentFileEntry> entries;
    // A backslash separates folders like a slash, so d.txt joins b.txt in "a". Empty parts are
    // dropped, so "/x//y.bin" is y.bin in x, with no nameless folder around it.
    for (const char* p : {"a/b.txt", "A/c.txt", "a\\d.txt", "/x//y.bin", "top.iso"}) {
        TorrentFileEntry e;
        e.Path = QString::fromUtf8(p);
        e.Length = 10;
        entries.append(e);
    }
    TorrentFileList list(false);
    list.SetEntries(&entries);
    QStringList rows;
    for (const auto* n : list.Visible()) rows << QStringLiteral("%1%2").arg(QString(n->Depth * 2, u' '), n->Name);
    // Folders first, names ignoring case; "a" and "A" stay apart.
    ASSERT_EQ(rows.size(), 8);
    EXPECT_EQ(rows.last(), QStringLiteral("top.iso"));
    // The two names are equal when case is ignored, so either may come first.
    EXPECT_TRUE(rows[0] == u"a" || rows[0] == u"A");
    EXPECT_EQ(list.TopLevel().size(), 4);
    // Index 2 holds in both orders: "a" and "A" take the first two places, and the file top.iso
    // comes after the folders.
    const TorrentFileList::Node* x = list.TopLevel()[2];
    EXPECT_EQ(x->Name, QStringLiteral("x"));
    EXPECT_EQ(x->Children.first()->Name, QStringLiteral("y.bin"));
    EXPECT_EQ(x->Children.first()->Depth, 1);
    EXPECT_EQ(list.SummaryText(), QStringLiteral("5 of 5 files selected · 50 B / 50 B"));

    // A click on a mixed folder ticks all; again unticks all; nothing ticked warns.
    TorrentFileList::Node* a = list.TopLevel()[0]->Name == u"a" ? list.TopLevel()[0] : list.TopLevel()[1];
    // Unticks a/b.txt behind the list's back; Refresh then works out the folder again, with d.txt
    // still ticked.
    entries[0].Selected = false;
    list.Refresh();
    EXPECT_EQ(a->Checked(), Qt::PartiallyChecked);
    // The model's rows are the visible nodes in order, so a node's place in Visible() is its row;
    // this holds only until a folder is opened or closed.
    const QModelIndex ai = list.View()->model()->index(int(list.Visible().indexOf(a)), 0);
    list.View()->model()->setData(ai, Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(a->Checked(), Qt::Checked);
    list.SetAll(false);
    EXPECT_EQ(list.SummaryText(), QStringLiteral("Select at least one file."));
    EXPECT_TRUE(list.SummaryWarning());

    // Collapsing hides the children.
    list.ToggleExpanded(a);
    // b.txt and d.txt disappear from the eight rows; the folder itself stays.
    EXPECT_EQ(list.Visible().size(), 6);
}

TEST_F(AddListsTest, TorrentGlyphsPercentsAndFolderProgress)
{
    QList<TorrentFileEntry> entries(3);
    entries[0] = {QStringLiteral("f/empty"), 0, 100, 8, true};
    // The length does not fit in 32 bits, so the progress sum has to be done in a wider type.
    entries[1] = {QStringLiteral("f/big"), 10'000'000'000, 50, 4, true};
    entries[2] = {QStringLiteral("low"), 5, 0, 1, true};
    TorrentFileList list(true);
    list.SetEntries(&entries);
    const auto* folder = list.TopLevel()[0];
    // Weighted by size: the empty file is at 100 but adds no bytes, so the folder stays at 50. A
    // plain average would give 75.
    EXPECT_NEAR(folder->Progress, 50.0, 0.001);
    // Children are sorted by name, so "big" comes before "empty" although the entries are the
    // other way round.
    EXPECT_EQ(TorrentFileList::Glyph(*folder->Children[0]), QStringLiteral("▲"));  // big: 4
    EXPECT_EQ(TorrentFileList::Glyph(*folder->Children[1]), QStringLiteral("▲▲")); // empty: 8
    EXPECT_EQ(TorrentFileList::Glyph(*list.TopLevel()[1]), QStringLiteral("▼"));
    entries[0].Selected = false;
    // Read without a Refresh: the glyph looks at the entry itself, and an unticked file has none,
    // whatever its priority.
    EXPECT_EQ(TorrentFileList::Glyph(*folder->Children[1]), QString());
    // Whole values have no decimals, others have one. 99.96 rounds to "100.0%", which still
    // differs from the "100%" of a finished file. A negative value gives no text.
    const std::pair<double, const char*> percents[] = {{0, "0%"}, {100, "100%"}, {45.27, "45.3%"}, {99.96, "100.0%"}, {-1, ""}};
    for (const auto& [p, text] : percents) EXPECT_EQ(TorrentFileList::PercentText(p), QString::fromUtf8(text)) << p;

    // "Do not download" on the folder: unticked, priority 2, no PriorityChanged.
    int priorityEvents = 0, selectionEvents = 0;
    QObject::connect(&list, &TorrentFileList::PriorityChanged, [&] { ++priorityEvents; });
    QObject::connect(&list, &TorrentFileList::SelectionChanged, [&] { ++selectionEvents; });
    // Selects the folder's row, which is not the same as ticking it; the priority then applies to
    // the files below.
    list.SelectNode(list.TopLevel()[0]);
    list.ApplyPriorityToSelected(0);
    EXPECT_EQ(priorityEvents, 0);
    EXPECT_EQ(selectionEvents, 1);  // big was ticked
    EXPECT_FALSE(entries[1].Selected);
    // The old priority 4 is not kept, so a file ticked again later does not come back as high.
    EXPECT_EQ(entries[1].Priority, 2);
    // "Priority: Low" on an unticked file ticks it and raises both events.
    list.SelectNode(list.TopLevel()[0]->Children[0]);
    list.ApplyPriorityToSelected(1);
    EXPECT_TRUE(entries[1].Selected);
    EXPECT_EQ(entries[1].Priority, 1);
    EXPECT_EQ(priorityEvents, 1);
    // The counters run on through the test: one selection change from the folder, one from this
    // file.
    EXPECT_EQ(selectionEvents, 2);
}

} // namespace
} // namespace Tarnfetch::Testing
