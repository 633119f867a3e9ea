// Segmented and single-connection transfers against a server that misbehaves
// on purpose. Every download that ends checks the SHA-256 of the result.

#include "HttpTestFixture.h"

#include "core/engine/ErrorText.h"
#include "core/engine/http/SegmentSink.h"
#include "core/engine/http/SequentialSink.h"
#include "core/model/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <optional>
#include <mutex>
#include <thread>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

using TransferSizes::MiB;

// One live item with its run object, as the manager sets them up.
struct ItemRun {
    DownloadItem Item{DownloadRecord{}};
    std::shared_ptr<EngineContext> Engine = MakeShortEngine();
    HttpDownloader D{*Engine};
    QString Part;

    ItemRun(const QString& folder, const QString& url, qint64 size, int connections, bool resumable)
    {
        D.Item = &Item;
        D.Record = &Item.Record;
        Part = QDir(folder).filePath("file.bin.zevpart");
        Item.Record.Url = url;
        Item.Record.TotalSize = size;
        if (resumable) Item.Record.Segments = HttpDownloader::MakeSegments(size, connections);
    }

    RangeJob Job(int connections, bool resumable)
    {
        RangeJob j;
        j.Request.Url = *Item.Record.Url;
        j.PartPath = Part;
        j.Segments = &Item.Record.Segments;
        j.TotalSize = Item.Record.TotalSize;
        j.Connections = connections;
        j.Resumable = resumable;
        return j;
    }

    QString Sha() const { return Sha256OfFile(Part); }
    QList<Segment> Segments()
    {
        std::lock_guard lock(Item.Lock);
        return Item.Record.Segments.value_or(QList<Segment>{});
    }
    // The error log as "tag: message", without the time stamps.
    QStringList Log()
    {
        std::lock_guard lock(Item.Lock);
        QStringList out;
        for (const QString& line : Item.Record.ErrorLog.value_or(QList<QString>{})) {
            const qsizetype open = line.indexOf(QLatin1StringView(" UTC  ["));
            const qsizetype close = line.indexOf(QLatin1StringView("]  "), open);
            out << (open < 0 || close < 0 ? line : line.mid(open + 7, close - open - 7) + ": " + line.mid(close + 3));
        }
        return out;
    }
};

QList<QByteArray> RangesAsked(const FaultHttpServer& s, const QByteArray& path)
{
    QList<QByteArray> out;
    for (const auto& r : s.RequestsTo(path)) out.append(r.Header("Range").value_or("-"));
    return out;
}

} // namespace

TEST(HttpSegments, MakeSegmentsSplitsIntoAtLeastOneMebibyte)
{
    const auto four = HttpDownloader::MakeSegments(10'485'765, 4);
    ASSERT_EQ(four.size(), 4);
    const qint64 expected[4][2] = {{0, 2'621'440}, {2'621'441, 5'242'881}, {5'242'882, 7'864'322}, {7'864'323, 10'485'764}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(four[i].Start, expected[i][0]);
        EXPECT_EQ(four[i].End, expected[i][1]);
        EXPECT_EQ(four[i].Done, 0);
    }
    EXPECT_EQ(HttpDownloader::MakeSegments(2 * MiB - 1, 8).size(), 1);
    EXPECT_EQ(HttpDownloader::MakeSegments(100, 8).size(), 1);
    EXPECT_EQ(HttpDownloader::MakeSegments(100, 8)[0].End, 99);
    EXPECT_EQ(HttpDownloader::MakeSegments(40 * MiB, 0).size(), 1);
    EXPECT_EQ(HttpDownloader::MakeSegments(3 * MiB, 8).size(), 3);
}

TEST(HttpSegments, PickIdleAndSplitLargest)
{
    DownloadItem item{DownloadRecord{}};
    EngineContext engine;
    HttpDownloader d(engine);
    d.Item = &item;
    d.Record = &item.Record;
    QList<Segment> segs;
    auto add = [&](qint64 start, qint64 end, qint64 done, bool busy) {
        Segment s;
        s.Start = start;
        s.End = end;
        s.Done = done;
        s.Busy = busy;
        segs.append(s);
    };
    add(0, 2'097'150, 0, true);             // remainder 2,097,151: never split
    add(2'097'151, 4'194'301, 0, false);    // idle, remainder 2,097,151 too
    item.Record.Segments = segs;
    d.Job.Segments = &item.Record.Segments;
    std::lock_guard lock(item.Lock);
    EXPECT_EQ(d.PickIdle(), 1);
    (*item.Record.Segments)[1].Busy = true;
    EXPECT_EQ(d.PickIdle(), std::nullopt);
    EXPECT_EQ(d.SplitLargest(), std::nullopt);

    (*item.Record.Segments)[1].End = 4'194'302;  // remainder exactly 2,097,152
    (*item.Record.Segments)[1].Done = 0;
    const auto split = d.SplitLargest();
    ASSERT_EQ(split, 2);
    const auto& after = *item.Record.Segments;
    EXPECT_EQ(after[2].Start, 2'097'151 + 1'048'576);
    EXPECT_EQ(after[2].End, 4'194'302);
    EXPECT_EQ(after[1].End, 2'097'151 + 1'048'576 - 1);
    EXPECT_EQ(after[2].Done, 0);
    EXPECT_FALSE(after[2].Busy);
}

using HttpTransfer = HttpEngineTest;

TEST_F(HttpTransfer, ReadsHandedOverInPiecesLandWholeThoughTheReceiveBufferIsReused)
{
    // curl hands each read over in pieces of at most 16 KiB from one receive
    // buffer, which the next read overwrites. A sink may point at a read's
    // pieces until the read is whole (large reads go to the file in one
    // write, small ones are gathered), and copies them when the transfer
    // ends between two pieces. Whatever the sink, every byte handed over
    // lands in its place and is counted, and none past the segment's room.
    constexpr qint64 KiB = 1024;
    struct Case {
        const char* name;
        QList<qint64> reads;
        qint64 breakOffAfter = -1;  // the transfer ends after this much of the last read
        qint64 room = -1;           // the segment is shorter than the body (it was split)
    };
    const QList<Case> cases = {
        {"large reads", {512 * KiB, 300 * KiB + 7, 64 * KiB, 200 * KiB}},
        {"small reads between large ones", {1000, 20 * KiB, 64 * KiB - 1, 3, 400 * KiB, 16 * KiB, 16 * KiB + 1, 128 * KiB}},
        {"ends midway through a large read", {100 * KiB, 300 * KiB}, 48 * KiB + 5},
        {"ends midway through a small read", {200 * KiB, 40 * KiB}, 20 * KiB},
        {"the segment ends inside a large read", {200 * KiB, 300 * KiB, 100 * KiB}, -1, 350 * KiB},
        {"many small reads", QList<qint64>(40, 16 * KiB + 3)},
    };
    for (const Case& c : cases) {
        for (const bool segmented : {true, false}) {
            if (!segmented && c.room >= 0) continue;
            SCOPED_TRACE(std::string(c.name) + (segmented ? ", segment" : ", single"));
            qint64 size = 0;
            for (qint64 r : c.reads) size += r;
            const QByteArray body = PatternBytes(size, 9);
            const QString path = QDir(Env.MakeDir(QString::fromLatin1(c.name) + QString::number(segmented))).filePath("part");
            DownloadItem item{DownloadRecord{}};
            QList<Segment> segs(1);
            segs[0].End = (c.room >= 0 ? c.room : size) - 1;
            SpeedLimiter limiter;
            std::mutex writeTurn;
            // The connection's buffer as a transfer gives it: one block.
            QByteArray gather;
            gather.reserve(TransferSizes::CopyBlock);
            const qsizetype room = gather.capacity();
            PartFile file(path, PartFile::Mode::Truncate,
                          segmented ? PartFile::Access::Random : PartFile::Access::Sequential);
            std::optional<SegmentSink> segment;
            std::optional<SequentialSink> single;
            PacedSink* sink;
            if (segmented) sink = &segment.emplace(item, segs, 0, file, writeTurn, limiter, std::stop_token{}, size, gather);
            else sink = &single.emplace(item, file, limiter, std::stop_token{});

            QByteArray received(512 * KiB, '\0');
            qint64 fed = 0;
            bool reading = true;
            for (qsizetype i = 0; reading && i < c.reads.size(); ++i) {
                const qint64 read = c.reads[i];
                const bool last = i == c.reads.size() - 1;
                const qint64 upTo = last && c.breakOffAfter >= 0 ? c.breakOffAfter : read;
                std::memcpy(received.data(), body.constData() + fed, size_t(read));
                for (qint64 at = 0; reading && at < upTo;) {
                    const qint64 piece = std::min<qint64>(16 * KiB, read - at);
                    reading = sink->WritePiece(received.constData() + at, size_t(piece), at + piece < read);
                    at += piece;
                    fed += piece;
                }
                if (upTo < read) sink->Unhold();
                received.fill('\xee');
            }
            if (segmented) segment->Flush();
            else single->Drain();
            const qint64 kept = c.room >= 0 ? c.room : fed;
            EXPECT_EQ(reading, c.room < 0);
            EXPECT_EQ(item.Downloaded.load(), kept);
            if (segmented) {
                EXPECT_EQ(segs[0].Done, kept);
                // Nobody else writes: a block is written before a read would pass it.
                EXPECT_EQ(gather.capacity(), room);
            }
            file.Close();
            QFile written(path);
            ASSERT_TRUE(written.open(QIODevice::ReadOnly));
            EXPECT_TRUE(written.readAll() == body.left(kept));
        }
    }
}

TEST_F(HttpTransfer, SegmentedDownloadIsComplete)
{
    const QByteArray body = PatternBytes(10'485'765);
    FaultHttpServer server;
    server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    ItemRun run(Env.MakeDir("dl"), server.Url("/f"), body.size(), 4, true);
    run.D.RunJobAsync(run.Job(4, true));
    EXPECT_EQ(run.Sha(), Sha256Of(body));
    EXPECT_EQ(run.Item.Downloaded.load(), body.size());
    EXPECT_EQ(run.Item.ConnectionTarget.load(), 4);
    const QList<QByteArray> ranges = RangesAsked(server, "/f");
    // One request from each segment's start; a connection that is done early may take half of
    // another's rest, even before that one's request went out (which then asks for less).
    EXPECT_GE(ranges.size(), 4);
    for (const char* first : {"bytes=0-", "bytes=2621441-", "bytes=5242882-", "bytes=7864323-"})
        EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const QByteArray& r) { return r.startsWith(first); }))
            << first;
    for (const Segment& s : run.Segments()) {
        EXPECT_EQ(s.Remaining(), 0);
        EXPECT_FALSE(s.Busy);
        EXPECT_EQ(s.State, SegmentState::Waiting);
    }
    EXPECT_LE(server.Connections(), ranges.size());
}

TEST_F(HttpTransfer, ResumeFollowsThePartFileAndSendsTheStoredValidator)
{
    const QByteArray body = PatternBytes(4 * MiB + 10, 7);
    FaultHttpServer server;
    ServeOptions options;
    options.ETag = "\"strong\"";
    options.LastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
    server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, options); });
    // A server whose Last-Modified cannot be read: that counts as no date, which passes.
    ServeOptions garbled;
    garbled.LastModified = "sometime last week";
    garbled.HonourIfRange = false;
    server.Route("/garbled", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, garbled); });
    struct Case {
        const char* name;
        QString etag;
        bool lastModified;
        QByteArray ifRange;  // empty: none sent
        const char* path = "/f";
    };
    const QList<Case> cases = {
        {"strong tag", "\"strong\"", true, "\"strong\""},
        {"weak tag: the date", "W/\"strong\"", true, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"no validator", {}, false, {}},
        {"unreadable date in the answer", {}, true, "Sun, 06 Nov 1994 08:49:37 GMT", "/garbled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ItemRun run(Env.MakeDir(c.name), server.Url(c.path), body.size(), 2, true);
        if (!c.etag.isEmpty()) run.Item.Record.HttpETag = c.etag;
        if (c.lastModified) run.Item.Record.HttpLastModifiedUtc = ParseHttpDate(options.LastModified);
        // Earlier run: the first 1000 bytes of segment 0 and 600 of segment 1
        // are recorded, but the part file holds only 1,500 bytes past segment 1's start.
        auto& segs = *run.Item.Record.Segments;
        segs[0].Done = 1000;
        segs[1].Done = 2000;
        {
            QFile f(run.Part);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(body.left(segs[1].Start + 1500));
        }
        const int before = server.Requests().size();
        run.D.RunJobAsync(run.Job(2, true));
        EXPECT_EQ(run.Sha(), Sha256Of(body));
        const auto requests = server.Requests().mid(before);
        QList<QByteArray> ranges;
        for (const auto& r : requests) {
            ranges.append(*r.Header("Range"));
            EXPECT_EQ(r.Header("If-Range").value_or(QByteArray()), c.ifRange);
        }
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(ranges, (QList<QByteArray>{"bytes=1000-2097156", "bytes=" + QByteArray::number(2'097'157 + 1500) + "-4194313"}));
    }
}

TEST_F(HttpTransfer, AMissingPartFileIsFetchedAgainFromTheStart)
{
    const QByteArray body = PatternBytes(3 * MiB, 3);
    FaultHttpServer server;
    server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    ItemRun run(Env.MakeDir("dl"), server.Url("/f"), body.size(), 3, true);
    for (auto& s : *run.Item.Record.Segments) s.Done = s.End - s.Start;  // almost done, but no file
    run.D.RunJobAsync(run.Job(3, true));
    EXPECT_EQ(run.Sha(), Sha256Of(body));
    EXPECT_EQ(RangesAsked(server, "/f").size(), 3);
}

TEST_F(HttpTransfer, AJobWithEverythingDoneMakesNoRequest)
{
    FaultHttpServer server;
    ItemRun run(Env.MakeDir("dl"), server.Url("/f"), 5000, 1, true);
    const QByteArray body = PatternBytes(5000);
    {
        QFile f(run.Part);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
    }
    (*run.Item.Record.Segments)[0].Done = 5000;
    RangeJob job = run.Job(1, true);
    job.ProgressOffset = 100;
    run.D.RunJobAsync(job);
    EXPECT_TRUE(server.Requests().isEmpty());
    EXPECT_EQ(run.Item.Downloaded.load(), 5100);
    EXPECT_EQ(run.Sha(), Sha256Of(body));
}

TEST_F(HttpTransfer, AnswersOfAnotherFileAreNeverWritten)
{
    // Each case: how the server answers a range request, the failure, how many requests.
    const QByteArray body = PatternBytes(1 * MiB, 5);
    struct Case {
        const char* name;
        ServeOptions options;
        bool storedTag;
        QString message;
        int requests;
    };
    ServeOptions changed;  // a new file: If-Range does not match, so the whole body comes (200)
    changed.ETag = "\"new\"";
    ServeOptions noRanges;
    noRanges.Ranges = false;
    ServeOptions otherTag;  // a 206 whose tag differs
    otherTag.ETag = "\"other\"";
    otherTag.HonourIfRange = false;
    ServeOptions shifted;  // a 206 that starts elsewhere than asked
    shifted.ContentRangeShift = 10;
    ServeOptions otherTotal;  // a 206 of a file of another size
    otherTotal.TotalShift = 1;
    const QString identity = "The server file identity changed during download; refresh the link before resuming.";
    const QList<Case> cases = {
        {"200 to If-Range", changed, true, identity, 7},
        {"206 with another tag", otherTag, true, identity, 7},
        {"206 from another position", shifted, false, identity, 7},
        {"206 of another size", otherTotal, false, identity, 7},
        {"200 without If-Range", noRanges, false, "The server no longer supports segmented download (HTTP 200).", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultHttpServer server;
        server.Route("/f", [&](const RecordedRequest& r, FaultConnection& conn) { ServeBytes(r, conn, body, c.options); });
        ItemRun run(Env.MakeDir(c.name), server.Url("/f"), body.size(), 1, true);
        if (c.storedTag) run.Item.Record.HttpETag = "\"old\"";
        EXPECT_EQ(ThrownMessage([&] { run.D.RunJobAsync(run.Job(1, true)); }), c.message);
        EXPECT_EQ(server.Requests().size(), c.requests);
        // Nothing of the answers reached the part file.
        QFile f(run.Part);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray(body.size(), '\0'));
        EXPECT_EQ(run.Segments()[0].Done, 0);
        if (c.requests == 7) {
            const QStringList log = run.Log();
            ASSERT_EQ(log.size(), 6);
            EXPECT_EQ(log[0], "HTTP: Retry 1: " + identity);
            EXPECT_EQ(run.Segments()[0].Retries, 6);
            EXPECT_EQ(run.Segments()[0].LastError, identity);
        }
    }
}

TEST_F(HttpTransfer, DroppedStalledAndSilentConnectionsAreRetried)
{
    const QByteArray body = PatternBytes(3 * MiB + 77, 9);
    enum Fault { Drop, Stall, NoHead, Status500 };
    for (Fault fault : {Drop, Stall, NoHead, Status500}) {
        SCOPED_TRACE(int(fault));
        FaultHttpServer server;
        std::atomic<int> served{0};
        // The stalled answer times out soon; the retry has the normal time-out,
        // so a busy machine cannot time it out too.
        ItemRun run(Env.MakeDir(QString::number(int(fault))), server.Url("/f"), body.size(), 1, true);
        const HttpClient& client = run.Engine->Client;
        client.SetReadTimeoutForTesting(std::chrono::milliseconds(2000));
        server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) {
            if (served++ > 0) {
                client.SetReadTimeoutForTesting(HttpTimeouts().Read);
                return ServeBytes(r, c, body, {});
            }
            switch (fault) {
            case Drop: {
                ServeOptions o;
                o.DropAfter = 100'000;
                return ServeBytes(r, c, body, o);
            }
            case Stall:
                c.SendHead(206, "Partial Content", {{"Content-Range", "bytes 0-" + QByteArray::number(body.size() - 1) + "/" + QByteArray::number(body.size())},
                                                    {"Content-Length", QByteArray::number(body.size())}});
                c.Send(body.left(5000));
                return c.Stall();
            case NoHead:
                return c.Stall();
            case Status500:
                c.SendHead(500, "Internal Server Error", {{"Content-Length", "0"}});
                return;
            }
        });
        run.D.RunJobAsync(run.Job(1, true));
        EXPECT_EQ(run.Sha(), Sha256Of(body));
        const QStringList log = run.Log();
        ASSERT_EQ(log.size(), 1);
        const QString expected[] = {"HTTP: Retry 1: The connection closed before the segment was complete.",
                                    "HTTP: Retry 1: No data from the server (timeout).",
                                    "HTTP: Retry 1: No data from the server (timeout).",
                                    "HTTP: Retry 1: The server returned HTTP 500 Internal Server Error"};
        EXPECT_EQ(log[0], expected[fault]);
        const auto ranges = RangesAsked(server, "/f");
        ASSERT_EQ(ranges.size(), 2);
        if (fault == Drop || fault == Stall) {
            EXPECT_EQ(ranges[1], "bytes=" + QByteArray(fault == Drop ? "100000" : "5000") + "-" + QByteArray::number(body.size() - 1));
        }
    }
}

TEST_F(HttpTransfer, ARateLimitStopsEveryConnectionAndEndsTheRun)
{
    const QByteArray body = PatternBytes(8 * MiB, 11);
    FaultHttpServer server;
    // The other connections are still receiving when the 429 comes: they are
    // held after 16 KiB and never let go.
    FaultGate held(server, 16384);
    server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) {
        const QByteArray range = r.Header("Range").value_or("");
        if (r.Method == "HEAD" || range == "bytes=0-0" || range.startsWith("bytes=6291456-")) {
            c.SendHead(429, "Too Many Requests", {{"Retry-After", "42"}, {"Content-Length", "0"}});
            return;
        }
        ServeOptions o;
        o.Gate = &held;
        ServeBytes(r, c, body, o);
    });
    ItemRun run(Env.MakeDir("dl"), server.Url("/f"), body.size(), 4, true);
    try {
        run.D.RunJobAsync(run.Job(4, true));
        FAIL() << "no error";
    } catch (const HttpRateLimitException& e) {
        EXPECT_EQ(e.Message(), "The server returned HTTP 429 (Too Many Requests).");
        EXPECT_EQ(e.RetryAfterSeconds, 42);
    }
    for (const Segment& s : run.Segments()) EXPECT_FALSE(s.Busy);
    EXPECT_EQ(server.RequestsTo("/f").back().Method, "HEAD");
}

TEST_F(HttpTransfer, A503EndsAConnectionWhileAnotherReceivesAndIsRetriedOtherwise)
{
    const QByteArray body = PatternBytes(4 * MiB, 17);
    for (const bool alone : {false, true}) {
        SCOPED_TRACE(alone ? "alone" : "with another connection receiving");
        FaultHttpServer server;
        // With two connections the first one's answer is held in mid-body
        // until the 503 has ended the second connection.
        FaultGate held(server, 262144);
        ItemRun run(Env.MakeDir(alone ? "alone" : "busy"), server.Url("/f"), body.size(), 2, true);
        std::atomic<bool> refused{false};
        server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) {
            const bool second = r.Header("Range").value_or("").startsWith("bytes=2097152-");
            if (second && !refused.exchange(true)) {
                if (!alone) WaitUntil([&] { return run.Item.ActiveConnections.load() > 0; });
                c.SendHead(503, "Service Unavailable", {{"Content-Length", "0"}});
                if (!alone) {
                    WaitUntil([&] { return run.Item.ConnectionTarget.load() == 1; });
                    held.Open();
                }
                return;
            }
            ServeOptions o;
            if (!second && !alone) o.Gate = &held;
            ServeBytes(r, c, body, o);
        });
        run.D.RunJobAsync(run.Job(alone ? 1 : 2, true));
        EXPECT_EQ(run.Sha(), Sha256Of(body));
        const QStringList log = run.Log();
        if (alone) {
            ASSERT_EQ(log.size(), 1);
            EXPECT_EQ(log[0], "HTTP: Retry 1: The server returned HTTP 503 Service Unavailable");
        } else {
            EXPECT_TRUE(log.isEmpty());
            EXPECT_EQ(run.Item.ConnectionTarget.load(), 1);
            EXPECT_EQ(run.Segments()[1].LastError, std::nullopt) << "cleared by the later answer";
        }
    }
}

TEST_F(HttpTransfer, ChunkSizeCapsEveryRequest)
{
    const QByteArray body = PatternBytes(25 * MiB, 2);
    FaultHttpServer server;
    server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    ItemRun run(Env.MakeDir("dl"), server.Url("/f"), body.size(), 1, true);
    RangeJob job = run.Job(1, true);
    job.ChunkSize = 10 * MiB;
    run.D.RunJobAsync(job);
    EXPECT_EQ(run.Sha(), Sha256Of(body));
    EXPECT_EQ(RangesAsked(server, "/f"),
              (QList<QByteArray>{"bytes=0-10485759", "bytes=10485760-20971519", "bytes=20971520-26214399"}));
    EXPECT_EQ(server.Connections(), 1) << "one connection carries every range";
}

TEST_F(HttpTransfer, SingleConnectionTransfer)
{
    const QByteArray body = PatternBytes(3 * MiB + 3, 4);
    struct Case {
        const char* name;
        ServeOptions options;
        qint64 knownSize;
        QString error;  // empty: success
    };
    ServeOptions chunked;
    chunked.Chunked = true;
    ServeOptions cutChunked = chunked;
    cutChunked.DropAfter = 70'000;
    ServeOptions cut;
    cut.DropAfter = 70'000;
    const QString dropped = "The connection dropped before the download completed.";
    const QList<Case> cases = {
        {"unknown size", chunked, -1, {}},
        {"more than announced", {}, body.size() - 1000, {}},
        {"fewer than known", chunked, body.size() + 5, dropped},
        {"chunked body cut short", cutChunked, -1, dropped},
        {"body cut short of its length", cut, -1, dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultHttpServer server;
        server.Route("/f", [&](const RecordedRequest& r, FaultConnection& conn) { ServeBytes(r, conn, body, c.options); });
        ItemRun run(Env.MakeDir(c.name), server.Url("/f"), c.knownSize, 1, false);
        RangeJob job = run.Job(1, false);
        EXPECT_EQ(ThrownMessage([&] { run.D.RunJobAsync(job); }), c.error);
        EXPECT_FALSE(server.Requests()[0].Header("Range"));
        EXPECT_EQ(run.Item.ActiveConnections.load(), 0);
        if (c.error.isEmpty()) {
            EXPECT_EQ(run.Sha(), Sha256Of(body));
            EXPECT_EQ(run.D.Job.TotalSize, body.size());
        }
    }
}

TEST_F(HttpTransfer, UnderASpeedLimitEveryByteArrivesAndTheLimitHolds)
{
    // Holds come between reads and within chunked bodies; no byte is lost
    // or doubled, and the transfer takes at least the time the limit asks
    // for: every byte is paid before the transfer ends.
    constexpr qint64 Rate = 2 * MiB;
    const QByteArray body = PatternBytes(MiB + MiB / 2 + 5, 7);
    ServeOptions chunked;
    chunked.Chunked = true;
    struct Case {
        const char* name;
        int connections;
        bool resumable;
        ServeOptions options;
    };
    for (const Case& c : {Case{"segmented", 4, true, {}}, Case{"single, chunked", 1, false, chunked}}) {
        SCOPED_TRACE(c.name);
        FaultHttpServer server;
        server.Route("/f", [&](const RecordedRequest& r, FaultConnection& conn) { ServeBytes(r, conn, body, c.options); });
        ItemRun run(Env.MakeDir(c.name), server.Url("/f"), body.size(), c.connections, c.resumable);
        run.Engine->Limiter.SetBytesPerSecond(Rate);
        const auto start = std::chrono::steady_clock::now();
        run.D.RunJobAsync(run.Job(c.connections, c.resumable));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.Sha(), Sha256Of(body));
        EXPECT_EQ(run.Item.Downloaded.load(), body.size());
        EXPECT_GE(seconds, double(body.size()) / double(Rate));
    }
}

TEST_F(HttpTransfer, RunAsyncProbesTransfersAndPublishesUnderAUniqueName)
{
    const QByteArray body = PatternBytes(5 * MiB + 123, 6);
    FaultHttpServer server;
    ServeOptions o;
    o.ETag = "\"e1\"";
    o.ContentDisposition = "attachment; filename=\"result.bin\"";
    server.Route("/dl", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, o); });
    const QString folder = Env.MakeDir("Downloads");
    {
        QFile existing(QDir(folder).filePath("result.bin"));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    }
    DownloadItem item{DownloadRecord{}};
    item.Record.Url = server.Url("/dl");
    item.Record.Folder = folder;
    item.Record.Resumable = true;
    item.Record.Id = "0123456789abcdef0123456789abcdef";
    EngineContext engine;
    HttpDownloader d(engine);
    d.Item = &item;
    d.Record = &item.Record;
    // The part file lives in a workspace under the temporary root; the one
    // save of the run happens once the record points there.
    const QString temporaryRoot = Env.MakeDir("tmp-root");
    int saves = 0;
    d.PrepareAndRunAsync(temporaryRoot, [&] {
        ++saves;
        std::lock_guard lock(item.Lock);
        EXPECT_TRUE(item.Record.WorkingFolder);
    });
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(QDir(temporaryRoot + "/Tarnfetch").isEmpty()) << "the empty workspace is removed";
    ASSERT_TRUE(item.Record.FileName);
    EXPECT_NE(*item.Record.FileName, "result.bin");
    EXPECT_EQ(Sha256OfFile(QDir(folder).filePath(*item.Record.FileName)), Sha256Of(body));
    EXPECT_EQ(item.Record.TotalSize, body.size());
    EXPECT_TRUE(item.Record.Resumable);
    EXPECT_EQ(item.Record.HttpETag, "\"e1\"");
    EXPECT_EQ(item.Record.Connections, 2);  // smart connections for 5 MiB
    EXPECT_FALSE(item.Record.Segments);
    EXPECT_EQ(item.Phase.load(), DownloadPhase::Finalizing);
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(*item.Record.FileName + ".zevpart")));
    // The probe asked for everything and its answer carried the first
    // range; every other range was asked for with If-Range.
    const auto requests = server.Requests();
    ASSERT_GE(requests.size(), 2);
    EXPECT_EQ(*requests[0].Header("Range"), "bytes=0-");
    EXPECT_FALSE(requests[0].Header("If-Range"));
    for (qsizetype i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].Header("If-Range").value_or(""), "\"e1\"");
        EXPECT_FALSE(requests[i].Header("Range").value_or("").startsWith("bytes=0-"));
    }
}

TEST_F(HttpTransfer, ASmallFileIsTheProbesAnswerAndTheConnectionServesTheNextDownload)
{
    const QByteArray body = PatternBytes(20 * 1024, 8);
    struct Case {
        const char* name;
        bool ranges;
    };
    for (const Case& c : {Case{"ranges", true}, Case{"no ranges", false}}) {
        SCOPED_TRACE(c.name);
        FaultHttpServer server;
        ServeOptions o;
        o.Ranges = c.ranges;
        o.ETag = "\"s1\"";
        server.Route("/small", [&](const RecordedRequest& r, FaultConnection& conn) { ServeBytes(r, conn, body, o); });
        const QString folder = Env.MakeDir(QString("Downloads-") + c.name);
        for (int i = 0; i < 2; ++i) {
            DownloadItem item{DownloadRecord{}};
            item.Record.Url = server.Url("/small");
            item.Record.Folder = folder;
            item.Record.Resumable = true;
            item.Record.Id = QString("0123456789abcdef0123456789abcde%1").arg(i);
            HttpDownloader d(*Engine);
            d.Item = &item;
            d.Record = &item.Record;
            d.PrepareAndRunAsync(QString(), [] {});
            ASSERT_TRUE(item.Record.FileName);
            EXPECT_EQ(Sha256OfFile(QDir(folder).filePath(*item.Record.FileName)), Sha256Of(body));
            EXPECT_EQ(item.Record.Resumable, c.ranges);
            EXPECT_EQ(item.Downloaded.load(), body.size());
        }
        EXPECT_EQ(server.Requests().size(), 2) << "one request per download: the probe";
        EXPECT_EQ(server.Connections(), 1) << "the second download reused the first one's connection";
    }
}

TEST_F(HttpTransfer, AFailedListSaveFailsTheRunBeforeAnyRequest)
{
    FaultHttpServer server;
    DownloadItem item{DownloadRecord{}};
    item.Record.Url = server.Url("/dl");
    item.Record.Folder = Env.MakeDir("Downloads");
    item.Record.Id = "0123456789abcdef0123456789abcdef";
    EngineContext engine;
    HttpDownloader d(engine);
    d.Item = &item;
    d.Record = &item.Record;
    EXPECT_EQ(ThrownMessage([&] { d.PrepareAndRunAsync(Env.MakeDir("tmp-root"), [] { throw IoError("disk gone"); }); }),
              "disk gone");
    EXPECT_FALSE(item.Record.WorkingFolder);
    EXPECT_TRUE(server.Requests().isEmpty());
}

TEST_F(HttpTransfer, ConcurrentConnectionsStealWorkAndSurviveFaults)
{
    // 16 connections over 40 MiB; the answer for the first segment is held,
    // so idle connections split it; a few answers drop half-way.
    const QByteArray body = PatternBytes(40 * MiB, 13);
    FaultHttpServer server;
    std::atomic<int> served{0};
    // Fewer drops in all than one connection's retries, however the
    // connections' requests interleave.
    std::atomic<int> drops{0};
    // The first segment's answer is held after 32 KiB until an idle
    // connection asks for a part of that segment, so the split happens
    // however slow the machine.
    FaultGate untilSplit(server, 32768);
    const qint64 firstSegmentEnd = HttpDownloader::MakeSegments(body.size(), 16).first().End;
    server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        const int n = served++;
        const QByteArray range = r.Header("Range").value_or("");
        const qint64 start = range.startsWith("bytes=") ? range.mid(6, range.indexOf('-') - 6).toLongLong() : -1;
        if (start > 0 && start <= firstSegmentEnd) untilSplit.Open();
        if (start == 0) {
            o.Gate = &untilSplit;
        } else if (n % 5 == 3 && drops++ < 6) {
            o.DropAfter = 300'000;
        }
        ServeBytes(r, c, body, o);
    });
    ItemRun run(Env.MakeDir("dl"), server.Url("/f"), body.size(), 16, true);
    std::atomic<bool> sampling{true};
    std::jthread sampler([&] {
        // The UI side: snapshots under the lock while the connections write.
        while (sampling) {
            {
                std::lock_guard lock(run.Item.Lock);
                QList<Segment> copy = run.Item.Record.Segments.value_or(QList<Segment>{});
                (void)copy;
            }
            (void)run.Item.Downloaded.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    run.D.RunJobAsync(run.Job(16, true));
    sampling = false;
    EXPECT_EQ(run.Sha(), Sha256Of(body));
    EXPECT_GT(run.Segments().size(), 16) << "idle connections split the slow segment";
    qint64 covered = 0;
    for (const Segment& s : run.Segments()) covered += s.End - s.Start + 1;
    EXPECT_EQ(covered, body.size());
    EXPECT_EQ(run.Item.Downloaded.load(), body.size());
}

TEST_F(HttpTransfer, ConcurrentRunCancelledMidwayResumesToTheSameFile)
{
    const QByteArray body = PatternBytes(12 * MiB, 21);
    FaultHttpServer server;
    // Every answer is held after 512 KiB of its 1.5 MiB, so the run is in
    // mid-file when it is cancelled, however fast the machine.
    FaultGate held(server, 512 * 1024);
    server.Route("/f", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.Gate = &held;
        ServeBytes(r, c, body, o);
    });
    ItemRun run(Env.MakeDir("dl"), server.Url("/f"), body.size(), 8, true);
    std::stop_source source;
    run.D.Token = source.get_token();
    std::jthread canceller([&] {
        // Cancelled once the server holds an answer and some bytes are in the file.
        held.WaitReached();
        WaitUntil([&] { return run.Item.Downloaded.load() > 0; });
        source.request_stop();
    });
    EXPECT_THROW(run.D.RunJobAsync(run.Job(8, true)), OperationCanceled);
    canceller.join();
    held.Open();
    qint64 done = 0;
    for (const Segment& s : run.Segments()) {
        EXPECT_FALSE(s.Busy);
        done += s.Done;
    }
    EXPECT_GT(done, 0);
    EXPECT_LT(done, body.size());
    EXPECT_EQ(run.Item.ActiveConnections.load(), 0);

    HttpDownloader again(*run.Engine);
    again.Item = &run.Item;
    again.Record = &run.Item.Record;
    again.RunJobAsync(run.Job(8, true));
    EXPECT_EQ(run.Sha(), Sha256Of(body));
}

TEST_F(HttpTransfer, WhileTheNamedListIsSavedNoFileIsWrittenAndACancelLeavesNothingToTidy)
{
    // Below the probe's share held in memory with no length announced (so
    // not known to be whole with its head), and above it: the rest waits on the connection.
    struct Case {
        const char* name;
        qint64 size;
        bool cancel;
    };
    const qint64 held = HttpDownloader::ProbeBodyInMemory;
    for (const Case& c : {Case{"small, saved", 200 * 1024, false}, Case{"small, cancelled", 200 * 1024, true},
                          Case{"large, saved", 3 * held, false}, Case{"large, cancelled", 3 * held, true}}) {
        SCOPED_TRACE(c.name);
        const QByteArray body = PatternBytes(c.size, 9);
        FaultHttpServer server;
        ServeOptions o;
        o.ETag = "\"n1\"";
        if (c.size <= held) {
            o.Ranges = false;
            o.Chunked = true;
        }
        server.Route("/f.bin", [&](const RecordedRequest& r, FaultConnection& conn) { ServeBytes(r, conn, body, o); });
        const QString folder = Env.MakeDir(QString("Downloads-") + c.name);
        const QString part = QDir(folder).filePath("f.bin.zevpart");
        DownloadItem item{DownloadRecord{}};
        item.Record.Url = server.Url("/f.bin");
        item.Record.Folder = folder;
        item.Record.Resumable = true;
        item.Record.Id = "0123456789abcdef0123456789abcdef";

        // The first save is held until the test has looked: the name is known, no file is there
        // yet. (The second, once the file is whole, is not held.)
        std::stop_source source;
        std::promise<void> inSave, release;
        std::shared_future<void> released = release.get_future().share();
        HttpDownloader d(*Engine);
        d.Item = &item;
        d.Record = &item.Record;
        d.Token = source.get_token();
        int saves = 0;
        d.SaveNamedList = [&] {
            if (saves++ == 0) {
                inSave.set_value();
                released.wait();
            }
            if (d.Token.stop_requested()) throw OperationCanceled();
        };
        std::exception_ptr failure;
        std::jthread run([&] {
            try {
                d.RunAsync();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        inSave.get_future().wait();
        EXPECT_EQ(item.SnapshotRecord().FileName.value_or(""), "f.bin");
        EXPECT_FALSE(QFileInfo::exists(part));
        EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath("f.bin")));
        if (c.cancel) source.request_stop();
        release.set_value();
        run.join();

        if (c.cancel) {
            EXPECT_TRUE(failure && HeldError<OperationCanceled>(failure));
            EXPECT_TRUE(QDir(folder).isEmpty()) << "nothing was written for a run the save did not complete";
            // The next run, as after a restart, fetches the file under the same name.
            HttpDownloader again(*Engine);
            again.Item = &item;
            again.Record = &item.Record;
            again.RunAsync();
        } else {
            EXPECT_FALSE(failure);
            // The probe's answer carried the first range (for a small file, the whole file).
            EXPECT_EQ(RangesAsked(server, "/f.bin").count("bytes=0-"), 1);
            if (c.size <= held) {
                EXPECT_EQ(server.Requests().size(), 1);
            }
        }
        EXPECT_EQ(item.SnapshotRecord().FileName.value_or(""), "f.bin");
        EXPECT_EQ(Sha256OfFile(QDir(folder).filePath("f.bin")), Sha256Of(body));
        EXPECT_FALSE(QFileInfo::exists(part));
    }
}

namespace {

// A file system that cannot name an unnamed file: the step waits until the
// test has looked, then refuses.
struct HeldLinkStep {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Reached = false;
    bool Released = false;

    static HeldLinkStep& Get()
    {
        static HeldLinkStep step;
        return step;
    }
    static int Refuse(int, const char*)
    {
        HeldLinkStep& s = Get();
        std::unique_lock lock(s.Lock);
        s.Reached = true;
        s.Changed.notify_all();
        s.Changed.wait(lock, [&] { return s.Released; });
        return EPERM;
    }
    void Arm()
    {
        std::lock_guard lock(Lock);
        Reached = Released = false;
    }
    bool WaitReached()
    {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, EventBound, [&] { return Reached; });
    }
    void Release()
    {
        std::lock_guard lock(Lock);
        Released = true;
        Changed.notify_all();
    }
};

QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

TEST_F(HttpTransfer, AFileThatCameWholeWithItsHeadIsNamedOnlyWhenCompleteAndListed)
{
    struct Case {
        const char* name;
        bool ranges;
        bool nameTaken;   // the record's own name is already a file there
        bool cannotLink;  // the file system refuses to name an unnamed file
        bool stalls;      // the body stops after its first 64 KiB until the save
    };
    for (const Case& c : {Case{"ranges", true, false, false, false}, Case{"no ranges", false, false, false, false},
                          Case{"name taken", true, true, false, false}, Case{"cannot link", true, false, true, false},
                          Case{"stalls", true, false, false, true}}) {
        SCOPED_TRACE(c.name);
        const QByteArray body = PatternBytes(200 * 1024, 4);
        FaultHttpServer server;
        FaultGate stall(server, 64 * 1024);
        ServeOptions o;
        o.ETag = "\"w1\"";
        o.Ranges = c.ranges;
        if (c.stalls) o.Gate = &stall;
        server.Route("/f.bin", [&](const RecordedRequest& r, FaultConnection& conn) { ServeBytes(r, conn, body, o); });
        const QString folder = Env.MakeDir(QString("Downloads-") + c.name);
        const QByteArray other = "someone else's file";
        if (c.nameTaken) {
            QFile f(QDir(folder).filePath("f.bin"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(other);
        }
        EngineOptions options;
        options.Timeouts = ShortTimeouts();
        options.Timeouts.Read = std::chrono::seconds(2);
        if (c.cannotLink) {
            HeldLinkStep::Get().Arm();
            options.StorageSteps.LinkUnnamed = &HeldLinkStep::Refuse;
        }
        const auto engine = EngineContext::Make(options);

        DownloadItem item{DownloadRecord{}};
        item.Record.Url = server.Url("/f.bin");
        item.Record.Folder = folder;
        item.Record.Resumable = true;
        if (c.nameTaken) item.Record.FileName = "f.bin";
        HttpDownloader d(*engine);
        d.Item = &item;
        d.Record = &item.Record;
        int saves = 0;
        d.SaveNamedList = [&] {
            ++saves;
            // The list learns each name before it holds the file.
            const QString listed = item.SnapshotRecord().FileName.value_or("");
            EXPECT_FALSE(listed.isEmpty());
            EXPECT_FALSE(Entries(folder).contains(listed)) << listed.toStdString();
            stall.Open();
        };
        std::exception_ptr failure;
        std::jthread run([&] {
            try {
                d.RunAsync();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // However the case ends, a held step is let go before the run is joined.
        struct ReleaseAtEnd {
            ~ReleaseAtEnd() { HeldLinkStep::Get().Release(); }
        } releaseAtEnd;
        if (c.cannotLink) {
            // Written whole, listed and not named yet: a process killed here leaves nothing behind.
            ASSERT_TRUE(HeldLinkStep::Get().WaitReached());
            EXPECT_EQ(Entries(folder), QStringList{});
            EXPECT_EQ(saves, 1);
            HeldLinkStep::Get().Release();
        }
        run.join();
        ASSERT_FALSE(failure) << ErrorText(failure).toStdString();

        const DownloadRecord rec = item.SnapshotRecord();
        const QString name = rec.FileName.value_or("");
        // One save before the name holds the file; a file that could not be written and named at
        // once is listed before its part file too (after the refused link, once more).
        EXPECT_EQ(saves, c.cannotLink ? 3 : c.stalls ? 2 : 1);
        // (After a stall the rest may come on the probe's connection or on a new one.)
        if (!c.stalls) {
            EXPECT_EQ(server.Requests().size(), c.cannotLink ? 2 : 1);
        }
        EXPECT_EQ(Sha256OfFile(QDir(folder).filePath(name)), Sha256Of(body));
        if (c.nameTaken) {
            EXPECT_NE(name, "f.bin");
            EXPECT_EQ(Sha256OfFile(QDir(folder).filePath("f.bin")), Sha256Of(other));
            EXPECT_EQ(Entries(folder).size(), 2);
        } else {
            EXPECT_EQ(name, "f.bin");
            EXPECT_EQ(Entries(folder), QStringList{"f.bin"});
        }
        EXPECT_FALSE(rec.Segments.has_value());
        EXPECT_EQ(rec.TotalSize, body.size());
        EXPECT_EQ(item.Downloaded.load(), body.size());
    }
}

// A run killed after naming its finished file, before the manager recorded the
// end, left the list as its last save said: the data whole and the file's
// name. The next run takes that file as its own instead of fetching it again
// under another name; anything short of that proof is fetched as usual.
TEST_F(HttpTransfer, ARunFindsTheFileAnEarlierRunPublishedBeforeTheListSaidSo)
{
    const QByteArray body = PatternBytes(3 * MiB + 5, 12);
    struct Case {
        const char* name;
        bool segments;         // the record's segments are all done (else as the probe made them)
        qint64 downloaded;     // as the list counted
        qint64 fileSize;       // of the file already under the name
        bool partLeft;         // the part file is still there
        bool takenAsOwn;
    };
    const qint64 n = body.size();
    for (const Case& c : {Case{"listed whole, segments as made", false, n, n, false, true},
                          Case{"segmented, listed whole", true, n, n, false, true},
                          Case{"another file of another size", true, n, 100, false, false},
                          Case{"not listed whole", true, n - 1, n, false, false},
                          Case{"part file still there", true, n, n, true, false}}) {
        SCOPED_TRACE(c.name);
        FaultHttpServer server;
        server.Route("/f.bin", [&](const RecordedRequest& r, FaultConnection& conn) { ServeBytes(r, conn, body, {}); });
        const QString folder = Env.MakeDir(QString("Downloads-") + c.name);
        const QByteArray there = c.fileSize == n ? body : PatternBytes(c.fileSize, 13);
        {
            QFile f(QDir(folder).filePath("f.bin"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(there);
        }
        if (c.partLeft) {
            QFile f(QDir(folder).filePath("f.bin.zevpart"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(body);
        }
        DownloadItem item{DownloadRecord{}};
        item.Record.Url = server.Url("/f.bin");
        item.Record.Folder = folder;
        item.Record.FileName = "f.bin";
        item.Record.TotalSize = n;
        item.Record.Resumable = true;
        item.Record.Segments = HttpDownloader::MakeSegments(n, 2);
        if (c.segments) {
            for (Segment& s : *item.Record.Segments) s.Done = s.End - s.Start + 1;
        }
        item.Downloaded.store(c.downloaded);
        HttpDownloader d(*Engine);
        d.Item = &item;
        d.Record = &item.Record;
        d.RunAsync();

        const DownloadRecord rec = item.SnapshotRecord();
        EXPECT_FALSE(rec.Segments.has_value());
        EXPECT_EQ(Sha256OfFile(QDir(folder).filePath("f.bin")), Sha256Of(there));
        if (c.takenAsOwn) {
            EXPECT_EQ(rec.FileName, "f.bin");
            EXPECT_EQ(Entries(folder), QStringList{"f.bin"});
            EXPECT_TRUE(server.Requests().isEmpty());
        } else {
            EXPECT_NE(rec.FileName.value_or("f.bin"), "f.bin");
            EXPECT_EQ(Sha256OfFile(QDir(folder).filePath(rec.FileName.value_or(""))), Sha256Of(body));
            EXPECT_EQ(Entries(folder).size(), 2);
        }
    }
}
