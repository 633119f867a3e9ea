// Overlapping probes: many runs in flight, edits in between, playlist batches
// posted from worker threads; only the newest run changes the dialog.

#include "AddDialogKit.h"

#include "core/engine/UiThread.h"

#include <thread>

namespace Tarnfetch::Testing {
namespace {

class ConcurrentProbes : public AddDialogTest {};

TEST_F(ConcurrentProbes, OnlyTheNewestOfOverlappingProbesApplies)
{
    // The eight routes share this gate, which opens after the last probe has started, so that the
    // runs overlap instead of finishing one by one.
    FaultGate gate(Server, 0);
    // Bodies differ in length, so the size shown tells which probe won: /p8.bin has 8 * 1000
    // bytes, and 8000 / 1024 gives 7.81 KB.
    for (int i = 1; i <= 8; ++i) {
        const QByteArray body = PatternBytes(1000 * i, quint32(i));
        Server.Route("/p" + QByteArray::number(i) + ".bin", [&gate, body](const RecordedRequest& r, FaultConnection& c) {
            ServeOptions o;
            o.Gate = &gate;
            ServeBytes(r, c, body, o);
        });
    }
    auto& d = Show();
    int finished = 0;
    for (int i = 1; i <= 8; ++i) {
        d.LinkBox->setPlainText(Server.Url(QStringLiteral("/p%1.bin").arg(i)));
        // An edit between probes: a second line comes and goes.
        if (i == 4) {
            d.LinkBox->setPlainText(d.LinkBox->toPlainText() + u'\n' + Server.Url(QStringLiteral("/p1.bin")));
            BlockOn(d.ProbeAsync());
            EXPECT_FALSE(d.LinksSide->isHidden());
            d.LinkBox->setPlainText(Server.Url(QStringLiteral("/p%1.bin").arg(i)));
        }
        // Stops the dialog's own delayed probe, which would add a run that finished does not
        // count.
        d.ProbeTimer.stop();
        // The dialog and the counter are passed as coroutine parameters, which live in its frame;
        // captures would be lost with the temporary lambda at the first suspension.
        UiErrors::Spawn([](AddDownloadDialog* dialog, int* count) -> QCoro::Task<> {
            co_await dialog->ProbeAsync();
            ++*count;
        }(&d, &finished));
    }
    gate.Open();
    // Overtaken runs must end too, not just the newest. The blocking probe at i == 4 is not part
    // of this count.
    ASSERT_TRUE(WaitUntil([&] { return finished == 8; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(Info(d), QStringLiteral("p8.bin|Size: 7.81 KB  ·  Multi-connection and resume supported"));
    EXPECT_TRUE(d.LinksSide->isHidden());
    EXPECT_FALSE(d.ProbeRunning());

    // Playlist batches posted from several threads land in index order, once each.
    const QString link = QStringLiteral("https://www.youtube.com/playlist?list=PL1");
    std::vector<std::thread> threads;
    // The batches hold 10, 20, 30 and 40 entries, all starting at index 1, so merging them by
    // index must give 40 rows, not 100, whatever order they arrive in.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&d, link, t] {
            QList<PlaylistEntry> batch;
            for (int i = 1; i <= 10 * (t + 1); ++i) {
                PlaylistEntry e;
                e.Index = i;
                e.Id = QStringLiteral("v%1").arg(i);
                e.Title = QStringLiteral("Video %1").arg(i);
                e.Duration = 10;
                batch.append(e);
            }
            QPointer<AddDownloadDialog> guard(&d);
            // guard is tested when the posted call runs, as the dialog may be gone by then.
            PostToUiThread([guard, link, batch] {
                if (guard) guard->AddPlaylistBatch(link, QStringLiteral("List"), batch);
            });
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(WaitUntil([&] { return d.Playlist->Entries().size() == 40; }));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(d.Playlist->Entries()[i].Index, i + 1);
    EXPECT_FALSE(d.PlaylistSide->isHidden());
}

} // namespace
} // namespace Tarnfetch::Testing
