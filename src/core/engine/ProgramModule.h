#pragma once

// Parts of the program that most runs never use (the BitTorrent engine, the
// web interface's server, the feed reader) are modules of their own, opened
// on first use. Each announces its implementation from a static initialiser
// as it loads.

#include "core/model/Errors.h"

#include <QString>

#include <atomic>
#include <mutex>

namespace Tarnfetch::Core {

// Opens the module fileName for the rest of the process: through the
// program's run path (the build tree), the library path, or beside the
// program. Empty on success; else the loader's reason.
QString OpenProgramModule(const char* fileName);

// What the module fileName announced in provided, opening it on first use.
// Throws IoError "<what> could not be loaded: <reason>" when it cannot be
// loaded; a failure is kept, not tried again.
template <class Module>
Module& LoadProgramModule(const std::atomic<Module*>& provided, const char* fileName, const char* what)
{
    if (Module* module = provided.load(std::memory_order_acquire)) return *module;
    static std::mutex lock;
    static QString failure;
    std::lock_guard guard(lock);
    if (!provided.load(std::memory_order_acquire) && failure.isEmpty()) {
        failure = OpenProgramModule(fileName);
        if (failure.isEmpty() && !provided.load(std::memory_order_acquire))
            failure = QStringLiteral("%1: nothing announced in it").arg(QLatin1StringView(fileName));
    }
    if (Module* module = provided.load(std::memory_order_acquire)) return *module;
    throw IoError(QStringLiteral("%1 could not be loaded: %2").arg(QLatin1StringView(what), failure));
}

} // namespace Tarnfetch::Core
