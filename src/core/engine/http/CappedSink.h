#pragma once

#include "core/engine/http/HttpClient.h"

#include <QByteArray>

namespace Tarnfetch::Core {

// Reads a body into memory, stopping once it would pass cap bytes.
class CappedSink : public BodySink {
public:
    explicit CappedSink(qint64 cap) : m_cap(cap) {}
    bool Write(const char* data, size_t n) override
    {
        if (qint64(Body.size()) + qint64(n) > m_cap) {
            TooLarge = true;
            return false;
        }
        Body.append(data, qsizetype(n));
        return true;
    }
    QByteArray Body;
    bool TooLarge = false;

private:
    qint64 m_cap;
};

} // namespace Tarnfetch::Core
