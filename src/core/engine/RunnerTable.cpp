// The runner of each kind, as the program registers them.

#include "core/engine/DownloadRunner.h"
#include "core/engine/http/HttpRunner.h"
#include "core/media/MediaRunner.h"
#include "core/model/Errors.h"
#include "core/torrent/TorrentRunner.h"

namespace Tarnfetch::Core {

RunnerTable::RunnerTable()
{
    Set(DownloadKind::Http, [](RunnerHost& host) { return std::make_unique<HttpRunner>(host); });
    Set(DownloadKind::Media, [](RunnerHost& host) { return std::make_unique<MediaRunner>(host); });
    Set(DownloadKind::Torrent, [](RunnerHost& host) { return std::make_unique<TorrentRunner>(host); });
}

RunnerTable& RunnerTable::Set(DownloadKind kind, RunnerFactory factory)
{
    m_factories[kind] = std::move(factory);
    return *this;
}

const RunnerFactory& RunnerTable::Get(DownloadKind kind) const
{
    const auto it = m_factories.find(kind);
    if (it == m_factories.end() || !it->second)
        throw InvalidOperationError(QStringLiteral("No runner for this kind of download."));
    return it->second;
}

} // namespace Tarnfetch::Core
