#include "core/web/WebUiModule.h"

#include "core/engine/ProgramModule.h"

namespace Tarnfetch::Core {

namespace {

// Constant-initialised: a module linked into the program announces itself
// before the program's own static initialisers run.
constinit std::atomic<WebUiModule*> ProvidedServer{nullptr};

} // namespace

void WebUiModule::Provide(WebUiModule& module) { ProvidedServer.store(&module, std::memory_order_release); }

WebUiModule* WebUiModule::IfLoaded() { return ProvidedServer.load(std::memory_order_acquire); }

WebUiModule& WebUiModule::Get() { return LoadProgramModule(ProvidedServer, FileName, "The web interface"); }

} // namespace Tarnfetch::Core
