// Screenshots of the window in both themes, both languages and both views,
// kept under build/screenshots for a person to look at; colours the theme
// fixes are probed pixel by pixel.

#include "UiTestKit.h"

#include "ui/main/DownloadListModel.h"
#include "ui/main/DownloadListView.h"

#include <QDir>
#include <QImage>
#include <QPixmap>

namespace Tarnfetch::Testing {
namespace {

// Renders real windows with fixed sample data and compares single pixels with the theme's hex
// colours. Any change to the window size, to the sample list or to the order of its entries can
// move the probed points off the surfaces they are meant for.
class Screenshots : public WindowTest {
protected:
    // Builds seven downloads that differ in status, kind and progress. Start times step back one
    // minute per entry because they use the count so far: the first gets 1'700'000'000'000 ms, the
    // second 1'699'999'940'000.
    static QList<DownloadRecord> Sample()
    {
        QList<DownloadRecord> out;
        auto add = [&](const char* name, DownloadStatus st, DownloadKind kind, qint64 size, qint64 done) {
            auto r = Record(QString::fromUtf8(name), st, 1'700'000'000'000 - out.size() * 60'000, kind);
            r.TotalSize = size;
            r.Downloaded = done;
            out << r;
            // Points into the list's own storage, so it must be used before the next add: a
            // further append may reallocate the list and leave the pointer dangling.
            return &out.last();
        };
        add("ubuntu-24.04-desktop-amd64.iso", DownloadStatus::Paused, DownloadKind::Http, 6'114'656'256, 2'400'000'000);
        add("Báo cáo tài chính quý 3 năm 2024 — bản cuối cùng đã duyệt.pdf", DownloadStatus::Completed,
            DownloadKind::Http, 2'400'000, 2'400'000)
            ->CompletedUtc = DateTime::FromUnixMilliseconds(1'699'990'000'000);
        add("holiday-video-1080p.mkv", DownloadStatus::Error, DownloadKind::Http, 900'000'000, 120'000'000)->Error =
            QStringLiteral("The server answered 404 Not Found.");
        auto* media = add("Lecture 12 - Distributed systems", DownloadStatus::Paused, DownloadKind::Media, -1, 0);
        media->MediaQuality = QStringLiteral("1080");
        add("debian-12.5.0-amd64-netinst.iso", DownloadStatus::Completed, DownloadKind::Torrent, 659'554'304,
            659'554'304)
            ->Uploaded = 1'200'000'000;
        add("archive-2023.tar.gz", DownloadStatus::Paused, DownloadKind::Http, 52'428'800, 0)->QueuePriority = true;
        // Integer division, giving 10'333'333 bytes done.
        add("song.flac", DownloadStatus::Paused, DownloadKind::Http, 31'000'000, 31'000'000 / 3);
        return out;
    }

    // Fixes the size first, since the probes use absolute coordinates. Events are run before the
    // refresh so the resize is laid out, and again after it so posted updates are handled before
    // the grab.
    QImage Shoot(MainWindow& w, const QString& name)
    {
        w.resize(1180, 720);
        QCoreApplication::processEvents();
        w.RefreshAll();
        QCoreApplication::processEvents();
        const QImage img = w.grab().toImage();
        QDir().mkpath(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR));
        EXPECT_TRUE(img.save(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR "/") + name + QStringLiteral(".png")));
        return img;
    }

    // Drops alpha and returns "#RRGGBB"; Qt names colours in lower case, hence toUpper to match
    // the literals. Coordinates are image pixels, which equal window coordinates only at a device
    // pixel ratio of 1.
    static QString At(const QImage& img, int x, int y) { return QColor(img.pixel(x, y)).name().toUpper(); }
};

// Two themes, two languages and two views give eight images, named like "dark-vi-compact.png". One
// window is reused throughout, so this also checks that theme and language changes reach an open
// window.
TEST_F(Screenshots, BothThemesLanguagesAndViews)
{
    auto& w = Open(Sample());
    for (const char* theme : {"light", "dark"}) {
        AppTheme::Apply(QString::fromLatin1(theme));
        const bool dark = QByteArray(theme) == "dark";
        for (bool vi : {false, true}) {
            L::SetVietnamese(vi);
            for (bool compact : {false, true}) {
                // The call flips the view rather than setting it, so it is made only when the
                // setting differs. The compact view left by one language is flipped back at the
                // start of the next.
                if (Manager->Settings.CompactListView != compact) w.ToggleCompactList();
                const QImage img = Shoot(w, QStringLiteral("%1-%2-%3").arg(theme, vi ? "vi" : "en",
                                                                            compact ? "compact" : "cards"));
                // The sidebar, the window background and the first entry's surface.
                EXPECT_EQ(At(img, 118, 400), dark ? "#12161D" : "#F7F8FA") << theme;
                // Above the header: the toolbar may wrap and push the list down to the bottom edge.
                EXPECT_EQ(At(img, 700, 12), dark ? "#0E1116" : "#EFF1F5") << theme;
                EXPECT_EQ(At(img, 235, 400), dark ? "#252B37" : "#DDE2EA") << theme;
                if (!compact) {
                    const QRect first = Inside(w).DownloadList()->visualRect(Inside(w).Model()->index(0));
                    // visualRect is relative to the viewport, while the image covers the whole
                    // window, so the point is mapped first. It lies at half the entry's width and
                    // 4 pixels below its top edge.
                    const QPoint p = Inside(w).DownloadList()->viewport()->mapTo(&w, first.topLeft() + QPoint(first.width() / 2, 4));
                    EXPECT_EQ(At(img, p.x(), p.y()), dark ? "#171B23" : "#FFFFFF") << theme;
                }
            }
        }
    }
}

// Opens a new window per theme, which is why the fixture's objects are released at the end of each
// pass, the window before the two others.
TEST_F(Screenshots, EmptyList)
{
    for (const char* theme : {"light", "dark"}) {
        AppTheme::Apply(QString::fromLatin1(theme));
        auto& w = Open({});
        const QImage img = Shoot(w, QStringLiteral("%1-en-empty").arg(theme));
        // With no entries the background reaches far down, so y = 700 of 720 can be probed here.
        EXPECT_EQ(At(img, 700, 700), QByteArray(theme) == "dark" ? "#0E1116" : "#EFF1F5");
        Window.reset();
        WebUi.reset();
        Manager.reset();
    }
}

// Pairs the theme with the language, light with English and dark with Vietnamese, so two images
// cover both settings.
TEST_F(Screenshots, QuestionDialogInBothThemes)
{
    auto& w = Open({});
    for (const char* theme : {"light", "dark"}) {
        AppTheme::Apply(QString::fromLatin1(theme));
        L::SetVietnamese(QByteArray(theme) == "dark");
        ChoiceDialog d(&w, L::T("Confirm deletion"),
                       L::F("Delete the downloaded files for {0}? They will be moved to the Recycle Bin.",
                            QStringLiteral("\"Báo cáo tài chính quý 3.pdf\"")),
                       L::T("Permanently delete (do not move to the Recycle Bin)"), {L::T("Yes"), L::T("No")});
        // Shown without running its own event loop, so the test goes on and can grab it.
        d.show();
        QCoreApplication::processEvents();
        const QImage img = d.grab().toImage();
        // The width must stay the same in both languages, however long the text is.
        EXPECT_EQ(img.width(), 480);
        img.save(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR "/%1-dialog.png").arg(QString::fromLatin1(theme)));
        // The button bar lies on the surface colour.
        EXPECT_EQ(At(img, 4, img.height() - 4), QByteArray(theme) == "dark" ? "#171B23" : "#FFFFFF");
        d.close();
    }
}

} // namespace
} // namespace Tarnfetch::Testing
