#include "core/rss/RssModule.h"

#include "core/engine/ProgramModule.h"

namespace Tarnfetch::Core {

namespace {

// Constant-initialised: a module linked into the program announces itself
// before the program's own static initialisers run.
constinit std::atomic<RssModule*> ProvidedReader{nullptr};

} // namespace

void RssModule::Provide(RssModule& module) { ProvidedReader.store(&module, std::memory_order_release); }

RssModule& RssModule::Get() { return LoadProgramModule(ProvidedReader, FileName, "The feed reader"); }

} // namespace Tarnfetch::Core
