#pragma once

#include <QtGlobal>
#include <stop_token>

namespace Tarnfetch::Core {

// The one global download-rate limit: a token bucket every received HTTP byte is charged to.
class SpeedLimiter {
public:
    // Bytes per second; 0 or less turns the limit off.
    static void SetBytesPerSecond(qint64 rate);
    // Charges bytes just received; returns at once when no wait is needed,
    // else after the wait (at most 5 s). Throws OperationCanceled when the token fires.
    static void WaitAsync(qint32 bytes, std::stop_token token);
};

} // namespace Tarnfetch::Core
