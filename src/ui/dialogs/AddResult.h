#pragma once

// What the add-download dialog hands back, and what it is opened with.

#include "core/engine/DownloadRunner.h"
#include "core/model/Records.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace Tarnfetch {

// The torrent choice inside an AddResult: the metadata file and the files left out.
using TorrentPick = Core::TorrentPick;

struct AddResult {
    // The links to add, in order, at most one per trimmed link; Media and UseYtDlp set.
    QList<Core::LinkRequest> Requests;
    // Absolute; a playlist's own subfolder already included.
    QString Folder;
    // Only when the name row was shown and exactly one request remains; empty means none.
    std::optional<QString> FileName;
    // "best", a height such as "1080", "m4a" or "mp3".
    std::optional<QString> MediaQuality;
    // "vi", "en" or "vi,en"; none for no subtitles.
    std::optional<QString> SubtitleLanguages;
    std::optional<TorrentPick> Torrent;
    std::optional<QString> Category;
    std::optional<QStringList> Tags;
    bool IncludeAutomaticSubtitles = false;
    bool Start = true;
};

// What the main window opens the dialog with.
struct AddDialogInput {
    QList<Core::LinkRequest> Requests;
    bool Batch = false;
};

} // namespace Tarnfetch
