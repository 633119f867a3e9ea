#pragma once

// Real BitTorrent peers for tests: fixtures made with libtorrent's torrent
// creator, plain libtorrent sessions that seed them on loopback addresses,
// and a tracker ("/announce" on FaultHttpServer) that hands out their
// addresses. Nothing leaves loopback: DHT, local discovery, port mapping
// and uTP are off everywhere.

#include "core/engine/BlockOn.h"
#include "core/engine/EngineContext.h"
#include "core/torrent/TorrentService.h"
#include "support/FaultHttpServer.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <mutex>
#include <vector>

namespace Tarnfetch::Testing {

inline lt::settings_pack LoopbackSettings(const char* address)
{
    lt::settings_pack p;
    p.set_str(lt::settings_pack::listen_interfaces, std::string(address) + ":0");
    p.set_str(lt::settings_pack::outgoing_interfaces, address);
    p.set_bool(lt::settings_pack::enable_dht, false);
    p.set_bool(lt::settings_pack::enable_lsd, false);
    p.set_bool(lt::settings_pack::enable_upnp, false);
    p.set_bool(lt::settings_pack::enable_natpmp, false);
    p.set_bool(lt::settings_pack::enable_incoming_utp, false);
    p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    p.set_int(lt::settings_pack::alert_mask, 0);
    return p;
}

struct FixtureFile {
    QString Path;  // inside the torrent, top folder included
    qint64 Size;
};

// Files with pattern content under root, and their .torrent.
struct TorrentFixture {
    QString Root;         // the folder that holds the torrent's top folder
    QString TorrentPath;  // the .torrent file
    QByteArray Bytes;     // its bytes
    std::shared_ptr<lt::torrent_info> Info;
    QList<FixtureFile> Files;
    QString Key() const { return Core::TorrentService::KeyOf(Info->info_hashes()); }
    // The info-hashes in lower-case hexadecimal, as links write them.
    QString V1Hex() const;
    QString V2Hex() const;
    QString Magnet() const;
    QByteArray Content(const FixtureFile& f) const;
};

// hybrid: v1 and v2 hashes with pad files; else v1 only.
TorrentFixture MakeTorrent(const QString& root, const QString& top, const QList<FixtureFile>& files,
                           const QString& tracker, bool hybrid = false, int pieceSize = 16 * 1024);

// A plain libtorrent session on one loopback address, seeding from disk.
class Seeder {
public:
    explicit Seeder(const char* address);
    ~Seeder();
    // Seeds fixture from its root (seed mode: no check); rate in bytes/s, 0 unlimited.
    lt::torrent_handle Seed(const TorrentFixture& fixture, int uploadLimit = 0);
    // Downloads fixture into folder (a third peer fetching from us).
    lt::torrent_handle Leech(const TorrentFixture& fixture, const QString& folder);
    QString Address() const { return m_address; }
    int Port() const;
    lt::session& Session() { return *m_session; }
    // Keeps the address of every connection a peer makes to this seeder from now on.
    void WatchIncoming();
    // The addresses those connections came from so far.
    QStringList Incoming();

private:
    QString m_address;
    std::unique_ptr<lt::session> m_session;
    QStringList m_incoming;
};

// Pieces a resume file says are on disk; 0 when there is no readable one.
int ResumePieces(const QString& path);

// A TCP port of address that nothing listens on.
int FreePort(const char* address);

// The tracker: every announce gets the peers listed now.
class Tracker {
public:
    explicit Tracker(FaultHttpServer& server);
    QString Url() const { return m_url; }
    void SetPeers(const QList<std::pair<QString, int>>& peers);
    int Announces() const;

private:
    FaultHttpServer& m_server;
    QString m_url;
    mutable std::mutex m_mutex;
    QList<std::pair<QString, int>> m_peers;
};

// Our service on 127.0.0.1, of an engine context of the test's own, shut down after each test.
class TorrentServiceTest : public TempHomeTest {
protected:
    void SetUp() override;
    void TearDown() override;
    Core::TorrentService& Torrents() { return Core::TorrentService::Of(*Context); }
    Core::TorrentHandlePtr Add(const Core::DownloadRecord& record) { return Core::BlockOn(Torrents().AddAsync(record)); }
    // Runs the event loop, asking the engine for fresh status, until pred holds.
    bool Follow(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void ExpectSameFiles(const TorrentFixture& fixture, const QString& folder);
    QString Folder(const QString& name) const { return Env.MakeDir(name); }

    FaultHttpServer Http;
    std::unique_ptr<Tracker> Trackers;
    std::shared_ptr<Core::EngineContext> Context;
};

} // namespace Tarnfetch::Testing
