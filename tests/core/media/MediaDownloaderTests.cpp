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
#include "core/model/FileNames.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

// Makes hash lists comparable whatever the stream order: the text up to the first comma is the
// index, so "0,v,X" becomes "v,X", and the rest is sorted. The v or a marker stays, so a picture
// stream can't pass for sound. A line without a comma is kept whole, because indexOf gives -1 and
// mid starts at 0.
QStringList WithoutIndex(const QStringList& hashes)
{
    QStringList out;
    for (const QString& h : hashes) out << h.mid(h.indexOf(u',') + 1);
    out.sort();
    return out;
}

// Fixture for whole downloads against the local page server. NewItem, Settings and Published read
// Folder and Live when they are called, so a test changes those fields before the call that should
// see the change.
class MediaRunTest : public MediaToolsTest {
protected:
    void SetUp() override
    {
        MediaToolsTest::SetUp();
        m_release.Install(Client);
        // A fixed count of four connections, so that the number of requests doesn't depend on
        // tuning during the run. Tests that need a single request per stream lower it.
        Live.SmartConnections = false;
        Live.Connections = 4;
        Folder = Env.MakeDir("downloads");
    }

    // Every item gets the id "item1" and the current Folder. A test with a second item gives that
    // one its own id before running it.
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

    // A fresh snapshot of Live on each call; a later change to Live does not reach a downloader
    // that already holds its settings.
    std::shared_ptr<const RunSettings> Settings() const { return std::make_shared<const RunSettings>(RunSettings::From(Live)); }

    // Stamps both tools as updated just now on every call, which replaces any stamps a test
    // attached earlier. The test of a due update therefore builds its MediaDownloader by hand.
    MediaDownloader Downloader(DownloadItem& item, std::stop_token token = {})
    {
        // Current tools: no update runs beside these downloads.
        MediaToolUpkeep::Of(*Engine).Attach(ToolStamps{DateTime::UtcNow(), DateTime::UtcNow()}, {});
        return MediaDownloader(item, Settings(), *Engine, token);
    }

    // Blocks until the download has ended, so the caller can look at the files and the record
    // right after it. Errors come out as exceptions; a test that calls this on a thread of its own
    // has to catch them there.
    void Run(DownloadItem& item, std::stop_token token = {}) { Downloader(item, token).RunAsync(); }

    // Hidden files are listed too, so a leftover part or a name with a leading dot breaks the
    // comparison with the expected list.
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
    // One ranged request is enough: the number of pieces is up to the engine, and an opening
    // request may come without a range.
    bool ranged = false;
    for (const auto& r : Pages.Server.RequestsTo("/video.mp4")) ranged = ranged || r.Header("Range").has_value();
    EXPECT_TRUE(ranged);
    const DownloadRecord& r = item->Record;
    EXPECT_EQ(r.FileName, "page [page].mp4");
    EXPECT_EQ(r.MediaId, "page");
    // The saved plan and the pending names must be gone after success; a later start would
    // otherwise find streams to resume for a finished file.
    EXPECT_FALSE(r.MediaStreams.has_value());
    EXPECT_FALSE(r.MediaOutput.has_value());
    EXPECT_FALSE(r.ReadyFileName.has_value());
    EXPECT_FALSE(r.MediaNoDirect);
    // The size is that of the joined file, not the sum of the two streams, and the progress
    // counter has to end on the same number.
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
    // A second item in the same engine needs an id of its own.
    mp3->Record.Id = QStringLiteral("item2");
    // The folder changes after NewItem has copied the old one into the record, so the record is
    // set by hand as well. Published then looks only at the new folder, where the m4a of the first
    // run can't appear.
    Folder = Env.MakeDir("mp3");
    mp3->Record.Folder = Folder;
    Run(*mp3);
    EXPECT_EQ(Published(), QStringList{"page [page].mp3"});
    EXPECT_EQ(mp3->Record.FileName, "page [page].mp3");
    // More requests than before show that the sound was fetched anew and not taken from the m4a
    // already downloaded.
    EXPECT_GT(Pages.Server.RequestsTo("/audio.m4a").size(), audioRequests);
}

TEST_F(MediaRunTest, SingleStreamWithSubtitlesInTheChosenLanguages)
{
    auto item = NewItem(Pages.Url("/clip.html"));
    item->Record.SubtitleLanguages = QStringLiteral("vi,en");
    // A working folder apart from the download folder, so that leftovers in either one are
    // noticed: Published covers the first, the last check this one.
    item->Record.WorkingFolder = Env.MakeDir("work");
    Run(*item);
    const QString name = item->Record.FileName.value_or("");
    ASSERT_TRUE(name.endsWith(".mp4")) << name.toStdString();
    // Cuts the four characters of ".mp4"; the subtitle names are built on the same stem with
    // language and ".vtt" added.
    const QString stem = name.left(name.size() - 4);
    QStringList expected{name, stem + ".en.vtt", stem + ".vi.vtt"};
    // Both lists are sorted by the same rule here, since the directory listing may order names
    // differently from a plain string sort.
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
    // Only the number of streams is checked: picture and sound both arrived. The twin pages test
    // below compares the content of HLS results.
    EXPECT_EQ(WithoutIndex(StreamHashes(Folder + "/hls [hls].mp4")).size(), 2);
}

TEST_F(MediaRunTest, AWholeJobInAWorkspaceLeavesNoFolderBehind)
{
    // Debian's yt-dlp is one without "--no-quiet": its final path goes through a file in the workspace.
    auto item = NewItem(Pages.Url("/hls.m3u8"));
    // Built by TemporaryStorage from the item's own id, "item1", unlike the plain working folder
    // of the subtitle test.
    const QString workspace = TemporaryStorage::Workspace(Env.MakeDir("temp"), QStringLiteral("item1"));
    // The folder has to exist before the run; otherwise its absence at the end would prove
    // nothing.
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
    // Served from the root because the playlist names its segment relative to itself, so the
    // ordinary "/seg0.ts" still answers. The handler keeps its own copy of the playlist.
    Pages.Route("/.dot.m3u8", [playlist](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = "application/vnd.apple.mpegurl";
        ServeBytes(r, c, playlist, o);
    });
    auto dotted = NewItem(Pages.Url("/.dot.m3u8"));
    Run(*dotted);
    // Only the dot at the start of the whole name goes; the one inside the brackets hides nothing
    // and stays part of the id.
    EXPECT_EQ(Published(), QStringList{"dot [.dot].mp4"});
    EXPECT_EQ(dotted->Record.FileName, "dot [.dot].mp4");
}

TEST_F(MediaRunTest, ADueUpdateNeverStandsInFrontOfADownload)
{
    // The release host takes the FFmpeg refresh's request and never answers.
    FaultGate silent(m_release.Server, 0);
    m_release.Route(QByteArray(FakeRelease::FfmpegDir) + "checksums.sha256",
                    [&](const RecordedRequest&, FaultConnection& c) {
                        // The request is accepted and then held until the gate opens, so the
                        // update stays in flight for as long as the test wants.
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
    // The downloaders are built directly, because the fixture's Downloader would stamp FFmpeg as
    // current and no update would be due.
    for (int i = 0; i < 3; ++i) {
        DownloadRecord r;
        r.Id = QStringLiteral("run%1").arg(i);
        r.Kind = DownloadKind::Media;
        r.Url = Pages.Url("/clip.html");
        r.Folder = Env.MakeDir(QStringLiteral("d%1").arg(i));
        items.append(std::make_shared<DownloadItem>(r));
        // The thread holds its own shared pointer, taken before it starts; a reference into the
        // list could dangle when the next append moves the elements.
        runs.emplace_back([&, item = items.last()] {
            try {
                // An exception that left the thread function would end the whole test process, so
                // an Error is turned into a test failure here.
                MediaDownloader(*item, Settings(), *Engine, {}).RunAsync();
            } catch (const Error& e) {
                ADD_FAILURE() << e.Message().toStdString();
            }
            // Counted after a failed run too, so the wait for three ends at once and the failure
            // reported above is what shows.
            done.fetch_add(1);
        });
    }
    // Started means past both None and PreparingTools for all three items; a download queued
    // behind the update would stay in one of these phases.
    const bool started = WaitUntil([&] {
        for (const auto& item : items)
            if (item->Phase.load() == DownloadPhase::PreparingTools || item->Phase.load() == DownloadPhase::None) return false;
        return true;
    });
    const qint64 startMs = clock.elapsed();
    // All three finish while the update is still held at the release host.
    EXPECT_TRUE(started);
    // Must be checked before the gate opens. Together with the two checks below it shows that the
    // downloads ended while the update had reached the host and was still running.
    EXPECT_TRUE(WaitUntil([&] { return done.load() == 3; }));
    EXPECT_TRUE(silent.WaitReached());
    EXPECT_TRUE(upkeep.Running());
    RecordProperty("three_started_ms", int(startMs));
    std::printf("three video downloads started after %lld ms with the release host silent\n", qint64(startMs));

    // Let the update go: it ends, and a failure is remembered rather than retried at once.
    silent.Open();
    // Destroying the jthreads joins them, so no download is left when the update is waited for.
    runs.clear();
    EXPECT_TRUE(upkeep.WaitIdle(EventBound));
    // The failed attempt is stamped among the failures, while the stamp of a successful refresh
    // stays empty.
    EXPECT_TRUE(upkeep.Failures().ToolsLastUpdatedUtc.has_value());
    EXPECT_FALSE(upkeep.Stamps().ToolsLastUpdatedUtc.has_value());
    const qsizetype asked = m_release.Server.RequestsTo(QByteArray(FakeRelease::FfmpegDir) + "checksums.sha256").size();
    // FFmpeg is still without a successful refresh, but the remembered failure holds a new attempt
    // back: nothing runs and the host sees no further request.
    upkeep.Start(false);
    EXPECT_FALSE(upkeep.Running());
    EXPECT_EQ(m_release.Server.RequestsTo(QByteArray(FakeRelease::FfmpegDir) + "checksums.sha256").size(), asked);
}

TEST_F(MediaRunTest, TwoDownloadsOfOneVideoInOneFolderKeepTheirStreamsApart)
{
    // The first one's audio is held mid-way while the second runs through.
    const QByteArray audio = ReadWholeFile(MediaPages::Dir() + "/audio.m4a");
    // Half of the audio gets through before the hold, so the first download has a partly written
    // stream on disk while the second one works in the same folder.
    FaultGate gate(Pages.Server, audio.size() / 2);
    std::atomic<int> audioAnswers{0};
    Pages.Route("/audio.m4a", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = "audio/mp4";
        // Only the first GET is held: fetch_add returns the old value, 0 for the first download's
        // request and 1 for the next, which passes. Other methods stop at the left operand and are
        // not counted.
        if (r.Method == "GET" && audioAnswers.fetch_add(1) == 0) o.Gate = &gate;
        ServeBytes(r, c, audio, o);
    });
    // With one connection the audio is not split into several ranged requests, of which only the
    // first would be held.
    Live.Connections = 1;
    auto first = NewItem(Pages.Url("/page.mpd"));
    auto second = NewItem(Pages.Url("/page.mpd"));
    second->Record.Id = QStringLiteral("item2");
    // Written by the thread and read only after join, so it needs no lock.
    std::exception_ptr failure;
    std::thread held([&] {
        try {
            Run(*first);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // The second run may start only now: the hold is then surely spent on the first download, and
    // the two overlap.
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
    // Each file must hold exactly one video and one audio stream with the source's content;
    // streams mixed up or overwritten between the downloads would change the hashes.
    for (const QString& name : Published()) EXPECT_EQ(WithoutIndex(StreamHashes(Folder + u'/' + name)), sources) << name.toStdString();
}

// Two pages whose title and id are both "master", as the generic extractor
// names every HLS page after its manifest, each over a clip of its own.
struct TwinCase {
    // Becomes the last part of the test's name, for which GoogleTest accepts only letters, digits
    // and underscores.
    const char* Name;
    const char* Quality;
    // True runs the two downloads overlapping, false one after the other; the name clash has to be
    // settled in both situations.
    bool Together;
};

class TwinPagesTest : public MediaRunTest, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(TwinPagesTest, EachVideoGetsItsOwnFileWithItsOwnContent)
{
    const TwinCase c = GetParam();
    const QByteArray playlist = ReadWholeFile(MediaPages::Dir() + "/hls.m3u8");
    // Two different clips, so a file that ended up with the other page's content is detected.
    const QString sources[] = {MediaPages::Dir() + "/seg0.ts", MediaPages::Dir() + "/seg1.ts"};
    // Together: the first page's segment is held half-way while the second runs through.
    FaultGate gate(Pages.Server, QFileInfo(sources[0]).size() / 2);
    std::atomic<int> heldAnswers{0};
    for (int i = 0; i < 2; ++i) {
        const QByteArray dir = i == 0 ? "/a" : "/b";
        Pages.Route(dir + "/master.m3u8", [playlist](const RecordedRequest& r, FaultConnection& conn) {
            ServeOptions o;
            o.ContentType = "application/vnd.apple.mpegurl";
            ServeBytes(r, conn, playlist, o);
        });
        const QByteArray segment = ReadWholeFile(sources[i]);
        const bool held = c.Together && i == 0;
        // The segment and the held flag are locals of this loop pass and are copied; the gate and
        // the counter live for the whole test and are captured by reference.
        Pages.Route(dir + "/seg0.ts", [&, segment, held](const RecordedRequest& r, FaultConnection& conn) {
            ServeOptions o;
            o.ContentType = "video/mp2t";
            // Only the first GET for page a is held; a repeated request for the same segment goes
            // through.
            if (held && r.Method == "GET" && heldAnswers.fetch_add(1) == 0) o.Gate = &gate;
            ServeBytes(r, conn, segment, o);
        });
    }
    auto a = NewItem(Pages.Url("/a/master.m3u8"), c.Quality);
    auto b = NewItem(Pages.Url("/b/master.m3u8"), c.Quality);
    b->Record.Id = QStringLiteral("item2");
    if (c.Together) {
        std::exception_ptr failure;
        std::thread first([&] {
            try {
                Run(*a);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // Non-fatal checks up to the join: returning early would destroy a thread that is still
        // joinable, which ends the process.
        EXPECT_TRUE(gate.WaitReached());
        EXPECT_NO_THROW(Run(*b));
        gate.Open();
        first.join();
        EXPECT_FALSE(failure);
    } else {
        Run(*a);
        Run(*b);
    }

    const QString ext = c.Quality == QStringLiteral("mp3") ? ".mp3" : ".mp4";
    // One file takes the plain name and the other "(1)". Which item gets which is left open; the
    // loop below follows each record to its own file.
    EXPECT_EQ(Published(), (QStringList{"master [master] (1)" + ext, "master [master]" + ext}));
    EXPECT_NE(a->Record.FileName, b->Record.FileName);
    const DownloadItem* items[] = {a.get(), b.get()};
    for (int i = 0; i < 2; ++i) {
        const QString path = Folder + u'/' + items[i]->Record.FileName.value_or("");
        SCOPED_TRACE(path.toStdString());
        if (ext == ".mp3") {
            // Sound only, as long as its own clip (2 s and 4 s).
            const QStringList streams = StreamHashes(path);
            ASSERT_EQ(streams.size(), 1);
            EXPECT_TRUE(streams[0].contains(",a,"));
            // The mp3 is encoded anew, so hashes can't match the source. The clips differ by 2 s,
            // well above the tolerance of 0.5 s, so the length tells them apart.
            EXPECT_NEAR(Duration(path), Duration(sources[i]), 0.5);
        } else {
            // The source is a transport stream and the result an MP4, which may frame the same
            // picture and sound differently, so the comparison uses DecodedHashes here instead of
            // StreamHashes.
            EXPECT_EQ(WithoutIndex(DecodedHashes(path)), WithoutIndex(DecodedHashes(sources[i])));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, TwinPagesTest,
                         ::testing::Values(TwinCase{"HlsOneAfterTheOther", "best", false},
                                           TwinCase{"HlsTogether", "best", true},
                                           TwinCase{"Mp3OneAfterTheOther", "mp3", false},
                                           TwinCase{"Mp3Together", "mp3", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(MediaRunTest, AudioChoicesTakeTheSoundOfACombinedFormat)
{
    // A plain <video> page and an HLS page offer no audio-only format.
    const struct {
        const char* Quality;
        const char* Page;
        const char* Name;
    } cases[] = {
        {"m4a", "/clip.html", "Clip page (1) [clip-1].m4a"},
        {"m4a", "/hls.m3u8", "hls [hls].m4a"},
        {"mp3", "/clip.html", "Clip page (1) [clip-1].mp3"},
        {"mp3", "/hls.m3u8", "hls [hls].mp3"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Quality) + " " + c.Page);
        // A folder per case, set before NewItem copies it into the record, so that each listing
        // holds the result of one run only.
        Folder = Env.MakeDir(QStringLiteral("audio%1").arg(++n));
        auto item = NewItem(Pages.Url(c.Page), c.Quality);
        ASSERT_NO_THROW(Run(*item));
        EXPECT_EQ(Published(), QStringList{c.Name});
        const QStringList streams = StreamHashes(Folder + u'/' + c.Name);
        ASSERT_EQ(streams.size(), 1) << streams.join(' ').toStdString();
        // The single stream is sound; the picture of the combined format must not be carried
        // along.
        EXPECT_TRUE(streams[0].contains(",a,"));
    }
}

TEST_F(MediaRunTest, LongAndUnsafeNamesPassTheFileNameRule)
{
    const QByteArray manifest = ReadWholeFile(MediaPages::Dir() + "/page.mpd");
    const QByteArray playlist = ReadWholeFile(MediaPages::Dir() + "/hls.m3u8");
    // Uncut, title and id would give 230 + 230 characters, 3 for the space and brackets and 4 for
    // ".mp4": 467, far over the 255 bytes that common Linux file systems allow for a name.
    const QString longName(230, u'n');
    const struct {
        const char* Name;
        QByteArray Path;  // as sent
        QByteArray Body;
        // Chooses the content type of the answer and also states the expected road: true when the
        // engine itself should fetch "/video.mp4".
        bool Direct;
        QRegularExpression Published;
    } cases[] = {
        // The title and the id are the page's 230-character name: both cut,
        // the id inside its brackets.
        {"long DASH page, direct", "/" + longName.toLatin1() + ".mpd", manifest, true,
         QRegularExpression("^n{40,150} \\[n{40,}\\]\\.mp4$")},
        {"long HLS page, yt-dlp", "/" + longName.toLatin1() + ".m3u8", playlist, false,
         QRegularExpression("^n{40,150} \\[n{40,}\\]\\.mp4$")},
        // A right-to-left override would show "song‮3pm.exe" as "songexe.mp3".
        {"right-to-left override", "/song%E2%80%AE3pm.exe.m3u8", playlist, false,
         QRegularExpression("^song_3pm\\.exe \\[song_3pm\\.exe\\]\\.mp4$")},
        // yt-dlp would read "$HOME" and a "%" in its template as its own.
        {"dollar and percent", "/~cost%20%24HOME%2050%25.m3u8", playlist, false,
         QRegularExpression("^~cost \\$HOME 50% \\[~cost \\$HOME 50%\\]\\.mp4$")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QByteArray body = c.Body;
        Pages.Route(c.Path, [body, c](const RecordedRequest& r, FaultConnection& conn) {
            ServeOptions o;
            o.ContentType = c.Direct ? "application/dash+xml" : "application/vnd.apple.mpegurl";
            ServeBytes(r, conn, body, o);
        });
        Folder = Env.MakeDir(QStringLiteral("names%1").arg(++n));
        // The server's request log grows over all cases, so the count is taken before each run and
        // only the increase matters.
        const qsizetype videoRequests = Pages.Server.RequestsTo("/video.mp4").size();
        auto item = NewItem(Pages.Server.Base() + QString::fromLatin1(c.Path));
        ASSERT_NO_THROW(Run(*item));
        const QStringList published = Published();
        ASSERT_EQ(published.size(), 1) << published.join('|').toStdString();
        const QString name = published[0];
        EXPECT_TRUE(c.Published.match(name).hasMatch()) << name.toStdString();
        // A name that already obeys the rule comes back from Sanitize unchanged.
        EXPECT_EQ(FileNames::Sanitize(name), name);
        // Measured in UTF-8 bytes, not characters, since file systems limit the bytes.
        EXPECT_LE(name.toUtf8().size(), 210);
        EXPECT_EQ(item->Record.FileName, name);
        // Holds both ways: a direct case must ask for the video file, and a case for yt-dlp must
        // not.
        EXPECT_EQ(Pages.Server.RequestsTo("/video.mp4").size() > videoRequests, c.Direct);
        EXPECT_EQ(WithoutIndex(StreamHashes(Folder + u'/' + name)).size(), 2);
    }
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
    // Both streams get the refused link, so neither can be finished from the kept plan.
    for (MediaStream& s : plan->Streams) s.Url = Pages.Url("/stale.mp4");
    // An hour ahead, so the plan still counts as fresh and its links are tried; the refusal, not
    // the expiry, has to cause the new reading.
    plan->ExpiresUtc = DateTime{DateTime::UtcNow().Ticks + 60 * TicksPerMinute, DateTimeKind::Utc};
    // Puts the altered plan into the item, where the separate downloader created by Run finds it.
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
    // The callback gathers the entries as they are reported, to be compared with the complete list
    // that the call returns.
    const PlaylistInfo list = MediaTools::ProbePlaylistAsync(
        Pages.Url("/feed.xml"), {}, {}, {}, [&](const Text&, QList<PlaylistEntry> b) { batches.append(b); }, {}, {});
    EXPECT_EQ(list.Title, "My feed");
    ASSERT_EQ(list.Entries.size(), 2);
    EXPECT_EQ(list.Entries[0].Title, "One");
    // Entries count from 1, so the second one carries index 2.
    EXPECT_EQ(list.Entries[1].Index, 2);
    EXPECT_TRUE(list.Entries[1].Url.contains("/av.mp4"));
    // Batches hold every entry once, in order.
    QStringList batched;
    for (const auto& b : batches)
        for (const auto& e : b) batched << e.Title;
    EXPECT_EQ(batched, (QStringList{"One", "Two"}));

    // A page that can't be read ends in an exception, not in an empty MediaInfo.
    EXPECT_THROW(MediaTools::ProbeAsync(Pages.Url("/missing"), {}, {}, {}, {}, {}), IoError);
}

TEST_F(MediaRunTest, StaleCookiesAreDroppedOnceForAProbe)
{
    // The page refuses a request that carries the stale cookie.
    const QByteArray page = ReadWholeFile(MediaPages::Dir() + "/page.mpd");
    Pages.Route("/page.mpd", [page](const RecordedRequest& r, FaultConnection& c) {
        // Any cookie is refused, so the probe can succeed only with a request that carries none.
        if (r.Header("Cookie")) {
            c.SendHead(403, "Forbidden", {{"Content-Length", "0"}});
            return;
        }
        ServeOptions o;
        o.ContentType = "application/dash+xml";
        ServeBytes(r, c, page, o);
    });
    // One line in the Netscape cookie format, with tabs between the fields: host, subdomain flag,
    // path, secure flag, expiry, name and value. The host must be that of the local server, or the
    // cookie would never be sent.
    const auto cookies = MediaTools::WriteCookieFile("probe-1", QStringLiteral("127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tstale\n"));
    ASSERT_TRUE(cookies);
    const MediaInfo info = MediaTools::ProbeAsync(Pages.Url("/page.mpd"), *cookies, {}, {}, {}, {});
    EXPECT_TRUE(info.CookiesSkipped);
    EXPECT_EQ(info.Id, "page");
    // The first request did carry the cookie; without this check, a probe that ignored the file
    // from the start could look the same to the page.
    EXPECT_TRUE(Pages.Server.RequestsTo("/page.mpd").first().Header("Cookie").has_value());
}

} // namespace
