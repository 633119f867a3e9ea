// tarnfetch-fetch: the download manager without a window.
//
//   tarnfetch-fetch [--data DIR] [--out DIR] [--connections N] [--limit-kbps K] URL...
//
// Keeps settings.json and downloads.json in DIR, adds each link the list does
// not hold yet, runs the queue until every download has completed, failed or
// been paused, and prints one JSON line per download and a last line with the
// time and resources used. Run again with the same DIR after a kill, it
// resumes what the list holds. Exit 0 when every download completed.

#include "core/engine/BlockOn.h"
#include "core/engine/DownloadManager.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace Tarnfetch::Core;

namespace {

struct Options {
    QString Data;
    QString Out;
    int Connections = 8;
    int LimitKBps = 0;
    QStringList Urls;
};

[[noreturn]] void Usage(const char* why)
{
    std::fprintf(stderr,
                 "tarnfetch-fetch: %s\nusage: tarnfetch-fetch [--data DIR] [--out DIR] [--connections N] "
                 "[--limit-kbps K] URL...\n",
                 why);
    std::exit(2);
}

Options Parse(const QStringList& args)
{
    Options o;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const auto value = [&]() -> QString {
            if (i + 1 >= args.size()) Usage("an option needs a value");
            return args[++i];
        };
        bool ok = true;
        if (a == QLatin1StringView("--data")) o.Data = value();
        else if (a == QLatin1StringView("--out")) o.Out = value();
        else if (a == QLatin1StringView("--connections")) o.Connections = value().toInt(&ok);
        else if (a == QLatin1StringView("--limit-kbps")) o.LimitKBps = value().toInt(&ok);
        else if (a.startsWith(QLatin1StringView("--"))) Usage("unknown option");
        else o.Urls.append(a);
        if (!ok) Usage("not a number");
    }
    if (o.Connections < 1 || o.Connections > 32) Usage("--connections must be 1..32");
    if (o.LimitKBps < 0) Usage("--limit-kbps must be 0 or more");
    return o;
}

// One driver per data folder: a second one would share its downloads.json.
int LockDataFolder(const QString& dir)
{
    QDir().mkpath(dir);
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "tarnfetch-fetch: the data folder %s is in use\n", qPrintable(dir));
        std::exit(2);
    }
    return fd;
}

void Print(const QJsonObject& line)
{
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
}

QJsonValue OrNull(const Text& text) { return text ? QJsonValue(*text) : QJsonValue(); }

bool Finished(DownloadStatus s)
{
    return s == DownloadStatus::Completed || s == DownloadStatus::Error || s == DownloadStatus::Paused;
}

// Reports and ends the process; true exit when every download completed.
void Report(DownloadManager& manager, const QList<QJsonObject>& refused, const QElapsedTimer& clock)
{
    bool allCompleted = refused.isEmpty();
    for (const QJsonObject& line : refused) Print(line);
    for (const auto& item : manager.Items()) {
        const DownloadRecord r = item->SnapshotRecord();
        allCompleted = allCompleted && r.Status == DownloadStatus::Completed;
        QJsonObject line;
        line[QStringLiteral("url")] = OrNull(r.Url);
        line[QStringLiteral("status")] = EnumName(r.Status);
        line[QStringLiteral("file")] = r.FileName && r.Folder ? QJsonValue(QDir(*r.Folder).filePath(*r.FileName))
                                                               : QJsonValue();
        line[QStringLiteral("bytes")] = double(item->Downloaded.load());
        line[QStringLiteral("error")] = OrNull(r.Error);
        Print(line);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    QJsonObject last;
    last[QStringLiteral("seconds")] = double(clock.nsecsElapsed()) / 1e9;
    last[QStringLiteral("cpuSeconds")] = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    last[QStringLiteral("maxRssKiB")] = double(usage.ru_maxrss);
    Print(last);
    std::fflush(stdout);
    QCoreApplication::exit(allCompleted ? 0 : 1);
}

} // namespace

int main(int argc, char** argv)
{
    // SIGINT and SIGTERM go to one waiting thread, which asks the event loop to shut down.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    QCoreApplication app(argc, argv);
    const Options options = Parse(app.arguments());
    if (options.Urls.isEmpty() && options.Data.isEmpty()) Usage("no links");

    if (!options.Data.isEmpty()) AppPaths::SetDataDirOverride(QFileInfo(options.Data).absoluteFilePath());
    const int lock = LockDataFolder(AppPaths::DataDir());

    AppSettings settings = AppPaths::LoadSettings();
    if (!options.Out.isEmpty()) settings.DownloadFolder = QFileInfo(options.Out).absoluteFilePath();
    settings.SmartConnections = false;
    settings.Connections = options.Connections;
    settings.SpeedLimitKBps = options.LimitKBps;
    settings.AltSpeedEnabled = false;
    settings.AltSpeedScheduleEnabled = false;
    settings.WebUiEnabled = false;
    AppPaths::SaveSettings(settings);

    QElapsedTimer clock;
    clock.start();
    DownloadManager manager(settings);
    manager.Load();

    QList<QJsonObject> refused;
    for (const QString& url : options.Urls) {
        const QString normal = QUrl(url.trimmed()).toString(QUrl::FullyEncoded);
        const bool known = std::any_of(manager.Items().begin(), manager.Items().end(), [&](const DownloadItemPtr& i) {
            return i->Record.Url == url || i->Record.Url == normal;
        });
        if (known) continue;
        LinkRequest request;
        request.Url = url;
        request.UseYtDlp = false;
        try {
            BlockOn(manager.AddAsync(request));
        } catch (const std::exception& e) {
            QJsonObject line;
            line[QStringLiteral("url")] = url;
            line[QStringLiteral("status")] = QStringLiteral("Error");
            line[QStringLiteral("file")] = QJsonValue();
            line[QStringLiteral("bytes")] = 0;
            line[QStringLiteral("error")] = DownloadManager::ErrorText(e);
            refused.append(line);
        }
    }
    manager.Schedule();

    bool stopping = false;
    const auto finish = [&] {
        manager.Save();
        manager.WaitForSaves(std::chrono::seconds(30));
        Report(manager, refused, clock);
    };
    QTimer heartbeat;
    heartbeat.setInterval(500);
    const auto checkDone = [&] {
        if (stopping) return;
        for (const auto& item : manager.Items())
            if (item->Running.load() || !Finished(item->Status())) return;
        stopping = true;
        heartbeat.stop();
        finish();
    };
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        if (stopping) return;
        manager.Tick();
        checkDone();
    });
    // A completed download ends the run at once rather than at the next beat.
    QObject::connect(&manager, &DownloadManager::ItemCompleted, &app,
                     [&] { QTimer::singleShot(0, &app, checkDone); });
    heartbeat.start();
    QTimer::singleShot(0, &app, checkDone);

    std::atomic<bool> signalled{false};
    std::jthread signalWaiter([&](std::stop_token) {
        int signal = 0;
        if (sigwait(&stops, &signal) != 0) return;
        signalled = true;
        QMetaObject::invokeMethod(
            &app,
            [&] {
                if (stopping) return;
                stopping = true;
                heartbeat.stop();
                QCoro::connect(manager.ShutdownAsync(), &app, [&] { Report(manager, refused, clock); });
            },
            Qt::QueuedConnection);
    });

    const int code = app.exec();
    ::close(lock);
    // The signal thread waits in sigwait: wake it so it can end.
    if (!signalled) pthread_kill(signalWaiter.native_handle(), SIGTERM);
    return code;
}
