/*
 * Pins down how MediaTools classifies, rewrites and takes apart links. The yes/no questions share
 * one table: a row holds a function pointer, an input and the expected answer, and the
 * parameterized test at the top runs once for each row, so a new case there needs no new test
 * body. Functions that return text, an optional value, a pattern or a list have their own tests
 * further down. No state passes between tests, so they can run in any order.
 */
#include "core/media/MediaTools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <ostream>
#include <re2/re2.h>

namespace Tarnfetch::Core {
namespace {

// Dereferences the parse result without a check, so pass only text that ParseAbsolute accepts as
// an absolute link.
QUrl U(const char* text) { return *MediaTools::ParseAbsolute(QString::fromUtf8(text)); }
QString S(const char* text) { return QString::fromUtf8(text); }

// One row of the predicate table. The text members point at string literals, which live as long as
// the program, so rows can be copied freely. Test is a plain function pointer: a static function
// that takes one QString fits, a member function or a capturing lambda does not.
struct BoolCase {
    const char* Name;
    bool (*Test)(const QString&);
    const char* Input;
    bool Expected;
};

// How a case shows in test listings and failures, instead of its raw bytes.
void PrintTo(const BoolCase& c, std::ostream* os)
{
    *os << c.Name << "(\"" << c.Input << "\") is " << (c.Expected ? "true" : "false");
}

// Empty on purpose: it ties the parameter type to the suite name that TEST_P and the instantiation
// below both use.
class MediaLinkPredicates : public ::testing::TestWithParam<BoolCase> {};

TEST_P(MediaLinkPredicates, AnswerAsExpected)
{
    const BoolCase& c = GetParam();
    // On a mismatch googletest prints the expression c.Test(...) and the two bools, which doesn't
    // tell which predicate ran, so the name and the input are added.
    EXPECT_EQ(c.Test(S(c.Input)), c.Expected) << c.Name << " " << c.Input;
}

// Near misses stand beside hits. notyoutube.com and box.com end in the letters of a matching host
// but have no dot before them, so a bare suffix comparison would wrongly accept them.
// googleusercontent.com fails by itself while doc-0.googleusercontent.com passes, so that rule
// needs a subdomain. For IsPlaylistPage, watch?v=abc&list=PL1 is a single video that happens to
// sit in a list, and only without v does the watch link count as the list.
const BoolCase kPredicateCases[] = {
    // A non-media ending wins over the site list; unlisted hosts count by ending; only http(s).
    {"IsMediaUrl", &MediaTools::IsMediaUrl, "https://www.youtube.com/files/archive.zip", false},
    {"IsMediaUrl", &MediaTools::IsMediaUrl, "https://cdn.example.org/v/clip.mp4", true},
    {"IsMediaUrl", &MediaTools::IsMediaUrl, "ftp://www.youtube.com/watch?v=abc", false},
    {"IsMediaUrl", &MediaTools::IsMediaUrl, "https://music.youtube.com/watch?v=abc", true},
    {"IsMediaUrl", &MediaTools::IsMediaUrl, "https://m.facebook.com/story", true},
    {"IsMediaUrl", &MediaTools::IsMediaUrl, "https://notyoutube.com/watch?v=abc", false},
    {"IsMediaUrl", &MediaTools::IsMediaUrl, "https://example.org/page", false},
    {"IsMediaUrl", &MediaTools::IsMediaUrl, "https://v.redd.it/abc", true},
    {"IsMediaUrl", &MediaTools::IsMediaUrl, "not a link", false},
    // The query never counts; escapes in the path are decoded; bare names are tested as they are.
    {"HasMediaExtension", &MediaTools::HasMediaExtension, "https://example.org/watch?v=a.mp4", false},
    {"HasMediaExtension", &MediaTools::HasMediaExtension, "https://example.org/clip%2Emp4", true},
    {"HasMediaExtension", &MediaTools::HasMediaExtension, "https://example.org/a.mp4#frag.zip", true},
    {"HasMediaExtension", &MediaTools::HasMediaExtension, "clip.MP4", true},
    {"HasMediaExtension", &MediaTools::HasMediaExtension, "   ", false},
    {"HasNonMediaExtension", &MediaTools::HasNonMediaExtension, "setup.EXE", true},
    {"HasNonMediaExtension", &MediaTools::HasNonMediaExtension, "https://example.org/dl?file=a.zip", false},
    {"HasNonMediaExtension", &MediaTools::HasNonMediaExtension, "https://example.org/notes.txt", true},
    // Twitter accepts any scheme; TikTok and Facebook only http(s).
    {"IsTwitterUrl", &MediaTools::IsTwitterUrl, "ftp://x.com/a", true},
    {"IsTwitterUrl", &MediaTools::IsTwitterUrl, "https://mobile.twitter.com/a/status/1", true},
    {"IsTwitterUrl", &MediaTools::IsTwitterUrl, "https://a.fxtwitter.com/a/status/1", true},
    {"IsTwitterUrl", &MediaTools::IsTwitterUrl, "https://fixvx.com/a/status/1", true},
    {"IsTwitterUrl", &MediaTools::IsTwitterUrl, "https://a.fixvx.com/a/status/1", false},
    {"IsTwitterUrl", &MediaTools::IsTwitterUrl, "https://box.com/a", false},
    {"IsTikTokUrl", &MediaTools::IsTikTokUrl, "https://vm.tiktok.com/ZM1", true},
    {"IsTikTokUrl", &MediaTools::IsTikTokUrl, "ftp://www.tiktok.com/@a/video/1", false},
    {"IsFacebookUrl", &MediaTools::IsFacebookUrl, "https://fb.watch/abc", true},
    {"IsFacebookUrl", &MediaTools::IsFacebookUrl, "https://web.facebook.com/watch?v=1", true},
    {"IsFacebookUrl", &MediaTools::IsFacebookUrl, "https://x.fb.watch/abc", false},
    {"IsFacebookUrl", &MediaTools::IsFacebookUrl, "ftp://facebook.com/a", false},
    // Direct Drive downloads are never media.
    {"IsGoogleDriveFileStream", &MediaTools::IsGoogleDriveFileStream,
     "https://drive.google.com/uc?id=1&export=download", true},
    {"IsGoogleDriveFileStream", &MediaTools::IsGoogleDriveFileStream,
     "https://drive.google.com/UC?id=1&EXPORT=DOWNLOAD", true},
    {"IsGoogleDriveFileStream", &MediaTools::IsGoogleDriveFileStream, "https://drive.google.com/uc?id=1", false},
    {"IsGoogleDriveFileStream", &MediaTools::IsGoogleDriveFileStream,
     "https://drive.google.com/file/d/1/view?export=download", false},
    {"IsGoogleDriveFileStream", &MediaTools::IsGoogleDriveFileStream, "https://drive.usercontent.google.com/x", true},
    {"IsGoogleDriveFileStream", &MediaTools::IsGoogleDriveFileStream, "https://doc-0.googleusercontent.com/x", true},
    {"IsGoogleDriveFileStream", &MediaTools::IsGoogleDriveFileStream, "https://googleusercontent.com/x", false},
    // Playlists: YouTube lists and channels; elsewhere a list segment followed by a slash.
    {"IsPlaylistUrl", &MediaTools::IsPlaylistUrl, "https://www.youtube.com/playlist?list=PL1", true},
    {"IsPlaylistUrl", &MediaTools::IsPlaylistUrl, "https://www.youtube.com/@someone/videos", true},
    {"IsPlaylistUrl", &MediaTools::IsPlaylistUrl, "https://www.youtube.com/c/name/", true},
    {"IsPlaylistUrl", &MediaTools::IsPlaylistUrl, "https://www.youtube.com/channel/abc/community", false},
    {"IsPlaylistUrl", &MediaTools::IsPlaylistUrl, "https://soundcloud.com/artist/sets", false},
    {"IsPlaylistUrl", &MediaTools::IsPlaylistUrl, "https://soundcloud.com/artist/Sets/best", true},
    {"IsPlaylistPage", &MediaTools::IsPlaylistPage, "https://www.youtube.com/watch?v=abc&list=PL1", false},
    {"IsPlaylistPage", &MediaTools::IsPlaylistPage, "https://www.youtube.com/watch?list=PL1", true},
    {"IsPlaylistPage", &MediaTools::IsPlaylistPage, "https://www.youtube.com/@someone/videos", true},
    {"IsPlaylistPage", &MediaTools::IsPlaylistPage, "https://youtu.be/abc?list=PL1", false},
    {"IsPlaylistPage", &MediaTools::IsPlaylistPage, "https://bandcamp.com/album", false},
    {"IsPlaylistPage", &MediaTools::IsPlaylistPage, "https://x.bandcamp.com/album/x/", true},
};

// ValuesIn copies the rows, and each one becomes a separate test that can be filtered and can fail
// without hiding the others.
INSTANTIATE_TEST_SUITE_P(Table, MediaLinkPredicates, ::testing::ValuesIn(kPredicateCases),
                         [](const ::testing::TestParamInfo<BoolCase>& info) {
                             // Many rows share a Name, and test names must be unique within a
                             // suite, so the index is appended: the first row becomes
                             // IsMediaUrl_0. Inserting a row in the middle therefore renames the
                             // tests after it. Names should stay within letters, digits and
                             // underscores, which is why the link is left out.
                             return std::string(info.param.Name) + "_" + std::to_string(info.index);
                         });

TEST(MediaLinks, NormalizeBringsMirrorsToTheXHostAndLeavesOthers)
{
    // Only the host is replaced; path, query and fragment come through unchanged.
    EXPECT_EQ(MediaTools::NormalizeMediaUrl(S("https://fxtwitter.com/user/status/123?s=20#top")),
              S("https://x.com/user/status/123?s=20#top"));
    // The subdomain goes with the mirror's host, but the port stays: d.vxtwitter.com:8443 becomes
    // x.com:8443.
    EXPECT_EQ(MediaTools::NormalizeMediaUrl(S("https://d.vxtwitter.com:8443/user/status/1")),
              S("https://x.com:8443/user/status/1"));
    EXPECT_EQ(MediaTools::NormalizeMediaUrl(S("https://fixvx.com/u/status/1")), S("https://x.com/u/status/1"));
    // Mirror 4 counts only as the exact host; X and Twitter stay as they are.
    const QString sub = S("https://a.fixvx.com/u/status/1");
    EXPECT_EQ(MediaTools::NormalizeMediaUrl(sub), sub);
    const QString tw = S("https://twitter.com/u/status/1");
    EXPECT_EQ(MediaTools::NormalizeMediaUrl(tw), tw);
    // QString compares null and empty as equal, so these two lines show that no text is made up
    // for either, not that null stays null.
    EXPECT_EQ(MediaTools::NormalizeMediaUrl(QString()), QString());
    EXPECT_EQ(MediaTools::NormalizeMediaUrl(S("")), S(""));
    EXPECT_EQ(MediaTools::NormalizeMediaUrl(S("no link")), S("no link"));
}

TEST(MediaLinks, RetryWithoutCookiesOnEmptyErrorsFacebookAndMarkers)
{
    // A page on neither Facebook nor any other special host, so in the checks that use it the
    // error text alone decides.
    const QString page = S("https://vimeo.com/1");
    // An empty error gives no clue to the cause, and it is enough for a retry.
    EXPECT_TRUE(MediaTools::ShouldRetryWithoutCookies(QString(), page));
    // For a Facebook page the wording of the error doesn't matter.
    EXPECT_TRUE(MediaTools::ShouldRetryWithoutCookies(S("anything"), S("https://www.facebook.com/x/videos/1")));
    // The counterpart to the other checks: an ordinary error on an ordinary page gives no retry,
    // so the function can't simply answer true.
    EXPECT_FALSE(MediaTools::ShouldRetryWithoutCookies(S("ERROR: Video unavailable"), page));
    // The mixed case is deliberate, as markers must match whatever their case, and "http error
    // 403: Forbidden" shows that text may follow a marker.
    for (const char* marker : {"COOKIE jar", "cannot parse data", "unable to extract title", "Please sign in",
                               "LOGIN required", "checkpoint", "http error 403: Forbidden", "HTTP Error 400"})
        EXPECT_TRUE(MediaTools::ShouldRetryWithoutCookies(S(marker), page)) << marker;
}

TEST(MediaLinks, QueryValueTakesTheFirstExactKeyDecoded)
{
    // Keys are case-sensitive, so V doesn't answer for v.
    EXPECT_EQ(MediaTools::QueryValue(U("https://e.org/p?V=abc"), S("v")), std::nullopt);
    EXPECT_EQ(MediaTools::QueryValue(U("https://e.org/p?v=a%20b&v=c"), S("v")), S("a b"));
    // The first v has an empty value and still wins over the later v=2. Callers can thus tell
    // "present but empty" from "absent", which is nullopt.
    const auto empty = MediaTools::QueryValue(U("https://e.org/p?x=1&v=&v=2"), S("v"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->isEmpty());
    // The query here is "?v=9"; the extra question mark must not become part of the key.
    EXPECT_EQ(MediaTools::QueryValue(U("https://e.org/p??v=9"), S("v")), S("9"));
    // "=v" is an empty key whose value is v, and "w" is a key without a value. Neither is the key
    // v, so a search for the bare letter would go wrong here.
    EXPECT_EQ(MediaTools::QueryValue(U("https://e.org/p?=v&w"), S("v")), std::nullopt);
}

TEST(MediaLinks, PlaylistVideoIdFromShortLinksAndWatchPages)
{
    // The id is the path of the short link without its closing slash.
    EXPECT_EQ(MediaTools::PlaylistVideoId(S("https://youtu.be/abc123/")), S("abc123"));
    EXPECT_EQ(MediaTools::PlaylistVideoId(S("https://YOUTU.BE/abc123?list=x")), S("abc123"));
    EXPECT_EQ(MediaTools::PlaylistVideoId(S("https://www.youtube.com/watch?v=xyz&list=PL")), S("xyz"));
    // A YouTube link can be valid and still name no video: with list but no v there is no id to
    // return.
    EXPECT_EQ(MediaTools::PlaylistVideoId(S("https://www.youtube.com/playlist?list=PL")), std::nullopt);
    EXPECT_EQ(MediaTools::PlaylistVideoId(S("https://vimeo.com/1")), std::nullopt);
    EXPECT_EQ(MediaTools::PlaylistVideoId(S("nothing")), std::nullopt);
}

TEST(MediaLinks, IsYouTubeLeavesOutTheEmbeddingHost)
{
    EXPECT_TRUE(MediaTools::IsYouTube(U("https://m.youtube.com/watch?v=1")));
    EXPECT_TRUE(MediaTools::IsYouTube(U("https://youtu.be/1")));
    EXPECT_FALSE(MediaTools::IsYouTube(U("https://www.youtube-nocookie.com/embed/1")));
    // The short host must match exactly, whereas youtube.com also accepts subdomains such as m.
    EXPECT_FALSE(MediaTools::IsYouTube(U("https://a.youtu.be/1")));
}

TEST(MediaLinks, VideoOrAudioDecision)
{
    const QString drive = S("https://drive.google.com/uc?id=1&export=download");
    // The last argument is a fallback hint. It is true in these first four checks to show that it
    // can't overrule a direct download, a magnet link in any case, a non-media file name or a
    // blank link.
    EXPECT_FALSE(MediaTools::IsVideoOrAudio(drive, QString(), true));
    EXPECT_FALSE(MediaTools::IsVideoOrAudio(S("MAGNET:?xt=urn:btih:abc"), QString(), true));
    EXPECT_FALSE(MediaTools::IsVideoOrAudio(S("https://example.org/get"), S("setup.exe"), true));
    EXPECT_FALSE(MediaTools::IsVideoOrAudio(S("  "), S("a.mp4"), true));
    // With the hint off, a media file name is enough for a yes, and two lines below a known site
    // is too.
    EXPECT_TRUE(MediaTools::IsVideoOrAudio(S("https://example.org/get"), S("song.flac"), false));
    // Link and file name say nothing here, so the hint decides; the last check of this group is
    // the same call with false and gives the opposite answer.
    EXPECT_TRUE(MediaTools::IsVideoOrAudio(S("https://example.org/get"), QString(), true));
    EXPECT_TRUE(MediaTools::IsVideoOrAudio(S("https://vimeo.com/12"), QString(), false));
    EXPECT_FALSE(MediaTools::IsVideoOrAudio(S("https://example.org/get"), QString(), false));

    // A local .torrent file is a torrent source, never a media link.
    QTemporaryDir dir;
    // Everything else points to media: the inner ending .mp4, the file name passed along and the
    // hint. The file really exists on disk while the question is asked, and it may be empty.
    const QString torrent = QDir(dir.path()).filePath(S("clip.mp4.torrent"));
    QFile f(torrent);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_FALSE(MediaTools::IsVideoOrAudio(torrent, S("clip.mp4"), true));
}

TEST(MediaLinks, VideoPageRegexMatchesWholeSingleVideoLinks)
{
    const auto matches = [](const char* text) {
        return re2::RE2::FullMatch(text, MediaTools::VideoPageRegex());
    };
    // The last entry holds a non-ASCII letter, which must pass as part of a link even though the
    // separators in the next list must not.
    for (const char* yes : {"https://www.youtube.com/shorts/abc", "http://m.youtube.com/watch?v=1",
                            "https://youtu.be/x", "https://vimeo.com/123456/abc",
                            "https://WWW.TikTok.com/@user.name/video/7", "https://www.instagram.com/reel/Cx",
                            "https://web.facebook.com/page/videos/123", "https://www.facebook.com/watch/?v=1",
                            "https://fb.watch/abc/", "https://youtu.be/vi\u1EC7t"})
        EXPECT_TRUE(matches(yes)) << yes;
    // The last four entries carry a no-break space, a vertical tab, a line separator and a
    // next-line character. RE2's \s covers none of them, so a pattern that relied on it alone
    // would take them as part of the link.
    for (const char* no : {"https://vimeo.com/channels/staff", "https://youtu.be/x then text",
                           "https://www.youtube.com/@someone", "https://music.youtube.com/watch?v=1",
                           "see https://youtu.be/x", "https://www.instagram.com/someone/",
                           "https://youtu.be/x\u00A0then", "https://youtu.be/x\v", "https://youtu.be/x\u2028",
                           "https://youtu.be/x\u0085"})
        EXPECT_FALSE(matches(no)) << no;
}

TEST(MediaLinks, ListsHaveTheirFixedSizes)
{
    // Adding or removing an entry fails here until the count is changed with it, which guards the
    // lists against accidental edits.
    EXPECT_EQ(MediaTools::MediaSites().size(), 47);
    EXPECT_EQ(MediaTools::MediaExtensions().size(), 29);
    EXPECT_EQ(MediaTools::NonMediaExtensions().size(), 49);
}

} // namespace
} // namespace Tarnfetch::Core
