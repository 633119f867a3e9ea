// Feeds a response body to the segment writer as a connection does: reads of
// 1 to 300 bytes land in one receive buffer, which is handed over in pieces
// of 1 to 69 bytes and overwritten once each read has been handed over; the
// last read may break off midway, the way a transfer ends between pieces.
// Whatever the chunking, the part file must hold exactly the bytes handed
// over from the segment's position, never more than the segment has room
// for, and Done must count them.
#include "core/engine/SpeedLimiter.h"
#include "core/engine/http/SegmentSink.h"
#include "core/engine/storage/PartFile.h"
#include "core/model/DownloadItem.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

using namespace Tarnfetch::Core;

namespace {

void Check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "segment writer: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Head: segment start, segment length (19 bits, so past the 128 KiB
    // block and the 512 KiB gathering cap), the share already done, whether
    // the body's length is announced, the seed of the chunk sizes.
    constexpr size_t Head = 7;
    if (size < Head) return 0;
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part"));
    const qint64 start = data[0];
    const qint64 length = 1 + (data[1] | (data[2] << 8) | ((data[3] & 7) << 16));
    const qint64 done = length * data[4] / 256;
    const bool announced = data[5] & 1;
    uint32_t seed = data[6];
    const char* body = reinterpret_cast<const char*>(data + Head);
    const qint64 bodySize = qint64(size - Head);

    DownloadItem item{DownloadRecord()};
    QList<Segment> segs(1);
    segs[0].Start = start;
    segs[0].End = start + length - 1;
    segs[0].Done = done;
    const qint64 room = length - done;
    PartFile file(path, PartFile::Mode::Truncate);
    std::mutex writeTurn;
    SpeedLimiter limiter;
    QByteArray buffer;
    qint64 keptBytes = 0;
    {
        SegmentSink sink(item, segs, 0, file, writeTurn, limiter, {}, announced ? bodySize : -1, buffer);
        QByteArray received(300, '\0');  // the receive buffer, reused by every read
        const bool breakOff = seed & 1;
        qint64 fed = 0;
        bool reading = true, brokeOff = false;
        while (reading && !brokeOff && fed < bodySize) {
            seed = seed * 1103515245u + 12345u;
            const qint64 read = std::min<qint64>(1 + (seed >> 16) % 300, bodySize - fed);
            std::memcpy(received.data(), body + fed, size_t(read));
            const bool last = fed + read == bodySize;
            for (qint64 at = 0; reading && !brokeOff && at < read;) {
                seed = seed * 1103515245u + 12345u;
                const qint64 chunk = std::min<qint64>(1 + (seed >> 16) % 69, read - at);
                const bool more = at + chunk < read;
                reading = sink.WritePiece(received.constData() + at, size_t(chunk), more);
                at += chunk;
                fed += chunk;
                if (last && breakOff && more && reading) {
                    sink.Unhold();
                    brokeOff = true;
                }
            }
            received.fill('\xee');
        }
        sink.Flush();
        const qint64 kept = std::min(fed, room);
        Check(sink.Complete() == (kept == room), "Complete() disagrees with the bytes kept");
        // Reading stops early only past the segment's end with no announced end in reach.
        if (!reading) Check(sink.Complete() && !(announced && fed >= bodySize), "stopped reading too early");
        Check(segs[0].Done == done + kept, "Done does not count the bytes kept");
        Check(item.Downloaded.load() == kept, "Downloaded does not count the bytes kept");
        keptBytes = kept;
    }
    QFile written(path);
    Check(written.open(QIODevice::ReadOnly), "part file unreadable");
    const QByteArray bytes = written.readAll();
    const qint64 kept = keptBytes;
    const qint64 from = start + done;
    Check(bytes.size() == (kept > 0 ? from + kept : 0), "part file has the wrong length");
    if (kept > 0) {
        Check(bytes.mid(from, kept) == QByteArray(body, kept), "part file does not hold the body");
        Check(bytes.left(from) == QByteArray(from, '\0'), "bytes before the segment's position were written");
    }
    return 0;
}
