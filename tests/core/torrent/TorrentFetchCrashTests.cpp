// The headless driver killed with SIGKILL in mid-torrent keeps what its last
// resume file counts: the next run fetches only the rest.

#include "core/torrent/TorrentTestKit.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>

namespace Tarnfetch::Testing {
namespace {

using namespace std::chrono_literals;

// Whether the process has a file mapped whose name begins so.
bool Maps(qint64 pid, const QString& fileName)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : maps.readAll().split('\n'))
        if (line.contains('/' + fileName.toUtf8())) return true;
    return false;
}

class TorrentFetchCrash : public TempHomeTest {
protected:
    void SetUp() override
    {
#ifndef TARNFETCH_FETCH_PATH
        GTEST_SKIP() << "the headless driver is built with the benchmarks";
#endif
    }
    void Start(QProcess& p, const QStringList& links)
    {
#ifdef TARNFETCH_FETCH_PATH
        p.setProgram(QStringLiteral(TARNFETCH_FETCH_PATH));
#endif
        p.setArguments(QStringList{"--data", Data, "--out", Out, "--bt-local", "127.0.0.1"} + links);
        p.start();
        ASSERT_TRUE(p.waitForStarted(10'000));
    }
    QString Data = Env.MakeDir(QStringLiteral("data"));
    QString Out = Env.MakeDir(QStringLiteral("out"));
};

} // namespace

TEST_F(TorrentFetchCrash, AnHttpRunLoadsNoneOfTheModules)
{
    const QByteArray body = PatternBytes(1 << 20, 3);
    FaultHttpServer http;
    FaultGate held(http, 64 * 1024);
    http.Route("/file.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.Gate = &held;
        ServeBytes(r, c, body, o);
    });
    QProcess fetch;
    Start(fetch, {http.Url(QStringLiteral("/file.bin"))});
    ASSERT_TRUE(held.WaitReached());
    EXPECT_TRUE(Maps(fetch.processId(), QStringLiteral("libcurl.so")));
    EXPECT_FALSE(Maps(fetch.processId(), QStringLiteral("libtarnfetch-torrent.so")));
    EXPECT_FALSE(Maps(fetch.processId(), QStringLiteral("libtorrent-rasterbar.so")));
    EXPECT_FALSE(Maps(fetch.processId(), QStringLiteral("libtarnfetch-web.so")));
    EXPECT_FALSE(Maps(fetch.processId(), QStringLiteral("libtarnfetch-rss.so")));
    held.Open();
    ASSERT_TRUE(fetch.waitForFinished(60'000));
    EXPECT_EQ(fetch.exitCode(), 0) << fetch.readAllStandardError().toStdString();
    QFile out(Out + QStringLiteral("/file.bin"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), body);
}

TEST_F(TorrentFetchCrash, KilledRunResumesFromItsResumeFileAndAKnownHashIsNotAddedTwice)
{
    FaultHttpServer http;
    Tracker tracker(http);
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "big.bin", {{"big.bin", 4 << 20}}, tracker.Url());
    // Throttled, so the first run is still fetching when it is killed.
    lt::torrent_handle seeding = seeder.Seed(fx, 256 * 1024);
    tracker.SetPeers({{seeder.Address(), seeder.Port()}});
    const QString resume = Data + "/torrent-cache/" + fx.Key() + ".fastresume";

    {
        QProcess first;
        Start(first, {fx.TorrentPath});
        // The periodic list save writes the resume file; kill once it counts pieces.
        ASSERT_TRUE(WaitUntil([&] { return ResumePieces(resume) > 0; }, 60s));
        EXPECT_TRUE(Maps(first.processId(), QStringLiteral("libtarnfetch-torrent.so")));
        ::kill(pid_t(first.processId()), SIGKILL);
        ASSERT_TRUE(first.waitForFinished(10'000));
    }
    const int kept = ResumePieces(resume);
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, fx.Info->num_pieces());

    seeding.set_upload_limit(0);
    const qint64 uploadedBefore = seeding.status().total_payload_upload;
    QProcess second;
    // The magnet names the same info-hash: known, not added again.
    Start(second, {fx.TorrentPath, fx.Magnet()});
    ASSERT_TRUE(second.waitForFinished(120'000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    const QList<QByteArray> lines = second.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << "one torrent line and the summary";
    const QJsonObject line = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(line["status"].toString(), "Completed");
    EXPECT_EQ(line["infoHash"].toString(), fx.Key());
    EXPECT_EQ(Sha256OfFile(Out + "/big.bin"), Sha256Of(fx.Content(fx.Files[0])));
    // Only what the resume file did not count came again (the engine adds up once a second).
    ASSERT_TRUE(WaitUntil([&] { return seeding.status().total_payload_upload > uploadedBefore; }, 5s));
    EXPECT_LE(seeding.status().total_payload_upload - uploadedBefore,
              qint64(fx.Info->num_pieces() - kept) * fx.Info->piece_length());
}

} // namespace Tarnfetch::Testing
