#pragma once

#include <functional>

namespace Tarnfetch::Core {

// Runs work on the UI thread (the Qt main thread), in posting order; any
// thread may call it. The work and everything it holds is freed on the UI
// thread too. Dropped when there is no application object.
void PostToUiThread(std::function<void()> work);

} // namespace Tarnfetch::Core
