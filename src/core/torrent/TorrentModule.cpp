#include "core/torrent/TorrentModule.h"

#include "core/engine/ProgramModule.h"
#include "core/model/Errors.h"

#include <atomic>
#include <mutex>

namespace Tarnfetch::Core {

namespace {

// Constant-initialised: a module linked into the program announces itself
// before the program's own static initialisers run.
constinit std::atomic<TorrentModule*> Provided{nullptr};

} // namespace

void TorrentModule::Provide(TorrentModule& module) { Provided.store(&module, std::memory_order_release); }

TorrentModule* TorrentModule::IfLoaded() { return Provided.load(std::memory_order_acquire); }

TorrentModule& TorrentModule::Get()
{
    if (TorrentModule* module = IfLoaded()) return *module;
    static std::mutex lock;
    static QString failure;
    std::lock_guard guard(lock);
    if (!IfLoaded() && failure.isEmpty()) {
        failure = OpenProgramModule(FileName);
        if (failure.isEmpty() && !IfLoaded())
            failure = QStringLiteral("%1: no BitTorrent engine in it").arg(QLatin1StringView(FileName));
    }
    if (TorrentModule* module = IfLoaded()) return *module;
    throw IoError(QStringLiteral("The BitTorrent engine could not be loaded: %1").arg(failure));
}

} // namespace Tarnfetch::Core
