#include "app/DefaultRunners.h"

#include "core/engine/http/HttpRunner.h"
#include "core/media/MediaRunner.h"
#include "core/torrent/TorrentRunner.h"

namespace Tarnfetch {

using namespace Core;

RunnerTable DefaultRunners()
{
    RunnerTable table;
    table.Set(DownloadKind::Torrent, [](RunnerHost& host) { return std::make_unique<TorrentRunner>(host); })
        .SetClaim(DownloadKind::Torrent, &TorrentRunner::Claims);
    table.Set(DownloadKind::Media, [](RunnerHost& host) { return std::make_unique<MediaRunner>(host); })
        .SetClaim(DownloadKind::Media, &MediaRunner::Claims);
    table.Set(DownloadKind::Http, [](RunnerHost& host) { return std::make_unique<HttpRunner>(host); })
        .SetClaim(DownloadKind::Http, &HttpRunner::Claims);
    return table;
}

} // namespace Tarnfetch
