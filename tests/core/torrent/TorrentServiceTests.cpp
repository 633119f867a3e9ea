/*
 * Checks the torrent service first as pure mapping, from settings, priorities, states and links to
 * engine values, and then with real transfers over loopback addresses. In a transfer test a seeder
 * offers a fixture, the peer's address reaches the service through the test tracker or the magnet
 * link, and a record is added, started and followed until its progress and state settle. The files
 * on disk are then compared with the fixture's content. A torrent's key ties the steps together:
 * the record, the lookup in the service and the resume file all go by it. Added torrents are
 * paused, so a transfer needs Add before StartAsync.
 */
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/torrent/IpFilter.h"
#include "core/torrent/TorrentTestKit.h"

#include <QFile>
#include <gtest/gtest.h>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include <sys/stat.h>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

using SP = lt::settings_pack;

// Url and TorrentFile both name the fixture's .torrent file, and InfoHash is the key the tests
// later use for Find and for the resume file. Adding the same record again therefore means the
// same torrent in the same folder.
DownloadRecord RecordFor(const TorrentFixture& fx, const QString& folder)
{
    DownloadRecord r;
    r.Id = NewId();
    r.Kind = DownloadKind::Torrent;
    r.Url = fx.TorrentPath;
    r.TorrentFile = fx.TorrentPath;
    r.Folder = folder;
    r.InfoHash = fx.Key();
    return r;
}

// A service of its own whose engine is never started.
class TorrentSettingsTest : public TempHomeTest {
protected:
    TorrentService& Torrents() { return TorrentService::Of(*Context); }

    // Applies settings to the service and returns what the engine would get.
    lt::settings_pack SettingsFor(const std::function<void(AppSettings&)>& change)
    {
        // Starts from default settings on each call, so one case can't inherit a value from the
        // case before it.
        AppSettings s;
        change(s);
        BlockOn(Torrents().ApplySettingsAsync(s));
        return Torrents().BuildSettings();
    }

    // GoogleTest builds a new fixture object for each test, so each test gets its own context and
    // settings applied in one don't reach another.
    std::shared_ptr<EngineContext> Context = EngineContext::Make();
};

} // namespace

TEST_F(TorrentSettingsTest, ListenEndPointsEncryptionAndLimits)
{
    // The expected listen value is read from libtorrent itself, so the cases that leave it alone
    // hold whatever default the library has.
    const lt::settings_pack defaults = lt::default_settings();
    // Port 0 without an address keeps the engine's default, and 70,000 is cut to 65,535. An
    // address is trimmed, is also used for outgoing connections, gets brackets when it is IPv6,
    // and takes port 55123 if none is set. An interface name that can't be resolved behaves as if
    // no address had been given.
    const struct { qint32 port; QString bind; std::string listen; std::string outgoing; } cases[] = {
        {0, {}, defaults.get_str(SP::listen_interfaces), ""},
        {70'000, {}, "0.0.0.0:65535,[::]:65535", ""},
        {6000, {}, "0.0.0.0:6000,[::]:6000", ""},
        {0, " 192.0.2.7 ", "192.0.2.7:55123", "192.0.2.7"},
        {7000, "2001:db8::5", "[2001:db8::5]:7000", "2001:db8::5"},
        {0, "no-such-interface-x", defaults.get_str(SP::listen_interfaces), ""},
    };
    for (const auto& c : cases) {
        const lt::settings_pack p = SettingsFor([&](AppSettings& s) {
            s.TorrentListenPort = c.port;
            s.TorrentBindInterface = c.bind;
        });
        EXPECT_EQ(p.get_str(SP::listen_interfaces), c.listen) << c.port << " " << c.bind.toStdString();
        EXPECT_EQ(p.get_str(SP::outgoing_interfaces), c.outgoing) << c.bind.toStdString();
    }
    EXPECT_EQ(TorrentService::ResolveBindAddress(QStringLiteral("lo")), QStringLiteral("127.0.0.1"));
    // Blank text means no binding, which is reported as no value and not as an empty address.
    EXPECT_EQ(TorrentService::ResolveBindAddress(QStringLiteral("  ")), std::nullopt);

    // The mode is compared without regard to case but is not trimmed: " require" with a leading
    // space falls back to enabled, just as an unknown or null mode does. RC4 is preferred only
    // when encryption is forced.
    const struct { Text mode; int policy; bool rc4; } modes[] = {
        {QStringLiteral("REQUIRE"), SP::pe_forced, true}, {QStringLiteral("require"), SP::pe_forced, true},
        {QStringLiteral(" require"), SP::pe_enabled, false}, {QStringLiteral("allow"), SP::pe_enabled, false},
        {std::nullopt, SP::pe_enabled, false},           {QStringLiteral("prefer"), SP::pe_enabled, false},
    };
    for (const auto& m : modes) {
        const lt::settings_pack p = SettingsFor([&](AppSettings& s) { s.TorrentEncryptionMode = m.mode; });
        EXPECT_EQ(p.get_int(SP::out_enc_policy), m.policy) << m.mode.value_or("null").toStdString();
        EXPECT_EQ(p.get_int(SP::in_enc_policy), m.policy);
        EXPECT_EQ(p.get_int(SP::allowed_enc_level), SP::pe_both);
        EXPECT_EQ(p.get_bool(SP::prefer_rc4), m.rc4);
    }

    // 100 KB/s becomes 100 * 1024 = 102,400 bytes. 3,000,000 * 1024 is 3,072,000,000, which
    // doesn't fit the engine's int and must be capped, since a wrapped value would be negative.
    const lt::settings_pack limited = SettingsFor([](AppSettings& s) {
        s.SpeedLimitKBps = 100;
        s.UploadLimitKBps = 3'000'000;
    });
    EXPECT_EQ(limited.get_int(SP::download_rate_limit), 102'400);
    EXPECT_EQ(limited.get_int(SP::upload_rate_limit), 2'147'483'647);
    EXPECT_EQ(limited.get_int(SP::connections_limit), 300);
    EXPECT_FALSE(limited.get_bool(SP::apply_ip_filter_to_trackers));

    // The edge of the int range: 2,097,151 * 1024 = 2,147,482,624 still fits, while 2,097,152 *
    // 1024 is exactly 2^31, one too many, and is capped. Negative rates become 0, which libtorrent
    // takes as no limit.
    const struct { qint64 kbps; int rate; } rates[] = {
        {-5, 0}, {0, 0}, {1, 1024}, {2'097'151, 2'147'482'624}, {2'097'152, 2'147'483'647}, {9'000'000, 2'147'483'647}};
    for (const auto& r : rates) EXPECT_EQ(TorrentService::RateFromKBps(r.kbps), r.rate) << r.kbps;
}

TEST(TorrentServiceMapping, PrioritiesStatesAndProgress)
{
    // The service's levels double from step to step while the engine's run from 0 to 7, so the two
    // part ways above 4: 8 is 5, 16 is 6 and 32 is 7. Each pair must convert in both directions.
    const std::pair<qint32, int> levels[] = {{0, 0}, {1, 1}, {2, 2}, {4, 4}, {8, 5}, {16, 6}, {32, 7}};
    for (const auto& [ours, engine] : levels) {
        EXPECT_EQ(TorrentService::ToEnginePriority(ours), engine);
        EXPECT_EQ(TorrentService::FromEnginePriority(engine), ours);
    }
    // Values with no counterpart: the engine's 3 reads back as 2, the next lower level, and an
    // unknown 3 on the service's side becomes 4, the engine's default priority.
    EXPECT_EQ(TorrentService::FromEnginePriority(3), 2);
    EXPECT_EQ(TorrentService::ToEnginePriority(3), 4);

    using S = lt::torrent_status;
    // The flags outrank the engine's state. An error wins over downloading, a pending stop turns a
    // paused torrent into Stopping instead of Stopped, and a paused check stays distinct from a
    // paused download. Finished, where skipped files may be missing, and seeding both count as
    // Seeding.
    const struct { S::state_t state; bool paused; bool error; bool stopping; EngineTorrentState expected; } states[] = {
        {S::downloading, false, true, false, EngineTorrentState::Error},
        {S::downloading, true, false, false, EngineTorrentState::Stopped},
        {S::checking_files, true, false, false, EngineTorrentState::HashingPaused},
        {S::downloading, true, false, true, EngineTorrentState::Stopping},
        {S::checking_resume_data, false, false, false, EngineTorrentState::Starting},
        {S::checking_files, false, false, false, EngineTorrentState::Hashing},
        {S::downloading_metadata, false, false, false, EngineTorrentState::Metadata},
        {S::downloading, false, false, false, EngineTorrentState::Downloading},
        {S::finished, false, false, false, EngineTorrentState::Seeding},
        {S::seeding, false, false, false, EngineTorrentState::Seeding},
    };
    for (const auto& c : states) {
        S s;
        s.state = c.state;
        if (c.paused) s.flags |= lt::torrent_flags::paused;
        // The engine state stays as given, so it is the error code alone that must lead to Error.
        if (c.error) s.errc = lt::errors::make_error_code(lt::errors::torrent_aborted);
        EXPECT_EQ(TorrentHandleRef::MapState(s, c.stopping), c.expected) << int(c.state);
    }
    for (auto st : {EngineTorrentState::Starting, EngineTorrentState::Downloading, EngineTorrentState::Seeding,
                    EngineTorrentState::Hashing, EngineTorrentState::Metadata, EngineTorrentState::FetchingHashes})
        EXPECT_TRUE(TorrentService::IsActive(st));
    for (auto st : {EngineTorrentState::Stopped, EngineTorrentState::Paused, EngineTorrentState::HashingPaused,
                    EngineTorrentState::Stopping, EngineTorrentState::Error})
        EXPECT_FALSE(TorrentService::IsActive(st));

    EXPECT_EQ(TorrentHandleRef::MapProgress(5, 10, false), 0);
    EXPECT_EQ(TorrentHandleRef::MapProgress(5, 10, true), 50);
    // 2^40 - 1 of 2^40 bytes must not round up to 100, because a progress of exactly 100 is what
    // the transfer tests take as complete.
    EXPECT_LT(TorrentHandleRef::MapProgress(1'099'511'627'775, 1'099'511'627'776, true), 100);
    EXPECT_EQ(TorrentHandleRef::MapProgress(10, 10, true), 100);
}

TEST_F(TorrentSettingsTest, TrackerListsAndMagnets)
{
    const QString text = QStringLiteral(
        "udp://t.test:80/announce\r\n# comment\n// comment\n  HTTP://T.test/a  \rhttp://t.test/a\n"
        "ftp://x.test/\n/relative\nwss://w.test/\nws://w.test/x\nhttps://s.test/announce\nnot a link\n");
    EXPECT_EQ(TorrentService::ParseTrackerList(text),
              (QStringList{"udp://t.test:80/announce", "HTTP://T.test/a", "wss://w.test/", "ws://w.test/x",
                           "https://s.test/announce"}));
    EXPECT_TRUE(TorrentService::ParseTrackerList(std::nullopt).isEmpty());

    AppSettings s;
    s.ExtraTrackers = QStringLiteral("udp://b.test:1/\nudp://a.test:1/");
    s.CachedUrlTrackers = QStringLiteral("UDP://A.TEST:1/\nudp://c.test:1/");
    EXPECT_EQ(TorrentService::GetActiveTrackers(s),
              (QStringList{"udp://b.test:1/", "udp://a.test:1/", "udp://c.test:1/"}));

    const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    // The first xl counts. 9223372036854775807 is the largest qint64; one more, or a negative
    // number, leaves the size unset but must not make the link itself unusable.
    const struct { QString link; std::optional<qint64> size; } sizes[] = {
        {"magnet:?xt=urn:btih:" + hash + "&xl=1234&xl=99", 1234},
        {"magnet:?xt=urn:btih:" + hash + "&xl=9223372036854775807", 9'223'372'036'854'775'807},
        {"magnet:?xt=urn:btih:" + hash + "&xl=9223372036854775808", std::nullopt},
        {"magnet:?xt=urn:btih:" + hash + "&xl=-1", std::nullopt},
        {"magnet:?xt=urn:btih:" + hash + "&dn=x", std::nullopt},
    };
    for (const auto& c : sizes) {
        const auto m = TorrentService::ParseMagnet(c.link);
        ASSERT_TRUE(m) << c.link.toStdString();
        EXPECT_EQ(m->Size, c.size) << c.link.toStdString();
        EXPECT_EQ(m->KeyText(), hash.toUpper());
    }
    EXPECT_FALSE(TorrentService::ParseMagnet(QStringLiteral("magnet:?dn=nohash")));
    // The hash is present, but without the "?" the link has no query and is refused.
    EXPECT_FALSE(TorrentService::ParseMagnet(QStringLiteral("magnet:xt=urn:btih:") + hash));

    // The link brings a.test as its own tracker, which is also in the settings. This shows both
    // the order and the removal of duplicates after enrichment.
    const auto magnet = TorrentService::ParseMagnet("magnet:?xt=urn:btih:" + hash + "&tr=udp%3A%2F%2Fa.test%3A1%2F");
    const auto enriched = TorrentService::EnrichMagnet(magnet, s);
    ASSERT_TRUE(enriched);
    // WebSocket trackers are listed but not handed to the engine.
    s.ExtraTrackers = *s.ExtraTrackers + QStringLiteral("\nwss://w.test/");
    // The link's own tracker leads, then the settings' trackers follow in their order, with a.test
    // not repeated.
    EXPECT_EQ(TorrentService::EnrichMagnet(magnet, s)->Params.trackers,
              (std::vector<std::string>{"udp://a.test:1/", "udp://b.test:1/", "udp://c.test:1/"}));
    EXPECT_FALSE(TorrentService::EnrichMagnet(std::nullopt, s));
}

TEST_F(TorrentSettingsTest, OutsideProjectWebSeed)
{
    // Set with capitals in the host on purpose: the links below spell the host in other ways and
    // must still match.
    Torrents().SetSdioServer(QStringLiteral("https://Sdio.Test"));
    const QString base = QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&");
    // The parameter name and host ignore case, a backslash before a dot is dropped, trailing
    // slashes don't matter, and http is accepted though the server was given as https. The path is
    // case-sensitive, so WEBSEED fails, as do another host, ftp, and the right address under xs
    // instead of ws.
    const struct { QString part; bool yes; } cases[] = {
        {"ws=https%3A%2F%2Fsdio.test%2Fdownloads%2Fsdio%2Fwebseed", true},
        {"WS=https%3A%2F%2Fsdio\\.test%2Fdownloads%2Fsdio%2Fwebseed%2F", true},
        {"ws=http://SDIO.TEST/downloads/sdio/webseed//", true},
        {"ws=https://sdio.test/downloads/sdio/WEBSEED", false},
        {"ws=https://other.test/downloads/sdio/webseed", false},
        {"ws=ftp://sdio.test/downloads/sdio/webseed", false},
        {"xs=https://sdio.test/downloads/sdio/webseed", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Torrents().HasSdioWebSeed(base + c.part), c.yes) << c.part.toStdString();
    // With no server set, even the link that matched first must no longer match.
    Torrents().SetSdioServer({});
    EXPECT_FALSE(Torrents().HasSdioWebSeed(base + cases[0].part));
}

TEST_F(TorrentServiceTest, DownloadsV1AndHybridTorrentsWithoutPadFiles)
{
    Seeder seeder("127.0.0.2");
    // The sizes add up to 100,000 + 37 + 70,001 = 170,038, the wanted total expected below. The
    // odd lengths end off a piece boundary, which is what makes the hybrid torrent need padding.
    const QList<FixtureFile> files = {{"set/a.bin", 100'000}, {"set/sub/b.bin", 37}, {"set/c.bin", 70'001}};
    const TorrentFixture v1 = MakeTorrent(Folder("v1src"), "set", files, Trackers->Url());
    const TorrentFixture hybrid = MakeTorrent(Folder("hysrc"), "set", files, Trackers->Url(), true);
    ASSERT_GT(hybrid.Info->files().num_files(), 3) << "the hybrid fixture has pad files";
    seeder.Seed(v1);
    seeder.Seed(hybrid);
    Trackers->SetPeers({{seeder.Address(), seeder.Port()}});

    for (const TorrentFixture* fx : {&v1, &hybrid}) {
        // Both torrents carry the same file names, so each needs its own folder; otherwise the
        // second would find the first one's data already there.
        const QString out = Folder(fx == &v1 ? "v1out" : "hyout");
        TorrentHandlePtr h = Add(RecordFor(*fx, out));
        ASSERT_TRUE(h->HasMetadata());
        QStringList paths;
        for (const auto& f : h->Files()) paths << f.Path;
        // Pad files are left out and the order is by path, which is why index 2 below is
        // "set/sub/b.bin".
        EXPECT_EQ(paths, (QStringList{"set/a.bin", "set/c.bin", "set/sub/b.bin"}));
        EXPECT_EQ(h->TotalWanted(), 170'038);
        EXPECT_EQ(h->Files()[2].CompletePath, out + "/set/sub/b.bin");
        EXPECT_FALSE(TorrentService::IsActive(h->State())) << "added paused";

        BlockOn(h->StartAsync());
        // Waits for the state as well as the progress, since the two needn't change at the same
        // moment.
        ASSERT_TRUE(Follow([&] { return h->PartialProgress() == 100 && h->State() == EngineTorrentState::Seeding; }))
            << h->PartialProgress();
        ExpectSameFiles(*fx, out);
        // Hidden entries are listed too, because a name that starts with a dot would otherwise be
        // missed.
        EXPECT_FALSE(QDir(out + "/set").entryList(QDir::Files | QDir::Hidden).join(",").contains(".pad"));
    }
}

TEST_F(TorrentServiceTest, MagnetWithPeerAddressFetchesMetadataThenData)
{
    Seeder seeder("127.0.0.2");
    // No tracker in either fixture: the peer address appended to the link is the intended way to
    // the seeder.
    const TorrentFixture v1 = MakeTorrent(Folder("v1src"), "one.bin", {{"one.bin", 300'000}}, QString());
    // Several pieces per file, so the v2 part has piece layers the magnet's peers must send.
    const TorrentFixture hybrid = MakeTorrent(Folder("hysrc"), "two.bin", {{"two.bin", 300'000}}, QString(), true);
    seeder.Seed(v1);
    seeder.Seed(hybrid);
    const QString v2Hex = hybrid.V2Hex();
    struct Case {
        const TorrentFixture* Fx;
        QString Link;
        QString Key;  // the item's key for its whole life
    };
    // The last case names the hybrid torrent by its v2 hash alone; 1220 is the multihash prefix
    // for a 32-byte SHA-256. Its key is then the v2 hash, and must stay so even after the metadata
    // has revealed the v1 hash as well.
    const QList<Case> cases = {
        {&v1, v1.Magnet(), v1.Key()},
        {&hybrid, hybrid.Magnet(), hybrid.Key()},
        {&hybrid, "magnet:?xt=urn:btmh:1220" + v2Hex + "&dn=two.bin", v2Hex.toUpper()},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Link.toStdString());
        const QString magnet = c.Link + QStringLiteral("&x.pe=127.0.0.2:%1").arg(seeder.Port());

        // The add dialog's metadata fetch: the bytes are the .torrent file, and nothing stays in the engine.
        const auto parsed = TorrentService::ParseMagnet(magnet);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->KeyText(), c.Key);
        const QByteArray meta = BlockOn(Torrents().FetchMetadataAsync(magnet, *parsed, {}));
        const lt::torrent_info info(lt::span<char const>(meta.constData(), meta.size()), lt::from_span);
        EXPECT_EQ(info.info_hashes(), c.Fx->Info->info_hashes());
        // Neither the service nor the engine may keep the torrent used for the fetch, or the Add
        // below would meet a duplicate.
        EXPECT_EQ(Torrents().Find(c.Key), nullptr);
        EXPECT_FALSE(Torrents().Engine().find_torrent(info.info_hashes().get_best()).is_valid());

        DownloadRecord r;
        r.Kind = DownloadKind::Torrent;
        r.Url = magnet;
        r.Folder = Folder(QStringLiteral("out%1").arg(++n));
        r.InfoHash = c.Key;
        TorrentHandlePtr h = Add(r);
        EXPECT_EQ(h->Key(), c.Key);
        // Nothing is written until the item has settled the name its files get.
        EXPECT_TRUE(h->Held());
        BlockOn(h->StartAsync());
        ASSERT_TRUE(Follow([&] { return h->HasMetadata(); }));
        // The order matters: metadata arrives while the item is held, and only after the release
        // is file data expected.
        h->Release();
        ASSERT_TRUE(Follow([&] { return h->PartialProgress() == 100; }));
        EXPECT_EQ(h->Name(), QFileInfo(c.Fx->Files[0].Path).fileName());
        ExpectSameFiles(*c.Fx, *r.Folder);
        EXPECT_EQ(Torrents().Find(c.Key), h) << "still filed under the link's hash";

        // A magnet already in the engine is refused by the metadata fetch.
        EXPECT_THROW(BlockOn(Torrents().FetchMetadataAsync(magnet, *parsed, {})), InvalidOperationError);

        // Stop, resume file and removal all answer under the same key, at once.
        const auto began = std::chrono::steady_clock::now();
        BlockOn(h->StopAsync());
        // Polls for the file, so the test doesn't depend on it being on disk the moment StopAsync
        // returns.
        ASSERT_TRUE(WaitUntil([&] { return QFile::exists(TorrentService::ResumeFilePath(c.Key)); }));
        BlockOn(Torrents().RemoveAsync(h, false));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_FALSE(QFile::exists(TorrentService::ResumeFilePath(c.Key)));
        // Looks at the whole cache folder and not just this key, so a resume file left under the
        // torrent's other hash would show up.
        EXPECT_TRUE(QDir(AppPaths::TorrentCacheDir()).entryList({"*.fastresume"}).isEmpty())
            << QDir(AppPaths::TorrentCacheDir()).entryList({"*.fastresume"}).join(",").toStdString();
    }
}

TEST_F(TorrentServiceTest, IpFilterKeepsBlockedSeedersOut)
{
    Seeder blocked("127.0.0.2");
    Seeder allowed("127.0.0.3");
    const TorrentFixture fx = MakeTorrent(Folder("src"), "f.bin", {{"f.bin", 400'000}}, Trackers->Url());
    const lt::torrent_handle b = blocked.Seed(fx);
    const lt::torrent_handle a = allowed.Seed(fx);
    // The tracker offers both seeders, so the blocked one is known to the engine and its zero
    // upload can't come from never having been announced.
    Trackers->SetPeers({{blocked.Address(), blocked.Port()}, {allowed.Address(), allowed.Port()}});

    const QString list = Env.Root() + "/block.p2p";
    QFile f(list);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Test net:127.0.0.2-127.0.0.2\n");
    f.close();
    AppSettings s;
    s.IpFilterEnabled = true;
    s.IpFilterPath = list;
    // Applied before the torrent is added, so the filter is in place when the first peers arrive.
    BlockOn(Torrents().ApplySettingsAsync(s));

    const QString out = Folder("out");
    TorrentHandlePtr h = Add(RecordFor(fx, out));
    BlockOn(h->StartAsync());
    ASSERT_TRUE(Follow([&] { return h->PartialProgress() == 100; }));
    ExpectSameFiles(fx, out);
    // The engine adds up its counters once a second.
    EXPECT_TRUE(Follow([&] { return a.status().all_time_upload >= 400'000; }));
    EXPECT_EQ(b.status().all_time_upload, 0);
}

TEST_F(TorrentServiceTest, RestartSkipsTheFullCheckAndARecheckRepairsACorruptByte)
{
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Folder("src"), "r.bin", {{"r.bin", 200'000}}, Trackers->Url());
    seeder.Seed(fx);
    Trackers->SetPeers({{seeder.Address(), seeder.Port()}});
    const QString out = Folder("out");
    // Used for both adds, so that the second one looks under the same key and folder and finds the
    // resume file.
    const DownloadRecord record = RecordFor(fx, out);
    {
        TorrentHandlePtr h = Add(record);
        BlockOn(h->StartAsync());
        ASSERT_TRUE(Follow([&] { return h->PartialProgress() == 100; }));
        BlockOn(h->StopAsync());
        EXPECT_EQ(h->State(), EngineTorrentState::Stopped);
    }
    BlockOn(Torrents().ShutdownAsync());
    ASSERT_TRUE(QFile::exists(TorrentService::ResumeFilePath(fx.Key())));

    // A byte changed behind the engine's back, modification time kept: only a
    // full check would notice, and a restart trusts its resume file.
    const QString file = out + "/r.bin";
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &before), 0);
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Overwrites one byte inside the 200,000-byte file, so its size doesn't change and can't
        // give the damage away.
        f.seek(5000);
        f.write("X");
    }
    // Writing has moved the modification time, so access and modification times are put back with
    // the full precision stat returned.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);

    TorrentHandlePtr h = Add(record);
    BlockOn(h->StartAsync());
    ASSERT_TRUE(Follow([&] { return h->PartialProgress() == 100 && h->State() == EngineTorrentState::Seeding; }));
    // The damaged byte is still there although the torrent reports itself complete, which proves
    // that the restart didn't hash the file.
    EXPECT_NE(Sha256OfFile(file), Sha256Of(fx.Content(fx.Files[0])));

    BlockOn(h->ForceRecheckAsync());
    // State and progress may still show the values from before the recheck, so the file's hash is
    // part of the condition: it alone proves the piece was fetched again.
    ASSERT_TRUE(Follow([&] { return h->State() == EngineTorrentState::Seeding && h->PartialProgress() == 100 &&
                                    Sha256OfFile(file) == Sha256Of(fx.Content(fx.Files[0])); }));
}

TEST_F(TorrentServiceTest, ARenewedTorrentKeepsItsPiecesSkippedFilesAndResumeFile)
{
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx =
        MakeTorrent(Folder("src"), "set", {{"set/a.bin", 50'000}, {"set/skip.bin", 40'000}}, Trackers->Url());
    seeder.Seed(fx);
    Trackers->SetPeers({{seeder.Address(), seeder.Port()}});
    const QString out = Folder("out");
    TorrentHandlePtr h = Add(RecordFor(fx, out));
    // One value per file in file order: a.bin normal, skip.bin not wanted. Set before the start,
    // so that nothing of skip.bin is requested.
    h->SetFilePriorities({4, 0});
    BlockOn(h->StartAsync());
    ASSERT_TRUE(Follow([&] { return h->PartialProgress() == 100 && h->State() == EngineTorrentState::Seeding; }));
    BlockOn(h->StopAsync());
    const lt::torrent_handle old = h->Native();
    // Read before the renewal, because the old handle becomes invalid afterwards and couldn't be
    // asked any more.
    const auto priorities = old.get_file_priorities();

    // Replaces the engine's torrent beneath the item: the native handle changes, while the item,
    // its key and its resume file must stay.
    const lt::torrent_handle renewed = BlockOn(Torrents().RenewAsync(fx.Key(), old));
    ASSERT_TRUE(renewed.is_valid());
    EXPECT_NE(renewed, old) << "a new engine torrent";
    // The engine lets the removed torrent go once its last connection has closed.
    EXPECT_TRUE(Follow([&] { return !old.is_valid(); }));
    EXPECT_EQ(renewed.get_file_priorities(), priorities);
    EXPECT_EQ(renewed.status().save_path, QFile::encodeName(out).toStdString());
    EXPECT_EQ(Torrents().Find(fx.Key()), h) << "the same item's torrent still";
    EXPECT_FALSE(h->Removed);
    EXPECT_TRUE(QFile::exists(TorrentService::ResumeFilePath(fx.Key())));

    // Done from its resume data: it seeds at once and fetches nothing again.
    renewed.resume();
    ASSERT_TRUE(Follow([&] {
        const lt::torrent_status st = renewed.status();
        // Finished and not seeding is the right end state here, because skip.bin was never
        // downloaded and the torrent as a whole is incomplete.
        return !(st.flags & lt::torrent_flags::paused) && st.state == lt::torrent_status::finished;
    })) << int(renewed.status().state);
    // Had the pieces been lost in the renewal, they would have come from the seeder again and this
    // count would be above zero.
    EXPECT_EQ(renewed.status().total_payload_download, 0);
    EXPECT_FALSE(QFile::exists(out + "/set/skip.bin"));
    EXPECT_EQ(Sha256OfFile(out + "/set/a.bin"), Sha256Of(fx.Content(fx.Files[0])));
}

TEST_F(TorrentServiceTest, AStoppedTorrentReconnectsToItsOnlyPeerWithinSeconds)
{
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Folder("src"), "slow.bin", {{"slow.bin", 4'000'000}}, Trackers->Url());
    seeder.Seed(fx, 200'000);
    Trackers->SetPeers({{seeder.Address(), seeder.Port()}});
    TorrentHandlePtr h = Add(RecordFor(fx, Folder("out")));
    BlockOn(h->StartAsync());
    // Progress above 5 percent shows that the only peer was really connected, so stopping leaves a
    // peer that must be dialled again.
    ASSERT_TRUE(Follow([&] { return h->PartialProgress() > 5; }));
    BlockOn(h->StopAsync());
    const double stopped = h->PartialProgress();

    // The engine's default waits a minute before dialling a peer it just left.
    BlockOn(h->StartAsync());
    // The 30-second bound lies well below the engine's one-minute wait, so the default delay would
    // fail the test. Two points are 80,000 of 4,000,000 bytes, which takes new data and not just a
    // rounding change.
    EXPECT_TRUE(Follow([&] { return h->PartialProgress() > stopped + 2; }, std::chrono::seconds(30)))
        << stopped << " then " << h->PartialProgress();
}

TEST_F(TorrentServiceTest, MovesRunningTorrentsButNeverOverAnotherFile)
{
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Folder("src"), "m", {{"m/x.bin", 50'000}, {"m/y.bin", 20'000}}, Trackers->Url());
    seeder.Seed(fx);
    Trackers->SetPeers({{seeder.Address(), seeder.Port()}});
    const QString out = Folder("out");
    TorrentHandlePtr h = Add(RecordFor(fx, out));
    BlockOn(h->StartAsync());
    ASSERT_TRUE(Follow([&] { return h->PartialProgress() == 100; }));

    const QString next = Folder("next");
    // Called without stopping first: the torrent is complete but still running in the engine.
    BlockOn(h->MoveStorageAsync(next));
    ExpectSameFiles(fx, next);
    EXPECT_FALSE(QFile::exists(out + "/m/x.bin"));
    EXPECT_EQ(h->Files()[0].CompletePath, next + "/m/x.bin");

    const QString clash = Folder("clash");
    // Only y.bin is in the way; x.bin could be moved. The move must fail as a whole, since moving
    // just x.bin would split the torrent over two folders.
    QDir().mkpath(clash + "/m");
    QFile other(clash + "/m/y.bin");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("someone else's file");
    other.close();
    EXPECT_THROW(BlockOn(h->MoveStorageAsync(clash)), IoError);
    QFile kept(clash + "/m/y.bin");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "someone else's file");
    // After the refusal the data and the recorded folder must both still be the earlier ones.
    ExpectSameFiles(fx, next);
    EXPECT_EQ(h->SaveFolder(), next);
}

TEST_F(TorrentServiceTest, MissingTorrentFileFailsUnlessTheLinkIsAMagnet)
{
    const TorrentFixture fx = MakeTorrent(Folder("src"), "z.bin", {{"z.bin", 1000}}, QString());
    DownloadRecord r = RecordFor(fx, Folder("out"));
    // The record points to a .torrent file that doesn't exist, and an https link offers no hash to
    // fall back on. Once the link is a magnet, the same missing file no longer matters.
    r.TorrentFile = Env.Root() + "/gone.torrent";
    r.Url = QStringLiteral("https://example.test/z.torrent");
    try {
        Add(r);
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(e.Message(), "The .torrent file of this item is missing.");
    }
    r.Url = fx.Magnet();
    TorrentHandlePtr h = Add(r);
    EXPECT_EQ(h->Key(), fx.Key());
    // The engine refuses the same torrent twice.
    EXPECT_THROW(Add(r), Error);
    BlockOn(Torrents().RemoveAsync(h, false));
    // The test still holds the handle after the removal, and this flag tells such a holder that
    // the torrent is gone.
    EXPECT_TRUE(h->Removed);
    EXPECT_EQ(Torrents().Find(fx.Key()), nullptr);
}

TEST_F(TorrentServiceTest, AnAddGivenUpOnLeavesTheEngineSoThatARetryIsAdded)
{
    const TorrentFixture fx = MakeTorrent(Folder("src"), "g.bin", {{"g.bin", 1000}}, QString());
    const DownloadRecord r = RecordFor(fx, Folder("out"));
    // Asks for the engine before the bound drops to zero, so that the timeout falls on the add
    // itself.
    Torrents().Engine();
    // The wait ends before the engine's answer can arrive.
    Torrents().SetCallBoundForTesting(std::chrono::milliseconds(0));
    EXPECT_THROW(Add(r), TimeoutError);
    // The normal bound has to be back before the retry, which would otherwise time out as well.
    Torrents().SetCallBoundForTesting(std::chrono::seconds(30));
    const lt::sha1_hash hash = fx.Info->info_hashes().get_best();
    // Once its answer has come and gone, nothing of it is left in the engine.
    ASSERT_TRUE(Follow([&] { return !Torrents().Engine().find_torrent(hash).is_valid(); }, std::chrono::seconds(10)));
    // Lets queued events run, so that anything left from the late answer is handled before the
    // same torrent is added again.
    QCoreApplication::processEvents();
    TorrentHandlePtr h = Add(r);
    EXPECT_EQ(h->Key(), fx.Key());
    EXPECT_EQ(Torrents().Find(fx.Key()), h);
}

TEST_F(TorrentSettingsTest, TrackerListFromItsLinkIsCachedForADay)
{
    FaultHttpServer http;
    // The route captures body and status by reference, so changing them later changes what the
    // server answers without a new route.
    QByteArray body = "udp://a.test:1/announce\nhttp://b.test/announce\n";
    int status = 200;
    http.Route("/list", [&](const RecordedRequest& r, FaultConnection& c) {
        if (status != 200) {
            c.SendHead(status, "Not Found", {{"Content-Length", "0"}});
            return;
        }
        ServeBytes(r, c, body, {});
    });
    AppSettings s;
    // The spaces around the link must be trimmed before it is requested.
    s.ExtraTrackersUrl = "  " + http.Url("/list") + " ";
    const auto refresh = [&](bool force) { return BlockOn(Torrents().RefreshUrlTrackersAsync(&s, force)); };
    const qint64 hour = 3600LL * TicksPerSecond;

    EXPECT_EQ(refresh(false), 2);
    EXPECT_EQ(s.CachedUrlTrackers, QString::fromUtf8(body));
    // The fetched list has to reach the settings on disk too, not just the object passed in.
    EXPECT_EQ(AppPaths::LoadSettings().CachedUrlTrackers, QString::fromUtf8(body));
    // A baseline for the request count: the checks below ask whether a refresh caused another
    // request, however many came before.
    const qsizetype asked = http.RequestsTo("/list").size();

    // 23 hours is still within the day, so the cached 2 trackers are counted without a request; 25
    // hours causes exactly one more.
    s.TrackersLastFetchedUtc = DateTime{DateTime::UtcNow().Ticks - 23 * hour, DateTimeKind::Utc};
    EXPECT_EQ(refresh(false), 2);
    EXPECT_EQ(http.RequestsTo("/list").size(), asked);
    s.TrackersLastFetchedUtc = DateTime{DateTime::UtcNow().Ticks - 25 * hour, DateTimeKind::Utc};
    EXPECT_EQ(refresh(false), 2);
    EXPECT_EQ(http.RequestsTo("/list").size(), asked + 1);

    // Failures keep the cache: 404 counts nothing, an unusable or oversized body counts the cache.
    const QString cached = *s.CachedUrlTrackers;
    status = 404;
    EXPECT_EQ(refresh(true), 0);
    status = 200;
    body = "# nothing usable\nftp://x.test/\n";
    EXPECT_EQ(refresh(true), 2);
    // The first line is a valid tracker, but the padding pushes the body over the limit. Cutting
    // it off there would give 1 tracker; the expected 2 shows that the whole body is refused.
    body = "udp://c.test:1/\n" + QByteArray(TorrentService::MaxTrackerListBytes, '#');
    EXPECT_EQ(refresh(true), 2);
    EXPECT_EQ(s.CachedUrlTrackers, cached);

    s.ExtraTrackersUrl = QStringLiteral("ftp://x.test/list");
    // A link that isn't http counts as nothing, even though a cached list is still there.
    EXPECT_EQ(refresh(true), 0);
}
