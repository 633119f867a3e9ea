// The torrent service's less travelled roads: a metadata fetch cancelled
// half-way, the outside project's metadata file, the interface list, and the
// rate limits reaching LAN and loopback peers.

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/torrent/TorrentEngine.h"
#include "core/torrent/TorrentTestKit.h"

#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <libtorrent/session.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;
using namespace std::chrono_literals;

namespace {

// Drives the torrent service through cancellation, shutdown and fallback, with loopback peers and
// a local HTTP server in place of the network. Background tasks are wrapped by Keep, which writes
// their end into a shared Outcome, so a test can start several, disturb them and then ask how each
// one finished. The order of steps carries much of the meaning: a test first waits until the
// engine holds a torrent and then cancels it. Two further tests check the interface list against
// the system's own and the peer class filter address by address.
lt::info_hash_t HashesOf(const QString& magnet) { return TorrentService::ParseMagnet(magnet)->Params.info_hashes; }

// A fetch that cannot end on its own (no peer has the torrent) fails the test instead of hanging it.
QByteArray FetchWithin(TorrentService& torrents, const QString& magnet, std::chrono::seconds bound)
{
    // The timer's lambda holds a copy of the stop source, and copies share one stop state. The
    // timer may therefore fire after this function has returned without touching a dead local.
    std::stop_source guard;
    QTimer::singleShot(bound, [guard]() mutable { guard.request_stop(); });
    return BlockOn(torrents.FetchMetadataAsync(magnet, *TorrentService::ParseMagnet(magnet), guard.get_token()));
}

// Runs a task to its end in the background and keeps how it ended.
struct Outcome {
    bool Done = false;
    std::exception_ptr Failure;
};
// Takes the task by value, so it lives in this coroutine's own frame, and shares ownership of the
// outcome, so callers can drop the returned task. Done is set last and on both paths: whoever sees
// it true also finds Failure filled in if the task threw.
template <typename T>
QCoro::Task<> Keep(QCoro::Task<T> task, std::shared_ptr<Outcome> out)
{
    try {
        co_await std::move(task);
    } catch (...) {
        out->Failure = std::current_exception();
    }
    out->Done = true;
}

// Rethrowing is the way to learn the type held in an exception_ptr. A task that succeeded, or
// failed in some other way, gives false.
bool Cancelled(const Outcome& o)
{
    try {
        if (o.Failure) std::rethrow_exception(o.Failure);
    } catch (const OperationCanceled&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

TEST_F(TorrentServiceTest, ShutdownEndsEveryWaitingAddAndFetchBeforeTheEngineGoes)
{
    const TorrentFixture a = MakeTorrent(Folder("a"), "a.bin", {{"a.bin", 20'000}}, QString());
    const TorrentFixture b = MakeTorrent(Folder("b"), "b.bin", {{"b.bin", 20'000}}, QString());
    const TorrentFixture c = MakeTorrent(Folder("c"), "c.bin", {{"c.bin", 20'000}}, QString());
    // A fetch that waits for peers, one cancelled just before the shut-down (its
    // clean-up still queued), and an add that the engine has not answered yet.
    std::stop_source never, cancel;
    auto waiting = std::make_shared<Outcome>();
    auto cancelled = std::make_shared<Outcome>();
    auto adding = std::make_shared<Outcome>();
    Keep(Torrents().FetchMetadataAsync(a.Magnet(), *TorrentService::ParseMagnet(a.Magnet()), never.get_token()),
         waiting);
    Keep(Torrents().FetchMetadataAsync(b.Magnet(), *TorrentService::ParseMagnet(b.Magnet()), cancel.get_token()),
         cancelled);
    // Both fetches must have reached the engine before the shutdown, otherwise the test would
    // cover requests that had not really started.
    ASSERT_TRUE(Follow([&] {
        return Torrents().Engine().find_torrent(HashesOf(a.Magnet()).get_best()).is_valid() &&
               Torrents().Engine().find_torrent(HashesOf(b.Magnet()).get_best()).is_valid();
    }));
    DownloadRecord r;
    r.TorrentFile = c.TorrentPath;
    r.Folder = Folder("out");
    // No wait stands between this add, the cancel and the shutdown. A wait here would let the
    // engine answer and the clean-up run, and the states under test would be gone.
    Keep(Torrents().AddAsync(r), adding);
    cancel.request_stop();

    BlockOn(Torrents().ShutdownAsync());
    // Done is checked along with the exception, because a task still hanging after the shutdown
    // would be just as wrong as one with a different ending.
    EXPECT_TRUE(waiting->Done && Cancelled(*waiting));
    EXPECT_TRUE(cancelled->Done && Cancelled(*cancelled));
    EXPECT_TRUE(adding->Done && Cancelled(*adding));
    EXPECT_FALSE(Torrents().EngineExists());
    // The scratch folder of the fetch that was still waiting must go with it, not just the task.
    EXPECT_FALSE(QFileInfo::exists(AppPaths::TorrentCacheDir() + "/metadata-" + a.Key()));
}

TEST_F(TorrentServiceTest, ASecondFetchAskedAsTheFirstIsRemovedWaitsForItsEndNotForAnAlertGone)
{
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Folder("src"), "m.bin", {{"m.bin", 30'000}}, QString());
    seeder.Seed(fx);
    const QString lonely = fx.Magnet();
    std::stop_source cancel;
    auto first = std::make_shared<Outcome>();
    // The plain magnet names no peer, so this fetch stays open until it is cancelled.
    Keep(Torrents().FetchMetadataAsync(lonely, *TorrentService::ParseMagnet(lonely), cancel.get_token()), first);
    ASSERT_TRUE(Follow([&] { return Torrents().Engine().find_torrent(HashesOf(lonely).get_best()).is_valid(); }));

    // Woken by the engine's removal before the first fetch's own clean-up runs.
    auto removal = Torrents().Expect(TorrentEngine::EventKind::Removed, fx.Key(), std::nullopt);
    // x.pe puts a peer's address into the magnet, so the second fetch can reach the seeder without
    // a tracker.
    const QString withPeer = lonely + QStringLiteral("&x.pe=127.0.0.2:%1").arg(seeder.Port());
    std::stop_source bound;
    // Ten seconds shorter than the 40-second wait below. A stuck second fetch is thus stopped
    // first and reports a failure, instead of still running when the wait gives up.
    QTimer::singleShot(30s, [bound]() mutable { bound.request_stop(); });
    auto second = std::make_shared<Outcome>();
    QByteArray meta;
    // The captures live in the lambda object and not in the coroutine's frame, so askAgain has to
    // stay alive until the coroutine has ended. Calling a temporary lambda here would leave the
    // references dangling.
    auto askAgain = [&]() -> QCoro::Task<> {
        co_await TorrentEngine::Wait(removal);
        // Confirms the overlap the test is about: the engine has removed the torrent, but the
        // first fetch has not finished yet.
        EXPECT_FALSE(first->Done);
        // Called with no suspension after the check above, so the second request arrives while the
        // first is still in its clean-up.
        QCoro::Task<QByteArray> fetch =
            Torrents().FetchMetadataAsync(withPeer, *TorrentService::ParseMagnet(withPeer), bound.get_token());
        try {
            meta = co_await std::move(fetch);
        } catch (...) {
            second->Failure = std::current_exception();
        }
        second->Done = true;
    };
    // Runs up to its wait for the removal before the next line asks for the cancel.
    auto chain = askAgain();
    cancel.request_stop();
    ASSERT_TRUE(WaitUntil([&] { return second->Done; }, 40s));
    EXPECT_TRUE(Cancelled(*first));
    EXPECT_FALSE(second->Failure);
    // Empty metadata is turned into an empty key first, because torrent_info would throw on it and
    // hide the plain comparison failure.
    EXPECT_EQ(meta.isEmpty() ? QString() : TorrentService::KeyOf(lt::torrent_info(lt::span<char const>(meta.constData(), meta.size()), lt::from_span).info_hashes()),
              fx.Key());
}

TEST_F(TorrentServiceTest, ACancelledMetadataFetchLeavesNothingBehindAndTheNextOneRuns)
{
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Folder("src"), "m.bin", {{"m.bin", 50'000}}, QString());
    seeder.Seed(fx);
    // No peer is known yet: the engine waits for metadata until the user gives up.
    const QString lonely = fx.Magnet();
    std::stop_source cancel;
    auto fetch = Torrents().FetchMetadataAsync(lonely, *TorrentService::ParseMagnet(lonely), cancel.get_token());
    const QString scratch = AppPaths::TorrentCacheDir() + "/metadata-" + fx.Key();
    ASSERT_TRUE(Follow([&] { return Torrents().Engine().find_torrent(HashesOf(lonely).get_best()).is_valid(); }));
    // Seen to exist while the fetch runs; without this, the check that it is gone afterwards would
    // also pass if the path were wrong.
    EXPECT_TRUE(QFileInfo::exists(scratch));
    cancel.request_stop();
    EXPECT_THROW(BlockOn(std::move(fetch)), OperationCanceled);
    EXPECT_FALSE(QFileInfo::exists(scratch));

    // Asked again at once, now with a peer: a fresh engine download, not "already in the list".
    const QString withPeer = lonely + QStringLiteral("&x.pe=127.0.0.2:%1").arg(seeder.Port());
    const QByteArray meta = FetchWithin(Torrents(), withPeer, std::chrono::seconds(30));
    EXPECT_EQ(TorrentService::KeyOf(lt::torrent_info(lt::span<char const>(meta.constData(), meta.size()),
                                                     lt::from_span)
                                        .info_hashes()),
              fx.Key());
    // After a successful fetch too, the engine must no longer hold the torrent, as it was added
    // just to obtain the metadata.
    EXPECT_FALSE(Torrents().Engine().find_torrent(HashesOf(lonely).get_best()).is_valid());
}

TEST_F(TorrentServiceTest, OutsideProjectMetadataFileIsTakenFromItsServerOrElseFromPeers)
{
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Folder("src"), "sdio.bin", {{"sdio.bin", 40'000}}, QString());
    const TorrentFixture other = MakeTorrent(Folder("other"), "other.bin", {{"other.bin", 1000}}, QString());
    FaultHttpServer project;
    Torrents().SetSdioServer(project.Base());
    enum class Answer { Ours, OtherHash, Missing, DeclaredTooLarge };
    // Atomic, so the route's handler can read the answer while the test switches it between
    // rounds.
    std::atomic<Answer> answer{Answer::Ours};
    project.Route("/downloads/sdio/SDIO_Update.torrent", [&](const RecordedRequest& r, FaultConnection& c) {
        switch (answer.load()) {
        case Answer::Ours: ServeBytes(r, c, fx.Bytes, {}); break;
        case Answer::OtherHash: ServeBytes(r, c, other.Bytes, {}); break;
        case Answer::Missing: c.SendHead(404, "Not Found", {{"Content-Length", "0"}}); break;
        case Answer::DeclaredTooLarge:
            // Declares one byte more than the limit but sends the right torrent, so the declared
            // length is the thing that is wrong. The connection is then closed, as the promised
            // bytes will not follow.
            c.SendHead(200, "OK", {{"Content-Length", QByteArray::number(TorrentService::MaxSdioMetadataBytes + 1)}});
            c.Send(fx.Bytes);
            c.CloseAfter();
            break;
        }
    });
    // The address is percent-encoded because it sits inside the magnet's query, where a raw "&" or
    // "#" would cut it off.
    const QString webSeed = "&ws=" + QString::fromLatin1(QUrl::toPercentEncoding(project.Url("/downloads/sdio/webseed")));

    // The server's file, with no peer anywhere: the engine is never asked.
    EXPECT_EQ(FetchWithin(Torrents(), fx.Magnet() + webSeed, std::chrono::seconds(20)), fx.Bytes);
    // Passes when no engine was started, and also when one exists but does not know this hash.
    EXPECT_FALSE(Torrents().EngineExists() &&
                 Torrents().Engine().find_torrent(HashesOf(fx.Magnet()).get_best()).is_valid());

    // Anything else from the server: the peers give the metadata instead.
    seeder.Seed(fx);
    const QString withPeer = fx.Magnet() + webSeed + QStringLiteral("&x.pe=127.0.0.2:%1").arg(seeder.Port());
    for (const Answer a : {Answer::OtherHash, Answer::Missing, Answer::DeclaredTooLarge}) {
        answer = a;
        // Counted before the fetch, so the check below shows that this round asked the server
        // exactly once: it was tried before the peers, and not again.
        const qsizetype asked = project.RequestsTo("/downloads/sdio/SDIO_Update.torrent").size();
        const QByteArray meta = FetchWithin(Torrents(), withPeer, std::chrono::seconds(30));
        const lt::torrent_info info(lt::span<char const>(meta.constData(), meta.size()), lt::from_span);
        EXPECT_EQ(TorrentService::KeyOf(info.info_hashes()), fx.Key()) << int(a);
        EXPECT_EQ(project.RequestsTo("/downloads/sdio/SDIO_Update.torrent").size(), asked + 1) << int(a);
    }
}

TEST(TorrentInterfaces, ListStartsWithAnyAndNamesEachInterfaceWithItsFirstAddress)
{
    const auto list = TorrentService::GetNetworkInterfaces();
    ASSERT_FALSE(list.isEmpty());
    EXPECT_EQ(list[0].first, QString());
    EXPECT_EQ(list[0].second, "Any interface (default)");
    EXPECT_EQ(TorrentService::ResolveBindAddress(list[0].first), std::nullopt);

    // Every interface with an IPv4 address but loopback, once, in the system's order.
    QStringList expected;
    ifaddrs* all = nullptr;
    ASSERT_EQ(::getifaddrs(&all), 0);
    // getifaddrs gives one entry per address, so an interface can come up several times; the name
    // check keeps its first place in the order. The address pointer may be null for an interface
    // without one and has to be tested before its family.
    for (ifaddrs* i = all; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK) &&
            !expected.contains(QString::fromLocal8Bit(i->ifa_name)))
            expected << QString::fromLocal8Bit(i->ifa_name);
    ::freeifaddrs(all);
    QStringList listed;
    // Starts at 1 to step over the "any" entry, which has no counterpart in the system's list.
    for (qsizetype i = 1; i < list.size(); ++i) listed << list[i].first;
    EXPECT_EQ(listed, expected);

    const QStringList states{"Down", "Testing", "Unknown", "Dormant", "NotPresent", "LowerLayerDown"};
    for (qsizetype i = 1; i < list.size(); ++i) {
        const auto& [value, label] = list[i];
        // The label's address is the one a bind to this interface uses.
        const auto address = TorrentService::ResolveBindAddress(value);
        ASSERT_TRUE(address) << value.toStdString();
        EXPECT_TRUE(label.startsWith(value + " (" + *address + ")")) << label.toStdString();
        // The 3 stands for the space and the two brackets around the address. A 4-character name
        // with an 8-character address gives 15, and what follows is either nothing or the state.
        const QString rest = label.mid(value.size() + 3 + address->size());
        if (!rest.isEmpty()) {
            // For a rest of " [Down]", mid(2) gives "Down]" and chopped(1) gives "Down", which
            // must be one of the known states.
            EXPECT_TRUE(rest.startsWith(" [") && states.contains(rest.mid(2).chopped(1))) << label.toStdString();
        }
        // The kernel's own view of the link. An interface it calls "up" must be listed without a
        // state after the address.
        QFile operstate("/sys/class/net/" + value + "/operstate");
        if (operstate.open(QIODevice::ReadOnly) && operstate.readAll().trimmed() == "up") {
            EXPECT_TRUE(rest.isEmpty());
        }
    }
}

TEST_F(TorrentServiceTest, RateLimitsCoverLanAndLoopbackPeers)
{
    // The session's rate limits belong to the global peer class; the engine
    // leaves local peers out of it unless the filter puts them back in.
    const lt::ip_filter filter = Torrents().Engine().get_peer_class_filter();
    // The filter returns a bit mask in which bit n stands for peer class n, so the class id has to
    // be shifted into place before it is compared.
    const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    // Covers loopback, the private ranges and link-local, for IPv4 and in part for IPv6. The
    // public addresses are there to show that the filter keeps ordinary peers under the limits as
    // well.
    for (const char* address : {"127.0.0.1", "127.1.2.3", "10.0.0.7", "172.16.4.4", "192.168.1.20", "169.254.9.9",
                                "8.8.8.8", "::1", "fe80::1", "2001:db8::1"})
        EXPECT_TRUE(filter.access(lt::make_address(address)) & global) << address;
}
