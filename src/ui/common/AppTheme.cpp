/*
 * Turns a light and a dark palette into the application's look: a table of named colours, a style
 * sheet and a QPalette, and it also paints the logo. One State object, reached through S(), holds
 * the chosen theme, the system's preference and the resulting variant. Install, Apply and
 * SetSystemDark change that state and end in Recolour, which picks the variant, restyles the
 * application and signals a change through Notifier. Before Install, Apply and SetSystemDark only
 * record their values and the variant. Widgets join in through the properties that SetFg and SetBg
 * set and the style sheet matches.
 */
#include "ui/common/AppTheme.h"

#include "ui/common/Icons.h"
#include "ui/common/QtTexts.h"
#include "ui/common/SystemTheme.h"
#include "ui/common/WheelGuard.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QWidget>

#include <cmath>

namespace Tarnfetch {
namespace {

struct State {
    // "dark" and "light" are fixed choices; any other text follows SystemDark.
    QString Theme = QStringLiteral("system");
    bool SystemDark = false;
    // The variant Recolour worked out last, not a preference. It starts as light, so a first
    // Recolour that also gives light sends no signal.
    bool Dark = false;
    bool Installed = false;
    // Loaded by the first LogoMark call and kept at its full size.
    QPixmap Logo;
};

// Built on first use rather than at program start, because State holds a QPixmap, which needs the
// GUI application to exist.
State& S()
{
    static State state;
    return state;
}

// An opaque colour becomes #rrggbb. Others need the longer form, since HexRgb would drop the
// alpha: the accent at alpha 36 gives rgba(79,110,247,36).
QString Hex(const QColor& c)
{
    if (c.alpha() == 255) return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// The order must match the pointer array in Palette::Key, which pairs the two by index. These
// names are also the values that the fg and bg style rules accept.
const char* const kPaletteKeys[] = {"Bg",    "Sidebar", "Surface", "SurfaceHover", "SurfaceSelected", "Border",
                                    "Text",  "SubText", "Track",   "Input",        "NavSelectedText"};

} // namespace

// Rgb fills these colours during static initialisation, so static initialisers in other source
// files must not count on them being set yet.
const QColor AppTheme::BrandBlue = AppTheme::Rgb(0x3B82F6);
const QColor AppTheme::BrandViolet = AppTheme::Rgb(0x8B5CF6);
const QColor AppTheme::Accent = AppTheme::Rgb(0x4F6EF7);
const QColor AppTheme::Success = AppTheme::Rgb(0x16A36A);
const QColor AppTheme::Warning = AppTheme::Rgb(0xEA961E);
const QColor AppTheme::Danger = AppTheme::Rgb(0xE5484D);
const QColor AppTheme::Muted = AppTheme::Rgb(0x788296);

// Matches the exact, case-sensitive name; an unknown one gives an invalid QColor.
QColor AppTheme::Palette::Key(QLatin1StringView name) const
{
    const QColor* all[] = {&Bg,   &Sidebar, &Surface, &SurfaceHover, &SurfaceSelected, &Border,
                           &Text, &SubText, &Track,   &Input,        &NavSelectedText};
    for (size_t i = 0; i < std::size(kPaletteKeys); ++i)
        if (name == QLatin1StringView(kPaletteKeys[i])) return *all[i];
    return {};
}

// The values are matched to the members of Palette by position, so reordering those members would
// silently swap colours.
const AppTheme::Palette& AppTheme::Light()
{
    static const Palette p{Rgb(0xEFF1F5), Rgb(0xF7F8FA), Rgb(0xFFFFFF), Rgb(0xE9ECF2), Rgb(0xE3E9FC), Rgb(0xDDE2EA),
                           Rgb(0x161A22), Rgb(0x5F6878), Rgb(0xE1E5EC), Rgb(0xFFFFFF), Rgb(0x3451D1)};
    return p;
}

// StyleSheet recognises the dark variant by the address of this one object. A copy of it would
// have the same colours but get the light arrow images.
const AppTheme::Palette& AppTheme::Dark()
{
    static const Palette p{Rgb(0x0E1116), Rgb(0x12161D), Rgb(0x171B23), Rgb(0x1E232D), Rgb(0x1C2640), Rgb(0x252B37),
                           Rgb(0xE8EBF1), Rgb(0x8A93A6), Rgb(0x2A303C), Rgb(0x1A1F28), Rgb(0x9DB2FF)};
    return p;
}

// Takes 0xRRGGBB: 0x3B82F6 gives 59, 130, 246. Bits above the lowest 24 are ignored and the colour
// is opaque.
QColor AppTheme::Rgb(quint32 rgb) { return QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// Alpha wraps instead of being clamped: 256 gives 0, fully transparent.
QColor AppTheme::WithAlpha(const QColor& color, int alpha)
{
    QColor c = color;
    c.setAlpha(alpha & 0xFF);
    return c;
}

// Mixes channel by channel: t = 0 gives a, t = 1 gives b, and the fraction is cut off. The result
// is opaque whatever alpha the inputs have.
QColor AppTheme::Blend(const QColor& a, const QColor& b, double t)
{
    auto channel = [t](int x, int y) {
        const double v = x + (y - x) * t;
        if (std::isnan(v)) return 0;
        if (v >= 2147483648.0) return 255;
        // A t outside 0 to 1 can leave the byte range, and then the low byte is kept: 300 becomes
        // 44.
        return int(static_cast<qint64>(std::trunc(v)) & 0xFF);
    };
    return QColor::fromRgb(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()));
}

// 0x24 is 36 of 255, about 14 percent opacity.
QColor AppTheme::Soft(const QColor& color) { return WithAlpha(color, 0x24); }

// Runs from corner to corner in the coordinates of rect, so the brush only fits a shape painted at
// that same place.
QLinearGradient AppTheme::BrandGradient(const QRectF& rect)
{
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    g.setColorAt(0, BrandBlue);
    g.setColorAt(1, BrandViolet);
    return g;
}

// Lists the palette's own names first, then the names for each control state. StyleSheet looks
// colours up by these exact strings, so a renamed key has to change there as well.
QList<std::pair<QString, QColor>> AppTheme::Fill(const Palette& p)
{
    QList<std::pair<QString, QColor>> out;
    auto put = [&](const QString& key, const QColor& c) { out.append({key, c}); };
    // An empty suffix yields the bare prefix: "ButtonForeground" with "" and "Pressed" gives
    // ButtonForeground and ButtonForegroundPressed.
    auto each = [&](const QString& prefix, std::initializer_list<const char*> suffixes, const QColor& c) {
        for (const char* s : suffixes) put(prefix + QLatin1StringView(s), c);
    };
    for (const char* k : kPaletteKeys) put(QLatin1StringView(k), p.Key(QLatin1StringView(k)));
    // A fifth of the way from border to text, so it stands out in both variants. The light red
    // channel goes from 221 towards 22 and ends at 181.
    const QColor hoverBorder = Blend(p.Border, p.Text, 0.2);
    put(QStringLiteral("ButtonBackground"), p.Surface);
    put(QStringLiteral("ButtonBackgroundPointerOver"), p.SurfaceHover);
    put(QStringLiteral("ButtonBackgroundPressed"), p.SurfaceSelected);
    each(QStringLiteral("ButtonBorderBrush"), {"", "PointerOver", "Pressed"}, p.Border);
    each(QStringLiteral("ButtonForeground"), {"", "PointerOver", "Pressed"}, p.Text);
    put(QStringLiteral("ButtonBackgroundDisabled"), p.Surface);
    put(QStringLiteral("ButtonBorderBrushDisabled"), p.Border);
    put(QStringLiteral("ButtonForegroundDisabled"), p.SubText);
    each(QStringLiteral("TextControlBackground"), {"", "PointerOver", "Focused"}, p.Input);
    each(QStringLiteral("TextControlForeground"), {"", "PointerOver", "Focused"}, p.Text);
    each(QStringLiteral("TextControlPlaceholderForeground"), {"", "PointerOver", "Focused"}, p.SubText);
    put(QStringLiteral("TextControlBorderBrush"), p.Border);
    put(QStringLiteral("TextControlBorderBrushPointerOver"), hoverBorder);
    put(QStringLiteral("TextControlBorderBrushFocused"), Accent);
    put(QStringLiteral("TextControlButtonForeground"), p.SubText);
    put(QStringLiteral("TextControlBackgroundDisabled"), p.Bg);
    put(QStringLiteral("TextControlForegroundDisabled"), p.SubText);
    put(QStringLiteral("TextControlBorderBrushDisabled"), p.Border);
    put(QStringLiteral("TextControlPlaceholderForegroundDisabled"), p.SubText);
    each(QStringLiteral("ComboBoxBackground"), {"", "Unfocused", "PointerOver"}, p.Input);
    put(QStringLiteral("ComboBoxBackgroundPressed"), p.SurfaceHover);
    put(QStringLiteral("ComboBoxBackgroundDisabled"), p.Bg);
    put(QStringLiteral("ComboBoxBorderBrush"), p.Border);
    put(QStringLiteral("ComboBoxBorderBrushPointerOver"), hoverBorder);
    put(QStringLiteral("ComboBoxBorderBrushPressed"), Accent);
    put(QStringLiteral("ComboBoxBorderBrushDisabled"), p.Border);
    put(QStringLiteral("ComboBoxForeground"), p.Text);
    put(QStringLiteral("ComboBoxForegroundDisabled"), p.SubText);
    put(QStringLiteral("ComboBoxDropDownBackground"), p.Surface);
    put(QStringLiteral("ComboBoxDropDownBorderBrush"), p.Border);
    put(QStringLiteral("ComboBoxDropDownGlyphForeground"), p.SubText);
    put(QStringLiteral("ComboBoxItemBackgroundPointerOver"), p.SurfaceHover);
    for (const char* k : {"ComboBoxItemBackgroundSelected", "ComboBoxItemBackgroundSelectedPointerOver",
                          "ComboBoxItemBackgroundPressed"})
        put(QLatin1StringView(k), p.SurfaceSelected);
    each(QStringLiteral("ComboBoxItemForeground"),
         {"", "PointerOver", "Pressed", "Selected", "SelectedPointerOver", "SelectedPressed"}, p.Text);
    put(QStringLiteral("ListBoxItemBackgroundPointerOver"), p.SurfaceHover);
    for (const char* k : {"ListBoxItemBackgroundPressed", "ListBoxItemBackgroundSelected",
                          "ListBoxItemBackgroundSelectedPointerOver", "ListBoxItemBackgroundSelectedPressed"})
        put(QLatin1StringView(k), p.SurfaceSelected);
    each(QStringLiteral("ListBoxItemForeground"), {"", "PointerOver", "Pressed"}, p.Text);
    // Selected rows differ from the rest here: they take NavSelectedText so that the text suits
    // the SurfaceSelected background.
    each(QStringLiteral("ListBoxItemForeground"), {"Selected", "SelectedPointerOver", "SelectedPressed"},
         p.NavSelectedText);
    for (const char* state : {"Unchecked", "Checked", "Indeterminate"})
        each(QStringLiteral("CheckBoxForeground") + QLatin1StringView(state), {"", "PointerOver", "Pressed"}, p.Text);
    put(QStringLiteral("MenuFlyoutPresenterBackground"), p.Surface);
    put(QStringLiteral("MenuFlyoutPresenterBorderBrush"), p.Border);
    each(QStringLiteral("MenuFlyoutItemForeground"), {"", "PointerOver", "Pressed"}, p.Text);
    put(QStringLiteral("MenuFlyoutItemBackgroundPointerOver"), p.SurfaceHover);
    put(QStringLiteral("MenuFlyoutItemBackgroundPressed"), p.SurfaceSelected);
    put(QStringLiteral("ToolTipBackground"), p.Surface);
    put(QStringLiteral("ToolTipForeground"), p.Text);
    put(QStringLiteral("ToolTipBorderBrush"), p.Border);
    return out;
}

// Gives the style and custom painting the same colours as the style sheet, for whatever the sheet
// has no rule for.
QPalette AppTheme::QtPalette(const Palette& p)
{
    QPalette q;
    q.setColor(QPalette::Window, p.Bg);
    q.setColor(QPalette::WindowText, p.Text);
    q.setColor(QPalette::Base, p.Input);
    q.setColor(QPalette::AlternateBase, p.Surface);
    q.setColor(QPalette::Text, p.Text);
    q.setColor(QPalette::Button, p.Surface);
    q.setColor(QPalette::ButtonText, p.Text);
    q.setColor(QPalette::BrightText, Qt::white);
    q.setColor(QPalette::Highlight, Accent);
    q.setColor(QPalette::HighlightedText, Qt::white);
    q.setColor(QPalette::ToolTipBase, p.Surface);
    q.setColor(QPalette::ToolTipText, p.Text);
    q.setColor(QPalette::PlaceholderText, p.SubText);
    q.setColor(QPalette::Link, Accent);
    q.setColor(QPalette::Light, p.Surface);
    q.setColor(QPalette::Midlight, p.SurfaceHover);
    q.setColor(QPalette::Mid, p.Border);
    q.setColor(QPalette::Dark, p.Border);
    q.setColor(QPalette::Shadow, p.Border);
    // The calls above set a role for every colour group at once, so the disabled colours have to
    // come after them.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        q.setColor(QPalette::Disabled, role, p.SubText);
    return q;
}

// Builds the whole sheet from the Fill table. A key missing from that table yields an empty string
// and so a rule without a colour, not an error.
QString AppTheme::StyleSheet(const Palette& p)
{
    QHash<QString, QString> k;
    for (const auto& [key, colour] : Fill(p)) k.insert(key, Hex(colour));
    QString css;
    // One text rule and one background rule for each palette name. In the light variant SetFg(w,
    // "SubText") matches *[fg="SubText"]{color:#5f6878;}.
    for (const char* key : kPaletteKeys) {
        const QString c = k.value(QLatin1StringView(key));
        css += QStringLiteral("*[fg=\"%1\"]{color:%2;}\n*[bg=\"%1\"]{background-color:%2;}\n")
                   .arg(QLatin1StringView(key), c);
    }
    // The first arg call takes %1 to %9 in one pass; %10 is then the lowest marker left, so the
    // second call fills it.
    css += QStringLiteral(
               "QDialog, QMainWindow{background-color:%1;}\n"
               "QLineEdit{background-color:%2;color:%3;border:1px solid %4;border-radius:8px;"
               "padding:7px 8px;selection-background-color:%5;selection-color:#ffffff;}\n"
               "QLineEdit:hover{border-color:%6;}\n"
               "QLineEdit:focus{border-color:%7;}\n"
               "QToolTip{background-color:%8;color:%9;border:1px solid %10;padding:4px 6px;}\n")
               .arg(k[QStringLiteral("Bg")], k[QStringLiteral("TextControlBackground")],
                    k[QStringLiteral("TextControlForeground")], k[QStringLiteral("TextControlBorderBrush")],
                    Hex(Accent), k[QStringLiteral("TextControlBorderBrushPointerOver")],
                    k[QStringLiteral("TextControlBorderBrushFocused")], k[QStringLiteral("ToolTipBackground")],
                    k[QStringLiteral("ToolTipForeground")])
               .arg(k[QStringLiteral("ToolTipBorderBrush")]);
    // The markers are numbered across the whole text, and some repeat: %2 colours the menu border,
    // the separator and the scroll bar handle. The check box measures 17 pixels either way: 15
    // plus two 1-pixel borders, or 13 plus two 2-pixel ones when focused.
    css += QStringLiteral(
               "QMenu{background-color:%1;border:1px solid %2;padding:5px;}\n"
               "QMenu::item{color:%3;padding:6px 18px 6px 8px;border-radius:6px;}\n"
               "QMenu::item:selected{background-color:%4;}\n"
               "QMenu::item:disabled{color:%5;}\n"
               "QMenu::icon{padding-left:6px;}\n"
               "QMenu::separator{height:1px;background:%2;margin:4px 6px;}\n"
               "QCheckBox{color:%3;spacing:8px;}\n"
               "QCheckBox::indicator{width:15px;height:15px;border:1px solid %6;border-radius:4px;background:%7;}\n"
               "QCheckBox::indicator:checked{background:%8;border-color:%8;image:url(:/check-white.png);}\n"
               // Keyboard focus: a ring two pixels wide at the same outer size, in
               // the accent on an empty box and in the text colour on a ticked one.
               "QCheckBox::indicator:focus{border:2px solid %8;width:13px;height:13px;}\n"
               "QCheckBox::indicator:checked:focus{border-color:%9;}\n"
               "QScrollArea, QListView{background:transparent;border:none;}\n"
               "QScrollBar:vertical{background:transparent;width:10px;margin:2px;}\n"
               "QScrollBar::handle:vertical{background:%2;border-radius:3px;min-height:32px;}\n"
               "QScrollBar::handle:vertical:hover{background:%6;}\n"
               "QScrollBar::add-line, QScrollBar::sub-line{height:0;width:0;}\n"
               "QScrollBar::add-page, QScrollBar::sub-page{background:transparent;}\n"
               "QScrollBar:horizontal{height:0;}\n")
               .arg(k[QStringLiteral("MenuFlyoutPresenterBackground")],
                    k[QStringLiteral("MenuFlyoutPresenterBorderBrush")], k[QStringLiteral("MenuFlyoutItemForeground")],
                    k[QStringLiteral("MenuFlyoutItemBackgroundPointerOver")], k[QStringLiteral("SubText")],
                    k[QStringLiteral("TextControlBorderBrushPointerOver")], k[QStringLiteral("Input")], Hex(Accent),
                    k[QStringLiteral("Text")]);
    // Combo, number and text boxes take the line edit's frame, so rows of them line up;
    // the arrows are our chevrons.
    const QString variant = &p == &Dark() ? QStringLiteral("dark") : QStringLiteral("light");
    // Writes the normal, hover, focus and disabled rules for one kind of box. The prefix must have
    // an entry in Fill for each suffix looked up below. The focus selector is passed in full,
    // because a rule may need more than one.
    const auto framed = [&](const QString& selector, const QString& focused, const QString& padding,
                            const QString& prefix, const QString& focusBorder) {
        const auto key = [&](const char* suffix) { return k[prefix + QLatin1StringView(suffix)]; };
        return QStringLiteral("%1{background-color:%2;color:%3;border:1px solid %4;border-radius:8px;padding:%5;}\n"
                              "%1:hover{border-color:%6;}\n"
                              "%7{border-color:%8;}\n"
                              "%1:disabled{background-color:%9;color:%10;}\n")
            .arg(selector, key("Background"), key("Foreground"), key("BorderBrush"), padding,
                 key("BorderBrushPointerOver"), focused, k[focusBorder], key("BackgroundDisabled"))
            .arg(key("ForegroundDisabled"));
    };
    // The :on state keeps the accent border while the drop-down list is open.
    css += framed(QStringLiteral("QComboBox"), QStringLiteral("QComboBox:focus, QComboBox:on"),
                  QStringLiteral("7px 8px"), QStringLiteral("ComboBox"), QStringLiteral("ComboBoxBorderBrushPressed"));
    // The popup is a separate item view, so it needs its own colours. The variant picks the arrow
    // image, such as :/arrow-down-dark.png.
    css += QStringLiteral(
               "QComboBox::drop-down{border:none;width:26px;}\n"
               "QComboBox::down-arrow{image:url(:/arrow-down-%1.png);width:14px;height:14px;}\n"
               "QComboBox QAbstractItemView{background-color:%2;color:%3;border:1px solid %4;outline:0;"
               "selection-background-color:%5;selection-color:%3;}\n")
               .arg(variant, k[QStringLiteral("ComboBoxDropDownBackground")], k[QStringLiteral("ComboBoxForeground")],
                    k[QStringLiteral("ComboBoxDropDownBorderBrush")], k[QStringLiteral("ComboBoxItemBackgroundSelected")]);
    // Text and number boxes have no colour names of their own and share those of the line edit.
    css += framed(QStringLiteral("QPlainTextEdit"), QStringLiteral("QPlainTextEdit:focus"), QStringLiteral("4px"),
                  QStringLiteral("TextControl"), QStringLiteral("TextControlBorderBrushFocused"));
    css += framed(QStringLiteral("QAbstractSpinBox"), QStringLiteral("QAbstractSpinBox:focus"), QStringLiteral("6px 8px"),
                  QStringLiteral("TextControl"), QStringLiteral("TextControlBorderBrushFocused"));
    css += QStringLiteral(
               "QAbstractSpinBox::up-button{subcontrol-origin:border;subcontrol-position:top right;width:22px;"
               "border:none;}\n"
               "QAbstractSpinBox::down-button{subcontrol-origin:border;subcontrol-position:bottom right;width:22px;"
               "border:none;}\n"
               "QAbstractSpinBox::up-arrow{image:url(:/arrow-up-%1.png);width:10px;height:10px;}\n"
               "QAbstractSpinBox::down-arrow{image:url(:/arrow-down-%1.png);width:10px;height:10px;}\n")
               .arg(variant);
    // Tabs: the page keeps its content off the frame; only the chosen tab joins the page.
    css += QStringLiteral(
               "QTabWidget::pane{border:1px solid %1;border-radius:8px;padding:12px;top:-1px;background-color:%2;}\n"
               "QTabBar::tab{color:%3;padding:6px 14px;margin-right:2px;border:1px solid transparent;border-bottom:none;"
               "border-top-left-radius:6px;border-top-right-radius:6px;}\n"
               "QTabBar::tab:selected{color:%4;background-color:%2;border-color:%1;}\n"
               "QTabBar::tab:hover:!selected{color:%4;}\n")
               .arg(k[QStringLiteral("Border")], k[QStringLiteral("Surface")], k[QStringLiteral("SubText")],
                    k[QStringLiteral("Text")]);
    return css;
}

// Runs once; later calls return at once. A theme set by an earlier Apply is kept and takes effect
// here.
void AppTheme::Install(QApplication& app)
{
    State& s = S();
    if (s.Installed) return;
    // Must be set before Recolour runs below, which leaves the application alone until then.
    s.Installed = true;
    // The platform's own palette is read before ours replaces it.
    s.SystemDark = SystemTheme::PlatformPrefersDark();
    // The application takes ownership of the style object.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    SystemTheme::Watch(&app);
    WheelGuard::Install(app);
    QtTexts::Install(app);
    Recolour();
}

// The name is stored unchecked. Even the same theme again rebuilds the palette and the style
// sheet.
void AppTheme::Apply(const QString& theme)
{
    S().Theme = theme;
    Recolour();
}

void AppTheme::SetSystemDark(bool dark)
{
    // Setting a style sheet restyles every widget, so an unchanged value stops here.
    if (S().SystemDark == dark) return;
    S().SystemDark = dark;
    Recolour();
}

bool AppTheme::SystemDark() { return S().SystemDark; }

// The single place where the variant is decided and applied. Each function that changes Theme or
// SystemDark has to call it afterwards.
void AppTheme::Recolour()
{
    State& s = S();
    const bool dark = s.Theme == QLatin1StringView("dark")    ? true
                      : s.Theme == QLatin1StringView("light") ? false
                                                              : s.SystemDark;
    // Compared before the old value is overwritten. With a fixed theme a change of the system's
    // preference gives the same variant, and so no signal.
    const bool changed = dark != s.Dark;
    s.Dark = dark;
    // The cast gives null when there is no application yet or it is not a widget application; the
    // state is still updated then.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()); app && s.Installed) {
        app->setPalette(QtPalette(Current()));
        app->setStyleSheet(StyleSheet(Current()));
    }
    // Sent last, so that listeners already find the new IsDark(), Current() and application style.
    if (changed) emit Notifier()->VariantChanged();
}

bool AppTheme::IsDark() { return S().Dark; }

// The reference stays valid but does not follow a theme change; after VariantChanged, call this
// again.
const AppTheme::Palette& AppTheme::Current() { return S().Dark ? Dark() : Light(); }

// The object is a function-local static, so callers must not delete it.
ThemeNotifier* AppTheme::Notifier()
{
    static ThemeNotifier notifier;
    return &notifier;
}

// The key must be one of kPaletteKeys, or no rule matches. Changing it on a widget that has
// already been styled may need the style applied again before it shows.
QWidget* AppTheme::SetFg(QWidget* widget, const char* key)
{
    widget->setProperty("fg", QString::fromLatin1(key));
    return widget;
}

QWidget* AppTheme::SetBg(QWidget* widget, const char* key)
{
    widget->setProperty("bg", QString::fromLatin1(key));
    // Without this attribute a plain QWidget does not paint the background its style sheet gives
    // it.
    widget->setAttribute(Qt::WA_StyledBackground, true);
    return widget;
}

// All parts scale with the size: 100 gives 22, 4 and 20. The middle value does not drop below 1,
// so at 16 it is 1 instead of 0.64.
AppTheme::LogoGeometry AppTheme::DrawnLogoGeometry(double size)
{
    return {0.22 * size, std::max(1.0, 0.04 * size), 0.2 * size};
}

// Sizes come from the width alone, so rect should be square. The painter's state is saved and
// restored for the caller.
void AppTheme::PaintDrawnLogo(QPainter& painter, const QRectF& rect)
{
    const LogoGeometry g = DrawnLogoGeometry(rect.width());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient bg(rect.topLeft(), rect.bottomLeft());
    bg.setColorAt(0, Rgb(0x0B1426));
    bg.setColorAt(1, Rgb(0x060C18));
    // A pen is centred on its path. Moving the path in by half the thickness keeps the whole
    // border inside rect, and the smaller radius keeps the outer corner at CornerRadius.
    const double half = g.BorderThickness / 2;
    painter.setPen(QPen(Rgb(0x0E7490), g.BorderThickness));
    painter.setBrush(bg);
    painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), g.CornerRadius - half, g.CornerRadius - half);
    const QRectF inner = rect.adjusted(g.Margin, g.Margin, -g.Margin, -g.Margin);
    const QPainterPath& arrow = Icons::Get(Icons::LogoArrow);
    const QRectF b = arrow.boundingRect();
    // The smaller ratio fits the arrow without distorting it: a 20 by 24 path in a 60 by 60 space
    // would scale by 2.5, not 3.
    const double scale = std::min(inner.width() / b.width(), inner.height() / b.height());
    // The calls act on a point in reverse order: the path's centre moves to the origin, is scaled
    // there, and then moves to the centre of the inner square.
    QTransform t;
    t.translate(inner.center().x(), inner.center().y());
    t.scale(scale, scale);
    t.translate(-b.center().x(), -b.center().y());
    const QPainterPath shape = t.map(arrow);
    // Taken from the mapped shape, so the colours run over the arrow's own height and not over the
    // whole logo.
    QLinearGradient fill(shape.boundingRect().topLeft(), shape.boundingRect().bottomLeft());
    fill.setColorAt(0, Rgb(0x38BDF8));
    fill.setColorAt(1, Rgb(0x4F46E5));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(shape);
    painter.restore();
}

// Size is in logical units: 32 at a ratio of 1.5 gives a pixmap of 48 by 48 pixels.
QPixmap AppTheme::LogoMark(int size, qreal dpr)
{
    State& s = S();
    // If loading fails the pixmap stays null, so the next call tries again and this one draws the
    // logo instead.
    if (s.Logo.isNull()) s.Logo.load(QStringLiteral(":/logo.png"));
    QPixmap out(QSize(size, size) * dpr);
    // Set before the painter starts, so that the drawing below can use logical coordinates.
    out.setDevicePixelRatio(dpr);
    // A new pixmap has undefined content; without this, stray pixels could show around the logo.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!s.Logo.isNull()) painter.drawPixmap(QRectF(0, 0, size, size), s.Logo, QRectF(s.Logo.rect()));
    else PaintDrawnLogo(painter, QRectF(0, 0, size, size));
    return out;
}

} // namespace Tarnfetch
