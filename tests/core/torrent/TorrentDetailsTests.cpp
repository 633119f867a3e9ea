// What the details window reads of a torrent, gathered from a real session
// that downloads from a loopback seeder: pieces, per-file progress without
// pad files, tracker states and failure texts, and peers.

#include "core/torrent/TorrentTestKit.h"

#include <QThread>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace Tarnfetch::Testing {
namespace {

using namespace Core;

// Downloads a small torrent between two loopback sessions and takes snapshots of it with
// GatherDetails while it runs, when it is complete and after its handle is gone. The HTTP server
// in the fixture plays both trackers: one hands out the seeder's address, the other answers with a
// failure text. Session state changes in the background, so the test polls with a bounded number
// of short sleeps and then asserts on the last snapshot. A separate table test covers which
// tracker addresses are accepted and needs no session.
class TorrentDetailsTest : public TempHomeTest {
protected:
    FaultHttpServer Http;
};

TEST_F(TorrentDetailsTest, PiecesFilesTrackersAndPeersOfARunningTorrent)
{
    Tracker tracker(Http);
    const QByteArray markup = "<font color=#ff00ff>x</font>";
    Http.Route("/bad/announce", [&](const RecordedRequest&, FaultConnection& c) {
        // A bencoded dictionary with one entry, each string led by its length. The markup has 28
        // characters, so the body reads d14:failure reason28:<font ...>e. The HTTP status stays
        // 200, so the failure lies in the body alone.
        const QByteArray body = "d14:failure reason" + QByteArray::number(markup.size()) + ':' + markup + "e";
        c.SendHead(200, "OK", {{"Content-Length", QByteArray::number(body.size())}});
        c.Send(body);
    });
    Seeder seeder("127.0.0.2");
    {
        // Set before the torrent is added, so the handshake already carries this name. The tags in
        // it show whether the client string arrives unchanged.
        lt::settings_pack p;
        p.set_str(lt::settings_pack::user_agent, "<b>seed</b>");
        p.set_str(lt::settings_pack::handshake_client_version, "<b>seed</b>");
        seeder.Session().apply_settings(p);
    }
    const QList<FixtureFile> files = {{"set/a.bin", 100'000}, {"set/sub/b.bin", 37}, {"set/c.bin", 70'001}};
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "set", files, tracker.Url(), true);
    ASSERT_GT(fx.Info->files().num_files(), 3) << "pad files";
    // The upload is held to 64 KiB per second. At 170,038 bytes of real data that takes more than
    // two seconds, which leaves time to see the peer in mid-download.
    seeder.Seed(fx, 64 * 1024);
    tracker.SetPeers({{seeder.Address(), seeder.Port()}});

    Seeder peer("127.0.0.3");
    {
        lt::settings_pack p;
        // By default libtorrent stays with the first tier that works. Without these two settings
        // the failing tracker in tier 1 might not be asked at all.
        p.set_bool(lt::settings_pack::announce_to_all_tiers, true);
        p.set_bool(lt::settings_pack::announce_to_all_trackers, true);
        // The failing tracker shares the loopback server with the working one.
        p.set_bool(lt::settings_pack::ssrf_mitigation, false);
        peer.Session().apply_settings(p);
    }
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(*fx.Info);
    atp.save_path = Env.MakeDir("out").toStdString();
    atp.trackers = {tracker.Url().toStdString(), Http.Url(QStringLiteral("/bad/announce")).toStdString()};
    // Runs parallel to the list of trackers: entry i is the tier of tracker i.
    atp.tracker_tiers = {0, 1};
    const lt::torrent_handle h = peer.Session().add_torrent(atp);

    const int all = TorrentDetails::PiecePart | TorrentDetails::FilePart | TorrentDetails::TrackerPart |
                    TorrentDetails::PeerPart;
    // Mid-download: a connected peer with its client string as sent.
    TorrentDetails d;
    for (int i = 0; i < 3000; ++i) {
        d = TorrentService::GatherDetails(h, all);
        // A peer can be listed before its handshake has given the client string, so being
        // connected is not enough; the wait goes on until the "<" shows up.
        if (!d.Peers.isEmpty() && d.Peers[0].Client.contains(u'<')) break;
        QThread::msleep(10);
    }
    ASSERT_TRUE(d.Active && d.HasMetadata);
    ASSERT_EQ(d.Peers.size(), 1);
    EXPECT_EQ(d.PeerCount, 1);
    EXPECT_EQ(d.Peers[0].Host, "127.0.0.2");
    EXPECT_EQ(d.Peers[0].Client, "<b>seed</b>");
    EXPECT_FALSE(d.Private);

    for (int i = 0; i < 3000; ++i) {
        d = TorrentService::GatherDetails(h, all);
        // The second condition matters before any piece count is known, when 0 == 0 would end the
        // wait at once.
        if (d.PiecesDone == d.PieceCount && d.PieceCount > 0) break;
        QThread::msleep(10);
    }
    EXPECT_EQ(d.PieceCount, fx.Info->num_pieces());
    EXPECT_EQ(d.PiecesDone, d.PieceCount);
    // Pad files nowhere; every real file whole.
    ASSERT_EQ(d.FileLength.size(), 3);
    qint64 sum = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.FileDone[i], d.FileLength[i]);
        sum += d.FileLength[i];
    }
    // 100,000 + 37 + 70,001. The length of a pad file counted by mistake would make the sum
    // larger.
    EXPECT_EQ(sum, 170'038);

    // The first tracker works; the second gives its failure reason as sent.
    h.force_reannounce(0, 1);
    bool working = false, failed = false;
    // Both flags are worked out anew from each snapshot, so the loop ends early just when one
    // snapshot shows both results together.
    for (int i = 0; i < 3000 && !(working && failed); ++i) {
        d = TorrentService::GatherDetails(h, TorrentDetails::TrackerPart);
        ASSERT_EQ(d.Trackers.size(), 2);
        working = d.Trackers[0].State == TrackerState::Working;
        failed = d.Trackers[1].Message == QString::fromLatin1(markup);
        QThread::msleep(10);
    }
    EXPECT_TRUE(working) << TrackerStateName(d.Trackers[0].State).toStdString();
    EXPECT_TRUE(failed) << d.Trackers[1].Message.toStdString();
    EXPECT_EQ(d.Trackers[1].Tier, 1);

    // Only the parts asked for.
    d = TorrentService::GatherDetails(h, TorrentDetails::PiecePart);
    EXPECT_TRUE(d.Trackers.isEmpty());
    EXPECT_TRUE(d.Peers.isEmpty());
    EXPECT_TRUE(d.FileLength.isEmpty());
    // A handle gone: not active.
    peer.Session().remove_torrent(h);
    // Removal is asynchronous, so the handle can stay valid for a while; the wait is limited to
    // 500 rounds of 10 ms.
    for (int i = 0; i < 500 && h.is_valid(); ++i) QThread::msleep(10);
    EXPECT_FALSE(TorrentService::GatherDetails(h, TorrentDetails::PiecePart).Active);
}

TEST(TorrentDetailsRules, TrackerAddresses)
{
    // To pass, an address needs an http, https or udp scheme and a host, and must carry no user
    // name or password. Spaces around it are tolerated.
    const QList<std::pair<const char*, bool>> cases{
        {"udp://tracker.example.org:1337/announce", true},
        {"http://127.0.0.1:6969/announce", true},
        {"  https://t.example/announce  ", true},
        {"ftp://t.example/announce", false},
        {"udp:///announce", false},
        {"not a url", false},
        {"/announce", false},
        {"http://user:pw@t.example/announce", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(TorrentService::IsTrackerAddress(QString::fromUtf8(text)), ok) << text;
}

} // namespace
} // namespace Tarnfetch::Testing
