#pragma once

#include <chrono>
#include <stop_token>

namespace Tarnfetch::Core {

// Blocks the calling thread for wait, or until token fires; then throws
// OperationCanceled when token has fired (also when it had before the call).
void CancellableSleep(std::chrono::nanoseconds wait, std::stop_token token);

} // namespace Tarnfetch::Core
