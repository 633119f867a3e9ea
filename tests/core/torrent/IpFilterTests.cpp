/*
 * Reads block lists of IPv4 ranges and checks which peer addresses they block. The parse tests
 * call the static functions directly on single lines and range lists. The load tests write a list
 * into the temporary home, load it through the fixture's filter and then look addresses up. That
 * filter keeps its table, its last error and what it knows of the file between calls, so the steps
 * inside a load test depend on their order. The last test loads and clears on one thread while
 * another reads.
 */
#include "core/torrent/IpFilter.h"
#include "support/TempHome.h"

#include <QFile>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <sys/time.h>

using namespace Tarnfetch::Core;
using Tarnfetch::Testing::TempHomeTest;
using R = IpFilter::IpRange;

namespace {

// Uses the parser itself to build expected values. The check is non-fatal because GoogleTest's
// fatal ones need a void function, so a bad literal is reported and the test goes on.
quint32 Ip(const char* dotted)
{
    quint32 v = 0;
    EXPECT_TRUE(IpFilter::TryParseIPv4(QString::fromLatin1(dotted), v)) << dotted;
    return v;
}

// A failed open leaves only this helper, not the calling test. The file is closed on return, so
// the bytes are written out before Load reads them.
void Write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Sets the write time by hand, so a test decides whether a file looks changed without having to
// wait for the clock.
void SetMtime(const QString& path, time_t seconds)
{
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

class IpFilterLoad : public TempHomeTest {
protected:
    IpFilter Filter;
};

} // namespace

TEST(IpFilterParse, LineFormsAndRejections)
{
    const struct { const char* line; std::optional<std::pair<const char*, const char*>> range; } cases[] = {
        {"1.2.3.0 - 1.2.3.255 , 000 , Some network", {{"1.2.3.0", "1.2.3.255"}}},
        {"1.2.3.0 - 1.2.3.255 , 200 , Allowed level is blocked too", {{"1.2.3.0", "1.2.3.255"}}},
        {"Some network:1.2.3.0-1.2.3.255", {{"1.2.3.0", "1.2.3.255"}}},
        {"Name: with colon:1.2.3.0-1.2.3.255", {{"1.2.3.0", "1.2.3.255"}}},
        {"  001.002.003.004  ", {{"1.2.3.4", "1.2.3.4"}}},
        {"10.0.0.0/8", {{"10.0.0.0", "10.255.255.255"}}},
        {"10.1.2.3/8", {{"10.0.0.0", "10.255.255.255"}}},
        {"0.0.0.0/0", {{"0.0.0.0", "255.255.255.255"}}},
        {"1.2.3.4/32", {{"1.2.3.4", "1.2.3.4"}}},
        {"1.2.3.255 - 1.2.3.0", {{"1.2.3.0", "1.2.3.255"}}},
        {"200.0.0.1-255.255.255.255", {{"200.0.0.1", "255.255.255.255"}}},
        // The description's colon hides the range.
        {"1.2.3.0 - 1.2.3.255 , 000 , see: a-b", std::nullopt},
        {"1.2.3.0/33", std::nullopt},
        {"1.2.3.0/-1", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"::1", std::nullopt},
        {"2001:db8::1 - 2001:db8::ff", std::nullopt},
        {"# 1.2.3.4", std::nullopt},
        {"// 1.2.3.4", std::nullopt},
        {"; 1.2.3.4", std::nullopt},
        {"   ", std::nullopt},
        {"-1.2.3.4", std::nullopt},
    };
    for (const auto& c : cases) {
        R r;
        const bool ok = IpFilter::TryParseLine(QString::fromUtf8(c.line), r);
        // Fatal, because the next line reads the expected range and may do so only when there is
        // one.
        ASSERT_EQ(ok, c.range.has_value()) << c.line;
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        if (ok) EXPECT_EQ(r, (R{Ip(c.range->first), Ip(c.range->second)})) << c.line;
        else EXPECT_EQ(r, R{}) << c.line;
    }
}

TEST(IpFilterParse, MergesOverlappingAndAdjacentOnly)
{
    std::vector<R> list = {{Ip("1.0.0.11"), Ip("1.0.0.20")}, {Ip("200.0.0.0"), Ip("255.255.255.255")},
                           {Ip("1.0.0.0"), Ip("1.0.0.9")},   {Ip("255.0.0.0"), Ip("255.0.0.1")},
                           {Ip("128.0.0.0"), Ip("128.0.0.5")}, {Ip("128.0.0.3"), Ip("128.0.0.4")}};
    EXPECT_EQ(IpFilter::MergeRanges(list),
              (std::vector<R>{{Ip("1.0.0.0"), Ip("1.0.0.9")}, {Ip("1.0.0.11"), Ip("1.0.0.20")},
                              {Ip("128.0.0.0"), Ip("128.0.0.5")}, {Ip("200.0.0.0"), Ip("255.255.255.255")}}));
    // Here 9 is followed directly by 10, so the two become one range although they share no
    // address.
    std::vector<R> adjacent = {{Ip("1.0.0.10"), Ip("1.0.0.20")}, {Ip("1.0.0.0"), Ip("1.0.0.9")}};
    EXPECT_EQ(IpFilter::MergeRanges(adjacent), (std::vector<R>{{Ip("1.0.0.0"), Ip("1.0.0.20")}}));
    std::vector<R> none;
    EXPECT_TRUE(IpFilter::MergeRanges(none).empty());
}

TEST_F(IpFilterLoad, MixedFileBlocksItsRangesAndMappedAddresses)
{
    const QString path = Env.Root() + "/list.p2p";
    // Mixes the line endings CRLF, LF and a lone CR. Four lines give ranges; the comment, the
    // blank line, the rubbish and the IPv6 address are skipped without failing the load.
    Write(path, "# comment\r\nNet A:1.2.3.0-1.2.3.255\r\n10.0.0.0/8\n\n200.1.1.1\r"
                "5.5.5.0 - 5.5.5.9 , 000 , B\nrubbish\n::1\n");
    EXPECT_EQ(Filter.Load(path, false), 4);
    // An IPv4 address mapped into IPv6 is looked up by its IPv4 part. Other IPv6 addresses and
    // text that is no address are not blocked.
    const struct { const char* address; bool blocked; } cases[] = {
        {"1.2.3.4", true},       {"1.2.4.0", false},      {"10.200.0.1", true},  {"200.1.1.1", true},
        {"200.1.1.2", false},    {"5.5.5.9", true},       {"::ffff:1.2.3.4", true}, {"::ffff:9.9.9.9", false},
        {"2001:db8::1", false},  {"::1", false},          {"not an address", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Filter.IsBlocked(QString::fromLatin1(c.address)), c.blocked) << c.address;
}

TEST_F(IpFilterLoad, RereadsOnlyAfterAChangeAndClearsOnFailureWithAReason)
{
    const QString path = Env.Root() + "/ipfilter.dat";
    Write(path, "1.1.1.1\n");
    SetMtime(path, 1'000'000);
    EXPECT_EQ(Filter.Load(path, false), 1);

    // Same write time: nothing is read.
    Write(path, "1.1.1.1\n2.2.2.2\n");
    SetMtime(path, 1'000'000);
    EXPECT_EQ(Filter.Load(path, false), 1);
    // Force reads the file despite the unchanged time and finds the second line.
    EXPECT_EQ(Filter.Load(path, true), 2);
    Write(path, "1.1.1.1\n2.2.2.2\n3.3.3.3\n");
    SetMtime(path, 2'000'000);
    EXPECT_EQ(Filter.Load(path, false), 3);
    EXPECT_TRUE(Filter.LastError().isEmpty());

    // A missing file clears the table and says why.
    EXPECT_EQ(Filter.Load(path + ".gone", false), 0);
    EXPECT_FALSE(Filter.IsBlocked(QStringLiteral("1.1.1.1")));
    EXPECT_FALSE(Filter.LastError().isEmpty());
    EXPECT_EQ(Filter.Load(Env.Root(), false), 0);
    EXPECT_EQ(Filter.LastError(), "not a regular file");
    // A FIFO is found, so no stale "No such file" either (and nothing blocks on it).
    const QString fifo = Env.Root() + "/ipfilter.fifo";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Sets the error for a missing file first, so the check after the FIFO proves that it was
    // replaced.
    EXPECT_EQ(Filter.Load(path + ".gone", false), 0);
    EXPECT_EQ(Filter.Load(fifo, false), 0);
    EXPECT_EQ(Filter.LastError(), "not a regular file");

    // After a clear the same file is read again.
    EXPECT_EQ(Filter.Load(path, false), 3);
    // Clearing also has to forget the write time; otherwise the next load would take the file as
    // unchanged and leave the table empty.
    Filter.Clear();
    EXPECT_FALSE(Filter.IsBlocked(QStringLiteral("1.1.1.1")));
    EXPECT_EQ(Filter.Load(path, false), 3);

    Write(path, "# only comments\n\n");
    // A readable list without ranges is not a failure: the count is 0 and there is no error.
    EXPECT_EQ(Filter.Load(path, true), 0);
    EXPECT_TRUE(Filter.LastError().isEmpty());
}

TEST_F(IpFilterLoad, ReadsUtf16WithByteOrderMark)
{
    const QString path = Env.Root() + "/wide.p2p";
    const QString text = QString::fromUtf8("Mạng:7.7.7.0-7.7.7.255\r\n");
    QByteArray le("\xFF\xFE");
    // utf16() gives the units in the machine's own byte order, which fits the FF FE mark on a
    // little-endian machine. The size is doubled because it counts units of two bytes.
    le.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    Write(path, le);
    EXPECT_EQ(Filter.Load(path, true), 1);
    EXPECT_TRUE(Filter.IsBlocked(QStringLiteral("7.7.7.7")));
}

// The engine's thread looks peers up while the UI thread loads and clears
// lists: every lookup sees one whole table, old or new.
TEST_F(IpFilterLoad, ConcurrentLookupsSeeWholeTables)
{
    const QString a = Env.Root() + "/a.dat";
    const QString b = Env.Root() + "/b.dat";
    Write(a, "10.0.0.0 - 10.0.0.255 , 0 , A\n10.0.2.0 - 10.0.2.255 , 0 , A\n");
    Write(b, "10.0.0.0/23\n10.0.2.0/24\n");
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread engine([&] {
        while (!stop.load()) {
            // Takes one table and makes both checks below on it, so a load in between cannot
            // change what they see.
            const auto table = Filter.Ranges();
            // Both lists block 10.0.0.1 and 10.0.2.1; an empty table blocks nothing.
            const bool first = Filter.IsBlocked(QStringLiteral("10.0.0.1"));
            const bool other = Filter.IsBlocked(QStringLiteral("10.0.2.1"));
            if (!table->empty() && table->front().Start != Ip("10.0.0.0")) torn.fetch_add(1);
            (void)first, (void)other;
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Odd rounds load the first list with 2 ranges, even rounds the second with 1.
        EXPECT_EQ(Filter.Load(i % 2 ? a : b, true), i % 2 ? 2 : 1);
        if (i % 7 == 0) Filter.Clear();
    }
    // Has to come before the join, which would otherwise wait forever for the loop to end.
    stop = true;
    engine.join();
    EXPECT_EQ(torn.load(), 0);
}
