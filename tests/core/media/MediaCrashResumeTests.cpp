// The headless driver with --media, SIGKILLed while a direct stream
// transfers: the next start resumes from the saved streams and segments
// without asking yt-dlp for the links again, and joins the streams.

#include "core/media/MediaTestKit.h"

#include "core/engine/storage/ListJournal.h"
#include "core/media/MediaTools.h"
#include "core/model/AppPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>

namespace Tarnfetch::Testing {
namespace {

using namespace std::chrono_literals;

// The list as a restart reads it: the file and its journal of later changes.
std::optional<Core::DownloadRecord> SavedRecord(const QString& list)
{
    try {
        const auto records = Core::ListJournal::Read(list);
        if (!records || records->size() != 1) return std::nullopt;
        return records->at(0);
    } catch (...) {
        return std::nullopt;
    }
}

class MediaCrashResume : public MediaToolsTest {
protected:
    void StartFetch(QProcess& p, const QString& url, const QString& tools, const QStringList& more = {})
    {
        p.setProgram(QStringLiteral(TARNFETCH_FETCH_PATH));
        p.setArguments(QStringList{"--data", Data, "--out", Out, "--connections", "2", "--tools-url", tools} + more
                       + QStringList{"--media", url});
        p.start();
        ASSERT_TRUE(p.waitForStarted(10'000));
    }

    // The tools in the driver's data folder, yt-dlp replaced by a script.
    void StandIn(FakeRelease& release, const QByteArray& body)
    {
        Core::AppPaths::SetDataDirOverride(Data);
        release.Install(Client);
        QFile::remove(Core::MediaTools::YtDlpPath());
        QFile f(Core::MediaTools::YtDlpPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\ncase \"$*\" in *--help*) exit 0;; esac\n" + body);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::WriteOwner);
        Core::AppPaths::ResetForTesting();
    }

    QString Data = Env.MakeDir("data");
    QString Out = Env.MakeDir("out");
};

TEST_F(MediaCrashResume, KilledMidStreamResumesWithoutReadingTheLinksAgain)
{
    FakeRelease release;
    MediaPages pages;
    // The video holds its answers after the first piece until the gate opens.
    FaultGate gate(pages.Server, 2048);
    const QByteArray video = ReadWholeFile(MediaPages::Dir() + "/video.mp4");
    pages.Route("/video.mp4", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = "video/mp4";
        o.Gate = &gate;
        ServeBytes(r, c, video, o);
    });

    {
        QProcess first;
        StartFetch(first, pages.Url("/page.mpd"), release.Server.Base());
        // Killed while the video transfers, its streams and segments in the list.
        std::optional<Core::DownloadRecord> saved;
        ASSERT_TRUE(WaitUntil(
            [&] {
                saved = SavedRecord(Data + "/downloads.json");
                return saved && saved->MediaStreams && !saved->MediaStreams->isEmpty()
                    && saved->MediaStreams->at(0).Segments && pages.Server.RequestsTo("/video.mp4").size() >= 2;
            },
            90s))
            << first.readAllStandardError().constData();
        ::kill(pid_t(first.processId()), SIGKILL);
        ASSERT_TRUE(first.waitForFinished(10'000));
        saved = SavedRecord(Data + "/downloads.json");
        ASSERT_TRUE(saved && saved->MediaStreams);
        EXPECT_EQ(saved->MediaStreams->size(), 2);
        EXPECT_FALSE(saved->MediaStreams->at(0).Finished);
    }

    gate.Open();
    const qsizetype pageReads = pages.Server.RequestsTo("/page.mpd").size();
    QProcess second;
    StartFetch(second, pages.Url("/page.mpd"), release.Server.Base());
    ASSERT_TRUE(second.waitForFinished(120'000));
    const QByteArray output = second.readAllStandardOutput();
    EXPECT_EQ(second.exitCode(), 0) << output.constData() << second.readAllStandardError().constData();
    EXPECT_TRUE(output.contains("\"mediaId\":\"page\"")) << output.constData();
    // No second "-J": yt-dlp never read the page again.
    EXPECT_EQ(pages.Server.RequestsTo("/page.mpd").size(), pageReads);
    const QString joined = Out + "/page [page].mp4";
    ASSERT_TRUE(QFileInfo::exists(joined)) << output.constData();
    QStringList expected = StreamHashes(MediaPages::Dir() + "/video.mp4") + StreamHashes(MediaPages::Dir() + "/audio.m4a");
    QStringList got = StreamHashes(joined);
    for (QString& h : expected) h = h.mid(h.indexOf(u',') + 1);
    for (QString& h : got) h = h.mid(h.indexOf(u',') + 1);
    expected.sort();
    got.sort();
    EXPECT_EQ(got, expected);
    // Only the joined file is left.
    EXPECT_EQ(QDir(Out).entryList(QDir::Files | QDir::Hidden), QStringList{"page [page].mp4"});
}

// The processes whose command line runs a program from folder.
QList<qint64> ProcessesRunningFrom(const QString& folder)
{
    QList<qint64> pids;
    const QByteArray needle = QFile::encodeName(folder);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains(needle)) continue;
        // A zombie has already died; it only waits for its parent.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ")) continue;
        pids.append(pid);
    }
    return pids;
}

TEST_F(MediaCrashResume, KilledDriverTakesItsToolsAlong)
{
    FakeRelease release;
    MediaPages pages;
    // yt-dlp's own download of the HLS segment is held mid-way.
    FaultGate gate(pages.Server, 1024);
    const QByteArray segment = ReadWholeFile(MediaPages::Dir() + "/seg0.ts");
    pages.Route("/seg0.ts", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = "video/mp2t";
        o.Gate = &gate;
        ServeBytes(r, c, segment, o);
    });
    QProcess fetch;
    StartFetch(fetch, pages.Url("/hls.m3u8"), release.Server.Base());
    ASSERT_TRUE(gate.WaitReached(1, 90s)) << fetch.readAllStandardError().constData();
    const QString tools = Data + "/tools/";
    ASSERT_FALSE(ProcessesRunningFrom(tools).isEmpty());
    ::kill(pid_t(fetch.processId()), SIGKILL);
    ASSERT_TRUE(fetch.waitForFinished(10'000));
    EXPECT_TRUE(WaitUntil([&] { return ProcessesRunningFrom(tools).isEmpty(); }));
}

// A failed whole job names no file: the name yt-dlp announced was never made.
TEST_F(MediaCrashResume, AFailedResultReportsNoFile)
{
    FakeRelease release;
    // A yt-dlp that announces a file and fails.
    StandIn(release, "echo \"[download] Destination: " + QFile::encodeName(Out) + "/T [abc].mp4\"\n"
                     "echo 'ERROR: refused' >&2\nexit 1\n");
    QProcess fetch;
    StartFetch(fetch, QStringLiteral("https://example.org/watch?v=abc"), release.Server.Base(), {"--quality", "mp3"});
    ASSERT_TRUE(fetch.waitForFinished(60'000));
    const QByteArray output = fetch.readAllStandardOutput();
    EXPECT_EQ(fetch.exitCode(), 1) << output.constData();
    const QJsonObject line = QJsonDocument::fromJson(output.split('\n').value(0)).object();
    EXPECT_EQ(line.value("status").toString(), "Error") << output.constData();
    EXPECT_EQ(line.value("error").toString(), "refused");
    EXPECT_TRUE(line.value("file").isNull()) << output.constData();
}

// A probe ends at the driver's bound, whether yt-dlp never answers (its tool
// killed) or the release host that the tools come from never does.
TEST_F(MediaCrashResume, AHungProbeEndsAtItsBound)
{
    for (const bool silentHost : {false, true}) {
        SCOPED_TRACE(silentHost ? "silent release host" : "hung yt-dlp");
        FakeRelease release;
        FaultGate silent(release.Server, 0);
        if (silentHost) {
            QDir(Data).removeRecursively();
            release.Route(QByteArray(FakeRelease::YtDlpDir) + "SHA2-256SUMS", [&](const RecordedRequest&, FaultConnection& c) {
                c.CloseAfter();
                c.Hold(silent);
            });
        } else {
            StandIn(release, "sleep 600\n");
        }
        QProcess fetch;
        fetch.setProgram(QStringLiteral(TARNFETCH_FETCH_PATH));
        fetch.setArguments({"--data", Data, "--tools-url", release.Server.Base(), "--probe-timeout", "1", "--probe",
                            "https://example.org/watch?v=abc"});
        QElapsedTimer clock;
        clock.start();
        fetch.start();
        EXPECT_TRUE(fetch.waitForFinished(60'000));
        // The release host's own time-out (30 s) would end a fetch outside the bound.
        EXPECT_LT(clock.elapsed(), 25'000);
        silent.Open();
        const QByteArray output = fetch.readAllStandardOutput();
        EXPECT_EQ(fetch.exitCode(), 1) << output.constData();
        EXPECT_EQ(QJsonDocument::fromJson(output.trimmed()).object().value("error").toString(),
                  "The probe did not end within 1 s.");
        EXPECT_TRUE(WaitUntil([&] { return ProcessesRunningFrom(Data + "/tools/").isEmpty(); }));
    }
}

// --quality mp3 on a page whose one format holds picture and sound.
TEST_F(MediaCrashResume, AnAudioChoiceTakesTheSoundOfAPlainVideoPage)
{
    FakeRelease release;
    MediaPages pages;
    QProcess fetch;
    StartFetch(fetch, pages.Url("/clip.html"), release.Server.Base(), {"--quality", "mp3"});
    ASSERT_TRUE(fetch.waitForFinished(120'000));
    const QByteArray output = fetch.readAllStandardOutput();
    EXPECT_EQ(fetch.exitCode(), 0) << output.constData();
    EXPECT_EQ(QDir(Out).entryList(QDir::Files | QDir::Hidden), QStringList{"Clip page (1) [clip-1].mp3"});
    const QStringList streams = StreamHashes(Out + "/Clip page (1) [clip-1].mp3");
    ASSERT_EQ(streams.size(), 1);
    EXPECT_TRUE(streams[0].contains(",a,"));
}

// A list that yt-dlp stops reading part-way is printed as far as it got, and
// said to be partial.
TEST_F(MediaCrashResume, APartialListSaysSo)
{
    FakeRelease release;
    StandIn(release, "echo '{\"id\":\"a\",\"url\":\"https://example.org/a\",\"title\":\"A\"}'\n"
                     "echo '{\"id\":\"b\",\"url\":\"https://example.org/b\",\"title\":\"B\"}'\n"
                     "echo 'ERROR: [list] page 2: HTTP Error 500' >&2\nexit 1\n");
    QProcess fetch;
    fetch.setProgram(QStringLiteral(TARNFETCH_FETCH_PATH));
    fetch.setArguments({"--data", Data, "--tools-url", release.Server.Base(), "--probe-list",
                        "https://example.org/list"});
    fetch.start();
    ASSERT_TRUE(fetch.waitForFinished(60'000));
    const QList<QByteArray> lines = fetch.readAllStandardOutput().trimmed().split('\n');
    EXPECT_EQ(fetch.exitCode(), 1);
    const QJsonObject list = QJsonDocument::fromJson(lines.last()).object();
    EXPECT_EQ(list.value("entries").toArray().size(), 2) << lines.last().constData();
    EXPECT_TRUE(list.value("partial").toBool());
    EXPECT_EQ(list.value("error").toString(), "[list] page 2: HTTP Error 500");
}

} // namespace
} // namespace Tarnfetch::Testing
