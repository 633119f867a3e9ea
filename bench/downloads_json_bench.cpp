// Times "downloads.json" the way the download list uses it: serialising the
// whole list, writing and flushing it to disk, and parsing it back into
// records. Lists of 1,000 and 10,000 realistic records (32 segments and a
// full 60-line error log each); every figure is the median of 5 runs.
//
// Usage: downloads_json_bench [folder for the temporary file]

#include "core/model/JsonContext.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace Tarnfetch::Core;

namespace {

using Clock = std::chrono::steady_clock;

// Fills one record from i alone, so each run of the bench serialises the same list. Fields that
// vary with i keep the records from being identical, while the 32 segments and 60 log lines make
// up much of the text.
DownloadRecord MakeRecord(int i)
{
    DownloadRecord r;
    // The sum is a 64-bit number, which gives at most 16 hex digits; the rest of the 32 are zeros
    // on the left. For i = 0 the id is 00000000000000009e3779b97f4a7c15.
    r.Id = QStringLiteral("%1").arg(quint64(i) * 2654435761u + 0x9e3779b97f4a7c15ull, 32, 16, QLatin1Char('0'));
    r.Kind = i % 7 == 0 ? DownloadKind::Media : DownloadKind::Http;
    r.Url = QStringLiteral("https://downloads.example.com/releases/v2.%1/package-linux-x86_64.tar.xz"
                           "?token=8f14e45fceea167a5a36dedd4bea2543&expires=1767225600")
                .arg(i);
    r.Referrer = QStringLiteral("https://www.example.com/download/linux");
    r.Cookies = QStringLiteral("session=a1b2c3d4e5f60718293a4b5c6d7e8f90; theme=dark; consent=yes");
    r.UserAgent = QStringLiteral("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                 "Chrome/124.0.0.0 Safari/537.36");
    r.Folder = QStringLiteral("/home/user/Downloads");
    r.FileName = QStringLiteral("package-linux-x86_64-2.%1.tar.xz").arg(i);
    r.TotalSize = 4'294'967'296LL + i;
    r.HttpETag = QStringLiteral("\"5f3a1c9e-100000000\"");
    // The LL suffix makes the product 64-bit: from i = 215 on, i * 10,000,000 no longer fits an
    // int.
    r.HttpLastModifiedUtc = DateTimeOffset{638'500'000'000'000'000LL + i * 10'000'000LL, 0};
    r.Downloaded = 2'147'483'648LL + i * 4096LL;
    r.Resumable = true;
    r.Connections = 16;
    r.Status = DownloadStatus::Paused;
    r.Error = QStringLiteral("The server closed the connection before the range was complete.");
    r.AddedUtc = DateTime{638'600'000'000'000'000LL + i * 12'345'678LL, DateTimeKind::Utc};
    r.LastTriedUtc = DateTime{638'600'100'000'000'000LL + i * 12'345'678LL, DateTimeKind::Utc};
    r.Category = QStringLiteral("Software");
    r.Tags = QList<QString>{QStringLiteral("linux"), QStringLiteral("release")};

    QList<QString> log;
    for (int k = 0; k < 60; ++k) {
        // True for k = 9, 19 and so on up to 59, so 6 of the 60 lines hold Vietnamese letters that
        // take several bytes in UTF-8.
        if (k % 10 == 9) {
            log.append(QStringLiteral("2025-03-01 08:%1:%2 UTC  [HTTP]  Lỗi kết nối tới máy chủ "
                                      "downloads.example.com: hết thời gian chờ sau 30 giây (đoạn %3).")
                           .arg(k % 60, 2, 10, QLatin1Char('0'))
                           .arg((k * 7) % 60, 2, 10, QLatin1Char('0'))
                           .arg(k % 32));
        } else {
            log.append(QStringLiteral("2025-03-01 08:%1:%2 UTC  [HTTP]  Connection to downloads.example.com "
                                      "timed out after 30 seconds while reading segment %3 (attempt %4 of 5).")
                           .arg(k % 60, 2, 10, QLatin1Char('0'))
                           .arg((k * 7) % 60, 2, 10, QLatin1Char('0'))
                           .arg(k % 32)
                           .arg(k % 5 + 1));
        }
    }
    r.ErrorLog = log;

    QList<Segment> segments;
    // The division drops the remainder. For i = 5 the size 4,294,967,301 gives parts of
    // 134,217,728 bytes with 5 bytes left over.
    const qint64 part = r.TotalSize / 32;
    for (int k = 0; k < 32; ++k) {
        Segment s;
        s.Start = k * part;
        // End is inclusive, hence the - 1. The last segment runs to the end of the file and takes
        // the remainder: for i = 5 it ends at 4,294,967,300.
        s.End = k == 31 ? r.TotalSize - 1 : (k + 1) * part - 1;
        // The remainder keeps Done below the segment's length, so no segment is complete. At k = 1
        // it is 8,109,056; from k = 17 on the product exceeds one part and wraps, there to
        // 3,636,224.
        s.Done = (k * 7919LL * 1024) % part;
        segments.append(s);
    }
    r.Segments = segments;
    return r;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// reset runs before each timed run, so that freeing the previous result is not counted.
template <typename F, typename R>
double MedianSeconds(F&& run, R&& reset)
{
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        // Runs before a timed run and not after it, so the fifth run's result is still there when
        // the function returns; Run builds its next stage on it.
        reset();
        const auto start = Clock::now();
        run();
        times.push_back(Seconds(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    // The middle of the five sorted times. The index goes with the loop's count of 5, so change
    // both together.
    return times[2];
}

// Returns only after every byte has been handed to write and a flush was tried; a failed open or
// write ends the whole process.
void WriteAndFlush(const QByteArray& bytes, const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    // write may take fewer bytes than asked, so the loop moves p on and carries on with what is
    // left.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::size_t(left));
        if (n < 0) {
            std::perror("write");
            std::exit(1);
        }
        p += n;
        left -= n;
    }
    // Without fsync the time would mostly cover copying into the page cache, not reaching the
    // disk.
    if (::fsync(fd) != 0) std::perror("fsync");
    ::close(fd);
}

// The stages feed each other: the bytes from serialising are what gets written and parsed, and the
// parsed list is checked against them.
void Run(int count, const QString& folder)
{
    QList<DownloadRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) records.append(MakeRecord(i));

    QByteArray text;
    const double serialise = MedianSeconds([&] { text = JsonContext::Serialize(records); }, [&] { text.clear(); });
    // Megabytes of 1,000,000 bytes; all three rates below divide this same size.
    const double mb = double(text.size()) / 1e6;
    const QString path = folder + QStringLiteral("/downloads.json");
    // Removing the file first makes each run create a new one instead of truncating the last.
    // Before the first run there may be none, and the result of remove is ignored.
    const double write = MedianSeconds([&] { WriteAndFlush(text, path); }, [&] { QFile::remove(path); });
    std::optional<QList<DownloadRecord>> parsed;
    const double parse =
        MedianSeconds([&] { parsed = JsonContext::DeserializeDownloadRecords(text); }, [&] { parsed.reset(); });
    // The empty case is tested first, so the later tests can dereference parsed. Serialising the
    // parsed list must give the same bytes, otherwise the parse time would stand for a wrong
    // result.
    if (!parsed || parsed->size() != count || JsonContext::Serialize(*parsed) != text) {
        std::fprintf(stderr, "round trip failed\n");
        std::exit(1);
    }

    std::printf("%6d records: %8.1f MB | serialise %7.1f ms %7.0f MB/s | write+fsync %7.1f ms %7.0f MB/s | "
                "parse+bind %7.1f ms %7.0f MB/s\n",
                count, mb, serialise * 1e3, mb / serialise, write * 1e3, mb / write, parse * 1e3, mb / parse);
    // Shows the line for 1,000 records before the longer run starts, even when stdout goes to a
    // pipe or file.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    // Qt replaces the XXXXXX with random characters, and the destructor removes the folder with
    // its contents when main returns.
    QTemporaryDir dir(base + QStringLiteral("/downloads-json-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder under %s\n", qPrintable(base));
        return 1;
    }
    for (int count : {1000, 10000}) Run(count, dir.path());
    return 0;
}
