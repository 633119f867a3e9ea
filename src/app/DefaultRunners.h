#pragma once

// The program's kinds of download: the one place that lists them. It sits
// above the engine and every kind's layer, so the engine never reaches up to
// the runners; the program, the headless driver, the benchmarks and the
// tests start from this table and hand it to the manager.

#include "core/engine/DownloadRunner.h"

namespace Tarnfetch {

// Torrents, then video pages, then any web link: the order their claims are asked.
Core::RunnerTable DefaultRunners();

} // namespace Tarnfetch
