// Screenshots of every section of the settings dialog in both themes and both
// languages, under build/screenshots; the theme's colours are probed and no
// text may be cut off (Vietnamese runs long).

#include "UiTestKit.h"

#include "ui/common/FlatButton.h"
#include "ui/dialogs/SettingsDialog.h"

#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

namespace Tarnfetch::Testing {
namespace {

// Shows the settings dialog once for each pairing of theme and language, saves pictures of it and
// probes single pixels for the theme's colours. Theme and language are set through static calls
// before a dialog is built, and the palette is taken only after the theme is applied. Each pass
// grabs the whole dialog at both ends of its scroll range, then card by card, and last measures
// the visible texts against their widgets. Nothing is saved from the dialog, so the paths in the
// settings need not exist.
class SettingsScreenshots : public WindowTest {
protected:
    static QString At(const QImage& img, QPoint p) { return QColor(img.pixel(p)).name().toUpper(); }
    static QString Hex(const QColor& c) { return c.name().toUpper(); }

    // Texts wider or taller than the room they have.
    static QStringList Clipped(QWidget& root)
    {
        QStringList out;
        for (QLabel* l : root.findChildren<QLabel*>()) {
            // A hidden label may not have been laid out, so its size would prove nothing.
            if (!l->isVisibleTo(&root) || l->text().isEmpty() || !l->pixmap().isNull()) continue;
            const QRect room = l->contentsRect();
            // A wrapping label runs out of height and is allowed one pixel of slack; a single line
            // runs out of width.
            const bool fits = l->wordWrap() ? l->heightForWidth(room.width()) <= room.height() + 1
                                            : l->fontMetrics().horizontalAdvance(l->text()) <= room.width();
            if (!fits) out << l->text();
        }
        for (FlatButton* b : root.findChildren<FlatButton*>())
            if (b->isVisibleTo(&root) && b->sizeHint().width() > b->width()) out << b->Label();
        // Typed text may scroll inside its box, so only placeholders count. With the 18 added, a
        // placeholder 100 pixels wide needs a box of at least 118.
        for (QLineEdit* e : root.findChildren<QLineEdit*>())
            if (e->isVisibleTo(&root) && e->text().isEmpty() &&
                e->fontMetrics().horizontalAdvance(e->placeholderText()) + 18 > e->width())
                out << e->placeholderText();
        for (QComboBox* c : root.findChildren<QComboBox*>())
            if (c->isVisibleTo(&root) && c->sizeHint().width() > c->width())
                out << c->currentText();
        return out;
    }
};

TEST_F(SettingsScreenshots, EverySectionInBothThemesAndLanguages)
{
    Settings.DownloadFolder = Downloads;
    Settings.DirectWrite = false;
    Settings.IpFilterEnabled = true;
    Settings.IpFilterPath = QStringLiteral("/etc/ipfilter.dat");
    Settings.Categories = QList<DownloadCategory>{{QStringLiteral("Phim"), QDir::homePath() + QStringLiteral("/Phim")}};
    Settings.ExtraTrackers = QStringLiteral("udp://tracker.example.org:1337/announce");
    // The card loop indexes this list with the section number, so it must match Sections in order
    // and length.
    const QStringList names{"general", "recognition", "torrent", "webui", "appearance", "browser"};
    QDir().mkpath(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR));
    for (const char* theme : {"light", "dark"}) {
        AppTheme::Apply(QString::fromLatin1(theme));
        const AppTheme::Palette& pal = AppTheme::Current();
        for (bool vi : {false, true}) {
            L::SetVietnamese(vi);
            SettingsDialog d(nullptr, Settings, Desktop);
            d.resize(600, 700);
            d.show();
            QCoreApplication::processEvents();
            // Content that cannot shrink to the viewport's width would be cut off at the side or
            // need sideways scrolling.
            EXPECT_LE(d.Scroll->widget()->minimumSizeHint().width(), d.Scroll->viewport()->width()) << theme << vi;
            // Gives names such as settings-3-torrent-dark-vi.png, so no pass overwrites another's
            // pictures.
            const QString suffix = QStringLiteral("-%1-%2").arg(QString::fromLatin1(theme), vi ? "vi" : "en");
            auto save = [&](const QImage& img, const QString& name) {
                EXPECT_TRUE(img.save(QStringLiteral(TARNFETCH_SCREENSHOTS_DIR "/settings-") + name + suffix + ".png"));
            };
            // The dialog as it opens and scrolled to its end: the background
            // beside the cards and the bar at the bottom.
            for (const bool end : {false, true}) {
                QScrollBar* bar = d.Scroll->verticalScrollBar();
                bar->setValue(end ? bar->maximum() : 0);
                QCoreApplication::processEvents();
                const QImage img = d.grab().toImage();
                save(img, end ? "7-end" : "0-dialog");
                // Widget positions are used as image pixels here, which agree only at a device
                // pixel ratio of 1.
                EXPECT_EQ(At(img, {8, 200}), Hex(pal.Bg)) << theme << vi;
                EXPECT_EQ(At(img, {8, d.height() - 8}), Hex(pal.Surface)) << theme << vi;
            }
            // Each card whole, with its own surface just inside the border.
            for (int i = 0; i < d.Sections.size(); ++i) {
                const QImage img = d.Sections[i]->grab().toImage();
                save(img, QStringLiteral("%1-%2").arg(i + 1).arg(names[i]));
                EXPECT_EQ(At(img, {6, 30}), Hex(pal.Surface)) << names[i].toStdString() << theme << vi;
                EXPECT_EQ(At(img, {img.width() / 2, 0}), Hex(pal.Border)) << names[i].toStdString() << theme << vi;
            }
            const QStringList clipped = Clipped(d);
            EXPECT_TRUE(clipped.isEmpty()) << theme << (vi ? " vi: " : " en: ") << clipped.join(" | ").toStdString();
        }
    }
}

} // namespace
} // namespace Tarnfetch::Testing
