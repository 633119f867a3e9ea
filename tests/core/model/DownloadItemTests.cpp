/*
 * Checks a download's byte counter, speed sampling, error log and record copies, first step by
 * step and then with threads running at once. A DownloadItem is built from a DownloadRecord; from
 * then on its progress lives in the atomic Downloaded counter, while the record's lists are
 * changed under Lock. SampleSpeed takes its clock as arguments, so speeds can be worked out by
 * hand without waiting. The last test combines these paths to show that snapshots stay consistent
 * while writers run.
 */
#include "core/model/DownloadItem.h"

#include <QDateTime>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace Tarnfetch::Core;

namespace {

DownloadRecord RecordOf(DownloadStatus status, qint64 total, qint64 downloaded = 0)
{
    DownloadRecord r;
    r.Status = status;
    r.TotalSize = total;
    r.Downloaded = downloaded;
    return r;
}

// The message part of a stored log line.
QString MessageOf(const QString& line)
{
    // The marker is three units long, so the message starts at at + 3. A line without it gives an
    // empty string.
    const qsizetype at = line.indexOf(QStringLiteral("]  "));
    return at < 0 ? QString() : line.mid(at + 3);
}

QString LoggedMessage(const QString& message)
{
    DownloadItem item{DownloadRecord{}};
    item.LogError(QStringLiteral("HTTP"), message);
    if (!item.Record.ErrorLog || item.Record.ErrorLog->size() != 1) return QStringLiteral("<no line>");
    return MessageOf(item.Record.ErrorLog->first());
}

} // namespace

TEST(DownloadItem, ConstructorTakesCounterAndSetsBaselines)
{
    // A baseline of -1 means that no sample has been taken yet; 0 could not say so, being a valid
    // byte count.
    DownloadItem item(RecordOf(DownloadStatus::Paused, 100, 42));
    EXPECT_EQ(item.Downloaded.load(), 42);
    EXPECT_EQ(item.LastSampleBytes, -1);
    EXPECT_EQ(item.LastUploadedBytes, -1);
    EXPECT_EQ(item.Speed, 0);
    EXPECT_FALSE(item.Record.ErrorLog.has_value());
}

TEST(DownloadItem, ProgressAndRatio)
{
    // A completed item reports 100 whatever its size or counter. Otherwise an unknown or zero
    // total gives 0, and 1500 of 1000 is held at 100.
    const struct { DownloadStatus status; qint64 total; qint64 done; double progress; } cases[] = {
        {DownloadStatus::Completed, -1, 0, 100},
        {DownloadStatus::Completed, 1000, 10, 100},
        {DownloadStatus::Downloading, -1, 500, 0},
        {DownloadStatus::Downloading, 0, 500, 0},
        {DownloadStatus::Paused, 1000, 250, 25},
        {DownloadStatus::Downloading, 1000, 1500, 100},
    };
    for (const auto& c : cases) {
        DownloadItem item(RecordOf(c.status, c.total, c.done));
        EXPECT_DOUBLE_EQ(item.Progress(), c.progress) << c.total << " " << c.done;
    }

    DownloadItem empty(RecordOf(DownloadStatus::Completed, 0));
    empty.Record.Uploaded = 500;
    EXPECT_EQ(empty.Ratio(), 0);
    DownloadItem seeded(RecordOf(DownloadStatus::Completed, 200));
    seeded.Record.Uploaded = 300;
    EXPECT_DOUBLE_EQ(seeded.Ratio(), 1.5);
}

TEST(DownloadItem, SampleSpeedSmoothsAndKeepsBaseline)
{
    constexpr qint64 f = 1'000'000; // ticks per second
    DownloadItem item(RecordOf(DownloadStatus::Downloading, -1));
    item.Running = true;

    item.Downloaded = 5'000;
    item.SampleSpeed(10 * f, f); // the first sample only sets the baseline
    EXPECT_EQ(item.Speed, 0);
    EXPECT_EQ(item.LastSampleBytes, 5'000);

    // The gap is too short to measure, so the baseline must stay: moving it would drop these
    // 1,000,000 bytes from the next sample.
    item.Downloaded = 1'005'000;
    item.SampleSpeed(10 * f + f / 5, f); // 0.2 s later: nothing changes
    EXPECT_EQ(item.Speed, 0);
    EXPECT_EQ(item.LastSampleBytes, 5'000);
    EXPECT_EQ(item.LastSampleTick, 10 * f);

    item.SampleSpeed(11 * f, f); // 1 s after the baseline, 1,000,000 more bytes
    EXPECT_DOUBLE_EQ(item.Speed, 1'000'000);

    // Once there is a speed, it is blended with the new rate: 0.6 * 500,000 + 0.4 * 1,000,000 =
    // 700,000.
    item.Speed = 500'000;
    item.Downloaded = 2'005'000;
    item.SampleSpeed(12 * f, f);
    EXPECT_DOUBLE_EQ(item.Speed, 700'000);

    // The negative difference counts as 0 bytes, which leaves 420,000 from the old speed. The
    // baseline still moves to 0, so new bytes are counted from there.
    item.Downloaded = 0; // a restart from zero counts as no progress
    item.SampleSpeed(13 * f, f);
    EXPECT_DOUBLE_EQ(item.Speed, 0.6 * 700'000);
    EXPECT_EQ(item.LastSampleBytes, 0);

    item.Running = false; // idle: speed 0, baseline follows the counter
    item.Downloaded = 777;
    item.SampleSpeed(13 * f + 1, f);
    EXPECT_EQ(item.Speed, 0);
    EXPECT_EQ(item.LastSampleBytes, 777);
    EXPECT_EQ(item.LastSampleTick, 13 * f + 1);
}

TEST(DownloadItem, LogErrorMakesOneRedactedLine)
{
    // Line breaks become a space before header names are matched, which is why the line after
    // Cookie disappears too. An address is hidden up to white space, an angle bracket or a double
    // quote. A header name followed by a colon or equals sign hides the rest of the message if it
    // starts at a word boundary: the hyphen in x-proxy-authorization makes one, the letters before
    // cookie in nocookie do not.
    const struct { const char16_t* message; const char16_t* stored; } cases[] = {
        {u"first line\r\n\r\n   second line  ", u"first line second line"},
        {u"\tonly\n", u"only"},
        {u"failed at https://host.example/a/b?token=1&x=2 while reading", u"failed at [redacted] while reading"},
        {u"see <http://a.example/x> and \"HTTPS://b.example/y\"", u"see <[redacted]> and \"[redacted]\""},
        {u"torrent magnet:?xt=urn:btih:abc&dn=x 'name'", u"torrent [redacted] 'name'"},
        {u"Cookie: a=b; c=d\r\nnext line", u"[redacted]"},
        {u"Set-Cookie=session", u"[redacted]"},
        {u"server said 401 AUTHORIZATION: Bearer abc def", u"server said 401 [redacted]"},
        {u"x-proxy-authorization = Basic eA==", u"x-[redacted]"},
        {u"nocookie: stays", u"nocookie: stays"},
        {u"cookies are fine", u"cookies are fine"},
        // Unicode word characters and white space, as the pattern's classes mean them.
        {u"\u00E9cookie: stays", u"\u00E9cookie: stays"},
        {u"at http://a.example/\u00E9\u00A0then", u"at [redacted]\u00A0then"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoggedMessage(QString::fromUtf16(c.message)), QString::fromUtf16(c.stored))
            << QString::fromUtf16(c.message).toStdString();
    }
}

TEST(DownloadItem, LogErrorShortensWithoutSplittingACharacter)
{
    const QString ellipsis(QChar(0x2026));
    const QString exactly500(500, QLatin1Char('a'));
    EXPECT_EQ(LoggedMessage(exactly500), exactly500);
    EXPECT_EQ(LoggedMessage(exactly500 + QLatin1Char('b')), exactly500 + ellipsis);

    // A surrogate pair at units 499 and 500: the cut steps back before it.
    const QString emoji = QString::fromUtf16(u"\U0001F600");
    // 499 letters and a pair take 501 units, so a plain cut at 500 would keep half of the pair.
    const QString split = QString(499, QLatin1Char('a')) + emoji + QStringLiteral("tail");
    EXPECT_EQ(LoggedMessage(split), QString(499, QLatin1Char('a')) + ellipsis);
    // A pair that ends at unit 500 stays whole.
    const QString whole = QString(498, QLatin1Char('a')) + emoji + QStringLiteral("tail");
    EXPECT_EQ(LoggedMessage(whole), QString(498, QLatin1Char('a')) + emoji + ellipsis);
}

TEST(DownloadItem, LogErrorLineFormatAndLimit)
{
    DownloadItem item{DownloadRecord{}};
    item.LogError(QStringLiteral("HTTP"), QStringLiteral("   \r\n\t "));
    item.LogError(QStringLiteral("HTTP"), QString());
    EXPECT_FALSE(item.Record.ErrorLog.has_value());

    // Stored stamps carry whole seconds: a line written at 10:00:05.900 reads 10:00:05 and would
    // seem older than the call without this slack.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    item.LogError(QStringLiteral("yt-dlp"), QStringLiteral("boom"));
    item.LogError(QString(), QStringLiteral("no tag"));
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    ASSERT_EQ(item.Record.ErrorLog->size(), 2);

    const QString first = item.Record.ErrorLog->at(0);
    const QRegularExpression format(QStringLiteral(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC  \[yt-dlp\]  boom$)"));
    const auto m = format.match(first);
    ASSERT_TRUE(m.hasMatch()) << first.toStdString();
    QDateTime stamp = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // fromString gives local time. This relabels the same clock digits as UTC without shifting
    // them, so the comparison doesn't depend on the machine's zone.
    stamp.setTimeSpec(Qt::UTC);
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_TRUE(item.Record.ErrorLog->at(1).endsWith(QStringLiteral(" UTC  []  no tag")));

    DownloadItem full{DownloadRecord{}};
    // The oldest line is dropped at the limit of 60, so 2 to 61 remain.
    for (int i = 1; i <= 61; ++i) full.LogError(QStringLiteral("HTTP"), QString::number(i));
    ASSERT_EQ(full.Record.ErrorLog->size(), 60);
    EXPECT_EQ(MessageOf(full.Record.ErrorLog->first()), QStringLiteral("2"));
    EXPECT_EQ(MessageOf(full.Record.ErrorLog->last()), QStringLiteral("61"));
}

TEST(DownloadItem, SnapshotRecordIsAnIndependentCopyWithLiveCounter)
{
    DownloadItem item(RecordOf(DownloadStatus::Downloading, 1000, 10));
    Segment segment;
    segment.End = 999;
    segment.Done = 10;
    item.Record.Segments = QList<Segment>{segment};
    item.Downloaded = 640;
    item.LogError(QStringLiteral("HTTP"), QStringLiteral("one"));

    // Taken before the lists change, so it must keep Done at 10 and its log line. Its counter is
    // the live 640, which is not written back to the record.
    const DownloadRecord snap = item.SnapshotRecord();
    {
        std::lock_guard guard(item.Lock);
        (*item.Record.Segments)[0].Done = 900;
        item.Record.ErrorLog->clear();
    }
    EXPECT_EQ(snap.Downloaded, 640);
    EXPECT_EQ(item.Record.Downloaded, 10);
    EXPECT_EQ(snap.Segments->at(0).Done, 10);
    EXPECT_EQ(snap.ErrorLog->size(), 1);
}

// Transfer threads write the counter and the log while the UI thread samples.
TEST(DownloadItem, ConcurrentWritersAndSampler)
{
    constexpr int Writers = 4;
    constexpr int PerWriter = 2000;
    DownloadItem item(RecordOf(DownloadStatus::Downloading, qint64(Writers) * PerWriter));
    item.Running = true;
    // The lists get their full length before the threads start. Writers change elements but never
    // resize, so w stays a valid index.
    item.Record.Segments = QList<Segment>(Writers);
    item.Record.MediaStreams = QList<MediaStream>(1);
    item.Record.MediaStreams->first().Segments = QList<Segment>(Writers);

    std::atomic<bool> done{false};
    std::thread sampler([&] {
        qint64 t = 0;
        while (!done.load()) {
            const double p = item.Progress();
            EXPECT_GE(p, 0);
            EXPECT_LE(p, 100);
            item.SampleSpeed(t += 1000, 1000);
            const DownloadRecord snap = item.SnapshotRecord();
            if (snap.ErrorLog) {
                EXPECT_LE(snap.ErrorLog->size(), 60);
            }
            // A writer raises its segment in both lists under one lock, so the two sums must
            // cancel; a copy made between the two steps would leave a difference. This local hides
            // the atomic flag in the loop body, while the loop condition still reads the flag.
            qint64 done = 0;
            for (const Segment& s : *snap.Segments) done += s.Done;
            for (const Segment& s : *snap.MediaStreams->first().Segments) done -= s.Done;
            EXPECT_EQ(done, 0);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w) {
        writers.emplace_back([&item, w] {
            for (int i = 0; i < PerWriter; ++i) {
                item.Downloaded.fetch_add(1);
                {
                    std::lock_guard guard(item.Lock);
                    (*item.Record.Segments)[w].Done += 1;
                    (*(*item.Record.MediaStreams)[0].Segments)[w].Done += 1;
                    if (i % 50 == 0) item.Record.TotalSize = qint64(Writers) * PerWriter;
                }
                // Called without holding Lock, so LogError itself has to keep concurrent appends
                // apart. Four writers log 100 lines each, and 60 of the 400 remain.
                if (i % 20 == 0)
                    item.LogError(QStringLiteral("HTTP"),
                                  QStringLiteral("writer %1 at http://h.example/%2").arg(w).arg(i));
            }
        });
    }
    // Writers finish first, so the sampler keeps going until the last write. After both joins the
    // record can be read without Lock.
    for (auto& t : writers) t.join();
    done = true;
    sampler.join();

    EXPECT_EQ(item.Downloaded.load(), qint64(Writers) * PerWriter);
    EXPECT_DOUBLE_EQ(item.Progress(), 100);
    ASSERT_EQ(item.Record.ErrorLog->size(), 60);
    for (const QString& line : *item.Record.ErrorLog) EXPECT_TRUE(line.endsWith(QStringLiteral("[redacted]")));
}
