#pragma once

#include "core/engine/SpeedLimiter.h"
#include "core/engine/http/HttpClient.h"
#include "core/engine/http/TransferSizes.h"
#include "core/engine/storage/PartFile.h"
#include "core/model/DownloadItem.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <mutex>
#include <stop_token>

namespace Tarnfetch::Core {

using namespace TransferSizes;

// Writes a range body into its segment's place. The bytes are gathered in
// the connection's buffer; every 128 KiB is charged to the speed limiter as
// it arrives; a block's position and length are taken under the item's lock,
// it is written outside that lock, and only then counted in Done. Writes to
// the file take turns; a connection that finds the file busy gathers on (up
// to GatherCap) instead of waiting. Bytes past the segment's end (after a
// split) are dropped.
class SegmentSink : public BodySink {
public:
    // bodyLength: the announced body length, -1 unknown. buffer: the
    // connection's own, kept for its life.
    SegmentSink(DownloadItem& item, QList<Segment>& segs, qsizetype index, const PartFile& file,
                std::mutex& writeTurn, SpeedLimiter& limiter, std::stop_token token, qint64 bodyLength,
                QByteArray& buffer)
        : m_item(item), m_segs(segs), m_index(index), m_file(file), m_writeTurn(writeTurn), m_limiter(limiter),
          m_token(std::move(token)), m_bodyLength(bodyLength), m_buffer(buffer)
    {
        m_buffer.resize(0);
        std::lock_guard lock(m_item.Lock);
        m_hint = m_segs[m_index].Remaining();
    }

    bool Write(const char* data, size_t size) override
    {
        m_received += qint64(size);
        qint64 n = qint64(size);
        while (n > 0 && !m_complete) {
            // Each block of up to 128 KiB is charged as it arrives.
            const qint64 part = std::min({n, CopyBlock - m_uncharged, std::max<qint64>(m_hint - m_buffer.size(), 1)});
            m_buffer.append(data, part);
            data += part;
            n -= part;
            m_uncharged += part;
            if (m_uncharged >= CopyBlock) Charge();
            if (m_buffer.size() >= m_hint) {
                Flush();  // the segment should be complete now
            } else if (m_buffer.size() >= CopyBlock) {
                // Write when the file is free; while another connection is
                // writing, gather more (up to the cap) rather than wait.
                Charge();
                std::unique_lock turn(m_writeTurn, std::try_to_lock);
                if (turn.owns_lock()) Flush(turn);
                else if (m_buffer.size() >= GatherCap) Flush();
            }
        }
        // Past the segment's end: keep reading only when the body is at its
        // end anyway, so the connection stays usable.
        return !m_complete || (m_bodyLength >= 0 && m_received >= m_bodyLength);
    }

    // Writes what is gathered; called when a block is due and once at the end.
    void Flush()
    {
        std::unique_lock turn(m_writeTurn, std::defer_lock);
        Flush(turn);
    }

    bool Complete() const { return m_complete; }

private:
    void Charge()
    {
        if (m_uncharged > 0) m_limiter.WaitAsync(qint32(m_uncharged), m_token);
        m_uncharged = 0;
    }

    // turn is the file's write turn, held or not yet taken.
    void Flush(std::unique_lock<std::mutex>& turn)
    {
        const qint64 n = m_buffer.size();
        if (n == 0) return;
        if (!turn.owns_lock()) {
            Charge();
            turn.lock();
        }
        qint64 take, pos;
        {
            std::lock_guard lock(m_item.Lock);
            const Segment& s = m_segs[m_index];
            take = std::min(n, std::max<qint64>(s.Remaining(), 0));
            pos = s.Position();
        }
        if (take > 0) m_file.WriteAt(pos, m_buffer.constData(), take);
        turn.unlock();
        qint64 remaining = 0;
        {
            std::lock_guard lock(m_item.Lock);
            Segment& s = m_segs[m_index];
            s.Done += take;
            remaining = s.Remaining();
        }
        if (take > 0) m_item.Downloaded.fetch_add(take, std::memory_order_relaxed);
        m_buffer.resize(0);
        m_hint = remaining;
        m_complete = remaining <= 0;
    }

    DownloadItem& m_item;
    QList<Segment>& m_segs;
    qsizetype m_index;
    const PartFile& m_file;
    std::mutex& m_writeTurn;
    SpeedLimiter& m_limiter;
    std::stop_token m_token;
    qint64 m_bodyLength;
    QByteArray& m_buffer;
    qint64 m_uncharged = 0;
    qint64 m_received = 0;
    qint64 m_hint = 0;
    bool m_complete = false;
};

} // namespace Tarnfetch::Core
