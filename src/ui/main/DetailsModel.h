#pragma once

// What the details window shows, as pure functions of one snapshot: the
// snapshot itself (taken under the item's lock once per refresh), the
// statistics, the segment plan (hint, rows, map ranges), a segment row's
// cells, the per-segment speed, piece runs, the map's pixel columns, the file
// priority scales and a peer's row. The window only puts these on screen.

#include "core/model/OrderedMap.h"
#include "core/torrent/TorrentDetails.h"
#include "ui/main/ItemSnapshot.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace Tarnfetch {

// One segment as the window shows it.
struct SegView {
    bool Synthetic = false;  // the single-connection row, no segment behind it
    int Stream = -1;         // the media stream it belongs to; -1 for HTTP
    Core::Text LastError;
    qint64 Start = 0, End = -1, Done = 0;
    qint32 State = Core::SegmentState::Waiting;
    qint32 Retries = 0;
    bool Busy = false;

    // 0 or less when the end is not known.
    qint64 Size() const { return End - Start + 1; }
    bool Finished() const { return End >= 0 && End < Start + Done; }
};

struct DetailsSnapshot {
    ItemSnapshot Item;
    Core::Text Folder;
    bool Resumable = false;
    qint32 Connections = 8;
    qint32 ConnectionTarget = 0;
    bool MediaStreamsPresent = false;
    // The current part: HTTP's segments, or the current media stream's.
    bool HasCurrentStream = false;
    bool StreamFinished = false;
    Core::Text CurrentStreamKind;
    qint64 PartTotal = -1;
    bool PartResumable = false;
    qint64 BytesBefore = 0;
    QList<SegView> Views;
    QString StreamsText;
    // Torrents.
    bool HasTorrentHandle = false;
    Core::Text TorrentFile;
    QStringList Skipped;
    std::optional<Core::OrderedMap<qint32>> FilePriorities;
    qint32 MaxDownloadKBps = 0, MaxUploadKBps = 0;

    static DetailsSnapshot Take(const Core::DownloadItem& item);
};

// The segment part of one refresh.
struct SegmentPlan {
    bool ShowPart = true;  // false: a media item without a current stream
    QList<SegView> Views;  // sorted by start, then the synthetic row when there is one
    int Finished = 0, Total = 0;  // for "Joined"; the synthetic row is not counted
    bool AllDone = false;
    QString Hint;
    QList<std::pair<double, double>> DoneRanges;
    QList<double> Boundaries, Cursors;
};
SegmentPlan PlanSegments(const DetailsSnapshot& s);

// What the statistics card reads besides the snapshot.
struct StatInputs {
    int SegFinished = 0, SegTotal = 0;
    bool HasMetadata = false;
    int PiecesDone = 0, PieceCount = 0;
};
using StatFunction = std::function<QString(const DetailsSnapshot&, const StatInputs&)>;
// The eight (English label, value) rows of a kind; an empty value shows as "—".
QList<std::pair<const char*, StatFunction>> StatsFor(Core::DownloadKind kind);

// Smoothed speeds per segment, keyed by (stream, start); times in seconds of a steady clock.
class SegmentSpeeds {
public:
    double Speed(const SegView& view, double now, double itemSpeed);
    // Drops samples of segments gone from views once more than views + 16 are kept.
    void Prune(const QList<SegView>& views);
    int Count() const { return int(m_samples.size()); }

private:
    struct Sample {
        qint64 Bytes;
        double Time;
        double Speed;
    };
    std::map<std::pair<int, qint64>, Sample> m_samples;
};

struct SegmentRowCells {
    QString Number, Range, Bytes, Percent, Speed, Status, Tip;
    double Progress = 0;
    QColor StatusColor, BarColor;
};
SegmentRowCells FillRow(int number, const SegView& view, double speed, const ItemSnapshot& item);

// The header's percent text and the "0"/"0.0" rule.
QString PercentOf(double percent);

// Runs [a, b) of set bits among the first n, found a word at a time.
QList<std::pair<int, int>> PieceRuns(const std::vector<std::uint64_t>& words, int n);

// The device-pixel columns [first, last) that ranges cover at width w, merged;
// a range (s, e) covers ⌊s·w⌋ to max(⌊s·w⌋+1, ⌈e·w⌉)-1. ranges are sorted by start.
QList<std::pair<int, int>> RangeColumns(const QList<std::pair<double, double>>& ranges, int w);

// File priorities: the list's 8/4/2/1/0 and the engine scale the manager stores.
qint32 ListPriority(std::optional<qint32> stored);
qint32 EnginePriority(qint32 listPriority);

struct PeerCells {
    QString Address, Client, Progress, Down, Up;
    QString CopyText;  // the bare host; empty without an address
};
PeerCells PeerRow(const Core::TorrentPeerInfo& peer);

// Remote text for a one-line cell: control characters dropped.
QString OneLine(const QString& text);

} // namespace Tarnfetch
