// What the media code reads from yt-dlp and writes for FFmpeg: the "-J"
// plan, probe answers, list entries, the name helpers, the join's command
// line; the whole job's output lines through a stand-in yt-dlp; deletion.

#include "core/media/MediaTestKit.h"

#include "core/media/MediaDownloader.h"
#include "core/media/MediaToolUpkeep.h"
#include "core/media/MediaTools.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

// DisplayName takes out a numbered stream piece such as ".f137" when an extension follows it and a
// name stands before it. ".fx" has no number, ".f1.mp4" would lose its whole stem, and in "x.f12"
// the piece is itself the extension, so those stay as they are.
TEST(MediaNames, DisplayNameNumQuoted)
{
    const std::pair<QString, QString> names[] = {
        {"Title [abc].f137.mp4", "Title [abc].mp4"}, {"a.fx.mp4", "a.fx.mp4"}, {".f1.mp4", ".f1.mp4"},
        {"plain.mp4", "plain.mp4"}, {"x.f12", "x.f12"},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(MediaDownloader::DisplayName(in), out) << in.toStdString();

    // Num gives -1 for a size or speed that is not known, cuts the fraction off (250000.5 becomes
    // 250000) and clamps what does not fit in 64 bits. A real negative number passes through, so
    // -2 is not turned into -1.
    const std::pair<QString, qint64> nums[] = {{"NA", -1}, {QString(), -1}, {" 250000.5 ", 250000}, {"1e3", 1000},
                                               {"-2", -2}, {"nan", 0}, {"1e30", std::numeric_limits<qint64>::max()}};
    for (const auto& [in, out] : nums) EXPECT_EQ(MediaDownloader::Num(in), out) << in.toStdString();

    // The text runs from the first quote to the last one, so quotes inside a file name survive. A
    // single quote has no partner and gives no result.
    EXPECT_EQ(MediaDownloader::Quoted(R"([Merger] Merging formats into "a "b".mp4")"), QString("a \"b\".mp4"));
    EXPECT_EQ(MediaDownloader::Quoted(R"(no "quote)"), std::nullopt);
}

// NameStem builds "title [id]" within a budget counted in UTF-8 bytes, not characters. Either part
// may be missing; with neither, the stem is "download".
TEST(MediaNames, StemsKeepTheirBudgetAndTheIdsBrackets)
{
    const QString viet = QString::fromUtf8("Tiếng Việt ");  // 2- and 3-byte characters
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xAC");  // one 4-byte character, a surrogate pair
    struct Case {
        Text Title, Id;
        qsizetype Budget;
        QString Expected;  // empty: only the checks below
    };
    // Leading spaces and dots go from the title but not from the id, whose bracket already stands
    // before it. Characters a file name can't hold, and the direction override U+202E, become
    // underscores. In the case with two long parts, 97 bytes of title, 3 for the space and
    // brackets and 95 of id make exactly 195.
    const Case cases[] = {
        {QStringLiteral("Clip"), QStringLiteral("abc"), 195, "Clip [abc]"},
        {QStringLiteral(" .dot: a/b "), QStringLiteral(".dot"), 195, "dot_ a_b [.dot]"},
        {QStringLiteral("Song \u202E3pm.exe"), QStringLiteral("x\u202Ey"), 195, "Song _3pm.exe [x_y]"},
        {std::nullopt, QStringLiteral("abc"), 195, "[abc]"},
        {QStringLiteral("Clip"), std::nullopt, 195, "Clip"},
        {std::nullopt, std::nullopt, 195, "download"},
        // A long title keeps 150 bytes at most.
        {QString(300, u't'), QStringLiteral("abc"), 195, QString(150, u't') + " [abc]"},
        // A long id is cut inside its brackets and leaves the title half.
        {QString(230, u'n'), QString(230, u'n'), 195, QString(97, u'n') + " [" + QString(95, u'n') + "]"},
        {viet.repeated(40), QString(300, u'i'), 100, {}},
        {emoji.repeated(80), emoji.repeated(80), 101, {}},
    };
    // The exact result is compared only where a case gives one. The budget, the clean name and the
    // closing bracket are checked for each case, so the Vietnamese and emoji titles need no
    // hand-counted stem.
    for (const Case& c : cases) {
        const QString stem = MediaDownloader::NameStem(c.Title, c.Id, c.Budget);
        SCOPED_TRACE(stem.toStdString());
        if (!c.Expected.isEmpty()) EXPECT_EQ(stem, c.Expected);
        EXPECT_LE(stem.toUtf8().size(), c.Budget);
        // Sanitizing the finished name must change nothing, or the file on disk would have another
        // name than the one worked out here.
        EXPECT_EQ(FileNames::Sanitize(stem + ".mp4"), stem + ".mp4");
        EXPECT_FALSE(stem.contains(QChar(0xFFFD)));  // no character split
        if (c.Id) EXPECT_TRUE(stem.endsWith(u']'));
    }
}

TEST(MediaNames, LiteralTemplatesAndTags)
{
    // yt-dlp expands "~" and "$" in an output template as in a path, so the leading tilde and the
    // dollar are written as defaults of fields, which come out as the plain characters. A tilde at
    // the end is not expanded and stays, and a percent sign is doubled as templates need.
    EXPECT_EQ(MediaDownloader::LiteralTemplate("~a $HOME 5% ~"), "%(zev_tilde|~)sa %(zev_dollar|$)sHOME 5%% ~");
    DownloadRecord r;
    r.Id = QStringLiteral("0F3A-9c27b1d4e5");
    // The tag is the id in lower case without dashes, cut to eight characters. A shorter id such
    // as "p1" or "own1" is its own tag, which the tests further down rely on.
    EXPECT_EQ(MediaDownloader::WorkTag(r), "0f3a9c27");
    EXPECT_EQ(MediaDownloader::WithoutWorkTag("T [x].0f3a9c27.mp3", "0f3a9c27"), "T [x].mp3");
    // The tag is taken out only where it stands right before the extension. Here ".f1" comes
    // between them, so this is still a stream's piece and keeps its full name.
    EXPECT_EQ(MediaDownloader::WithoutWorkTag("T [x].0f3a9c27.f1.mp4", "0f3a9c27"), "T [x].0f3a9c27.f1.mp4");
    EXPECT_EQ(MediaDownloader::WithoutWorkTag("T [x].mp4", ""), "T [x].mp4");
}

TEST(MediaNames, CookieHeaderAndLinkExpiry)
{
    // yt-dlp's cookie text mixes cookies with their attributes, and a request may carry only the
    // name=value pairs. Path, Secure and HttpOnly go; a pair without a name goes too. When nothing
    // is left the result is null rather than an empty header.
    EXPECT_EQ(MediaDownloader::CookieHeader("a=1; Path=/; Secure; b=2; HttpOnly"), QString("a=1; b=2"));
    EXPECT_EQ(MediaDownloader::CookieHeader("Path=/; Secure"), std::nullopt);
    EXPECT_EQ(MediaDownloader::CookieHeader("  "), std::nullopt);
    EXPECT_EQ(MediaDownloader::CookieHeader("=x; c=3"), QString("c=3"));

    // The "expire" parameter counts Unix seconds, so 1700000000 becomes 1700000000000
    // milliseconds. The name is matched by case, zero counts as no expiry, and a link without
    // scheme and host gives none.
    const auto at = MediaDownloader::LinkExpiry("https://h/v?a=1&expire=1700000000&b");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->ToUnixMilliseconds(), 1'700'000'000'000);
    EXPECT_EQ(MediaDownloader::LinkExpiry("https://h/v?expire=0"), std::nullopt);
    EXPECT_EQ(MediaDownloader::LinkExpiry("https://h/v?Expire=5"), std::nullopt);
    EXPECT_EQ(MediaDownloader::LinkExpiry("relative?expire=5"), std::nullopt);
}

// JoinArgs maps the video first whichever input holds it: with the audio given first, the video is
// "1:v:0" and still precedes "0:a:0". The output gets "+faststart", which moves the index to the
// front of the file, for .mp4 and .m4a but not for .mkv.
TEST(MediaJoin, MapsFollowTheStreamKinds)
{
    MediaStream v, a, av;
    v.Kind = QStringLiteral("video");
    a.Kind = QStringLiteral("audio");
    av.Kind = QStringLiteral("av");
    const QStringList head{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    const QStringList twoVideoFirst = MediaDownloader::JoinArgs({v, a}, {"v", "a"}, "/w/o.temp.mp4");
    EXPECT_EQ(twoVideoFirst, head + QStringList({"-i", "v", "-i", "a", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy",
                                                 "-movflags", "+faststart", "/w/o.temp.mp4"}));
    const QStringList twoAudioFirst = MediaDownloader::JoinArgs({a, v}, {"a", "v"}, "/w/o.temp.mkv");
    EXPECT_EQ(twoAudioFirst,
              head + QStringList({"-i", "a", "-i", "v", "-map", "1:v:0", "-map", "0:a:0", "-c", "copy", "/w/o.temp.mkv"}));
    // With one input there is nothing to pick, so "-map 0" takes its streams whole and "-dn"
    // leaves out data streams, which the output container may refuse.
    const QStringList one = MediaDownloader::JoinArgs({a}, {"a"}, "/w/o.temp.m4a");
    EXPECT_EQ(one, head + QStringList({"-i", "a", "-map", "0", "-dn", "-c", "copy", "-movflags", "+faststart",
                                       "/w/o.temp.m4a"}));
}

// Heights come out without duplicates, tallest first. The 480 entry is dropped because its vcodec
// is "none", the text "360" and the zero because they are no usable height, while 1080 counts
// although it names no codec.
TEST(MediaProbeJson, HeightsAndFailures)
{
    const MediaInfo info = MediaTools::ParseMediaInfo(R"({"title":"T","id":"x","duration":12.5,"formats":[
        {"height":720,"vcodec":"avc1"},{"height":1080},{"height":720},{"height":480,"vcodec":"none"},
        {"height":"360"},{"vcodec":"vp9"},{"height":0}],"title":"Later"})");
    EXPECT_EQ(info.Title, "Later");  // a later duplicate wins
    EXPECT_EQ(info.Id, "x");
    EXPECT_EQ(info.Duration, 12.5);
    EXPECT_EQ(info.Heights, (QList<qint32>{1080, 720}));
    // A height that is text is skipped, but a number with a fraction is an error. Text that is not
    // JSON at all throws another type, so callers can tell the two apart.
    EXPECT_THROW(MediaTools::ParseMediaInfo(R"({"formats":[{"height":720.5}]})"), FormatError);
    EXPECT_THROW(MediaTools::ParseMediaInfo("not json"), JsonError);
    // Fields of the wrong type read as missing: a numeric id gives no id and does not fail the
    // whole answer.
    EXPECT_EQ(MediaTools::ParseMediaInfo(R"({"id":5,"duration":"9"})").Id, std::nullopt);
}

// Entry turns one line of a flat list into a row, or into nothing when no usable address can be
// made from it. A broken line is passed over in the same way, so it can't stop the rest of the
// list.
TEST(MediaProbeJson, ListEntries)
{
    struct Case {
        const char* Line;
        const char* Page;
        std::optional<QString> Url;
        QString Title;
        bool Unavailable;
    };
    // A bare id becomes a watch address only on a YouTube page. "/v/1" is resolved against the
    // page's host, but "v/1" is refused. "webpage_url" wins over "url". A missing or empty title
    // falls back to the id, then to the address. A private title or a "premium_only" availability
    // marks the entry as unavailable.
    const Case cases[] = {
        {R"({"id":"abc","title":"One"})", "https://www.youtube.com/playlist?list=PL1",
         QString("https://www.youtube.com/watch?v=abc"), "One", false},
        {R"({"id":"abc"})", "https://example.org/list", std::nullopt, "", false},
        {R"({"url":"/v/1","title":""})", "https://example.org/list/", QString("https://example.org/v/1"),
         "https://example.org/v/1", false},
        {R"({"url":"v/1"})", "https://example.org/list", std::nullopt, "", false},
        {R"({"id":"p","url":"https://e/p","title":"[Private video]"})", "https://e/", QString("https://e/p"),
         "[Private video]", true},
        {R"({"id":"q","webpage_url":"https://e/q","url":"https://e/other","availability":"premium_only"})",
         "https://e/", QString("https://e/q"), "q", true},
        {R"(["not an object"])", "https://e/", std::nullopt, "", false},
        {R"({broken)", "https://e/", std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        const auto e = MediaTools::Entry(c.Line, 3, c.Page);
        ASSERT_EQ(e.has_value(), c.Url.has_value()) << c.Line;
        if (!e) continue;
        EXPECT_EQ(e->Url, *c.Url) << c.Line;
        EXPECT_EQ(e->Title, c.Title) << c.Line;
        EXPECT_EQ(e->Unavailable, c.Unavailable) << c.Line;
        // What can't be downloaded starts unselected; the other entries start selected.
        EXPECT_EQ(e->Selected, !c.Unavailable);
        EXPECT_EQ(e->Index, 3);
    }
    // The last two arguments are optional outputs that receive the list's own name and id, not
    // those of the entry.
    Text title, id;
    MediaTools::Entry(R"({"playlist":"P","playlist_id":"L","id":"a","url":"https://e/a"})", 1, "https://e/", &title, &id);
    EXPECT_EQ(title, "P");
    EXPECT_EQ(id, "L");
}

class MediaPlanTest : public MediaToolsTest {
protected:
    // The record's id "p1" is short enough to be its own tag, which is why the stream names
    // expected below carry ".p1".
    std::optional<MediaDownloader::DirectPlan> Plan(const QByteArray& json, const QString& quality = "best")
    {
        DownloadRecord r;
        r.Id = QStringLiteral("p1");
        r.Kind = DownloadKind::Media;
        r.Folder = Env.Root();
        r.MediaQuality = quality;
        DownloadItem item(r);
        MediaDownloader d(item, std::make_shared<const RunSettings>(RunSettings::From(AppSettings())), *Engine, {});
        return d.PlanFromJson(json);
    }
};

TEST_F(MediaPlanTest, TwoStreamsWithSafeHeadersAndCookies)
{
    // The first stream's headers mix good ones with those that must be dropped: Cookie, because
    // cookies come from the "cookies" field; Host and Range, which belong to the downloader's own
    // requests; a name with a space; and a value with a line break. "X-Ok" and "x-ok" are one
    // header, and the later spelling and value win.
    const auto plan = Plan(R"({"id":"abc","title":"T","requested_downloads":[{"_filename":"/w/T [abc].mp4"}],
        "requested_formats":[
          {"protocol":"https","url":"https://cdn/v?expire=4102444800","ext":"mp4","format_id":"137","vcodec":"avc1","acodec":"none",
           "http_headers":{"User-Agent":"UA","Cookie":"page=1","Host":"evil","Range":"bytes=0-","Bad Name":"x","X-Ok":"1","x-ok":"2","Referer":"r\n"},
           "cookies":"a=1; Path=/; Secure; b=2","downloader_options":{"http_chunk_size":10485760}},
          {"protocol":"http","url":"http://cdn/a","ext":"m4a","format_id":"140","vcodec":"none","acodec":"mp4a"}]})");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->MediaId, "abc");
    // Only the bare name is kept from the path yt-dlp gave; the folder comes from the record.
    EXPECT_EQ(plan->OutputName, "T [abc].mp4");
    ASSERT_EQ(plan->Streams.size(), 2);
    const MediaStream& v = plan->Streams[0];
    EXPECT_EQ(v.Kind, "video");
    // A stream's file is the output's stem, the tag, "f" with the format id, and the stream's own
    // extension. The tag keeps two downloads of one video in the same folder from writing to the
    // same pieces.
    EXPECT_EQ(v.FileName, "T [abc].p1.f137.mp4");
    EXPECT_EQ(v.Cookies, "a=1; b=2");
    EXPECT_EQ(v.ChunkSize, 10485760);
    QStringList headers;
    for (const auto& [k, value] : *v.Headers) headers << k + '=' + value;
    EXPECT_EQ(headers, (QStringList{"User-Agent=UA", "x-ok=2"}));
    EXPECT_EQ(plan->Streams[1].Kind, "audio");
    EXPECT_EQ(plan->Streams[1].FileName, "T [abc].p1.f140.m4a");
    EXPECT_FALSE(plan->Streams[1].Cookies.has_value());
    // An hour at most, whatever the link says.
    EXPECT_LE(plan->ExpiresUtc.Ticks, DateTime::UtcNow().Ticks + 3600 * TicksPerSecond);
}

// A null plan is no error: it means the job can't be fetched directly. Each case changes one thing
// from a root that does give a plan.
TEST_F(MediaPlanTest, NoPlanCases)
{
    // This is the smallest format that is accepted; it names no codecs, which is enough for "best"
    // but not for "m4a".
    const char* fmt = R"({"protocol":"https","url":"https://c/x","ext":"mp4","format_id":"1"})";
    struct Case {
        QByteArray Json;
        QString Quality;
        bool Plan;
    };
    const auto root = [](const QByteArray& formats, const QByteArray& extra = R"("id":"i","_filename":"n.mp4")") {
        return "{" + extra + R"(,"requested_formats":[)" + formats + "]}";
    };
    // Three formats are too many, and a segmented protocol or a missing url can't be fetched
    // directly. A slash in the format id or the extension would leave the folder, since both go
    // into the file name. The root must give an id and a bare file name. Without
    // "requested_formats" the root itself is read as the one format, and "filename" serves when
    // "_filename" is absent.
    const Case cases[] = {
        {root(fmt), "best", true},
        {root(QByteArray(fmt) + "," + fmt + "," + fmt), "best", false},
        {root(R"({"protocol":"m3u8_native","url":"https://c/x","ext":"mp4","format_id":"1"})"), "best", false},
        {root(R"({"protocol":"https","ext":"mp4","format_id":"1"})"), "best", false},
        {root(R"({"protocol":"https","url":"https://c/x","ext":"mp4","format_id":"../1"})"), "best", false},
        {root(R"({"protocol":"https","url":"https://c/x","ext":"m/p4","format_id":"1"})"), "best", false},
        {root(fmt), "m4a", false},
        {root(R"({"protocol":"https","url":"https://c/x","ext":"M4A","format_id":"1","vcodec":"none"})"), "m4a", true},
        // An m4a that may hold a picture goes to yt-dlp, which takes its sound out.
        {root(R"({"protocol":"https","url":"https://c/x","ext":"m4a","format_id":"1"})"), "m4a", false},
        {root(fmt, R"("_filename":"n.mp4")"), "best", false},
        {root(fmt, R"("id":"i")"), "best", false},
        {root(fmt, R"("id":"i","_filename":"..")"), "best", false},
        {R"({"id":"i","filename":"n.mp4","protocol":"https","url":"https://c/x","ext":"mp4","format_id":"1"})", "best", true},
        {root(""), "best", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Plan(c.Json, c.Quality).has_value(), c.Plan) << c.Json.constData();
    // Malformed JSON throws instead of giving no plan, so a cut-off answer is not mistaken for a
    // video that needs yt-dlp.
    EXPECT_THROW(Plan("[1,"), JsonError);
}

// The whole job through a stand-in yt-dlp that prints what the real one
// would, so its lines are read as they come.
class WholeJobTest : public MediaToolsTest {
protected:
    // The base set-up must come first, as the client and the test folder used here are its own.
    // The script finds the download folder through ZEV_OUT, which child processes inherit.
    void SetUp() override
    {
        MediaToolsTest::SetUp();
        m_release.Install(Client);
        Folder = Env.MakeDir("dl");
        qputenv("ZEV_OUT", Folder.toUtf8());
    }
    void TearDown() override
    {
        // The variable belongs to the whole test process and would otherwise be seen by later
        // tests.
        qunsetenv("ZEV_OUT");
        MediaToolsTest::TearDown();
    }
    // body answers the whole job; the "-J" run that names the page first
    // gets page.
    void StandIn(const QByteArray& body, const QByteArray& page = R"({"id":"abc","title":"Title","ext":"mp4"})")
    {
        QFile::remove(MediaTools::YtDlpPath());
        QFile f(MediaTools::YtDlpPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The script answers "--help" with success and any "-J" run with page, and only other
        // calls reach body. The page is echoed inside single quotes, so it must not contain one.
        // Without an exit of its own, the body ends with the status of its last command.
        f.write("#!/bin/sh\ncase \"$*\" in *--help*) exit 0;; -J*|*\" -J \"*) echo '" + page + "'; exit 0;; esac\n"
                + body);
        f.close();
        // Without the execute bit the system would refuse to start the script.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::WriteOwner);
    }
    std::unique_ptr<DownloadItem> NewItem()
    {
        DownloadRecord r;
        r.Id = QStringLiteral("w1");
        r.Kind = DownloadKind::Media;
        r.Url = QStringLiteral("https://example.org/watch");
        r.Folder = Folder;
        r.MediaNoDirect = true;
        return std::make_unique<DownloadItem>(r);
    }
    // The job has ended when this returns, and its errors come out of it as exceptions, so the
    // tests read the item straight after the call.
    void Run(DownloadItem& item)
    {
        MediaDownloader d(item, std::make_shared<const RunSettings>(RunSettings::From(AppSettings())), *Engine, {});
        MediaToolUpkeep::Of(*Engine).Attach(ToolStamps{DateTime::UtcNow(), DateTime::UtcNow()}, {});
        d.RunAsync();
    }
    FakeRelease m_release;
    QString Folder;
};

// The second progress line falls from 5000000 bytes to 100, which shows that a new stream has
// begun. The first one is then counted at its full size: 10000000 + 100 bytes done, of 10000000 +
// 2000000 in total.
TEST_F(WholeJobTest, ProgressLinesAndTheFirstError)
{
    StandIn(R"(echo "[download] Destination: $ZEV_OUT/Title [abc].f137.mp4"
echo "ZEVPROG|5000000|10000000|NA|250000.5|abc"
echo "ZEVPROG|100|2000000|NA|NA|NA"
echo "ERROR: cannot write; please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , yt-dlp -U" >&2
echo "ERROR: The downloaded file is empty" >&2
exit 1
)");
    auto item = NewItem();
    try {
        Run(*item);
        // A run that returns normally would skip the catch block and pass unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (const IoError& e) {
        // The first ERROR line is reported, since later ones are often only its consequences.
        // yt-dlp's request to report the issue is cut off from the semicolon on.
        EXPECT_EQ(e.Message(), "cannot write");
    }
    EXPECT_EQ(item->Downloaded.load(), 10'000'100);
    EXPECT_EQ(item->Record.TotalSize, 12'000'000);
    // The last known speed must not stay on show once the job has stopped.
    EXPECT_EQ(item->ToolSpeed.load(), 0);
    EXPECT_EQ(item->StreamNumber.load(), 2);
    // The id came with the first progress line; the "NA" in the second does not clear it.
    EXPECT_EQ(item->Record.MediaId, "abc");
    EXPECT_EQ(item->Record.FileName, "Title [abc].mp4");
}

// The runs share one folder and build on each other: the last custom name is taken only because
// the run before it left "My clip.mp4" there.
TEST_F(WholeJobTest, ResultsArePublishedUnderUniqueNamesAndOnlyFromInside)
{
    // The script really writes the file before it names it, because the job takes a result from
    // disk and not just from the printed line.
    StandIn(R"(printf 'media' > "$ZEV_OUT/Title [abc].mp4"
echo "ZEVPROG|5|5|NA|1|abc"
echo "[Merger] Merging formats into \"$ZEV_OUT/Title [abc].mp4\""
echo "ZEVFILE|\"$ZEV_OUT/Title [abc].mp4\""
)");
    // Without a custom name the result stays where yt-dlp wrote it.
    auto item = NewItem();
    Run(*item);
    EXPECT_EQ(item->Record.FileName, "Title [abc].mp4");
    EXPECT_EQ(QDir(Folder).entryList(QDir::Files), QStringList{"Title [abc].mp4"});

    // A custom name without extension takes the result's; a taken one gets a number.
    auto custom = NewItem();
    custom->Record.CustomFileName = QStringLiteral("My clip");
    Run(*custom);
    EXPECT_EQ(custom->Record.FileName, "My clip.mp4");
    auto again = NewItem();
    again->Record.CustomFileName = QStringLiteral("My clip");
    Run(*again);
    EXPECT_EQ(again->Record.FileName, "My clip (1).mp4");

    // A final path outside the working and download folders is not taken.
    StandIn(R"(printf 'x' > "$ZEV_OUT/../outside [zz].mp4"
echo "ZEVFILE|\"$ZEV_OUT/../outside [zz].mp4\""
)");
    auto outside = NewItem();
    // The file exists, so the failure comes from where it lies: "../" leads out of the download
    // folder even though the text starts with that folder.
    EXPECT_THROW(Run(*outside), IoError);
}

// DeleteFiles is run on the same set of files with different flags. The second argument says
// whether the finished file and its subtitles go too, and the last whether another download shares
// this id and folder.
TEST_F(MediaToolsTest, DeleteFilesTakesOnlyWhatIsTheDownloadsOwn)
{
    const QString dir = Env.MakeDir("del");
    // Most names are there to be told apart: "U [abc].mp4" has the id but another title, "T
    // [a*c].mp4.part" has another id, and "keep.mp4" is what the "../del/" stream name would
    // reach. The ".zevpart" file is the unfinished form of a stream the record names without that
    // ending.
    const QStringList all{"T [abc].mp4",      "T [abc].f137.mp4", "T [abc].mp4.part", "T [abc].temp.mp4",
                          "T [abc].en.vtt",   "U [abc].mp4",      "T [a*c].mp4.part", "keep.mp4",
                          "T [abc].zz.f137.mp4.zevpart", "T [abc].zz.f140.m4a"};
    auto reset = [&] {
        for (const QString& n : all) {
            QFile f(dir + '/' + n);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
    };
    auto left = [&] {
        QStringList l = QDir(dir).entryList(QDir::Files);
        // Sorting goes by character code, so "T [a*c]" comes before "T [abc]" and the expected
        // lists below follow that order.
        l.sort();
        return l;
    };
    DownloadRecord r;
    r.Kind = DownloadKind::Media;
    r.Folder = dir;
    r.MediaId = QStringLiteral("abc");
    r.FileName = QStringLiteral("T [abc].mp4");
    r.Status = DownloadStatus::Completed;
    // The second name points outside the folder and, like the stream name with a path, must not be
    // followed.
    r.SubtitleFiles = QList<QString>{"T [abc].en.vtt", "../escape.vtt"};
    MediaStream video, audio, escape;
    video.FileName = QStringLiteral("T [abc].zz.f137.mp4");
    audio.FileName = QStringLiteral("T [abc].zz.f140.m4a");
    escape.FileName = QStringLiteral("../del/keep.mp4");  // not a bare name: refused
    r.MediaStreams = QList<MediaStream>{video, audio, escape};

    reset();
    // The finished file and its subtitles stay, while the pieces and both recorded streams go.
    MediaTools::DeleteFiles(r, false, true);
    EXPECT_EQ(left(), (QStringList{"T [a*c].mp4.part", "T [abc].en.vtt", "T [abc].mp4", "U [abc].mp4", "keep.mp4"}));

    reset();
    MediaTools::DeleteFiles(r, true, true);
    EXPECT_EQ(left(), (QStringList{"T [a*c].mp4.part", "U [abc].mp4", "keep.mp4"}));

    // Another download with the same id in this folder: its pieces are not
    // ours to take, but the streams our record names are.
    reset();
    MediaTools::DeleteFiles(r, true, true, true);
    EXPECT_EQ(left(), (QStringList{"T [a*c].mp4.part", "T [abc].f137.mp4", "T [abc].mp4.part", "T [abc].temp.mp4",
                                   "U [abc].mp4", "keep.mp4"}));

    // What yt-dlp wrote for this download carries its tag: that goes even
    // beside another download of the video, whose own files stay.
    for (const QString& n : left()) QFile::remove(dir + '/' + n);
    // Only the first two carry this record's tag. The third belongs to a download tagged "own2",
    // and the last is a finished file without a tag.
    const QStringList tagged{"T [abc].own1.mp4", "T [abc].own1.f1.mp4.part-Frag3.part", "T [abc].own2.mp4.part",
                             "T [abc] (1).mp4"};
    for (const QString& n : tagged) {
        QFile f(dir + '/' + n);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    r.Id = QStringLiteral("own1");
    // With no recorded streams left, the tag alone decides what is deleted. "T [abc].own1.mp4"
    // goes even though finished files are to be kept, because a tagged name is a working file.
    r.MediaStreams.reset();
    MediaTools::DeleteFiles(r, false, true, true);
    EXPECT_EQ(left(), (QStringList{"T [abc] (1).mp4", "T [abc].own2.mp4.part"}));
}

} // namespace
