#pragma once

#include "core/engine/http/HttpClient.h"

#include <chrono>

namespace Tarnfetch::Core {

// A body sink that paces its transfer. Every sink's Write runs on the HTTP
// event loop's thread, which all transfers share, so a sink never sleeps
// there: after each Write the loop asks TakeDelay how long this transfer
// pauses before the next one (the speed limit), and lets the others go on.
class PacedSink : public BodySink {
public:
    virtual std::chrono::nanoseconds TakeDelay() = 0;
};

} // namespace Tarnfetch::Core
