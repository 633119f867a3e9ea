#pragma once

#include <QtGlobal>

#include <algorithm>

namespace Tarnfetch::Core::TransferSizes {

constexpr qint64 MiB = 1'048'576;
// A connection gathers small reads up to this much before it writes them.
constexpr qint64 CopyBlock = 128 * 1024;
// While another connection is writing, a connection gathers up to this much
// before it waits for its turn: fewer, larger writes, and no sleeping while
// the file is busy.
constexpr qint64 GatherCap = 512 * 1024;
// A piece of at least this much is written without gathering it first.
constexpr qint64 DirectWrite = 64 * 1024;
// The single-connection transfer's write buffer.
constexpr qint64 SingleWriteBuffer = MiB;

// Under a speed limit a buffer needs only what arrives in this long at its rate.
constexpr qint64 RateWindowMs = 125;
// The buffer for a transfer at bytesPerSecond: the rate's window within
// [least, most], or most when nothing limits it (0).
constexpr qint64 BufferForRate(qint64 bytesPerSecond, qint64 least, qint64 most)
{
    return bytesPerSecond > 0 ? std::clamp(bytesPerSecond * RateWindowMs / 1000, least, most) : most;
}

} // namespace Tarnfetch::Core::TransferSizes
