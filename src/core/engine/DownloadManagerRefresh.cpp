// A new link for a stalled HTTP download: whether its partial data can stay,
// and taking the link over.

#include "core/engine/DownloadManager.h"

#include "core/engine/BlankText.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/engine/http/ProbeResult.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QFile>
#include <QFileInfo>

namespace Tarnfetch::Core {
// Decides whether a new link serves the same file as a partly finished HTTP download, and moves
// the download over to that link. The check changes nothing, so it can be asked beforehand; taking
// the link over asks it again before keeping the partial data, then rewrites the record under the
// item's lock, saves it and runs the queue.
bool DownloadManager::CanKeepHttpPartial(const DownloadItemPtr& item, const ProbeResult* probe) const
{
    if (!item || !probe) return false;
    const DownloadRecord& r = item->Record;
    if (r.Kind != DownloadKind::Http || r.Status == DownloadStatus::Completed || item->Running.load()) return false;
    // Saved offsets only make sense in a file of the same length: 1000 bytes against 1001 rules
    // the part out, and so does a size of 0 on both sides.
    if (!r.Resumable || !probe->Resumable || r.TotalSize <= 0 || r.TotalSize != probe->TotalSize) return false;
    if (IsBlank(r.FileName) || !r.Segments || r.Segments->isEmpty()) return false;
    try {
        if (!QFileInfo::exists(TemporaryStorage::PartPath(r))) return false;
    } catch (...) {
        // No part file can be named, so there is none to keep.
        return false;
    }
    const auto ours = StrongEntityTag(r.HttpETag);
    const auto theirs = StrongEntityTag(probe->ETag);
    // Two strong tags settle it alone: a1 against a2 means no, even when the dates agree.
    // Otherwise both dates must be there and match to the tick.
    if (ours && theirs) return ours->Text == theirs->Text;
    return r.HttpLastModifiedUtc && probe->LastModified
        && r.HttpLastModifiedUtc->UtcTicks() == probe->LastModified->UtcTicks();
}

void DownloadManager::ApplyRefreshedHttpLink(const DownloadItemPtr& item, const LinkRequest& link,
                                             const ProbeResult& probe, bool keepPartial)
{
    if (!item || item->Record.Kind != DownloadKind::Http || item->Running.load()
        || item->Status() == DownloadStatus::Completed)
        throw InvalidOperationError(L::T("This download cannot refresh its link right now."));
    if (keepPartial && !CanKeepHttpPartial(item, &probe))
        throw InvalidOperationError(L::T("The new link could not be verified as the same resumable file."));

    DownloadRecord& r = item->Record;
    {
        std::lock_guard guard(item->Lock);
        if (!keepPartial) {
            if (!IsBlank(r.FileName)) {
                try {
                    QFile::remove(TemporaryStorage::PartPath(r));
                } catch (...) {
                    // Best effort: the download starts again from nothing either way.
                }
            }
            r.Segments.reset();
            item->Downloaded.exchange(0);
        }
        r.Url = probe.FinalUrl.isEmpty() ? link.Url : Text(probe.FinalUrl);
        r.Referrer = TrimmedOrNull(link.Referrer);
        // Blank cookies leave the stored ones in place, whereas a blank user agent clears the
        // stored one.
        if (!IsBlank(link.Cookies)) r.Cookies = link.Cookies;
        r.UserAgent = IsBlank(link.UserAgent) ? Text() : link.UserAgent;
        probe.ApplyTo(r);
        // Comes after the probe is applied, so the segments are cut from the record as it now
        // stands. Without resume the list stays unset, and 0 connections count as 1.
        if (!keepPartial && r.Resumable)
            r.Segments = HttpDownloader::MakeSegments(r.TotalSize, std::max(1, r.Connections));
        if (IsBlank(r.FileName)) r.FileName = FileNames::ReserveUnique(r.Folder.value_or(QString()), probe.FileName);
        r.Error.reset();
        r.Status = DownloadStatus::Queued;
    }
    Save(item);
    Schedule();
}

} // namespace Tarnfetch::Core
