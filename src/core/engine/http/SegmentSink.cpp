#include "core/engine/http/SegmentSink.h"

#include <algorithm>

namespace Tarnfetch::Core {

using namespace TransferSizes;

SegmentSink::SegmentSink(DownloadItem& item, QList<Segment>& segs, qsizetype index, const PartFile& file,
                         std::mutex& writeTurn, SpeedLimiter& limiter, std::stop_token token, qint64 bodyLength,
                         QByteArray& buffer, PagesAhead* ahead)
    : PacedSink(limiter), m_item(item), m_segs(segs), m_index(index), m_file(file), m_writeTurn(writeTurn),
      m_token(std::move(token)), m_bodyLength(bodyLength), m_buffer(buffer), m_ahead(ahead)
{
    m_buffer.resize(0);
    std::lock_guard lock(m_item.Lock);
    m_hint = m_segs[m_index].Remaining();
}

bool SegmentSink::WritePiece(const char* data, size_t size, bool more)
{
    m_received += qint64(size);
    // Bytes past the segment's end were received all the same.
    Charge(qint64(size));
    if (!m_complete) {
        if (m_held && data != m_held + m_heldSize) Unhold();
        if (!m_held) m_held = data;
        m_heldSize += qint64(size);
        if (more) return true;
        const char* read = std::exchange(m_held, nullptr);
        Take(read, std::exchange(m_heldSize, 0));
        // The transfer waits now anyway: what is gathered goes to the file.
        if (PauseDue() && !m_complete) Flush();
    }
    // Past the segment's end: keep reading only when the body is at its
    // end anyway, so the connection stays usable.
    return !m_complete || (m_bodyLength >= 0 && m_received >= m_bodyLength);
}

void SegmentSink::Unhold()
{
    if (!m_held) return;
    m_buffer.append(m_held, m_heldSize);
    m_held = nullptr;
    m_heldSize = 0;
}

void SegmentSink::DropHeld()
{
    m_held = nullptr;
    m_heldSize = 0;
}

void SegmentSink::Take(const char* data, qint64 n)
{
    if (n >= DirectWrite) {
        // What was gathered goes first, then the read straight from the receive buffer.
        std::unique_lock turn(m_writeTurn, std::defer_lock);
        if (!m_buffer.isEmpty()) {
            WriteBlock(m_buffer.constData(), m_buffer.size(), turn);
            m_buffer.resize(0);
            if (m_complete) return;
        }
        WriteBlock(data, n, turn);
        return;
    }
    // A block is due before this read would pass it, so the buffer keeps
    // the room it was given: written when the file is free; while another
    // connection is writing, gathered on (up to the cap) rather than waited for.
    if (!m_buffer.isEmpty() && m_buffer.size() + n > CopyBlock) {
        std::unique_lock turn(m_writeTurn, std::try_to_lock);
        if (turn.owns_lock()) Flush(turn);
        else if (m_buffer.size() >= GatherCap) Flush();
        if (m_complete) return;
    }
    // A small read is gathered: bytes past the segment's end are not kept.
    m_buffer.append(data, std::min(n, std::max<qint64>(m_hint - m_buffer.size(), 1)));
    if (m_buffer.size() >= m_hint) Flush();  // the segment should be complete now
}

void SegmentSink::Flush()
{
    std::unique_lock turn(m_writeTurn, std::defer_lock);
    Flush(turn);
}

void SegmentSink::Flush(std::unique_lock<std::mutex>& turn)
{
    if (m_buffer.isEmpty()) return;
    WriteBlock(m_buffer.constData(), m_buffer.size(), turn);
    m_buffer.resize(0);
}

void SegmentSink::WriteBlock(const char* data, qint64 n, std::unique_lock<std::mutex>& turn)
{
    if (!turn.owns_lock()) turn.lock();
    qint64 take, pos;
    {
        std::lock_guard lock(m_item.Lock);
        const Segment& s = m_segs[m_index];
        take = std::min(n, std::max<qint64>(s.Remaining(), 0));
        pos = s.Position();
    }
    if (take > 0) m_file.WriteAt(pos, data, take);
    turn.unlock();
    // After the write, so the pages are made while the next bytes are read.
    if (m_ahead) m_ahead->Reached(pos + take);
    qint64 remaining = 0;
    {
        std::lock_guard lock(m_item.Lock);
        Segment& s = m_segs[m_index];
        s.Done += take;
        remaining = s.Remaining();
    }
    if (take > 0) m_item.Downloaded.fetch_add(take, std::memory_order_relaxed);
    m_hint = remaining;
    m_complete = remaining <= 0;
}

} // namespace Tarnfetch::Core
