// A batch of 500 links added through the add dialog with 10,000 downloads
// listed, offscreen: "Add download" with "http://127.0.0.1:P/f[001-500].bin"
// copied, one more probe of the 500 links (a keystroke), "Download now", and
// every file fetched from the fault server (64 KiB each). A thread posts an
// event every 2 ms; a stall is the worst delay one of them saw. Medians of 10.
//
//   build/bench/batch-add-bench

#include "core/engine/DownloadManager.h"
#include "core/model/AppPaths.h"
#include "core/model/JsonContext.h"
#include "host/App.h"
#include "support/FaultHttpServer.h"
#include "ui/common/AppTheme.h"
#include "ui/dialogs/AddDownloadDialog.h"
#include "ui/dialogs/LinkList.h"
#include "ui/main/MainWindow.h"

#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <time.h>
#include <vector>

using namespace Tarnfetch;
using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

constexpr int kItems = 10000, kLinks = 500, kRounds = 10;

qint64 ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Row(const char* what, double value, const char* unit, double goal)
{
    if (goal > 0)
        std::printf("%-52s %9.2f %-6s (goal <= %g)%s\n", what, value, unit, goal, value <= goal ? "" : "  MISSED");
    else
        std::printf("%-52s %9.2f %s\n", what, value, unit);
}

bool Until(const std::function<bool()>& pred, int ms = 120000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Posts an event every 2 ms and keeps the worst delay until it was handled.
class StallProbe {
public:
    StallProbe()
        : m_thread([this] {
              while (!m_stop) {
                  QElapsedTimer posted;
                  posted.start();
                  QMetaObject::invokeMethod(qApp, [this, posted] {
                      qint64 late = posted.nsecsElapsed(), worst = m_worst.load();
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
        m_stop = true;
        m_thread.join();
    }
    void Reset() { m_worst = 0; }
    double WorstMs() const { return double(m_worst.load()) / 1e6; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_worst{0};
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    GuardedApplication app(argc, argv);
    AppTheme::Install(app);
    AppTheme::Apply(QStringLiteral("light"));

    FaultHttpServer server;
    const QByteArray body = PatternBytes(64 * 1024);
    for (int i = 1; i <= kLinks; ++i)
        server.Route(QStringLiteral("/f%1.bin").arg(i, 3, 10, QLatin1Char('0')).toUtf8(),
                     [&body](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    const QString pattern = server.Url(QStringLiteral("/f[001-500].bin"));

    std::vector<double> open, probe, listed, done, cpuPerLink, stalls;
    int connections = 0, maxActive = 0, perItem = 0;
    QTemporaryDir dir;
    AppPaths::SetDataDirOverride(dir.path());
    for (int round = 0; round < kRounds; ++round) {
        QDir(dir.filePath(QStringLiteral("out"))).removeRecursively();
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
        AppSettings settings;
        settings.DownloadFolder = dir.filePath(QStringLiteral("out"));
        maxActive = settings.MaxActive;
        perItem = settings.Connections;
        auto manager = std::make_unique<DownloadManager>(settings);
        manager->Load();
        auto window = std::make_unique<MainWindow>(*manager);
        window->resize(1180, 720);
        window->show();
        window->RefreshAll();
        QCoreApplication::processEvents();
        QGuiApplication::clipboard()->setText(pattern);
        const int connectionsBefore = server.Connections();

        StallProbe stall;
        AddDownloadDialog* dialog = nullptr;
        AddDownloadDialog::Opened() = [&](AddDownloadDialog& d) { dialog = &d; };
        QElapsedTimer wall;
        wall.start();
        qint64 cpu = ThreadCpuNs();
        bool flowDone = false;
        auto flow = [](MainWindow* w, bool* finished) -> QCoro::Task<> {
            co_await w->AddFromClipboardAsync(true);
            *finished = true;
        };
        QCoro::Task<> running = flow(window.get(), &flowDone);
        Until([&] { return dialog != nullptr; });
        // The first probe lists the 500 links; then the dialog is painted.
        dialog->ProbeTimer.stop();
        QCoro::Task<> first = dialog->ProbeAsync();
        Until([&] { return dialog->Links_->ShownCount() == kLinks; });
        dialog->repaint();
        open.push_back(double(ThreadCpuNs() - cpu) / 1e6);

        // One keystroke: the batch is probed again.
        stall.Reset();
        cpu = ThreadCpuNs();
        dialog->LinkBox->setPlainText(dialog->LinkBox->toPlainText() + QStringLiteral("\n"));
        dialog->ProbeTimer.stop();
        QCoro::Task<> again = dialog->ProbeAsync();
        dialog->repaint();
        probe.push_back(double(ThreadCpuNs() - cpu) / 1e6);

        // "Download now" until 500 more records are listed and painted.
        const qint64 cpuAll = ThreadCpuNs();
        cpu = cpuAll;
        QCoro::Task<> submit = dialog->Submit(true);
        Until([&] { return flowDone; });
        window->repaint();
        listed.push_back(double(ThreadCpuNs() - cpu) / 1e6);
        wall.restart();
        Until([&] {
            int finished = 0;
            for (const auto& item : manager->Items())
                if (item->Status() == DownloadStatus::Completed) ++finished;
            return finished == kItems + kLinks;
        });
        done.push_back(double(wall.elapsed()));
        cpuPerLink.push_back(double(ThreadCpuNs() - cpuAll) / 1e3 / kLinks);
        stalls.push_back(stall.WorstMs());
        connections = server.Connections() - connectionsBefore;
        AddDownloadDialog::Opened() = nullptr;
        window.reset();
        manager->WaitForSaves(std::chrono::seconds(30));
        manager.reset();
        QCoreApplication::processEvents();
    }

    std::printf("batch-add-bench: %d items listed, %d links of 64 KiB, UI-thread CPU time, medians of %d\n\n", kItems,
                kLinks, kRounds);
    Row("\"Add download\" to 500 rows listed and painted", Median(open), "ms", 150);
    Row("a keystroke's probe of 500 links", Median(probe), "ms", 16);
    Row("\"Download now\" to 500 records listed and painted", Median(listed), "ms", 250);
    Row("worst stall while probing and adding", Median(stalls), "ms", 16);
    Row("\"Download now\" to every file done (wall)", Median(done), "ms", 0);
    Row("UI-thread CPU per link, adding to done", Median(cpuPerLink), "us", 0);
    std::printf("%-52s %9d (MaxActive %d x connections %d)\n", "server connections opened (last round)", connections,
                maxActive, perItem);
    return 0;
}
