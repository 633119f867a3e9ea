// The list over a real download manager: order, filters, counts, search,
// and a refresh that signals only the rows that changed, with 10,000 items.

#include "UiTestKit.h"

#include "ui/main/DownloadListModel.h"
#include "ui/main/DownloadListView.h"

#include <QScrollBar>
#include <QSignalSpy>

namespace Tarnfetch::Testing {
namespace {

// A fixture with a main window over a manager filled with generated records. Tests open the window
// with Many, act through its widgets or the manager, call RefreshAll where the list has to catch
// up, and read back the visible items, the counts or the signals of the model.
class ListTest : public WindowTest {
protected:
    // n records; every third completed, every fifth media, added a second apart
    // except pairs at the same instant.
    static QList<DownloadRecord> Many(int n)
    {
        QList<DownloadRecord> out;
        out.reserve(n);
        for (int i = 0; i < n; ++i) {
            const DownloadStatus st = i % 3 == 0 ? DownloadStatus::Completed : DownloadStatus::Paused;
            // Integer division makes the pairs: 0 and 1 get the same instant, 2 and 3 come a
            // second later. Status and kind overlap, so item 0 is both completed and media and
            // item 5 is paused media; the expected counts below follow from these remainders.
            out.append(Record(QStringLiteral("file-%1.bin").arg(i), st, 1'600'000'000'000 + (i / 2) * 1000,
                              i % 5 == 0 ? DownloadKind::Media : DownloadKind::Http));
        }
        return out;
    }
};

TEST_F(ListTest, TenThousandItemsShowNewestFirstWithCountsOverTheWholeList)
{
    auto& w = Open(Many(10000));
    const auto shown = w.VisibleItems();
    ASSERT_EQ(shown.size(), 10000);
    // Newest first; two added at the same instant keep the list's order.
    EXPECT_EQ(shown[0]->Record.FileName, "file-9998.bin");
    // 9998 / 2 and 9999 / 2 are both 4999, so these two tie for newest and stay in the order they
    // were made. The oldest pair is 0 and 1, which puts file-1 last.
    EXPECT_EQ(shown[1]->Record.FileName, "file-9999.bin");
    EXPECT_EQ(shown.last()->Record.FileName, "file-1.bin");
    EXPECT_EQ(w.CountText(MainWindow::Filter::All), "10,000");
    // Multiples of 3 from 0 to 9999 number 3,334 and leave 6,666 unfinished; multiples of 5 number
    // 2,000. A filter without items shows an empty text and not a zero.
    EXPECT_EQ(w.CountText(MainWindow::Filter::Completed), "3,334");
    EXPECT_EQ(w.CountText(MainWindow::Filter::Unfinished), "6,666");
    EXPECT_EQ(w.CountText(MainWindow::Filter::Videos), "2,000");
    EXPECT_EQ(w.CountText(MainWindow::Filter::Torrents), "");
    EXPECT_EQ(w.SubtitleText(), "10,000 items");

    w.FilterButton(MainWindow::Filter::Videos)->click();
    EXPECT_EQ(w.VisibleItems().size(), 2000);
    EXPECT_EQ(w.TitleText(), "Videos");
    // The filter narrows the rows, but the counts go on covering the whole list.
    EXPECT_EQ(w.CountText(MainWindow::Filter::All), "10,000");

    // Vietnamese groups with points; one item agrees with its number.
    L::SetVietnamese(true);
    EXPECT_EQ(w.CountText(MainWindow::Filter::All), "10.000");
    EXPECT_EQ(w.SubtitleText(), QString::fromUtf8("2.000 mục"));
    // The Videos filter is still on. 9995 is a multiple of 5 and so a media item, otherwise
    // nothing would be left to count.
    Inside(w).SearchBox()->setText(QStringLiteral("file-9995.bin"));
    EXPECT_EQ(w.SubtitleText(), QString::fromUtf8("1 mục"));
    L::SetVietnamese(false);
    // Nothing here empties the search box, yet the subtitle is back at 2,000: a language switch
    // drops the search and keeps the filter. That is why the same text is typed once more below.
    EXPECT_EQ(w.SubtitleText(), "2,000 items");
    Inside(w).SearchBox()->setText(QStringLiteral("file-9995.bin"));
    EXPECT_EQ(w.SubtitleText(), "1 item");
}

TEST_F(ListTest, AnUnchangedRefreshSignalsNothingAndOneChangeSignalsOneRow)
{
    auto& w = Open(Many(10000));
    // The spies are made after Open, so filling the model for the first time is not counted.
    QSignalSpy changed(Inside(w).Model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(Inside(w).Model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(Inside(w).Model(), &QAbstractItemModel::rowsInserted);
    w.RefreshAll();
    w.RefreshAll();
    EXPECT_EQ(changed.count(), 0);

    const auto item = ItemNamed(QStringLiteral("file-5001.bin"));
    // The value is changed on the item itself, without telling the model; the refresh has to find
    // it by comparing.
    item->Downloaded.store(999);
    w.RefreshAll();
    ASSERT_EQ(changed.count(), 1);
    const int row = Inside(w).Model()->RowOf(item.get());
    // The two arguments are the first and last index of the changed range. Both at the same row
    // means that just one row repaints.
    EXPECT_EQ(changed[0][0].toModelIndex().row(), row);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), row);
    EXPECT_EQ(Inside(w).Model()->SnapshotAt(row).Downloaded, 999);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
}

TEST_F(ListTest, RemovingAnItemKeepsTheOthersSelectionAndTheScrollPosition)
{
    auto& w = Open(Many(10000));
    w.resize(1180, 720);
    // The layout has to run first, otherwise the scroll bar may not have its range yet and half of
    // its maximum means nothing.
    QCoreApplication::processEvents();
    auto* bar = Inside(w).DownloadList()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    const int scroll = bar->value();
    // Two rows near the middle with a gap between them, and one far below the scroll position, so
    // that its removal has no reason to move what is on screen.
    const auto keepA = w.VisibleItems()[5000], keepB = w.VisibleItems()[5002], gone = w.VisibleItems()[9000];
    QItemSelection sel;
    for (const auto& item : {keepA, keepB, gone}) {
        const QModelIndex i = Inside(w).Model()->index(Inside(w).Model()->RowOf(item.get()));
        // Each row is a range of its own, so row 5001 stays unselected.
        sel.select(i, i);
    }
    Inside(w).DownloadList()->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    QSignalSpy reset(Inside(w).Model(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(Inside(w).Model(), &QAbstractItemModel::rowsRemoved);

    BlockOn(Manager->RemoveAsync(gone, false, false));
    w.RefreshAll();
    // One removal and no reset: a reset would make the view drop its selection, and the checks
    // below would fail.
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(w.VisibleItems().size(), 9999);
    const auto selected = w.Selected();
    EXPECT_EQ(selected.size(), 2);
    EXPECT_TRUE(selected.contains(keepA));
    EXPECT_TRUE(selected.contains(keepB));
    EXPECT_EQ(bar->value(), scroll);
}

TEST_F(ListTest, SearchTrimsAndMatchesNameLinkCategoryAndTagsIgnoringCase)
{
    // The term sits in another field of each record: the name here, then the link, the category
    // and a tag. The last record has it nowhere. The rising times make the expected order the
    // reverse of this one.
    auto a = Record(QStringLiteral("ABCfile.zip"), DownloadStatus::Paused, 1000);
    auto b = Record(QStringLiteral("other.bin"), DownloadStatus::Paused, 2000);
    b.Url = QStringLiteral("http://aBc.test/x");
    auto c = Record(QStringLiteral("third.bin"), DownloadStatus::Paused, 3000);
    c.Category = QStringLiteral("xAbCx");
    auto d = Record(QStringLiteral("fourth.bin"), DownloadStatus::Paused, 4000);
    d.Tags = QStringList{QStringLiteral("one"), QStringLiteral("abc")};
    auto e = Record(QStringLiteral("nothing.bin"), DownloadStatus::Paused, 5000);
    auto& w = Open({a, b, c, d, e});
    Inside(w).SearchBox()->setText(QStringLiteral(" abc "));
    QStringList names;
    for (const auto& item : w.VisibleItems()) names << *item->Record.FileName;
    EXPECT_EQ(names, (QStringList{"fourth.bin", "third.bin", "other.bin", "ABCfile.zip"}));
    Inside(w).SearchBox()->setText(QStringLiteral("zzz"));
    EXPECT_TRUE(w.EmptyVisible());
    EXPECT_FALSE(Inside(w).DownloadList()->isVisible());
    EXPECT_EQ(w.EmptyTitle(), "Nothing matches the search");
    // Blanks alone trim to an empty term, which filters nothing, so all five come back.
    Inside(w).SearchBox()->setText(QStringLiteral("   "));
    EXPECT_EQ(w.VisibleItems().size(), 5);
}

TEST(ListModel, SurvivorsKeepTheirRowsAndAReorderResets)
{
    using Core::DownloadItem;
    QList<Core::DownloadItemPtr> items;
    for (int i = 0; i < 6; ++i) items.append(std::make_shared<DownloadItem>(Record(QString::number(i), Core::DownloadStatus::Paused, i)));
    DownloadListModel model;
    // Filling an empty model counts as a patch too, not as a reset.
    EXPECT_EQ(model.SetItems({items[0], items[2], items[4]}), DownloadListModel::Change::Patched);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // From 0, 2, 4 to 1, 2, 3, 5 only item 2 survives. Items 0 and 4 lie on either side of it, so
    // they leave as two separate runs.
    EXPECT_EQ(model.SetItems({items[1], items[2], items[3], items[5]}), DownloadListModel::Change::Patched);
    EXPECT_EQ(model.Items(), (QList<Core::DownloadItemPtr>{items[1], items[2], items[3], items[5]}));
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(inserted.count(), 2);  // 1, then 3 and 5 as one run
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(model.SetItems({items[1], items[2], items[3], items[5]}), DownloadListModel::Change::None);
    // Items 1 and 2 both survive but swap places. Removing and inserting around survivors cannot
    // express that, so the model resets.
    EXPECT_EQ(model.SetItems({items[2], items[1]}), DownloadListModel::Change::Reset);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.RowOf(items[1].get()), 1);
}

} // namespace
} // namespace Tarnfetch::Testing
