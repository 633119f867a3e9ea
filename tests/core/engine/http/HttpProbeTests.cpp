// Probing a link: size, resumption, validators and the file name, and the
// parsers of the response head behind them.

#include "HttpTestFixture.h"

#include "core/engine/BlockOn.h"
#include "core/model/Errors.h"

#include <tuple>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

using HttpProbe = HttpEngineTest;

namespace {

using Head = QList<std::pair<QByteArray, QByteArray>>;

// The handler keeps its own copies of the arguments, because it runs later, when the request
// arrives. Head and body go out as the caller wrote them, so the caller supplies the framing: the
// chunked case passes the closing chunk as its body, and several 206 cases announce 1000 bytes but
// send none, since a probe must get its result from the head alone.
FaultHandler Answer(int status, QByteArray reason, Head headers, QByteArray body = {})
{
    return [=](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(status, reason, headers);
        c.Send(body);
    };
}

} // namespace

TEST_F(HttpProbe, SizeResumptionValidatorsAndNames)
{
    struct Case {
        const char* name;
        QByteArray path;
        FaultHandler handler;
        // A size of -1 means unknown, as for a chunked reply without Content-Length. The total
        // after the slash in Content-Range gives 1000 for "bytes 0-999/1000".
        qint64 size;
        bool resumable;
        // The name comes from Content-Disposition first, where filename* beats filename, then from
        // the last segment of the path with its escapes decoded, then from the fallback
        // "download". A name without an extension gets one from a known type: "annual report" with
        // application/pdf becomes "annual report.pdf", while "x.tar.gz" stays as it is.
        QString fileName;
        // A case that leaves this out expects no tag at all. That matters for the reply whose ETag
        // lacks quotes: a malformed tag must be reported as absent, not passed on.
        std::optional<QString> etag = std::nullopt;
        // The type loses its parameters but keeps its letter case: "text/html; charset=utf-8"
        // becomes "text/html", and "Text/HTML" stays so and then finds no extension.
        std::optional<QString> type = std::nullopt;
    };
    const QList<Case> cases = {
        {"206 with total", "/a.bin",
         Answer(206, "Partial Content", {{"Content-Range", "bytes 0-999/1000"}, {"Content-Length", "1000"},
                                         {"ETag", "\"v1\""}, {"Content-Type", "application/zip"}}),
         1000, true, "a.bin", "\"v1\"", "application/zip"},
        {"206 without total", "/b.bin",
         Answer(206, "Partial Content", {{"Content-Range", "bytes 0-999/*"}, {"Content-Length", "1000"},
                                         {"ETag", "W/\"weak\""}}),
         1000, false, "b.bin", "W/\"weak\""},
        {"range unit in capitals", "/u.bin",
         Answer(206, "Partial Content", {{"Content-Range", "Bytes 0-999/1000"}, {"Content-Length", "1000"}}), 1000, true,
         "u.bin"},
        {"200 ignoring the range", "/c.bin", Answer(200, "OK", {{"Content-Length", "1234"}, {"ETag", "unquoted"}}),
         1234, false, "c.bin"},
        {"200 chunked", "/d.bin", Answer(200, "OK", {{"Transfer-Encoding", "chunked"}}, "0\r\n\r\n"), -1, false, "d.bin"},
        {"extended and plain name", "/e",
         Answer(200, "OK", {{"Content-Length", "0"},
                            {"Content-Disposition", "attachment; filename=\"plain.txt\"; filename*=UTF-8''na%C3%AFve%20r%C3%A9sum%C3%A9.pdf"}}),
         0, false, QString::fromUtf8("naïve résumé.pdf")},
        {"quoted name", "/f", Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Disposition", "attachment; filename=\"report 2024.xlsx\""}}),
         0, false, "report 2024.xlsx"},
        {"percent escapes stay in a plain name", "/g",
         Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Disposition", "inline; FILENAME=a%20b.txt"}}), 0, false, "a%20b.txt"},
        {"encoded word", "/h",
         Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Disposition", "attachment; filename=\"=?utf-8?B?0YTQsNC50LsudHh0?=\""}}),
         0, false, QString::fromUtf8("файл.txt")},
        {"name from the path with the type's extension", "/docs/annual%20report",
         Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Type", "application/pdf"}}), 0, false, "annual report.pdf",
         std::nullopt, "application/pdf"},
        {"folder path", "/docs/", Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Type", "text/html; charset=utf-8"}}),
         0, false, "docs.html", std::nullopt, "text/html"},
        {"bare host", "/", Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Type", "text/html"}}), 0, false, "download.html",
         std::nullopt, "text/html"},
        {"unknown type", "/", Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Type", "application/x-unknown"}}), 0, false,
         "download", std::nullopt, "application/x-unknown"},
        {"case of the type counts", "/page", Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Type", "Text/HTML"}}), 0, false,
         "page", std::nullopt, "Text/HTML"},
        {"an extension is kept", "/x.tar.gz", Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Type", "text/html"}}), 0, false,
         "x.tar.gz", std::nullopt, "text/html"},
        // RFC 9110's answer for an empty file; its own message's type and coding name nothing.
        {"416 for an empty file", "/empty",
         Answer(416, "Range Not Satisfiable",
                {{"Content-Range", "bytes */0"}, {"Content-Type", "text/html"}, {"Content-Encoding", "gzip"},
                 {"Content-Length", "10"}},
                "<p>416</p>"),
         0, false, "empty"},
        {"a coded body keeps its coding in the name", "/notes.txt",
         Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Encoding", "gzip"}}), 0, false, "notes.txt.gz"},
        {"a gzipped tar is already named so", "/a.tgz",
         Answer(200, "OK", {{"Content-Length", "0"}, {"Content-Encoding", "x-gzip"}}), 0, false, "a.tgz"},
        {"bidirectional override in the link", "/report%E2%80%AEfdp.exe",
         Answer(200, "OK", {{"Content-Length", "0"}}), 0, false, "report_fdp.exe"},
        {"bidirectional override in Content-Disposition", "/cd",
         Answer(200, "OK", {{"Content-Length", "0"},
                            {"Content-Disposition", "attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe"}}),
         0, false, "invoice_fdp.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, so the request count and the first recorded request below
        // belong to this probe alone.
        FaultHttpServer server;
        server.Route(c.path, c.handler);
        // Despite its name the call returns the finished result, not a task, so the request has
        // been recorded by the time the checks run.
        const ProbeResult p = HttpDownloader::ProbeAsync(Client, WebRequest{server.Url(QString::fromLatin1(c.path))}, {});
        EXPECT_EQ(p.TotalSize, c.size);
        EXPECT_EQ(p.Resumable, c.resumable);
        EXPECT_EQ(p.FileName, c.fileName);
        EXPECT_EQ(p.ETag, c.etag);
        EXPECT_EQ(p.ContentType, c.type);
        // The link keeps its escapes even where the file name is decoded: "/docs/annual%20report"
        // is compared in its encoded form.
        EXPECT_EQ(p.FinalUrl, server.Url(QString::fromLatin1(c.path)));
        // One GET must be enough here, also for the 416 of an empty file. The assertion stops the
        // test before the index below could run past the end of the list.
        ASSERT_EQ(server.Requests().size(), 1);
        // An open range covers the whole file, so the status tells whether the server honours
        // ranges: 206 if it does, 200 if it ignores them. A missing header becomes an empty string
        // and fails the comparison.
        EXPECT_EQ(server.Requests()[0].Header("Range").value_or(""), "bytes=0-");
        // Asking for no coding makes the announced length count the bytes of the file itself and
        // not those of a compressed form.
        EXPECT_EQ(server.Requests()[0].Header("Accept-Encoding").value_or(""), "identity");
    }
}

TEST_F(HttpProbe, LastModifiedAndTheNameOfARedirectTarget)
{
    FaultHttpServer server;
    // The target is relative, so it has to be resolved against the first link before it can be
    // followed.
    server.Route("/get", Answer(302, "Found", {{"Location", "/files/real%20name.iso"}, {"Content-Length", "0"}}));
    server.Route("/files/real%20name.iso",
                 Answer(206, "Partial Content", {{"Content-Range", "bytes 0-9/10"}, {"Content-Length", "10"},
                                                 {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}},
                        "0123456789"));
    const ProbeResult p = HttpDownloader::ProbeAsync(Client, WebRequest{server.Url("/get")}, {});
    // The name is taken from the link that finally answered, with %20 decoded, and not from
    // "/get".
    EXPECT_EQ(p.FileName, "real name.iso");
    EXPECT_EQ(p.FinalUrl, server.Url("/files/real%20name.iso"));
    ASSERT_TRUE(p.LastModified);
    // HTTP dates are in GMT, so the stored offset must be zero whatever the zone of the machine.
    EXPECT_EQ(p.LastModified->OffsetMinutes, 0);
    EXPECT_EQ(FormatHttpDate(*p.LastModified), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(HttpProbe, FailureStatuses)
{
    FaultHttpServer server;
    // Only a 416 that says the file is empty stands for a file.
    server.Route("/range", Answer(416, "Range Not Satisfiable", {{"Content-Range", "bytes */1000"}, {"Content-Length", "0"}}));
    server.Route("/slow", Answer(429, "Too Many Requests", {{"Retry-After", "120"}, {"Content-Length", "0"}}));
    // A date in Retry-After gives no number of seconds, so the error is expected to carry no delay
    // rather than a computed one.
    server.Route("/dated", Answer(429, "Too Many Requests", {{"Retry-After", "Wed, 21 Oct 2037 07:28:00 GMT"}, {"Content-Length", "0"}}));
    EXPECT_EQ(ThrownMessage([&] { HttpDownloader::ProbeAsync(Client, WebRequest{server.Url("/range")}, {}); }),
              "The server returned HTTP 416 Range Not Satisfiable");
    // The empty optional is spelled out with its type so that both pairs have the same type, which
    // the braced list of the loop requires.
    for (const auto& [path, delay] : {std::pair{"/slow", std::optional<qint32>(120)}, std::pair{"/dated", std::optional<qint32>()}}) {
        // The error is caught by its type because the delay is checked as well as the message. An
        // error of another type leaves the block and fails the test.
        try {
            HttpDownloader::ProbeAsync(Client, WebRequest{server.Url(path)}, {});
            // This records the failure without leaving the test, so the other path is still tried.
            ADD_FAILURE() << "no error";
        } catch (const HttpRateLimitException& e) {
            EXPECT_EQ(e.Message(), "The server returned HTTP 429 (Too Many Requests).");
            EXPECT_EQ(e.RetryAfterSeconds, delay);
        }
        // The probe asked again (HEAD) before it failed.
        const auto requests = server.RequestsTo(path);
        ASSERT_EQ(requests.size(), 2);
        EXPECT_EQ(requests[1].Method, "HEAD");
    }
}

TEST_F(HttpProbe, InTheBackgroundForTheUiThread)
{
    FaultHttpServer server;
    server.Route("/x.iso", Answer(206, "Partial Content", {{"Content-Range", "bytes 0-9/10"}, {"Content-Length", "10"}}, "0123456789"));
    server.Route("/gone", Answer(404, "Not Found", {{"Content-Length", "0"}}));
    // Both run at once; each is awaited on this (the UI) thread.
    QCoro::Task<ProbeResult> ok = HttpDownloader::ProbeInBackground(Client, WebRequest{server.Url("/x.iso")}, {});
    // The 404 does not surface here. The task holds the error until it is awaited, and BlockOn
    // then throws it on the waiting thread.
    QCoro::Task<ProbeResult> failed = HttpDownloader::ProbeInBackground(Client, WebRequest{server.Url("/gone")}, {});
    const ProbeResult result = BlockOn(std::move(ok));
    EXPECT_EQ(result.TotalSize, 10);
    EXPECT_EQ(result.FileName, "x.iso");
    EXPECT_EQ(ThrownMessage([&] { BlockOn(std::move(failed)); }), "The server returned HTTP 404 Not Found");
}

TEST(HttpHeadParsing, ContentDispositionNames)
{
    // An unreadable filename*, through an unknown charset or a bad escape such as %zz, falls back
    // to the plain parameter. Parameter names ignore case and the first of two equal ones wins.
    // Blanks around a quoted name are trimmed, and a name that is then empty counts as none. A
    // missing closing quote or an unquoted space also gives none.
    const QList<std::pair<QByteArray, std::optional<QString>>> cases = {
        {"attachment; filename=a.txt", "a.txt"},
        {"attachment; filename=\" spaced.txt \"", "spaced.txt"},
        {"attachment; filename*=iso-8859-1'en'%E9t%E9.txt", QString::fromUtf8("été.txt")},
        {"attachment; filename*=unknown-charset''x.txt; filename=fallback.txt", "fallback.txt"},
        {"attachment; filename*=UTF-8''bad%zz.txt; filename=\"fb.txt\"", "fb.txt"},
        {"attachment; filename=\"\"", std::nullopt},
        {"attachment; filename=\"   \"", std::nullopt},
        {"attachment", std::nullopt},
        {"attachment; filename=\"unterminated", std::nullopt},
        {"attachment; filename=two words.txt", std::nullopt},
        {"", std::nullopt},
        {"attachment; FileName=\"x.bin\"; filename=\"second.bin\"", "x.bin"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(FileNameFromContentDisposition(value), expected) << value.constData();
}

TEST(HttpHeadParsing, RangesTagsDatesAndDelays)
{
    const auto cr = ParseContentRange("bytes 100-199/1000");
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->First, 100);
    EXPECT_EQ(cr->Last, 199);
    EXPECT_EQ(cr->Total, 1000);
    // An unknown total is -1 here too, which keeps it apart from a real total of 0.
    EXPECT_EQ(ParseContentRange("bytes 0-9/*")->Total, -1);
    // The last position may not come before the first.
    EXPECT_FALSE(ParseContentRange("bytes 9-0/10"));
    // Positions count from zero, so the last byte of a 10-byte file is 9 and a range ending at 10
    // is out of bounds.
    EXPECT_FALSE(ParseContentRange("bytes 0-10/10"));
    EXPECT_EQ(ParseContentRange("BYTES 5-9/10")->First, 5);
    // The unit is compared as a whole word, ignoring case: neither a longer nor a shorter word
    // passes.
    EXPECT_FALSE(ParseContentRange("bytesx 0-1/2"));
    EXPECT_FALSE(ParseContentRange("byte 0-1/2"));
    EXPECT_FALSE(ParseContentRange("items 0-1/2"));
    // A number too large for 64 bits makes the whole header unreadable. It is not clamped, unlike
    // an oversized Retry-After.
    EXPECT_FALSE(ParseContentRange("bytes 0-99999999999999999999/1"));

    // The text keeps its quotes, so it is the tag in the form the server sent it.
    EXPECT_EQ(ParseEntityTag("\"abc\"")->Text, "\"abc\"");
    EXPECT_TRUE(ParseEntityTag("W/\"abc\"")->Weak);
    EXPECT_FALSE(ParseEntityTag("abc"));
    // A quote inside the tag makes it invalid.
    EXPECT_FALSE(ParseEntityTag("\"a\"b\""));

    EXPECT_EQ(ParseRetryAfterSeconds("120"), 120);
    // A delay beyond the 32-bit range is clamped to the largest value, so a very long wait does
    // not turn into no delay or a negative one.
    EXPECT_EQ(ParseRetryAfterSeconds("99999999999999999999"), 2147483647);
    EXPECT_FALSE(ParseRetryAfterSeconds("Fri, 31 Dec 1999 23:59:59 GMT"));
    EXPECT_FALSE(ParseRetryAfterSeconds("-5"));

    // These are the three date forms HTTP recipients must accept. The second has a two-digit year,
    // where 94 has to be read as 1994, and the third pads the day with a space and names no zone.
    for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        const auto d = ParseHttpDate(form);
        ASSERT_TRUE(d) << form;
        EXPECT_EQ(FormatHttpDate(*d), "Sun, 06 Nov 1994 08:49:37 GMT");
    }
    EXPECT_FALSE(ParseHttpDate("yesterday-ish"));
    // A date a record cannot hold is an unreadable one.
    EXPECT_EQ(FormatHttpDate(*ParseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT")), "Fri, 31 Dec 9999 23:59:59 GMT");
    // Year 9999 is the last that is accepted; one day later the date is refused.
    EXPECT_FALSE(ParseHttpDate("Sat, 01 Jan 10000 00:00:00 GMT"));
    EXPECT_FALSE(ParseHttpDate("4Oct 55406"));
}

TEST(HttpHeadParsing, CodingExtensions)
{
    // Codings are appended in the order they are listed, so "gzip, br" gives ".gz.br". No suffix
    // is added when the name already shows the coding, as ".tar.gz" and ".svgz" do for gzip. An
    // unknown coding becomes the extension itself, but a value with a space in it is no token and
    // leaves the name alone.
    const QList<std::tuple<QString, std::optional<QByteArray>, QString>> cases = {
        {"a.txt", std::nullopt, "a.txt"},
        {"a.txt", "identity", "a.txt"},
        {"a.txt", "GZIP", "a.txt.gz"},
        {"a.tar.gz", "gzip", "a.tar.gz"},
        {"a.svgz", "gzip", "a.svgz"},
        {"a.txt", "gzip, br", "a.txt.gz.br"},
        {"a.txt", "zstd", "a.txt.zst"},
        {"a.txt", "deflate", "a.txt.zz"},
        {"a.txt", "compress", "a.txt.Z"},
        {"a.txt", "x-custom", "a.txt.x-custom"},
        {"a.txt", "no token", "a.txt"},
    };
    for (const auto& [name, coding, expected] : cases)
        EXPECT_EQ(WithCodingExtension(name, coding), expected) << coding.value_or("none").constData();
}
