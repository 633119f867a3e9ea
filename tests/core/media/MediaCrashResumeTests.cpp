// The headless driver with --media, SIGKILLed while a direct stream
// transfers: the next start resumes from the saved streams and segments
// without asking yt-dlp for the links again, and joins the streams.

#include "core/media/MediaTestKit.h"

#include "core/engine/storage/ListJournal.h"

#include <QElapsedTimer>
#include <QFileInfo>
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
    void SetUp() override
    {
        MediaToolsTest::SetUp();
#ifndef TARNFETCH_FETCH_PATH
        GTEST_SKIP() << "the headless driver is built with the benchmarks";
#endif
    }
    void StartFetch(QProcess& p, const QString& url, const QString& tools)
    {
#ifdef TARNFETCH_FETCH_PATH
        p.setProgram(QStringLiteral(TARNFETCH_FETCH_PATH));
#endif
        p.setArguments({"--data", Data, "--out", Out, "--connections", "2", "--tools-url", tools, "--media", url});
        p.start();
        ASSERT_TRUE(p.waitForStarted(10'000));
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

} // namespace
} // namespace Tarnfetch::Testing
