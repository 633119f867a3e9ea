#pragma once

// Parts of the program that most runs never use (the BitTorrent engine, the
// web interface's server) are modules of their own, opened on first use. Each
// announces its implementation from a static initialiser as it loads.

#include <QString>

namespace Tarnfetch::Core {

// Opens the module fileName for the rest of the process: through the
// program's run path (the build tree), the library path, or beside the
// program. Empty on success; else the loader's reason.
QString OpenProgramModule(const char* fileName);

} // namespace Tarnfetch::Core
