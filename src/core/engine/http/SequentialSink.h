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

// Appends a body to the single-connection part file through a buffer of up
// to 1 MiB; under a speed limit, of about what arrives in 125 ms at its rate
// (at least 128 KiB). The speed limit pauses the transfer (TakeDelay).
class SequentialSink : public PacedSink {
public:
    SequentialSink(DownloadItem& item, const PartFile& file, SpeedLimiter& limiter, std::stop_token token)
        : m_item(item), m_file(file), m_limiter(limiter), m_token(std::move(token)),
          m_capacity(WriteBufferFor(limiter.BytesPerSecond()))
    {
        m_buffer.reserve(m_capacity);
    }

    static qint64 WriteBufferFor(qint64 bytesPerSecond)
    {
        return BufferForRate(bytesPerSecond, CopyBlock, SingleWriteBuffer);
    }

    bool Write(const char* data, size_t size) override
    {
        qint64 n = qint64(size);
        while (n > 0) {
            const qint64 block = std::min(n, CopyBlock);
            m_delay = std::max(m_delay, m_limiter.Charge(qint32(block)));
            if (m_buffer.size() + block > m_capacity) Drain();
            m_buffer.append(data, block);
            m_item.Downloaded.fetch_add(block, std::memory_order_relaxed);
            data += block;
            n -= block;
        }
        return true;
    }

    std::chrono::nanoseconds TakeDelay() override { return std::exchange(m_delay, {}); }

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
    SpeedLimiter& m_limiter;
    std::stop_token m_token;
    qint64 m_capacity;
    QByteArray m_buffer;
    qint64 m_offset = 0;
    std::chrono::nanoseconds m_delay{};
};

} // namespace Tarnfetch::Core
