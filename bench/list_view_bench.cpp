// The main window's list with 10,000 downloads, offscreen at 1180 x 720:
// first paint, full repaints, the heartbeat with 100 advancing items and idle,
// wheel steps, and heap per item, in English and in Vietnamese. Prints the UI
// thread's CPU time, medians of 20 (p99 for the wheel).
//
//   build/bench/list_view_bench

#include "app/DefaultRunners.h"
#include "core/engine/DownloadManager.h"
#include "core/model/AppPaths.h"
#include "core/model/JsonContext.h"
#include "core/model/L.h"
#include "app/App.h"
#include "ui/common/AppTheme.h"
#include "ui/main/DownloadListModel.h"
#include "ui/main/DownloadListView.h"
#include "ui/main/MainWindow.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <time.h>
#include <vector>

using namespace Tarnfetch;
using namespace Tarnfetch::Core;

namespace {

// kRounds must be at least 2, since the heap figure is taken in round 1, and kAdvancing must not
// exceed kItems.
constexpr int kItems = 10000, kAdvancing = 100, kRounds = 20;

// Time on this thread's CPU: on a shared machine, wall time mostly measures the neighbours.
class Timer {
public:
    void start() { m_start = Now(); }
    // Does not stop the timer, so it can be read again later against the same start.
    qint64 nsecsElapsed() const { return Now() - m_start; }

private:
    // The clock belongs to the calling thread, so start and the reading must happen on the same
    // one. Time spent asleep or in other threads is not counted.
    static qint64 Now()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    qint64 m_start = 0;
};

double Ms(const Timer& t) { return double(t.nsecsElapsed()) / 1e6; }

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper of the
// two middle values: for 20 samples, index 10. v must not be empty.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// For 200 samples the index is 198, the second largest, so one outlier does not decide the figure.
// v must not be empty here either, as size() - 1 would wrap.
double P99(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

// Handles the events now pending, so that work posted by a call falls inside the timed span that
// ends after it.
void Flush() { QCoreApplication::processEvents(); }

// The goal is an upper limit and meeting it exactly counts as reached. A miss is only marked in
// the output; the exit code stays 0.
void Row(const char* what, double value, const char* unit, double goal)
{
    std::printf("%-44s %9.2f %-6s (goal <= %g)%s\n", what, value, unit, goal, value <= goal ? "" : "  MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    // Must be set before the application object is made, because Qt picks its platform plugin
    // then. TARNFETCH_SOURCE_DIR has to be a string literal, as it is joined with its neighbours
    // at compile time.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" TARNFETCH_SOURCE_DIR "/tests/fixtures/offscreen-screen.json");
    // An address with no socket behind it, so the run does not depend on the desktop's session
    // bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    QTemporaryDir dir;
    AppPaths::SetDataDirOverride(dir.path());
    GuardedApplication app(argc, argv);
    AppTheme::Install(app);
    AppTheme::Apply(QStringLiteral("light"));

    QList<DownloadRecord> records;
    for (int i = 0; i < kItems; ++i) {
        DownloadRecord r;
        r.Id = QStringLiteral("id-%1").arg(i);
        r.Url = QStringLiteral("https://downloads.example.test/pub/file-%1.iso").arg(i);
        r.FileName = QStringLiteral("file-%1.iso").arg(i);
        r.Folder = dir.path();
        // i = 0, 3, 6 and so on are completed, 3,334 of the 10,000; the others are paused.
        r.Status = i % 3 == 0 ? DownloadStatus::Completed : DownloadStatus::Paused;
        r.TotalSize = 700'000'000;
        // Paused items get at most 9,998,000 bytes, far below the total, so each is shown part
        // way.
        r.Downloaded = i % 3 == 0 ? r.TotalSize : 1000 * i;
        // One second apart, so a higher i is a newer item and no two share a time.
        r.AddedUtc = DateTime::FromUnixMilliseconds(1'600'000'000'000 + qint64(i) * 1000);
        // Dates on every card and row, as a used list has them.
        r.LastTriedUtc = DateTime::FromUnixMilliseconds(1'600'000'500'000 + qint64(i) * 1000);
        if (r.Status == DownloadStatus::Completed) r.CompletedUtc = r.LastTriedUtc;
        records << r;
    }
    // The list goes through the file, so the manager gets its items by Load as it would at a
    // start.
    AppPaths::WriteAtomic(AppPaths::DownloadsFile(), JsonContext::Serialize(records));
    AppSettings settings;
    settings.DownloadFolder = dir.path();
    DownloadManager manager(settings, DefaultRunners());
    manager.Load();

    std::printf("list_view_bench: %d items, %d advancing, 1180 x 720 offscreen, UI-thread CPU time, medians of %d\n\n", kItems,
                kAdvancing, kRounds);
    // Each view in each language: Vietnamese formats its dates and counts in its own way.
    for (int pass = 0; pass < 4; ++pass) {
        // Passes 0 to 3 are English cards, English compact rows, Vietnamese cards and Vietnamese
        // compact rows.
        const bool vietnamese = pass >= 2, compact = pass % 2 == 1;
        L::SetVietnamese(vietnamese);
        settings.CompactListView = compact;
        std::printf("%s, %s\n", compact ? "compact rows" : "cards", vietnamese ? "Vietnamese" : "English");
        std::vector<double> first;
        // Declared outside the loop because the window of the last round is the one the later
        // measurements use.
        std::unique_ptr<MainWindow> w;
        // The growth of the heap over a whole round divided by kItems, so the window's fixed cost
        // is spread over the items too. Growth of 5,000,000 bytes would give 500.
        size_t heapPerItem = 0;
        for (int round = 0; round < kRounds; ++round) {
            // The old window goes before the heap is read and the timer starts; otherwise its
            // destruction would be timed and its freed memory taken off the new window's growth.
            w.reset();
            Flush();
            const size_t before = mallinfo2().uordblks;
            Timer t;
            t.start();
            w = std::make_unique<MainWindow>(manager);
            w->resize(1180, 720);
            w->show();
            w->RefreshAll();
            w->repaint();
            Flush();
            first.push_back(Ms(t));
            // Round 1, after the first round's one-time allocations (fonts, style sheet, pixmaps).
            if (round == 1) heapPerItem = (mallinfo2().uordblks - before) / kItems;
        }
        Row("model and view, first paint", Median(first), "ms", 50);

        std::vector<double> repaint;
        for (int i = 0; i < kRounds; ++i) {
            Timer t;
            t.start();
            // repaint paints at once, unlike update, so no event loop turn is needed before
            // reading the timer.
            MainWindowTestAccess(*w).DownloadList()->viewport()->repaint();
            repaint.push_back(Ms(t));
        }
        Row("full repaint of the list", Median(repaint), "ms", 8);

        // The newest 100 items advance between heartbeats; the newest are on screen.
        QList<DownloadItemPtr> advancing;
        for (int i = 0; i < kAdvancing; ++i) advancing << MainWindowTestAccess(*w).Model()->ItemAt(i);
        std::vector<double> busy, idle;
        for (int i = 0; i < kRounds; ++i) {
            // The counters move before the timer starts, so only the window's reaction is timed.
            // Each item gains 64 KiB per beat.
            for (const auto& item : advancing) item->Downloaded.fetch_add(64 * 1024);
            Timer t;
            t.start();
            w->OnHeartbeat();
            Flush();  // paints what the heartbeat marked dirty
            busy.push_back(Ms(t));
        }
        Row("heartbeat, 100 advancing, repaint included", Median(busy), "ms", 8);
        // Nothing moves between these beats, and the last busy beat has already been flushed, so
        // this is the cost of a heartbeat with no new progress.
        for (int i = 0; i < kRounds; ++i) {
            Timer t;
            t.start();
            w->OnHeartbeat();
            Flush();
            idle.push_back(Ms(t));
        }
        Row("heartbeat, idle", Median(idle), "ms", 4);

        std::vector<double> wheel;
        QWidget* vp = MainWindowTestAccess(*w).DownloadList()->viewport();
        // With only kRounds samples P99 would pick index 19 of 20, simply the largest; 200 leave
        // one above it.
        for (int i = 0; i < 200; ++i) {
            const QPointF at(vp->width() / 2.0, vp->height() / 2.0);
            // An angle delta of -120 is one notch of a common mouse wheel, turned to scroll down;
            // the pixel delta stays empty.
            QWheelEvent e(at, vp->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
            Timer t;
            t.start();
            // sendEvent delivers the event before it returns, so the repaint after it already
            // shows the new position.
            QCoreApplication::sendEvent(vp, &e);
            vp->repaint();
            wheel.push_back(Ms(t));
        }
        Row("wheel step, p99", P99(wheel), "ms", 16);
        // Printed apart from Row because the value is a whole number of bytes; the goal is shown
        // but not compared.
        std::printf("%-44s %9zu %-6s (goal <= 1024)\n\n", "heap per item, window and list", heapPerItem, "bytes");
    }
    return 0;
}
