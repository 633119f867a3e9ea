// The details and error-log windows: the pure rules as tables (speeds, rows,
// hints, map columns, piece runs, priority scales, peer rows), then the
// windows offscreen: one per item from each road, Escape, removal, language
// switch, media growth (also on a held DASH run), torrent options, a fetch
// that outlives its window, saving the log and copying it on a real X display.

#include "UiTestKit.h"

#include "core/model/Format.h"
#include "ui/common/FlatButton.h"
#include "ui/main/DownloadCard.h"
#include "ui/main/DetailsModel.h"
#include "ui/main/DownloadDetailsWindow.h"
#include "ui/main/DownloadListModel.h"
#include "ui/main/DownloadListView.h"
#include "ui/main/DownloadLogWindow.h"
#include "ui/main/SegmentMap.h"
#include "support/FaultHttpServer.h"
#include "core/media/MediaTestKit.h"
#include "core/media/MediaTools.h"
#include "core/torrent/TorrentTestKit.h"
#include "core/torrent/TorrentHandleRef.h"

#include <QLineEdit>
#include <QTabWidget>
#include <QTreeWidget>

#include <libtorrent/torrent_handle.hpp>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QSpinBox>
#include <QTableView>
#include <QTest>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <random>
#include <sys/resource.h>

namespace Tarnfetch::Testing {
namespace {

using Core::Format;

// Builds one segment for the tables below. The end is inclusive and -1 stands for an unknown end,
// so View(0, 9999, 1000) is a 10,000-byte segment with 1,000 bytes in. Without the last two
// arguments it is an idle, waiting segment.
SegView View(qint64 start, qint64 end, qint64 done, bool busy = false, qint32 state = SegmentState::Waiting)
{
    SegView v;
    v.Start = start;
    v.End = end;
    v.Done = done;
    v.Busy = busy;
    v.State = state;
    return v;
}

// ---- pure rules --------------------------------------------------------------

TEST(DetailsRules, SegmentSpeedSamplesAtLeastAThirdOfASecondApart)
{
    // The caller passes the time in seconds with each call, so the test needs no real waiting. The
    // third argument is the item's own speed, which only a synthetic row uses.
    SegmentSpeeds speeds;
    SegView v = View(0, 9999, 1000, true, SegmentState::Receiving);
    EXPECT_EQ(speeds.Speed(v, 10.0, 0), 0);  // the first sample
    v.Done = 2000;
    EXPECT_EQ(speeds.Speed(v, 10.2, 0), 0);  // too soon: the speed then, sample kept
    v.Done = 6000;
    // The call at 10.2 left the first sample in place, so the difference is taken from 1,000 bytes
    // at 10.0: 5,000 bytes in 0.5 s is 10,000 B/s. Had that call stored its own sample, the result
    // would be 4,000 bytes over 0.3 s.
    EXPECT_DOUBLE_EQ(speeds.Speed(v, 10.5, 0), 5000 / 0.5);  // instant when nothing before
    v.Done = 8000;
    // From the second measured speed on the value is smoothed: the instant rate of 4,000 B/s
    // weighs 0.4 and the previous 10,000 B/s weighs 0.6, which gives 7,600 B/s.
    EXPECT_DOUBLE_EQ(speeds.Speed(v, 11.0, 0), 0.4 * (2000 / 0.5) + 0.6 * 10000);
    // Bytes going back never make a negative speed.
    v.Done = 100;
    EXPECT_GE(speeds.Speed(v, 12.0, 0), 0);
    // The single-connection row has the item's speed.
    SegView synthetic = v;
    synthetic.Synthetic = true;
    EXPECT_EQ(speeds.Speed(synthetic, 12.0, 777), 777);
    // Samples are keyed by stream and start: another stream's segment at 0 is new.
    SegView other = v;
    other.Stream = 1;
    // With the start alone as the key, this call would be compared with the sample taken at 12.0
    // for stream 0. It has no earlier sample, so it starts at 0.
    EXPECT_EQ(speeds.Speed(other, 12.5, 0), 0);
    // Pruning keeps 16 spare samples, then drops those gone.
    for (int i = 0; i < 20; ++i) speeds.Speed(View(100 + i, 200, 1, true), 13, 0);
    // Start 0 of streams 0 and 1 plus the starts 100 to 119 make 22 samples. That is more than the
    // one row still shown plus the 16 spare ones, so the prune below acts and leaves only the
    // sample of v.
    EXPECT_EQ(speeds.Count(), 22);
    speeds.Prune({v});
    EXPECT_EQ(speeds.Count(), 1);
}

TEST(DetailsRules, FillRowByState)
{
    ItemSnapshot running;
    running.Running = true;
    running.Status = DownloadStatus::Downloading;
    ItemSnapshot paused;
    paused.Status = DownloadStatus::Paused;
    // One row of the table: a segment, the item it belongs to, and the expected text and colours.
    // The item is held by pointer, so both snapshots above must outlive the list.
    struct Case {
        SegView V;
        const ItemSnapshot* Item;
        QString Status;
        QColor Colour, Bar;
    };
    SegView retry = View(0, 999, 10, true, SegmentState::RetryWait);
    retry.Retries = 3;
    retry.LastError = QStringLiteral("The server answered 503.");
    // The order of precedence shows in the pairs. A full segment reads "Done" even while it is
    // busy and receiving, and the same idle segment reads "Waiting" or "Paused" depending on its
    // item. The text colour follows the state, while the bar is accent for a busy unfinished
    // segment and muted for an idle one.
    const QList<Case> cases{
        {View(0, 999, 1000, true, SegmentState::Receiving), &running, "Done", AppTheme::Success, AppTheme::Success},
        {View(0, 999, 10, true, SegmentState::Receiving), &running, "Receiving data", AppTheme::Accent,
         AppTheme::Accent},
        {retry, &running, "Retry 3", AppTheme::Warning, AppTheme::Accent},
        {View(0, 999, 10, true, SegmentState::Connecting), &running, "Connecting...", AppTheme::Muted,
         AppTheme::Accent},
        {View(0, 999, 10), &running, "Waiting", AppTheme::Muted, AppTheme::Muted},
        {View(0, 999, 10), &paused, "Paused", DownloadCard::StatusColor(paused), AppTheme::Muted},
    };
    for (const Case& c : cases) {
        const SegmentRowCells cells = FillRow(4, c.V, 2048, *c.Item);
        EXPECT_EQ(cells.Status, c.Status);
        EXPECT_EQ(cells.StatusColor, c.Colour) << c.Status.toStdString();
        EXPECT_EQ(cells.BarColor, c.Bar) << c.Status.toStdString();
        EXPECT_EQ(cells.Number, "4");
    }
    EXPECT_EQ(FillRow(1, retry, 0, running).Tip, "The server answered 503.");
    // Speed shows only for a busy, unfinished segment of at least 1 B/s.
    EXPECT_EQ(FillRow(1, View(0, 999, 10, true, SegmentState::Receiving), 2048, running).Speed, Format::Speed(2048));
    EXPECT_EQ(FillRow(1, View(0, 999, 10), 2048, running).Speed, "");
    EXPECT_EQ(FillRow(1, View(0, 999, 10, true), 0.5, running).Speed, "");
    // Unknown end: "?", no size, no percent.
    const SegmentRowCells open = FillRow(1, View(0, -1, 5000, true, SegmentState::Receiving), 0, running);
    // With no end there is nothing to divide by, so the received bytes stand alone and the percent
    // stays empty.
    EXPECT_EQ(open.Range, Format::Size(0) + " – ?");
    EXPECT_EQ(open.Bytes, Format::Size(5000));
    EXPECT_EQ(open.Percent, "");
    // The inclusive end 2999 is shown as 3000, the first byte after the segment. Its length is
    // therefore 2,000 bytes, and 1,000 done is 50.0%. Treating the end as exclusive would give
    // 1,999 and skew the percent.
    const SegmentRowCells half = FillRow(1, View(1000, 2999, 1000), 0, running);
    EXPECT_EQ(half.Range, Format::Size(1000) + " – " + Format::Size(3000));
    EXPECT_EQ(half.Bytes, Format::Size(1000) + " / " + Format::Size(2000));
    EXPECT_EQ(half.Percent, "50.0%");
    EXPECT_EQ(FillRow(1, View(0, 999, 333), 0, running).Percent, "33.3%");
}

TEST(DetailsRules, SegmentPlanHintsRowsAndMap)
{
    // A not resumable download over one connection of unknown size: one synthetic row.
    DetailsSnapshot s;
    s.Item.Kind = DownloadKind::Http;
    s.Item.Running = true;
    s.Item.Status = DownloadStatus::Downloading;
    s.Item.Downloaded = 4096;
    s.Item.ActiveConnections = 1;
    // The part's size is unknown and PartResumable is left unset, which together with the running
    // item leads to the synthetic row. Its byte count is the item's 4,096, since there is no
    // segment to take one from.
    s.PartTotal = -1;
    SegmentPlan p = PlanSegments(s);
    EXPECT_EQ(p.Hint, "The server does not support segmented download: a single connection.");
    ASSERT_EQ(p.Views.size(), 1);
    EXPECT_TRUE(p.Views[0].Synthetic);
    EXPECT_EQ(p.Views[0].End, -1);
    EXPECT_EQ(p.Views[0].Done, 4096);
    EXPECT_EQ(p.Total, 0);  // "Joined" does not count it
    EXPECT_TRUE(p.DoneRanges.isEmpty());

    // Resumable before it starts: the waiting hint, no rows.
    s.PartResumable = true;
    EXPECT_EQ(PlanSegments(s).Hint, "The segments show up once the download starts.");
    EXPECT_TRUE(PlanSegments(s).Views.isEmpty());

    // Segments: sorted, boundaries, done ranges, cursors of busy unfinished ones.
    s.PartTotal = 1000;
    // The segments are given in the wrong order on purpose. Both are busy, but the one from 0 to
    // 499 has all its 500 bytes, so it counts as finished and gets no cursor.
    s.Views = {View(500, 999, 100, true, SegmentState::Receiving), View(0, 499, 500, true, SegmentState::Receiving)};
    p = PlanSegments(s);
    EXPECT_EQ(p.Views[0].Start, 0);
    EXPECT_EQ(p.Finished, 1);
    EXPECT_EQ(p.Total, 2);
    // Fractions of the 1,000-byte part: the second segment starts at 0.5, and only inner borders
    // count, so 0 and 1 are not listed.
    EXPECT_EQ(p.Boundaries, (QList<double>{0.5}));
    // The first segment fills 0 to 0.5 and the second has 100 bytes, up to 0.6. The two ranges
    // touch but are kept apart at this stage; joining them is left to the column rule tested
    // further down.
    EXPECT_EQ(p.DoneRanges, (QList<std::pair<double, double>>{{0.0, 0.5}, {0.5, 0.6}}));
    EXPECT_EQ(p.Cursors, (QList<double>{0.6}));
    EXPECT_TRUE(p.Hint.startsWith("Each connection writes straight"));

    // Completed without segments: one full range.
    s.Views.clear();
    // A finished item may have no segments left in its record, so the full bar has to come from
    // the status rather than from counted bytes.
    s.Item.Status = DownloadStatus::Completed;
    s.Item.Running = false;
    p = PlanSegments(s);
    EXPECT_EQ(p.Hint, "All segments have been joined into the file.");
    EXPECT_EQ(p.DoneRanges, (QList<std::pair<double, double>>{{0.0, 1.0}}));

    // Media: no stream, no part; a finished stream while merging.
    DetailsSnapshot m;
    m.Item.Kind = DownloadKind::Media;
    EXPECT_FALSE(PlanSegments(m).ShowPart);
    // Between the last stream and the joined file no connection is busy, so the hint is chosen
    // from the finished stream together with the merging phase.
    m.HasCurrentStream = true;
    m.StreamFinished = true;
    m.Item.Phase = DownloadPhase::Merging;
    EXPECT_TRUE(PlanSegments(m).Hint.startsWith("All streams are in: FFmpeg"));
}

TEST(DetailsRules, StatisticsOfAnUnknownSizeAndACompletedItem)
{
    DetailsSnapshot s;
    s.Item.Kind = DownloadKind::Http;
    s.Item.Running = true;
    s.Item.Status = DownloadStatus::Downloading;
    s.Item.TotalSize = -1;
    s.Item.Downloaded = 2048;
    s.Item.FileName = QStringLiteral("x.bin");
    QMap<QString, QString> v;
    // Each statistic is a label with a function of the snapshot and the segment counts. Storing
    // the texts by label lets the checks below ignore their order. The empty inputs mean no
    // segments, which is why "Joined" is blank while the item runs.
    for (const auto& [label, f] : StatsFor(DownloadKind::Http)) v[QString::fromLatin1(label)] = f(s, {});
    EXPECT_EQ(v["File size"], "unknown");
    EXPECT_EQ(v["Time left"], "");
    EXPECT_EQ(v["Joined"], "");
    EXPECT_EQ(v["Downloaded"], Format::Size(2048));
    EXPECT_EQ(v["Resume capability"], "No");
    // Nothing above sets a connection count or limit, so this text comes from the defaults.
    EXPECT_EQ(v["Connections"], "0 active / 8 max");

    s.Item.Running = false;
    s.Item.Status = DownloadStatus::Completed;
    // The size is now 1,000 while the downloaded count is still 2,048. A completed item must show
    // its size and 100.0%, not the counter, which would give more than 100%.
    s.Item.TotalSize = 1000;
    for (const auto& [label, f] : StatsFor(DownloadKind::Http)) v[QString::fromLatin1(label)] = f(s, {});
    EXPECT_EQ(v["Downloaded"], Format::Size(1000) + "  (100.0%)");
    EXPECT_EQ(v["Joined"], "All joined");
    StatInputs in;
    in.SegFinished = 3;
    in.SegTotal = 8;
    // This entry is picked by position, so moving a line in the table breaks the test. With
    // segment counts at hand the text names them, even though the item is completed and read "All
    // joined" without them.
    EXPECT_EQ(StatsFor(DownloadKind::Http)[6].second(s, in), "3 of 8 segments done");
    EXPECT_EQ(StatsFor(DownloadKind::Torrent).size(), 8);
    EXPECT_EQ(StatsFor(DownloadKind::Media)[7].first, std::string("Streams"));
}

// The column rule against a painter that marks each range's columns one by one.
TEST(DetailsRules, MapColumnsMatchANaivePainter)
{
    // A fixed seed makes every run draw the same ranges, so a failing width can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        // The first 20 rounds use the widths 1 to 20, where many ranges fall into the same column
        // and rounding matters most. Later rounds draw widths up to 2,000.
        const int w = round < 20 ? round + 1 : int(rng() % 2000) + 1;
        // The ratio stands for one or two device pixels per logical pixel; the rule works in
        // device columns.
        for (const int ratio : {1, 2}) {
            const int dw = w * ratio;
            QList<std::pair<double, double>> ranges;
            // Each range starts at or after the end of the one before, so the list is sorted and
            // free of overlaps by construction. Ranges may still share a column once they are
            // scaled.
            double at = 0;
            while (at < 1) {
                const double gap = std::uniform_real_distribution<double>(0, 0.05)(rng);
                const double len = std::uniform_real_distribution<double>(0, 0.03)(rng);
                const double s = at + gap, e = std::min(1.0, s + len);
                if (s >= 1) break;
                ranges.append({s, e});
                at = e;
            }
            std::vector<bool> naive(size_t(dw), false);
            for (const auto& [s, e] : ranges) {
                // The rule under test, written plainly: the start rounds down, the end rounds up,
                // and a range takes at least one column. The painting loop also stops at the
                // width, for a range that starts in the last column.
                const int first = int(std::floor(s * dw));
                const int last = std::max(first + 1, int(std::ceil(e * dw)));
                for (int x = first; x < last && x < dw; ++x) naive[size_t(x)] = true;
            }
            std::vector<bool> spans(size_t(dw), false);
            int previousEnd = -1;
            for (const auto& [a, b] : RangeColumns(ranges, dw)) {
                // Spans are half open, so a start equal to the previous end would mean two spans
                // that should have been one. The initial -1 lets the first span start at column 0.
                EXPECT_GT(a, previousEnd);  // merged: no two spans touch
                previousEnd = b;
                for (int x = a; x < b; ++x) spans[size_t(x)] = true;
            }
            ASSERT_EQ(spans, naive) << "width " << dw;
        }
    }
    // A range narrower than a pixel still takes one.
    EXPECT_EQ(RangeColumns({{0.5, 0.5001}}, 100), (QList<std::pair<int, int>>{{50, 51}}));
}

TEST(DetailsRules, PieceRunsMatchBitByBit)
{
    std::mt19937_64 rng(11);
    // The sizes sit on both sides of the 64-bit word borders, where a run can end with a word or
    // continue into the next. The densities 0 and 100 give words that are all clear or all set.
    for (const int n : {0, 1, 63, 64, 65, 127, 128, 1000, 100'000}) {
        for (const int density : {0, 1, 50, 99, 100}) {
            // The word count rounds up: 65 pieces need two words, and no pieces need none. Bits
            // past the last piece stay zero.
            std::vector<std::uint64_t> words(size_t((n + 63) / 64), 0);
            std::vector<bool> want(static_cast<size_t>(n), false);
            for (int i = 0; i < n; ++i) {
                want[size_t(i)] = int(rng() % 100) < density;
                // Piece i is bit i % 64 of word i / 64, counted from the lowest bit, so piece 65
                // is bit 1 of word 1.
                if (want[size_t(i)]) words[size_t(i) / 64] |= std::uint64_t(1) << (i % 64);
            }
            QList<std::pair<int, int>> naive;
            // The plain search for runs, as half-open pairs: pieces 0, 1 and 3 set give {0, 2} and
            // {3, 4}.
            for (int i = 0; i < n;) {
                if (!want[size_t(i)]) {
                    ++i;
                    continue;
                }
                int j = i;
                while (j < n && want[size_t(j)]) ++j;
                naive.append({i, j});
                i = j;
            }
            ASSERT_EQ(PieceRuns(words, n), naive) << n << " " << density;
        }
    }
}

TEST(DetailsRules, PriorityScalesAndPeerRows)
{
    // The list's values to what the manager stores, and stored values back.
    const QList<std::pair<qint32, qint32>> toEngine{{8, 16}, {4, 8}, {2, 4}, {1, 2}, {0, 0}};
    // Each value doubles on its way to the manager, and 0 stays 0.
    for (const auto& [list, engine] : toEngine) EXPECT_EQ(EnginePriority(list), engine) << list;
    const QList<std::pair<std::optional<qint32>, qint32>> toList{{32, 8}, {16, 8}, {8, 4}, {4, 2}, {std::nullopt, 2},
                                                                 {2, 1}, {1, 1}};
    // Reading back has to accept values the list itself never stores: 32 lands on the top entry 8,
    // an absent value on 2, and both 2 and 1 on the lowest entry above zero.
    for (const auto& [stored, list] : toList) EXPECT_EQ(ListPriority(stored), list);
    for (const qint32 list : {8, 4, 2, 1}) EXPECT_EQ(ListPriority(EnginePriority(list)), list);

    TorrentPeerInfo none;
    // A peer names its own client, so the text can hold control characters. The tab and the line
    // break are dropped, which keeps the table row on one line.
    none.Client = QStringLiteral("qBittorrent\t4.5\n");
    none.Progress = 42.25;
    PeerCells c = PeerRow(none);
    EXPECT_EQ(c.Address, "");
    EXPECT_EQ(c.CopyText, "");
    EXPECT_EQ(c.Client, "qBittorrent4.5");
    // The decimal sign depends on the locale, so the expected text is built through QLocale and
    // not written out.
    EXPECT_EQ(c.Progress, QLocale().toString(42.25, 'f', 1) + "%");
    TorrentPeerInfo v6;
    v6.Host = QStringLiteral("::1");
    v6.Port = 6881;
    v6.V6 = true;
    v6.DownloadRate = 2048;
    c = PeerRow(v6);
    // The brackets separate an IPv6 address from its port. The text to copy is the bare address,
    // with neither.
    EXPECT_EQ(c.Address, "[::1]:6881");
    EXPECT_EQ(c.CopyText, "::1");
    EXPECT_EQ(c.Down, "↓" + Format::Speed(2048));
    // The upload rate was left unset; a rate of zero shows as an empty cell and not as "0 B/s".
    EXPECT_EQ(c.Up, "");
}

TEST(DetailsRules, SegmentMapFindsPieceRunsOnlyWhenTheBitsChange)
{
    SegmentMap map(18);
    // Bits 0, 1 and 3 of four pieces are set, which gives the runs 0 to 2 and 3 to 4, or 0 to 0.5
    // and 0.75 to 1 as parts of the width.
    std::vector<std::uint64_t> words{0b1011};
    map.SetPieces(words, 4);
    map.SetPieces(words, 4);
    EXPECT_EQ(map.PieceRunsFound(), 1);
    EXPECT_EQ(map.DoneRanges(), (QList<std::pair<double, double>>{{0.0, 0.5}, {0.75, 1.0}}));
    // The vector is the same object with one bit changed, so a map that compared addresses or
    // sizes would miss the change. All four pieces are now set and form a single run.
    words[0] = 0b1111;
    map.SetPieces(words, 4);
    EXPECT_EQ(map.PieceRunsFound(), 2);
    EXPECT_EQ(map.DoneRanges(), (QList<std::pair<double, double>>{{0.0, 1.0}}));

    // Painted: a done range under a pixel wide is one pixel; a cursor at 1.0 at w - 2.
    map.SetParts({{0.5, 0.5001}}, {}, {1.0});
    // At a width of 200 the range from 0.5 to 0.5001 covers 0.02 of a pixel, starting at column
    // 100. Column 101 must therefore keep another colour. The row read below, 9, is half of the
    // height.
    map.resize(200, 18);
    const QImage img = map.grab().toImage();
    const auto at = [&](int x) { return QColor(img.pixel(x, 9)); };
    EXPECT_EQ(at(100), AppTheme::Accent);
    EXPECT_NE(at(101), AppTheme::Accent);
    EXPECT_EQ(at(198), AppTheme::Warning);
    EXPECT_NE(at(197), AppTheme::Warning);
}

// ---- windows -----------------------------------------------------------------

class DetailsWindowTest : public WindowTest {
protected:
    // The clock and the picker are static and shared by all tests. A test's replacements capture
    // its local variables by reference, so they are put back here, or a later test would call into
    // variables that no longer exist.
    ~DetailsWindowTest() override
    {
        DownloadDetailsWindow::Clock() = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
        DownloadLogWindow::SavePicker() = nullptr;
    }
    // The real engine with four connections, and the window shown over it.
    void OpenReal()
    {
        // With the automatic choice off, the limit is exactly four; the checks for "4 max" further
        // down rely on it.
        Settings.SmartConnections = false;
        Settings.Connections = 4;
        Settings.DownloadFolder = Downloads;
        Make(true);
        Manager->Load();
        Window = std::make_unique<MainWindow>(*Manager, Desktop, WebUi.get());
        // The hook is cleared before the window is shown, so that showing it cannot call it.
        Inside(*Window).MaintainTools() = nullptr;
        Window->show();
    }
    // A missing entry gives null, as does an entry whose window is already deleted, so callers
    // test the result before they use it.
    DownloadDetailsWindow* Details(const DownloadItemPtr& item)
    {
        const auto w = Inside(*Window).DetailsWindows().value(item.get());
        return w.data();
    }
    static QString Text(QLabel* l) { return l->text(); }
};

TEST_F(DetailsWindowTest, OneWindowPerItemFromEachRoadAndItsEnds)
{
    auto& w = Open({Record("a.zip", DownloadStatus::Paused, 1), Record("b.zip", DownloadStatus::Completed, 2)});
    const DownloadItemPtr a = ItemNamed("a.zip");

    // Context menu: "Progress details" first.
    Inside(w).ContextItem() = a;
    // The menu belongs to the caller, which deletes it after triggering the first entry. The
    // context item is set by hand because no right-click took place.
    QMenu* menu = w.BuildContextMenu();
    ASSERT_FALSE(menu->actions().isEmpty());
    EXPECT_EQ(menu->actions().first()->text(), "Progress details");
    menu->actions().first()->trigger();
    delete menu;
    DownloadDetailsWindow* d = Details(a);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->windowTitle(), "a.zip");
    EXPECT_EQ(d->width(), 820);

    // Double-click on the unfinished item and the card's details button: the same window.
    const QModelIndex ia = Inside(w).Model()->index(Inside(w).Model()->RowOf(a.get()));
    // The list's signals are emitted directly, as a double-click and the card's button would do.
    // Together with the direct call to ShowDetails this asks three more times for a window that is
    // already open.
    emit Inside(w).DownloadList()->EntryDoubleClicked(ia);
    emit Inside(w).DownloadList()->DetailsClicked(ia);
    w.ShowDetails(a);
    EXPECT_EQ(Inside(w).DetailsWindows().size(), 1);
    EXPECT_EQ(Details(a), d);

    // A double-click on a completed item opens it instead.
    const DownloadItemPtr b = ItemNamed("b.zip");
    emit Inside(w).DownloadList()->EntryDoubleClicked(Inside(w).Model()->index(Inside(w).Model()->RowOf(b.get())));
    EXPECT_EQ(Inside(w).DetailsWindows().size(), 1);
    // The fake desktop records whether a file was opened or shown in its folder. Either one
    // counts, but only one of them and only once.
    EXPECT_EQ(Desktop->Opened.size() + Desktop->Shown.size(), 1);

    // Escape closes.
    QTest::keyClick(d, Qt::Key_Escape);
    QCoreApplication::processEvents();
    // processEvents does not carry out a deferred deletion, so those events are sent explicitly.
    // Without this line the closed window would still exist at the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Inside(w).DetailsWindows().isEmpty());

    // Removal from the list closes it at the next refresh.
    w.ShowDetails(a);
    // A QPointer turns null when its window is deleted, which is what the check after the removal
    // looks at. A plain pointer would keep its old value.
    QPointer<DownloadDetailsWindow> again = Details(a);
    ASSERT_TRUE(again);
    Answers answers;
    answers.Then(0);
    // The context item left from the menu step is cleared, so that the selection made on the next
    // line names the item to remove.
    Inside(w).ContextItem() = nullptr;
    Inside(w).DownloadList()->selectionModel()->select(ia, QItemSelectionModel::ClearAndSelect);
    BlockOn(w.RemoveSelectedAsync());
    // The removal alone does not close the window; the refresh finds that the item has left the
    // list.
    w.RefreshAll();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(again);

    // Exit closes every one.
    w.ShowDetails(b);
    QPointer<DownloadDetailsWindow> last = Details(b);
    w.CloseAllDetails();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(last);
}

TEST_F(DetailsWindowTest, SegmentsRowsSpeedsAndLanguageSwitch)
{
    auto r = Record("big.iso", DownloadStatus::Paused, 1);
    r.TotalSize = 4000;
    r.Resumable = true;
    auto& w = Open({r});
    const DownloadItemPtr item = ItemNamed("big.iso");
    {
        // The window copies the record under this lock, so the test takes it as well whenever it
        // changes segments.
        std::lock_guard guard(item->Lock);
        QList<Segment> segs;
        for (int i = 0; i < 4; ++i) {
            Segment s;
            // Four segments of 1,000 bytes cover the 4,000-byte file. The first is complete, the
            // next two are receiving with 100 bytes each, and the last waits for a retry with an
            // error text full of markup.
            s.Start = i * 1000;
            s.End = i * 1000 + 999;
            s.Done = i == 0 ? 1000 : 100;
            s.Busy = i != 0;
            s.State = i == 3 ? SegmentState::RetryWait : SegmentState::Receiving;
            s.Retries = i == 3 ? 1 : 0;
            if (i == 3) s.LastError = QStringLiteral("<b>503</b> &amp;");
            segs << s;
        }
        item->Record.Segments = segs;
        item->Record.ErrorLog = QStringList{QStringLiteral("one")};
    }
    double now = 100;
    // The clock is replaced before the window opens, because the first refresh already takes speed
    // samples. From here time moves only when the variable does.
    DownloadDetailsWindow::Clock() = [&] { return now; };
    w.ShowDetails(item);
    DownloadDetailsWindow* d = Details(item);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->Segments->rowCount(), 4);
    EXPECT_EQ(d->Segments->Rows()[0].Status, "Done");
    EXPECT_EQ(d->Segments->Rows()[1].Status, "Receiving data");
    EXPECT_EQ(d->Segments->Rows()[3].Status, "Retry 1");
    // The model hands the error text over character for character, with neither the tags nor the
    // entity interpreted.
    EXPECT_EQ(d->Segments->data(d->Segments->index(3, 5), Qt::ToolTipRole).toString(), "<b>503</b> &amp;");
    EXPECT_EQ(d->StatValue("Joined"), "1 of 4 segments done");
    // Four segments have three inner borders. There are also three cursors, one for each busy
    // unfinished segment, and the retrying one is among them.
    EXPECT_EQ(d->Map->Boundaries().size(), 3);
    EXPECT_EQ(d->Map->Cursors().size(), 3);
    // The segments are marked busy but the item itself is not running, and the button follows the
    // item.
    EXPECT_EQ(d->ToggleLabel(), "Resume");

    // 0.5 s later with more bytes: the row's speed.
    {
        std::lock_guard guard(item->Lock);
        (*item->Record.Segments)[1].Done = 600;
    }
    item->Running = true;
    now = 100.5;
    d->Refresh();
    // 600 minus 100 bytes over half a second is 1,000 B/s. The first sample had no speed to smooth
    // with, so the instant rate shows unchanged.
    EXPECT_EQ(d->Segments->Rows()[1].Speed, Format::Speed(1000));
    EXPECT_EQ(d->ToggleLabel(), "Pause");

    // A language switch rebuilds in Vietnamese, keeping the samples and the log window.
    d->ShowLog();
    QPointer<DownloadLogWindow> log = d->LogWindow;
    ASSERT_TRUE(log);
    // The count is noted before the switch: a rebuild that started its samples afresh would show
    // every speed as 0 until the next interval.
    const int samples = d->Speeds.Count();
    L::SetVietnamese(true);
    EXPECT_EQ(Details(item), d);
    EXPECT_EQ(d->Speeds.Count(), samples);
    EXPECT_TRUE(log);
    EXPECT_EQ(d->ToggleLabel(), L::T("Pause"));
    // Together with the line above this proves a real translation: if the word had no Vietnamese
    // text, the first check would pass for a label that never changed.
    EXPECT_NE(d->ToggleLabel(), "Pause");
    L::SetVietnamese(false);
    // No run stands behind this flag; the test raised it by hand, so it is lowered again before
    // the fixture tears the manager down.
    item->Running = false;
}

TEST_F(DetailsWindowTest, MediaWindowGrowsAtItsFirstStream)
{
    auto r = Record("Lecture", DownloadStatus::Paused, 1, DownloadKind::Media);
    r.TotalSize = -1;
    auto& w = Open({r});
    const DownloadItemPtr item = ItemNamed("Lecture");
    w.ShowDetails(item);
    DownloadDetailsWindow* d = Details(item);
    ASSERT_NE(d, nullptr);
    // Without a stream there is no segment part to show, so the window keeps its narrow form.
    EXPECT_EQ(d->width(), 640);
    EXPECT_TRUE(d->SegmentPart->isHidden());
    EXPECT_EQ(d->StatValue("Connections"), "—");
    {
        std::lock_guard guard(item->Lock);
        MediaStream video;
        video.Kind = QStringLiteral("video");
        video.Size = 2000;
        video.Resumable = true;
        // One segment over the whole 2,000-byte stream with 500 bytes in, which is the 25.0%
        // expected in the "Streams" text below.
        Segment s;
        s.Start = 0;
        s.End = 1999;
        s.Done = 500;
        video.Segments = QList<Segment>{s};
        item->Record.MediaStreams = QList<MediaStream>{video};
    }
    // A single refresh has to do both: bring up the segment part and enlarge the window for it.
    d->Refresh();
    EXPECT_FALSE(d->SegmentPart->isHidden());
    EXPECT_GE(d->width(), 820);
    EXPECT_EQ(d->height(), 700);
    EXPECT_EQ(d->Segments->rowCount(), 1);
    EXPECT_TRUE(d->StatValue("Streams").endsWith(" 25.0%")) << d->StatValue("Streams").toStdString();
}

// The media issue's DASH page through the real yt-dlp and the HTTP engine:
// while yt-dlp reads the page the window is 640 wide at its content's height;
// once the first stream runs it grows, once.
class DetailsMediaTest : public DetailsWindowTest {
protected:
    DetailsMediaTest() { MediaTools::ResetForTesting(); }
    // The order matters. The window goes first because it works on the manager, then the engine's
    // runs are waited for, and only then are the tools reset. The page server and the release are
    // members, so they are still there while the engine shuts down.
    ~DetailsMediaTest() override
    {
        Window.reset();
        if (Manager && !Manager->ShuttingDown()) BlockOn(Manager->ShutdownAsync());
        MediaTools::ResetForTesting();
    }
    FakeRelease Release;
    MediaPages Pages;
};

TEST_F(DetailsMediaTest, TheWindowGrowsWhenTheFirstStreamRuns)
{
    // yt-dlp's read of the page and the engine's answers for the video stream wait at gates.
    FaultGate page(Pages.Server, 0);
    // The two limits hold at different points. The page is held from its first byte, so yt-dlp
    // learns nothing yet. The video lets 1 KiB through first, so its segment is receiving when the
    // window is checked.
    FaultGate video(Pages.Server, 1024);
    const QByteArray pageBytes = ReadWholeFile(MediaPages::Dir() + QStringLiteral("/page.mpd"));
    const QByteArray videoBytes = ReadWholeFile(MediaPages::Dir() + QStringLiteral("/video.mp4"));
    auto serve = [](const QByteArray& body, const QByteArray& type, FaultGate* gate) {
        return [body, type, gate](const RecordedRequest& r, FaultConnection& c) {
            ServeOptions o;
            o.ContentType = type;
            // HEAD requests pass freely, so only a request for the body can count as having
            // reached the gate.
            if (r.Method != "HEAD") o.Gate = gate;
            ServeBytes(r, c, body, o);
        };
    };
    Pages.Route("/page.mpd", serve(pageBytes, "application/dash+xml", &page));
    Pages.Route("/video.mp4", serve(videoBytes, "video/mp4", &video));
    OpenReal();
    // This needs the engine's client, so it follows OpenReal, and it has to come before AddAsync,
    // which starts the run that calls yt-dlp.
    Release.Install(Manager->Engine().Client);
    LinkRequest request;
    request.Url = Pages.Url("/page.mpd");
    request.Media = true;
    request.UseYtDlp = true;
    request.Title = QStringLiteral("A page");
    const DownloadItemPtr item = BlockOn(Manager->AddAsync(request));
    ASSERT_TRUE(page.WaitReached(1)) << item->Record.Error.value_or(QString()).toStdString();

    Window->ShowDetails(item);
    DownloadDetailsWindow* d = Details(item);
    ASSERT_NE(d, nullptr);
    Window->RefreshAll();
    // The expected height is worked out from the window itself, since fonts and styles differ
    // between machines. It is the larger of its minimum and its size hint.
    const int contentHeight = std::max(d->minimumHeight(), d->sizeHint().height());
    EXPECT_EQ(d->size(), QSize(640, contentHeight));
    EXPECT_TRUE(d->SegmentPart->isHidden());
    EXPECT_EQ(d->StatValue("Streams"), "—");
    EXPECT_EQ(d->StatValue("Connections"), "—");

    // The page is read; the first stream (the video) runs and is held.
    page.Open();
    ASSERT_TRUE(video.WaitReached(1)) << item->Record.Error.value_or(QString()).toStdString();
    // Reaching the gate means the server has sent the first bytes, not that the engine has counted
    // them. Hence the wait for a receiving row and a cursor together.
    ASSERT_TRUE(WaitUntil([&] {
        Window->RefreshAll();
        bool receiving = false;
        for (const SegmentRowCells& row : d->Segments->Rows()) receiving |= row.Status == "Receiving data";
        return receiving && !d->Map->Cursors().isEmpty();
    }));
    EXPECT_FALSE(d->SegmentPart->isHidden());
    EXPECT_EQ(d->size(), QSize(820, 700));
    EXPECT_EQ(d->Hint->text(), L::F("Now fetching: {0}. The video and the audio are separate streams, each over several "
                                    "connections; FFmpeg joins them at the end.",
                                    L::T("Video")));
    EXPECT_EQ(d->StatValue("Step"), "Video");
    EXPECT_TRUE(d->StatValue("Connections").endsWith(" active / 4 max")) << d->StatValue("Connections").toStdString();
    EXPECT_TRUE(d->StatValue("Streams").startsWith("Video ")) << d->StatValue("Streams").toStdString();

    // It grows once: a size the user chose stays through later refreshes and the end.
    d->resize(700, 520);
    // The size chosen is smaller than the grown one in both directions, so a second growth at any
    // later refresh would be seen.
    Window->RefreshAll();
    EXPECT_EQ(d->size(), QSize(700, 520));
    video.Open();
    // The longer bound leaves time for the remaining stream and for FFmpeg to join the two.
    ASSERT_TRUE(WaitUntil([&] { return !item->Running.load(); }, std::chrono::seconds(60)));
    Window->RefreshAll();
    EXPECT_EQ(item->Status(), DownloadStatus::Completed) << item->Record.Error.value_or(QString()).toStdString();
    // The segment part goes away again once the item is complete, but the window does not shrink
    // or grow with it.
    EXPECT_TRUE(d->SegmentPart->isHidden());
    EXPECT_EQ(d->size(), QSize(700, 520));
    EXPECT_TRUE(QFile::exists(Downloads + QStringLiteral("/page [page].mp4")));
}

TEST_F(DetailsWindowTest, TorrentWithoutEngineShowsItsSavedFilesAndOptions)
{
    auto r = Record("debian.iso", DownloadStatus::Completed, 1, DownloadKind::Torrent);
    r.SequentialDownload = false;
    r.MaxDownloadKBps = 128;
    auto& w = Open({r});
    const DownloadItemPtr item = ItemNamed("debian.iso");
    w.ShowDetails(item);
    DownloadDetailsWindow* d = Details(item);
    ASSERT_NE(d, nullptr);
    // Completed, inactive, nothing skipped: a full bar; no metadata: the hint.
    EXPECT_EQ(d->PiecesMap->DoneRanges(), (QList<std::pair<double, double>>{{0.0, 1.0}}));
    EXPECT_FALSE(d->FilesHint->isHidden());
    EXPECT_EQ(d->StatValue("Pieces"), "—");
    EXPECT_EQ(d->DownLimit->value(), 128);
    // An emptied box applies as 0.
    d->DownLimit->findChild<QLineEdit*>()->clear();
    d->UpLimit->setValue(64);
    // Clearing the text of a spin box does not by itself change its value, which was 128. Applying
    // the limits has to read the empty text as 0, or the old limit would be stored again.
    BlockOn(d->ApplyLimitsAsync());
    EXPECT_EQ(item->Record.MaxDownloadKBps, 0);
    EXPECT_EQ(item->Record.MaxUploadKBps, 64);
    d->Sequential->setChecked(true);
    // The tick is stored from the event loop and not within setChecked, so the events run before
    // the record is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(item->Record.SequentialDownload);
}

// The Files tab is the add dialog's tree in its full form: folders first, the
// summary, per-file progress, and "Do not download" stored as a skip.
TEST_F(DetailsWindowTest, SavedTorrentFilesShowAsATreeWithChoices)
{
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "set",
                                          {{"set/a.bin", 40'000}, {"set/sub/b.bin", 20'000}, {"set/c.bin", 30'000}},
                                          QStringLiteral("http://127.0.0.1:9/announce"));
    auto r = Record("set", DownloadStatus::Completed, 1, DownloadKind::Torrent);
    r.TorrentFile = fx.TorrentPath;
    // Skipped files are stored by their path in the torrent, with the root folder included.
    r.SkippedFiles = QStringList{QStringLiteral("set/c.bin")};
    auto& w = Open({r});
    const DownloadItemPtr item = ItemNamed("set");
    w.ShowDetails(item);
    DownloadDetailsWindow* d = Details(item);
    ASSERT_NE(d, nullptr);
    ASSERT_FALSE(d->FileList->isHidden());
    QStringList rows;
    // Writes the tree as text: one space for each level, and a slash after a node without a file
    // entry, which is a folder.
    for (const TorrentFileList::Node* n : d->FileList->Visible())
        rows << QString(n->Depth, u' ') + n->Name + (n->Entry ? QString() : QStringLiteral("/"));
    // This order gives the indexes used below: 0 is the root, 1 the folder "sub", 2 "b.bin", 3
    // "a.bin" and 4 "c.bin".
    EXPECT_EQ(rows, (QStringList{"set/", " sub/", "  b.bin", " a.bin", " c.bin"}));
    // Completed: the ticked files at 100 %, the unticked one with no progress;
    // the folder counts only what is to be downloaded.
    for (const Tarnfetch::TorrentFileEntry& e : d->Files)
        EXPECT_EQ(e.Progress, e.Selected ? 100 : -1) << e.Path.toStdString();
    EXPECT_EQ(TorrentFileList::PercentText(d->FileList->Visible()[4]->Progress), QString());
    // The root holds a file that was never fetched. Counting it would give 60,000 of 90,000 bytes,
    // about 67, in place of 100.
    EXPECT_EQ(d->FileList->Visible()[0]->Progress, 100);
    EXPECT_EQ(d->FileList->SummaryText(),
              "2 of 3 files selected · " + Format::Size(60'000) + " / " + Format::Size(90'000));

    // "Do not download" on a folder unticks what it holds; the record keeps both skips.
    d->FileList->SelectNode(d->FileList->Visible()[1]);
    d->FileList->ApplyPriorityToSelected(0);
    // The choice travels to the record asynchronously, so the test waits until both paths are
    // there and not just the one it started with.
    ASSERT_TRUE(WaitUntil([&] { return item->Record.SkippedFiles && item->Record.SkippedFiles->size() == 2; }));
    QStringList skipped = *item->Record.SkippedFiles;
    // The order of the stored paths is not part of the rule, so they are sorted before comparing.
    skipped.sort();
    EXPECT_EQ(skipped, (QStringList{"set/c.bin", "set/sub/b.bin"}));
    // Only "a.bin" is still ticked, and the item's size shrinks to its 40,000 bytes.
    EXPECT_EQ(item->Record.TotalSize, 40'000);
    EXPECT_EQ(d->FileList->SummaryText(),
              "1 of 3 files selected · " + Format::Size(40'000) + " / " + Format::Size(90'000));
    // A priority on a ticked file reaches the record on the engine's scale.
    d->FileList->SelectNode(d->FileList->Visible()[3]);
    d->FileList->ApplyPriorityToSelected(8);
    ASSERT_TRUE(WaitUntil([&] { return item->Record.FilePriorities.has_value(); }));
    // The list's 8 is stored as 16, as in the table of priorities above.
    EXPECT_EQ(*item->Record.FilePriorities->Find(QStringLiteral("set/a.bin")), 16);
}

// ---- the error log -----------------------------------------------------------

class LogWindowTest : public DetailsWindowTest {
protected:
    // Opens the main window with one failed item, then its details, then the log from there. The
    // log belongs to the details window, so the returned pointer is valid only while that window
    // lives.
    DownloadLogWindow* OpenLog(const QStringList& lines)
    {
        auto r = Record("x.bin", DownloadStatus::Error, 1);
        r.Folder = Downloads;
        // Without lines the log stays absent from the record, which is a different case from a
        // list that is present but empty.
        if (!lines.isEmpty()) r.ErrorLog = lines;
        auto& w = Open({r});
        w.ShowDetails(ItemNamed("x.bin"));
        DownloadDetailsWindow* d = Details(ItemNamed("x.bin"));
        d->ShowLog();
        return d->LogWindow;
    }
    static QByteArray Read(const QString& path)
    {
        QFile f(path);
        // A file that cannot be opened gives a marker text, so that it never compares equal to an
        // empty file.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

TEST_F(LogWindowTest, EmptyLogFollowsLiveAndCopies)
{
    DownloadLogWindow* log = OpenLog({});
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->Text->toPlainText().isEmpty());
    EXPECT_EQ(log->Text->placeholderText(), "No errors have been recorded.");
    EXPECT_FALSE(log->CopyButton->isEnabled());
    EXPECT_FALSE(log->SaveButton->isEnabled());
    EXPECT_EQ(log->windowTitle(), "Error log");
    EXPECT_TRUE(log->windowFlags() & Qt::Dialog);

    const DownloadItemPtr item = ItemNamed("x.bin");
    item->LogError(QStringLiteral("HTTP"), QStringLiteral("<font color=#ff00ff>503</font>"));
    log->Refresh();
    // The tags must show as typed. If the view took the line for rich text, they would vanish from
    // its plain text.
    EXPECT_TRUE(log->Text->toPlainText().contains("<font color=#ff00ff>503</font>"));
    EXPECT_TRUE(log->CopyButton->isEnabled());
    // A stable log keeps the selection.
    log->Text->selectAll();
    // The text has not changed since the last refresh, so the view must leave it alone. Setting
    // the same text again would drop the user's selection.
    log->Refresh();
    EXPECT_TRUE(log->Text->textCursor().hasSelection());
    log->Copy();
    EXPECT_EQ(Desktop->Clipboard, log->Text->toPlainText());
}

TEST_F(LogWindowTest, SavesExactBytesAndKeepsTheOldFileOnFailure)
{
    DownloadLogWindow* log = OpenLog({"a", "b", "ç"});
    ASSERT_NE(log, nullptr);
    const QString path = QDir(Downloads).filePath(QStringLiteral("saved.log"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // 5,000 bytes stand where the new log needs only 6: three characters, of which the last takes
    // two bytes in UTF-8, and two line breaks. A write without truncation would leave the rest of
    // the old bytes behind.
    old.write(QByteArray(5000, 'z'));
    old.close();
    QString pickedFolder;
    DownloadLogWindow::SavePicker() = [&](QWidget*, const QString& folder) {
        pickedFolder = folder;
        return path;
    };
    Answers answers;
    BlockOn(log->SaveAsync());
    EXPECT_EQ(Read(path), QByteArray("a\nb\n\xc3\xa7"));  // a longer old file is replaced
    EXPECT_TRUE(answers.Asked.isEmpty());

    // A write failing midway (file size limit) leaves the old file whole.
    ItemNamed("x.bin")->LogError(QStringLiteral("HTTP"), QString(4000, u'x'));
    log->Refresh();
    const QByteArray before = Read(path);
    // The limit applies to the whole process, so the old value is kept and put back right after
    // the save, before anything else has to write.
    struct rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. While it is ignored,
    // the write fails with an error that the window can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Eight bytes let a write begin and then stop it, as the log is now over 4,000 characters
    // long. Only the soft limit is lowered, because a lowered hard limit could not be raised again
    // without privileges.
    small.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &small);
    // The answer is queued before the save, since the error dialog comes up while BlockOn is still
    // waiting for the save to end.
    answers.Then(0);
    BlockOn(log->SaveAsync());
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    // Opening the target directly would already have emptied it, so this holds only if the new
    // text reaches it as a completed file.
    EXPECT_EQ(Read(path), before);
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Title, "Error log");
    EXPECT_TRUE(answers.Asked[0].Message.startsWith("Could not save the log: "));
    EXPECT_EQ(answers.Asked[0].Buttons, QStringList{"OK"});

    // An unwritable folder gives the dialog too.
    const QString locked = QDir(Downloads).filePath(QStringLiteral("locked"));
    QDir().mkpath(locked);
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
    DownloadLogWindow::SavePicker() = [&](QWidget*, const QString&) { return locked + QStringLiteral("/x.log"); };
    answers.Then(0);
    BlockOn(log->SaveAsync());
    // The permission to write is given back so that the temporary home can be deleted afterwards.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Root may write into a folder whatever its permission bits say, so the failure can only be
    // expected from other users.
    if (geteuid() != 0) {
        ASSERT_EQ(answers.Asked.size(), 2);
        EXPECT_FALSE(QFile::exists(locked + QStringLiteral("/x.log")));
    }
    // A cancelled picker does nothing.
    DownloadLogWindow::SavePicker() = [](QWidget*, const QString&) { return QString(); };
    BlockOn(log->SaveAsync());
    // Two dialogs at most: one from the size limit and one from the locked folder, which root does
    // not get. The cancelled picker adds none.
    EXPECT_LE(answers.Asked.size(), 2);
}

// Qt's own picker, as a user meets it: the file is written once it is accepted,
// a name typed without an extension gets ".log", and a cancel writes nothing.
TEST_F(LogWindowTest, SavesThroughTheRealPicker)
{
    QDir().mkpath(Downloads);
    DownloadLogWindow* log = OpenLog({"first", "second"});
    ASSERT_NE(log, nullptr);
    DownloadLogWindow::SavePicker() = nullptr;
    // Clicks the button and waits for the picker, which appears later from the event loop as a
    // child of the log window. On a timeout the result may be null, and the callers check it.
    const auto openPicker = [&]() -> QFileDialog* {
        QFileDialog* picker = nullptr;
        QTest::mouseClick(log->SaveButton, Qt::LeftButton);
        EXPECT_TRUE(WaitUntil([&] {
            picker = log->findChild<QFileDialog*>();
            return picker && picker->isVisible();
        }));
        return picker;
    };
    QFileDialog* picker = openPicker();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->windowTitle(), "Save log...");
    EXPECT_EQ(picker->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(QDir(picker->directory()).absolutePath(), QDir(Downloads).absolutePath());
    picker->selectFile(QDir(Downloads).filePath(QStringLiteral("mine")));
    // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so it still
    // runs the file dialog's own version.
    static_cast<QDialog*>(picker)->accept();  // as its Save button does
    const QString saved = QDir(Downloads).filePath(QStringLiteral("mine.log"));
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(saved); }));
    EXPECT_EQ(Read(saved), QByteArray("first\nsecond"));
    // The old picker has to be gone before another is opened, because the search for a child would
    // find the first one again.
    EXPECT_TRUE(WaitUntil([&] { return log->findChild<QFileDialog*>() == nullptr; }));

    // A cancelled picker writes nothing.
    const QString other = QDir(Downloads).filePath(QStringLiteral("other"));
    QDir().mkpath(other);
    picker = openPicker();
    ASSERT_TRUE(picker);
    // The folder is new and empty, so any file found in it afterwards could only come from the
    // cancelled save.
    picker->setDirectory(other);
    picker->selectFile(QStringLiteral("cancelled.log"));
    picker->reject();
    EXPECT_TRUE(WaitUntil([&] { return log->findChild<QFileDialog*>() == nullptr; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(QDir(other).entryList(QDir::Files).isEmpty());
}

// Qt's own picker speaks the program's language and wears its theme.
TEST_F(LogWindowTest, ThePickerFollowsTheLanguageAndTheTheme)
{
    DownloadLogWindow* log = OpenLog({"line"});
    ASSERT_NE(log, nullptr);
    DownloadLogWindow::SavePicker() = nullptr;
    // Language and theme are global. An object restores them because a failed ASSERT leaves the
    // test at once and would skip plain statements at its end.
    struct Restore {
        ~Restore()
        {
            L::SetVietnamese(false);
            AppTheme::Apply(QStringLiteral("light"));
        }
    } restore;
    for (const bool vi : {false, true}) {
        SCOPED_TRACE(vi ? "vi, dark" : "en, light");
        L::SetVietnamese(vi);
        AppTheme::Apply(vi ? QStringLiteral("dark") : QStringLiteral("light"));
        QFileDialog* picker = nullptr;
        QTest::mouseClick(log->SaveButton, Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] {
            picker = log->findChild<QFileDialog*>();
            return picker && picker->isVisible();
        }));
        // The label is found by the object name it has inside Qt's own dialog. A native dialog
        // would have no such child.
        auto* name = picker->findChild<QLabel*>(QStringLiteral("fileNameLabel"));
        ASSERT_TRUE(name);
        EXPECT_EQ(name->text(), vi ? QStringLiteral("Tên &file:") : QStringLiteral("File &name:"));
        const QImage shot = picker->grab().toImage();
        // Two pixels from the left edge, at half the height, lies the dialog's margin, so the
        // colour read is its background and not that of a control.
        EXPECT_EQ(QColor(shot.pixel(2, shot.height() / 2)), AppTheme::Current().Bg);
        picker->reject();
        ASSERT_TRUE(WaitUntil([&] { return log->findChild<QFileDialog*>() == nullptr; }));
    }
}

// Copy on the real X clipboard, read back by another X client. Runs as a child
// on the display that RealDesktop.TheErrorLogCopiesToTheRealClipboard starts.
TEST_F(LogWindowTest, CopyPutsTheWholeLogOnTheXClipboard)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "runs on X as the child of RealDesktop.TheErrorLogCopiesToTheRealClipboard";
    auto r = Record("x.bin", DownloadStatus::Error, 1);
    r.ErrorLog = QStringList{QStringLiteral("2026-12-16 10:00:00 UTC  [HTTP]  The server answered 503."),
                             QStringLiteral("2026-12-16 10:00:05 UTC  [HTTP]  <b>không</b> &amp; ç"),
                             QStringLiteral("2026-12-16 10:00:09 UTC  [Disk]  No space left.")};
    const auto item = std::make_shared<DownloadItem>(r);
    // The log window is built directly, with the real desktop service in place of the recording
    // one, because this test is about the actual clipboard.
    DownloadLogWindow log(nullptr, item, std::make_shared<DesktopService>(), Downloads);
    log.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));
    const QString whole = r.ErrorLog->join(u'\n');
    ASSERT_EQ(log.Text->toPlainText(), whole);

    // The user selects the first two lines, then presses Copy: the whole log goes.
    QTextCursor lines = log.Text->textCursor();
    lines.movePosition(QTextCursor::Start);
    // Moving down twice with the anchor kept selects two of the three lines. A copy of the
    // selection alone would then differ from the expected text.
    lines.movePosition(QTextCursor::Down, QTextCursor::KeepAnchor, 2);
    log.Text->setTextCursor(lines);
    QTest::mouseClick(log.CopyButton, Qt::LeftButton);
    // The window answers xclip's request from its event loop, so it runs meanwhile.
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    // A blocking wait for the process would stop the event loop that has to answer it, and neither
    // side would get any further.
    ASSERT_TRUE(WaitUntil([&] { return xclip.state() == QProcess::NotRunning; }));
    EXPECT_EQ(xclip.exitCode(), 0) << xclip.readAllStandardError().toStdString();
    EXPECT_EQ(xclip.readAllStandardOutput(), whole.toUtf8());
    EXPECT_TRUE(log.Text->textCursor().hasSelection());
}

} // namespace
} // namespace Tarnfetch::Testing

namespace Tarnfetch::Testing {
namespace {

// A run splits and writes segments, streams and counters while the window
// refreshes every millisecond: everything read comes from one locked copy.
class ConcurrentDetails : public DetailsWindowTest {};

// A thread plays the engine: it rewrites the record as fast as it can while the test refreshes
// both windows. The final check is modest, since the point is that the reads and writes meet under
// the lock.
TEST_F(ConcurrentDetails, RefreshWhileARunSplitsSegments)
{
    auto r = Record("split.bin", DownloadStatus::Paused, 1);
    r.TotalSize = 1 << 20;
    r.Resumable = true;
    auto& w = Open({r});
    const DownloadItemPtr item = ItemNamed("split.bin");
    item->Running = true;
    w.ShowDetails(item);
    DownloadDetailsWindow* d = Details(item);
    ASSERT_NE(d, nullptr);
    std::atomic<bool> stop{false};
    std::thread run([&] {
        qint64 round = 0;
        while (!stop.load()) {
            // The log line is added before the lock is taken for the segments, so a refresh may
            // see the new line together with the previous round's segments.
            item->LogError(QStringLiteral("HTTP"), QStringLiteral("line"));
            std::lock_guard guard(item->Lock);
            QList<Segment> segs;
            // The number of segments runs from 1 to 16 and starts over, so rows keep appearing and
            // disappearing under the window.
            const int n = int(1 + round % 16);
            for (int i = 0; i < n; ++i) {
                Segment s;
                // The segments cover the file without gaps even when it does not divide evenly.
                // For three, the first ends at 349524 and the second starts at 349525. The 64-bit
                // factor keeps the product from overflowing.
                s.Start = qint64(i) * (1 << 20) / n;
                s.End = qint64(i + 1) * (1 << 20) / n - 1;
                // The remainder is always below the segment's length, so no segment is ever
                // complete and each one keeps a cursor.
                s.Done = (round * 37) % (s.End - s.Start + 1);
                s.Busy = true;
                s.State = SegmentState::Receiving;
                s.LastError = QStringLiteral("e%1").arg(round);
                segs << s;
            }
            item->Record.Segments = segs;
            item->Downloaded = round;
            item->ActiveConnections = n;
            ++round;
        }
    });
    d->ShowLog();
    for (int i = 0; i < 300; ++i) {
        w.RefreshAll();
        if (d->LogWindow) d->LogWindow->Refresh();
        QTest::qWait(1);
    }
    // The thread uses local variables by reference, so it is stopped and joined before the
    // function returns.
    stop = true;
    run.join();
    item->Running = false;
    EXPECT_GE(d->Segments->rowCount(), 1);
}

} // namespace
} // namespace Tarnfetch::Testing

namespace Tarnfetch::Testing {
namespace {

class DetailsScreenshots : public DetailsWindowTest {
protected:
    static QImage Save(QWidget* w, const QString& name)
    {
        // Pending events are handled first, so that the picture shows the layout after the latest
        // resize, theme or language change.
        QCoreApplication::processEvents();
        const QImage img = w->grab().toImage();
        QDir().mkpath(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR));
        EXPECT_TRUE(img.save(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR "/") + name + QStringLiteral(".png")));
        return img;
    }
};

TEST_F(DetailsScreenshots, HttpTorrentAndLogInBothThemesAndLanguages)
{
    auto http = Record("ubuntu-24.04-desktop-amd64.iso", DownloadStatus::Paused, 2);
    http.TotalSize = 6'114'656'256;
    http.Resumable = true;
    http.Error = QStringLiteral("The server answered 503 Service Unavailable.");
    http.ErrorLog = QStringList{QStringLiteral("2026-12-16 10:00:00 UTC  [HTTP]  The server answered 503."),
                                QStringLiteral("2026-12-16 10:00:05 UTC  [HTTP]  <b>not bold</b>")};
    QList<Segment> segs;
    for (int i = 0; i < 8; ++i) {
        Segment s;
        // Eight segments of 764,332,032 bytes add up to exactly the total size given above. The
        // first two are complete, and the others hold between 100 and 350 million bytes.
        s.Start = qint64(i) * 764'332'032;
        s.End = qint64(i + 1) * 764'332'032 - 1;
        s.Done = i < 2 ? 764'332'032 : qint64(i) * 50'000'000;
        s.Busy = i >= 2;
        s.State = i == 7 ? SegmentState::RetryWait : SegmentState::Receiving;
        s.Retries = i == 7 ? 2 : 0;
        segs << s;
    }
    http.Segments = segs;
    auto torrent = Record("debian-12.5.0-amd64-netinst.iso", DownloadStatus::Paused, 1, DownloadKind::Torrent);
    torrent.TotalSize = 659'554'304;
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "debian",
                                          {{"debian/debian-12.5.0-amd64-netinst.iso", 90'000},
                                           {"debian/docs/README.txt", 2'000},
                                           {"debian/docs/SHA256SUMS", 1'000}},
                                          QStringLiteral("http://127.0.0.1:9/announce"));
    torrent.TorrentFile = fx.TorrentPath;
    torrent.SkippedFiles = QStringList{QStringLiteral("debian/docs/SHA256SUMS")};
    auto done = Record("archive.zip", DownloadStatus::Completed, 3);
    auto& w = Open({http, torrent, done});
    const DownloadItemPtr hi = ItemNamed("ubuntu-24.04-desktop-amd64.iso");
    // Two of about 6.1 billion bytes fill a third of the bar, which leaves its right end empty for
    // the check of the track colour below.
    hi->Downloaded = 2'000'000'000;
    w.ShowDetails(hi);
    w.ShowDetails(ItemNamed("debian-12.5.0-amd64-netinst.iso"));
    DownloadDetailsWindow* d = Details(hi);
    DownloadDetailsWindow* t = Details(ItemNamed("debian-12.5.0-amd64-netinst.iso"));
    w.ShowDetails(ItemNamed("archive.zip"));
    DownloadDetailsWindow* f = Details(ItemNamed("archive.zip"));
    ASSERT_TRUE(d && t && f);
    d->ShowLog();
    for (const char* theme : {"light", "dark"}) {
        AppTheme::Apply(QString::fromLatin1(theme));
        const bool dark = QByteArray(theme) == "dark";
        const AppTheme::Palette& pal = dark ? AppTheme::Dark() : AppTheme::Light();
        for (const bool vi : {false, true}) {
            L::SetVietnamese(vi);
            const QString suffix = QStringLiteral("%1-%2").arg(theme, vi ? "vi" : "en");
            // The size is set again in every round because the checks below read fixed positions
            // in the picture.
            d->resize(820, 700);
            w.RefreshAll();
            const QImage img = Save(d, QStringLiteral("details-http-") + suffix);
            // The window's background, the footer's surface, and the map's done part.
            EXPECT_EQ(QColor(img.pixel(4, 100)), pal.Bg) << suffix.toStdString();
            EXPECT_EQ(QColor(img.pixel(4, img.height() - 4)), pal.Surface) << suffix.toStdString();
            // Three pixels from the left edge of the map lies the first segment, which is
            // complete, so the done colour is certain there.
            const QPoint m = d->Map->mapTo(d, QPoint(3, d->Map->height() / 2));
            EXPECT_EQ(QColor(img.pixel(m)), AppTheme::Accent) << suffix.toStdString();
            // The bar's empty part is the track of the variant in effect.
            const QPoint track = d->Bar->mapTo(d, QPoint(d->Bar->width() - 6, d->Bar->height() / 2));
            EXPECT_EQ(QColor(img.pixel(track)), pal.Track) << suffix.toStdString();
            // Without a segment table the card keeps its content's height.
            f->resize(820, 700);
            w.RefreshAll();
            Save(f, QStringLiteral("details-http-done-") + suffix);
            EXPECT_TRUE(f->SegmentTablePanel->isHidden());
            // Without a segment table the card keeps about its content's height
            // (it used to reach down to the footer of the 700-high window).
            EXPECT_LT(f->SegmentPart->height(), 260) << suffix.toStdString();
            for (int tab = 0; tab < 4; ++tab) {
                t->Tabs->setCurrentIndex(tab);
                t->resize(820, 700);
                Save(t, QStringLiteral("details-torrent-tab%1-").arg(tab) + suffix);
            }
            Save(d->LogWindow, QStringLiteral("details-log-") + suffix);
            // An open log follows the language switch.
            EXPECT_EQ(d->LogWindow->SaveButton->Label(), L::T("Save log..."));
            EXPECT_EQ(d->LogWindow->windowTitle(), L::T("Error log"));
        }
    }
    L::SetVietnamese(false);
}

} // namespace
} // namespace Tarnfetch::Testing

namespace Tarnfetch::Testing {
namespace {

// A real segmented download from a server that holds every answer at a gate:
// the window shows the busy connections while they are held, then the end.
TEST_F(DetailsWindowTest, LiveSegmentedDownloadFromAHeldServer)
{
    // Eight MiB is far more than the gate lets through, so no connection can finish its share
    // before the gate is opened.
    const QByteArray body = PatternBytes(8 * 1024 * 1024, 5);
    FaultHttpServer server;
    FaultGate gate(server, 64 * 1024);
    server.Route("/big.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        // A strong ETag lets a client check that ranges fetched over several connections belong to
        // the same version of the file.
        o.ETag = "\"v1\"";
        if (r.Method != "HEAD") o.Gate = &gate;
        ServeBytes(r, c, body, o);
    });
    OpenReal();
    const DownloadItemPtr item = Add(server.Url(QStringLiteral("/big.bin")));
    ASSERT_TRUE(gate.WaitReached(1)) << server.Requests().size() << " " << item->Record.Error.value_or("").toStdString()
                                     << " status " << int(item->Status());
    Window->ShowDetails(item);
    DownloadDetailsWindow* d = Details(item);
    ASSERT_NE(d, nullptr);
    // The first held answer proves only one connection. The others start after it, so the test
    // refreshes until at least two rows are receiving and two cursors show.
    ASSERT_TRUE(WaitUntil([&] {
        Window->RefreshAll();
        int busy = 0;
        for (const SegmentRowCells& row : d->Segments->Rows()) busy += row.Status == "Receiving data";
        return busy >= 2 && d->Map->Cursors().size() >= 2;
    }));
    EXPECT_TRUE(d->Hint->text().startsWith("Each connection writes straight"));
    EXPECT_EQ(d->ToggleLabel(), "Pause");
    EXPECT_TRUE(d->StatValue("Connections").contains(" active / 4 max"));
    EXPECT_EQ(d->StatValue("Resume capability"), "Yes");
    gate.Open();
    // The wait looks only at the running flag. A failed run then ends it too, and the check of the
    // status prints the item's error where a timeout would say nothing.
    ASSERT_TRUE(WaitUntil([&] { return !item->Running.load(); }));
    Window->RefreshAll();
    EXPECT_EQ(item->Status(), DownloadStatus::Completed) << item->Record.Error.value_or(QString()).toStdString();
    EXPECT_EQ(Sha256OfFile(Downloads + QStringLiteral("/big.bin")), Sha256Of(body));
    EXPECT_EQ(d->PercentLabel->text(), "100%");
    EXPECT_EQ(d->Map->DoneRanges(), (QList<std::pair<double, double>>{{0.0, 1.0}}));
    EXPECT_TRUE(d->Map->Cursors().isEmpty());
    EXPECT_EQ(d->ToggleLabel(), "Open file");
    EXPECT_EQ(d->StatValue("Joined"), "All joined");
}

} // namespace
} // namespace Tarnfetch::Testing

namespace Tarnfetch::Testing {
namespace {

// A torrent from a loopback seeder in the real engine: pieces and per-file
// progress fill, a file's "High" reaches libtorrent as level 5, unticking a
// file stores its path and the others' sum, trackers show and take one more.
class DetailsTorrentTest : public DetailsWindowTest {
protected:
    DetailsTorrentTest() : Trackers(Http) { Options.TorrentLocalAddress = QStringLiteral("127.0.0.1"); }
    // The window and the engine end here, before the members are destroyed, so the tracker is
    // still there for whatever the engine sends while it stops.
    ~DetailsTorrentTest() override
    {
        Window.reset();
        if (Manager && !Manager->ShuttingDown()) BlockOn(Manager->ShutdownAsync());
    }
    // Drives everything by hand: the test clock moves 10 ms, the manager does its periodic work,
    // and the window refreshes before the condition is tested. The 30 seconds are real time, not
    // time on that clock.
    bool Follow(const std::function<bool()>& pred)
    {
        return WaitUntil(
            [&] {
                Clock.AdvanceMs(10);
                Manager->Tick();
                Window->RefreshAll();
                return pred();
            },
            std::chrono::seconds(30));
    }
    // The tracker is built on this server, so the server has to be declared first; members are
    // constructed in order and destroyed in reverse.
    FaultHttpServer Http;
    Tracker Trackers;
};

// Fetches the details every 10 ms against the real engine: a handle released
// twice on the way would free the engine's torrent under it.
TEST_F(DetailsTorrentTest, FilesPrioritiesAndTrackersOfARunningTorrent)
{
    Settings.DownloadFolder = Downloads;
    // Kept running once complete: a stopped torrent does not announce.
    Settings.SeedAfterComplete = true;
    Make();
    Manager->Load();
    Window = std::make_unique<MainWindow>(*Manager, Desktop, WebUi.get());
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "set",
                                          {{"set/a.bin", 90'000}, {"set/b.bin", 50'000}, {"set/c.bin", 70'000}},
                                          Trackers.Url());
    seeder.Seed(fx);
    // The peer list must be in place before the torrent is added, because the engine learns of the
    // seeder from its first announce.
    Trackers.SetPeers({{seeder.Address(), seeder.Port()}});
    LinkRequest request;
    // The address is only a name here: the torrent's content comes from the bytes in the options.
    request.Url = QStringLiteral("picked.torrent");
    TorrentPick pick;
    pick.TorrentBytes = fx.Bytes;
    AddOptions options;
    options.Folder = Downloads;
    options.Torrent = pick;
    const DownloadItemPtr item = BlockOn(Manager->AddAsync(request, options));
    Window->ShowDetails(item);
    DownloadDetailsWindow* d = Details(item);
    ASSERT_NE(d, nullptr);

    // The status comes from the item, but the piece counts come from a fetch that ends later, so
    // both are awaited. The check for more than zero pieces keeps an empty answer from counting as
    // complete.
    ASSERT_TRUE(Follow([&] {
        return item->Status() == DownloadStatus::Completed && d->Details.PieceCount > 0 &&
               d->Details.PiecesDone == d->Details.PieceCount;
    })) << int(item->Status());
    EXPECT_EQ(d->PiecesMap->DoneRanges(), (QList<std::pair<double, double>>{{0.0, 1.0}}));
    EXPECT_EQ(d->StatValue("Pieces"), QStringLiteral("%1 of %1").arg(fx.Info->num_pieces()));
    ASSERT_EQ(d->Files.size(), 3);
    EXPECT_FALSE(d->FileList->isHidden());
    for (const Tarnfetch::TorrentFileEntry& e : d->Files) EXPECT_EQ(e.Progress, 100) << e.Path.toStdString();

    // "High" is stored as 8 and reaches the engine as level 5.
    d->OnFilePriorityChanged(0, 4);
    // Three scales meet here: the list's 4 is stored as 8 and given to libtorrent as 5. The file's
    // index comes from the handle, as libtorrent addresses files by their own numbers.
    ASSERT_TRUE(Follow([&] {
        return item->TorrentHandle &&
               int(item->TorrentHandle->Native().file_priority(lt::file_index_t(item->TorrentHandle->Files()[0].Index))) == 5;
    }));
    ASSERT_TRUE(item->Record.FilePriorities.has_value());
    EXPECT_EQ(*item->Record.FilePriorities->Find(d->Files[0].Path), 8);

    // Unticking one of three stores its path and the others' sum.
    const int row = int(d->FileList->Visible().indexOf(
        *std::find_if(d->FileList->Visible().begin(), d->FileList->Visible().end(),
                      [&](const TorrentFileList::Node* n) { return n->Entry == &d->Files[1]; })));
    // The row was looked up through its entry because folders take up rows as well, so a file's
    // index is not its row. The box is changed through the model, as a click on it would do.
    QAbstractItemModel* model = d->FileList->View()->model();
    ASSERT_TRUE(model->setData(model->index(row, 0), Qt::Unchecked, Qt::CheckStateRole));
    ASSERT_TRUE(Follow([&] { return item->Record.SkippedFiles.has_value(); }));
    EXPECT_EQ(*item->Record.SkippedFiles, QStringList{d->Files[1].Path});
    EXPECT_EQ(item->Record.TotalSize, d->Files[0].Length + d->Files[2].Length);

    // Trackers while their tab shows; a text that is no address stays in the box.
    d->Tabs->setCurrentIndex(1);
    // The second column reads "Working" only after a successful announce, so this may take several
    // refreshes.
    ASSERT_TRUE(Follow([&] {
        return d->TrackerList->topLevelItemCount() == 1 && d->TrackerList->topLevelItem(0)->text(1) == "Working";
    }));
    EXPECT_EQ(d->TrackerList->topLevelItem(0)->text(0), Trackers.Url());
    d->TrackerBox->setText(QStringLiteral("not an address"));
    BlockOn(d->AddTrackerAsync());
    EXPECT_EQ(d->TrackerBox->text(), "not an address");
    d->TrackerBox->setText(QStringLiteral(" udp://127.0.0.1:9/announce "));
    BlockOn(d->AddTrackerAsync());
    // The spaces around the address did not make it invalid, and an emptied box is the sign that
    // it was accepted.
    EXPECT_EQ(d->TrackerBox->text(), "");
    ASSERT_TRUE(Follow([&] { return d->TrackerList->topLevelItemCount() == 2; }));
    // The count is taken just before the request, and only growth is checked, since the engine
    // announces on its own as well.
    const int announces = Trackers.Announces();
    BlockOn(d->ReannounceAsync());
    EXPECT_TRUE(Follow([&] { return Trackers.Announces() > announces; }));
}

// Holds the details gather on its worker until opened; opens when it goes.
class GatherGate {
public:
    explicit GatherGate(TorrentService& torrents) : m_torrents(torrents)
    {
        // The hook holds the state through a shared pointer of its own. A worker still waiting
        // when the gate is destroyed therefore keeps the mutex and the condition alive.
        m_torrents.SetBeforeGatherForTesting([state = m_state] {
            std::unique_lock lock(state->Mutex);
            ++state->Reached;
            state->Changed.notify_all();
            // The condition is tested again after each wake-up, and it stays true once the gate is
            // open, so later gathers pass without stopping.
            state->Changed.wait(lock, [&] { return state->Open; });
        });
    }
    ~GatherGate()
    {
        // The hook is removed before the gate opens, so no new gather can enter while the waiting
        // ones are released. Without the opening they would wait for ever.
        m_torrents.SetBeforeGatherForTesting(nullptr);
        Open();
    }
    bool WaitReached()
    {
        std::unique_lock lock(m_state->Mutex);
        // The wait has a bound and gives false when it runs out, so a gather that never starts
        // fails the test and does not hang it.
        return m_state->Changed.wait_for(lock, EventBound, [&] { return m_state->Reached > 0; });
    }
    void Open()
    {
        std::lock_guard lock(m_state->Mutex);
        m_state->Open = true;
        m_state->Changed.notify_all();
    }

private:
    struct State {
        std::mutex Mutex;
        std::condition_variable Changed;
        int Reached = 0;
        bool Open = false;
    };
    TorrentService& m_torrents;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A window closed while its fetch waits on the worker: the fetch ends without
// touching it (this is the test to run under AddressSanitizer).
TEST_F(DetailsTorrentTest, AWindowClosedMidFetchIsNotTouchedWhenTheFetchEnds)
{
    Settings.DownloadFolder = Downloads;
    Make();
    Manager->Load();
    Window = std::make_unique<MainWindow>(*Manager, Desktop, WebUi.get());
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "one", {{"one/a.bin", 40'000}}, Trackers.Url());
    LinkRequest request;
    request.Url = QStringLiteral("picked.torrent");
    TorrentPick pick;
    pick.TorrentBytes = fx.Bytes;
    AddOptions options;
    options.Folder = Downloads;
    options.Torrent = pick;
    const DownloadItemPtr item = BlockOn(Manager->AddAsync(request, options));
    ASSERT_TRUE(Follow([&] { return item->TorrentHandle && item->TorrentHandle->Usable(); }));

    // The gate is set up after the handle is usable and before the window opens, so the window's
    // first fetch is the one held. The optional allows it to be destroyed in the middle of the
    // test.
    std::optional<GatherGate> gate(std::in_place, TorrentService::Of(Manager->Engine()));
    Window->ShowDetails(item);
    QPointer<DownloadDetailsWindow> d = Details(item);
    ASSERT_TRUE(d);
    ASSERT_TRUE(gate->WaitReached());
    EXPECT_TRUE(d->Fetching());
    // This count is kept outside any window, which is why it can still be read once the window is
    // gone.
    EXPECT_EQ(DownloadDetailsWindow::FetchesRunning(), 1);
    d->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Closing alone would leave the object in memory and the test would prove nothing. The window
    // must really be deleted while its fetch is still held.
    ASSERT_FALSE(d);
    EXPECT_TRUE(Inside(*Window).DetailsWindows().isEmpty());
    // Destroying the gate lets the worker go on, and its result now arrives for a window that no
    // longer exists.
    gate.reset();
    ASSERT_TRUE(WaitUntil([] { return DownloadDetailsWindow::FetchesRunning() == 0; }));

    // A new window of the same item fetches as before.
    Window->ShowDetails(item);
    DownloadDetailsWindow* again = Details(item);
    ASSERT_NE(again, nullptr);
    // Each refresh may start the next fetch, so the window is often fetching: its last answer is what counts.
    ASSERT_TRUE(Follow([&] { return again->Details.Active && again->Details.HasMetadata; }));
    EXPECT_EQ(again->Details.PieceCount, fx.Info->num_pieces());
}

} // namespace
} // namespace Tarnfetch::Testing
