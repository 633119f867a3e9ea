/*
 * Fills in a new media record from the request and the live settings, and turns a running item's
 * phase into the status and failure label shown for it. The phase, the direct mode flag and the
 * byte count are atomics read afresh on each call, so the answers follow the run without the
 * record being touched.
 */
#include "core/media/MediaRunnerBase.h"

#include "core/engine/BlankText.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Tarnfetch::Core {
namespace {

// Only a null string becomes a missing value; an empty one stays a value of its own.
Text OrNull(const QString& text)
{
    if (text.isNull()) return std::nullopt;
    return text;
}

} // namespace

QCoro::Task<DownloadRecord> MediaRunnerBase::CreateAsync(NewDownload download)
{
    DownloadRecord record = std::move(download.Record);
    const AppSettings& settings = Host().LiveSettings();
    record.Kind = DownloadKind::Media;
    // The page's title names the item until the run names its file: by the same rule.
    record.FileName = IsBlank(download.Request.Title) ? Text() : FileNames::Sanitize(*download.Request.Title);
    record.CustomFileName = IsBlank(download.FileName) ? Text() : FileNames::Sanitize(download.FileName);
    record.MediaQuality = download.MediaQuality.isEmpty() ? settings.MediaQuality : Text(download.MediaQuality);
    record.SubtitleLanguages = OrNull(download.SubtitleLanguages);
    record.IncludeAutomaticSubtitles = download.IncludeAutomaticSubtitles;
    // The cookie file for the video tool comes with the video tools.
    record.CookiesFromBrowser = settings.CookiesFromBrowser;
    co_return record;
}

bool MediaRunnerBase::Heartbeat(const DownloadItemPtr& item, qint64 now, qint64 frequency)
{
    item->SampleSpeed(now, frequency);
    if (!item->Running.load()) return false;
    // SampleSpeed has just run, so outside direct mode the tool's own figure replaces whatever
    // speed it left.
    if (!item->DirectMode.load()) item->Speed = item->ToolSpeed.load();
    const qint32 phase = item->Phase.load();
    // Merging counts as receiving even with no bytes counted; transferring needs at least one
    // byte, and until then the item shows as connecting.
    const bool receiving =
        phase == DownloadPhase::Merging || (phase == DownloadPhase::Transferring && item->Downloaded.load() > 0);
    SetStatusLocked(*item, receiving ? DownloadStatus::Downloading : DownloadStatus::Connecting);
    return true;
}

QString MediaRunnerBase::FailureTag(const DownloadItem& item) const
{
    const qint32 phase = item.Phase.load();
    const bool direct = item.DirectMode.load();
    // The file phases are tested first, so a failed move is labelled as a file problem in direct
    // mode too.
    if (phase == DownloadPhase::MovingFiles || phase == DownloadPhase::Finalizing) return L::T("Files");
    if (direct && phase == DownloadPhase::Transferring) return QStringLiteral("HTTP");
    if (phase == DownloadPhase::PreparingTools) return L::T("Video tools");
    if (direct && phase == DownloadPhase::Merging) return QStringLiteral("FFmpeg");
    return QStringLiteral("yt-dlp");
}

} // namespace Tarnfetch::Core
