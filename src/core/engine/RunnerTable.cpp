// The runner of each kind, as the program registers them, in claim order.

#include "core/engine/DownloadRunner.h"
#include "core/engine/http/HttpRunner.h"
#include "core/media/MediaRunner.h"
#include "core/model/Errors.h"
#include "core/torrent/TorrentRunner.h"

namespace Tarnfetch::Core {

RunnerTable::RunnerTable()
{
    m_rows.push_back({DownloadKind::Torrent, &TorrentRunner::Claims,
                      [](RunnerHost& host) { return std::make_unique<TorrentRunner>(host); }});
    m_rows.push_back({DownloadKind::Media, &MediaRunner::Claims,
                      [](RunnerHost& host) { return std::make_unique<MediaRunner>(host); }});
    m_rows.push_back({DownloadKind::Http, &HttpRunner::Claims,
                      [](RunnerHost& host) { return std::make_unique<HttpRunner>(host); }});
}

RunnerTable::Row& RunnerTable::RowOf(DownloadKind kind)
{
    for (Row& row : m_rows)
        if (row.Kind == kind) return row;
    // A kind of no claim: it takes no new link until one is set.
    return m_rows.emplace_back(Row{kind, {}, {}});
}

RunnerTable& RunnerTable::Set(DownloadKind kind, RunnerFactory factory)
{
    RowOf(kind).Factory = std::move(factory);
    return *this;
}

RunnerTable& RunnerTable::SetClaim(DownloadKind kind, RunnerClaim claim)
{
    RowOf(kind).Claim = std::move(claim);
    return *this;
}

const RunnerFactory& RunnerTable::Get(DownloadKind kind) const
{
    for (const Row& row : m_rows)
        if (row.Kind == kind && row.Factory) return row.Factory;
    throw InvalidOperationError(QStringLiteral("No runner for this kind of download."));
}

std::optional<DownloadKind> RunnerTable::KindOf(const ClaimQuery& query) const
{
    for (const Row& row : m_rows)
        if (row.Claim && row.Claim(query)) return row.Kind;
    return std::nullopt;
}

} // namespace Tarnfetch::Core
