// Link recognition of MediaTools: pure functions of the link's text.

#include "core/media/MediaTools.h"

#include "core/model/LinkClassifier.h"

#include <re2/re2.h>

namespace Tarnfetch::Core {
namespace {

// Entries must be lower case and have no leading dot: HostIs compares case-sensitively against
// LowerHost's result and checks for the dot itself.
const QString kYouTube = QStringLiteral("youtube.com");
const QString kYouTubeShort = QStringLiteral("youtu.be");
const QString kYouTubeEmbed = QStringLiteral("youtube-nocookie.com");
const QString kFacebook = QStringLiteral("facebook.com");
const QString kFacebookWatch = QStringLiteral("fb.watch");
const QString kFacebookShort = QStringLiteral("fb.com");
const QString kTikTok = QStringLiteral("tiktok.com");
const QString kX = QStringLiteral("x.com");
const QString kTwitter = QStringLiteral("twitter.com");
const QString kDrive = QStringLiteral("drive.google.com");
const QString kDriveDownload = QStringLiteral("drive.usercontent.google.com");
const QString kUserContent = QStringLiteral("googleusercontent.com");

// Equal to the entry, or a subdomain of it.
bool HostIs(const QString& host, const QString& entry)
{
    return host == entry
        || (host.size() > entry.size() && host.endsWith(entry) && host[host.size() - entry.size() - 1] == u'.');
}

bool IsSubdomainOf(const QString& host, const QString& entry) { return host != entry && HostIs(host, entry); }

// The encoded form turns an international host name into its ASCII form, so it compares with the
// plain entries.
QString LowerHost(const QUrl& uri) { return uri.host(QUrl::FullyEncoded).toLower(); }

// The escaped absolute path; "/" when the link has a host and no path.
QString EscapedPath(const QUrl& uri)
{
    // The path stays escaped so that an encoded slash (%2F) does not act as a separator in the
    // path patterns.
    QString path = uri.path(QUrl::FullyEncoded);
    if (path.isEmpty() && !uri.host().isEmpty()) path = QStringLiteral("/");
    return path;
}

bool EndsWithAny(const QString& text, const QStringList& endings)
{
    for (const QString& e : endings)
        if (text.endsWith(e, Qt::CaseInsensitive)) return true;
    return false;
}

// The text an extension test looks at: a link's decoded path, or the text itself.
QString ExtensionSubject(const QString& s)
{
    // Taking the path alone drops query and fragment: a link to "/a.mp4?next=b.zip" is judged by
    // "/a.mp4", not by the ".zip" at its end.
    if (auto uri = MediaTools::ParseAbsolute(s)) return uri->path(QUrl::FullyDecoded);
    return s;
}

bool Matches(const re2::RE2& re, const QString& text, bool whole)
{
    // The StringPiece only points into these bytes, so the array must live until the match is
    // done.
    const QByteArray utf8 = text.toUtf8();
    const re2::StringPiece piece(utf8.constData(), static_cast<size_t>(utf8.size()));
    return whole ? re2::RE2::FullMatch(piece, re) : re2::RE2::PartialMatch(piece, re);
}

re2::RE2::Options IgnoreCase()
{
    re2::RE2::Options options;
    options.set_case_sensitive(false);
    return options;
}

// Compiled once, on first use. Matches "/@name", "/c/name/" and "/@name/videos", but not "/watch"
// or "/@name/about", because one of the four listed tabs is all that may follow the name.
const re2::RE2& ChannelPathRegex()
{
    static const re2::RE2 re(R"(^/(?:@[^/]+|(?:channel|user|c)/[^/]+)(?:/(?:videos|shorts|streams|playlists))?/?$)",
                             IgnoreCase());
    return re;
}

// Used as a partial match, so both slashes matter: "/album/12" passes, while "/album" with nothing
// after it and "/myalbum/12" do not.
const re2::RE2& PlaylistSegmentRegex()
{
    static const re2::RE2 re(R"(/(playlists?|albums?|sets|collections?|courses?)/)", IgnoreCase());
    return re;
}

} // namespace

const QStringList& MediaTools::MediaSites()
{
    // The mirror hosts are added so that IsMediaUrl accepts a mirror link before NormalizeMediaUrl
    // has rewritten it. The list is built once, on first use.
    static const QStringList sites = QStringList{
        kYouTube, kYouTubeShort, kYouTubeEmbed,
        kFacebook, kFacebookWatch, kFacebookShort,
        QStringLiteral("instagram.com"), kTikTok, kX, kTwitter,
        QStringLiteral("vimeo.com"), QStringLiteral("dailymotion.com"), QStringLiteral("twitch.tv"),
        QStringLiteral("bilibili.com"), QStringLiteral("soundcloud.com"),
        QStringLiteral("reddit.com"), QStringLiteral("redd.it"),
        QStringLiteral("zingmp3.vn"), QStringLiteral("nhaccuatui.com"),
        QStringLiteral("rumble.com"), QStringLiteral("odysee.com"),
        QStringLiteral("pinterest.com"), QStringLiteral("pin.it"), QStringLiteral("linkedin.com"),
        QStringLiteral("threads.net"), QStringLiteral("threads.com"), QStringLiteral("kick.com"),
        QStringLiteral("afreecatv.com"), QStringLiteral("sooplive.co.kr"), QStringLiteral("sooplive.com"),
        QStringLiteral("nicovideo.jp"), QStringLiteral("nico.ms"),
        QStringLiteral("bandcamp.com"), QStringLiteral("mixcloud.com"), QStringLiteral("spotify.com"),
        QStringLiteral("bbc.co.uk"), QStringLiteral("bbc.com"), QStringLiteral("cnn.com"),
        QStringLiteral("nbc.com"), QStringLiteral("nbcnews.com"), QStringLiteral("ted.com"),
        QStringLiteral("coursera.org"), QStringLiteral("udemy.com"),
    } + LinkClassifier::MirrorHosts();
    return sites;
}

const QStringList& MediaTools::MediaExtensions()
{
    // The last two entries are stream manifests rather than media files; they count because the
    // stream they describe is media.
    static const QStringList list = {
        QStringLiteral(".mp4"), QStringLiteral(".mkv"), QStringLiteral(".avi"), QStringLiteral(".mov"),
        QStringLiteral(".wmv"), QStringLiteral(".flv"), QStringLiteral(".webm"), QStringLiteral(".m4v"),
        QStringLiteral(".ts"), QStringLiteral(".m2ts"), QStringLiteral(".3gp"), QStringLiteral(".mpg"),
        QStringLiteral(".mpeg"), QStringLiteral(".vob"), QStringLiteral(".mp3"), QStringLiteral(".flac"),
        QStringLiteral(".wav"), QStringLiteral(".aac"), QStringLiteral(".m4a"), QStringLiteral(".ogg"),
        QStringLiteral(".wma"), QStringLiteral(".opus"), QStringLiteral(".aiff"), QStringLiteral(".alac"),
        QStringLiteral(".ape"), QStringLiteral(".mid"), QStringLiteral(".midi"), QStringLiteral(".m3u8"),
        QStringLiteral(".mpd"),
    };
    return list;
}

const QStringList& MediaTools::NonMediaExtensions()
{
    // Endings are compared with the tail of the text, so ".gz" covers "a.tar.gz" too.
    static const QStringList list = {
        QStringLiteral(".zip"), QStringLiteral(".rar"), QStringLiteral(".7z"), QStringLiteral(".tar"),
        QStringLiteral(".gz"), QStringLiteral(".bz2"), QStringLiteral(".xz"), QStringLiteral(".tgz"),
        QStringLiteral(".tbz2"), QStringLiteral(".z"), QStringLiteral(".7zip"), QStringLiteral(".cab"),
        QStringLiteral(".exe"), QStringLiteral(".msi"), QStringLiteral(".msix"), QStringLiteral(".msp"),
        QStringLiteral(".apk"), QStringLiteral(".xapk"), QStringLiteral(".appx"), QStringLiteral(".appxbundle"),
        QStringLiteral(".dmg"), QStringLiteral(".pkg"), QStringLiteral(".deb"), QStringLiteral(".rpm"),
        QStringLiteral(".bin"), QStringLiteral(".iso"), QStringLiteral(".img"), QStringLiteral(".vhd"),
        QStringLiteral(".vhdx"), QStringLiteral(".vmdk"), QStringLiteral(".esd"), QStringLiteral(".wim"),
        QStringLiteral(".msu"), QStringLiteral(".crx"), QStringLiteral(".xpi"), QStringLiteral(".pdf"),
        QStringLiteral(".epub"), QStringLiteral(".mobi"), QStringLiteral(".azw3"), QStringLiteral(".djvu"),
        QStringLiteral(".doc"), QStringLiteral(".docx"), QStringLiteral(".xls"), QStringLiteral(".xlsx"),
        QStringLiteral(".ppt"), QStringLiteral(".pptx"), QStringLiteral(".rtf"), QStringLiteral(".txt"),
        QStringLiteral(".torrent"),
    };
    return list;
}

// RE2's \S is ASCII only: the white space that ends a link is spelled out in
// full Unicode, so a no-break space or a vertical tab is not taken into it.
const re2::RE2& MediaTools::VideoPageRegex()
{
    // The group opened in the first piece closes in the last one, after every site's alternative.
    // The scheme therefore applies to each site, and so does the closing class that takes the rest
    // of the link up to white space. A new site belongs between those two pieces and starts with
    // "|".
    static const re2::RE2 re(
        R"(https?://(?:)"
        R"((?:www\.|m\.)?youtube\.com/(?:watch\?|shorts/|live/))"
        R"(|youtu\.be/)"
        R"(|(?:www\.|m\.|web\.)?facebook\.com/(?:.+/videos/|reel/|watch/?\?v=))"
        R"(|fb\.watch/)"
        R"(|(?:www\.)?tiktok\.com/@[^/]+/video/)"
        R"(|(?:www\.)?instagram\.com/(?:reel/|p/))"
        R"(|(?:www\.)?vimeo\.com/\d+)"
        R"()[^\t\n\x0B\f\r\x{85}\p{Z}]*)",
        IgnoreCase());
    return re;
}

std::optional<QUrl> MediaTools::ParseAbsolute(const QString& text) { return LinkClassifier::ParseAbsolute(text); }

bool MediaTools::IsTwitterUrl(const QString& url)
{
    const auto uri = ParseAbsolute(url);
    if (!uri) return false;
    const QString host = LowerHost(*uri);
    // Mirror hosts count as well, so a link answers true even before NormalizeMediaUrl has
    // replaced its host.
    return HostIs(host, kX) || HostIs(host, kTwitter) || LinkClassifier::IsMirrorHost(host);
}

bool MediaTools::IsTikTokUrl(const QString& url)
{
    const auto uri = LinkClassifier::ParseWebLink(url);
    return uri && HostIs(LowerHost(*uri), kTikTok);
}

bool MediaTools::IsFacebookUrl(const QString& url)
{
    const auto uri = LinkClassifier::ParseWebLink(url);
    if (!uri) return false;
    const QString host = LowerHost(*uri);
    // Subdomains count for the main host only: "m.facebook.com" passes, while the two short hosts
    // must match exactly.
    return HostIs(host, kFacebook) || host == kFacebookWatch || host == kFacebookShort;
}

bool MediaTools::ShouldRetryWithoutCookies(const QString& error, const QString& url)
{
    // With no error text there is no cause to judge by, so the run without cookies is worth
    // trying. For Facebook links it is tried whatever the error says.
    if (error.isEmpty()) return true;
    if (IsFacebookUrl(url)) return true;
    // Fragments of yt-dlp's error texts, found anywhere and in any case: "HTTP Error 403:
    // Forbidden" leads to a retry, "HTTP Error 404: Not Found" does not.
    static const char* const markers[] = {"Cannot parse data", "cookie", "Unable to extract", "Sign in",
                                          "login", "checkpoint", "HTTP Error 403", "HTTP Error 400"};
    for (const char* m : markers)
        if (error.contains(QLatin1StringView(m), Qt::CaseInsensitive)) return true;
    return false;
}

QString MediaTools::NormalizeMediaUrl(const QString& url) { return LinkClassifier::WithoutMirrorHost(url); }

bool MediaTools::HasMediaExtension(const QString& urlOrName)
{
    if (urlOrName.trimmed().isEmpty()) return false;
    return EndsWithAny(ExtensionSubject(urlOrName), MediaExtensions());
}

bool MediaTools::HasNonMediaExtension(const QString& urlOrName)
{
    if (urlOrName.trimmed().isEmpty()) return false;
    return EndsWithAny(ExtensionSubject(urlOrName), NonMediaExtensions());
}

bool MediaTools::IsMediaUrl(const QString& url)
{
    const auto uri = LinkClassifier::ParseWebLink(url);
    if (!uri) return false;
    // The order decides mixed cases: a ".zip" on a listed site is refused before the site is
    // looked at, and an ".mp4" on an unlisted host is accepted by its ending alone.
    if (HasNonMediaExtension(url)) return false;
    if (HasMediaExtension(url)) return true;
    const QString host = LowerHost(*uri);
    for (const QString& site : MediaSites())
        if (HostIs(host, site)) return true;
    return false;
}

// The embed host in kYouTubeEmbed is a media site but does not count here, so the playlist tests
// treat its links like those of any other site.
bool MediaTools::IsYouTube(const QUrl& uri)
{
    const QString host = LowerHost(uri);
    return HostIs(host, kYouTube) || host == kYouTubeShort;
}

bool MediaTools::IsGoogleDriveFileStream(const QString& url)
{
    const auto uri = LinkClassifier::ParseWebLink(url);
    if (!uri) return false;
    const QString host = LowerHost(*uri);
    // The bare kUserContent host is not enough; file content is expected on a subdomain of it.
    if (host == kDriveDownload || IsSubdomainOf(host, kUserContent)) return true;
    if (host != kDrive) return false;
    const QString path = EscapedPath(*uri);
    if (path.size() <= 2 || !path.startsWith(QLatin1StringView("/uc"), Qt::CaseInsensitive)) return false;
    // On the main Drive host both parts are needed: "/uc?export=download&id=1" is a file stream,
    // while "/uc?id=1" and "/file/d/1/view" are not.
    return uri->query(QUrl::FullyEncoded).contains(QLatin1StringView("export=download"), Qt::CaseInsensitive);
}

bool MediaTools::IsVideoOrAudio(const QString& url, const QString& fileName, bool knownMedia)
{
    // These refusals come before knownMedia is looked at, so a file name ending in ".zip" gives
    // false even for a link already known as media.
    if (url.trimmed().isEmpty() || LinkClassifier::IsTorrentSource(url) || IsGoogleDriveFileStream(url)
        || HasNonMediaExtension(url) || HasNonMediaExtension(fileName))
        return false;
    if (knownMedia || HasMediaExtension(url) || HasMediaExtension(fileName)) return true;
    return IsMediaUrl(url);
}

// Looks at the path alone, so "/@name" on any host would match; callers test IsYouTube first.
bool MediaTools::IsYouTubeChannel(const QUrl& uri) { return Matches(ChannelPathRegex(), EscapedPath(uri), true); }

std::optional<QString> MediaTools::QueryValue(const QUrl& uri, const QString& key)
{
    QString query = uri.query(QUrl::FullyEncoded);
    qsizetype skip = 0;
    while (skip < query.size() && query[skip] == u'?') ++skip;
    query.remove(0, skip);
    for (const QString& piece : query.split(u'&')) {
        const qsizetype eq = piece.indexOf(u'=');
        // The key is compared in its escaped form and with its case, and a piece with no "=" or
        // with nothing before it is passed over. The first match wins.
        if (eq > 0 && QStringView(piece).left(eq) == key) {
            // Decoding comes after the split, so an escaped "&" stays inside its value:
            // "list=a%26b" gives "a&b". The value runs from the first "=", so "v=a=b" gives "a=b",
            // and a "+" stays a plus sign.
            QString value = QUrl::fromPercentEncoding(piece.mid(eq + 1).toUtf8());
            if (value.isNull()) value = QStringLiteral("");
            return value;
        }
    }
    return std::nullopt;
}

bool MediaTools::IsPlaylistUrl(const QString& url)
{
    const auto uri = ParseAbsolute(url);
    if (!uri) return false;
    if (IsYouTube(*uri)) {
        const auto list = QueryValue(*uri, QStringLiteral("list"));
        // A video opened from within a list counts here: "/watch?v=a&list=b" gives true, although
        // IsPlaylistPage reads the same link as one video.
        return (list && !list->isEmpty()) || IsYouTubeChannel(*uri);
    }
    return Matches(PlaylistSegmentRegex(), EscapedPath(*uri), false);
}

bool MediaTools::IsPlaylistPage(const QString& url)
{
    const auto uri = ParseAbsolute(url);
    if (!uri) return false;
    if (!IsYouTube(*uri)) return IsPlaylistUrl(url);
    // Tested before the query, so a channel path is a list page whatever parameters follow it.
    if (IsYouTubeChannel(*uri)) return true;
    const auto v = QueryValue(*uri, QStringLiteral("v"));
    if (v && !v->isEmpty()) return false;
    // A short link names its video in the path, so a "list" parameter beside it does not turn it
    // into a list page.
    if (LowerHost(*uri) == kYouTubeShort) return false;
    const auto list = QueryValue(*uri, QStringLiteral("list"));
    return list && !list->isEmpty();
}

std::optional<QString> MediaTools::PlaylistVideoId(const QString& url)
{
    const auto uri = ParseAbsolute(url);
    if (!uri || !IsYouTube(*uri)) return std::nullopt;
    if (LowerHost(*uri) == kYouTubeShort) {
        // The id is the whole path without its outer slashes: for "/abc/" begin stops at 1 and end
        // at 4, giving "abc". It stays escaped, unlike the value QueryValue returns below.
        QString path = EscapedPath(*uri);
        qsizetype begin = 0, end = path.size();
        while (begin < end && path[begin] == u'/') ++begin;
        while (end > begin && path[end - 1] == u'/') --end;
        return path.mid(begin, end - begin);
    }
    return QueryValue(*uri, QStringLiteral("v"));
}

} // namespace Tarnfetch::Core
