// The card's and row's helpers: pure functions of a snapshot, as tables.

#include "core/model/Format.h"
#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/Icons.h"
#include "ui/main/DownloadCard.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace Tarnfetch {
namespace {

using namespace Core;

// Checks the static helpers that turn an item snapshot into icons, colours, words and table cells,
// with no window created. Tests start from a snapshot built here, set the few fields a case is
// about and compare the helper's result with the expected text or colour. A null name leaves the
// file name unset, and the fixed URL is what a row falls back to. The interface language is
// global, so a test that switches to Vietnamese must switch back before it ends.
ItemSnapshot Snap(DownloadStatus status, const char* name = "file.bin", DownloadKind kind = DownloadKind::Http)
{
    ItemSnapshot s;
    s.Status = status;
    s.Kind = kind;
    if (name) s.FileName = QString::fromUtf8(name);
    s.Url = QStringLiteral("http://example.test/x");
    return s;
}

// Shows which rule wins. A torrent keeps its magnet although the name ends in .zip, and "clip.mp4"
// stays a video although its quality is m4a. Quality decides only for media names without an
// extension, such as "song" with mp3.
TEST(CardHelpers, KindFollowsKindThenExtensionThenQuality)
{
    // The extension is matched without regard to case, and a dot in a folder name does not count:
    // "dir.v2/readme" is a plain file. Icons::Video and Icons::KindVideo share a colour, so the
    // icon tells which rule answered.
    struct Case {
        const char* name;
        DownloadKind kind;
        const char* quality;
        QString icon;
        quint32 color;
    } cases[] = {
        {"Movie.MKV", DownloadKind::Http, nullptr, Icons::KindVideo, 0x8B5CF6},
        {"notes", DownloadKind::Http, nullptr, Icons::KindFile, 0x788296},
        {"dir.v2/readme", DownloadKind::Http, nullptr, Icons::KindFile, 0x788296},
        {"x.zip", DownloadKind::Torrent, nullptr, Icons::Magnet, 0x14B8A6},
        {"song", DownloadKind::Media, "mp3", Icons::KindAudio, 0xEC4899},
        {"clip", DownloadKind::Media, "1080", Icons::Video, 0x8B5CF6},
        {"clip.mp4", DownloadKind::Media, "m4a", Icons::KindVideo, 0x8B5CF6},
        {"disk.iso", DownloadKind::Http, nullptr, Icons::KindDisc, 0x06B6D4},
    };
    for (const Case& c : cases) {
        ItemSnapshot s = Snap(DownloadStatus::Paused, c.name, c.kind);
        // A null quality leaves the field unset, which is not the same as an empty text.
        if (c.quality) s.MediaQuality = QString::fromLatin1(c.quality);
        const auto k = DownloadCard::KindOf(s);
        EXPECT_EQ(k.Icon, c.icon) << c.name;
        EXPECT_EQ(k.Color, AppTheme::Rgb(c.color)) << c.name;
    }
}

// Covers the status word, its colour and the progress bar together, since all three are derived
// from the same snapshot fields.
TEST(CardHelpers, StatusWordsColoursAndBars)
{
    // The phase replaces the word only while downloading: the paused row with MovingFiles still
    // reads "Paused". Seeding changes the word of a completed item but not its colour. Status 42
    // stands for a value outside the enum, which gives an empty word, the accent colour and a
    // gradient.
    struct Case {
        DownloadStatus status;
        bool priority, seeding, running;
        qint32 phase;
        const char* text;
        QColor color;
        bool gradient;
        QColor bar;
    } cases[] = {
        {DownloadStatus::Queued, true, false, false, 0, "Queued (priority)", AppTheme::Muted, false, AppTheme::Muted},
        {DownloadStatus::Queued, false, false, false, 0, "Queued", AppTheme::Muted, false, AppTheme::Muted},
        {DownloadStatus::Paused, false, false, false, 0, "Paused", AppTheme::Warning, false, AppTheme::Muted},
        {DownloadStatus::Downloading, false, false, true, 0, "Downloading", AppTheme::Accent, true, {}},
        {DownloadStatus::Downloading, false, false, true, DownloadPhase::MovingFiles, "Moving temporary files",
         AppTheme::Accent, true, {}},
        {DownloadStatus::Paused, false, false, false, DownloadPhase::MovingFiles, "Paused", AppTheme::Warning, false,
         AppTheme::Muted},
        {DownloadStatus::Completed, false, true, false, 0, "Seeding", AppTheme::Success, false, AppTheme::Success},
        {DownloadStatus::Completed, false, false, false, 0, "Completed", AppTheme::Success, false, AppTheme::Success},
        {DownloadStatus::Error, false, false, false, 0, "Error", AppTheme::Danger, false, AppTheme::Danger},
        {DownloadStatus(42), false, false, false, 0, "", AppTheme::Accent, true, {}},
    };
    for (const Case& c : cases) {
        ItemSnapshot s = Snap(c.status);
        s.QueuePriority = c.priority;
        s.Seeding = c.seeding;
        s.Running = c.running;
        s.Phase = c.phase;
        EXPECT_EQ(DownloadCard::StatusText(s), QString::fromUtf8(c.text));
        EXPECT_EQ(DownloadCard::StatusColor(s), c.color) << c.text;
        // A gradient bar carries no colour of its own, so it is compared with an invalid QColor;
        // the bar column counts only for plain bars.
        EXPECT_EQ(DownloadCard::BarBrush(s), (DownloadCard::Bar{c.gradient, c.gradient ? QColor() : c.bar})) << c.text;
    }
    // The table's rows are all plain HTTP items, so this phase is checked apart, on a media item.
    ItemSnapshot merging = Snap(DownloadStatus::Downloading, "v", DownloadKind::Media);
    merging.Phase = DownloadPhase::Merging;
    EXPECT_EQ(DownloadCard::StatusText(merging), "Merging");
}

// The line is made of parts joined by a separator, and a part with nothing to say takes its
// separator with it.
TEST(CardHelpers, SummaryLineDropsEmptyParts)
{
    ItemSnapshot run = Snap(DownloadStatus::Downloading);
    run.Running = true;
    // Half of 10 MiB is done, so at 1 MiB per second the remaining 5 MiB take 5 seconds; the time
    // left is worked out from the remaining bytes, not the total.
    run.TotalSize = 10 * 1024 * 1024;
    run.Downloaded = 5 * 1024 * 1024;
    run.Speed = 1024 * 1024;
    run.ActiveConnections = 4;
    const QString sep = QStringLiteral("  ·  ");
    EXPECT_EQ(DownloadCard::MetaText(run),
              L::F("{0} of {1}", Format::Size(run.Downloaded), Format::Size(run.TotalSize)) + sep + "↓ "
                  + Format::Speed(run.Speed) + sep + L::F("{0} left", Format::Eta(5 * 1024 * 1024, run.Speed)) + sep
                  + "4 connections");
    // Below one byte per second both the speed and the time left disappear, while sizes and
    // connections stay.
    run.Speed = 0.5;
    EXPECT_EQ(DownloadCard::MetaText(run),
              L::F("{0} of {1}", Format::Size(run.Downloaded), Format::Size(run.TotalSize)) + sep + "4 connections");

    ItemSnapshot paused = Snap(DownloadStatus::Paused);
    // With an unknown size and nothing downloaded, no part is left and the line is empty.
    paused.TotalSize = -1;
    paused.Downloaded = 0;
    EXPECT_EQ(DownloadCard::MetaText(paused), "");

    ItemSnapshot error = Snap(DownloadStatus::Error);
    // The error text comes back exactly as stored, angle brackets included; no escaping happens in
    // this helper.
    error.Error = QStringLiteral("<b>404</b>");
    EXPECT_EQ(DownloadCard::MetaText(error), "<b>404</b>");

    ItemSnapshot seed = Snap(DownloadStatus::Completed, "t", DownloadKind::Torrent);
    seed.Seeding = true;
    seed.UploadSpeed = 0.2;
    seed.TotalSize = 2000;
    // 93,907 seconds read as 26h 5m: hours do not roll over into days and the 7 seconds are
    // dropped.
    seed.SeedSeconds = 26 * 3600 + 5 * 60 + 7;
    EXPECT_EQ(DownloadCard::MetaText(seed), Format::Size(2000) + sep + "↑ " + sep + "Seeded 26h 5m");
    // Less than a minute of seeding leaves the duration out altogether.
    seed.SeedSeconds = 59;
    EXPECT_EQ(DownloadCard::MetaText(seed), Format::Size(2000) + sep + "↑ ");
    seed.SeedSeconds = 90 * 60;
    EXPECT_TRUE(DownloadCard::MetaText(seed).endsWith("Seeded 1h 30m"));

    // While tools are being fetched, the line tells of the tool instead of the video's own sizes
    // and speed.
    ItemSnapshot media = Snap(DownloadStatus::Downloading, "v", DownloadKind::Media);
    media.Running = true;
    media.Phase = DownloadPhase::PreparingTools;
    media.ToolLabel = QStringLiteral("ffmpeg");
    media.ToolPercent = 40;
    EXPECT_EQ(DownloadCard::MetaText(media), "Getting ffmpeg 40%");
    // Before a fetch names its tool (waiting for the tools lock): no "Getting  0%".
    media.ToolLabel.reset();
    media.ToolPercent = 0;
    EXPECT_EQ(DownloadCard::MetaText(media), "Video tools");
}

// Covers the short texts around the bar and the button, for the card and the compact row, which do
// not format alike.
TEST(CardHelpers, PercentsLabelsAndActions)
{
    ItemSnapshot s = Snap(DownloadStatus::Paused);
    s.TotalSize = 10000;
    // 4527 of 10000 is 45.27, rounded to 45.3 in both places. At exactly 45 the card keeps the
    // decimal, which the row drops; 0 and 100 have none in either.
    for (auto [downloaded, card, row] : {std::tuple{0, "0%", "0%"}, std::tuple{4527, "45.3%", "45.3%"},
                                         std::tuple{4500, "45.0%", "45%"}, std::tuple{10000, "100%", "100%"}}) {
        s.Downloaded = downloaded;
        EXPECT_EQ(DownloadCard::PercentText(s), card);
        EXPECT_EQ(CompactDownloadRow::CellsOf(s).Progress, row);
    }
    // -1 means the size is unknown, so no percentage exists: the card shows nothing and the row a
    // dash.
    s.TotalSize = -1;
    EXPECT_EQ(DownloadCard::PercentText(s), "");
    EXPECT_EQ(CompactDownloadRow::CellsOf(s).Progress, "—");
    EXPECT_FALSE(DownloadCard::Indeterminate(s));
    // The status is still Paused here, so it is the Running flag, together with the unknown size,
    // that makes the bar indeterminate.
    s.Running = true;
    EXPECT_TRUE(DownloadCard::Indeterminate(s));

    // A number gets a "p", a missing quality means the best available, and a format name is put in
    // capitals.
    EXPECT_EQ(DownloadCard::QualityLabel(QStringLiteral("1080")), "1080p");
    EXPECT_EQ(DownloadCard::QualityLabel(std::nullopt), "Best available");
    EXPECT_EQ(DownloadCard::QualityLabel(QStringLiteral("m4a")), "M4A");
    EXPECT_EQ(DownloadCard::StreamLabel(QStringLiteral("av")), "Video + audio");
    EXPECT_EQ(DownloadCard::StreamLabel(QStringLiteral("audio")), "Audio");

    // The button follows status first, then kind: a completed torrent toggles seeding, while a
    // completed file opens its folder. A queued item can be paused before it runs, and an error
    // shares the "Resume" tip with a paused item but not its icon.
    struct Case {
        DownloadStatus status;
        DownloadKind kind;
        bool running, seeding;
        QString icon;
        const char* tip;
    } cases[] = {
        {DownloadStatus::Completed, DownloadKind::Http, false, false, Icons::Folder, "Show in folder"},
        {DownloadStatus::Completed, DownloadKind::Torrent, false, true, Icons::Pause, "Stop seeding"},
        {DownloadStatus::Completed, DownloadKind::Torrent, false, false, Icons::Play, "Resume seeding"},
        {DownloadStatus::Downloading, DownloadKind::Http, true, false, Icons::Pause, "Pause"},
        {DownloadStatus::Queued, DownloadKind::Http, false, false, Icons::Pause, "Pause"},
        {DownloadStatus::Error, DownloadKind::Http, false, false, Icons::Refresh, "Resume"},
        {DownloadStatus::Paused, DownloadKind::Http, false, false, Icons::Play, "Resume"},
    };
    for (const Case& c : cases) {
        ItemSnapshot a = Snap(c.status, "f", c.kind);
        a.Running = c.running;
        a.Seeding = c.seeding;
        EXPECT_EQ(DownloadCard::ActionOf(a), (DownloadCard::Action{c.icon, QString::fromLatin1(c.tip)})) << c.tip;
    }
}

TEST(CardHelpers, RowCellsFallBackAsWritten)
{
    // A name of blanks counts as no name, so the row shows the URL.
    ItemSnapshot s = Snap(DownloadStatus::Error, "   ");
    // A size of zero is treated as unknown and shown as a dash, while a negative download count is
    // shown as zero.
    s.TotalSize = 0;
    s.Downloaded = -5;
    const auto c = CompactDownloadRow::CellsOf(s);
    EXPECT_EQ(c.Name, "http://example.test/x");
    EXPECT_EQ(c.Size, "—");
    EXPECT_EQ(c.Downloaded, Format::Size(0));
    EXPECT_EQ(c.LastTry, "—");
    EXPECT_EQ(c.LastTryTip, "Not tried yet");
    // An error status without a message gets a general text; the stored message replaces it as
    // soon as there is one.
    EXPECT_EQ(c.RowTip, "Download error");
    s.Error = QStringLiteral("Timed out");
    EXPECT_EQ(CompactDownloadRow::CellsOf(s).RowTip, "Timed out");
    // The message is still set here, yet the tip becomes empty: it is shown only while the status
    // is Error. The speed column of a seeding item gives the upload speed.
    s.Status = DownloadStatus::Completed;
    s.Seeding = true;
    s.UploadSpeed = 2048;
    EXPECT_EQ(CompactDownloadRow::CellsOf(s).Speed, "↑ " + Format::Speed(2048));
    EXPECT_EQ(CompactDownloadRow::CellsOf(s).RowTip, "");
}

// Dates, percents and counts as the interface language writes them; English keeps the default locale's.
TEST(CardHelpers, DatesAndNumbersFollowTheLanguage)
{
    // 18 December 2026 at 04:04:01 here, whatever zone the test runs in.
    const QDateTime here(QDate(2026, 12, 18), QTime(4, 4, 1));
    // The local time becomes an instant here and the helpers turn it back into local time, so the
    // two conversions cancel out and the expected hour is 4 in any zone.
    const DateTime at = DateTime::FromUnixMilliseconds(here.toMSecsSinceEpoch());
    ItemSnapshot done = Snap(DownloadStatus::Completed);
    done.TotalSize = done.Downloaded = 2000;
    done.CompletedUtc = at;
    ItemSnapshot paused = Snap(DownloadStatus::Paused);
    paused.TotalSize = 10000;
    paused.Downloaded = 4527;
    paused.LastTriedUtc = at;
    // No size or speed is set, so the connection count is the whole line; with a count of 1 it
    // also checks the singular.
    ItemSnapshot running = Snap(DownloadStatus::Connecting);
    running.Running = true;
    running.ActiveConnections = 1;

    // The Vietnamese row expects the day first, a 24-hour clock and a decimal comma: 45.27 becomes
    // "45,3%". The English row expects a default locale that writes US dates.
    const struct {
        bool Vietnamese;
        const char *Short, *Long, *Percent, *Connection;
    } cases[] = {
        {false, "12/18/26 4:04 AM", "Friday, December 18, 2026 4:04:01 AM", "45.3%", "1 connection"},
        {true, "18/12/2026 04:04", "Thứ Sáu, 18 tháng 12, 2026 04:04:01", "45,3%", "1 kết nối"},
    };
    for (const auto& c : cases) {
        L::SetVietnamese(c.Vietnamese);
        SCOPED_TRACE(c.Short);
        EXPECT_EQ(DownloadCard::MetaText(done),
                  Format::Size(2000) + QStringLiteral("  ·  ") + QString::fromUtf8(c.Short));
        const auto cells = CompactDownloadRow::CellsOf(paused);
        EXPECT_EQ(cells.LastTry, QString::fromUtf8(c.Short));
        // Only the beginning is compared, so the tip may carry more text after the date.
        EXPECT_TRUE(cells.LastTryTip.startsWith(QString::fromUtf8(c.Long))) << cells.LastTryTip.toStdString();
        EXPECT_EQ(cells.Progress, QString::fromUtf8(c.Percent));
        EXPECT_EQ(DownloadCard::PercentText(paused), QString::fromUtf8(c.Percent));
        EXPECT_EQ(DownloadCard::MetaText(running), QString::fromUtf8(c.Connection));
    }
    // Expectations do not leave the test when they fail, so this line is reached and later tests
    // start in English.
    L::SetVietnamese(false);
}

TEST(CardHelpers, VietnameseWordsComeFromTheTextTable)
{
    // The language is read when a helper is called, not when the snapshot is made, so the same
    // snapshot would give English words after switching back.
    L::SetVietnamese(true);
    ItemSnapshot s = Snap(DownloadStatus::Queued);
    s.QueuePriority = true;
    EXPECT_EQ(DownloadCard::StatusText(s), QString::fromUtf8("Đang chờ (ưu tiên)"));
    L::SetVietnamese(false);
}

} // namespace
} // namespace Tarnfetch
