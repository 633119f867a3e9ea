#pragma once

// The outside video tools' home: here, the tests that decide from a link's
// text alone how the rest of the program treats it.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace re2 {
class RE2;
}

namespace Tarnfetch::Core {

class MediaTools {
public:
    MediaTools() = delete;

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
