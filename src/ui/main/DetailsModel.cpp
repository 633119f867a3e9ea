/*
 * Copies a download's state while holding its lock, then turns the copy into the texts, colors and
 * ranges of a details view. Take makes the snapshot, and the plan, the statistics and the row
 * cells are worked out from that copy without going back to the item. PlanSegments comes before
 * the rows and the map: it sorts the segments, counts the finished ones and yields the fractions
 * that RangeColumns turns into pixel columns. SegmentSpeeds alone keeps state between calls, so it
 * has to live as long as the view that is refreshed.
 */
#include "ui/main/DetailsModel.h"

#include "core/model/Format.h"
#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/main/DownloadCard.h"

#include <QLocale>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <set>

namespace Tarnfetch {

using namespace Core;

namespace {

// Appends one view per segment. The stream number stored here is half of the key SegmentSpeeds
// uses, so it must stay the same for a segment from one refresh to the next.
void AddViews(QList<SegView>& out, const QList<Segment>& segments, int stream)
{
    out.reserve(out.size() + segments.size());
    for (const Segment& g : segments) {
        SegView v;
        v.Stream = stream;
        v.LastError = g.LastError;
        v.Start = g.Start;
        v.End = g.End;
        v.Done = g.Done;
        v.State = g.State;
        v.Retries = g.Retries;
        v.Busy = g.Busy;
        out.append(std::move(v));
    }
}

// What the streams text needs of a media stream, copied so that the text can be built after the
// lock is released. A Size of -1 means not known.
struct StreamCopy {
    Text Kind;
    qint64 Size = -1;
    bool Finished = false;
    bool HasSegments = false;
    qint64 SegmentDone = 0;
};

// Lists each stream with its percent. Bytes come from the best source a stream has: its full size
// once finished, the sum of its segments, or else what is left of downloaded after the streams
// before it. With a finished stream of 100 bytes, a second of 50 without segments and 120
// downloaded, the second gets 20 bytes, which is 40%.
QString StreamsTextOf(const QList<StreamCopy>& streams, qint64 downloaded)
{
    QStringList parts;
    qint64 before = 0;
    for (const StreamCopy& st : streams) {
        qint64 bytes;
        if (st.Finished) bytes = st.Size;
        else if (st.HasSegments) bytes = st.SegmentDone;
        else bytes = std::max<qint64>(0, downloaded - before);
        before += bytes;
        // An unknown or zero size gives 0 instead of a division by it, and the cap keeps surplus
        // bytes from showing more than 100%.
        const double p = st.Size >= 1 ? std::min(100.0, double(bytes) * 100.0 / double(st.Size)) : 0;
        parts << DownloadCard::StreamLabel(st.Kind) + u' ' + PercentOf(p);
    }
    return parts.join(QStringLiteral(" · "));
}

} // namespace

// Exactly 0 and values from 100 up have no decimals, the others have one: 0 gives 0%, 45.31 gives
// 45.3% and 0.04 gives 0.0%, so a download that has begun differs from one that has not. The
// locale picks the decimal sign.
QString PercentOf(double p)
{
    if (p == 0 || p >= 100) return L::Locale().toString(std::round(p), 'f', 0) + u'%';
    return L::Locale().toString(p, 'f', 1) + u'%';
}

// Record fields are read in one locked block so that they belong to the same moment; formatting
// waits until the block has ended.
DetailsSnapshot DetailsSnapshot::Take(const DownloadItem& item)
{
    DetailsSnapshot s;
    QList<StreamCopy> streams;
    {
        std::lock_guard guard(item.Lock);
        // Called with the lock already held by the guard above, so the item part and the record
        // part of the snapshot agree.
        s.Item = ItemSnapshot::TakeLocked(item);
        const DownloadRecord& r = item.Record;
        s.Folder = r.Folder;
        s.Resumable = r.Resumable;
        s.Connections = r.Connections;
        s.TorrentFile = r.TorrentFile;
        if (r.SkippedFiles) s.Skipped = *r.SkippedFiles;
        s.FilePriorities = r.FilePriorities;
        s.MaxDownloadKBps = r.MaxDownloadKBps;
        s.MaxUploadKBps = r.MaxUploadKBps;
        if (r.Kind == DownloadKind::Media) {
            if (r.MediaStreams && !r.MediaStreams->isEmpty()) {
                const QList<MediaStream>& list = *r.MediaStreams;
                s.MediaStreamsPresent = true;
                // The current stream is the first unfinished one. When all are finished the loop
                // finds none and the last stream stays current, which is how StreamFinished
                // becomes true.
                int current = int(list.size()) - 1;
                for (int i = 0; i < list.size(); ++i)
                    if (!list[i].Finished) {
                        current = i;
                        break;
                    }
                // Streams before the current one are all finished, so their full sizes add up to
                // the bytes that do not belong to the current part. PlanSegments subtracts this
                // sum from the item's total count.
                for (int i = 0; i < current; ++i) s.BytesBefore += list[i].Size;
                const MediaStream& st = list[current];
                s.HasCurrentStream = true;
                s.StreamFinished = st.Finished;
                s.CurrentStreamKind = st.Kind;
                s.PartTotal = st.Size;
                s.PartResumable = st.Resumable;
                if (st.Segments) AddViews(s.Views, *st.Segments, current);
                for (const MediaStream& m : list) {
                    // An empty segment list counts as no segments; otherwise its sum of 0 would
                    // hide the bytes a single connection has fetched.
                    StreamCopy c{m.Kind, m.Size, m.Finished, m.Segments && !m.Segments->isEmpty(), 0};
                    if (m.Segments)
                        for (const Segment& g : *m.Segments) c.SegmentDone += g.Done;
                    streams.append(c);
                }
            }
        } else if (r.Kind == DownloadKind::Http) {
            // An HTTP file is a single part, so BytesBefore stays 0 and the stream fields keep
            // their defaults.
            s.PartTotal = r.TotalSize;
            s.PartResumable = r.Resumable;
            if (r.Segments) AddViews(s.Views, *r.Segments, -1);
        }
    }
    s.ConnectionTarget = item.ConnectionTarget.load();
    s.HasTorrentHandle = item.TorrentHandle != nullptr;
    if (!streams.isEmpty()) s.StreamsText = StreamsTextOf(streams, s.Item.Downloaded);
    return s;
}

// Chooses the hint by the first case that fits: stream finished, segments present, all done, not
// started yet, and last a single connection, which gets a made-up row. The map ranges are then
// built from the same sorted views.
SegmentPlan PlanSegments(const DetailsSnapshot& s)
{
    SegmentPlan plan;
    const bool media = s.Item.Kind == DownloadKind::Media;
    if (media && !s.HasCurrentStream) {
        plan.ShowPart = false;
        return plan;
    }
    plan.Views = s.Views;
    // RangeColumns merges a range only with the span before it, so the order set here carries
    // through to DoneRanges. The sort is stable, so segments with equal starts do not swap places
    // between refreshes.
    std::stable_sort(plan.Views.begin(), plan.Views.end(),
                     [](const SegView& a, const SegView& b) { return a.Start < b.Start; });
    // Counted before the synthetic row can be appended, so that row never shows up in the totals.
    plan.Total = int(plan.Views.size());
    for (const SegView& v : plan.Views)
        if (v.Finished()) ++plan.Finished;
    plan.AllDone = (media && s.StreamFinished) || s.Item.Status == DownloadStatus::Completed;

    const qint64 total = s.PartTotal;
    if (media && s.StreamFinished) {
        plan.Hint = s.Item.Phase == DownloadPhase::Merging
                        ? L::T("All streams are in: FFmpeg is joining the video and the audio into one file (no re-encoding).")
                        : L::T("All streams are in: they are joined into one file next.");
    } else if (!plan.Views.isEmpty()) {
        plan.Hint = media ? L::F("Now fetching: {0}. The video and the audio are separate streams, each over several connections; FFmpeg joins them at the end.",
                                 DownloadCard::StreamLabel(s.CurrentStreamKind))
                          : L::T("Each connection writes straight into its place in the file: the segments are joined as they arrive, with no waiting at the end.");
    } else if (plan.AllDone) {
        plan.Hint = L::T("All segments have been joined into the file.");
    } else if (s.PartResumable || (s.Item.ActiveConnections <= 0 && s.Item.Downloaded <= s.BytesBefore)) {
        // Segments can still appear: the part is resumable, or no connection is active and no byte
        // beyond the earlier streams has arrived.
        plan.Hint = L::T("The segments show up once the download starts.");
    } else {
        plan.Hint = L::T("The server does not support segmented download: a single connection.");
        // One row stands for the whole part. End is inclusive, so a total of 1000 gives 999; with
        // an unknown total End is -1, which makes Size 0 and keeps the row from counting as
        // finished.
        SegView v;
        v.Synthetic = true;
        v.Start = 0;
        v.End = total >= 1 ? total - 1 : -1;
        v.Done = std::max<qint64>(0, s.Item.Downloaded - s.BytesBefore);
        v.State = SegmentState::Receiving;
        v.Busy = s.Item.Running;
        plan.Views.append(v);
    }

    if (plan.AllDone) {
        plan.DoneRanges.append({0.0, 1.0});
    } else if (total > 0) {
        // Positions are fractions of the part. With a total of 1000, a busy segment that starts at
        // 250 and has 100 bytes gives a boundary at 0.25, a done range from 0.25 to 0.35 and a
        // cursor at 0.35. A start of 0 is the map's own edge and gets no boundary. Without a known
        // total no ranges are made.
        const double t = double(total);
        for (const SegView& v : plan.Views) {
            const double a = double(v.Start) / t, e = double(v.Start + v.Done) / t;
            if (v.Start > 0) plan.Boundaries.append(a);
            if (v.Done > 0) plan.DoneRanges.append({a, e});
            if (v.Busy && !v.Finished()) plan.Cursors.append(e);
        }
    }
    return plan;
}

// Pairs each label with a function that is called later with the snapshot and the inputs. The
// functions capture nothing, so a list can be kept and used for many refreshes. Labels are
// returned in English and the values are already translated.
QList<std::pair<const char*, StatFunction>> StatsFor(DownloadKind kind)
{
    using S = const DetailsSnapshot&;
    using I = const StatInputs&;
    const StatFunction status = [](S s, I) { return DownloadCard::StatusText(s.Item); };
    const StatFunction size = [](S s, I) {
        return s.Item.TotalSize < 0 ? L::T("unknown") : Format::Size(s.Item.TotalSize);
    };
    // A completed item with a known size shows that size even if the byte counter differs. The
    // percent is added only when the size is known.
    const StatFunction done = [](S s, I) {
        const ItemSnapshot& i = s.Item;
        const qint64 count = i.Status == DownloadStatus::Completed && i.TotalSize > 0 ? i.TotalSize : i.Downloaded;
        if (i.TotalSize <= 0) return Format::Size(count);
        return Format::Size(count) + QStringLiteral("  (") + L::Locale().toString(i.Progress(), 'f', 1) +
               QStringLiteral("%)");
    };
    const StatFunction speed = [](S s, I) {
        return s.Item.Running && s.Item.Speed >= 1 ? Format::Speed(s.Item.Speed) : QString();
    };
    const StatFunction eta = [](S s, I) {
        const ItemSnapshot& i = s.Item;
        return i.Running && i.TotalSize > 0 ? Format::Eta(i.TotalSize - i.Downloaded, i.Speed) : QString();
    };
    // The maximum is the live target while running, else the configured count if the item is
    // resumable or its size unknown, else 1. Running with 4 active, a target of 6 and 8 configured
    // reads as 4 active / 6 max. Media outside direct mode with no stream list returns an empty
    // text.
    const StatFunction connections = [](S s, I) {
        const ItemSnapshot& i = s.Item;
        if (i.Kind == DownloadKind::Media && !i.DirectMode && !s.MediaStreamsPresent) return QString();
        const qint32 active = i.Running ? i.ActiveConnections : 0;
        qint32 max = 1;
        if (i.Running && s.ConnectionTarget > 0) max = s.ConnectionTarget;
        else if (s.Resumable || i.TotalSize < 0) max = s.Connections;
        return L::F("{0} active / {1} max", L::Number(active), L::Number(max));
    };
    switch (kind) {
    case DownloadKind::Torrent:
        return {{"Status", status},
                {"Size of the chosen files", size},
                {"Downloaded", done},
                {"Transfer rate", speed},
                {"Upload rate",
                 [](S s, I) { return s.Item.UploadSpeed >= 1 ? Format::Speed(s.Item.UploadSpeed) : QString(); }},
                {"Time left", eta},
                {"Seeds / peers",
                 [](S s, I) {
                     return s.HasTorrentHandle ? DownloadCard::SeedsAndPeers(s.Item.Seeds, s.Item.Peers) : QString();
                 }},
                {"Pieces", [](S s, I in) {
                     if (!s.HasTorrentHandle || !in.HasMetadata) return QString();
                     return L::F("{0} of {1}", L::Number(in.PiecesDone), L::Number(in.PieceCount));
                 }}};
    case DownloadKind::Media:
        return {{"Status", status},
                {"Quality", [](S s, I) { return DownloadCard::QualityLabel(s.Item.MediaQuality); }},
                {"Downloaded", done},
                {"Transfer rate", speed},
                {"Time left", eta},
                {"Step",
                 [](S s, I) -> QString {
                     const ItemSnapshot& i = s.Item;
                     if (!i.Running) return {};
                     switch (i.Phase) {
                     case DownloadPhase::PreparingTools:
                         return DownloadCard::ToolStepText(i);
                     case DownloadPhase::Transferring:
                         if (i.DirectMode && i.StreamKind && !i.StreamKind->isEmpty())
                             return DownloadCard::StreamLabel(i.StreamKind);
                         // Without a stream kind or number to name, the byte count decides: until
                         // the first byte arrives the step is reading the page.
                         if (i.DirectMode || i.StreamNumber <= 0)
                             return i.Downloaded <= 0 ? L::T("Reading the video page") : L::T("Downloading");
                         return L::F("Stream {0}", i.StreamNumber);
                     case DownloadPhase::Merging: return L::T("Merging video and audio");
                     case DownloadPhase::MovingFiles: return L::T("Moving temporary files");
                     case DownloadPhase::Finalizing: return L::T("Finalizing file");
                     case DownloadPhase::FetchingSubtitles: return L::T("Downloading subtitles");
                     default: return L::T("Connecting");
                     }
                 }},
                {"Connections", connections},
                {"Streams", [](S s, I) { return s.StreamsText; }}};
    case DownloadKind::Http: break;
    }
    return {{"Status", status},
            {"File size", size},
            {"Downloaded", done},
            {"Transfer rate", speed},
            {"Time left", eta},
            {"Connections", connections},
            {"Joined",
             [](S s, I in) {
                 // No segments also occurs before the start and with a single connection, so only
                 // a completed item may claim that all is joined.
                 if (in.SegTotal == 0)
                     return s.Item.Status == DownloadStatus::Completed ? L::T("All joined") : QString();
                 return L::F("{0} of {1} segments done", L::Number(in.SegFinished), L::Number(in.SegTotal));
             }},
            {"Resume capability", [](S s, I) -> QString {
                 // The answer is held back until the item has a file name.
                 if (!s.Item.FileName) return {};
                 return s.Resumable ? L::T("Yes") : L::T("No");
             }}};
}

// Returns a smoothed speed from the bytes gained since the last sample. The first call for a
// segment only stores a sample and returns 0. The synthetic row takes the item's own speed and is
// never sampled.
double SegmentSpeeds::Speed(const SegView& view, double now, double itemSpeed)
{
    if (view.Synthetic) return itemSpeed;
    // The start alone is not enough, as segments of two streams can both begin at 0.
    const auto key = std::pair{view.Stream, view.Start};
    const auto it = m_samples.find(key);
    if (it == m_samples.end()) {
        m_samples.emplace(key, Sample{view.Done, now, 0});
        return 0;
    }
    Sample& s = it->second;
    const double interval = now - s.Time;
    // Too short an interval gives jumpy figures. The old sample is left in place, so quick calls
    // add up until 0.3 seconds have passed.
    if (interval < 0.3) return s.Speed;
    // Done can be lower than in the last sample if a segment starts over; the clamp turns that
    // into 0 instead of a negative speed.
    const double instant = double(std::max<qint64>(0, view.Done - s.Bytes)) / interval;
    // After 1,000,000 per second, a gain of 1,000,000 bytes in 0.5 seconds is 2,000,000 at that
    // instant and gives 800,000 + 600,000 = 1,400,000. With no earlier speed the instant value is
    // taken whole, so the figure does not creep up from 0.
    const double speed = s.Speed > 0 ? instant * 0.4 + s.Speed * 0.6 : instant;
    s = Sample{view.Done, now, speed};
    return speed;
}

void SegmentSpeeds::Prune(const QList<SegView>& views)
{
    // The slack of 16 spares building the set on every call: with 8 views nothing is dropped until
    // more than 24 samples are held.
    if (qsizetype(m_samples.size()) <= views.size() + 16) return;
    std::set<std::pair<int, qint64>> live;
    for (const SegView& v : views)
        if (!v.Synthetic) live.insert({v.Stream, v.Start});
    std::erase_if(m_samples, [&](const auto& e) { return !live.contains(e.first); });
}

// The finished test comes first in the status chain, so a segment that has all its bytes reads as
// done even while still marked busy. Idle segments of a stopped item show the item's own status
// and color.
SegmentRowCells FillRow(int number, const SegView& v, double speed, const ItemSnapshot& item)
{
    SegmentRowCells c;
    c.Number = QString::number(number);
    // End is the last byte's offset, so one is added to show where the segment stops: 0 to 1023
    // ends at 1024 bytes.
    c.Range = Format::Size(v.Start) + QStringLiteral(" – ") + (v.End < 0 ? QStringLiteral("?") : Format::Size(v.End + 1));
    const qint64 size = v.Size();
    c.Bytes = size <= 0 ? Format::Size(v.Done) : Format::Size(v.Done) + QStringLiteral(" / ") + Format::Size(size);
    c.Progress = size > 0 ? std::min(100.0, double(v.Done) * 100.0 / double(size)) : 0;
    c.Percent = size <= 0 ? QString() : PercentOf(c.Progress);
    const bool finished = v.Finished();
    // The smoothed speed can outlast the transfer, so idle and finished rows show none.
    const double shown = !v.Busy || finished ? 0 : speed;
    c.Speed = shown >= 1 ? Format::Speed(shown) : QString();
    if (finished) {
        c.Status = L::T("Done");
        c.StatusColor = AppTheme::Success;
    } else if (v.Busy && v.State == SegmentState::Receiving) {
        c.Status = L::T("Receiving data");
        c.StatusColor = AppTheme::Accent;
    } else if (v.Busy && v.State == SegmentState::RetryWait) {
        c.Status = L::F("Retry {0}", v.Retries);
        c.StatusColor = AppTheme::Warning;
    } else if (v.Busy) {
        c.Status = L::T("Connecting...");
        c.StatusColor = AppTheme::Muted;
    } else if (item.Running) {
        c.Status = L::T("Waiting");
        c.StatusColor = AppTheme::Muted;
    } else {
        c.Status = DownloadCard::StatusText(item);
        c.StatusColor = DownloadCard::StatusColor(item);
    }
    c.Tip = v.LastError.value_or(QString());
    c.BarColor = finished ? AppTheme::Success : v.Busy ? AppTheme::Accent : AppTheme::Muted;
    return c;
}

// Piece i is bit i % 64 of word i / 64, lowest bit first. With n = 6 and bits 1, 2, 4 and 5 set,
// the runs are [1, 3) and [4, 6).
QList<std::pair<int, int>> PieceRuns(const std::vector<std::uint64_t>& words, int n)
{
    QList<std::pair<int, int>> runs;
    // Limits n to the bits that are stored, so no index goes past the vector. The product is
    // 64-bit so that it cannot overflow an int.
    n = std::min<qint64>(n, qint64(words.size()) * 64);
    int i = 0;
    while (i < n) {
        // The next set bit, skipping clear words whole.
        const std::uint64_t bits = words[size_t(i) / 64] >> (i % 64);
        if (bits == 0) {
            i = (i / 64 + 1) * 64;
            continue;
        }
        i += std::countr_zero(bits);
        // The last word may hold set bits beyond n; they start no run.
        if (i >= n) break;
        const int a = i;
        // The next clear bit, skipping full words whole.
        for (;;) {
            // The inversion comes before the shift. The zeros shifted in at the top then mean no
            // clear bit left in this word; inverting afterwards would turn them into ones and cut
            // a run at the word's end.
            const std::uint64_t clear = ~words[size_t(i) / 64] >> (i % 64);
            if (clear == 0) {
                i = (i / 64 + 1) * 64;
                if (i >= n) break;
                continue;
            }
            i += std::countr_zero(clear);
            break;
        }
        // The clear bit, or the jump to the next word, can lie past the end: with n = 70 and two
        // full words i reaches 128 and is cut to 70.
        i = std::min(i, n);
        runs.append({a, i});
    }
    return runs;
}

// Turns fractions into columns and joins spans that overlap or touch. At width 8, (0.125, 0.25)
// and (0.25, 0.5) become [1, 2) and [2, 4), and then the single span [1, 4).
QList<std::pair<int, int>> RangeColumns(const QList<std::pair<double, double>>& ranges, int w)
{
    QList<std::pair<int, int>> spans;
    if (w <= 0) return spans;
    for (const auto& [s, e] : ranges) {
        int first = int(std::floor(s * w));
        // Even the smallest range gets one column, so a segment with few bytes is still visible.
        int last = std::max(first + 1, int(std::ceil(e * w)));
        first = std::clamp(first, 0, w);
        last = std::clamp(last, 0, w);
        // A range that begins at the right edge or beyond has nothing left after the clamps.
        if (first >= last) continue;
        if (!spans.isEmpty() && first <= spans.back().second) spans.back().second = std::max(spans.back().second, last);
        else spans.append({first, last});
    }
    return spans;
}

// Stored values between two steps go to the lower one, so 2 and 3 both give 1. A missing value, 0
// or a negative one gives the normal 2, so the result never says that a file is skipped.
qint32 ListPriority(std::optional<qint32> stored)
{
    if (!stored) return 2;
    const qint32 v = *stored;
    if (v >= 16) return 8;
    if (v >= 8) return 4;
    if (v >= 4) return 2;
    if (v >= 1) return 1;
    return 2;
}

// The opposite direction: for 1, 2, 4 and 8 ListPriority gives the same value back. Values that
// are not on the list's scale become 4, the normal priority.
qint32 EnginePriority(qint32 list)
{
    switch (list) {
    case 8: return 16;
    case 4: return 8;
    case 1: return 2;
    case 0: return 0;
    default: return 4;
    }
}

QString OneLine(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Line and paragraph separators are not in the control category, so they are tested by name.
    // Characters are removed, not replaced by a space.
    for (const QChar c : text)
        if (c.category() != QChar::Other_Control && c != QChar::LineSeparator && c != QChar::ParagraphSeparator)
            out.append(c);
    return out;
}

PeerCells PeerRow(const TorrentPeerInfo& p)
{
    PeerCells c;
    if (!p.Host.isEmpty()) {
        c.CopyText = p.Host;
        // An IPv6 host contains colons itself; the brackets keep the port apart from it.
        c.Address = (p.V6 ? u'[' + p.Host + u']' : p.Host) + u':' + QString::number(p.Port);
    }
    c.Client = OneLine(p.Client);
    // One decimal in every case, unlike PercentOf, so a full peer reads 100.0%.
    c.Progress = L::Locale().toString(p.Progress, 'f', 1) + u'%';
    if (p.DownloadRate >= 1) c.Down = QStringLiteral("↓") + Format::Speed(double(p.DownloadRate));
    if (p.UploadRate >= 1) c.Up = QStringLiteral("↑") + Format::Speed(double(p.UploadRate));
    return c;
}

} // namespace Tarnfetch
