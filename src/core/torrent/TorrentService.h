#pragma once

// The one BitTorrent engine of the process (libtorrent) and what the program
// does with it as a whole: settings, adding and removing torrents, magnet
// metadata, the extra tracker lists, the network interface and the IP filter.
//
// Threads: every member runs on the UI thread, and every await resumes there.
// libtorrent works on its own threads; one alert pump thread of ours takes
// its alerts, writes resume files and hands the rest to the UI thread.

#include "core/model/AppSettings.h"
#include "core/model/Records.h"
#include "core/torrent/TorrentDetails.h"
#include "core/torrent/TorrentHandleRef.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/settings_pack.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace Tarnfetch::Core {

class HttpClient;
class DownloadItem;
using TorrentHandlePtr = std::shared_ptr<TorrentHandleRef>;

// The settings of one torrent.
struct TorrentSettings {
    int MaxConnections = 150;
    bool Dht = true;
    bool PeerExchange = true;
    int DownloadLimit = 0;  // bytes per second, 0 unlimited
    int UploadLimit = 0;
};

// A parsed magnet link: its info-hashes, name, trackers, web seeds and size.
struct MagnetLink {
    lt::add_torrent_params Params;
    std::optional<qint64> Size;  // from the first "xl"
    QString KeyText() const;     // the info-hash key, upper-case hexadecimal
};

class TorrentService {
public:
    // Size caps for what comes from outside.
    static constexpr qint64 MaxRemoteTorrentBytes = 10'000'000;
    static constexpr qint64 MaxTrackerListBytes = 1 << 20;
    static constexpr qint64 MaxSdioMetadataBytes = 8'388'608;

    // Created on first use, kept until ShutdownAsync.
    static lt::session& Engine();
    static bool EngineExists();

    static QCoro::Task<> ApplySettingsAsync(const AppSettings* settings);
    static lt::settings_pack BuildSettings();
    static std::optional<QString> ResolveBindAddress(const Text& value);
    static TorrentSettings BuildTorrentSettings(const DownloadRecord* record);
    // A limit in KB/s as an engine rate in bytes per second; 0 is unlimited.
    static int RateFromKBps(qint64 kbps);

    static QCoro::Task<TorrentHandlePtr> AddAsync(DownloadRecord record);
    static QCoro::Task<> RemoveAsync(TorrentHandlePtr handle, bool deleteData);
    static QCoro::Task<> UpdateTorrentSettingsAsync(TorrentHandlePtr handle, DownloadRecord record);
    static QCoro::Task<> ApplySequentialPickerAsync(TorrentHandlePtr handle, bool sequential);
    static QCoro::Task<> ApplyCustomTrackersAsync(TorrentHandlePtr handle, const AppSettings* settings);
    static bool IsActive(EngineTorrentState state);

    // Magnet links.
    static std::optional<MagnetLink> ParseMagnet(const QString& link);
    static std::optional<MagnetLink> EnrichMagnet(const std::optional<MagnetLink>& magnet, const AppSettings* settings);
    static QCoro::Task<QByteArray> FetchMetadataAsync(QString link, MagnetLink magnet, std::stop_token token);
    static QCoro::Task<std::optional<QByteArray>> TryFetchSdioMetadataAsync(QString link, MagnetLink magnet,
                                                                           std::stop_token token);
    static bool HasSdioWebSeed(const QString& link);
    // The outside project's web server ("https://host"); empty matches nothing.
    static QString SdioServer;

    // Tracker lists.
    static QStringList ParseTrackerList(const Text& text);
    static QStringList GetActiveTrackers(const AppSettings* settings);
    static QCoro::Task<qint32> RefreshUrlTrackersAsync(AppSettings* settings, bool force);

    // (value, label) pairs, "Any interface (default)" first.
    static QList<std::pair<QString, QString>> GetNetworkInterfaces();

    // Stops every torrent (at most 8 s), saves resume data and the DHT state,
    // and ends the engine, waited off the UI thread. Never fails.
    static QCoro::Task<> ShutdownAsync();

    // The HTTP client for tracker lists and the outside project's metadata.
    static void UseHttpClient(const HttpClient& client);
    // Loopback and test runs: listen on a free port of address only, with DHT,
    // local discovery, port mapping and uTP off (none: the settings decide).
    // Set before the engine exists.
    static void SetLocalOnly(std::optional<QString> address);
    // The port the engine listens on (0 before it listens).
    static int ListenPort();
    // Asks the engine for fresh status of every torrent; the heartbeat calls it.
    static void PostUpdates();
    // Asks for the resume data of every torrent that changed since its last save.
    static void SaveAllResumeData();
    // Path of a torrent's resume file in the cache folder.
    static QString ResumeFilePath(const QString& key);
    // Sets the engine's IP filter from the loaded block list.
    static void ApplyIpFilter();
    // The handle of a torrent in the engine, by info-hash key; null when absent.
    static TorrentHandlePtr Find(const QString& key);

    // The info-hash key of a parsed torrent or magnet, upper-case hexadecimal.
    static QString KeyOf(const lt::info_hash_t& hashes);
    // Engine priority levels (0/1/2/4/5/6/7) to ours (0/1/2/4/8/16/32) and back.
    static qint32 FromEnginePriority(int level);
    static int ToEnginePriority(qint32 priority);

    // The details window's view of a torrent (TorrentDetails.cpp). The parts
    // asked for (TorrentDetails::Part flags) are gathered off the UI thread;
    // not active when the item has no usable handle.
    static QCoro::Task<TorrentDetails> DetailsAsync(std::shared_ptr<DownloadItem> item, int parts);
    static TorrentDetails GatherDetails(const lt::torrent_handle& handle, int parts);
    // Runs on the worker before each gather; tests hold a fetch in flight here.
    static std::function<void()>& BeforeGatherForTesting();
    // Adds an http, https or udp announce address with a host; false when the
    // address is not one, or the torrent is private, inactive or without metadata.
    static QCoro::Task<bool> AddTrackerAsync(std::shared_ptr<DownloadItem> item, QString url);
    static QCoro::Task<bool> ReannounceAsync(std::shared_ptr<DownloadItem> item);
    static bool IsTrackerAddress(const QString& text);
};

} // namespace Tarnfetch::Core
