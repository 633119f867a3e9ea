/*
 * Copies a probe's findings into a download record, and parses stored entity tags, passing on only
 * strong ones.
 */
#include "core/engine/http/ProbeResult.h"

namespace Tarnfetch::Core {

void ProbeResult::ApplyTo(DownloadRecord& record) const
{
    record.TotalSize = TotalSize;
    // A total of -1 (unknown) or 0 (empty) makes this false even when the probe saw ranges work.
    record.Resumable = Resumable && TotalSize > 0;
    record.HttpETag = ETag;
    record.HttpLastModifiedUtc = LastModified;
}

std::optional<EntityTag> StrongEntityTag(const std::optional<QString>& tag)
{
    if (!tag) return std::nullopt;
    auto parsed = ParseEntityTag(tag->toLatin1());
    if (!parsed || parsed->Weak) return std::nullopt;
    return parsed;
}

} // namespace Tarnfetch::Core
