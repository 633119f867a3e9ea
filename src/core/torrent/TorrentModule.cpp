#include "core/torrent/TorrentModule.h"

#include "core/model/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <dlfcn.h>
#include <mutex>

namespace Tarnfetch::Core {

namespace {

// Constant-initialised: a module linked into the program announces itself
// before the program's own static initialisers run.
constinit std::atomic<TorrentModule*> Provided{nullptr};

// Opens the module, which announces itself while it loads. Kept open for the
// rest of the process: its objects live as long as the engine contexts do.
QString OpenModule()
{
    const int flags = RTLD_NOW | RTLD_LOCAL;
    if (::dlopen(TorrentModule::FileName, flags)) return {};
    const QString first = QString::fromLocal8Bit(::dlerror());
    // Installed beside the program rather than on its run path.
    const QString beside = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + u'/'
        + QLatin1StringView(TorrentModule::FileName);
    if (QFileInfo::exists(beside)) {
        if (::dlopen(QFile::encodeName(beside).constData(), flags)) return {};
        return QString::fromLocal8Bit(::dlerror());
    }
    return first;
}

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
        failure = OpenModule();
        if (failure.isEmpty() && !IfLoaded())
            failure = QStringLiteral("%1: no BitTorrent engine in it").arg(QLatin1StringView(FileName));
    }
    if (TorrentModule* module = IfLoaded()) return *module;
    throw IoError(QStringLiteral("The BitTorrent engine could not be loaded: %1").arg(failure));
}

} // namespace Tarnfetch::Core
