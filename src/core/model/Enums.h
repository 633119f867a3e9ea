#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

namespace Tarnfetch::Core {

// The values are part of the file format: JSON may hold them as numbers.
// A number that names no member is kept as it is (the files may hold one);
// code that switches on these values treats unknown values explicitly.
enum class DownloadKind : qint32 { Http = 0, Torrent = 1, Media = 2 };

enum class DownloadStatus : qint32 {
    Queued = 0,
    Connecting = 1,
    Downloading = 2,
    Checking = 3,
    Paused = 4,
    Completed = 5,
    Error = 6,
};

namespace SegmentState {
inline constexpr qint32 Waiting = 0;
inline constexpr qint32 Connecting = 1;
inline constexpr qint32 Receiving = 2;
inline constexpr qint32 RetryWait = 3;
} // namespace SegmentState

namespace DownloadPhase {
inline constexpr qint32 None = 0;
inline constexpr qint32 PreparingTools = 1;
inline constexpr qint32 Transferring = 2;
inline constexpr qint32 Merging = 3;
inline constexpr qint32 MovingFiles = 4;
inline constexpr qint32 Finalizing = 5;
inline constexpr qint32 FetchingSubtitles = 6;
} // namespace DownloadPhase

// Member names as JSON writes them. A value that names no member gives its
// number in decimal, so it survives a save unchanged in meaning.
QString EnumName(DownloadKind kind);
QString EnumName(DownloadStatus status);
// Member name in any letter case; nothing when it names no member.
std::optional<DownloadKind> ParseDownloadKind(QStringView name);
std::optional<DownloadStatus> ParseDownloadStatus(QStringView name);

// Connecting, Downloading or Checking: the statuses of a running item.
inline bool IsActiveStatus(DownloadStatus s)
{
    return s == DownloadStatus::Connecting || s == DownloadStatus::Downloading || s == DownloadStatus::Checking;
}

} // namespace Tarnfetch::Core
