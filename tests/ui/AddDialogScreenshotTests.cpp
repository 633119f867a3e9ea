// The add dialog's looks in both themes and languages, kept under
// build/screenshots; the theme's fixed colours are probed pixel by pixel.

#include "AddDialogKit.h"

#include <QDir>
#include <QImage>
#include <QLineEdit>

namespace Tarnfetch::Testing {
namespace {

class AddDialogScreenshots : public AddDialogTest {
protected:
    // Waits for the dialog's size to settle, checks the hints, saves the picture as add-<name>.png
    // and returns it for the colour probes. The failed checks carry the name, since one test takes
    // many shots.
    QImage Shoot(AddDownloadDialog& d, const QString& name)
    {
        // On a display with a window manager a resize lands a moment later.
        EXPECT_TRUE(WaitUntil([&] {
            QCoreApplication::processEvents();
            // A dialog narrower than its own minimum has not had its resize yet; a picture taken
            // now would show a squeezed layout.
            return d.width() >= d.minimumSizeHint().width();
        })) << name.toStdString() << " " << d.width() << " < " << d.minimumSizeHint().width();
        // Every empty box shows its whole hint (the style's frame and margins take about 18).
        for (QLineEdit* e : d.findChildren<QLineEdit*>()) {
            // Boxes that hold text or sit in a hidden row show no hint, so their width does not
            // matter here.
            if (e->isVisibleTo(&d) && e->text().isEmpty() && !e->placeholderText().isEmpty()) {
                EXPECT_LE(e->fontMetrics().horizontalAdvance(e->placeholderText()) + 18, e->width())
                    << name.toStdString() << ": " << e->placeholderText().toStdString();
            }
        }
        const QImage img = d.grab().toImage();
        QDir().mkpath(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR));
        EXPECT_TRUE(img.save(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR "/add-") + name + QStringLiteral(".png")));
        return img;
    }
    // QColor::name() gives lower-case "#rrggbb"; upper case matches the constants below. x and y
    // are image pixels, so widget coordinates fit as long as the grab is not scaled.
    static QString At(const QImage& img, int x, int y) { return QColor(img.pixel(x, y)).name().toUpper(); }
};

// Four rounds, two themes by two languages, each with three dialogs: one link in several states, a
// long link list, and a playlist.
TEST_F(AddDialogScreenshots, StatesInBothThemesAndLanguages)
{
    Server.Route("/ubuntu-24.04-desktop-amd64.iso", [](const RecordedRequest& r, FaultConnection& c) {
        ServeBytes(r, c, PatternBytes(5'000'000), {});
    });
    // Nested folders and accented names give the file tree something to indent and show that UTF-8
    // paths survive the torrent.
    const QByteArray torrent = TorrentBytes({{QStringLiteral("Tài liệu/chương 1.pdf"), 2'000'000},
                                             {QStringLiteral("Tài liệu/ảnh/bìa.jpg"), 300'000},
                                             {QStringLiteral("Tài liệu/readme.txt"), 1'200}});
    Server.Route("/docs.torrent", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, torrent, {}); });
    for (const char* theme : {"light", "dark"}) {
        AppTheme::Apply(QString::fromLatin1(theme));
        const bool dark = QByteArray(theme) == "dark";
        for (bool vi : {false, true}) {
            // Theme and language are set before the dialog is made, so that it is built with them
            // from the start.
            L::SetVietnamese(vi);
            const QString tag = QStringLiteral("%1-%2").arg(QString::fromLatin1(theme), vi ? "vi" : "en");
            // Probes two fixed points: 4 pixels in from the bottom left corner, and 4 pixels in at
            // height 70. A layout change that puts another widget there breaks the check although
            // the colours are right.
            auto check = [&](const QImage& img, const char* state) {
                // The action bar, and the form's surface beside the links label.
                EXPECT_EQ(At(img, 4, img.height() - 4), dark ? "#0E1116" : "#EFF1F5") << state << tag.toStdString();
                EXPECT_EQ(At(img, 4, 70), dark ? "#171B23" : "#FFFFFF") << state << tag.toStdString();
            };
            {
                auto& d = Show();
                Enter(d, QString());
                check(Shoot(d, tag + QStringLiteral("-empty")), "empty");
                Enter(d, Server.Url(QStringLiteral("/ubuntu-24.04-desktop-amd64.iso")));
                check(Shoot(d, tag + QStringLiteral("-file")), "file");
                Enter(d, Server.Url(QStringLiteral("/docs.torrent")));
                check(Shoot(d, tag + QStringLiteral("-torrent")), "torrent");
                // The range runs downwards, 5 to 1, so the dialog shows its pattern error; no
                // route is needed.
                Enter(d, Server.Url(QStringLiteral("/f[5-1].bin")));
                check(Shoot(d, tag + QStringLiteral("-bad-pattern")), "bad pattern");
                d.reject();
                // Closed belongs to the fixture and Show() clears it, so the old dialog must have
                // ended before the next one opens, or its late result would land in the new run.
                ASSERT_TRUE(WaitUntil([&] { return Closed; }));
            }
            {
                auto& d = Show({}, true);
                // The range gives 500 links and the second line one more. That line's escapes are
                // UTF-8 and decode to an accented name with a space.
                Enter(d, Server.Url(QStringLiteral("/part[001-500].zip")) + QStringLiteral("\nhttps://h/B%C3%A1o%20c%C3%A1o.pdf"));
                const QImage img = Shoot(d, tag + QStringLiteral("-500-links"));
                check(img, "links");
                // The first row's painted check box is ticked in the accent colour.
                EXPECT_FALSE(d.SideColumn->isHidden());
                QListView* view = d.Links_->View();
                const QRect row = view->visualRect(view->model()->index(0, 0));
                // The row is in viewport coordinates while the picture is of the whole dialog,
                // hence mapTo. The point lies 12 pixels into the row, halfway down, inside the
                // check box.
                const QPoint box = view->viewport()->mapTo(&d, QPoint(row.left() + 10 + 2, row.center().y()));
                EXPECT_EQ(At(img, box.x(), box.y()), AppTheme::Accent.name().toUpper()) << tag.toStdString();
                d.reject();
                ASSERT_TRUE(WaitUntil([&] { return Closed; }));
            }
            {
                auto& d = Show();
                QList<PlaylistEntry> entries;
                for (int i = 1; i <= 12; ++i) {
                    PlaylistEntry e;
                    e.Index = i;
                    e.Id = QStringLiteral("v%1").arg(i);
                    e.Title = QStringLiteral("Bài giảng %1 — hệ thống phân tán").arg(i);
                    e.Duration = 600 + i * 37;
                    // Entry 3 is unavailable and unticked, so the picture has both kinds of row.
                    e.Unavailable = i == 3;
                    e.Selected = i != 3;
                    entries.append(e);
                }
                const QString link = QStringLiteral("https://www.youtube.com/playlist?list=PL1");
                // The entries are handed straight to the dialog, in place of a real playlist
                // lookup; both calls carry the same link.
                d.AddPlaylistBatch(link, QStringLiteral("Distributed systems"), entries);
                d.FinishPlaylist(link, PlaylistInfo{QStringLiteral("Distributed systems"), {}, entries, false});
                check(Shoot(d, tag + QStringLiteral("-playlist")), "playlist");
                d.reject();
                ASSERT_TRUE(WaitUntil([&] { return Closed; }));
            }
        }
    }
    // The last round leaves Vietnamese and the dark theme on; both outlive the dialog, and later
    // tests expect English texts.
    L::SetVietnamese(false);
    AppTheme::Apply(QStringLiteral("light"));
}

} // namespace
} // namespace Tarnfetch::Testing
