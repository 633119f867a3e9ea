/*
 * Puts real BitTorrent peers on loopback for the tests. MakeTorrent writes pattern files and their
 * .torrent. A Seeder then serves or fetches them through its own libtorrent session, and Tracker
 * answers announces with the peer list that SetPeers last stored. TorrentServiceTest runs the
 * service under test beside them, and ExpectSameFiles computes the pattern again to judge what
 * arrived. The peer list is shared between the test and the announce handler, so both take its
 * mutex.
 */
#include "core/torrent/TorrentTestKit.h"

#include "core/torrent/IpFilter.h"

#include <QThread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tarnfetch::Testing {

using Core::TorrentService;

QString TorrentFixture::V1Hex() const
{
    const lt::sha1_hash& h = Info->info_hashes().v1;
    return QString::fromLatin1(QByteArray(h.data(), int(h.size())).toHex());
}

QString TorrentFixture::V2Hex() const
{
    const lt::sha256_hash& h = Info->info_hashes().v2;
    return QString::fromLatin1(QByteArray(h.data(), int(h.size())).toHex());
}

int ResumePieces(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray bytes = f.readAll();
    lt::error_code ec;
    // The overload with an error code reports a damaged or empty resume file through ec instead of
    // throwing, so it counts as 0 pieces. Otherwise the set bits are counted: 1, 1, 0, 1 gives 3.
    const lt::add_torrent_params p = lt::read_resume_data({bytes.constData(), bytes.size()}, ec);
    return ec ? 0 : int(p.have_pieces.count());
}

QString TorrentFixture::Magnet() const { return QString::fromStdString(lt::make_magnet_uri(*Info)); }

QByteArray TorrentFixture::Content(const FixtureFile& f) const
{
    // The path seeds the pattern, so files of equal size still differ, and the same FixtureFile
    // yields the same bytes again. ExpectSameFiles relies on that instead of keeping a copy.
    return PatternBytes(f.Size, quint32(qHash(f.Path)));
}

TorrentFixture MakeTorrent(const QString& root, const QString& top, const QList<FixtureFile>& files,
                           const QString& tracker, bool hybrid, int pieceSize)
{
    TorrentFixture fx;
    fx.Root = root;
    fx.Files = files;
    for (const FixtureFile& f : files) {
        const QString path = root + QLatin1Char('/') + f.Path;
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(fx.Content(f));
    }
    lt::file_storage fs;
    // Takes in all that lies under root/top, so the paths in files must begin with top, or they
    // are written to disk but left out of the torrent.
    lt::add_files(fs, QFile::encodeName(root + QLatin1Char('/') + top).toStdString());
    lt::create_torrent ct(fs, pieceSize, hybrid ? lt::create_flags_t{} : lt::create_torrent::v1_only);
    if (!tracker.isEmpty()) ct.add_tracker(tracker.toStdString());
    // Reads the files back from disk to hash them, so it must follow the loop above, where each
    // QFile is closed as it leaves scope. It is given root, not root/top, because the stored paths
    // already start with top.
    lt::set_piece_hashes(ct, QFile::encodeName(root).toStdString());
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    fx.Bytes = QByteArray(buf.data(), qsizetype(buf.size()));
    fx.TorrentPath = root + QLatin1Char('/') + top + QStringLiteral(".torrent");
    QFile t(fx.TorrentPath);
    EXPECT_TRUE(t.open(QIODevice::WriteOnly));
    t.write(fx.Bytes);
    // Parsed from the generated bytes, so the info-hashes in Info are those of the .torrent on
    // disk.
    fx.Info = std::make_shared<lt::torrent_info>(lt::span<char const>(buf.data(), long(buf.size())), lt::from_span);
    return fx;
}

Seeder::Seeder(const char* address)
    : m_address(QString::fromLatin1(address)), m_session(std::make_unique<lt::session>(LoopbackSettings(address)))
{
}

Seeder::~Seeder()
{
    // Abort without waiting for trackers.
    auto proxy = m_session->abort();
    // proxy is still held here, so destroying the session only starts its shut-down. The wait for
    // its threads comes when proxy goes out of scope at the end of the destructor.
    m_session.reset();
}

lt::torrent_handle Seeder::Seed(const TorrentFixture& fixture, int uploadLimit)
{
    lt::add_torrent_params atp;
    // The session gets its own copy, so one fixture can be given to several sessions that share no
    // torrent_info.
    atp.ti = std::make_shared<lt::torrent_info>(*fixture.Info);
    atp.save_path = QFile::encodeName(fixture.Root).toStdString();
    // Assigned, not or-ed in: this drops libtorrent's default flags, among them paused and
    // auto_managed, so seeding starts without waiting for the queue.
    atp.flags = lt::torrent_flags::seed_mode;
    atp.upload_limit = uploadLimit;
    return m_session->add_torrent(atp);
}

lt::torrent_handle Seeder::Leech(const TorrentFixture& fixture, const QString& folder)
{
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(*fixture.Info);
    atp.save_path = QFile::encodeName(folder).toStdString();
    return m_session->add_torrent(atp);
}

void Seeder::WatchIncoming()
{
    lt::settings_pack p;
    // LoopbackSettings sets the mask to 0, so no connection is reported before this call. The pack
    // holds just this one setting and leaves the others as they are.
    p.set_int(lt::settings_pack::alert_mask, int(static_cast<std::uint32_t>(lt::alert_category::peer)));
    m_session->apply_settings(p);
}

QStringList Seeder::Incoming()
{
    std::vector<lt::alert*> alerts;
    // The alerts belong to the session and last only until the next pop, so the addresses are
    // copied out into m_incoming. The list grows across calls and keeps duplicates.
    m_session->pop_alerts(&alerts);
    for (lt::alert* a : alerts)
        if (const auto* in = lt::alert_cast<lt::incoming_connection_alert>(a))
            m_incoming.append(QString::fromStdString(in->endpoint.address().to_string()));
    return m_incoming;
}

int FreePort(const char* address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t length = sizeof a;
    int port = 0;
    // The port in a is still 0, so bind lets the kernel pick a free one and getsockname reads it
    // back. A failure of either leaves the result 0. Nothing reserves the port once the socket is
    // closed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

int Seeder::Port() const
{
    // The session opens its listen socket in the background, so this polls for up to 500 x 10 ms,
    // about 5 seconds, and returns 0 if there is still no port.
    for (int i = 0; i < 500 && m_session->listen_port() == 0; ++i) QThread::msleep(10);
    return m_session->listen_port();
}

Tracker::Tracker(FaultHttpServer& server) : m_server(server), m_url(server.Url(QStringLiteral("/announce")))
{
    server.Route("/announce", [this](const RecordedRequest&, FaultConnection& c) {
        QByteArray body = "d8:intervali1800e12:min intervali1e5:peersl";
        {
            // Held just while the list is read, so a slow client cannot make SetPeers wait for the
            // sending.
            std::lock_guard lock(m_mutex);
            for (const auto& [ip, port] : m_peers) {
                const QByteArray a = ip.toLatin1();
                body += "d2:ip" + QByteArray::number(a.size()) + ':' + a + "4:porti" + QByteArray::number(port) + "ee";
            }
        }
        body += "ee";
        c.SendHead(200, "OK", {{"Content-Type", "text/plain"}, {"Content-Length", QByteArray::number(body.size())}});
        c.Send(body);
    });
}

void Tracker::SetPeers(const QList<std::pair<QString, int>>& peers)
{
    std::lock_guard lock(m_mutex);
    m_peers = peers;
}

int Tracker::Announces() const { return int(m_server.RequestsTo("/announce").size()); }

void TorrentServiceTest::SetUp()
{
    Core::EngineOptions options;
    options.TorrentLocalAddress = QStringLiteral("127.0.0.1");
    Context = Core::EngineContext::Make(std::move(options));
    Trackers = std::make_unique<Tracker>(Http);
}

void TorrentServiceTest::TearDown()
{
    Core::BlockOn(Torrents().ShutdownAsync());
}

bool TorrentServiceTest::Follow(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    return WaitUntil(
        [&] {
            // Asked again at each poll, so the status that pred looks at keeps being refreshed.
            Torrents().PostUpdates();
            return pred();
        },
        timeout);
}

void TorrentServiceTest::ExpectSameFiles(const TorrentFixture& fixture, const QString& folder)
{
    // The engine counts a piece as passed before its disk thread has written it: wait for the writes.
    for (const FixtureFile& f : fixture.Files) {
        const QString path = folder + QLatin1Char('/') + f.Path;
        const QString expected = Sha256Of(fixture.Content(f));
        // The result is dropped on purpose: after a timeout the check below fails with both hashes
        // and the file's path.
        WaitUntil([&] { return Sha256OfFile(path) == expected; });
        EXPECT_EQ(Sha256OfFile(path), expected) << f.Path.toStdString();
    }
}

} // namespace Tarnfetch::Testing
