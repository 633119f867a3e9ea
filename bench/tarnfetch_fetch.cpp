// tarnfetch-fetch: the download manager without a window.
//
//   tarnfetch-fetch [--data DIR] [--out DIR] [--connections N] [--limit-kbps K]
//                   [--bt-local ADDR] [--ip-filter FILE] LINK...
//
// LINK is an http(s) link, a magnet link, a .torrent path or an http(s)
// .torrent link. --bt-local keeps BitTorrent on a free port of ADDR with DHT,
// local discovery, port mapping and uTP off; --ip-filter blocks the peers a
// block list names.
//
//   tarnfetch-fetch ... --media [--quality Q] [--subs vi|en|vi,en] [--auto-subs]
//                       [--cookies FILE] [--tools-url BASE] URL...
//   tarnfetch-fetch [--data DIR] [--tools-url BASE] [--probe-timeout S] --probe URL | --probe-list URL
//
// --media adds each link as a video page for yt-dlp; --cookies passes a
// Netscape cookie file's text with each; --tools-url fetches the video tools
// from BASE (https, or http on this computer) and counts them as current.
// --probe prints what a video page holds, --probe-list a line per batch of a
// list page and then the whole list ("partial" true, with the error, and exit
// 1 when yt-dlp stopped before its end); a probe that has not ended after
// --probe-timeout seconds (120), fetching the tools included, is stopped and
// reported as failed.
//
// Keeps settings.json and downloads.json in DIR, adds each link the list does
// not hold yet, runs the queue until every download has completed, failed or
// been paused, and prints one JSON line per download it was asked for and a
// last line with the time and resources used. Run again with the same DIR, it
// resumes the downloads that were queued or running when the last run ended
// (or was killed); completed, failed and paused ones stay as they are. The
// lines are the downloads the links name (added now or listed already) and
// those it resumed, in list order. Exit 0 when each of them completed, 2 for
// a usage error.
//
//   tarnfetch-fetch [--data DIR] --set-web-password
//
// Reads one line from standard input, stores it as the web interface's
// password in settings.json and enables the interface.
//
//   tarnfetch-fetch [--data DIR] [--out DIR] --serve [URL...]
//
// Keeps settings.json's web interface settings and serves the list through
// the web interface until SIGINT or SIGTERM; downloads run as they are queued.
//
//   tarnfetch-fetch --sha256 FILE
//   tarnfetch-fetch --create-torrent SRC FILE [--piece-size N] [--tracker URL]...
//                   [--comment T] [--private]
//
// The checksum and torrent-creator cores of the windows: one JSON line with
// the digest (or the info-hashes), the bytes, and the time and resources used.
// settings.json's RSS feeds are checked every minute and its rules add their matches.

#include "core/engine/BlockOn.h"
#include "core/engine/ChildProcess.h"
#include "app/DefaultRunners.h"
#include "core/engine/DownloadManager.h"
#include "core/engine/EngineContext.h"
#include "core/engine/storage/Sha256File.h"
#include "core/media/MediaTools.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/rss/RssService.h"
#include "core/torrent/TorrentCreator.h"
#include "core/torrent/TorrentFront.h"
#include "core/torrent/TorrentMeta.h"
#include "core/web/WebUiServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <libtorrent/load_torrent.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Tarnfetch::Core;

namespace {

struct Options {
    QString Data;
    QString Out;
    int Connections = 8;
    int LimitKBps = 0;
    QString BtLocal;
    QString IpFilter;
    QStringList Urls;
    bool Serve = false;
    bool SetWebPassword = false;
    // Given on the command line, so they replace the settings.
    bool Tuned = false;
    bool Media = false;
    QString Quality;
    QString Subs;
    bool AutoSubs = false;
    QString Cookies;
    QString ToolsUrl;
    QString Probe;
    QString ProbeList;
    int ProbeTimeout = 120;
    QString Sha256;
    QString CreateSource;
    QString CreateOutput;
    int PieceSize = 0;
    QStringList Trackers;
    QString Comment;
    bool Private = false;
};

constexpr const char* UsageLine =
    "usage: tarnfetch-fetch [--data DIR] [--out DIR] [--connections N] [--limit-kbps K]\n"
    "                       [--bt-local ADDR] [--ip-filter FILE]\n"
    "                       [--media [--quality Q] [--subs vi|en|vi,en] [--auto-subs] [--cookies FILE]]\n"
    "                       [--tools-url BASE] LINK...\n"
    "       tarnfetch-fetch [--data DIR] [--tools-url BASE] [--probe-timeout S] --probe URL | --probe-list URL\n"
    "       tarnfetch-fetch [--data DIR] --set-web-password\n"
    "       tarnfetch-fetch [--data DIR] [--out DIR] --serve [LINK...]\n"
    "       tarnfetch-fetch --sha256 FILE\n"
    "       tarnfetch-fetch --create-torrent SRC FILE [--piece-size N] [--tracker URL]... [--comment T] [--private]\n";

[[noreturn]] void Usage(const QString& why)
{
    std::fprintf(stderr, "tarnfetch-fetch: %s\n%s", qPrintable(why), UsageLine);
    std::exit(2);
}

bool LooksLikeLink(const QString& text)
{
    return text.contains(QLatin1StringView("://")) || text.startsWith(QLatin1StringView("magnet:"), Qt::CaseInsensitive);
}

Options Parse(const QStringList& args)
{
    Options o;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        // The next argument, unless it is missing or another option.
        const auto value = [&]() -> QString {
            if (i + 1 >= args.size() || args[i + 1].startsWith(QLatin1StringView("--")))
                Usage(a + QStringLiteral(" needs a value"));
            return args[++i];
        };
        // A link where a folder belongs means the folder was forgotten.
        const auto folder = [&]() -> QString {
            const QString dir = value();
            if (LooksLikeLink(dir)) Usage(a + QStringLiteral(" needs a folder before the links"));
            return dir;
        };
        bool ok = true;
        if (a == QLatin1StringView("--help") || a == QLatin1StringView("-h")) {
            std::fputs(UsageLine, stdout);
            std::exit(0);
        } else if (a == QLatin1StringView("--data")) o.Data = folder();
        else if (a == QLatin1StringView("--out")) o.Out = folder();
        else if (a == QLatin1StringView("--connections")) o.Connections = value().toInt(&ok), o.Tuned = true;
        else if (a == QLatin1StringView("--limit-kbps")) o.LimitKBps = value().toInt(&ok), o.Tuned = true;
        else if (a == QLatin1StringView("--serve")) o.Serve = true;
        else if (a == QLatin1StringView("--set-web-password")) o.SetWebPassword = true;
        else if (a == QLatin1StringView("--bt-local")) o.BtLocal = value();
        else if (a == QLatin1StringView("--ip-filter")) o.IpFilter = value();
        else if (a == QLatin1StringView("--media")) o.Media = true;
        else if (a == QLatin1StringView("--quality")) o.Quality = value();
        else if (a == QLatin1StringView("--subs")) o.Subs = value();
        else if (a == QLatin1StringView("--auto-subs")) o.AutoSubs = true;
        else if (a == QLatin1StringView("--cookies")) o.Cookies = value();
        else if (a == QLatin1StringView("--tools-url")) o.ToolsUrl = value();
        else if (a == QLatin1StringView("--probe")) o.Probe = value();
        else if (a == QLatin1StringView("--probe-list")) o.ProbeList = value();
        else if (a == QLatin1StringView("--probe-timeout")) o.ProbeTimeout = value().toInt(&ok);
        else if (a == QLatin1StringView("--sha256")) o.Sha256 = value();
        else if (a == QLatin1StringView("--create-torrent")) o.CreateSource = value(), o.CreateOutput = value();
        else if (a == QLatin1StringView("--piece-size")) o.PieceSize = value().toInt(&ok);
        else if (a == QLatin1StringView("--tracker")) o.Trackers.append(value());
        else if (a == QLatin1StringView("--comment")) o.Comment = value();
        else if (a == QLatin1StringView("--private")) o.Private = true;
        else if (a.startsWith(QLatin1StringView("--"))) Usage(QStringLiteral("unknown option ") + a);
        else o.Urls.append(a);
        if (!ok) Usage(a + QStringLiteral(" needs a number"));
    }
    if (o.Connections < 1 || o.Connections > 32) Usage("--connections must be 1..32");
    if (o.LimitKBps < 0) Usage("--limit-kbps must be 0 or more");
    if (o.ProbeTimeout < 1) Usage("--probe-timeout must be 1 or more");
    if (o.SetWebPassword && (o.Serve || !o.Urls.isEmpty())) Usage("--set-web-password takes no links");
    if (!o.Subs.isEmpty() && o.Subs != QLatin1StringView("vi") && o.Subs != QLatin1StringView("en")
        && o.Subs != QLatin1StringView("vi,en"))
        Usage("--subs must be vi, en or vi,en");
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

// The info-hash a torrent link names, when it is a magnet link or a local .torrent file.
QString InfoHashOf(const QString& link)
{
    if (const auto magnet = TorrentFront::ReadMagnet(link.trimmed())) return magnet->Key;
    if (!link.endsWith(QLatin1StringView(".torrent"), Qt::CaseInsensitive) || !QFileInfo(link).isFile()) return {};
    QFile file(link);
    if (!file.open(QIODevice::ReadOnly)) return {};
    try {
        return TorrentMeta::Parse(file.read(TorrentMeta::MaxBytes + 1)).Key();
    } catch (const std::exception&) {
        return {};
    }
}

void AddUsage(QJsonObject& line, const QElapsedTimer& clock)
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    line[QStringLiteral("seconds")] = double(clock.nsecsElapsed()) / 1e9;
    line[QStringLiteral("cpuSeconds")] = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    line[QStringLiteral("maxRssKiB")] = double(usage.ru_maxrss);
}

bool Finished(DownloadStatus s)
{
    return s == DownloadStatus::Completed || s == DownloadStatus::Error || s == DownloadStatus::Paused;
}

// What a download's report line shows of its record.
struct ReportedFields {
    Text Url;
    DownloadStatus Status = DownloadStatus::Queued;
    Text Folder;
    Text FileName;
    Text Error;
    DownloadKind Kind = DownloadKind::Http;
    Text InfoHash;
    Text MediaId;
    TextList SubtitleFiles;
};

// QFileInfo::isFile without building a QFileInfo: a file, or a link to one.
bool IsFile(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The report lines of items [from, to), one after another; allCompleted
// learns whether each of them completed.
QByteArray ReportLines(const QList<DownloadItemPtr>& items, qsizetype from, qsizetype to, bool& allCompleted)
{
    QByteArray text;
    allCompleted = true;
    // A long list reports many downloads of one folder: its QDir is kept while it repeats.
    std::optional<QDir> folder;
    QString folderText;
    for (qsizetype i = from; i < to; ++i) {
        const DownloadItem& item = *items[i];
        // Only the fields reported, taken under the item's lock.
        ReportedFields r;
        {
            std::lock_guard guard(item.Lock);
            const DownloadRecord& record = item.Record;
            r = ReportedFields{record.Url, record.Status, record.Folder, record.FileName, record.Error,
                               record.Kind, record.InfoHash, record.MediaId, record.SubtitleFiles};
        }
        allCompleted = allCompleted && r.Status == DownloadStatus::Completed;
        QJsonObject line;
        line[QStringLiteral("url")] = OrNull(r.Url);
        line[QStringLiteral("status")] = EnumName(r.Status);
        // Only a file that is there: a failed or refused result names none.
        QString file;
        if (r.FileName && r.Folder && r.Status == DownloadStatus::Completed) {
            if (!folder || folderText != *r.Folder) {
                folder.emplace(*r.Folder);
                folderText = *r.Folder;
            }
            file = folder->filePath(*r.FileName);
        }
        line[QStringLiteral("file")] = !file.isEmpty() && IsFile(file) ? QJsonValue(file) : QJsonValue();
        line[QStringLiteral("bytes")] = double(item.Downloaded.load());
        line[QStringLiteral("error")] = OrNull(r.Error);
        if (r.Kind == DownloadKind::Torrent) line[QStringLiteral("infoHash")] = OrNull(r.InfoHash);
        line[QStringLiteral("mediaId")] = OrNull(r.MediaId);
        line[QStringLiteral("subtitles")] = r.SubtitleFiles ? QJsonValue(QJsonArray::fromStringList(*r.SubtitleFiles))
                                                            : QJsonValue();
        text += QJsonDocument(line).toJson(QJsonDocument::Compact);
        text += '\n';
    }
    return text;
}

// Reports the downloads asked for and ends the process; true exit when each of them completed.
void Report(DownloadManager& manager, const QSet<const DownloadItem*>& asked, const QList<QJsonObject>& refused,
            const QElapsedTimer& clock)
{
    bool allCompleted = refused.isEmpty();
    for (const QJsonObject& line : refused) Print(line);
    // Every line looks at its file on disk; a long report's lines are made in
    // parts side by side (the run is over: nothing changes the items now).
    QList<DownloadItemPtr> items;
    items.reserve(asked.size());
    for (const auto& item : manager.Items())
        if (asked.contains(item.get())) items.append(item);
    const qsizetype n = items.size();
    const qsizetype parts = n < 2000 ? 1 : std::clamp<qsizetype>(std::thread::hardware_concurrency(), 1, 4);
    const auto count = std::size_t(parts);
    std::vector<QByteArray> texts(count);
    std::vector<char> completed(count, 1);
    {
        std::vector<std::jthread> helpers;
        for (qsizetype k = 1; k < parts; ++k)
            helpers.emplace_back([&, k] {
                bool done = true;
                texts[std::size_t(k)] = ReportLines(items, n * k / parts, n * (k + 1) / parts, done);
                completed[std::size_t(k)] = done;
            });
        bool done = true;
        texts[0] = ReportLines(items, 0, n / parts, done);
        completed[0] = done;
    }
    for (std::size_t k = 0; k < texts.size(); ++k) {
        std::fwrite(texts[k].constData(), 1, std::size_t(texts[k].size()), stdout);
        allCompleted = allCompleted && completed[k];
    }
    QJsonObject last;
    AddUsage(last, clock);
    Print(last);
    std::fflush(stdout);
    QCoreApplication::exit(allCompleted ? 0 : 1);
}

// Stores the line read from standard input as the web password; the line
// never shows on screen or in a file in the clear.
int SetWebPassword(AppSettings& settings, int lock)
{
    std::string line;
    for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) line.push_back(char(c));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const QString password = QString::fromStdString(line);
    if (password.isEmpty()) {
        std::fputs("tarnfetch-fetch: the password is empty; nothing changed\n", stderr);
        ::close(lock);
        return 2;
    }
    settings.WebUiPasswordHash = WebUiServer::HashPassword(password, WebUiServer::PasswordPrefix(settings));
    settings.WebUiEnabled = true;
    AppPaths::SaveSettings(settings);
    std::fprintf(stdout, "The web interface is on at http://127.0.0.1:%d/ for the user %s.\n",
                 WebUiServer::ClampPort(settings.WebUiPort), qPrintable(settings.WebUiUsername.value_or("admin")));
    ::close(lock);
    return 0;
}

QJsonArray EntriesJson(const QList<PlaylistEntry>& entries)
{
    QJsonArray list;
    for (const PlaylistEntry& e : entries) {
        QJsonObject o;
        o[QStringLiteral("index")] = e.Index;
        o[QStringLiteral("id")] = OrNull(e.Id);
        o[QStringLiteral("title")] = e.Title;
        o[QStringLiteral("url")] = e.Url;
        o[QStringLiteral("duration")] = e.Duration;
        o[QStringLiteral("unavailable")] = e.Unavailable;
        list.append(o);
    }
    return list;
}

// --sha256 and --create-torrent: the windows' cores, once. SIGINT or SIGTERM
// (blocked, in stops) cancels the work: the old output stays and the exit code is 1.
int RunFileTool(const Options& options, const sigset_t& stops)
{
    QElapsedTimer clock;
    clock.start();
    QJsonObject line;
    std::stop_source cancel;
    std::atomic<bool> finished{false};
    std::jthread signalWaiter([&] {
        int signal = 0;
        if (sigwait(&stops, &signal) == 0 && !finished) cancel.request_stop();
    });
    const auto wakeWaiter = [&] {
        finished = true;
        pthread_kill(signalWaiter.native_handle(), SIGTERM);
    };
    const std::stop_token token = cancel.get_token();
    try {
        if (!options.Sha256.isEmpty()) {
            line[QStringLiteral("sha256")] = Sha256Hex(Sha256File(options.Sha256, token));
            line[QStringLiteral("bytes")] = double(QFileInfo(options.Sha256).size());
        } else {
            TorrentCreateOptions o;
            o.Source = options.CreateSource;
            o.Output = options.CreateOutput;
            o.PieceSize = options.PieceSize;
            o.Trackers = TorrentFront::ParseTrackerList(options.Trackers.join(u'\n'));
            o.Comment = options.Comment;
            o.Private = options.Private;
            const TorrentCreateResult r = TorrentCreator::Create(o, token);
            line[QStringLiteral("infoHashV1")] = r.InfoHashV1;
            line[QStringLiteral("infoHashV2")] = r.InfoHashV2;
            line[QStringLiteral("bytes")] = double(r.TotalSize);
            line[QStringLiteral("pieceLength")] = r.PieceLength;
            line[QStringLiteral("files")] = r.FileCount;
        }
    } catch (const std::exception& e) {
        wakeWaiter();
        line[QStringLiteral("error")] = DownloadManager::ErrorText(e);
        AddUsage(line, clock);
        Print(line);
        return 1;
    }
    wakeWaiter();
    AddUsage(line, clock);
    Print(line);
    return 0;
}

// --probe and --probe-list: fetch the tools when missing, ask, print.
int RunProbe(const Options& options)
{
    const auto engine = EngineContext::Make();
    // A page or a release host that never answers must not hold the driver
    // forever: the bound covers fetching the tools too.
    std::optional<TimeLimit> limit;
    try {
        limit.emplace(std::stop_token{}, std::chrono::seconds(options.ProbeTimeout));
        const std::stop_token bound = limit->Token();
        MediaTools::EnsureAsync(engine->Client, {}, bound);
        if (!options.Probe.isEmpty()) {
            const MediaInfo info = MediaTools::ProbeAsync(options.Probe, {}, {}, {}, bound, {});
            QJsonObject line;
            line[QStringLiteral("title")] = OrNull(info.Title);
            line[QStringLiteral("id")] = OrNull(info.Id);
            QJsonArray heights;
            for (const qint32 h : info.Heights) heights.append(h);
            line[QStringLiteral("heights")] = heights;
            line[QStringLiteral("duration")] = info.Duration;
            line[QStringLiteral("cookiesSkipped")] = info.CookiesSkipped;
            Print(line);
        } else {
            const PlaylistInfo list = MediaTools::ProbePlaylistAsync(
                options.ProbeList, {}, {}, {},
                [](const Text& title, QList<PlaylistEntry> batch) {
                    QJsonObject line;
                    line[QStringLiteral("batch")] = EntriesJson(batch);
                    line[QStringLiteral("title")] = OrNull(title);
                    Print(line);
                    std::fflush(stdout);
                },
                bound, {});
            QJsonObject line;
            line[QStringLiteral("title")] = OrNull(list.Title);
            line[QStringLiteral("id")] = OrNull(list.Id);
            line[QStringLiteral("entries")] = EntriesJson(list.Entries);
            line[QStringLiteral("cookiesSkipped")] = list.CookiesSkipped;
            line[QStringLiteral("partial")] = list.Incomplete.has_value();
            if (list.Incomplete) line[QStringLiteral("error")] = *list.Incomplete;
            Print(line);
            if (list.Incomplete) return 1;
        }
    } catch (const std::exception& e) {
        QJsonObject line;
        line[QStringLiteral("error")] = limit && limit->Expired()
            ? QStringLiteral("The probe did not end within %1 s.").arg(options.ProbeTimeout)
            : DownloadManager::ErrorText(e);
        Print(line);
        return 1;
    }
    return 0;
}

// One check of the due feeds; a failure is reported and the next check tries again.
QCoro::Task<> CheckFeeds(DownloadManager* manager)
{
    try {
        co_await RssService::CheckDueFeedsAsync(manager, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnfetch-fetch: the feed check failed: %s\n", e.what());
    }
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

    // Nothing here needs GLib's main loop, and Qt's own dispatcher leaves most of GLib untouched.
    // The choice is this process's only: the tools it starts do not inherit it.
    const bool dispatcherChosen = qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (!dispatcherChosen) qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (!dispatcherChosen) qunsetenv("QT_NO_GLIB");
    const Options options = Parse(app.arguments());
    if (!options.Sha256.isEmpty() || !options.CreateSource.isEmpty()) return RunFileTool(options, stops);
    const bool probing = !options.Probe.isEmpty() || !options.ProbeList.isEmpty();
    if (options.Urls.isEmpty() && options.Data.isEmpty() && !probing && !options.Serve && !options.SetWebPassword) Usage("no links");
    QString cookies;
    if (!options.Cookies.isEmpty()) {
        QFile file(options.Cookies);
        if (!file.open(QIODevice::ReadOnly) || file.size() > (qint64(1) << 20)) Usage("cannot read the cookie file");
        cookies = QString::fromUtf8(file.readAll());
    }
    if (!options.ToolsUrl.isEmpty()) {
        try {
            MediaTools::SetToolSources(options.ToolsUrl);
        } catch (const std::exception& e) {
            Usage(e.what());
        }
    }

    if (!options.Data.isEmpty()) AppPaths::SetDataDirOverride(QFileInfo(options.Data).absoluteFilePath());
    const int lock = LockDataFolder(AppPaths::DataDir());

    if (probing) {
        const int code = RunProbe(options);
        ::close(lock);
        return code;
    }

    AppSettings settings = AppPaths::LoadSettings();
    if (options.SetWebPassword) return SetWebPassword(settings, lock);
    if (!options.ToolsUrl.isEmpty()) {
        // Tools from a chosen host count as current: nothing leaves for the real release host.
        settings.YtDlpCheckedUtc = DateTime::UtcNow();
        settings.ToolsLastUpdatedUtc = DateTime::UtcNow();
    }
    if (!options.Out.isEmpty()) settings.DownloadFolder = QFileInfo(options.Out).absoluteFilePath();
    if (!options.Serve || options.Tuned) {
        settings.SmartConnections = false;
        settings.Connections = options.Connections;
        settings.SpeedLimitKBps = options.LimitKBps;
    }
    if (!options.Serve) {
        settings.AltSpeedEnabled = false;
        settings.AltSpeedScheduleEnabled = false;
        settings.WebUiEnabled = false;
    } else if (!settings.WebUiEnabled) {
        std::fputs("tarnfetch-fetch: the web interface is off in settings.json; --set-web-password turns it on\n", stderr);
    }
    if (!options.IpFilter.isEmpty()) {
        settings.IpFilterEnabled = true;
        settings.IpFilterPath = QFileInfo(options.IpFilter).absoluteFilePath();
    }
    EngineOptions engine;
    if (!options.BtLocal.isEmpty()) engine.TorrentLocalAddress = options.BtLocal;
    AppPaths::SaveSettings(settings);

    QElapsedTimer clock;
    clock.start();
    DownloadManager manager(settings, Tarnfetch::DefaultRunners(), EngineContext::Make(std::move(engine)));
    // The web interface over it, as the program has one; gone before the manager.
    WebUiServer webUi(manager);
    manager.Load();
    const QString filterProblem = settings.IpFilterEnabled ? TorrentFront::BlockListProblem(manager) : QString();
    if (!filterProblem.isEmpty())
        std::fprintf(stderr, "tarnfetch-fetch: the IP filter list could not be read, nothing is blocked: %s\n",
                     qPrintable(filterProblem));

    QList<QJsonObject> refused;
    // What the report shows: the downloads the links name and those this run resumes.
    QSet<const DownloadItem*> asked;
    // Each link as given, as the list keeps it, and the torrent it names.
    struct Link {
        QString Url;
        QString Normal;
        QString Hash;
    };
    QList<Link> links;
    links.reserve(options.Urls.size());
    QSet<QString> wantedUrls;
    QSet<QString> wantedHashes;
    for (const QString& url : options.Urls) {
        Link& link = links.emplace_back(Link{url, QUrl(url.trimmed()).toString(QUrl::FullyEncoded), InfoHashOf(url).toLower()});
        wantedUrls.insert(link.Url);
        wantedUrls.insert(link.Normal);
        if (!link.Hash.isEmpty()) wantedHashes.insert(link.Hash);
    }
    // The listed downloads the links name (the last of a link listed twice),
    // and no table of the whole list besides.
    QHash<QString, const DownloadItem*> listed;
    QHash<QString, const DownloadItem*> hashes;
    const QString none;
    for (const auto& item : manager.Items()) {
        const QString& listedUrl = item->Record.Url ? *item->Record.Url : none;
        if (wantedUrls.contains(listedUrl)) listed.insert(listedUrl, item.get());
        if (!wantedHashes.isEmpty() && item->Record.InfoHash && !item->Record.InfoHash->isEmpty()) {
            const QString hash = item->Record.InfoHash->toLower();
            if (wantedHashes.contains(hash)) hashes.insert(hash, item.get());
        }
        if (item->Status() == DownloadStatus::Queued) asked.insert(item.get());
    }
    const qsizetype listedCount = manager.Items().size();
    for (const Link& link : std::as_const(links)) {
        const QString& url = link.Url;
        const QString& normal = link.Normal;
        const QString& hash = link.Hash;
        const DownloadItem* known = listed.value(url, listed.value(normal, hash.isEmpty() ? nullptr : hashes.value(hash)));
        if (known) {
            asked.insert(known);
            continue;
        }
        if (listed.contains(url) || listed.contains(normal) || (!hash.isEmpty() && hashes.contains(hash))) continue;
        listed.insert(normal, nullptr);
        if (!hash.isEmpty()) hashes.insert(hash, nullptr);
        LinkRequest request;
        request.Url = url;
        request.UseYtDlp = options.Media;
        request.Media = options.Media;
        if (options.Media && !cookies.isEmpty()) request.NetscapeCookies = cookies;
        try {
            AddOptions add;
            add.MediaQuality = options.Quality;
            add.SubtitleLanguages = options.Subs;
            add.IncludeAutomaticSubtitles = options.AutoSubs;
            BlockOn(manager.AddAsync(request, add));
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
    for (qsizetype i = listedCount; i < manager.Items().size(); ++i) asked.insert(manager.Items()[i].get());
    manager.Schedule();
    if (options.Serve) {
        const WebUiServer& web = webUi;
        if (web.IsListening())
            std::fprintf(stdout, "serving http://%s:%d/\n", qPrintable(web.BoundAddress()), web.Port());
        else if (!web.Problem().isEmpty())
            std::fprintf(stderr, "tarnfetch-fetch: the web interface is not listening: %s\n", qPrintable(web.Problem()));
        else
            std::fputs("tarnfetch-fetch: the web interface is not listening\n", stderr);
        std::fflush(stdout);
    }

    // Feeds and rules in settings.json download their matches, checked every minute as the window does.
    QTimer feeds;
    if (options.Serve) {
        feeds.setInterval(60'000);
        const auto check = [&] { QCoro::connect(CheckFeeds(&manager), &app, [] {}); };
        QObject::connect(&feeds, &QTimer::timeout, &app, check);
        feeds.start();
        QTimer::singleShot(0, &app, check);
    }

    bool stopping = false;
    const auto finish = [&] {
        // The normal end: the list saved, the torrent engine's resume data written.
        QCoro::connect(manager.ShutdownAsync(), &app, [&] {
            manager.WaitForSaves(std::chrono::seconds(30));
            Report(manager, asked, refused, clock);
        });
    };
    QTimer heartbeat;
    heartbeat.setInterval(500);
    const auto allEnded = [&] {
        if (stopping || options.Serve) return false;
        // From the end: what was added last is what still runs.
        for (auto it = manager.Items().crbegin(); it != manager.Items().crend(); ++it)
            if ((*it)->Running.load() || !Finished((*it)->Status())) return false;
        return true;
    };
    const auto checkDone = [&] {
        if (!allEnded()) return;
        stopping = true;
        heartbeat.stop();
        finish();
    };
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        if (stopping) return;
        manager.Tick();
        checkDone();
    });
    // A completed download ends the run at once rather than at the next beat:
    // after its end is settled, and only the last one posts that step.
    QObject::connect(&manager, &DownloadManager::ItemCompleted, &app, [&] {
        if (allEnded()) QTimer::singleShot(0, &app, checkDone);
    });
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
                QCoro::connect(manager.ShutdownAsync(), &app, [&] {
                    if (options.Serve) QCoreApplication::exit(0);
                    else Report(manager, asked, refused, clock);
                });
            },
            Qt::QueuedConnection);
    });

    const int code = app.exec();
    ::close(lock);
    // The signal thread waits in sigwait: wake it so it can end.
    if (!signalled) pthread_kill(signalWaiter.native_handle(), SIGTERM);
    return code;
}
