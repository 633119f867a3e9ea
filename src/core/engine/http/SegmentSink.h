#pragma once

#include "core/engine/SpeedLimiter.h"
#include "core/engine/http/HttpClient.h"
#include "core/engine/http/PacedSink.h"
#include "core/engine/http/TransferSizes.h"
#include "core/engine/storage/PagesAhead.h"
#include "core/engine/storage/PartFile.h"
#include "core/model/DownloadItem.h"

#include <QByteArray>
#include <QList>
#include <chrono>
#include <mutex>
#include <utility>
#include <stop_token>

namespace Tarnfetch::Core {

// Writes a range body into its segment's place. A read of DirectWrite bytes
// or more goes to the file in one write straight from the receive buffer
// (its pieces are pointed at, not copied, until the read is whole); smaller
// reads are gathered in the connection's buffer. Every piece is charged to
// the speed limiter as it arrives; when the limit asks for a pause, what is
// gathered is written before it, so Done keeps up with what arrived. A
// block's position and length are taken under the item's lock, it is
// written outside that lock, and only then counted in Done. Writes to the
// file take turns; a connection that finds the file busy gathers on (up to
// GatherCap) instead of waiting. Bytes past the segment's end (after a
// split) are dropped, though charged.
class SegmentSink : public PacedSink {
public:
    // bodyLength is the announced length of the body, -1 when unknown.
    // buffer is the connection's own, kept for its life. ahead, when
    // given, is told where the writes have got to.
    SegmentSink(DownloadItem& item, QList<Segment>& segs, qsizetype index, const PartFile& file,
                std::mutex& writeTurn, SpeedLimiter& limiter, std::stop_token token, qint64 bodyLength,
                QByteArray& buffer, PagesAhead* ahead = nullptr);

    bool WritePiece(const char* data, size_t size, bool more) override;
    void Unhold() override;
    void DropHeld() override;
    // Writes what is gathered; called when a block is due and once at the end.
    void Flush();
    bool Complete() const { return m_complete; }

private:
    // Takes a whole read: written at once, or gathered when it is small.
    void Take(const char* data, qint64 n);
    // turn is the file's write turn, held or not yet taken.
    void Flush(std::unique_lock<std::mutex>& turn);
    // Writes n bytes at the segment's position (as many as it still takes) and counts them.
    void WriteBlock(const char* data, qint64 n, std::unique_lock<std::mutex>& turn);

    DownloadItem& m_item;
    QList<Segment>& m_segs;
    qsizetype m_index;
    const PartFile& m_file;
    std::mutex& m_writeTurn;
    std::stop_token m_token;
    qint64 m_bodyLength;
    QByteArray& m_buffer;
    PagesAhead* m_ahead;
    // The start and length of the read's pieces so far, still in the receive buffer.
    const char* m_held = nullptr;
    qint64 m_heldSize = 0;
    qint64 m_received = 0;
    qint64 m_hint = 0;
    bool m_complete = false;
};

} // namespace Tarnfetch::Core
