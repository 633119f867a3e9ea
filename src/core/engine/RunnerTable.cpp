// The runner table: each kind's claim and factory, in claim order.

#include "core/engine/DownloadRunner.h"
#include "core/model/Errors.h"

namespace Tarnfetch::Core {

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
