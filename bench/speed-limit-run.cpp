// The global speed limit against a server in this process: the download
// manager fetches each set of files at each rate and connection count, and
// prints the bytes received over time beside the limit's line, then the time
// the run took against size / limit. A run meets the goal when it took no
// less than size / limit and at most 3 % more. Each set is first fetched
// once without a limit: what starting and finishing the downloads cost
// (probe, list saves, publishing) is printed beside, and a run that misses
// 3 % only by that is said to.
//
//   build/bench/speed-limit-run [--rates 4,16,128,3413] [--connections 1,8]
//                               [--sets 1x1,10x1,1x100] [--longest SECONDS]
//
// Rates are KiB/s; a set NxM is N files of M MiB. Runs whose size / limit is
// longer than --longest (default 120 s) are left out and named; --longest 0
// runs them all (at 4 KiB/s, 100 MiB takes over seven hours). Exits 1 when a
// run missed the goal or a download failed.

#include "app/DefaultRunners.h"
#include "core/engine/BlockOn.h"
#include "core/engine/DownloadManager.h"
#include "core/model/AppPaths.h"
#include "support/FaultHttpServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr double Goal = 0.03;

struct FileSet {
    int Count = 1;
    int MiBEach = 1;
};

struct Options {
    QList<int> Rates{4, 16, 128, 3413};
    QList<int> Connections{1, 8};
    QList<FileSet> Sets{{1, 1}, {10, 1}, {1, 100}};
    double Longest = 120;
};

[[noreturn]] void Usage(const char* problem)
{
    std::fprintf(stderr,
                 "speed-limit-run: %s\nusage: speed-limit-run [--rates 4,16,128,3413] [--connections 1,8] "
                 "[--sets 1x1,10x1,1x100] [--longest SECONDS]\n",
                 problem);
    std::exit(2);
}

QList<int> Numbers(const QString& text)
{
    QList<int> out;
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = part.trimmed().toInt(&ok);
        if (!ok || n <= 0) Usage("a list holds something other than a positive number");
        out.append(n);
    }
    if (out.isEmpty()) Usage("an empty list");
    return out;
}

Options Parse(const QStringList& args)
{
    Options o;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (i + 1 >= args.size()) Usage("an option lacks its value");
        const QString value = args[++i];
        if (a == QLatin1String("--rates")) {
            o.Rates = Numbers(value);
        } else if (a == QLatin1String("--connections")) {
            o.Connections = Numbers(value);
        } else if (a == QLatin1String("--sets")) {
            o.Sets.clear();
            for (const QString& set : value.split(u',', Qt::SkipEmptyParts)) {
                const QList<int> parts = Numbers(QString(set).replace(u'x', u','));
                if (parts.size() != 2) Usage("a set is COUNTxMIB");
                o.Sets.append({parts[0], parts[1]});
            }
        } else if (a == QLatin1String("--longest")) {
            bool ok = false;
            o.Longest = value.toDouble(&ok);
            if (!ok || o.Longest < 0) Usage("--longest takes seconds");
        } else {
            Usage("unknown option");
        }
    }
    return o;
}

struct Outcome {
    double Seconds = 0;
    double Due = 0;
    // The most bytes received ahead of the limit's line, at any sample.
    qint64 MostAhead = 0;
    bool Completed = false;
};

QString Sizes(qint64 bytes)
{
    return bytes >= MiB ? QString::number(double(bytes) / double(MiB), 'f', 2) + QStringLiteral(" MiB")
                        : QString::number(double(bytes) / double(KiB), 'f', 1) + QStringLiteral(" KiB");
}

// rateKiB 0: without a limit, and without the lines over time.
Outcome Run(int rateKiB, int connections, const FileSet& set, const QByteArray& body)
{
    const qint64 rate = rateKiB * KiB;
    const qint64 total = qint64(set.Count) * body.size();
    Outcome out;
    out.Due = rate > 0 ? double(total) / double(rate) : 0;

    FaultHttpServer server;
    QStringList links;
    for (int i = 0; i < set.Count; ++i) {
        const QByteArray path = "/f" + QByteArray::number(i) + ".bin";
        server.Route(path, [&body](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
        links.append(server.Url(QString::fromLatin1(path)));
    }
    // In memory where there is room for it: the list's and files' flushes cost nothing there.
    const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm/speed-limit-XXXXXX")
                                                                             : QDir::tempPath() + QStringLiteral("/speed-limit-XXXXXX");
    QTemporaryDir data(base);
    QTemporaryDir downloads(base);
    AppPaths::ResetForTesting();
    AppPaths::SetDataDirOverride(data.path());
    AppSettings settings;
    settings.DownloadFolder = downloads.path();
    settings.SmartConnections = false;
    settings.Connections = connections;
    settings.SpeedLimitKBps = rateKiB;

    {
        DownloadManager manager(settings, Tarnfetch::DefaultRunners(), EngineContext::Make());
        for (const QString& link : links) {
            LinkRequest request;
            request.Url = link;
            request.UseYtDlp = false;
            BlockOn(manager.AddAsync(request, AddOptions{}));
        }
        const auto received = [&] {
            qint64 sum = 0;
            for (const auto& item : manager.Items()) sum += item->Downloaded.load();
            return sum;
        };
        const auto ended = [&] {
            for (const auto& item : manager.Items())
                if (item->Running.load() || item->Status() != DownloadStatus::Completed) return false;
            return true;
        };
        const auto failed = [&] {
            for (const auto& item : manager.Items())
                if (!item->Running.load() && (item->Status() == DownloadStatus::Error || item->Status() == DownloadStatus::Paused))
                    return true;
            return false;
        };

        QEventLoop loop;
        QElapsedTimer clock;
        // About twenty lines per run, at least a second apart.
        const double every = std::max(1.0, out.Due / 20);
        double nextLine = 0;
        const auto sample = [&](bool last) {
            if (rate == 0) return;
            const double t = double(clock.nsecsElapsed()) / 1e9;
            const qint64 bytes = last ? total : received();
            out.MostAhead = std::max(out.MostAhead, bytes - qint64(double(rate) * t));
            if (t >= nextLine || last) {
                const double line = std::min(double(rate) * t, double(total));
                std::printf("  %8.2f s  %12s  limit %12s  %6.1f %%\n", t, qPrintable(Sizes(bytes)),
                            qPrintable(Sizes(qint64(line))), line > 0 ? 100.0 * double(bytes) / line : 0.0);
                std::fflush(stdout);
                while (nextLine <= t) nextLine += every;
            }
        };
        QTimer sampler;
        sampler.setInterval(20);
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            sample(false);
            if (failed()) loop.quit();
        });
        QTimer heartbeat;
        heartbeat.setInterval(500);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] { manager.Tick(); });
        QObject::connect(&manager, &DownloadManager::ItemCompleted, &loop, [&] {
            if (!ended()) return;
            out.Seconds = double(clock.nsecsElapsed()) / 1e9;
            out.Completed = true;
            loop.quit();
        });
        clock.start();
        manager.Schedule();
        sampler.start();
        heartbeat.start();
        loop.exec();
        sampler.stop();
        heartbeat.stop();
        if (out.Completed && rate > 0) {
            const double t = out.Seconds;
            out.MostAhead = std::max(out.MostAhead, total - qint64(double(rate) * t));
            std::printf("  %8.2f s  %12s  limit %12s  (done)\n", t, qPrintable(Sizes(total)),
                        qPrintable(Sizes(std::min(total, qint64(double(rate) * t)))));
        } else if (!out.Completed) {
            out.Seconds = double(clock.nsecsElapsed()) / 1e9;
        }
        BlockOn(manager.ShutdownAsync());
        manager.WaitForSaves(std::chrono::seconds(30));
    }
    AppPaths::ResetForTesting();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Options o = Parse(app.arguments());
    QList<QString> skipped;
    int missed = 0;
    std::vector<QString> summary;
    for (const FileSet& set : o.Sets) {
        const QByteArray body = PatternBytes(set.MiBEach * MiB, 7);
        for (const int connections : o.Connections) {
            const QString what = QStringLiteral("%1 connection%2, %3 x %4 MiB")
                                     .arg(connections)
                                     .arg(connections == 1 ? "" : "s")
                                     .arg(set.Count)
                                     .arg(set.MiBEach);
            std::optional<Outcome> unlimited;
            for (const int rate : o.Rates) {
                if (rate == 0) continue;
                const QString name = QStringLiteral("%1 KiB/s, %2").arg(rate).arg(what);
                const double due = double(set.Count) * double(body.size()) / double(rate * KiB);
                if (o.Longest > 0 && due > o.Longest) {
                    skipped.append(QStringLiteral("%1 (%2 s due)").arg(name).arg(due, 0, 'f', 0));
                    continue;
                }
                if (!unlimited) {
                    // The better of two: the first run in the process also starts the HTTP engine.
                    unlimited = Run(0, connections, set, body);
                    unlimited->Seconds = std::min(unlimited->Seconds, Run(0, connections, set, body).Seconds);
                    std::printf("no limit, %s: %.3f s\n\n", qPrintable(what), unlimited->Seconds);
                }
                std::printf("%s: %.2f s due\n", qPrintable(name), due);
                const Outcome r = Run(rate, connections, set, body);
                const double off = r.Seconds / r.Due - 1;
                const bool ok = r.Completed && off >= 0 && off <= Goal;
                // Starting and finishing take what a run without a limit takes, whatever the limit.
                const bool okBut = r.Completed && off >= 0 && r.Seconds - r.Due <= Goal * r.Due + unlimited->Seconds;
                missed += okBut ? 0 : 1;
                const QString verdict = !r.Completed ? QStringLiteral(": FAILED")
                                        : off < 0    ? QStringLiteral(": FASTER than the limit")
                                        : ok         ? QString()
                                        : okBut      ? QStringLiteral(": over 3 % by no more than a run without a limit takes")
                                                     : QStringLiteral(": more than 3 % slow");
                const QString line = QStringLiteral("%1: %2 s for %3 s due (%4%5 %), at most %6 ahead of the limit%7")
                                         .arg(name)
                                         .arg(r.Seconds, 0, 'f', 3)
                                         .arg(r.Due, 0, 'f', 2)
                                         .arg(off >= 0 ? "+" : "")
                                         .arg(100 * off, 0, 'f', 1)
                                         .arg(Sizes(std::max<qint64>(r.MostAhead, 0)))
                                         .arg(verdict);
                std::printf("%s\n\n", qPrintable(line));
                summary.push_back(line);
            }
            if (unlimited)
                summary.push_back(QStringLiteral("no limit, %1: %2 s").arg(what).arg(unlimited->Seconds, 0, 'f', 3));
        }
    }
    std::printf("summary\n");
    for (const QString& line : summary) std::printf("  %s\n", qPrintable(line));
    for (const QString& name : skipped) std::printf("  left out: %s\n", qPrintable(name));
    return missed == 0 ? 0 : 1;
}
