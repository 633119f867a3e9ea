/*
 * Checks the JSON text of settings, download records, link requests and web UI bodies in both
 * directions: exact bytes going out, and values, defaults or a JsonError coming in. Many reading
 * tests wrap a few members in a one-record list through ReadRecord and look at the record that
 * results. FullRecord and full-download-record.json describe the same data, so a change to one
 * needs the other. Tests that depend on the local zone change TZ for the whole process and restore
 * it afterwards. The later tests hold piecewise writing and reading in parts against the plain
 * whole-list calls.
 */
#include "core/model/Errors.h"
#include "core/model/JsonContext.h"
#include "core/model/JsonContract.h"
#include "core/model/JsonWriter.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <deque>

#include <cstdlib>
#include <ctime>

using namespace Tarnfetch::Core;

namespace {

// The directory macro must be a string literal, because it is joined to "/json/" at compile time.
// A file that cannot be opened is recorded as a failure without ending the test; reading the
// unopened file then gives an empty array, so the caller's comparison fails as well.
QByteArray Fixture(const char* name)
{
    QFile f(QStringLiteral(TARNFETCH_FIXTURES_DIR "/json/") + QLatin1StringView(name));
    if (!f.open(QIODevice::ReadOnly)) ADD_FAILURE() << "missing fixture " << name;
    return f.readAll();
}

// A UTC time built through Qt's calendar, independent of the code under test.
DateTime Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, qint64 extraTicks = 0)
{
    // Qt's times stop at milliseconds, so finer parts are added as ticks of 100 ns. For example,
    // 2'500'000 extra ticks are a quarter of a second, and 1 is the smallest step a DateTime can
    // hold.
    const QDateTime dt(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
    return {DateTime::FromUnixMilliseconds(dt.toMSecsSinceEpoch()).Ticks + extraTicks, DateTimeKind::Utc};
}

// Local time is fixed at UTC+7 (no daylight saving) for the tests that need it.
class JsonLocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the environment changes.
        if (const char* tz = std::getenv("TZ")) m_oldTz = tz;
        m_hadTz = std::getenv("TZ") != nullptr;
        // POSIX counts the offset westwards, so -7 means seven hours ahead of UTC. The part in
        // angle brackets is just the zone's displayed name.
        setenv("TZ", "<+07>-7", 1);
        // The C library keeps the zone it has already worked out, so it is told to read TZ again
        // after each change.
        tzset();
    }
    void TearDown() override
    {
        // A variable that was absent is removed, not set to an empty text, since an empty TZ
        // selects UTC while an absent one selects the system's zone.
        if (m_hadTz) setenv("TZ", m_oldTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Holds a meaningful value only when m_hadTz is true; an empty string alone could not tell an
    // empty TZ from a missing one.
    std::string m_oldTz;
    bool m_hadTz = false;
};

// Lets expected texts be written with plain line feeds although the writer ends lines with CR LF.
// The input must not already contain CR LF, or each pair would turn into CR CR LF.
QByteArray Crlf(const char* lines)
{
    QByteArray s(lines);
    s.replace("\n", "\r\n");
    return s;
}

// Builds a record whose values differ from the defaults across its members, with nested segments,
// maps and media streams. The golden test compares its bytes with the fixture, and the piecewise
// test writes it twice, so any value changed here changes the expected file.
DownloadRecord FullRecord()
{
    DownloadRecord r;
    r.Id = QStringLiteral("0123456789abcdef0123456789abcdef");
    r.Kind = DownloadKind::Media;
    r.Url = QStringLiteral("https://example.com/watch?v=abc&t=10");
    r.Referrer = QStringLiteral("https://example.com/");
    r.Cookies = QStringLiteral("a=1; b=2");
    r.CookieFile = QStringLiteral("/home/u/.local/share/Tarnfetch/cookies/0123.txt");
    r.CookiesFromBrowser = QStringLiteral("firefox");
    r.UserAgent = QStringLiteral("Mozilla/5.0 (X11; Linux x86_64)");
    r.Folder = QStringLiteral("/home/u/Downloads");
    r.WorkingFolder = QStringLiteral("/home/u/.cache/Tarnfetch/0123");
    r.ReadyFileName = QStringLiteral("ready.mp4");
    r.ReadyOutputName = QStringLiteral("Bài hát \"hay\".mp4");
    r.FileName = QStringLiteral("Bài hát.mp4");
    r.CustomFileName = QStringLiteral("My <clip>+1's `x`");
    r.TotalSize = 1048576000;
    r.HttpETag = QStringLiteral("\"abc\"");
    r.HttpLastModifiedUtc = DateTimeOffset::FromUtc(Utc(2024, 5, 1, 10));
    r.Downloaded = 524288000;
    r.Resumable = true;
    r.Connections = 16;
    r.Status = DownloadStatus::Completed;
    r.Error = QStringLiteral("Line one\nLine two\ttab\\");
    r.AddedUtc = Utc(2025, 3, 1, 8, 15, 30, 2'500'000);
    r.QueuePriority = true;
    r.ErrorLog = QList<QString>{QStringLiteral("2025-03-01 08:15:31 UTC  [HTTP]  Timeout"),
                                QStringLiteral("\U0001F600 \u1EA1")};
    r.LastTriedUtc = Utc(2025, 3, 1, 9);
    r.CompletedUtc = Utc(2025, 3, 1, 9, 30, 0, 1'234'567);
    r.Uploaded = 123;
    r.SeedSeconds = 3600.5;
    r.SeedingCompleted = true;
    r.MaxDownloadKBps = 100;
    r.MaxUploadKBps = 50;
    r.SequentialDownload = true;
    r.PrioritizeFirstLastPieces = true;
    r.Category = QStringLiteral("Video");
    r.Tags = QList<QString>{QStringLiteral("a"), QStringLiteral("b")};
    Segment s1;
    // End is inclusive: the next segment starts at 1048576, one past this End. Done counts bytes,
    // so 1048576 here equals the full length from byte 0.
    s1.End = 1048575;
    s1.Done = 1048576;
    s1.Busy = true; // run-time state is never written
    s1.LastError = QStringLiteral("not persisted");
    Segment s2;
    s2.Start = 1048576;
    s2.End = 2097151;
    r.Segments = QList<Segment>{s1, s2};
    r.TorrentFile = QStringLiteral("/t/x.torrent");
    r.InfoHash = QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF01");
    r.SkippedFiles = QList<QString>{QStringLiteral("dir/skip.txt")};
    // The map keeps the order in which keys are set, and that order shows in the bytes, so
    // swapping these two calls would no longer match the fixture.
    OrderedMap<qint32> priorities;
    priorities.Set(QStringLiteral("dir/a.bin"), 8);
    priorities.Set(QStringLiteral("dir/b.bin"), 0);
    r.FilePriorities = priorities;
    r.MediaQuality = QStringLiteral("1080");
    r.SubtitleLanguages = QStringLiteral("vi,en");
    r.IncludeAutomaticSubtitles = true;
    r.SubtitleFiles = QList<QString>{QStringLiteral("clip.vi.srt")};
    r.MediaId = QStringLiteral("abc123");
    MediaStream m;
    m.Kind = QStringLiteral("video");
    m.FormatId = QStringLiteral("137");
    m.Url = QStringLiteral("https://cdn.example.com/v?sig=1&x=2");
    OrderedMap<QString> headers;
    headers.Set(QStringLiteral("Referer"), QStringLiteral("https://example.com/"));
    m.Headers = headers;
    m.Cookies = QStringLiteral("c=3");
    m.FileName = QStringLiteral("clip.f137.mp4");
    m.Size = 1000;
    m.Resumable = true;
    m.ChunkSize = 10485760;
    Segment ms;
    // The last byte of a 1000-byte stream has index 999, as End is inclusive here too.
    ms.End = 999;
    ms.Done = 10;
    m.Segments = QList<Segment>{ms};
    r.MediaStreams = QList<MediaStream>{m};
    r.MediaOutput = QStringLiteral("clip.mp4");
    r.MediaLinksExpireUtc = Utc(2025, 3, 1, 14);
    r.MediaNoDirect = true;
    return r;
}

// One record whose text holds the given members between braces.
QList<DownloadRecord> ReadRecord(const QByteArray& members)
{
    // The members are pasted in as raw text, so a test can pass duplicates, unknown names or
    // broken values that no record object could express.
    const auto list = JsonContext::DeserializeDownloadRecords("[{" + members + "}]");
    // A wrong count throws std::runtime_error and not JsonError. A test that expects a JsonError
    // therefore cannot pass merely because the reader returned null or dropped the record.
    if (!list || list->size() != 1) throw std::runtime_error("expected one record");
    return *list;
}

} // namespace

// ---- Exact bytes -----------------------------------------------------------

TEST(JsonGolden, DefaultSettingsHaveTheFiftyMembersInOrder)
{
    // The comparison covers member names, order, indentation, line ends and default values at
    // once, so adding a setting or changing a default means changing the fixture too.
    EXPECT_EQ(JsonContext::Serialize(AppSettings{}), Fixture("default-settings.json"));
}

TEST(JsonGolden, FullDownloadRecord)
{
    const QByteArray text = JsonContext::Serialize(QList<DownloadRecord>{FullRecord()});
    EXPECT_EQ(text, Fixture("full-download-record.json"));
}

TEST(JsonGolden, FreshDownloadRecordAndEmptyContainers)
{
    // Each fragment ends in its comma, which also shows that the value stops there: "TotalSize":
    // -1, would not match -10. The first fragment fixes the CR LF and the four spaces of
    // indentation for a member of a record inside a list.
    const QByteArray fresh = JsonContext::Serialize(QList<DownloadRecord>{DownloadRecord{}});
    for (const char* line :
         {"\r\n    \"Kind\": \"Http\",", "\"Status\": \"Queued\",", "\"TotalSize\": -1,", "\"Connections\": 8,",
          "\"AddedUtc\": \"0001-01-01T00:00:00\",", "\"HttpLastModifiedUtc\": null,", "\"Segments\": null,",
          "\"FilePriorities\": null,", "\"MediaStreams\": null,", "\"LastTriedUtc\": null,"})
        EXPECT_TRUE(fresh.contains(line)) << line;
    EXPECT_FALSE(fresh.contains("Busy"));

    DownloadRecord r;
    // An optional that holds an empty container is not the same as an unset one. These two are
    // written as {} and [], whereas the fresh record above writes null for both kinds.
    r.FilePriorities = OrderedMap<qint32>{};
    r.Tags = QList<QString>{};
    const QByteArray text = JsonContext::Serialize(QList<DownloadRecord>{r});
    EXPECT_TRUE(text.contains("\"FilePriorities\": {},"));
    EXPECT_TRUE(text.contains("\"Tags\": [],"));

    // An empty root list is just two bytes, with no line break between the brackets.
    EXPECT_EQ(JsonContext::Serialize(QList<DownloadRecord>{}), "[]");
    EXPECT_EQ(JsonContext::Serialize(QList<LinkRequest>{}), "[]");
}

TEST(JsonGolden, SmallBodies)
{
    // Members that were not assigned are still written: Category is unset and gives null, while
    // Start gives true, its default.
    WebUiAddDto add;
    add.Url = QStringLiteral("magnet:?xt=urn:btih:AB");
    EXPECT_EQ(JsonContext::Serialize(add),
              Crlf("{\n  \"Url\": \"magnet:?xt=urn:btih:AB\",\n  \"Category\": null,\n  \"Start\": true\n}"));

    // Name, Status, Category and Error stay unset in the row and must appear as null, so a client
    // finds the same members in each item. The negative TotalSize passes through unchanged.
    WebUiStatusDto status;
    status.ActiveCount = 1;
    status.TotalSpeed = 1536.25;
    status.Categories = QList<QString>{QStringLiteral("Video")};
    WebUiDownloadDto row;
    row.Id = QStringLiteral("ab");
    row.Kind = QStringLiteral("Http");
    row.Progress = 12.5;
    row.TotalSize = -1;
    status.Items = QList<WebUiDownloadDto>{row};
    EXPECT_EQ(JsonContext::Serialize(status), Crlf(R"({
  "AltSpeedEnabled": false,
  "ActiveCount": 1,
  "QueuedCount": 0,
  "TotalSpeed": 1536.25,
  "Categories": [
    "Video"
  ],
  "Items": [
    {
      "Id": "ab",
      "Name": null,
      "Kind": "Http",
      "Status": null,
      "Progress": 12.5,
      "TotalSize": -1,
      "Downloaded": 0,
      "Speed": 0,
      "Category": null,
      "Error": null
    }
  ]
})"));

    LinkRequest link;
    // UseYtDlp and Resumable have three states. Setting false writes false, and leaving the member
    // alone writes null; Media is a plain flag and writes false when untouched.
    link.Url = QStringLiteral("https://a/b");
    link.UseYtDlp = false;
    link.TotalSize = 5;
    EXPECT_EQ(JsonContext::Serialize(QList<LinkRequest>{link}), Crlf(R"([
  {
    "Url": "https://a/b",
    "Referrer": null,
    "FileName": null,
    "Cookies": null,
    "NetscapeCookies": null,
    "UserAgent": null,
    "Media": false,
    "UseYtDlp": false,
    "Batch": false,
    "Title": null,
    "TotalSize": 5,
    "Resumable": null
  }
])"));
}

// ---- Value forms -------------------------------------------------------------

TEST(JsonValueForms, Doubles)
{
    // The plain form is used from 0.0001 up to below 1E+15, and the exponent form outside that
    // range, with a sign and at least two exponent digits. So 1e14 is written out in full while
    // 1e15 becomes 1E+15. The digits are the shortest that read back to the same double, which is
    // why 1.0 / 3 ends after sixteen threes.
    const struct { double value; const char* text; } cases[] = {
        {1.0, "1"}, {0.5, "0.5"}, {100000, "100000"}, {0.0001, "0.0001"}, {1e15, "1E+15"}, {1e-5, "1E-05"},
        {1e14, "100000000000000"}, {123456789012345.6, "123456789012345.6"}, {1234567890123456.7, "1.2345678901234568E+15"},
        {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {-2.5e-7, "-2.5E-07"}, {0.0, "0"}, {-0.0, "-0"},
        {1.7976931348623157e308, "1.7976931348623157E+308"}, {5e-324, "5E-324"}, {-12.75, "-12.75"},
        {0.00012, "0.00012"}, {1.5e-5, "1.5E-05"}, {3600.5, "3600.5"},
    };
    for (const auto& c : cases) {
        JsonWriter w;
        // The number is first written on its own, without a record around it, so the expected text
        // is the bare value.
        w.Double(c.value);
        EXPECT_EQ(w.Take(), QByteArray(c.text)) << c.text;
        // And it reads back to the same value through a record.
        const auto list = JsonContext::DeserializeDownloadRecords(QByteArray("[{\"SeedSeconds\": ") + c.text + "}]");
        // Negative zero equals zero under ==, so the sign bit is compared separately; otherwise
        // losing the minus of "-0" would go unnoticed.
        EXPECT_EQ(std::signbit(list->at(0).SeedSeconds), std::signbit(c.value)) << c.text;
        EXPECT_EQ(list->at(0).SeedSeconds, c.value) << c.text;
    }
    // JSON has no form for NaN or the infinities. Saving such a record throws instead of writing a
    // text that the reader would later reject.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        DownloadRecord r;
        r.SeedSeconds = bad;
        EXPECT_THROW(JsonContext::Serialize(QList<DownloadRecord>{r}), JsonError);
    }
}

TEST(JsonValueForms, StringEscapes)
{
    // Everything outside ASCII is escaped, as are control characters, 0x7F and the marks " & ' + <
    // > and `, with hexadecimal digits in upper case. The output is therefore pure ASCII. A slash
    // is left as it is, though the reader also accepts \/.
    const struct { QString text; const char* json; } cases[] = {
        {QStringLiteral("plain ASCII text with spaces ~!@#$%^*()_=-[]{}|;:,./?"),
         R"("plain ASCII text with spaces ~!@#$%^*()_=-[]{}|;:,./?")"},
        {QStringLiteral("\"&'+<>`"), R"("\u0022\u0026\u0027\u002B\u003C\u003E\u0060")"},
        {QStringLiteral("\\\b\f\n\r\t"), R"("\\\b\f\n\r\t")"},
        {QString(QChar(1)) + QChar(0x1F) + QChar(0x7F) + QChar(0), R"("\u0001\u001F\u007F\u0000")"},
        {QStringLiteral("à é ạ €"), R"("\u00E0 \u00E9 \u1EA1 \u20AC")"},
        {QStringLiteral("\U0001F600"), R"("\uD83D\uDE00")"},
        // Lone surrogates cannot be encoded; they become U+FFFD.
        {QString(QChar(0xD800)) + u'x' + QChar(0xDC00) + QChar(0xD83D), R"("\uFFFDx\uFFFD\uFFFD")"},
        // Long runs exercise the 16-unit fast path around an escape.
        {QStringLiteral("0123456789abcdef0123456789&bcdef0123456789abcdefà"),
         R"("0123456789abcdef0123456789\u0026bcdef0123456789abcdef\u00E0")"},
        {QString(), R"("")"},
    };
    for (const auto& c : cases) {
        JsonWriter w;
        // A null QString handed straight to String gives an empty text, as the last case shows.
        // Writing null for a null list element is decided elsewhere, and
        // MissingUnknownAndDuplicateMembers checks it.
        w.String(c.text);
        EXPECT_EQ(w.Take(), QByteArray(c.json)) << c.json;
    }
}

TEST(JsonValueForms, StringsReadBack)
{
    const struct { const char* json; QString text; } cases[] = {
        {R"("\u00e0\u00E0\/\"\\\b\f\n\r\t")", QStringLiteral("àà/\"\\\b\f\n\r\t")},
        {"\"B\xC3\xA0i h\xC3\xA1t\"", QStringLiteral("Bài hát")},
        {"\"\xF0\x9F\x98\x80\"", QStringLiteral("\U0001F600")},
        {R"("\uD83D\uDE00")", QStringLiteral("\U0001F600")},
        // A lone surrogate escape or a malformed byte costs one character, not the file.
        {R"("a\uD800b")", QStringLiteral("a\uFFFDb")},
        {R"("a\uDC00")", QStringLiteral("a\uFFFD")},
        {R"("\uD800\u0041")", QStringLiteral("\uFFFDA")},
        {"\"x\xFFy\"", QStringLiteral("x\uFFFDy")},
        {"\"\xED\xA0\x80\"", QStringLiteral("\uFFFD\uFFFD\uFFFD")},
        {"\"\xE2\x82\"", QStringLiteral("\uFFFD")},
        {"\"\x7F\"", QStringLiteral("\x7F")},
    };
    for (const auto& c : cases) {
        const auto list = ReadRecord(QByteArray("\"FileName\": ") + c.json);
        EXPECT_EQ(list[0].FileName, c.text) << c.json;
    }
}

TEST(JsonValueForms, EnumerationsByNameAnyCaseOrNumber)
{
    // Names are matched without regard to case, and numbers are taken even when no member has that
    // value, as 7 and -1 show. An unknown name is an error instead, as is one with a space in
    // front; the test of rejected texts covers both.
    const struct { const char* json; DownloadKind kind; } cases[] = {
        {R"("Media")", DownloadKind::Media}, {R"("media")", DownloadKind::Media}, {R"("MEDIA")", DownloadKind::Media},
        {"2", DownloadKind::Media}, {R"("torrent")", DownloadKind::Torrent}, {"0", DownloadKind::Http},
        {"7", DownloadKind(7)}, {"-1", DownloadKind(-1)},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadRecord(QByteArray("\"Kind\": ") + c.json)[0].Kind, c.kind) << c.json;

    // A number that names no member survives a save as that number.
    DownloadRecord r;
    r.Kind = DownloadKind(7);
    r.Status = DownloadStatus(42);
    const QByteArray text = JsonContext::Serialize(QList<DownloadRecord>{r});
    EXPECT_TRUE(text.contains("\"Kind\": 7,"));
    EXPECT_TRUE(text.contains("\"Status\": 42,"));
    // The number has to come back as the same value, so loading and saving again does not turn an
    // unknown status into a default.
    EXPECT_EQ(JsonContext::DeserializeDownloadRecords(text)->at(0).Status, DownloadStatus(42));

    r.Status = DownloadStatus::Completed;
    EXPECT_TRUE(JsonContext::Serialize(QList<DownloadRecord>{r}).contains("\"Status\": \"Completed\""));
}

TEST_F(JsonLocalTime, DateTimesAreWrittenInTheirForms)
{
    // The kind decides the ending: Z for UTC, the zone's offset for local time and nothing for an
    // unspecified time. The clock reading is not shifted, so 08:00 local stays 08:00 and gains
    // +07:00. Trailing zeros of the fraction are dropped: 2'500'000 ticks give .25, one tick gives
    // all seven digits, and no fraction leaves out the point.
    const struct { DateTime value; const char* json; } cases[] = {
        {DateTime{}, R"("0001-01-01T00:00:00")"},
        {Utc(2025, 3, 1, 8, 15, 30), R"("2025-03-01T08:15:30Z")"},
        {Utc(2025, 3, 1, 8, 15, 30, 2'500'000), R"("2025-03-01T08:15:30.25Z")"},
        {Utc(2025, 3, 1, 8, 15, 30, 1), R"("2025-03-01T08:15:30.0000001Z")"},
        {{Utc(2024, 2, 29, 23, 59, 59, 9'999'999).Ticks, DateTimeKind::Unspecified},
         R"("2024-02-29T23:59:59.9999999")"},
        {{Utc(2025, 3, 1, 8).Ticks, DateTimeKind::Local}, R"("2025-03-01T08:00:00+07:00")"},
        {{MaxTicks, DateTimeKind::Utc}, R"("9999-12-31T23:59:59.9999999Z")"},
    };
    for (const auto& c : cases) {
        JsonWriter w;
        w.DateTimeValue(c.value);
        EXPECT_EQ(w.Take(), QByteArray(c.json)) << c.json;
    }
    // The second value is the offset in minutes: -330 is written as -05:30 and 840 as +14:00. The
    // ticks are the clock time at that offset, so 10:00 is written as 10:00 in each case. A zero
    // offset is +00:00 here, not Z.
    const struct { DateTimeOffset value; const char* json; } offsets[] = {
        {DateTimeOffset::FromUtc(Utc(2024, 5, 1, 10)), R"("2024-05-01T10:00:00+00:00")"},
        {{Utc(2024, 5, 1, 10).Ticks, -330}, R"("2024-05-01T10:00:00-05:30")"},
        {{Utc(2024, 5, 1, 10, 0, 0, 5'000'000).Ticks, 840}, R"("2024-05-01T10:00:00.5+14:00")"},
    };
    for (const auto& c : offsets) {
        JsonWriter w;
        w.DateTimeOffsetValue(c.value);
        EXPECT_EQ(w.Take(), QByteArray(c.json)) << c.json;
    }
}

TEST_F(JsonLocalTime, DateTimesAreReadInTheirForms)
{
    // Both helpers keep the ticks and replace just the kind, so expected local and unspecified
    // times can be built with Utc from plain calendar numbers.
    const auto unspecified = [](DateTime d) { return DateTime{d.Ticks, DateTimeKind::Unspecified}; };
    const auto local = [](DateTime d) { return DateTime{d.Ticks, DateTimeKind::Local}; };
    // Digits after the seventh are cut, not rounded: .123456789 gives 1'234'567 ticks. Times with
    // an offset are shifted: 08:15:30+02:00 is 06:15:30 UTC, hence 13:15:30 local. Even +00:00
    // gives local time, so 08:15 becomes 15:15; Z is what gives a UTC value.
    const struct { const char* json; DateTime value; } cases[] = {
        {"2025-03-01", unspecified(Utc(2025, 3, 1))},
        {"2025-03-01T08:15", unspecified(Utc(2025, 3, 1, 8, 15))},
        {"2025-03-01T08:15:30", unspecified(Utc(2025, 3, 1, 8, 15, 30))},
        {"2025-03-01T08:15:30.25Z", Utc(2025, 3, 1, 8, 15, 30, 2'500'000)},
        {"2025-03-01T08:15:30.123456789Z", Utc(2025, 3, 1, 8, 15, 30, 1'234'567)},
        {"2025-03-01T08:15:30Z", Utc(2025, 3, 1, 8, 15, 30)},
        // An offset gives the same instant as local time (UTC+7 here).
        {"2025-03-01T08:15:30+02:00", local(Utc(2025, 3, 1, 13, 15, 30))},
        {"2025-03-01T08:15:30-05", local(Utc(2025, 3, 1, 20, 15, 30))},
        {"2025-03-01T08:15+00:00", local(Utc(2025, 3, 1, 15, 15))},
        {"0001-01-01T00:00:00", DateTime{}},
        {"9999-12-31T23:59:59.9999999Z", DateTime{MaxTicks, DateTimeKind::Utc}},
    };
    for (const auto& c : cases) {
        const auto r = ReadRecord(QByteArray("\"AddedUtc\": \"") + c.json + "\"");
        EXPECT_EQ(r[0].AddedUtc, c.value) << c.json;
    }

    // Z and +00:00 mean the same here. A text without an offset takes the local one, 420 minutes,
    // and a date alone means midnight at that offset, so these results depend on the zone set by
    // the test class.
    const struct { const char* json; DateTimeOffset value; } offsets[] = {
        {"2024-05-01T10:00:00Z", DateTimeOffset::FromUtc(Utc(2024, 5, 1, 10))},
        {"2024-05-01T10:00:00+00:00", DateTimeOffset::FromUtc(Utc(2024, 5, 1, 10))},
        {"2024-05-01T10:00:00-05:30", {Utc(2024, 5, 1, 10).Ticks, -330}},
        {"2024-05-01T10:00:00", {Utc(2024, 5, 1, 10).Ticks, 420}},
        {"2024-05-01", {Utc(2024, 5, 1).Ticks, 420}},
    };
    for (const auto& c : offsets) {
        const auto r = ReadRecord(QByteArray("\"HttpLastModifiedUtc\": \"") + c.json + "\"");
        EXPECT_EQ(r[0].HttpLastModifiedUtc, c.value) << c.json;
    }

    // Offsets end at 14 hours, so +15:00 fails, and a date alone may not carry Z. The last text
    // names an instant one hour before year 1 in UTC; it is rejected even though at UTC+7 the
    // clock would read 06:00 on the first day.
    for (const char* bad : {"2025-02-29", "2025-13-01", "2025-00-10", "2025-04-31", "0000-01-01", "2025-03-01T24:00",
                            "2025-03-01T08:60", "2025-03-01T08:15:61", "2025-03-01T08:15:30.", "2025-03-01 08:15",
                            "2025-03-01T08", "20250301", "2025-3-01", "2025-03-01T08:15:30+15:00",
                            "2025-03-01T08:15:30+01:60", "2025-03-01T08:15:30+0100", "2025-03-01Z",
                            "2025-03-01T08:15:30Zx", "", "yesterday", "0001-01-01T00:00:00+01:00"}) {
        EXPECT_THROW(ReadRecord(QByteArray("\"AddedUtc\": \"") + bad + "\""), JsonError) << bad;
    }
}

TEST_F(JsonLocalTime, DateTimesRoundTrip)
{
    // The four values leave through different endings: Z, +07:00, none and -08:00. The local one
    // returns with the same ticks because writing and reading use the same zone: 12:00+07:00 is
    // 05:00 UTC and again 12:00 local.
    DownloadRecord r;
    r.AddedUtc = Utc(2025, 3, 1, 8, 15, 30, 1'234'567);
    r.LastTriedUtc = DateTime{Utc(2025, 6, 1, 12).Ticks, DateTimeKind::Local};
    r.CompletedUtc = DateTime{Utc(2025, 6, 1, 12, 0, 0, 10).Ticks, DateTimeKind::Unspecified};
    r.HttpLastModifiedUtc = DateTimeOffset{Utc(2025, 6, 1, 12).Ticks, -480};
    const auto back = JsonContext::DeserializeDownloadRecords(JsonContext::Serialize(QList<DownloadRecord>{r}));
    EXPECT_EQ(back->at(0).AddedUtc, r.AddedUtc);
    EXPECT_EQ(back->at(0).LastTriedUtc, r.LastTriedUtc);
    EXPECT_EQ(back->at(0).CompletedUtc, r.CompletedUtc);
    EXPECT_EQ(back->at(0).HttpLastModifiedUtc, r.HttpLastModifiedUtc);
}

// ---- Reading rules -------------------------------------------------------------

TEST(JsonReading, FullRecordRoundTrips)
{
    // Reading starts from the stored fixture and not from freshly written text, so a mistake made
    // alike by writer and reader cannot cancel itself out.
    const QByteArray text = Fixture("full-download-record.json");
    const auto list = JsonContext::DeserializeDownloadRecords(text);
    ASSERT_TRUE(list && list->size() == 1);
    const DownloadRecord& r = list->at(0);
    const DownloadRecord expected = FullRecord();
    EXPECT_EQ(r.ReadyOutputName, expected.ReadyOutputName);
    EXPECT_EQ(r.ErrorLog, expected.ErrorLog);
    EXPECT_EQ(r.AddedUtc, expected.AddedUtc);
    EXPECT_EQ(r.HttpLastModifiedUtc, expected.HttpLastModifiedUtc);
    EXPECT_EQ(r.FilePriorities, expected.FilePriorities);
    ASSERT_TRUE(r.Segments && r.Segments->size() == 2);
    EXPECT_EQ(r.Segments->at(0).Done, 1048576);
    // FullRecord sets Busy to true, but the flag is not in the text. The segments are therefore
    // checked by field, as comparing them with the expected ones would trip over run-time state.
    EXPECT_FALSE(r.Segments->at(0).Busy);
    ASSERT_TRUE(r.MediaStreams && r.MediaStreams->size() == 1);
    EXPECT_EQ(r.MediaStreams->at(0).Headers, expected.MediaStreams->at(0).Headers);
    // Writing the list again covers the members not compared above: one that was lost or misread
    // would change the bytes.
    EXPECT_EQ(JsonContext::Serialize(*list), text);

    AppSettings s;
    // The lists below can be appended to at once because new settings hold empty lists, not unset
    // ones. Each gets one element, so the element types are written and read as well.
    s.DownloadFolder = QStringLiteral("/home/u/Downloads");
    s.Categories->append(DownloadCategory{QStringLiteral("Video"), QStringLiteral("/v")});
    s.RssFeeds->append(RssFeed{});
    s.RssRules->append(RssRule{});
    s.RssSeenLinks->append(QStringLiteral("https://feed/1"));
    s.SeedRatioLimit = 0.5;
    s.ToolsLastUpdatedUtc = Utc(2025, 1, 2, 3, 4, 5);
    const QByteArray settings = JsonContext::Serialize(s);
    EXPECT_TRUE(settings.contains("\"SeedRatioLimit\": 0.5,"));
    const auto back = JsonContext::DeserializeAppSettings(settings);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->RssFeeds->at(0).Id, s.RssFeeds->at(0).Id);
    EXPECT_EQ(JsonContext::Serialize(*back), settings);
}

TEST(JsonReading, MissingUnknownAndDuplicateMembers)
{
    // Absent or differently cased names keep the constructor's values.
    auto r = ReadRecord(R"("totalSize": 5, "Id": "x")");
    // Member names must match in case, unlike enumeration names. "totalSize" counts as unknown,
    // its 5 is skipped and the default of -1 remains.
    EXPECT_EQ(r[0].TotalSize, -1);
    EXPECT_FALSE(r[0].Segments.has_value());
    EXPECT_EQ(r[0].Connections, 8);

    // Later duplicates win; unknown members are skipped whatever they hold.
    r = ReadRecord(R"("Connections": 4, "Unknown": {"a": [1, {"b": null}, "\u0041"], "c": -1.5e3},
                      "Connections": 12, "Other": [true, false, null])");
    // Skipping an unknown member still parses its value to find where it ends, so nested objects
    // and escapes are followed properly. A broken value there is an error too, as the X cases
    // among the rejected texts show.
    EXPECT_EQ(r[0].Connections, 12);

    // Segments carry only Start, End and Done.
    r = ReadRecord(R"("Segments": [{"Start": 1, "End": 9, "Done": 2, "Busy": true, "State": 2, "Retries": 3, "LastError": "x"}])");
    ASSERT_EQ(r[0].Segments->size(), 1);
    const Segment& s = r[0].Segments->at(0);
    EXPECT_EQ(s.Start, 1);
    EXPECT_EQ(s.End, 9);
    EXPECT_EQ(s.Done, 2);
    // The text claims a busy segment in state 2 with three retries. Those names are passed over
    // like unknown ones, so a loaded segment begins with the constructor's run-time values.
    EXPECT_FALSE(s.Busy);
    EXPECT_EQ(s.State, SegmentState::Waiting);
    EXPECT_EQ(s.Retries, 0);
    EXPECT_FALSE(s.LastError.has_value());

    // A null element of a record list is dropped, not the whole list.
    const auto list = JsonContext::DeserializeDownloadRecords(R"([null, {"Id": "a"}, null])");
    ASSERT_EQ(list->size(), 1);
    EXPECT_EQ(list->at(0).Id, QStringLiteral("a"));

    // A null string inside a list stays null through a save.
    r = ReadRecord(R"("Tags": ["a", null, ""])");
    // Qt treats a null and an empty QString as equal under ==, so isNull is needed to tell the
    // second tag from the third.
    EXPECT_TRUE(r[0].Tags->at(1).isNull());
    EXPECT_FALSE(r[0].Tags->at(2).isNull());
    EXPECT_TRUE(JsonContext::Serialize(r).contains("\"a\",\r\n      null,\r\n      \"\"\r\n"));

    // A repeated map key replaces the earlier entry in place.
    r = ReadRecord(R"("FilePriorities": {"a": 1, "b": 2, "a": 3})");
    ASSERT_EQ(r[0].FilePriorities->size(), 2);
    // The last value wins but the first position stays, so "a" holds 3 and still comes before "b".
    EXPECT_EQ(*r[0].FilePriorities->Find(QStringLiteral("a")), 3);
    EXPECT_EQ(r[0].FilePriorities->Entries().at(0).first, QStringLiteral("a"));
}

TEST(JsonReading, SettingsListsAndIgnoredMembers)
{
    // EffectiveDownloadLimitKBps is accepted and passed over without an error. Categories is
    // missing from the text, so it keeps the empty list from the constructor.
    auto s = JsonContext::DeserializeAppSettings(R"({"EffectiveDownloadLimitKBps": 5, "Theme": "dark"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Theme, QStringLiteral("dark"));
    ASSERT_TRUE(s->Categories.has_value());
    EXPECT_TRUE(s->Categories->isEmpty());
    EXPECT_EQ(s->WebUiUsername, QStringLiteral("admin"));

    // A null is not the same as a missing member: it clears the optional, and the next save writes
    // null again. Code that uses these lists has to expect both an empty and an unset one.
    s = JsonContext::DeserializeAppSettings(R"({"Categories": null, "RssSeenLinks": null})");
    EXPECT_FALSE(s->Categories.has_value());
    EXPECT_FALSE(s->RssSeenLinks.has_value());
    EXPECT_TRUE(JsonContext::Serialize(*s).contains("\"Categories\": null,"));
}

TEST(JsonReading, WireBodies)
{
    // The lower-case names are ignored, yet reading succeeds and gives a body with no Url. A
    // result therefore doesn't prove that the caller has a link to work with.
    auto add = JsonContext::DeserializeWebUiAdd(R"({"url": "https://a", "category": "x"})");
    ASSERT_TRUE(add);
    EXPECT_FALSE(add->Url.has_value());
    EXPECT_TRUE(add->Start);
    add = JsonContext::DeserializeWebUiAdd(R"({"Url": "https://a", "Start": false})");
    EXPECT_EQ(add->Url, QStringLiteral("https://a"));
    EXPECT_FALSE(add->Start);

    const auto login = JsonContext::DeserializeWebUiLogin(R"({"Username": "admin", "Password": "p\u0026w"})");
    EXPECT_EQ(login->Password, QStringLiteral("p&w"));

    // The middle size is 2^53 + 1, which a double cannot hold; reading it through one would give
    // 9007199254740992. UseYtDlp appears as null, false and missing to cover its three spellings.
    const auto links = JsonContext::DeserializeLinkRequests(
        R"([{"Url": "a", "UseYtDlp": null}, {"Url": "b", "UseYtDlp": false, "TotalSize": 9007199254740993}, {"Url": "c"}])");
    ASSERT_EQ(links->size(), 3);
    EXPECT_FALSE(links->at(0).UseYtDlp.has_value());
    // Comparing the optional with false holds only when it contains false. An unset one would fail
    // here, whereas a check for not true would let it pass.
    EXPECT_EQ(links->at(1).UseYtDlp, false);
    EXPECT_EQ(links->at(1).TotalSize, 9007199254740993);
    EXPECT_FALSE(links->at(2).UseYtDlp.has_value());

    const auto status = JsonContext::DeserializeWebUiStatus(R"({"Items": [{"Progress": 50.5}], "Categories": []})");
    EXPECT_EQ(status->Items->at(0).Progress, 50.5);
}

TEST(JsonReading, RootNullGivesNothing)
{
    // White space around the root is allowed. A null root gives an unset result, which callers can
    // tell from the present but empty list that "[]" gives below.
    EXPECT_FALSE(JsonContext::DeserializeAppSettings(" null\r\n").has_value());
    EXPECT_FALSE(JsonContext::DeserializeDownloadRecords("null").has_value());
    EXPECT_FALSE(JsonContext::DeserializeLinkRequests("null").has_value());
    EXPECT_FALSE(JsonContext::DeserializeWebUiStatus("null").has_value());
    EXPECT_FALSE(JsonContext::DeserializeWebUiAdd("null").has_value());
    EXPECT_FALSE(JsonContext::DeserializeWebUiLogin("null").has_value());
    EXPECT_TRUE(JsonContext::DeserializeDownloadRecords("[]")->isEmpty());
    // A UTF-8 byte order mark before the text is skipped. One that is cut short, or has nothing
    // after it, is rejected in the next test.
    EXPECT_TRUE(JsonContext::DeserializeDownloadRecords("\xEF\xBB\xBF[]")->isEmpty());
}

TEST(JsonReading, RejectsMalformedTextsAndWrongKinds)
{
    // Whole numbers must be written as such, so 8.0 and 8e0 fail although their value fits. The
    // range cases lie one past the limits: 2147483648 for 32 bits and 9223372036854775808 for 64.
    // 4294967296 is 2^32 and would turn into 0, the value of Http, if it were cut to 32 bits. Null
    // is refused for members that cannot be unset, such as Connections, Resumable, Kind and
    // AddedUtc.
    const char* texts[] = {
        "", "   \r\n\t", "[", "[{}", "[{}]]", "[{}] x", "[{},]", "[{\"Id\": \"a\",}]", "[{\"Id\" \"a\"}]",
        "[{\"Id\": \"a\" \"Url\": \"b\"}]", "[{Id: \"a\"}]", "[{'Id': 'a'}]", "// c\n[]", "[/* c */]", "[] // c",
        "[{\"Id\": \"a\"}] /", "{}", "\"text\"", "[1]", "nul", "[nulll]", "[{}, ,{}]", "[,]", "\xEF\xBB\xBF", "\xEF\xBB[]",
        // Wrong kinds and ranges.
        R"([{"Connections": "8"}])", R"([{"Connections": 8.0}])", R"([{"Connections": 8e0}])",
        R"([{"Connections": null}])", R"([{"Connections": 2147483648}])", R"([{"Connections": -2147483649}])",
        R"([{"Connections": 01}])", R"([{"Connections": +1}])", R"([{"Connections": -}])", R"([{"Connections": true}])",
        R"([{"TotalSize": 9223372036854775808}])", R"([{"TotalSize": 99999999999999999999}])",
        R"([{"Resumable": 1}])", R"([{"Resumable": "true"}])", R"([{"Resumable": null}])", R"([{"Resumable": True}])",
        R"([{"Kind": "Bogus"}])", R"([{"Kind": " media"}])", R"([{"Kind": 2.5}])", R"([{"Kind": null}])",
        R"([{"Kind": 4294967296}])", R"([{"AddedUtc": null}])", R"([{"AddedUtc": 5}])", R"([{"Error": 5}])",
        R"([{"Error": {}}])", R"([{"Error": ["a"]}])", R"([{"Tags": "a"}])", R"([{"Tags": [1]}])",
        R"([{"FilePriorities": {"a": "1"}}])", R"([{"FilePriorities": {"a": null}}])", R"([{"Segments": [[]]}])",
        R"([{"SeedSeconds": NaN}])", R"([{"SeedSeconds": Infinity}])", R"([{"SeedSeconds": -Infinity}])",
        R"([{"SeedSeconds": 1e400}])", R"([{"SeedSeconds": .5}])", R"([{"SeedSeconds": 1.}])", R"([{"SeedSeconds": 1e}])",
        R"([{"SeedSeconds": "1"}])",
        // Strings.
        R"([{"Id": "\x"}])", R"([{"Id": "\u12"}])", R"([{"Id": "\u12G4"}])", "[{\"Id\": \"a\tb\"}]",
        "[{\"Id\": \"a\nb\"}]", "[{\"Id\": \"abc", R"([{"X": "\q"}])", "[{\"X\": \"a\x01\"}]", "[{\"X\": \"abc",
        R"([{"X": tru}])", R"([{"X": -01}])", R"([{"X": 1.e5}])",
    };
    // The same call reads all of them, so each text must fail with JsonError and no other
    // exception type. Several end in the middle of a string or an array, where a reader without an
    // end check would run past the data.
    for (const char* text : texts) EXPECT_THROW(JsonContext::DeserializeDownloadRecords(text), JsonError) << text;

    // The root must have the kind the call expects: an object for settings and an array for link
    // requests. Flags in the other bodies are as strict as those in a record.
    EXPECT_THROW(JsonContext::DeserializeAppSettings("[]"), JsonError);
    EXPECT_THROW(JsonContext::DeserializeAppSettings("{\"DirectWrite\": null}"), JsonError);
    EXPECT_THROW(JsonContext::DeserializeWebUiAdd("{\"Start\": 1}"), JsonError);
    EXPECT_THROW(JsonContext::DeserializeLinkRequests("{}"), JsonError);
}

TEST(JsonReading, NumbersAtTheEdges)
{
    // The lowest 64-bit value has a magnitude one larger than the highest, so its digits cannot be
    // collected as a positive qint64 and negated afterwards. -1.5E-400 is too small for a double
    // and becomes zero, whereas 1e400 is too large and is rejected above.
    auto r = ReadRecord(R"("Connections": -2147483648, "TotalSize": -9223372036854775808, "Downloaded": 9223372036854775807,
                           "SeedSeconds": -1.5E-400, "Uploaded": -0)");
    EXPECT_EQ(r[0].Connections, std::numeric_limits<qint32>::min());
    EXPECT_EQ(r[0].TotalSize, std::numeric_limits<qint64>::min());
    EXPECT_EQ(r[0].Downloaded, std::numeric_limits<qint64>::max());
    EXPECT_EQ(r[0].SeedSeconds, 0.0);
    EXPECT_EQ(r[0].Uploaded, 0);
    // Thirty digits are far too many for an integer member but are fine for a double, which takes
    // the nearest value.
    r = ReadRecord(R"("SeedSeconds": 123456789012345678901234567890)");
    EXPECT_EQ(r[0].SeedSeconds, 123456789012345678901234567890.0);
}

TEST(JsonReading, NestingIsLimitedTo64Levels)
{
    // The root array and the record are two levels; the unknown member adds the rest.
    const auto nested = [](int depth) {
        // Each loop starts at 2 to count the array and the record already in the text. A depth of
        // 64 adds 62 arrays and is accepted; 65 adds 63 and fails.
        QByteArray text = "[{\"X\": ";
        for (int i = 2; i < depth; ++i) text += '[';
        for (int i = 2; i < depth; ++i) text += ']';
        return text + "}]";
    };
    EXPECT_NO_THROW(JsonContext::DeserializeDownloadRecords(nested(64)));
    EXPECT_THROW(JsonContext::DeserializeDownloadRecords(nested(65)), JsonError);
    // Without a limit, a reader that calls itself for each level could exhaust the stack on this
    // text; it has to end in a JsonError.
    EXPECT_THROW(JsonContext::DeserializeDownloadRecords(QByteArray(100000, '[')), JsonError);
}

TEST(JsonWriting, LargeListWithConcurrentPrefault)
{
    // Over 8 MB of text starts the page pre-faulting thread; the last record
    // is all escapes, so the estimate falls short and the buffer must grow
    // while that thread may still be running.
    QList<DownloadRecord> list;
    // 150 records with 60 lines of 1,000 characters make 9,000,000 characters before any member
    // names are counted.
    for (int i = 0; i < 150; ++i) {
        DownloadRecord r;
        r.Id = QString::number(i);
        r.ErrorLog = QList<QString>(60, QString(1000, QLatin1Char('x')));
        list.append(r);
    }
    DownloadRecord escapes;
    escapes.Error = QString(2'000'000, QChar(0x00E0));
    list.append(escapes);

    const QByteArray text = JsonContext::Serialize(list);
    EXPECT_GT(text.size(), 9'000'000 + 12'000'000);
    // The end of the text is checked because it is written after the growth; bytes lost or
    // misplaced while moving to a larger buffer would show here or in the round trip below.
    EXPECT_TRUE(text.endsWith("\"MediaNoDirect\": false\r\n  }\r\n]"));
    const auto back = JsonContext::DeserializeDownloadRecords(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), list.size());
    EXPECT_EQ(back->last().Error, escapes.Error);
    EXPECT_EQ(back->at(149).ErrorLog, list.at(149).ErrorLog);
    EXPECT_EQ(JsonContext::Serialize(*back), text);
}

TEST(JsonWriting, AListWrittenInPiecesIsTheTextWrittenWhole)
{
    // Pieces far smaller than a record, and texts longer than a piece (plain
    // and all escapes): the pieces together are the whole text, each handed
    // over once, none empty, and no piece larger than it needs to be.
    QList<DownloadRecord> list{FullRecord()};
    DownloadRecord longer;
    longer.Id = QStringLiteral("long");
    longer.Error = QString(5000, QLatin1Char('x'));
    longer.ErrorLog = QList<QString>{QString(3000, QChar(0x00E0)), QString(700, QLatin1Char('<'))};
    list.append(longer);
    list.append(FullRecord());
    const QByteArray whole = JsonContext::Serialize(list);
    // The sizes are chosen against the records: 64 is smaller than one record, 1000 is smaller
    // than the long texts, and 1 MB is more than the whole list needs.
    for (const qsizetype piece : {qsizetype(64), qsizetype(1000), qsizetype(1) << 20}) {
        QByteArray joined;
        qsizetype largest = 0;
        int count = 0;
        JsonWriter w([&](QByteArrayView p) {
            EXPECT_FALSE(p.isEmpty());
            // The view's bytes are copied into joined during the call, so the test does not rely
            // on them afterwards.
            joined += p;
            largest = std::max(largest, p.size());
            ++count;
        }, piece);
        Json::Write(w, list);
        // Finish hands over what is still waiting in the buffer. With the 1 MB piece size the list
        // does not fill a piece, so joined has to be compared after this call and not before.
        w.Finish();
        EXPECT_EQ(joined, whole) << piece;
        // Room is made for a text's worst case, six bytes a character: the longest is 5,000.
        EXPECT_LE(largest, std::max<qsizetype>(piece, 2 + 6 * 5000)) << piece;
        // With the largest size the whole text may arrive in one piece, so more than one is
        // demanded only when the text is longer than a piece.
        if (piece < whole.size()) {
            EXPECT_GT(count, 1) << piece;
        }
    }
    QByteArray streamed;
    JsonContext::Serialize(list, [&](QByteArrayView p) { streamed += p; });
    EXPECT_EQ(streamed, whole);
    streamed.clear();
    // Even an empty list has to reach the receiver as "[]", because a receiver that writes to a
    // file would otherwise leave it without valid JSON.
    JsonContext::Serialize(QList<DownloadRecord>{}, [&](QByteArrayView p) { streamed += p; });
    EXPECT_EQ(streamed, JsonContext::Serialize(QList<DownloadRecord>{}));
}

// A list read in parts side by side gives what reading it whole gives: the
// parts are cut where the writer separates records, and a cut that falls
// anywhere else (a list written otherwise) costs only the time.
TEST(JsonReading, AListReadInPartsIsTheListReadWhole)
{
    QList<DownloadRecord> records;
    for (int i = 0; i < 12; ++i) {
        DownloadRecord r;
        r.Id = QStringLiteral("r%1").arg(i);
        r.Folder = QStringLiteral("/home/u/Downloads");
        r.TotalSize = i;
        records.append(r);
    }
    const QByteArray written = JsonContext::Serialize(records);
    // The writer's separator inside a record: each cut of this list lands in its segments.
    QByteArray nested = "[{\"Id\": \"a\", \"Segments\": [\r\n  {\"Start\": 0, \"End\": 1, \"Done\": 0}";
    // Each added segment begins with the same bytes that separate two records, a comma, CR LF, two
    // spaces and a brace. A search for a place to cut finds these 40 and none between the two real
    // records.
    for (int i = 0; i < 40; ++i) nested += ",\r\n  {\"Start\": 2, \"End\": 3, \"Done\": 1}";
    nested += "]}, {\"Id\": \"b\"}]";
    QByteArray replaced = written;
    // The Id of the last record becomes a lone surrogate escape, which is read as U+FFFD. It lies
    // at the end so that the replaced flag has to be carried over from the last part, not just
    // from the first.
    replaced.replace("\"r11\"", "\"\\ud800\"");
    // The cases fall into three groups: lists in the writer's layout, lists that mislead the
    // cutting, and damaged texts that must fail however they are cut. Where a record is put in
    // front, mid(1) drops the old opening bracket so that one list remains.
    const struct {
        const char* Name;
        QByteArray Text;
    } cases[] = {
        {"as the writer writes it", written},
        {"null elements", QByteArray(written).replace(",\r\n  {\r\n    \"Id\": \"r5\"", ",\r\n  null,\r\n  {\r\n    \"Id\": \"r5\"")},
        {"a character replaced in the last part", replaced},
        {"cuts inside a record", nested},
        {"the writer's separator escaped in a text", "[{\"Id\": \"x\", \"Error\": \",\\r\\n  {\"}," + written.mid(1)},
        {"a line break where a text may hold none", "[{\"Id\": \"x\", \"Error\": \",\r\n  {\"}," + written.mid(1)},
        {"damaged in the last part", written.chopped(40)},
        {"damaged in the first part", QByteArray(written).replace("\"r1\"", "\"r1")},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Reading the whole text once gives the yardstick for all part counts: the list, whether a
        // character was replaced, or the fact that it throws.
        bool wholeReplaced = false;
        std::optional<QList<DownloadRecord>> whole;
        bool threw = false;
        try {
            whole = JsonContext::DeserializeDownloadRecords(c.Text, &wholeReplaced);
        } catch (const JsonError&) {
            threw = true;
        }
        for (int parts = 1; parts <= 4; ++parts) {
            SCOPED_TRACE(parts);
            // Each part appends to its own deque, so parts read side by side do not touch each
            // other's rows. The vector has its full size from the start, and a deque does not move
            // existing elements when it grows, so the references handed out by next stay valid.
            std::vector<std::deque<DownloadRecord>> rows{std::size_t(parts)};
            const auto next = [&](int part) -> DownloadRecord& { return rows[std::size_t(part)].emplace_back(); };
            int counted = 0;
            bool partsReplaced = false;
            if (threw) {
                // A damaged text has to fail for each number of parts. The rows may be partly
                // filled by then, so the loop moves on without looking at them.
                EXPECT_THROW(JsonContext::ReadDownloadRecords(c.Text, parts, next, &counted, &partsReplaced), JsonError);
                continue;
            }
            // The return value tells a list from a null root: true for a list, even an empty one,
            // and false for null.
            EXPECT_EQ(JsonContext::ReadDownloadRecords(c.Text, parts, next, &counted, &partsReplaced), whole.has_value());
            QList<DownloadRecord> read;
            // Only the first counted parts make up the result. A cut in the wrong place lowers
            // that number, and rows beyond it must not be taken for records.
            for (int p = 0; p < counted; ++p)
                for (const DownloadRecord& r : rows[std::size_t(p)]) read.append(r);
            // The lists are compared as written text, which covers all the members that are saved
            // without a field-by-field check. A null root counts as an empty list on both sides.
            EXPECT_EQ(JsonContext::Serialize(read), JsonContext::Serialize(whole.value_or(QList<DownloadRecord>{})));
            EXPECT_EQ(partsReplaced, wholeReplaced);
            // Each part counts when the cuts fall where the writer put them.
            if (c.Text == written) {
                EXPECT_EQ(counted, parts);
            }
        }
    }
}

TEST(JsonReading, ATextTheRecordBeforeHoldsTooIsSharedWithIt)
{
    // Each record against the one before it: the same text written plainly,
    // escaped or with non-ASCII letters is shared; a different, null or
    // empty one is its own.
    const QByteArray text = R"([
        {"Id": "a", "Folder": "/home/u/Tải về", "Referrer": "https://x/", "UserAgent": null, "Category": ""},
        {"Id": "b", "Folder": "/home/u/T\u1ea3i v\u1ec1", "Referrer": "https:\/\/x\/", "UserAgent": "ua", "Category": ""},
        {"Id": "c", "Folder": "/home/u/Tải về", "Referrer": "https://y/", "UserAgent": null, "Category": null},
        null,
        {"Id": "d", "Folder": "/home/u/Tải về", "Referrer": "https://y/", "UserAgent": "ua", "Category": "Music"}
    ])";
    // Read whole, and read one by one into places that stay where they are.
    std::deque<DownloadRecord> places;
    // The places are emptied before each read, since the reader adds records through the callback
    // and does not remove those of an earlier call. The deque keeps earlier records at their
    // address, so the one before can still be looked at while the next is filled.
    const auto oneByOne = [&](QByteArrayView utf8) {
        places.clear();
        return JsonContext::ReadDownloadRecords(utf8, [&]() -> DownloadRecord& { return places.emplace_back(); });
    };
    ASSERT_TRUE(oneByOne(text));
    // The text breaks off inside the last record, so records have already been placed when the
    // error is thrown. The next call starts by clearing them.
    EXPECT_THROW(oneByOne(text.left(text.size() - 30)), JsonError);
    EXPECT_FALSE(oneByOne("null"));
    // The null read has just emptied the places, so the good text is read once more to fill them
    // for the loop below.
    ASSERT_TRUE(oneByOne(text));
    // Both ways of reading go through the same checks. Copying the deque into a QList keeps the
    // sharing, because copying a QString shares its buffer.
    for (const auto& list : {JsonContext::DeserializeDownloadRecords(text),
                             std::optional(QList<DownloadRecord>(places.begin(), places.end()))}) {
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 4);
        const auto& r = *list;
        const QString folder = QStringLiteral(u"/home/u/Tải về");
        for (const DownloadRecord& record : r) EXPECT_EQ(record.Folder, folder);
        EXPECT_EQ(r[1].Referrer, QStringLiteral("https://x/"));
        EXPECT_EQ(r[2].Referrer, QStringLiteral("https://y/"));
        EXPECT_EQ(r[1].UserAgent, QStringLiteral("ua"));
        EXPECT_FALSE(r[2].UserAgent.has_value());
        EXPECT_EQ(r[3].UserAgent, QStringLiteral("ua"));
        // An empty Category stays present and empty, and a null one is unset, even though the
        // record before held an empty text: sharing must not blur the two.
        EXPECT_TRUE(r[1].Category.has_value() && r[1].Category->isEmpty());
        EXPECT_FALSE(r[2].Category.has_value());
        EXPECT_EQ(r[3].Category, QStringLiteral("Music"));
        EXPECT_EQ(r[3].Id, QStringLiteral("d"));

        // Equal text would not prove sharing, so the buffer addresses are compared. constData is
        // used because data on a writable string would first make a private copy. Both values must
        // be set.
        const auto same = [](const Text& a, const Text& b) { return a->constData() == b->constData(); };
        EXPECT_TRUE(same(r[0].Folder, r[1].Folder));
        EXPECT_TRUE(same(r[1].Folder, r[2].Folder));
        // Past the dropped null, to the record before it in the list.
        EXPECT_TRUE(same(r[2].Folder, r[3].Folder));
        EXPECT_TRUE(same(r[0].Referrer, r[1].Referrer));
        EXPECT_FALSE(same(r[1].Referrer, r[2].Referrer));
        EXPECT_TRUE(same(r[2].Referrer, r[3].Referrer));

        // A shared text changed in one record leaves the others as they were.
        QList<DownloadRecord> changed = r;
        // Appending gives this one string a buffer of its own before it changes, so the neighbours
        // that shared the old buffer keep their text.
        changed[1].Folder->append(QStringLiteral("/x"));
        EXPECT_EQ(changed[0].Folder, folder);
        EXPECT_EQ(changed[2].Folder, folder);
        // Sharing affects memory and not content: writing, reading and writing again gives the
        // same bytes.
        EXPECT_EQ(JsonContext::Serialize(*JsonContext::DeserializeDownloadRecords(JsonContext::Serialize(r))),
                  JsonContext::Serialize(r));
    }
}
