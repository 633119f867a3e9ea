#pragma once

// Threads for blocking work (download runs, connections): a thread whose work
// has ended waits a while for the next, so a queue of short downloads, or a
// download's connections one after another, does not create a thread each.
// Not a fixed pool: work that blocks, or ignores its cancellation, never
// holds up other work, so a thread is created whenever none is spare.

#include <exception>
#include <functional>

namespace Tarnfetch::Core::ReusedThreads {

// Runs work on a spare thread, or a new one when none is. When work has
// returned (what it threw is handed on), it is freed, its thread becomes
// spare, and only then report runs on that thread: work started in answer to
// report finds the thread waiting.
void Run(std::function<void()> work, std::function<void(std::exception_ptr)> report);

} // namespace Tarnfetch::Core::ReusedThreads
