#pragma once

// The BitTorrent engine (libtorrent) and what the program does with it as a
// whole: settings, adding and removing torrents, magnet
// metadata, the extra tracker lists, the network interface and the IP filter.
//
// Threads: every member runs on the UI thread, and every await resumes there.
// libtorrent works on its own threads; one alert pump thread of ours takes
// its alerts, writes resume files and hands the rest to the UI thread.

#include "core/engine/http/HttpClient.h"
#include "core/model/AppSettings.h"
#include "core/model/DateTime.h"
#include "core/model/Records.h"
#include "core/torrent/IpFilter.h"
#include "core/torrent/TorrentDetails.h"
#include "core/torrent/TorrentEngine.h"
#include "core/torrent/TorrentHandleRef.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/settings_pack.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace Tarnfetch::Core {

class DownloadItem;
class EngineContext;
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

// The one BitTorrent engine of an engine context, made on first use through
// Of and ended by ShutdownAsync (or, at the latest, with the manager whose
// torrent runner uses it). Its settings are handed in; it never reads the
// settings file.
class TorrentService : public std::enable_shared_from_this<TorrentService> {
public:
    // Size caps for what comes from outside.
    static constexpr qint64 MaxRemoteTorrentBytes = 10'000'000;
    static constexpr qint64 MaxTrackerListBytes = 1 << 20;
    static constexpr qint64 MaxSdioMetadataBytes = 8'388'608;

    // The service of an engine context, made on first use.
    static TorrentService& Of(EngineContext& engine);

    TorrentService(HttpClient client, std::function<DateTime()> utcNow, std::optional<QString> localOnly);
    ~TorrentService();
    TorrentService(const TorrentService&) = delete;
    TorrentService& operator=(const TorrentService&) = delete;

    // Created on first use, kept until ShutdownAsync.
    lt::session& Engine();
    bool EngineExists() const { return m_engine != nullptr; }

    QCoro::Task<> ApplySettingsAsync(const AppSettings& settings);
    lt::settings_pack BuildSettings() const;
    static std::optional<QString> ResolveBindAddress(const Text& value);
    static TorrentSettings BuildTorrentSettings(const DownloadRecord* record);
    // A limit in KB/s as an engine rate in bytes per second; 0 is unlimited.
    static int RateFromKBps(qint64 kbps);

    QCoro::Task<TorrentHandlePtr> AddAsync(DownloadRecord record);
    // partFile false: the engine's part file (named by the info-hash, so shared by
    // one torrent's copies in one folder) stays too.
    QCoro::Task<> RemoveAsync(TorrentHandlePtr handle, bool deleteData, bool partFile = true);
    // A torrent's metadata as the bytes of a .torrent file.
    static QByteArray MetadataFile(const lt::torrent_info& info, const std::vector<std::string>& trackers = {},
                                   const std::vector<int>& tiers = {});
    static QCoro::Task<> UpdateTorrentSettingsAsync(TorrentHandlePtr handle, DownloadRecord record);
    static QCoro::Task<> ApplySequentialPickerAsync(TorrentHandlePtr handle, bool sequential);
    // The extra trackers of settings (none: the settings handed in).
    QCoro::Task<> ApplyCustomTrackersAsync(TorrentHandlePtr handle, const AppSettings* settings);
    static bool IsActive(EngineTorrentState state);
    // Replaces the torrent in the engine by a new one made from its resume data, as
    // if the program had been restarted; returns the new engine handle. For a
    // paused torrent whose disk jobs have ended (after flush_cache).
    // change, when given, adjusts the parameters the torrent is added again with.
    QCoro::Task<lt::torrent_handle> RenewAsync(QString key, lt::torrent_handle old,
                                               std::function<void(lt::add_torrent_params&)> change = {});
    // The engine's renames that store a torrent's files under the top name to
    // instead of from (its single file, or its top folder).
    static std::map<lt::file_index_t, std::string> RenamesFor(const lt::torrent_info& info, const std::string& from,
                                                             const std::string& to);
    // Every info-hash key of hashes (v1, v2 or both).
    static QStringList KeysOf(const lt::info_hash_t& hashes);

    // Magnet links.
    static std::optional<MagnetLink> ParseMagnet(const QString& link);
    static std::optional<MagnetLink> EnrichMagnet(const std::optional<MagnetLink>& magnet, const AppSettings& settings);
    QCoro::Task<QByteArray> FetchMetadataAsync(QString link, MagnetLink magnet, std::stop_token token);
    QCoro::Task<std::optional<QByteArray>> TryFetchSdioMetadataAsync(QString link, MagnetLink magnet,
                                                                    std::stop_token token);
    bool HasSdioWebSeed(const QString& link) const;
    // The outside project's web server ("https://host"); empty (the default) matches nothing.
    void SetSdioServer(QString server) { m_sdioServer = std::move(server); }

    // Tracker lists.
    static QStringList ParseTrackerList(const Text& text);
    static QStringList GetActiveTrackers(const AppSettings& settings);
    // Fetches the tracker list address of settings into its cache (unless it is
    // less than a day old and force is false) and saves the settings; the
    // count of trackers.
    static QCoro::Task<qint32> FetchTrackerListAsync(HttpClient client, DateTime now, AppSettings* settings,
                                                     bool force);
    // The same with the service's client and clock; its own settings learn the new list too.
    QCoro::Task<qint32> RefreshUrlTrackersAsync(AppSettings* settings, bool force);

    // (value, label) pairs, "Any interface (default)" first.
    static QList<std::pair<QString, QString>> GetNetworkInterfaces();

    // Stops every torrent (at most 8 s), saves resume data and the DHT state,
    // and ends the engine, waited off the UI thread. Never fails.
    QCoro::Task<> ShutdownAsync();
    // Ends the engine at once, without saving; for an owner going away
    // without a shut-down. Never fails.
    void EndNow() noexcept;

    // Loopback and test runs: listen on a free port of address only, with DHT,
    // local discovery, port mapping and uTP off (none: the settings decide).
    // Set before the engine exists.
    void SetLocalOnly(std::optional<QString> address) { m_localOnly = std::move(address); }
    // The port the engine listens on (0 before it listens).
    int ListenPort() const { return m_listenPort.load(); }
    // Asks the engine for fresh status of every torrent; the heartbeat calls it.
    void PostUpdates();
    // Asks for the resume data of every torrent that changed since its last save.
    void SaveAllResumeData();
    // Path of a torrent's resume file in the cache folder.
    static QString ResumeFilePath(const QString& key);
    // Sets the engine's IP filter from the loaded block list.
    void ApplyIpFilter();
    // The block list the settings name.
    const IpFilter& BlockList() const { return m_ipFilter; }
    // The handle of a torrent in the engine, by info-hash key; null when absent.
    TorrentHandlePtr Find(const QString& key) const;

    // The info-hash key of a parsed torrent or magnet, upper-case hexadecimal.
    static QString KeyOf(const lt::info_hash_t& hashes);
    // Engine priority levels (0/1/2/4/5/6/7) to ours (0/1/2/4/8/16/32) and back.
    static qint32 FromEnginePriority(int level);
    static int ToEnginePriority(qint32 priority);

    // The details window's view of a torrent (TorrentDetails.cpp). The parts
    // asked for (TorrentDetails::Part flags) are gathered off the UI thread;
    // not active when the item has no usable handle.
    QCoro::Task<TorrentDetails> DetailsAsync(std::shared_ptr<DownloadItem> item, int parts);
    static TorrentDetails GatherDetails(const lt::torrent_handle& handle, int parts);
    // Runs on the worker before each gather; tests hold a fetch in flight here.
    void SetBeforeGatherForTesting(std::function<void()> hook) { m_beforeGather = std::move(hook); }
    // Adds an http, https or udp announce address with a host; false when the
    // address is not one, or the torrent is private, inactive or without metadata.
    static QCoro::Task<bool> AddTrackerAsync(std::shared_ptr<DownloadItem> item, QString url);
    static QCoro::Task<bool> ReannounceAsync(std::shared_ptr<DownloadItem> item);
    static bool IsTrackerAddress(const QString& text);

    // Inside the torrent code: a wait for the next event of this kind and key.
    // A bound fails the wait with a time-out; std::nullopt waits without one.
    std::shared_ptr<TorrentEngine::Waiter> Expect(TorrentEngine::EventKind kind, const QString& key,
                                                  std::optional<std::chrono::milliseconds> bound);
    // How long an awaited engine call may take (a storage move has no bound).
    std::chrono::milliseconds CallBound() const { return m_callBound; }
    void SetCallBoundForTesting(std::chrono::milliseconds bound) { m_callBound = bound; }

private:
    struct EngineBox;
    using Event = TorrentEngine::Event;
    using EventKind = TorrentEngine::EventKind;

    // The engine, for a coroutine that has awaited since it last used it.
    lt::session& LiveEngine();
    QString StableKey(const lt::info_hash_t& hashes) const;
    QString KeyOfParams(const lt::add_torrent_params& p) const;
    // The key a torrent in the engine was added under.
    QString KeyOfHandle(const lt::torrent_handle& h) const;
    // The key to file a torrent under: kept is the key its item has had since it was added.
    QString KeyFor(const lt::add_torrent_params& p, const Text& kept) const;
    void KeepV2Key(const lt::add_torrent_params& p, const QString& key);
    void ForgetV2Key(const QString& key);
    // An add whose wait failed: its torrent leaves the engine, now or as it arrives.
    void Abandon(const QString& key, const lt::info_hash_t& hashes);
    // Pump thread: copies what the UI thread needs out of each alert.
    void HandleAlert(lt::alert* a);
    void PumpLoop(std::stop_token stop, EngineBox* box);
    void Post(Event e);
    void Dispatch(Event e);
    void FireWaiters(EventKind kind, const QString& key, const Event& e);
    // Fails every open wait; what waits on them resumes from the event loop.
    void FailAllWaits();
    // Takes the engine out of the service (every wait failed, every handle
    // unusable); the engine ends when the returned proxy goes.
    std::shared_ptr<lt::session_proxy> DetachEngine();

    const HttpClient m_client;
    const std::function<DateTime()> m_utcNow;
    std::optional<QString> m_localOnly;
    QString m_sdioServer;
    std::chrono::milliseconds m_callBound{30'000};
    std::function<void()> m_beforeGather;

    // UI thread only, except m_listenPort and the v2 keys.
    std::unique_ptr<EngineBox> m_engine;
    AppSettings m_settings;
    qint64 m_downloadLimitBytes = 0;
    qint64 m_uploadLimitBytes = 0;
    std::atomic<int> m_listenPort{0};
    IpFilter m_ipFilter;
    IpFilter::Table m_appliedFilter;
    QString m_loggedFilterProblem;
    std::map<QString, std::weak_ptr<TorrentHandleRef>> m_handles;
    std::multimap<std::pair<int, QString>, std::shared_ptr<TorrentEngine::Waiter>> m_waiters;
    // Running metadata downloads by info-hash key (upper case, so keys compare ignoring case).
    std::map<QString, std::shared_ptr<TorrentEngine::Waiter>> m_pendingMetadata;
    // Torrents whose add was given up on (Abandon), until they are out of the engine.
    std::set<QString> m_abandoned;
    // Set while the engine shuts down: every wait ends at once and no new engine call starts.
    bool m_closing = false;
    // Coroutines suspended on a wait, or queued to resume from one.
    std::shared_ptr<int> m_parked = std::make_shared<int>(0);

    // Torrents added knowing only their v2 hash keep it as their key when the
    // metadata brings a v1 hash too. Read by the pump thread as well.
    mutable std::mutex m_v2KeysMutex;
    std::set<QString> m_v2Keys;
    // The key each torrent in the engine was added under (under the same lock).
    std::map<lt::torrent_handle, QString> m_keyOfHandle;
    // Torrents taken out of the engine only to be added again (RenewAsync): their
    // removal keeps the resume file, the v2 key and the handle. Read by the pump thread too.
    mutable std::mutex m_renewingMutex;
    std::set<QString> m_renewing;
    bool Renewing(const QString& key) const;
};

} // namespace Tarnfetch::Core
