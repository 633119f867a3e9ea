#pragma once

// The program's look: two palettes (light and dark), the fixed brand and
// status colours, the Qt palette and style sheet made from a palette, and the
// drawn logo. A theme switch changes the application's palette and style
// sheet; widgets bound to palette keys (SetFg/SetBg) and everything painted
// from Current() re-colour in place. UI thread only.

#include <QBrush>
#include <QColor>
#include <QLinearGradient>
#include <QList>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <utility>

class QApplication;
class QPainter;
class QWidget;

namespace Tarnfetch {

class AppTheme;

// Raises VariantChanged after the variant in effect changed.
class ThemeNotifier : public QObject {
    Q_OBJECT
signals:
    void VariantChanged();
};

class AppTheme {
public:
    struct Palette {
        QColor Bg, Sidebar, Surface, SurfaceHover, SurfaceSelected, Border, Text, SubText, Track, Input,
            NavSelectedText;
        // The colour of a palette key ("Bg" ... "NavSelectedText"); invalid for another name.
        QColor Key(QLatin1StringView name) const;
    };

    static const Palette& Light();
    static const Palette& Dark();

    static const QColor BrandBlue, BrandViolet, Accent, Success, Warning, Danger, Muted;

    static QColor Rgb(quint32 rgb);
    static QColor WithAlpha(const QColor& color, int alpha);
    static QColor Blend(const QColor& a, const QColor& b, double t);
    // The tinted background behind coloured icons and badges: alpha 0x24.
    static QColor Soft(const QColor& color);
    // From the top-left to the bottom-right of rect, BrandBlue to BrandViolet.
    static QLinearGradient BrandGradient(const QRectF& rect);

    // The control keys of one palette, in their order; a later key of the same name wins.
    static QList<std::pair<QString, QColor>> Fill(const Palette& palette);
    static QPalette QtPalette(const Palette& palette);
    static QString StyleSheet(const Palette& palette);

    // Once, before the first window: Fusion, the watch of the system's choice, the
    // rule that the wheel changes only a focused box (WheelGuard) and Qt's own
    // texts in the program's language (QtTexts).
    static void Install(QApplication& app);
    // "light", "dark", or anything else (exact compare) to follow the system.
    static void Apply(const QString& theme);
    static bool IsDark();
    static const Palette& Current();
    static ThemeNotifier* Notifier();

    // Binds a widget's text or background colour to a palette key; follows theme switches.
    static QWidget* SetFg(QWidget* widget, const char* key);
    static QWidget* SetBg(QWidget* widget, const char* key);

    // The logo: "logo.png" when it loads, else the drawn one.
    static QPixmap LogoMark(int size, qreal devicePixelRatio = 1.0);
    static void PaintDrawnLogo(QPainter& painter, const QRectF& rect);
    // Geometry of the drawn logo at a size: corner radius, border width, arrow margin.
    struct LogoGeometry {
        double CornerRadius, BorderThickness, Margin;
    };
    static LogoGeometry DrawnLogoGeometry(double size);

    // Called by the system watch when the system's light or dark choice changed.
    static void SetSystemDark(bool dark);
    // For tests: what the system setting says when no portal answers.
    static bool SystemDark();

private:
    static void Recolour();
};

} // namespace Tarnfetch
