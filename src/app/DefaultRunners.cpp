/*
 * Builds the table that gives each download kind a factory for its runner and a claim function.
 * The factories run only when a runner is wanted, so building the table creates none.
 */
#include "app/DefaultRunners.h"

#include "core/engine/http/HttpRunner.h"
#include "core/media/MediaRunner.h"
#include "core/torrent/DeferredTorrentRunner.h"

namespace Tarnfetch {

using namespace Core;

RunnerTable DefaultRunners()
{
    RunnerTable table;
    // The torrent engine is loaded when a torrent is first used.
    table.Set(DownloadKind::Torrent, [](RunnerHost& host) { return std::make_unique<DeferredTorrentRunner>(host); })
        .SetClaim(DownloadKind::Torrent, &DeferredTorrentRunner::Claims);
    // Must stay ahead of Http, whose claim would otherwise take video pages as plain web links.
    table.Set(DownloadKind::Media, [](RunnerHost& host) { return std::make_unique<MediaRunner>(host); })
        .SetClaim(DownloadKind::Media, &MediaRunner::Claims);
    table.Set(DownloadKind::Http, [](RunnerHost& host) { return std::make_unique<HttpRunner>(host); })
        .SetClaim(DownloadKind::Http, &HttpRunner::Claims);
    return table;
}

} // namespace Tarnfetch
