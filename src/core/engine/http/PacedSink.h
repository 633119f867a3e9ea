#pragma once

#include "core/engine/http/HttpClient.h"

#include <chrono>

namespace Tarnfetch::Core {

// A body sink that paces its transfer. Every sink's Write runs on the HTTP
// event loop's thread, which all transfers share, so a sink never sleeps
// there: after each Write the loop asks TakeDelay how long this transfer
// pauses before the next one (the speed limit), and lets the others go on.
//
// curl hands each read from the socket over in pieces of at most 16 KiB,
// one after another in its receive buffer. The loop says which pieces the
// same read goes on after (WritePiece's more): those bytes stay in place
// until the next WritePiece, which continues them, so the sink may point at
// them and write the whole read at once instead of copying every piece.
class PacedSink : public BodySink {
public:
    virtual std::chrono::nanoseconds TakeDelay() = 0;

    bool Write(const char* data, size_t n) final { return WritePiece(data, n, false); }
    virtual bool WritePiece(const char* data, size_t n, bool more) = 0;
    // The receive buffer is about to be let go or reused (a pause, the end of
    // the read's hand-over): bytes still pointed at are copied now.
    virtual void Unhold() = 0;
    // The promise broke (the next piece did not continue the last): bytes
    // still pointed at may have been overwritten, so they are forgotten,
    // never written.
    virtual void DropHeld() = 0;
};

} // namespace Tarnfetch::Core
