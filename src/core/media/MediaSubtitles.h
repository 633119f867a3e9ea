#pragma once

#include "core/engine/storage/TemporaryStorage.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <stop_token>

namespace Tarnfetch::Core {

class DownloadItem;

// Subtitles of a media download: fetched by yt-dlp into a transient folder,
// then moved beside the published video under its name.
class MediaSubtitles {
public:
    MediaSubtitles() = delete;

    // One yt-dlp run (at most MediaTools::SubtitleLimitMs) into folder, an
    // existing empty folder. Throws ArgumentError for an unknown language
    // choice, TimeoutError, IoError, OperationCanceled.
    static void FetchAsync(DownloadItem& item, const QString& folder, std::stop_token token);
    // Moves the fetched files beside the record's published FileName in
    // Folder, never replacing a file; each moved name joins SubtitleFiles.
    static void PublishAsync(DownloadItem& item, const QString& folder, const TemporaryStorage::Steps& steps = {});
    // Full paths of the usable subtitle files directly in folder.
    static QStringList Files(const QString& folder);
    static bool IsSubtitle(const QString& nameOrPath);
    // yt-dlp's "--sub-langs" pattern for the choice, or none.
    static std::optional<QString> Pattern(const QString& languages);
};

} // namespace Tarnfetch::Core
