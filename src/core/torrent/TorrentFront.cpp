/*
 * Passes the windows' torrent calls on to the loaded torrent module, so that callers need neither
 * the module nor libtorrent. A few questions are settled here without the module: a tracker
 * state's name, a text that is no magnet link, and an item without a handle. The coroutines take
 * strings and shared pointers by value and move them on, so these survive a suspension. A manager
 * or settings object is passed by reference or pointer and has to outlive the awaited task.
 */
#include "core/torrent/TorrentFront.h"

#include "core/engine/DownloadManager.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/torrent/TorrentModule.h"

namespace Tarnfetch::Core {

// Gives fixed names that are not translated. The switch has no default, so compilers can warn when
// a new state is left out; a value outside the enum ends up as "NotContacted".
QString TrackerStateName(TrackerState state)
{
    switch (state) {
    case TrackerState::Updating: return QStringLiteral("Updating");
    case TrackerState::Working: return QStringLiteral("Working");
    case TrackerState::NotWorking: return QStringLiteral("NotWorking");
    case TrackerState::NotContacted: break;
    }
    return QStringLiteral("NotContacted");
}

std::optional<MagnetInfo> TorrentFront::ReadMagnet(const QString& link)
{
    // Anything else is no magnet link: the engine need not be loaded to say so.
    if (!link.startsWith(QLatin1StringView("magnet:?"), Qt::CaseInsensitive)) return std::nullopt;
    // Reached by any text with the right prefix, in upper or lower case; whether the rest is a
    // usable link is for the module to decide.
    return TorrentModule::Get().ReadMagnet(link);
}

// Stopping goes through the token, which is moved along with the link; the manager must stay alive
// until the task ends.
QCoro::Task<QByteArray> TorrentFront::FetchTorrentMetadataAsync(DownloadManager& manager, QString magnetLink,
                                                                std::stop_token token)
{
    co_return co_await TorrentModule::Get().FetchTorrentMetadataAsync(manager, std::move(magnetLink),
                                                                      std::move(token));
}

QCoro::Task<QByteArray> TorrentFront::FetchTorrentFileAsync(DownloadManager& manager, QUrl uri, QString referrer,
                                                            QString cookies, QString userAgent, std::stop_token token)
{
    co_return co_await TorrentModule::Get().FetchTorrentFileAsync(manager, std::move(uri), std::move(referrer),
                                                                  std::move(cookies), std::move(userAgent),
                                                                  std::move(token));
}

std::shared_ptr<const TorrentMeta> TorrentFront::LiveTorrentMeta(const DownloadItem& item)
{
    // Only the engine makes handles: without one it need not be loaded.
    return item.TorrentHandle ? TorrentModule::Get().LiveTorrentMeta(item) : nullptr;
}

// parts is the mask of TorrentDetails::Part that decides which lists get filled. The shared
// pointer keeps the item alive while the work runs.
QCoro::Task<TorrentDetails> TorrentFront::TorrentDetailsAsync(DownloadManager& manager,
                                                              std::shared_ptr<DownloadItem> item, int parts)
{
    co_return co_await TorrentModule::Get().TorrentDetailsAsync(manager, std::move(item), parts);
}

QCoro::Task<bool> TorrentFront::AddTrackerAsync(std::shared_ptr<DownloadItem> item, QString url)
{
    co_return co_await TorrentModule::Get().AddTrackerAsync(std::move(item), std::move(url));
}

QCoro::Task<bool> TorrentFront::ReannounceAsync(std::shared_ptr<DownloadItem> item)
{
    co_return co_await TorrentModule::Get().ReannounceAsync(std::move(item));
}

// A plain text check, yet it goes through TorrentModule::Get like the engine calls.
bool TorrentFront::IsTrackerAddress(const QString& text) { return TorrentModule::Get().IsTrackerAddress(text); }

QStringList TorrentFront::ParseTrackerList(const Text& text) { return TorrentModule::Get().ParseTrackerList(text); }

// settings is a raw pointer held across the wait: the caller keeps the object alive until the task
// has finished.
QCoro::Task<qint32> TorrentFront::RefreshUrlTrackersAsync(AppSettings* settings, bool force)
{
    co_return co_await TorrentModule::Get().RefreshUrlTrackersAsync(settings, force);
}

QList<std::pair<QString, QString>> TorrentFront::NetworkInterfaces()
{
    return TorrentModule::Get().NetworkInterfaces();
}

QString TorrentFront::BlockListProblem(DownloadManager& manager)
{
    // The module is given the manager's engine context, not the manager itself.
    return TorrentModule::Get().BlockListProblem(manager.Engine());
}

} // namespace Tarnfetch::Core
