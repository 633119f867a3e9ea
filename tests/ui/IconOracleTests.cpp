// Each icon as our path reader draws it, against QtSvg's rendering of the same
// path text. QtSvg is only the judge here: the program never links it.

#include "ui/common/Icons.h"

#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace Tarnfetch {
namespace {

struct Named {
    const char* name;
    QString path;
};

// An image holding only coverage: black on transparent.
QImage Blank(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QImage Ours(const QString& pathText, int size)
{
    QImage image = Blank(size);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    painter.fillPath(Icons::Get(pathText), Qt::black);
    return image;
}

// The same text as an SVG document on the 24 x 24 grid; a leading "F1" is our
// own marker for the non-zero rule, which SVG spells as an attribute.
QImage Oracle(QString pathText, int size)
{
    QString rule = QStringLiteral("evenodd");
    if (pathText.startsWith(QLatin1StringView("F1"))) {
        rule = QStringLiteral("nonzero");
        pathText = pathText.mid(2).trimmed();
    }
    const QString svg = QStringLiteral(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
        R"(<path fill="#000" fill-rule="%1" d="%2"/></svg>)").arg(rule, pathText);
    QSvgRenderer renderer(svg.toUtf8());
    EXPECT_TRUE(renderer.isValid()) << qPrintable(svg);
    QImage image = Blank(size);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    return image;
}

struct Difference {
    double coverageOurs = 0;   // in pixels
    double coverageOracle = 0;
    int worstPixel = 0;        // largest alpha difference, 0..255
    int badPixels = 0;         // pixels off by more than a quarter
};

Difference Compare(const QImage& ours, const QImage& oracle)
{
    Difference d;
    for (int y = 0; y < ours.height(); ++y) {
        for (int x = 0; x < ours.width(); ++x) {
            const int a = qAlpha(ours.pixel(x, y)), b = qAlpha(oracle.pixel(x, y));
            d.coverageOurs += a / 255.0;
            d.coverageOracle += b / 255.0;
            d.worstPixel = std::max(d.worstPixel, std::abs(a - b));
            if (std::abs(a - b) > 64) ++d.badPixels;
        }
    }
    return d;
}

// Antialiasing may differ by a little along the edges (curve flattening, our
// arcs as cubics); a wrong shape moves whole pixels.
bool Matches(const Difference& d, int size)
{
    const double coverageSlack = 0.01 * std::max(d.coverageOracle, 1.0) + 0.5;
    return std::abs(d.coverageOurs - d.coverageOracle) <= coverageSlack && d.badPixels <= size / 16;
}

const Named kIcons[] = {
    {"Delete", Icons::Delete}, {"PauseAll", Icons::PauseAll}, {"ResumeAll", Icons::ResumeAll},
    {"CheckCircle", Icons::CheckCircle}, {"Info", Icons::Info}, {"Sun", Icons::Sun}, {"Moon", Icons::Moon},
    {"Add", Icons::Add}, {"Refresh", Icons::Refresh}, {"Settings", Icons::Settings},
    {"Extension", Icons::Extension}, {"Search", Icons::Search}, {"Download", Icons::Download},
    {"Video", Icons::Video}, {"Clear", Icons::Clear}, {"SelectAll", Icons::SelectAll},
    {"SelectNone", Icons::SelectNone}, {"List", Icons::List}, {"Language", Icons::Language},
    {"Clock", Icons::Clock}, {"Folder", Icons::Folder}, {"Pause", Icons::Pause}, {"Play", Icons::Play},
    {"OpenExternal", Icons::OpenExternal}, {"Copy", Icons::Copy}, {"Link", Icons::Link}, {"Rss", Icons::Rss},
    {"ChevronDown", Icons::ChevronDown}, {"Segments", Icons::Segments}, {"Magnet", Icons::Magnet},
    {"KindVideo", Icons::KindVideo}, {"KindAudio", Icons::KindAudio}, {"KindArchive", Icons::KindArchive},
    {"KindProgram", Icons::KindProgram}, {"KindDisc", Icons::KindDisc}, {"KindDocument", Icons::KindDocument},
    {"KindImage", Icons::KindImage}, {"KindFile", Icons::KindFile}, {"LogoArrow", Icons::LogoArrow},
};

// The path syntax our icons do not use yet, so that a new icon drawn in any
// editor's dialect comes out as QtSvg would draw it.
const Named kSyntax[] = {
    {"relative lines, implicit line-to", QStringLiteral("m4 4 16 0 0 16-16 0z")},
    {"numbers run together", QStringLiteral("M12.5.5L23.5 12 12 23.5.5 12Z M8 10h8v4h-4-4z")},
    {"exponents", QStringLiteral("M4e0,4 2e1,4 2.0E+1,200e-1 4,20Z")},
    {"cubic and smooth cubic", QStringLiteral("M3,12C3,4 11,4 12,12S21,20 21,12L21,21H3Z")},
    {"quadratic and smooth quadratic", QStringLiteral("M2,12Q7,2 12,12T22,12V22H2Z")},
    {"relative curves", QStringLiteral("M2,12c3-8 7-8 10 0s7 8 10 0v9h-20z")},
    {"large arc, both sweeps", QStringLiteral("M6,12A6,6 0 1,1 18,12Z M8,16A4,2 0 1,0 16,16Z")},
    {"rotated ellipse", QStringLiteral("M4,12A9,4 45 0,1 20,12A9,4 45 0,1 4,12Z")},
    {"radii too small are scaled up", QStringLiteral("M4,12A1,1 0 0,1 20,12Z")},
    {"relative arc", QStringLiteral("M4,12a8,8 0 0,1 16,0l-8,8z")},
    {"even-odd holes", QStringLiteral("M2,2H22V22H2Z M6,6H18V18H6Z M9,9H15V15H9Z")},
    {"non-zero fills a nested shape of the same turn", QStringLiteral("F1 M2,2H22V22H2Z M6,6H18V18H6Z")},
};

const int kSizes[] = {16, 24, 32, 48};

void ExpectLikeOracle(const Named& icon)
{
    for (int size : kSizes) {
        const Difference d = Compare(Ours(icon.path, size), Oracle(icon.path, size));
        EXPECT_TRUE(Matches(d, size)) << icon.name << " at " << size << " px: coverage " << d.coverageOurs
                                      << " against " << d.coverageOracle << ", " << d.badPixels
                                      << " pixels off by more than 64, worst " << d.worstPixel;
    }
}

TEST(IconOracle, EveryIconDrawsAsQtSvgDrawsItAtEachSize)
{
    for (const Named& icon : kIcons) ExpectLikeOracle(icon);
}

TEST(IconOracle, PathSyntaxDrawsAsQtSvgDrawsIt)
{
    for (const Named& case_ : kSyntax) ExpectLikeOracle(case_);
}

// The judge must be sharp: a flipped arc flag or the other fill rule, small
// changes in the text, have to show as a mismatch.
TEST(IconOracle, ComparisonCatchesAWrongShape)
{
    const QString flippedSweep = QString(Icons::Moon).replace(QLatin1StringView("0 0,1"), QLatin1StringView("0 0,0"));
    const QString nested = QStringLiteral("F1 M2,2H22V22H2Z M6,6H18V18H6Z");
    const QString otherRule = nested.mid(2);
    for (int size : kSizes) {
        EXPECT_FALSE(Matches(Compare(Ours(flippedSweep, size), Oracle(Icons::Moon, size)), size)) << size;
        EXPECT_FALSE(Matches(Compare(Ours(otherRule, size), Oracle(nested, size)), size)) << size;
    }
}

} // namespace
} // namespace Tarnfetch
