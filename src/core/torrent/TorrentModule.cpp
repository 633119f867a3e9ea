#include "core/torrent/TorrentModule.h"

#include "core/engine/ProgramModule.h"

namespace Tarnfetch::Core {

namespace {

// Constant-initialised: a module linked into the program announces itself
// before the program's own static initialisers run.
constinit std::atomic<TorrentModule*> Provided{nullptr};

} // namespace

void TorrentModule::Provide(TorrentModule& module) { Provided.store(&module, std::memory_order_release); }

TorrentModule* TorrentModule::IfLoaded() { return Provided.load(std::memory_order_acquire); }

TorrentModule& TorrentModule::Get() { return LoadProgramModule(Provided, FileName, "The BitTorrent engine"); }

} // namespace Tarnfetch::Core
