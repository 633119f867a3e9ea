#pragma once

#include "core/engine/SpeedLimiter.h"
#include "core/engine/http/HttpClient.h"
#include "core/engine/http/PacedSink.h"
#include "core/engine/http/TransferSizes.h"
#include "core/engine/storage/PartFile.h"
#include "core/model/DownloadItem.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <utility>
#include <stop_token>

namespace Tarnfetch::Core {

using namespace TransferSizes;

// Appends a body to the single-connection part file. A read of DirectWrite
// bytes or more is written straight from the receive buffer; smaller ones
// go through a buffer of up to 1 MiB; under a speed limit, of about what
// arrives in 125 ms at its rate (at least 128 KiB). Every piece is charged
// as it arrives, and the speed limit pauses the transfer (TakeDelay).
class SequentialSink : public PacedSink {
public:
    SequentialSink(DownloadItem& item, const PartFile& file, SpeedLimiter& limiter, std::stop_token token)
        : PacedSink(limiter), m_item(item), m_file(file), m_token(std::move(token)),
          m_capacity(WriteBufferFor(limiter.BytesPerSecond()))
    {
        m_buffer.reserve(m_capacity);
    }

    static qint64 WriteBufferFor(qint64 bytesPerSecond)
    {
        return BufferForRate(bytesPerSecond, CopyBlock, SingleWriteBuffer);
    }

    bool WritePiece(const char* data, size_t size, bool more) override
    {
        qint64 n = qint64(size);
        Charge(n);
        if (m_held && data != m_held + m_heldSize) Unhold();
        if (!m_held) m_held = data;
        m_heldSize += n;
        if (more) return true;
        const char* read = std::exchange(m_held, nullptr);
        n = std::exchange(m_heldSize, 0);
        if (n >= DirectWrite) {
            // A large read goes to the file straight from the receive buffer.
            Drain();
            m_file.WriteAt(m_offset, read, n);
            m_offset += n;
        } else {
            if (m_buffer.size() + n > m_capacity) Drain();
            m_buffer.append(read, n);
        }
        m_item.Downloaded.fetch_add(n, std::memory_order_relaxed);
        return true;
    }

    void Unhold() override
    {
        if (!m_held) return;
        m_buffer.append(m_held, m_heldSize);
        m_item.Downloaded.fetch_add(m_heldSize, std::memory_order_relaxed);
        DropHeld();
    }

    void DropHeld() override
    {
        m_held = nullptr;
        m_heldSize = 0;
    }

    void Drain()
    {
        if (m_buffer.isEmpty()) return;
        m_file.WriteAt(m_offset, m_buffer.constData(), m_buffer.size());
        m_offset += m_buffer.size();
        m_buffer.resize(0);
    }

private:
    DownloadItem& m_item;
    const PartFile& m_file;
    std::stop_token m_token;
    qint64 m_capacity;
    QByteArray m_buffer;
    qint64 m_offset = 0;
    // The read's pieces so far, still in the receive buffer.
    const char* m_held = nullptr;
    qint64 m_heldSize = 0;
};

} // namespace Tarnfetch::Core
