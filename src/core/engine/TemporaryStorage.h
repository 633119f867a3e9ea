#pragma once

#include "core/model/Records.h"

#include <QString>
#include <functional>
#include <stop_token>

namespace Tarnfetch::Core {

// Where an HTTP or media download keeps its unfinished data, and publishing finished files.
class TemporaryStorage {
public:
    static QString PartPath(const DownloadRecord& record);
    // Moves a finished file to destination (never over an existing file).
    static void PublishAsync(const QString& source, const QString& destination, std::stop_token token);
    static void CleanupEmptyWorkspace(const DownloadRecord& record);
    // Moves the partial data to where the setting wants it; saveList saves the
    // download list on the UI thread and throws when that fails.
    static void PrepareAsync(DownloadRecord& record, const QString& temporaryRoot,
                             const std::function<void()>& saveList, std::stop_token token);
};

} // namespace Tarnfetch::Core
