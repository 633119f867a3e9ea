#pragma once

// The plain persisted and wire records. Field order is the JSON order.
// Every text, list, map and nested record is optional: the files may hold
// null there, and null and empty mean different things in places.

#include "core/model/DateTime.h"
#include "core/model/Enums.h"
#include "core/model/OrderedMap.h"

#include <QList>
#include <QString>
#include <optional>

namespace Tarnfetch::Core {

using Text = std::optional<QString>;
using TextList = std::optional<QList<QString>>;

// One inclusive byte range of a segmented transfer. Start, End and Done are
// persisted; the rest is run-time state of the connection that owns it.
// Everything here changes under the owning item's lock.
struct Segment {
    qint64 Start = 0;
    qint64 End = 0;
    qint64 Done = 0;

    bool Busy = false;
    qint32 State = SegmentState::Waiting;
    qint32 Retries = 0;
    Text LastError;

    // Offset of the next byte to write, and the first byte of the next range request.
    qint64 Position() const { return Start + Done; }
    // Bytes still missing; 0 when the range is complete.
    qint64 Remaining() const { return End - (Start + Done) + 1; }

    // Copies the persisted fields only; the run-time state starts fresh.
    Segment Clone() const
    {
        Segment s;
        s.Start = Start;
        s.End = End;
        s.Done = Done;
        return s;
    }
};

using SegmentList = std::optional<QList<Segment>>;

// One stream (video, audio or both) of a media download fetched directly over HTTP.
struct MediaStream {
    Text Kind;
    Text FormatId;
    Text Url;
    std::optional<OrderedMap<QString>> Headers;
    Text Cookies;
    Text FileName;
    qint64 Size = -1;
    bool Resumable = false;
    qint64 ChunkSize = 0;
    bool Finished = false;
    SegmentList Segments;

    // A deep copy: the headers map and the segments are new objects.
    MediaStream Clone() const
    {
        MediaStream c = *this;
        if (Segments) {
            QList<Segment> copy;
            copy.reserve(Segments->size());
            for (const auto& s : *Segments) copy.append(s.Clone());
            c.Segments = std::move(copy);
        }
        return c;
    }
};

// The persisted state of one download; "downloads.json" is an array of these.
struct DownloadRecord {
    Text Id;
    DownloadKind Kind = DownloadKind::Http;
    Text Url;
    Text Referrer;
    Text Cookies;
    Text CookieFile;
    Text CookiesFromBrowser;
    Text UserAgent;
    Text Folder;
    Text WorkingFolder;
    Text ReadyFileName;
    Text ReadyOutputName;
    Text FileName;
    Text CustomFileName;
    qint64 TotalSize = -1;
    Text HttpETag;
    std::optional<DateTimeOffset> HttpLastModifiedUtc;
    qint64 Downloaded = 0;
    bool Resumable = false;
    qint32 Connections = 8;
    DownloadStatus Status = DownloadStatus::Queued;
    Text Error;
    DateTime AddedUtc;
    bool QueuePriority = false;
    TextList ErrorLog;
    std::optional<DateTime> LastTriedUtc;
    std::optional<DateTime> CompletedUtc;
    qint64 Uploaded = 0;
    double SeedSeconds = 0;
    bool SeedingCompleted = false;
    qint32 MaxDownloadKBps = 0;
    qint32 MaxUploadKBps = 0;
    bool SequentialDownload = false;
    bool PrioritizeFirstLastPieces = false;
    Text Category;
    TextList Tags;
    SegmentList Segments;
    Text TorrentFile;
    Text InfoHash;
    TextList SkippedFiles;
    std::optional<OrderedMap<qint32>> FilePriorities;
    Text MediaQuality;
    Text SubtitleLanguages;
    bool IncludeAutomaticSubtitles = false;
    TextList SubtitleFiles;
    Text MediaId;
    std::optional<QList<MediaStream>> MediaStreams;
    Text MediaOutput;
    std::optional<DateTime> MediaLinksExpireUtc;
    bool MediaNoDirect = false;
};

// One link handed to the download manager, with what its source knew about it.
struct LinkRequest {
    Text Url;
    Text Referrer;
    Text FileName;
    Text Cookies;
    Text NetscapeCookies;
    Text UserAgent;
    bool Media = false;
    // Absent: follow the setting; false: never use the video tool.
    std::optional<bool> UseYtDlp;
    bool Batch = false;
    Text Title;
    std::optional<qint64> TotalSize;
    std::optional<bool> Resumable;
};

// Web interface bodies.
struct WebUiDownloadDto {
    Text Id;
    Text Name;
    Text Kind;
    Text Status;
    double Progress = 0;
    qint64 TotalSize = 0;
    qint64 Downloaded = 0;
    double Speed = 0;
    Text Category;
    Text Error;
};

struct WebUiStatusDto {
    bool AltSpeedEnabled = false;
    qint32 ActiveCount = 0;
    qint32 QueuedCount = 0;
    double TotalSpeed = 0;
    TextList Categories;
    std::optional<QList<WebUiDownloadDto>> Items;
};

struct WebUiAddDto {
    Text Url;
    Text Category;
    bool Start = true;
};

struct WebUiLoginDto {
    Text Username;
    Text Password;
};

} // namespace Tarnfetch::Core
