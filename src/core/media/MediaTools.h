#pragma once

// The outside video tools' home: the tests that decide from a link's text
// alone how the rest of the program treats it (MediaLinks.cpp); fetching,
// updating and running the tools (MediaToolsFetch.cpp, MediaToolsRun.cpp);
// and page probes (MediaProbe.cpp).
//
// Only the tools folder's own copies ever run, never a program on PATH.
// Everything here blocks: call it on a worker thread.

#include "core/model/AppSettings.h"
#include "core/model/DateTime.h"
#include "core/model/Errors.h"
#include "core/model/Records.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace re2 {
class RE2;
}

namespace Tarnfetch::Core {

class ChildProcess;
class HttpClient;

// (label, percent 0..100), called on the thread that carries the transfer.
using ToolProgress = std::function<void(const QString& label, int percent)>;

// Update stamps a worker hands to the UI thread, which sets and saves them.
struct ToolStamps {
    std::optional<DateTime> YtDlpCheckedUtc;
    std::optional<DateTime> ToolsLastUpdatedUtc;
};

// What one update pass did: the stamps it set, and the checks that failed.
struct ToolUpdate {
    ToolStamps Stamped;
    bool YtDlpFailed = false;
    bool ToolsFailed = false;
};

// What a page holds: one video.
struct MediaInfo {
    Text Title;
    Text Id;
    QList<qint32> Heights;  // distinct, positive, highest first
    double Duration = 0;
    bool CookiesSkipped = false;
};

// One video of a list.
struct PlaylistEntry {
    Text Id;
    QString Title;
    QString Url;
    double Duration = 0;
    qint32 Index = 0;
    bool Unavailable = false;
    bool Selected = true;
};

struct PlaylistInfo {
    Text Title;
    Text Id;
    QList<PlaylistEntry> Entries;
    bool CookiesSkipped = false;
    // Why yt-dlp stopped before the end of the list when it failed after
    // some entries: the list holds only part of the videos. None when read whole.
    Text Incomplete;
};

// (list title as known so far, a fresh batch the receiver owns).
using PlaylistBatch = std::function<void(const Text& listTitle, QList<PlaylistEntry> batch)>;

class MediaTools {
public:
    MediaTools() = delete;

    // ---- The tools: files, sources, fetching and updates ----

    // The tools folder's programs.
    static QString YtDlpPath();
    static QString FfmpegPath();
    static QString FfprobePath();
    static QString DenoPath();
    // Releases exist for this machine's architecture (x86-64, ARM64).
    static bool Supported();
    // yt-dlp, FFmpeg and Deno are all in the tools folder.
    static bool Installed();
    // The release host ("https://github.com" unless changed): https, or http
    // to a loopback address. Throws ArgumentError for anything else.
    static void SetToolSources(const QString& base);
    static QString ToolSources();

    // Fetches whatever is missing, under ToolsLock, through client; true when
    // something was fetched. Installed tools return at once, without the lock.
    static bool EnsureAsync(const HttpClient& client, const ToolProgress& progress, std::stop_token ct);
    // yt-dlp's own update once a day, FFmpeg and Deno every 30 days, each under
    // ToolsLock. known: the stamps as they stand; failed: when each check last
    // failed (a failed check waits a day; a "-U" that exits with another code
    // than 0 or outlasts UpdateLimitMs has failed). Failures are reported, not
    // thrown; only a cancellation is. Stateless: MediaToolUpkeep keeps the stamps.
    static ToolUpdate UpdateIfDueAsync(const HttpClient& client, const ToolStamps& known, std::stop_token ct,
                                       const ToolStamps& failed = {},
                                       const std::function<DateTime()>& utcNow = {});
    // Whether UpdateIfDueAsync would run each check now.
    static bool YtDlpUpdateDue(const ToolStamps& known, const ToolStamps& failed, const DateTime& now);
    static bool ToolsUpdateDue(const ToolStamps& known, const ToolStamps& failed, const DateTime& now);
    // A resumable download, checked against the release's published SHA-256
    // (read from checksumUrl) before it takes target's name; the file is made
    // executable only then. Up to 6 attempts while a failure may pass (5xx,
    // 408, 429, a transfer broken off after the answer began); a host that
    // refuses, cannot be talked to or sends no answer within the read time-out,
    // another status and a missing checksum fail at once. A mismatch is
    // fetched once more whole, against the checksum read again, and is then final.
    static void FetchAsync(const HttpClient& client, const QString& url, const QString& targetPath, const QString& label,
                           const ToolProgress& progress, std::stop_token ct, const QString& checksumUrl);
    // Fetches an archive (.zip or .tar.xz) and extracts the named files.
    static void FetchZipAsync(const HttpClient& client, const QString& url, const QStringList& fileNames, const QString& label,
                              const ToolProgress& progress, std::stop_token ct, const QString& checksumUrl);
    // The checksum of asset in a checksum file's text: lines "hash  name" (or
    // "hash *name") with the exact name; a file holding only a hash counts
    // when anyName. Lower-case hex, or none.
    static std::optional<QByteArray> ChecksumFor(const QByteArray& text, const QString& asset, bool anyName);

    // Time bounds, changed by tests: yt-dlp's self-update (90 s), one
    // subtitle request (120 s). A fetch's retry pauses use the client's
    // retry unit.
    static std::atomic<qint64> UpdateLimitMs;
    static std::atomic<qint64> SubtitleLimitMs;
    // Forgets the tool source and the feature cache (tests).
    static void ResetForTesting();

    // ---- Running the tools ----

    // Starts the tools folder's yt-dlp with "--ignore-config" first.
    static std::shared_ptr<ChildProcess> Start(const QStringList& arguments);
    // Whether this yt-dlp knows "--no-quiet" (older ones lose their output
    // lines with "--print" and need "--print-to-file").
    static bool YtDlpHasNoQuiet();
    static void AddRequestArgs(QStringList& arguments, const Text& cookieFile, const Text& userAgent,
                               const Text& referer, const Text& cookiesFromBrowser);
    // The text of the last "ERROR:" line, or none. yt-dlp's request to
    // report the issue is cut from the error texts here and below.
    static std::optional<QString> LastError(const QString& errorOutput);
    // The failure of a yt-dlp run that exited with code: the text of its
    // first "ERROR:" line (the cause; later ones follow from it), else "yt-dlp
    // was stopped." for a signal death, else "yt-dlp stopped with code {0}.".
    static IoError ToolFailure(const QString& errorOutput, int code);
    // Runs ffmpeg to completion; IoError "FFmpeg: ..." on failure.
    static void RunFfmpegAsync(const QStringList& arguments, std::stop_token ct);
    // The cookie file for name (0600 in the 0700 cookies folder); none for blank text.
    static std::optional<QString> WriteCookieFile(const QString& name, const Text& netscapeText);
    // Deletes cookie files that no download names (orphans of a crash).
    static void DeleteOrphanCookieFiles(const QStringList& keep);
    // Removes a media download's files. idShared: another download with the
    // same MediaId uses the same folder, so id matches are left alone; the
    // files that carry the download's own tag (MediaDownloader::WorkTag) go.
    static void DeleteFiles(const DownloadRecord& record, bool deleteFiles, bool permanently, bool idShared = false);
    // Names in folder (not below) that carry "[" + id + "]" literally.
    static QStringList FilesWithId(const QString& folder, const QString& id);
    static bool IsPartialName(const QString& name);

    // ---- Page probes ----

    static MediaInfo ProbeAsync(const QString& url, const Text& cookieFile, const Text& userAgent,
                                const Text& referer, std::stop_token ct, const Text& cookiesFromBrowser);
    static MediaInfo ExecuteProbeAsync(const QString& url, const Text& cookieFile, const Text& userAgent,
                                       const Text& referer, std::stop_token ct, const Text& cookiesFromBrowser);
    static PlaylistInfo ProbePlaylistAsync(const QString& url, const Text& cookieFile, const Text& userAgent,
                                           const Text& referer, const PlaylistBatch& batch, std::stop_token ct,
                                           const Text& cookiesFromBrowser);
    static PlaylistInfo ExecuteProbePlaylistAsync(const QString& url, const Text& cookieFile, const Text& userAgent,
                                                  const Text& referer, const PlaylistBatch& batch,
                                                  std::stop_token ct, const Text& cookiesFromBrowser);
    // "-J" output of one video to its answer. Throws JsonError or FormatError.
    static MediaInfo ParseMediaInfo(const QByteArray& json);
    // One line of a list; none when it is no usable entry. When the line is
    // an object and title or id are null, they are filled from it.
    static std::optional<PlaylistEntry> Entry(const QByteArray& jsonLine, int index, const QString& pageUrl,
                                              Text* listTitle = nullptr, Text* listId = nullptr);

    // Host names of video and audio services; a host belongs when it equals
    // an entry or ends with "." and the entry.
    static const QStringList& MediaSites();
    // Endings (with their dot) of media files, and of files that never are.
    static const QStringList& MediaExtensions();
    static const QStringList& NonMediaExtensions();

    // Matches the whole text of one video page link (ignoring case).
    static const re2::RE2& VideoPageRegex();

    // The lenient absolute-URI parse the tests below share: any scheme, and
    // absolute local paths as file URIs.
    static std::optional<QUrl> ParseAbsolute(const QString& text);

    static bool IsTwitterUrl(const QString& url);
    static bool IsTikTokUrl(const QString& url);
    static bool IsFacebookUrl(const QString& url);
    // Whether a failed yt-dlp run that used cookies deserves one run without them.
    static bool ShouldRetryWithoutCookies(const QString& error, const QString& url);
    // Mirror hosts of X become the X host; anything else comes back unchanged.
    static QString NormalizeMediaUrl(const QString& url);
    static bool HasMediaExtension(const QString& urlOrName);
    static bool HasNonMediaExtension(const QString& urlOrName);
    // The video tool handles the link.
    static bool IsMediaUrl(const QString& url);
    static bool IsYouTube(const QUrl& uri);
    // A direct Google Drive file download: always plain HTTP.
    static bool IsGoogleDriveFileStream(const QString& url);
    // The add dialog's choice whether one link goes to the video tool.
    static bool IsVideoOrAudio(const QString& url, const QString& fileName, bool knownMedia);
    static bool IsYouTubeChannel(const QUrl& uri);
    // The first value of key in the query, escapes decoded; nothing when none.
    static std::optional<QString> QueryValue(const QUrl& uri, const QString& key);
    static bool IsPlaylistUrl(const QString& url);
    // The add dialog reads the link as a list rather than one video.
    static bool IsPlaylistPage(const QString& url);
    // The YouTube video id the link carries; nothing when none.
    static std::optional<QString> PlaylistVideoId(const QString& url);
};

} // namespace Tarnfetch::Core
