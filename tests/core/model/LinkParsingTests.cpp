/*
 * Table-driven tests for pulling download links out of free text, expanding bracket ranges such as
 * [1-3] into lists, and matching URLs against file extensions. Most tests loop over rows of input
 * and expected output, and stream the input into the failure message so that the broken row can be
 * told apart. Input that must be refused goes through FormatErrorOf, which turns the thrown error
 * into text to compare with the shared messages below. Parse builds on the same range syntax as
 * RangePattern, so a change to the pattern rules can break both groups.
 */
#include "core/model/Errors.h"
#include "core/model/LinkParsing.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace Tarnfetch::Core;
using Tarnfetch::Testing::TempHomeTest;

namespace {

// These messages are compared in full, so rewording one in the parser means rewording it here too.
const QString BadBrackets = "Use [first-last] with numbers or letters, for example [01-25] or [a-z].";
const QString BadNumbers = "Numeric ranges must ascend and fit in a 32-bit integer.";
const QString BadLetters = "Letter ranges must ascend and use one case (for example [a-z]).";
// The number in the text is fixed: the calls below that pass a limit of 1 or 0 expect these same
// words.
const QString TooMany = "A pattern can create at most 500 links.";

// The message of the FormatError that f throws, or "" when it throws none.
template <typename F>
QString FormatErrorOf(F&& f)
{
    // An exception of another type is not caught here, so it leaves the helper and gtest fails the
    // test.
    try {
        f();
    } catch (const FormatError& e) {
        return e.Message();
    }
    // A missing throw gives a null string, which differs from each expected message and so fails
    // the comparison.
    return {};
}

// Opening for writing is enough to create an empty file, and the destructor closes it. ASSERT_TRUE
// needs a void function and returns from this helper only, so the calling test goes on after a
// failure here.
void Touch(const QString& path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

} // namespace

TEST(LinkImportParse, FindsEachLinkOnceInOrder)
{
    const struct { QString text; QStringList links; } cases[] = {
        {QString(), {}},
        {"no links here", {}},
        {"http://a.test/1.zip  https://b.test/2.zip\r\nsee http://a.test/1.zip again",
         {"http://a.test/1.zip", "https://b.test/2.zip"}},
        {"HTTPS://A.test/x.bin and Http://a.test/x.bin", {"HTTPS://A.test/x.bin", "Http://a.test/x.bin"}},
        {"<a href=\"http://h.test/a?b=1&c=2\">x</a>", {"http://h.test/a?b=1&c=2"}},
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x",
         {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x"}},
        // Not http, https or magnet, or not a usable absolute link.
        {"ftp://h.test/a.zip file:///etc/passwd http://. http:///path http://bad host/", {"http://bad"}},
        // Characters a strict parse refuses but servers take.
        {"http://h.test/a{b}.zip http://h.test/50%.zip", {"http://h.test/a{b}.zip", "http://h.test/50%.zip"}},
        {"http://h.test/a|b^c`d\\e.zip http://h.test/%zz", {"http://h.test/a|b^c`d\\e.zip", "http://h.test/%zz"}},
        {QString::fromUtf8("tải về http://h.test/phim việt.mp4"), {"http://h.test/phim"}},
        {QString::fromUtf8("http://h.test/việt.mp4\u3000next"), {QString::fromUtf8("http://h.test/việt.mp4")}},
    };
    for (const auto& c : cases) EXPECT_EQ(LinkImport::Parse(c.text), c.links) << c.text.toStdString();
}

// Trimming comes before the search for duplicates: "a.zip," and "a.zip;" both become "a.zip",
// which leaves one link. A closing bracket goes only when it has no opener in the link, so
// "a_(b))." loses the dot and one bracket.
TEST(LinkImportParse, StripsQuotesAndTrailingPunctuation)
{
    const struct { QString text; QString link; } cases[] = {
        {"\"http://h.test/a.zip\"", "http://h.test/a.zip"},
        {"Get http://h.test/a.zip.", "http://h.test/a.zip"},
        {"http://h.test/a.zip, http://h.test/a.zip;", "http://h.test/a.zip"},
        {QString::fromUtf8("http://h.test/a.zip， 其他"), "http://h.test/a.zip"},
        {QString::fromUtf8("見て http://h.test/a.zip。"), "http://h.test/a.zip"},
        {"(see http://h.test/a.zip)", "http://h.test/a.zip"},
        {"(http://h.test/wiki/a_(b)).", "http://h.test/wiki/a_(b)"},
        {"http://h.test/files/(1).zip", "http://h.test/files/(1).zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(LinkImport::Parse(c.text), QStringList{c.link}) << c.text.toStdString();
}

// Closers and punctuation are removed in turns from the end. "x/a)!.)" loses the last bracket,
// then ".", "!" and the other bracket, which leaves "x/a". In "x/[a]}." the dot and the brace go,
// but "]" stays because its "[" is there.
TEST(LinkImportTrimPunctuation, DropsOnlyUnmatchedClosers)
{
    const struct { QString in; QString out; } cases[] = {
        {"", ""},
        {"...", ""},
        {"a.,;!", "a"},
        {QString::fromUtf8("a\u3002\uFF0C\uFF1B"), "a"},
        {"x/a_(b)).", "x/a_(b)"},
        {"x/(1).zip", "x/(1).zip"},
        {"x/a]", "x/a"},
        {"x/[a]}.", "x/[a]"},
        {"x/a)!.)", "x/a"},
        // The short set inside the loop has no full-width marks.
        {QString::fromUtf8("x/a\uFF0C)"), QString::fromUtf8("x/a\uFF0C")},
    };
    for (const auto& c : cases) EXPECT_EQ(LinkImport::TrimPunctuation(c.in), c.out) << c.in.toStdString();
}

TEST(LinkImportParse, ExpandsEachLinkPatternOnItsOwn)
{
    EXPECT_EQ(LinkImport::Parse("http://h.test/file[1-3].zip"),
              (QStringList{"http://h.test/file1.zip", "http://h.test/file2.zip", "http://h.test/file3.zip"}));
    // 300 + 300 links: the limit holds for each pattern, not for the text.
    const QStringList many = LinkImport::Parse("http://h.test/a[1-300].bin\nhttp://h.test/b[1-300].bin");
    EXPECT_EQ(many.size(), 600);
    // Numbers are padded with zeros to the width of the longer bound, here the three digits of
    // 300.
    EXPECT_EQ(many.front(), "http://h.test/a001.bin");
    EXPECT_EQ(many.back(), "http://h.test/b300.bin");

    // 0 to 500 is 501 values, one over the limit. The valid link on the first line does not help:
    // one bad pattern makes the whole parse throw.
    EXPECT_EQ(FormatErrorOf([] { LinkImport::Parse("ok http://h.test/a.zip\nhttp://h.test/f[0-500].zip"); }),
              TooMany);
    EXPECT_EQ(FormatErrorOf([] { LinkImport::Parse("http://h.test/f[x].zip"); }), BadBrackets);
}

class LinkImportLocal : public TempHomeTest {};

TEST_F(LinkImportLocal, TakesExistingTorrentFilesAsTheyAre)
{
    const QString dir = Env.MakeDir("torrents");
    const QString upper = dir + "/Show.TORRENT";
    const QString bracketed = dir + QString::fromUtf8("/Phim [2021] [x].torrent");
    Touch(upper);
    Touch(bracketed);
    // A directory with a matching name shows that the extension alone does not make a line a
    // torrent file.
    QDir().mkpath(dir + "/folder.torrent");
    // QFile::link takes the target first and the new name second. This link leads to a real file
    // and is accepted under its own name; the next one leads nowhere and is left out.
    ASSERT_TRUE(QFile::link(upper, dir + "/link.torrent"));
    ASSERT_TRUE(QFile::link(dir + "/gone.torrent", dir + "/dangling.torrent"));

    // The lines cover outer spaces, quotes, and a repeat of the first path that must add nothing.
    // The bracketed name would be refused as a pattern because of "[x]", so getting it back
    // unchanged shows that file paths skip range expansion.
    const QString text = "  " + upper + "  \n\"" + bracketed + "\"\n" + dir + "/missing.torrent\n" + dir
        + "/folder.torrent\n" + dir + "/link.torrent\n" + dir + "/dangling.torrent\n" + upper + "\n";
    EXPECT_EQ(LinkImport::Parse(text), (QStringList{upper, bracketed, dir + "/link.torrent"}));
}

// The rightmost range changes fastest, as in x1ya, x1yb, x2ya. Leading zeros count towards the
// width, so [007-8] gives 007 and 008. Brackets around an IPv6 host, with or without a user and
// password before it, are not a range and are copied as they stand.
TEST(RangePatternExpand, ProducesTheCartesianProductInOrder)
{
    const struct { QString pattern; QStringList links; } cases[] = {
        {"x[1-2]y[a-b]", {"x1ya", "x1yb", "x2ya", "x2yb"}},
        {"p[1-10]", {"p01", "p02", "p03", "p04", "p05", "p06", "p07", "p08", "p09", "p10"}},
        {"p[8-10]", {"p08", "p09", "p10"}},
        {"p[007-8]", {"p007", "p008"}},
        {"[A-C]", {"A", "B", "C"}},
        {"n[2147483646-2147483647]", {"n2147483646", "n2147483647"}},
        {"plain", {"plain"}},
        {QString::fromUtf8("chương[1-2]-[x-y].txt"),
         {QString::fromUtf8("chương1-x.txt"), QString::fromUtf8("chương1-y.txt"), QString::fromUtf8("chương2-x.txt"),
          QString::fromUtf8("chương2-y.txt")}},
        {"http://[::1]:8080/a.zip", {"http://[::1]:8080/a.zip"}},
        {"http://user:pw@[2001:db8::1]/f[1-2]", {"http://user:pw@[2001:db8::1]/f1", "http://user:pw@[2001:db8::1]/f2"}},
        {"http://[::ffff:127.0.0.1]/", {"http://[::ffff:127.0.0.1]/"}},
    };
    for (const auto& c : cases) EXPECT_EQ(RangePattern::Expand(c.pattern, 500), c.links) << c.pattern.toStdString();
    EXPECT_EQ(RangePattern::Expand("f[1-500].zip", 500).size(), 500);
}

// The kind of fault picks the message: letters in mixed case or falling order, numbers that fall
// or exceed 2147483647, brackets that do not pair or hold no range, then the link count. IPv6
// brackets are accepted only as the host of a link that starts the pattern. a[1-30]b[1-20] is
// refused for its product, 30 * 20 = 600, though each range alone is small.
TEST(RangePatternExpand, RejectsBadPatternsWithTheirMessage)
{
    const struct { QString pattern; QString message; } cases[] = {
        {"f[a-Z]", BadLetters},
        {"f[z-a]", BadLetters},
        {"f[5-3]", BadNumbers},
        {"f[99999999999-1]", BadNumbers},
        {"f[1-2147483648]", BadNumbers},
        {QString::fromUtf8("f[١-٣]"), BadNumbers}, // digits, but not ASCII ones
        {"f[1-3", BadBrackets},
        {"f1-3]", BadBrackets},
        {"f[x]", BadBrackets},
        {"f[[1-2]]", BadBrackets},
        {"f[]", BadBrackets},
        {"f[1-2][x]", BadBrackets},
        {"http://h.test/[::1]/a", BadBrackets},
        {"http://[::1/a", BadBrackets},
        {"http://[not-ipv6]/a", BadBrackets},
        {"x/http://[::1]/", BadBrackets},
        {QString("http://[::1") + QChar(0) + "x]/", BadBrackets},
        {"f[0-500].zip", TooMany},
        {"a[1-30]b[1-20]", TooMany},
        {"a[1-2147483647]b[1-2147483647]", TooMany},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatErrorOf([&] { RangePattern::Expand(c.pattern, 500); }), c.message) << c.pattern.toStdString();

    // The limit is inclusive: two links pass with a limit of 2 and fail with 1. With 0 even a
    // single link is too many.
    EXPECT_EQ(RangePattern::Expand("a[1-2]", 2).size(), 2);
    EXPECT_EQ(FormatErrorOf([] { RangePattern::Expand("a[1-2]", 1); }), TooMany);
    EXPECT_EQ(FormatErrorOf([] { RangePattern::Expand("a[1-1]", 0); }), TooMany);
}

// The product stays at 1 however many ranges there are, so the link limit does not bound the work.
// Copying the growing result once for each range would move about 40 billion characters here; the
// expansion has to stay close to linear.
TEST(RangePatternExpand, ManyOneValueRangesStayCheap)
{
    const QString pattern = QString("x[7-7]").repeated(200000);
    const QStringList links = RangePattern::Expand(pattern, 500);
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links.front(), QString("x7").repeated(200000));
}

TEST(RangePatternExpandLines, DeduplicatesIgnoringCaseAcrossLines)
{
    // Blank lines, and quotes with nothing between them, are skipped. "a[A-C]" gives aA, aB and
    // aC, but the first two equal Aa and Ab when case is ignored, so only aC is added and the
    // first spelling is kept.
    EXPECT_EQ(RangePattern::ExpandLines({"  ", QString(), "\"A[a-b]\"", "a[A-C]", "\"\""}),
              (QStringList{"Aa", "Ab", "aC"}));

    // Unlike LinkImport::Parse, the limit covers all lines together: 300 + 201 is 501 and throws,
    // 300 + 200 passes.
    EXPECT_EQ(FormatErrorOf([] { RangePattern::ExpandLines({"a[1-300]", "b[1-201]"}); }), TooMany);
    EXPECT_EQ(RangePattern::ExpandLines({"a[1-300]", "b[1-200]"}).size(), 500);

    // Lines without a range count towards the limit as well.
    QStringList plain;
    for (int i = 0; i < 501; ++i) plain.append(QString("link%1").arg(i));
    EXPECT_EQ(FormatErrorOf([&] { RangePattern::ExpandLines(plain); }), TooMany);
    plain.removeLast();
    EXPECT_EQ(RangePattern::ExpandLines(plain).size(), 500);
}

// A leading "." or "*." is dropped, letters become lower case and repeats are removed, so ".ZIP"
// and "zip" give one entry.
TEST(FileRecognitionParse, NormalisesEntries)
{
    const struct { QString text; QStringList extensions; } cases[] = {
        {".ZIP *.Tar.GZ;zip", {"zip", "tar.gz"}},
        {"", {}},
        {" ,; \t", {}},
        {"mp4,MKV;;  .webm\n*.m3u8", {"mp4", "mkv", "webm", "m3u8"}},
        {"a.b_c+d-e 7z", {"a.b_c+d-e", "7z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(FileRecognition::Parse(c.text), c.extensions) << c.text.toStdString();

    // Null and empty differ: a null text selects the built-in list, while the "" row above gives
    // no extensions at all.
    const QStringList defaults = FileRecognition::Parse(QString());
    EXPECT_EQ(defaults.size(), 78);
    EXPECT_EQ(defaults.front(), "zip");
    EXPECT_EQ(defaults.back(), "mpd");
    EXPECT_EQ(FileRecognition::Normalize(" .ZIP, rar;*.7z zip"), "zip rar 7z");
    // Detection switched off stays off when normalised again.
    const QString off = FileRecognition::Normalize(" ;, ");
    // A null QString also compares equal to "", so it needs its own check. If null came back here,
    // the next Parse would read it as the built-in list.
    EXPECT_FALSE(off.isNull());
    EXPECT_EQ(FileRecognition::Normalize(off), "");
}

// The message quotes the entry before it is normalised, so "*.EXE!" keeps its star and capitals.
// Signs such as "-", "+" and "_" may stand inside a part, as in the valid "a.b_c+d-e", but not at
// its start or end.
TEST(FileRecognitionParse, RejectsInvalidEntriesAsWritten)
{
    for (const QString& entry : QStringList{"exe!", "*.EXE!", "tar..gz", ".", "*.", "a-", QString::fromUtf8("việt"), "**.zip",
                                          "-zip", "zip+", "a._b", "_", QString::fromUtf8("zip\u00B2")}) {
        EXPECT_EQ(FormatErrorOf([&] { FileRecognition::Parse("zip " + entry + " rar"); }),
                  "Invalid file extension: " + entry + ". Example: zip, exe, tar.gz.")
            << entry.toStdString();
    }
}

// The query and fragment are ignored, and percent codes are decoded first, so "a%2Ezip" counts as
// "a.zip". Null extensions again mean the built-in list and "" matches nothing. Other schemes,
// white space in the link and a missing host give false rather than an error.
TEST(FileRecognitionMatchesUrl, TestsTheDecodedPathOnly)
{
    const struct { QString url; QString extensions; bool matches; } cases[] = {
        {"https://h.test/dl/setup.EXE?x=1#top", "exe", true},
        {"https://h.test/get?file=setup.exe", "exe", false},
        {"https://h.test/page#setup.exe", "exe", false},
        {"http://h.test/archive.tar.gz", "zip tar.gz", true},
        {"http://h.test/a%2Ezip", "zip", true},
        {"http://h.test/a.zip", QString(), true},
        {"http://h.test/a.zip", "", false},
        {"ftp://h.test/a.zip", "zip", false},
        {"magnet:?xt=urn:btih:x&dn=a.zip", "zip", false},
        {"http://h.test/a b.zip", "zip", false},
        {"http://h.test/a.zip\t", "zip", false},
        {" ", "zip", false},
        {QString(), "zip", false},
        {"h.test/a.zip", "zip", false},
        {"http:///a.zip", "zip", false},
        {"http://h.test/a|b{c}.zip", "zip", true},
        {"http://h.test/50%.zip", "zip", true},
        {"http://h.test/a^b`c\\d.zip", "zip", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileRecognition::MatchesUrl(c.url, c.extensions), c.matches) << c.url.toStdString();

    EXPECT_THROW(FileRecognition::MatchesUrl("http://h.test/a.zip", "zip!"), FormatError);
    // The link is judged before the extension list, so the same bad list that throws above gives
    // false here.
    EXPECT_FALSE(FileRecognition::MatchesUrl("not a link", "zip!"));
}
