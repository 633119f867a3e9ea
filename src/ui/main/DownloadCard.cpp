/*
 * Turns an item snapshot into the icon, colors, texts and button of a download card and into the
 * cells of a compact row. The functions are free of side effects and depend on the snapshot passed
 * in, the current language and locale, and a table of file kinds built once. StatusText and Sized
 * serve both layouts, so a change to either shows in both. MetaText builds the card's detail line
 * and leaves early for states that replace it.
 */
#include "ui/main/DownloadCard.h"

#include "core/model/Format.h"
#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/Icons.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QStringList>

#include <cmath>

namespace Tarnfetch {

using namespace Core;

namespace {

const QString kSep = QStringLiteral("  ·  ");

// Maps an extension to its icon and color. The table is built on the first call and only read
// after that. Keys are lower case with a leading dot, the form Extension returns; both must change
// together.
const QHash<QString, DownloadCard::Kind>& Kinds()
{
    static const QHash<QString, DownloadCard::Kind> kinds = [] {
        QHash<QString, DownloadCard::Kind> map;
        auto add = [&](const char* list, const QString& icon, quint32 rgb) {
            // An extension listed twice would take the icon of the later list, because insert
            // replaces the earlier entry.
            for (const QString& ext : QString::fromLatin1(list).split(u' '))
                map.insert(u'.' + ext, DownloadCard::Kind{icon, AppTheme::Rgb(rgb)});
        };
        add("mp4 mkv avi mov wmv flv webm m4v ts 3gp mpg mpeg", Icons::KindVideo, 0x8B5CF6);
        add("mp3 flac wav aac m4a ogg opus wma", Icons::KindAudio, 0xEC4899);
        add("zip rar 7z tar gz bz2 xz cab tgz zst", Icons::KindArchive, 0xF59E0B);
        add("exe msi msix appx apk dmg deb rpm bat", Icons::KindProgram, 0x3B82F6);
        add("iso img esd wim vhd vhdx", Icons::KindDisc, 0x06B6D4);
        add("pdf doc docx xls xlsx ppt pptx txt epub rtf csv", Icons::KindDocument, 0xEF4444);
        add("jpg jpeg png gif webp bmp svg heic tif tiff", Icons::KindImage, 0x10B981);
        return map;
    }();
    return kinds;
}

// The last dot and what follows it in the last path segment.
QString Extension(const QString& name)
{
    const qsizetype slash = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    const qsizetype dot = name.lastIndexOf(u'.');
    // A dot in front of the last slash belongs to a folder name: a.b/c has no extension. Movie.MKV
    // gives .mkv, and x.tar.gz gives only .gz.
    if (dot < 0 || dot < slash) return {};
    return name.mid(dot).toLower();
}

// Goes through UTC milliseconds, so the result follows the time zone rules of this computer for
// that date.
QDateTime LocalOf(const DateTime& utc)
{
    return QDateTime::fromMSecsSinceEpoch(utc.ToUtc().ToUnixMilliseconds(), Qt::UTC).toLocalTime();
}

} // namespace

// A torrent gets the magnet whatever its name. For the others a known extension wins over the
// download kind, so a media item named as an audio file shows the audio icon. A missing name gives
// an empty extension, which matches no key.
DownloadCard::Kind DownloadCard::KindOf(const ItemSnapshot& s)
{
    if (s.Kind == DownloadKind::Torrent) return {Icons::Magnet, AppTheme::Rgb(0x14B8A6)};
    const auto& kinds = Kinds();
    if (auto it = kinds.constFind(Extension(s.FileName.value_or(QString()))); it != kinds.constEnd()) return *it;
    if (s.Kind == DownloadKind::Media) {
        // Without a usable extension the chosen quality tells audio from video. The color and icon
        // are borrowed from the .mp3 entry, so they match those of audio files.
        if (s.MediaQuality == QStringLiteral("m4a") || s.MediaQuality == QStringLiteral("mp3"))
            return kinds.value(QStringLiteral(".mp3"));
        return {Icons::Video, AppTheme::Rgb(0x8B5CF6)};
    }
    return {Icons::KindFile, AppTheme::Muted};
}

// While the item runs, three phases name the step and override the status. Merging is not one of
// them: it replaces only the Downloading status, and only for media.
QString DownloadCard::StatusText(const ItemSnapshot& s)
{
    if (s.Running) {
        switch (s.Phase) {
        case DownloadPhase::MovingFiles: return L::T("Moving temporary files");
        case DownloadPhase::Finalizing: return L::T("Finalizing file");
        case DownloadPhase::FetchingSubtitles: return L::T("Downloading subtitles");
        default: break;
        }
    }
    switch (s.Status) {
    case DownloadStatus::Queued: return s.QueuePriority ? L::T("Queued (priority)") : L::T("Queued");
    case DownloadStatus::Connecting: return L::T("Connecting");
    case DownloadStatus::Downloading:
        return s.Kind == DownloadKind::Media && s.Phase == DownloadPhase::Merging ? L::T("Merging")
                                                                                  : L::T("Downloading");
    case DownloadStatus::Checking: return L::T("Checking");
    case DownloadStatus::Paused: return L::T("Paused");
    case DownloadStatus::Completed: return s.Seeding ? L::T("Seeding") : L::T("Completed");
    case DownloadStatus::Error: return L::T("Error");
    }
    // Reached only by a value that none of the cases above names.
    return {};
}

QColor DownloadCard::StatusColor(const ItemSnapshot& s)
{
    switch (s.Status) {
    case DownloadStatus::Queued: return AppTheme::Muted;
    case DownloadStatus::Paused: return AppTheme::Warning;
    case DownloadStatus::Completed: return AppTheme::Success;
    case DownloadStatus::Error: return AppTheme::Danger;
    // The active states, such as connecting, downloading and checking, share the accent color.
    default: return AppTheme::Accent;
    }
}

// A paused bar is muted like a queued one, although StatusColor gives paused the warning color.
// The active states set the flag and leave the color at its default.
DownloadCard::Bar DownloadCard::BarBrush(const ItemSnapshot& s)
{
    switch (s.Status) {
    case DownloadStatus::Queued:
    case DownloadStatus::Paused: return {false, AppTheme::Muted};
    case DownloadStatus::Completed: return {false, AppTheme::Success};
    case DownloadStatus::Error: return {false, AppTheme::Danger};
    default: return {true, {}};
    }
}

QString DownloadCard::ToolStepText(const ItemSnapshot& s)
{
    // Without a label there is nothing to fill into the text, so a general one is used and the
    // percent is left out.
    if (!s.ToolLabel || s.ToolLabel->trimmed().isEmpty()) return L::T("Video tools");
    return L::F("Getting {0} {1}%", *s.ToolLabel, s.ToolPercent);
}

// Compares the exact lower-case words. Null or any other kind is labelled as carrying both video
// and audio.
QString DownloadCard::StreamLabel(const Text& streamKind)
{
    if (streamKind == QStringLiteral("video")) return L::T("Video");
    if (streamKind == QStringLiteral("audio")) return L::T("Audio");
    return L::T("Video + audio");
}

QString DownloadCard::QualityLabel(const Text& quality)
{
    if (quality == QStringLiteral("m4a")) return QStringLiteral("M4A");
    if (quality == QStringLiteral("mp3")) return QStringLiteral("MP3");
    // Null is tested first, because the comparison and the last line read through the optional.
    // Other values are taken as a height, so 720 becomes 720p.
    if (!quality || quality->isEmpty() || *quality == QStringLiteral("best")) return L::T("Best available");
    return *quality + u'p';
}

// An error shows only its message, and a completed item has its own set of parts. Otherwise the
// line grows from quality, sizes, speed, time left and connections, in that order.
QString DownloadCard::MetaText(const ItemSnapshot& s)
{
    const qint64 d = s.Downloaded;
    QStringList parts;
    if (s.Status == DownloadStatus::Error) return s.Error.value_or(QString());
    if (s.Status == DownloadStatus::Completed) {
        if (s.TotalSize > 0) parts << Format::Size(s.TotalSize);
        if (s.Seeding) parts << QStringLiteral("↑ ") + Format::Speed(s.UploadSpeed);
        if (s.Uploaded > 0) parts << QStringLiteral("↑ ") + Format::Size(s.Uploaded);
        if (s.Ratio() > 0) parts << QStringLiteral("Ratio ") + L::Locale().toString(s.Ratio(), 'f', 2);
        // Less than a minute would read as 0m, so it is left out. 3725 seconds give 62 whole
        // minutes, shown as 1h 2m.
        if (s.SeedSeconds >= 60) {
            const qint64 total = qint64(s.SeedSeconds);
            const qint64 h = total / 3600, m = (total / 60) % 60;
            parts << (h >= 1 ? L::F("Seeded {0}h {1}m", L::Number(h), m) : L::F("Seeded {0}m", m));
        }
        // While seeding, the line shows upload figures and the completion date is left out.
        if (s.CompletedUtc && !s.Seeding) parts << CompactDownloadRow::ShortDateTime(*s.CompletedUtc);
        // Empty parts would leave two separators side by side.
        parts.removeAll(QString());
        return parts.join(kSep);
    }
    // Preparing tools and merging replace the whole line, since the text is returned before any
    // quality or byte figures are added.
    if (s.Kind == DownloadKind::Media && s.Running && s.Phase == DownloadPhase::PreparingTools)
        return ToolStepText(s);
    if (s.Kind == DownloadKind::Media && s.Running && s.Phase == DownloadPhase::Merging)
        return L::T("Merging video and audio");
    if (s.Kind == DownloadKind::Media) parts << QualityLabel(s.MediaQuality);
    // Returns before the size parts; seeds and peers are what can be shown while the metadata is
    // being fetched.
    if (s.Kind == DownloadKind::Torrent && s.FetchingMetadata)
        return L::T("Fetching metadata") + kSep + SeedsAndPeers(s.Seeds, s.Peers);
    if (s.TotalSize >= 1) parts << L::F("{0} of {1}", Format::Size(d), Format::Size(s.TotalSize));
    else if (d >= 1) parts << Format::Size(d);
    if (s.Running && s.Status == DownloadStatus::Downloading) {
        if (s.Speed >= 1) parts << QStringLiteral("↓ ") + Format::Speed(s.Speed);
        if (s.TotalSize > 0) {
            const QString eta = Format::Eta(s.TotalSize - d, s.Speed);
            // An empty estimate is skipped here, because once put into the text it would leave the
            // word for time left without a time.
            if (!eta.isEmpty()) parts << L::F("{0} left", eta);
        }
    }
    // At most one of these branches adds to the line. Media in direct mode names its stream and
    // connections; other media give a stream number only from the second stream on.
    if (s.Running) {
        if (s.Kind == DownloadKind::Torrent) {
            parts << SeedsAndPeers(s.Seeds, s.Peers);
        } else if (s.Kind == DownloadKind::Media && s.DirectMode && s.StreamKind) {
            parts << StreamLabel(s.StreamKind);
            if (s.ActiveConnections > 0) parts << Connections(s.ActiveConnections);
        } else if (s.Kind == DownloadKind::Media && s.StreamNumber > 1) {
            parts << L::F("Stream {0}", s.StreamNumber);
        } else if (s.Kind != DownloadKind::Media && s.ActiveConnections > 0) {
            parts << Connections(s.ActiveConnections);
        }
    }
    parts.removeAll(QString());
    return parts.join(kSep);
}

QString DownloadCard::Connections(qint64 n)
{
    // The bare number picks the singular or plural form, and the formatted one is what appears in
    // the text.
    return L::Plural(n, "{0} connection", "{0} connections", L::Number(n));
}

QString DownloadCard::SeedsAndPeers(qint64 seeds, qint64 peers)
{
    return L::F("{0} seeds · {1} peers", L::Number(seeds), L::Number(peers));
}

// A completed torrent can start or stop seeding, other completed items open their folder. A queued
// item offers Pause although it is not running. An error uses the refresh icon but the same Resume
// label.
DownloadCard::Action DownloadCard::ActionOf(const ItemSnapshot& s)
{
    if (s.Status == DownloadStatus::Completed) {
        if (s.Kind != DownloadKind::Torrent) return {Icons::Folder, L::T("Show in folder")};
        return s.Seeding ? Action{Icons::Pause, L::T("Stop seeding")} : Action{Icons::Play, L::T("Resume seeding")};
    }
    if (s.Running || s.Status == DownloadStatus::Queued) return {Icons::Pause, L::T("Pause")};
    if (s.Status == DownloadStatus::Error) return {Icons::Refresh, L::T("Resume")};
    return {Icons::Play, L::T("Resume")};
}

QString DownloadCard::CardName(const ItemSnapshot& s)
{
    // Only a missing or empty name falls back to the URL; CellsOf also does so for a name of
    // blanks.
    if (s.FileName && !s.FileName->isEmpty()) return *s.FileName;
    return s.Url.value_or(QString());
}

// A completed item counts as sized even when its total was never learned, so it still gets a
// percent and its bar is not indeterminate.
bool DownloadCard::Sized(const ItemSnapshot& s) { return s.TotalSize > 0 || s.Status == DownloadStatus::Completed; }

bool DownloadCard::Indeterminate(const ItemSnapshot& s) { return !Sized(s) && s.Running; }

QString DownloadCard::PercentText(const ItemSnapshot& s)
{
    if (!Sized(s)) return {};
    const double p = s.Progress();
    // Follows the same rule as PercentOf in the details window; change both or the two percents
    // will differ.
    if (p == 0 || p >= 100) return L::Locale().toString(std::round(p), 'f', 0) + u'%';
    return L::Locale().toString(p, 'f', 1) + u'%';
}

QString CompactDownloadRow::ShortDateTime(const DateTime& utc)
{
    return L::Locale().toString(LocalOf(utc), QLocale::ShortFormat);
}

QString CompactDownloadRow::FullDateTime(const DateTime& utc)
{
    return L::Locale().toString(LocalOf(utc), QLocale::LongFormat);
}

// Fills each column of a compact row. A dash marks a size, progress or last try that is not known,
// while a speed that does not apply stays empty.
CompactDownloadRow::Cells CompactDownloadRow::CellsOf(const ItemSnapshot& s)
{
    Cells c;
    const qint64 d = s.Downloaded;
    c.Name = (!s.FileName || s.FileName->trimmed().isEmpty()) ? s.Url.value_or(QString()) : *s.FileName;
    c.Status = DownloadCard::StatusText(s);
    c.Size = s.TotalSize <= 0 ? QStringLiteral("—") : Format::Size(s.TotalSize);
    c.Downloaded = Format::Size(std::max<qint64>(0, d));
    // When tools are being fetched for a media item their speed is shown in place of the item's
    // own.
    if (s.Running) c.Speed = Format::Speed(s.Kind == DownloadKind::Media && s.ToolSpeed > 0 ? s.ToolSpeed : s.Speed);
    else if (s.Seeding) c.Speed = QStringLiteral("↑ ") + Format::Speed(s.UploadSpeed);
    if (DownloadCard::Sized(s)) {
        // Rounded to a tenth before the decimals are chosen, so whole numbers have none: 45.04
        // becomes 45%, where PercentText would show 45.0%.
        const double r = std::round(s.Progress() * 10) / 10;
        c.Progress = L::Locale().toString(r, 'f', r == std::floor(r) ? 0 : 1) + u'%';
    } else {
        c.Progress = QStringLiteral("—");
    }
    c.LastTry = s.LastTriedUtc ? ShortDateTime(*s.LastTriedUtc) : QStringLiteral("—");
    c.LastTryTip = s.LastTriedUtc ? FullDateTime(*s.LastTriedUtc) : L::T("Not tried yet");
    // Only failed rows get a tip. A missing or empty message is replaced by a general text, so the
    // tip is never blank.
    if (s.Status == DownloadStatus::Error)
        c.RowTip = s.Error && !s.Error->isEmpty() ? *s.Error : L::T("Download error");
    return c;
}

} // namespace Tarnfetch
