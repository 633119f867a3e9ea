// Media downloads with the real yt-dlp and FFmpeg against local pages: the
// direct path with a join, a single stream with subtitles, the whole job,
// audio choices, refreshed links; probes of a page and of a list.

#include "core/media/MediaTestKit.h"

#include "core/engine/storage/TemporaryStorage.h"
#include "core/media/MediaDownloader.h"
#include "core/media/MediaToolUpkeep.h"
#include "core/media/MediaTools.h"
#include "core/model/DownloadItem.h"
#include "core/model/Errors.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

QStringList WithoutIndex(const QStringList& hashes)
{
    QStringList out;
    for (const QString& h : hashes) out << h.mid(h.indexOf(u',') + 1);
    out.sort();
    return out;
}

class MediaRunTest : public MediaToolsTest {
protected:
    void SetUp() override
    {
        MediaToolsTest::SetUp();
        m_release.Install(Client);
        Live.SmartConnections = false;
        Live.Connections = 4;
        Folder = Env.MakeDir("downloads");
    }

    std::unique_ptr<DownloadItem> NewItem(const QString& url, const QString& quality = "best")
    {
        DownloadRecord r;
        r.Id = QStringLiteral("item1");
        r.Kind = DownloadKind::Media;
        r.Url = url;
        r.Folder = Folder;
        r.MediaQuality = quality;
        return std::make_unique<DownloadItem>(r);
    }

    std::shared_ptr<const RunSettings> Settings() const { return std::make_shared<const RunSettings>(RunSettings::From(Live)); }

    MediaDownloader Downloader(DownloadItem& item, std::stop_token token = {})
    {
        // Current tools: no update runs beside these downloads.
        MediaToolUpkeep::Of(*Engine).Attach(ToolStamps{DateTime::UtcNow(), DateTime::UtcNow()}, {});
        return MediaDownloader(item, Settings(), *Engine, token);
    }

    void Run(DownloadItem& item, std::stop_token token = {}) { Downloader(item, token).RunAsync(); }

    QStringList Published() const { return QDir(Folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    FakeRelease m_release;
    MediaPages Pages;
    AppSettings Live;
    QString Folder;
};

TEST_F(MediaRunTest, DashPageDownloadsBothStreamsDirectlyAndJoinsThem)
{
    auto item = NewItem(Pages.Url("/page.mpd"));
    Run(*item);
    ASSERT_EQ(Published(), QStringList{"page [page].mp4"});
    const QString out = Folder + "/page [page].mp4";
    const QStringList sources = StreamHashes(MediaPages::Dir() + "/video.mp4") + StreamHashes(MediaPages::Dir() + "/audio.m4a");
    EXPECT_EQ(WithoutIndex(StreamHashes(out)), WithoutIndex(sources));
    // The streams went through the HTTP engine with ranges, not through yt-dlp.
    EXPECT_FALSE(Pages.Server.RequestsTo("/video.mp4").isEmpty());
    bool ranged = false;
    for (const auto& r : Pages.Server.RequestsTo("/video.mp4")) ranged = ranged || r.Header("Range").has_value();
    EXPECT_TRUE(ranged);
    const DownloadRecord& r = item->Record;
    EXPECT_EQ(r.FileName, "page [page].mp4");
    EXPECT_EQ(r.MediaId, "page");
    EXPECT_FALSE(r.MediaStreams.has_value());
    EXPECT_FALSE(r.MediaOutput.has_value());
    EXPECT_FALSE(r.ReadyFileName.has_value());
    EXPECT_FALSE(r.MediaNoDirect);
    EXPECT_EQ(r.TotalSize, QFileInfo(out).size());
    EXPECT_EQ(item->Downloaded.load(), r.TotalSize);
}

TEST_F(MediaRunTest, AudioChoicesTakeTheirOwnRoads)
{
    // m4a: one m4a audio stream, fetched directly and remuxed by FFmpeg.
    auto m4a = NewItem(Pages.Url("/page.mpd"), "m4a");
    Run(*m4a);
    EXPECT_EQ(Published(), QStringList{"page [page].m4a"});
    EXPECT_EQ(WithoutIndex(StreamHashes(Folder + "/page [page].m4a")),
              WithoutIndex(StreamHashes(MediaPages::Dir() + "/audio.m4a")));

    // mp3: never direct; yt-dlp extracts the audio itself.
    const qsizetype audioRequests = Pages.Server.RequestsTo("/audio.m4a").size();
    auto mp3 = NewItem(Pages.Url("/page.mpd"), "mp3");
    mp3->Record.Id = QStringLiteral("item2");
    Folder = Env.MakeDir("mp3");
    mp3->Record.Folder = Folder;
    Run(*mp3);
    EXPECT_EQ(Published(), QStringList{"page [page].mp3"});
    EXPECT_EQ(mp3->Record.FileName, "page [page].mp3");
    EXPECT_GT(Pages.Server.RequestsTo("/audio.m4a").size(), audioRequests);
}

TEST_F(MediaRunTest, SingleStreamWithSubtitlesInTheChosenLanguages)
{
    auto item = NewItem(Pages.Url("/clip.html"));
    item->Record.SubtitleLanguages = QStringLiteral("vi,en");
    item->Record.WorkingFolder = Env.MakeDir("work");
    Run(*item);
    const QString name = item->Record.FileName.value_or("");
    ASSERT_TRUE(name.endsWith(".mp4")) << name.toStdString();
    const QString stem = name.left(name.size() - 4);
    QStringList expected{name, stem + ".en.vtt", stem + ".vi.vtt"};
    expected.sort();
    QStringList published = Published();
    published.sort();
    EXPECT_EQ(published, expected);
    // The one "av" stream itself is the result, byte for byte.
    EXPECT_EQ(ReadWholeFile(Folder + u'/' + name), ReadWholeFile(MediaPages::Dir() + "/av.mp4"));
    ASSERT_TRUE(item->Record.SubtitleFiles.has_value());
    QStringList subs = *item->Record.SubtitleFiles;
    subs.sort();
    EXPECT_EQ(subs, (QStringList{stem + ".en.vtt", stem + ".vi.vtt"}));
    EXPECT_EQ(ReadWholeFile(Folder + u'/' + stem + ".vi.vtt"), ReadWholeFile(MediaPages::Dir() + "/vi.vtt"));
    // Nothing is left in the working folder.
    EXPECT_TRUE(QDir(*item->Record.WorkingFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(MediaRunTest, HlsPageGoesToTheWholeJob)
{
    auto item = NewItem(Pages.Url("/hls.m3u8"));
    Run(*item);
    EXPECT_EQ(Published(), QStringList{"hls [hls].mp4"});
    EXPECT_EQ(item->Record.FileName, "hls [hls].mp4");
    EXPECT_EQ(item->Record.MediaId, "hls");
    // No plan this time; the direct path stays open for later runs.
    EXPECT_FALSE(item->Record.MediaNoDirect);
    EXPECT_EQ(item->Record.TotalSize, QFileInfo(Folder + "/hls [hls].mp4").size());
    EXPECT_EQ(WithoutIndex(StreamHashes(Folder + "/hls [hls].mp4")).size(), 2);
}

TEST_F(MediaRunTest, AWholeJobInAWorkspaceLeavesNoFolderBehind)
{
    // Debian's yt-dlp is one without "--no-quiet": its final path goes through a file in the workspace.
    auto item = NewItem(Pages.Url("/hls.m3u8"));
    const QString workspace = TemporaryStorage::Workspace(Env.MakeDir("temp"), QStringLiteral("item1"));
    ASSERT_TRUE(QDir().mkpath(workspace));
    item->Record.WorkingFolder = workspace;
    Run(*item);
    EXPECT_EQ(Published(), QStringList{"hls [hls].mp4"});
    EXPECT_FALSE(QFileInfo::exists(workspace));
}

TEST_F(MediaRunTest, ADottedTitleIsPublishedUnderItsCleanName)
{
    // yt-dlp writes ".dot [.dot].mp4" straight into the download folder: a hidden file.
    const QByteArray playlist = ReadWholeFile(MediaPages::Dir() + "/hls.m3u8");
    Pages.Route("/.dot.m3u8", [playlist](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = "application/vnd.apple.mpegurl";
        ServeBytes(r, c, playlist, o);
    });
    auto dotted = NewItem(Pages.Url("/.dot.m3u8"));
    Run(*dotted);
    EXPECT_EQ(Published(), QStringList{"dot [.dot].mp4"});
    EXPECT_EQ(dotted->Record.FileName, "dot [.dot].mp4");
}

TEST_F(MediaRunTest, ADueUpdateNeverStandsInFrontOfADownload)
{
    // The release host takes the FFmpeg refresh's request and never answers.
    FaultGate silent(m_release.Server, 0);
    m_release.Route(QByteArray(FakeRelease::FfmpegDir) + "checksums.sha256",
                    [&](const RecordedRequest&, FaultConnection& c) {
                        c.CloseAfter();
                        c.Hold(silent);
                    });
    MediaToolUpkeep& upkeep = MediaToolUpkeep::Of(*Engine);
    // yt-dlp is current (its "-U" would leave this computer); FFmpeg was never refreshed.
    upkeep.Attach(ToolStamps{DateTime::UtcNow(), std::nullopt}, {});

    QList<std::shared_ptr<DownloadItem>> items;
    std::vector<std::jthread> runs;
    std::atomic<int> done{0};
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i) {
        DownloadRecord r;
        r.Id = QStringLiteral("run%1").arg(i);
        r.Kind = DownloadKind::Media;
        r.Url = Pages.Url("/clip.html");
        r.Folder = Env.MakeDir(QStringLiteral("d%1").arg(i));
        items.append(std::make_shared<DownloadItem>(r));
        runs.emplace_back([&, item = items.last()] {
            try {
                MediaDownloader(*item, Settings(), *Engine, {}).RunAsync();
            } catch (const Error& e) {
                ADD_FAILURE() << e.Message().toStdString();
            }
            done.fetch_add(1);
        });
    }
    const bool started = WaitUntil([&] {
        for (const auto& item : items)
            if (item->Phase.load() == DownloadPhase::PreparingTools || item->Phase.load() == DownloadPhase::None) return false;
        return true;
    });
    const qint64 startMs = clock.elapsed();
    // All three finish while the update is still held at the release host.
    EXPECT_TRUE(started);
    EXPECT_TRUE(WaitUntil([&] { return done.load() == 3; }));
    EXPECT_TRUE(silent.WaitReached());
    EXPECT_TRUE(upkeep.Running());
    RecordProperty("three_started_ms", int(startMs));
    std::printf("three video downloads started after %lld ms with the release host silent\n", qint64(startMs));

    // Let the update go: it ends, and a failure is remembered rather than retried at once.
    silent.Open();
    runs.clear();
    EXPECT_TRUE(upkeep.WaitIdle(EventBound));
    EXPECT_TRUE(upkeep.Failures().ToolsLastUpdatedUtc.has_value());
    EXPECT_FALSE(upkeep.Stamps().ToolsLastUpdatedUtc.has_value());
    const qsizetype asked = m_release.Server.RequestsTo(QByteArray(FakeRelease::FfmpegDir) + "checksums.sha256").size();
    upkeep.Start(false);
    EXPECT_FALSE(upkeep.Running());
    EXPECT_EQ(m_release.Server.RequestsTo(QByteArray(FakeRelease::FfmpegDir) + "checksums.sha256").size(), asked);
}

TEST_F(MediaRunTest, TwoDownloadsOfOneVideoInOneFolderKeepTheirStreamsApart)
{
    // The first one's audio is held mid-way while the second runs through.
    const QByteArray audio = ReadWholeFile(MediaPages::Dir() + "/audio.m4a");
    FaultGate gate(Pages.Server, audio.size() / 2);
    std::atomic<int> audioAnswers{0};
    Pages.Route("/audio.m4a", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = "audio/mp4";
        if (r.Method == "GET" && audioAnswers.fetch_add(1) == 0) o.Gate = &gate;
        ServeBytes(r, c, audio, o);
    });
    Live.Connections = 1;
    auto first = NewItem(Pages.Url("/page.mpd"));
    auto second = NewItem(Pages.Url("/page.mpd"));
    second->Record.Id = QStringLiteral("item2");
    std::exception_ptr failure;
    std::thread held([&] {
        try {
            Run(*first);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    ASSERT_TRUE(gate.WaitReached());
    Run(*second);
    gate.Open();
    held.join();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Error& e) {
            ADD_FAILURE() << e.Message().toStdString();
        }
    }
    EXPECT_EQ(Published(), (QStringList{"page [page] (1).mp4", "page [page].mp4"}));
    const QStringList sources = WithoutIndex(StreamHashes(MediaPages::Dir() + "/video.mp4") + StreamHashes(MediaPages::Dir() + "/audio.m4a"));
    for (const QString& name : Published()) EXPECT_EQ(WithoutIndex(StreamHashes(Folder + u'/' + name)), sources) << name.toStdString();
}

TEST_F(MediaRunTest, RefusedKeptLinksAreReadAgain)
{
    // A first run's plan whose links now answer 403.
    Pages.Route("/stale.mp4", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(403, "Forbidden", {{"Content-Length", "0"}});
    });
    auto first = NewItem(Pages.Url("/page.mpd"));
    MediaDownloader reader = Downloader(*first);
    auto plan = reader.ReadLinksAsync();
    ASSERT_TRUE(plan);
    for (MediaStream& s : plan->Streams) s.Url = Pages.Url("/stale.mp4");
    plan->ExpiresUtc = DateTime{DateTime::UtcNow().Ticks + 60 * TicksPerMinute, DateTimeKind::Utc};
    reader.Adopt(*plan);

    Run(*first);
    EXPECT_EQ(Published(), QStringList{"page [page].mp4"});
    ASSERT_TRUE(first->Record.ErrorLog.has_value());
    EXPECT_TRUE(first->Record.ErrorLog->join("\n").contains("Refreshing the video link")) << first->Record.ErrorLog->join("\n").toStdString();
}

TEST_F(MediaRunTest, ProbesReadAPageAndAList)
{
    const MediaInfo info = MediaTools::ProbeAsync(Pages.Url("/page.mpd"), {}, {}, {}, {}, {});
    EXPECT_EQ(info.Id, "page");
    EXPECT_EQ(info.Heights, QList<qint32>{120});
    EXPECT_FALSE(info.CookiesSkipped);

    QList<QList<PlaylistEntry>> batches;
    const PlaylistInfo list = MediaTools::ProbePlaylistAsync(
        Pages.Url("/feed.xml"), {}, {}, {}, [&](const Text&, QList<PlaylistEntry> b) { batches.append(b); }, {}, {});
    EXPECT_EQ(list.Title, "My feed");
    ASSERT_EQ(list.Entries.size(), 2);
    EXPECT_EQ(list.Entries[0].Title, "One");
    EXPECT_EQ(list.Entries[1].Index, 2);
    EXPECT_TRUE(list.Entries[1].Url.contains("/av.mp4"));
    // Batches hold every entry once, in order.
    QStringList batched;
    for (const auto& b : batches)
        for (const auto& e : b) batched << e.Title;
    EXPECT_EQ(batched, (QStringList{"One", "Two"}));

    EXPECT_THROW(MediaTools::ProbeAsync(Pages.Url("/missing"), {}, {}, {}, {}, {}), IoError);
}

TEST_F(MediaRunTest, StaleCookiesAreDroppedOnceForAProbe)
{
    // The page refuses a request that carries the stale cookie.
    const QByteArray page = ReadWholeFile(MediaPages::Dir() + "/page.mpd");
    Pages.Route("/page.mpd", [page](const RecordedRequest& r, FaultConnection& c) {
        if (r.Header("Cookie")) {
            c.SendHead(403, "Forbidden", {{"Content-Length", "0"}});
            return;
        }
        ServeOptions o;
        o.ContentType = "application/dash+xml";
        ServeBytes(r, c, page, o);
    });
    const auto cookies = MediaTools::WriteCookieFile("probe-1", QStringLiteral("127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tstale\n"));
    ASSERT_TRUE(cookies);
    const MediaInfo info = MediaTools::ProbeAsync(Pages.Url("/page.mpd"), *cookies, {}, {}, {}, {});
    EXPECT_TRUE(info.CookiesSkipped);
    EXPECT_EQ(info.Id, "page");
    EXPECT_TRUE(Pages.Server.RequestsTo("/page.mpd").first().Header("Cookie").has_value());
}

} // namespace
