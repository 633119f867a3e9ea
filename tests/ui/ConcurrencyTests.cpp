// The list refreshing without pause while real HTTP downloads run: every
// snapshot is read under the item's lock (the thread checker's pass runs these).

#include "UiTestKit.h"

#include "support/FaultHttpServer.h"
#include "ui/main/DownloadListModel.h"

#include <QSet>
#include <QSignalSpy>

namespace Tarnfetch::Testing {
namespace {

class ConcurrentWindow : public WindowTest {};

TEST_F(ConcurrentWindow, RefreshesNonstopWhileEightDownloadsRunAndShowsThemFinish)
{
    FaultHttpServer server;
    // Every answer is held after 64 KiB until all eight runs are under way.
    FaultGate gate(server, 64 * 1024);
    // The server's handlers read this list by reference and index, so it has to be filled before
    // the first AddAsync below sends a request.
    QList<QByteArray> bodies;
    for (int i = 0; i < 8; ++i) {
        // Sizes run from 262144 to 262151 bytes and each body has its own seed, so a body written
        // to the wrong file changes the hash. All are longer than the gate's 64 KiB, so no
        // download can end before the gate opens.
        bodies << PatternBytes(256 * 1024 + i, 20 + i);
        server.Route(QStringLiteral("/f%1.bin").arg(i).toUtf8(), [&, i](const RecordedRequest& r, FaultConnection& c) {
            ServeOptions o;
            o.Gate = &gate;
            ServeBytes(r, c, bodies[i], o);
        });
    }
    Settings.DownloadFolder = Downloads;
    // Eight active slots with one connection each make eight held answers mean eight running
    // downloads. With fewer slots the wait for 8 below would time out.
    Settings.MaxActive = 8;
    Settings.SmartConnections = false;
    Settings.Connections = 1;
    Make(true);
    Window = std::make_unique<MainWindow>(*Manager, Desktop, WebUi.get());
    Window->show();
    QList<DownloadItemPtr> items;
    for (int i = 0; i < 8; ++i) {
        LinkRequest r;
        r.Url = server.Url(QStringLiteral("/f%1.bin").arg(i));
        r.UseYtDlp = false;
        items << BlockOn(Manager->AddAsync(r));
    }
    QSet<int> statusesSeen;
    QObject::connect(Inside(*Window).Model(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
        for (int row = a.row(); row <= b.row(); ++row) statusesSeen.insert(int(Inside(*Window).Model()->SnapshotAt(row).Status));
    });
    ASSERT_TRUE(WaitUntil([&] {
        Window->RefreshAll();
        return gate.WaitReached(8, std::chrono::milliseconds(1));
    }));
    // The last refresh in the wait came before the gate reported its eighth answer, so one more is
    // needed for every snapshot to show a running item.
    Window->RefreshAll();
    for (const auto& item : items) {
        const ItemSnapshot& held = Inside(*Window).Model()->SnapshotAt(Inside(*Window).Model()->RowOf(item.get()));
        EXPECT_TRUE(held.Running);
        EXPECT_TRUE(IsActiveStatus(held.Status));
    }
    EXPECT_EQ(Window->CountText(MainWindow::Filter::Active), "8");
    gate.Open();
    const bool finished = WaitUntil(
        [&] {
            Window->RefreshAll();
            // A failed download never meets this condition, so it shows up as a timeout here.
            for (const auto& item : items)
                if (item->Running.load() || item->Status() != DownloadStatus::Completed) return false;
            return true;
        });
    ASSERT_TRUE(finished);
    Window->RefreshAll();
    for (int i = 0; i < 8; ++i) {
        const int row = Inside(*Window).Model()->RowOf(items[i].get());
        ASSERT_GE(row, 0);
        EXPECT_EQ(Inside(*Window).Model()->SnapshotAt(row).Status, DownloadStatus::Completed);
        EXPECT_EQ(Sha256OfFile(Downloads + QStringLiteral("/f%1.bin").arg(i)), Sha256Of(bodies[i]));
    }
    // The model must have announced the status through dataChanged; holding it in the snapshot
    // would not be enough to repaint the list.
    EXPECT_TRUE(statusesSeen.contains(int(DownloadStatus::Completed)));
    EXPECT_EQ(Window->CountText(MainWindow::Filter::Completed), "8");
}

} // namespace
} // namespace Tarnfetch::Testing
