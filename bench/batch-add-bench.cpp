// A batch of 500 links added through the add dialog with 10,000 downloads
// listed, offscreen: "Add download" with "http://127.0.0.1:P/f[001-500].bin"
// copied, one more probe of the 500 links (a keystroke), "Download now", and
// every file fetched from the fault server (64 KiB each). A thread posts an
// event every 2 ms; a stall is the worst delay one of them saw. Medians of 10
// rounds in one window; each round's downloads are removed before the next.
// Then aria2c -i fetches the same 500 files from the same server with as many
// downloads and connections at a time, if it is installed.
//
// Progress goes to stderr, a line per step of each round; with
// BATCH_BENCH_STALLS=1 also each stall over 16 ms with its CLOCK_MONOTONIC
// window, to match against `perf record -k CLOCK_MONOTONIC`.
//
//   build/bench/batch-add-bench [ROUNDS]

#include "app/DefaultRunners.h"
#include "core/engine/DownloadManager.h"
#include "core/model/AppPaths.h"
#include "core/model/JsonContext.h"
#include "app/App.h"
#include "support/FaultHttpServer.h"
#include "ui/common/AppTheme.h"
#include "ui/dialogs/AddDownloadDialog.h"
#include "ui/dialogs/LinkList.h"
#include "ui/main/MainWindow.h"

#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <vector>

using namespace Tarnfetch;
using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

// The number of links is repeated elsewhere: the clipboard pattern in main spells out [001-500]
// and several row labels say 500. Changing kLinks alone would make the wait for kLinks rows time
// out.
constexpr int kItems = 10000, kLinks = 500;

// CPU time of the calling thread. main() runs on the UI thread, so a difference of two readings is
// that thread's work, without the time it sat blocked waiting for events.
qint64 ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU time of every thread in this process, so the in-process fault server, the engine's threads
// and the stall probe are included. Child processes are not, which is why aria2c is measured
// through getrusage instead.
double ProcessCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Reads the clock that `perf record -k CLOCK_MONOTONIC` stamps its samples with, so the printed
// seconds can be matched to a profile.
double MonotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double WallMs(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

// Sorts its own copy, so the caller's values keep their round order. With an even count it takes
// the upper of the two middle values: for 10 rounds that is index 5, the sixth smallest.
double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A goal of 0 or less means the row is informative, and neither a goal nor MISSED is printed. A
// value equal to the goal meets it.
void Row(const char* what, double value, const char* unit, double goal)
{
    if (goal > 0)
        std::printf("%-52s %9.2f %-6s (goal <= %g)%s\n", what, value, unit, goal, value <= goal ? "" : "  MISSED");
    else
        std::printf("%-52s %9.2f %s\n", what, value, unit);
}

// Runs the UI event loop until pred holds. pred is tested before the first event, so a condition
// already met returns at once. The timeout is looked at between batches of events, so it depends
// on events arriving, which a live StallProbe ensures. False means the time ran out; the short
// pauses ignore the result because their predicate is itself a timer.
bool Until(const char* what, const std::function<bool()>& pred, int ms = 120000)
{
    QElapsedTimer t;
    t.start();
    qint64 told = 0;
    while (!pred()) {
        if (t.elapsed() > ms) {
            std::fprintf(stderr, "  timed out waiting for %s\n", what);
            return false;
        }
        // told holds the elapsed time of the last message, so a long wait prints about one line
        // every 10 seconds rather than one per event.
        if (t.elapsed() - told > 10000) {
            told = t.elapsed();
            std::fprintf(stderr, "  still waiting for %s (%lld s)\n", what, told / 1000);
        }
        // Waits for an event instead of spinning: the stall probe posts one every 2 ms,
        // and the UI thread's CPU time counts only the work it does.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Posts an event every 2 ms and keeps the worst delay until it was handled.
class StallProbe {
public:
    // The thread posts on a fixed beat without waiting for the previous event to be handled. When
    // the UI thread blocks for 100 ms, about 50 events pile up, and the earliest of them carries
    // nearly the whole 100 ms as its delay.
    StallProbe()
        : m_thread([this] {
              while (!m_stop) {
                  QElapsedTimer posted;
                  posted.start();
                  // The queued call runs on the application object's thread, inside its event
                  // loop. posted is captured by value, so each event measures from its own posting
                  // time.
                  QMetaObject::invokeMethod(qApp, [this, posted] {
                      qint64 late = posted.nsecsElapsed(), worst = m_worst.load();
                      // One line per stall: in a 40 ms block the first event is about 40 ms late,
                      // the next about 38 ms, and so on, all from the same block. m_inStall
                      // silences the later ones until an event arrives within 16 ms again.
                      if (m_tell && late > 16'000'000 && !m_inStall) {
                          const double end = MonotonicSeconds();
                          std::fprintf(stderr, "stall %.6f %.6f %.1f ms\n", end - double(late) / 1e9, end, double(late) / 1e6);
                      }
                      m_inStall = late > 16'000'000;
                      // Raises the maximum and never lowers it. A failed exchange reloads worst,
                      // so the loop ends either by storing late or by finding a value at least as
                      // large.
                      while (late > worst && !m_worst.compare_exchange_weak(worst, late)) {
                      }
                  }, Qt::QueuedConnection);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~StallProbe()
    {
        // The flag must be set before the join, or the thread would never leave its loop. It
        // notices the flag after its current sleep of about 2 ms.
        m_stop = true;
        m_thread.join();
    }
    // Starts a new measuring interval. An event that was posted earlier but is handled after the
    // reset counts in the new interval, hence the short pauses that let late events drain first.
    void Reset() { m_worst = 0; }
    double WorstMs() const { return double(m_worst.load()) / 1e6; }

private:
    const bool m_tell = qEnvironmentVariableIsSet("BATCH_BENCH_STALLS");
    bool m_inStall = false;  // UI thread only
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_worst{0};
    // Declared last on purpose: members are initialised in declaration order, and the thread reads
    // m_stop as soon as it starts.
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    // Both variables must be set before the application object exists, because Qt picks its
    // platform plugin while constructing it. The bus address leads nowhere, which keeps the run
    // off the desktop's session bus.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    GuardedApplication app(argc, argv);
    AppTheme::Install(app);
    AppTheme::Apply(QStringLiteral("light"));
    // atoi gives 0 for text that is not a number, and max lifts that to 1. The floor matters at
    // the end, where max_element is dereferenced and needs at least one value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

    FaultHttpServer server;
    // The route handlers hold a reference to this array, so it must not change during the run.
    // Since every file has the same content, one comparison value is enough for the check after
    // each round.
    const QByteArray body = PatternBytes(64 * 1024);
    // Numbers are padded to three digits to match the pattern: 7 becomes /f007.bin.
    for (int i = 1; i <= kLinks; ++i)
        server.Route(QStringLiteral("/f%1.bin").arg(i, 3, 10, QLatin1Char('0')).toUtf8(),
                     [&body](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    const QString pattern = server.Url(QStringLiteral("/f[001-500].bin"));

    QTemporaryDir dir;
    // Must come before the downloads file is written and before Load(), so that both use the
    // temporary folder.
    AppPaths::SetDataDirOverride(dir.path());
    const QString out = dir.filePath(QStringLiteral("out"));
    {
        // The list is written straight to the downloads file and then loaded, which avoids adding
        // 10,000 items one by one. The added times are one second apart, so no two records tie.
        QList<DownloadRecord> records;
        for (int i = 0; i < kItems; ++i) {
            DownloadRecord r;
            r.Id = QStringLiteral("id-%1").arg(i);
            r.Url = QStringLiteral("https://downloads.example.test/pub/file-%1.iso").arg(i);
            r.FileName = QStringLiteral("file-%1.iso").arg(i);
            r.Folder = dir.path();
            r.Status = DownloadStatus::Completed;
            r.TotalSize = r.Downloaded = 700'000'000;
            r.AddedUtc = DateTime::FromUnixMilliseconds(1'600'000'000'000 + qint64(i) * 1000);
            records << r;
        }
        AppPaths::WriteAtomic(AppPaths::DownloadsFile(), JsonContext::Serialize(records));
    }
    AppSettings settings;
    settings.DownloadFolder = out;
    // Taken from the default settings, so aria2c later runs with the same limits as the manager,
    // and the peak goal in the report follows from the same two numbers.
    const int maxActive = settings.MaxActive, perItem = settings.Connections;
    auto manager = std::make_unique<DownloadManager>(settings, DefaultRunners());
    manager->Load();
    auto window = std::make_unique<MainWindow>(*manager);
    window->resize(1180, 720);
    window->show();
    window->RefreshAll();
    // Lets the events of the first show and refresh run now, so they are not charged to round 1.
    QCoreApplication::processEvents();

    std::vector<double> open, openWall, probe, listed, listedWall, done, cpuPerLink, procPerLink, stalls,
        downloadStalls, openStalls;
    int peak = 0, opened = 0, failedRounds = 0;
    StallProbe stall;
    for (int round = 0; round < rounds; ++round) {
        // Removes the previous round's files, so the content check cannot be satisfied by old
        // ones.
        QDir(out).removeRecursively();
        QGuiApplication::clipboard()->setText(pattern);
        server.ResetPeak();
        // Connections() keeps counting across rounds, so the round's own number is the difference
        // from this value.
        const int connectionsBefore = server.Connections();

        AddDownloadDialog* dialog = nullptr;
        // The hook stores the address of the new dialog in a local of this round, so it is cleared
        // later in the round, before that local goes out of scope.
        AddDownloadDialog::Opened() = [&](AddDownloadDialog& d) { dialog = &d; };
        QElapsedTimer wall;
        wall.start();
        qint64 cpu = ThreadCpuNs();
        bool flowDone = false;
        // The window and the flag are passed as parameters because those are copied into the
        // coroutine's frame, while captures would stay in the lambda object.
        auto flow = [](MainWindow* w, bool* finished) -> QCoro::Task<> {
            co_await w->AddFromClipboardAsync(false);
            *finished = true;
        };
        stall.Reset();
        std::fprintf(stderr, "round %d: opening\n", round + 1);
        // The task runs until its first suspension and then returns here. It finishes after the
        // dialog has been submitted, so flowDone is awaited much further down.
        QCoro::Task<> running = flow(window.get(), &flowDone);
        if (!Until("the dialog", [&] { return dialog != nullptr; })) return 1;
        // The first probe lists the 500 links; then the dialog is painted.
        dialog->ProbeTimer.stop();
        // Stopping ProbeTimer and calling ProbeAsync directly puts the probe inside the measured
        // span, without the timer's delay.
        QCoro::Task<> first = dialog->ProbeAsync();
        if (!Until("500 rows", [&] { return dialog->Links_->ShownCount() == kLinks; })) return 1;
        dialog->repaint();
        open.push_back(double(ThreadCpuNs() - cpu) / 1e6);
        openWall.push_back(WallMs(wall));
        // Posted events delayed by the opening count there, not against the keystroke.
        QElapsedTimer pause;
        pause.start();
        Until("a pause", [&] { return pause.elapsed() >= 50; });
        openStalls.push_back(stall.WorstMs());

        // One keystroke: the batch is probed again.
        stall.Reset();
        // No event loop runs between this reading and the one after the repaint. The figure is
        // therefore the text change, the probe as far as it runs synchronously, and the paint.
        cpu = ThreadCpuNs();
        // A trailing newline changes the text but leaves the same 500 links.
        dialog->LinkBox->setPlainText(dialog->LinkBox->toPlainText() + QStringLiteral("\n"));
        dialog->ProbeTimer.stop();
        QCoro::Task<> again = dialog->ProbeAsync();
        dialog->repaint();
        probe.push_back(double(ThreadCpuNs() - cpu) / 1e6);

        // The click comes a moment later, as a user's would.
        pause.restart();
        Until("a pause", [&] { return pause.elapsed() >= 50; });

        // "Download now" until 500 more records are listed and painted.
        std::fprintf(stderr, "round %d: submitting\n", round + 1);
        // Two spans start here: cpu ends when the records are listed, while cpuAll and procAll run
        // on until the last file is done.
        const qint64 cpuAll = ThreadCpuNs();
        const double procAll = ProcessCpuMs();
        cpu = cpuAll;
        wall.restart();
        QCoro::Task<> submit = dialog->Submit(true);
        if (!Until("the add flow", [&] { return flowDone; })) return 1;
        window->repaint();
        listed.push_back(double(ThreadCpuNs() - cpu) / 1e6);
        listedWall.push_back(WallMs(wall));
        // The probe was last reset before the keystroke, so this worst delay covers both the
        // second probe and the adding.
        stalls.push_back(stall.WorstMs());
        stall.Reset();
        // Relies on new items being appended after the 10,000 loaded ones. The size check below
        // also catches leftovers from an earlier round.
        const QList<DownloadItemPtr> added = manager->Items().mid(kItems);
        if (added.size() != kLinks) {
            std::fprintf(stderr, "round %d: %lld downloads added, not %d\n", round + 1, qlonglong(added.size()), kLinks);
            return 1;
        }

        std::fprintf(stderr, "round %d: downloading from %.6f\n", round + 1, MonotonicSeconds());
        // Evaluated after every batch of events, so it looks at the added items alone and stops at
        // the first unfinished one. On a timeout the figures are still recorded, and the round is
        // marked as failed.
        const bool finished = Until("every file", [&] {
            for (const auto& item : added)
                if (item->Status() != DownloadStatus::Completed) return false;
            return true;
        });
        done.push_back(WallMs(wall));
        // Nanoseconds to microseconds per link: 50 ms of CPU is 50,000 us, or 100 us for each of
        // 500 links.
        cpuPerLink.push_back(double(ThreadCpuNs() - cpuAll) / 1e3 / kLinks);
        procPerLink.push_back((ProcessCpuMs() - procAll) * 1e3 / kLinks);
        downloadStalls.push_back(stall.WorstMs());
        peak = std::max(peak, server.PeakConnections());
        opened = server.Connections() - connectionsBefore;
        AddDownloadDialog::Opened() = nullptr;
        if (!finished) {
            ++failedRounds;
            std::map<int, int> byStatus;
            QString firstError;
            for (const auto& item : added) {
                ++byStatus[int(item->Status())];
                if (firstError.isEmpty() && item->Record.Error) firstError = *item->Record.Error;
            }
            std::fprintf(stderr, "round %d: not all done; statuses:", round + 1);
            for (auto [st, n] : byStatus) std::fprintf(stderr, " %d=%d", st, n);
            std::fprintf(stderr, "; first error: %s\n", qPrintable(firstError));
        } else {
            // Compares every file byte for byte. This comes after the readings above, so it costs
            // the figures nothing.
            for (int i = 1; i <= kLinks; ++i) {
                QFile f(QDir(out).filePath(QStringLiteral("f%1.bin").arg(i, 3, 10, QLatin1Char('0'))));
                if (!f.open(QIODevice::ReadOnly) || f.readAll() != body) {
                    std::fprintf(stderr, "round %d: %s is wrong or missing\n", round + 1, qPrintable(f.fileName()));
                    return 1;
                }
            }
        }
        std::fprintf(stderr, "round %d: %.0f ms to all done at %.6f, %d connections, peak %d open; stalls %.1f/%.1f/%.1f ms\n",
                     round + 1, done.back(), MonotonicSeconds(), opened, server.PeakConnections(), openStalls.back(),
                     stalls.back(), downloadStalls.back());

        // The next round starts from the same 10,000 items.
        bool removed = false;
        // The list is a parameter taken by value, so the coroutine's frame keeps the items alive
        // while it removes them one after another.
        auto remove = [](DownloadManager* m, QList<DownloadItemPtr> items, bool* ended) -> QCoro::Task<> {
            for (const DownloadItemPtr& item : items) co_await m->RemoveAsync(item, true, true);
            *ended = true;
        };
        QCoro::Task<> removing = remove(manager.get(), added, &removed);
        if (!Until("the removal", [&] { return removed; })) return 1;
        window->RefreshAll();
        // Waits for pending saves, so that writing out this round's changes does not run into the
        // next round's measurements.
        manager->WaitForSaves(std::chrono::seconds(30));
        QElapsedTimer settle;
        settle.start();
        Until("the next round", [&] { return settle.elapsed() >= 50; });
    }

    // aria2c -i: the same files from the same server, as many at a time.
    std::vector<double> ariaWall, ariaCpu, ariaServerCpu;
    int ariaOpened = 0;
    const QString aria2c = QStandardPaths::findExecutable(QStringLiteral("aria2c"));
    if (!aria2c.isEmpty()) {
        const QString list = dir.filePath(QStringLiteral("links.txt"));
        {
            // The inner scope closes and flushes the list before aria2c is started on it.
            QFile f(list);
            f.open(QIODevice::WriteOnly);
            for (int i = 1; i <= kLinks; ++i)
                f.write(server.Url(QStringLiteral("/f%1.bin\n").arg(i, 3, 10, QLatin1Char('0'))).toUtf8());
        }
        for (int round = 0; round < rounds; ++round) {
            QDir(out).removeRecursively();
            QDir().mkpath(out);
            const int ariaBefore = server.Connections();
            rusage before{}, after{};
            // RUSAGE_CHILDREN is a running total over children that have ended and been waited
            // for. One run is thus the difference between a reading before the start and one after
            // waitForFinished.
            getrusage(RUSAGE_CHILDREN, &before);
            const double proc = ProcessCpuMs();
            QElapsedTimer wall;
            wall.start();
            QProcess p;
            // -j carries the manager's MaxActive, and -x and -s both carry its connections per
            // download, so the two programs work under the same concurrency.
            p.start(aria2c, {QStringLiteral("-q"), QStringLiteral("-j"), QString::number(maxActive),
                             QStringLiteral("-x"), QString::number(perItem), QStringLiteral("-s"),
                             QString::number(perItem), QStringLiteral("--allow-overwrite=true"),
                             QStringLiteral("--auto-file-renaming=false"), QStringLiteral("-d"), out,
                             QStringLiteral("-i"), list});
            // Five minutes at most per run. A failure ends the comparison, but figures from
            // earlier runs are kept and reported.
            if (!p.waitForFinished(300000) || p.exitCode() != 0) {
                std::fprintf(stderr, "aria2c failed: %s\n", p.readAllStandardError().constData());
                break;
            }
            ariaWall.push_back(WallMs(wall));
            getrusage(RUSAGE_CHILDREN, &after);
            const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
            ariaCpu.push_back((ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime)) *
                              1e3 / kLinks);
            ariaServerCpu.push_back((ProcessCpuMs() - proc) * 1e3 / kLinks);
            ariaOpened = server.Connections() - ariaBefore;
        }
    }

    // Printed for context, since other load on the machine stretches the wall-clock rows.
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("batch-add-bench: %d items listed, %d links of 64 KiB, medians of %d rounds%s\n", kItems, kLinks,
                rounds, failedRounds ? " (SOME ROUNDS DID NOT FINISH)" : "");
    std::printf("load average at the end: %.2f %.2f %.2f on %d cores\n\n", load[0], load[1], load[2],
                QThread::idealThreadCount());
    Row("\"Add download\" to 500 rows listed and painted (UI CPU)", Median(open), "ms", 150);
    Row("  the same, wall", Median(openWall), "ms", 0);
    Row("a keystroke's probe of 500 links (UI CPU)", Median(probe), "ms", 16);
    Row("\"Download now\" to 500 records listed, painted (UI CPU)", Median(listed), "ms", 250);
    Row("  the same, wall", Median(listedWall), "ms", 0);
    Row("worst stall while the dialog opens (in the 150 ms)", Median(openStalls), "ms", 0);
    Row("worst stall while probing and adding", Median(stalls), "ms", 16);
    Row("  the worst round's", *std::max_element(stalls.begin(), stalls.end()), "ms", 0);
    Row("worst stall while the files download", Median(downloadStalls), "ms", 0);
    Row("  the worst round's", *std::max_element(downloadStalls.begin(), downloadStalls.end()), "ms", 0);
    Row("\"Download now\" to every file done (wall)", Median(done), "ms", 0);
    Row("UI-thread CPU per link, adding to done", Median(cpuPerLink), "us", 0);
    Row("process CPU per link (with the in-process server)", Median(procPerLink), "us", 0);
    // Printed by hand rather than through Row because these are whole numbers. The peak is the
    // highest of all rounds, while the connections opened are those of the last round.
    std::printf("%-52s %9d (goal <= MaxActive %d x connections %d = %d)%s\n", "peak server connections open at once",
                peak, maxActive, perItem, maxActive * perItem, peak <= maxActive * perItem ? "" : "  MISSED");
    std::printf("%-52s %9d\n", "connections opened (last round)", opened);
    if (!ariaWall.empty()) {
        Row("aria2c -i, same files and concurrency (wall)", Median(ariaWall), "ms", 0);
        Row("aria2c CPU per link", Median(ariaCpu), "us", 0);
        Row("  the server's CPU per link serving aria2c", Median(ariaServerCpu), "us", 0);
        std::printf("%-52s %9d\n", "  connections aria2c opened (last run)", ariaOpened);
    } else {
        std::printf("aria2c not found: no comparison\n");
    }
    AddDownloadDialog::Opened() = nullptr;
    // The window was built on a reference to the manager, so it goes first. The saves are then
    // waited for before the manager itself is destroyed.
    window.reset();
    manager->WaitForSaves(std::chrono::seconds(30));
    manager.reset();
    // The exit status reflects rounds that did not finish. A missed goal shows in the table but
    // does not change it.
    return failedRounds ? 1 : 0;
}
