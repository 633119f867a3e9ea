#include "core/web/WebUiModule.h"

#include "core/engine/ProgramModule.h"
#include "core/model/Errors.h"

#include <atomic>
#include <mutex>

namespace Tarnfetch::Core {

namespace {

// Constant-initialised: a module linked into the program announces itself
// before the program's own static initialisers run.
constinit std::atomic<WebUiModule*> ProvidedServer{nullptr};

} // namespace

void WebUiModule::Provide(WebUiModule& module) { ProvidedServer.store(&module, std::memory_order_release); }

WebUiModule* WebUiModule::IfLoaded() { return ProvidedServer.load(std::memory_order_acquire); }

WebUiModule& WebUiModule::Get()
{
    if (WebUiModule* module = IfLoaded()) return *module;
    static std::mutex lock;
    static QString failure;
    std::lock_guard guard(lock);
    if (!IfLoaded() && failure.isEmpty()) {
        failure = OpenProgramModule(FileName);
        if (failure.isEmpty() && !IfLoaded())
            failure = QStringLiteral("%1: no web interface server in it").arg(QLatin1StringView(FileName));
    }
    if (WebUiModule* module = IfLoaded()) return *module;
    throw IoError(QStringLiteral("The web interface could not be loaded: %1").arg(failure));
}

} // namespace Tarnfetch::Core
