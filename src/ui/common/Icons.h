/*
 * Names each icon as a path text and offers the calls that parse, cache and fill it. The text is
 * the icon's whole identity: callers hand it to Paint, and the same text serves as the cache key,
 * so no registration is needed for a new one. Paint fits the filled bounds to the target square,
 * so empty space around a shape in the 24-unit grid has no effect on screen. Direction of drawing
 * matters in texts with "F1", where a hole must run against its surrounding outline.
 */
#pragma once

// The program's vector icons: path texts on a 24 x 24 grid in the SVG path
// syntax, with an optional leading "F1" that selects the non-zero fill rule
// (without it the even-odd rule applies). Parsed once and shared.

#include <QPainterPath>
#include <QString>

// Used by reference only, so the declarations are enough here.
class QPainter;
class QColor;
class QRectF;

namespace Tarnfetch {

// Everything is static, so no instance is needed. The inline constants are one object each across
// the program, but static initialisers in other source files must not rely on them being
// constructed yet.
class Icons {
public:
    // Shows how the non-zero rule works here. The can's body runs clockwise (+1) and its inner
    // outline counterclockwise (-1), which sums to 0 and leaves a hole; the two bars run clockwise
    // inside it, bringing the sum back to 1, so they are filled.
    static inline const QString Delete = QStringLiteral("F1 M4,5H20V7H4Z M9,2.5L15,2.5L15,5L13.2,5L13.2,4.2L10.8,4.2L10.8,5L9,5Z M5.8,8H18.2L17.1,21.5H6.9Z M8.6,19.7H15.4L16.2,9.8H7.8Z M9.6,11H11.2V18H9.6Z M12.8,11H14.4V18H12.8Z");
    // A circle takes two half arcs, because an arc that ends where it starts collapses to a line.
    // The outer one has radius 10 and sweep 1, the inner one 8.1 and sweep 0, leaving a ring 1.9
    // units thick.
    static inline const QString PauseAll = QStringLiteral("F1 M12,2A10,10 0 0,1 12,22A10,10 0 0,1 12,2Z M12,3.9A8.1,8.1 0 0,0 12,20.1A8.1,8.1 0 0,0 12,3.9Z M8.8,8H11V16H8.8Z M13,8H15.2V16H13Z");
    static inline const QString ResumeAll = QStringLiteral("F1 M12,2A10,10 0 0,1 12,22A10,10 0 0,1 12,2Z M12,3.9A8.1,8.1 0 0,0 12,20.1A8.1,8.1 0 0,0 12,3.9Z M9.8,7.6L16.6,12L9.8,16.4Z");
    static inline const QString CheckCircle = QStringLiteral("F1 M12,2A10,10 0 0,1 12,22A10,10 0 0,1 12,2Z M12,3.9A8.1,8.1 0 0,0 12,20.1A8.1,8.1 0 0,0 12,3.9Z M7,12.3L8.4,10.9L10.7,13.2L15.6,8.3L17,9.7L10.7,16Z");
    static inline const QString Info = QStringLiteral("F1 M12,2A10,10 0 0,1 12,22A10,10 0 0,1 12,2Z M12,3.9A8.1,8.1 0 0,0 12,20.1A8.1,8.1 0 0,0 12,3.9Z M11,10.4H13V17.2H11Z M12,6.6A1.3,1.3 0 0,1 12,9.2A1.3,1.3 0 0,1 12,6.6Z");
    // The rays run counterclockwise, unlike the outer circle. They lie clear of the ring, so their
    // sum is -1, which the non-zero rule fills as well.
    static inline const QString Sun = QStringLiteral("F1 M12,7A5,5 0 0,1 12,17A5,5 0 0,1 12,7Z M12,8.9A3.1,3.1 0 0,0 12,15.1A3.1,3.1 0 0,0 12,8.9Z M19.3,13L22.3,13L22.3,11L19.3,11Z M16.45,17.87L18.58,19.99L19.99,18.58L17.87,16.45Z M11,19.3L11,22.3L13,22.3L13,19.3Z M6.13,16.45L4.01,18.58L5.42,19.99L7.55,17.87Z M4.7,11L1.7,11L1.7,13L4.7,13Z M7.55,6.13L5.42,4.01L4.01,5.42L6.13,7.55Z M13,4.7L13,1.7L11,1.7L11,4.7Z M17.87,7.55L19.99,5.42L18.58,4.01L16.45,6.13Z");
    // The ends lie about 16.26 apart, more than twice the second radius of 7.6. The parser
    // therefore enlarges that radius to about 8.13, and the inner edge becomes an exact half
    // circle.
    static inline const QString Moon = QStringLiteral("F1 M10.2,2.3A9.8,9.8 0 1,0 21.7,13.8A7.6,7.6 0 0,1 10.2,2.3Z");
    // One outline of twelve corners that never crosses itself, so it would look the same under
    // either fill rule.
    static inline const QString Add = QStringLiteral("F1 M11,4H13V11H20V13H13V20H11V13H4V11H11Z");
    // The open ring is a single outline: clockwise along radius 8.6, a step inwards, then back
    // along radius 6.7. It needs no separate hole.
    static inline const QString Refresh = QStringLiteral("F1 M18.59,6.47A8.6,8.6 0 1,1 12,3.4L12,5.3A6.7,6.7 0 1,0 17.13,7.69Z M14.2,2.6L21.2,3.4L19.6,10.2Z");
    static inline const QString Settings = QStringLiteral("F1 M12.49,2.01L14.43,2.3L15.25,5.13L16.53,5.9L19.41,5.28L20.58,6.86L19.16,9.44L19.52,10.88L21.99,12.49L21.7,14.43L18.87,15.25L18.1,16.53L18.72,19.41L17.14,20.58L14.56,19.16L13.12,19.52L11.51,21.99L9.57,21.7L8.75,18.87L7.47,18.1L4.59,18.72L3.42,17.14L4.84,14.56L4.48,13.12L2.01,11.51L2.3,9.57L5.13,8.75L5.9,7.47L5.28,4.59L6.86,3.42L9.44,4.84L10.88,4.48Z M12,8.8A3.2,3.2 0 0,0 12,15.2A3.2,3.2 0 0,0 12,8.8Z");
    static inline const QString Extension = QStringLiteral("F1 M4,7.5H8.2A2.3,2.3 0 1,1 12.8,7.5H17V11.6A2.3,2.3 0 1,1 17,16.2V20.5H12.8A2.3,2.3 0 1,0 8.2,20.5H4V16.2A2.3,2.3 0 1,0 4,11.6Z M5.8,9.3V10.4A3.9,3.9 0 0,1 5.8,17.4V18.7H7A3.9,3.9 0 0,1 14,18.7H15.2V17.6A3.9,3.9 0 0,1 15.2,10.2V9.3H14.3A3.9,3.9 0 0,1 6.7,9.3Z");
    // The handle runs counterclockwise and starts about 7.07 from the lens's centre, just outside
    // its radius of 7. If it reached into the ring, the sums +1 and -1 would cancel and cut a gap
    // there.
    static inline const QString Search = QStringLiteral("F1 M10.2,3.2A7,7 0 0,1 10.2,17.2A7,7 0 0,1 10.2,3.2Z M10.2,5.1A5.1,5.1 0 0,0 10.2,15.3A5.1,5.1 0 0,0 10.2,5.1Z M14.35,16.05L19.75,21.45L21.45,19.75L16.05,14.35Z");
    static inline const QString Download = QStringLiteral("F1 M11,3H13V13.2L16.6,9.6L18,11L12,17L6,11L7.4,9.6L11,13.2Z M4,19H20V21H4Z");
    static inline const QString Video = QStringLiteral("F1 M5.7,5H18.3A3.2,3.2 0 0,1 21.5,8.2V15.8A3.2,3.2 0 0,1 18.3,19H5.7A3.2,3.2 0 0,1 2.5,15.8V8.2A3.2,3.2 0 0,1 5.7,5Z M5.7,6.8A1.4,1.4 0 0,0 4.3,8.2V15.8A1.4,1.4 0 0,0 5.7,17.2H18.3A1.4,1.4 0 0,0 19.7,15.8V8.2A1.4,1.4 0 0,0 18.3,6.8Z M10,9L15.4,12L10,15Z");
    static inline const QString Clear = QStringLiteral("F1 M18.83,2.36L12.03,10.56L13.57,11.84L20.37,3.64Z M9.6,10.2L14.6,14.4L12.8,20.8L3.2,20.8L4.2,15.2Z M6,16.1L5.5,19H7.6L9,16.6L9.6,19H11.5L12.5,15.1L10,13Z");
    static inline const QString SelectAll = QStringLiteral("F1 M7,3H17A4,4 0 0,1 21,7V17A4,4 0 0,1 17,21H7A4,4 0 0,1 3,17V7A4,4 0 0,1 7,3Z M7,4.9A2.1,2.1 0 0,0 4.9,7V17A2.1,2.1 0 0,0 7,19.1H17A2.1,2.1 0 0,0 19.1,17V7A2.1,2.1 0 0,0 17,4.9Z M7.2,12.2L8.6,10.8L10.7,12.9L15.4,8.2L16.8,9.6L10.7,15.7Z");
    // The same text as SelectAll without the final tick, so a change to the frame of one belongs
    // in the other.
    static inline const QString SelectNone = QStringLiteral("F1 M7,3H17A4,4 0 0,1 21,7V17A4,4 0 0,1 17,21H7A4,4 0 0,1 3,17V7A4,4 0 0,1 7,3Z M7,4.9A2.1,2.1 0 0,0 4.9,7V17A2.1,2.1 0 0,0 7,19.1H17A2.1,2.1 0 0,0 19.1,17V7A2.1,2.1 0 0,0 17,4.9Z");
    static inline const QString List = QStringLiteral("F1 M4.5,4.5A1.5,1.5 0 0,1 4.5,7.5A1.5,1.5 0 0,1 4.5,4.5Z M4.5,10.5A1.5,1.5 0 0,1 4.5,13.5A1.5,1.5 0 0,1 4.5,10.5Z M4.5,16.5A1.5,1.5 0 0,1 4.5,19.5A1.5,1.5 0 0,1 4.5,16.5Z M8,5H21V7H8Z M8,11H21V13H8Z M8,17H21V19H8Z");
    // The triangle inside the left letter runs counterclockwise to stay open. This is the only
    // icon here that uses cubic curves.
    static inline const QString Language = QStringLiteral("F1 M6.3,4H8.7L13,15H10.9L9.9,12.3H5.1L4.1,15H2Z M5.8,10.4H9.2L7.5,5.9Z M13.5,9H22.5V10.8H13.5Z M17.1,7H18.9V9H17.1Z M15.5,11.5H17.3C17.9,14 19.4,16.7 22.3,18.4L21.4,20C18.9,18.6 17.6,16.6 16.9,14.8C16.1,16.8 14.7,18.8 12.6,20.3L11.6,18.8C14.1,17 15.3,14.3 15.5,11.5Z");
    static inline const QString Clock = QStringLiteral("F1 M12,2A10,10 0 0,1 12,22A10,10 0 0,1 12,2Z M12,3.9A8.1,8.1 0 0,0 12,20.1A8.1,8.1 0 0,0 12,3.9Z M11,6.5H13V12.9H11Z M11.44,12.83L15.24,15.43L16.36,13.77L12.56,11.17Z");
    static inline const QString Folder = QStringLiteral("F1 M2.5,5.5A1.5,1.5 0 0,1 4,4H9.2L11.2,6H20A1.5,1.5 0 0,1 21.5,7.5V18.5A1.5,1.5 0 0,1 20,20H4A1.5,1.5 0 0,1 2.5,18.5Z M4.4,9.5V18.1H19.6V9.5Z M4.4,5.9V7.6H19.6V7.9H10.4L8.4,5.9Z");
    static inline const QString Pause = QStringLiteral("F1 M6.5,4.5H10.1V19.5H6.5Z M13.9,4.5H17.5V19.5H13.9Z");
    // Bounds are 12.5 by 16, so a 16-unit square gives scale 1, limited by the height. The
    // triangle is centred by its bounding box, not by its visual weight.
    static inline const QString Play = QStringLiteral("F1 M7,4L19.5,12L7,20Z");
    static inline const QString OpenExternal = QStringLiteral("F1 M5,4H11V6H6V18H18V13H20V20H4V4Z M14,3H21V10L18.4,7.4L12.6,13.2L10.8,11.4L16.6,5.6Z");
    static inline const QString Copy = QStringLiteral("F1 M10.5,8H18.5A2.5,2.5 0 0,1 21,10.5V18.5A2.5,2.5 0 0,1 18.5,21H10.5A2.5,2.5 0 0,1 8,18.5V10.5A2.5,2.5 0 0,1 10.5,8Z M10.5,9.8A0.7,0.7 0 0,0 9.8,10.5V18.5A0.7,0.7 0 0,0 10.5,19.2H18.5A0.7,0.7 0 0,0 19.2,18.5V10.5A0.7,0.7 0 0,0 18.5,9.8Z M5,3A2,2 0 0,0 3,5V14.5A2,2 0 0,0 5,16.5H6.5V14.7H4.8V4.8H14.7V6.5H16.5V5A2,2 0 0,0 14.5,3Z");
    static inline const QString Link = QStringLiteral("F1 M5,8.5H10.5V10.4H5A1.6,1.6 0 0,0 5,13.6H10.5V15.5H5A3.5,3.5 0 0,1 5,8.5Z M13.5,8.5H19A3.5,3.5 0 0,1 19,15.5H13.5V13.6H19A1.6,1.6 0 0,0 19,10.4H13.5Z M8,11H16V13H8Z");
    // Has no "F1", so overlaps are counted even-odd. The dot and the two bands do not overlap,
    // which makes the rule irrelevant here.
    static inline const QString Rss = QStringLiteral("M5.5,16.2A2.3,2.3 0 0,1 5.5,20.8A2.3,2.3 0 0,1 5.5,16.2Z M3.2,10.6A10.2,10.2 0 0,1 13.4,20.8H10.6A7.4,7.4 0 0,0 3.2,13.4Z M3.2,3.4A17.4,17.4 0 0,1 20.6,20.8H17.8A14.6,14.6 0 0,0 3.2,6.2Z");
    static inline const QString ChevronDown = QStringLiteral("M5,9.4L6.4,8L12,13.6L17.6,8L19,9.4L12,16.4Z");
    static inline const QString Segments = QStringLiteral("M2,9H8V15H2Z M9.5,9H15.5V15H9.5Z M17,9H22V15H17Z");
    // The two small boxes lie inside the legs. Points in them are enclosed twice, which is even,
    // so they are cut out whatever their direction.
    static inline const QString Magnet = QStringLiteral("M4,3H9V10A3,3 0 0,0 15,10V3H20V10A8,8 0 0,1 4,10Z M4,5V7.2H9V5Z M15,5V7.2H20V5Z");
    static inline const QString KindVideo = QStringLiteral("M4.5,6H13.5A2.5,2.5 0 0,1 16,8.5V15.5A2.5,2.5 0 0,1 13.5,18H4.5A2.5,2.5 0 0,1 2,15.5V8.5A2.5,2.5 0 0,1 4.5,6Z M17,10L22,7L22,17L17,14Z");
    static inline const QString KindAudio = QStringLiteral("M9,4.5L20,2.5V16A3,3 0 1,1 18,13.2V7L11,8.3V18A3,3 0 1,1 9,15.2Z");
    static inline const QString KindArchive = QStringLiteral("M3.7,3H20.3A1.2,1.2 0 0,1 21.5,4.2V6.8A1.2,1.2 0 0,1 20.3,8H3.7A1.2,1.2 0 0,1 2.5,6.8V4.2A1.2,1.2 0 0,1 3.7,3Z M4,9.5H20V19.5A1.5,1.5 0 0,1 18.5,21H5.5A1.5,1.5 0 0,1 4,19.5Z M9.5,11.5H14.5V13.5H9.5Z");
    static inline const QString KindProgram = QStringLiteral("M3,3H11V11H3Z M13,3H21V11H13Z M3,13H11V21H3Z M13,13H21V21H13Z");
    // Both circles run the same way. Even-odd still opens the centre, but adding "F1" would make
    // the sum 2 there and fill the hole.
    static inline const QString KindDisc = QStringLiteral("M12,2A10,10 0 0,1 12,22A10,10 0 0,1 12,2Z M12,9.4A2.6,2.6 0 0,1 12,14.6A2.6,2.6 0 0,1 12,9.4Z");
    // The three text lines are cut out of the page by the even-odd rule; here too they run the
    // same way as the page and would vanish with "F1".
    static inline const QString KindDocument = QStringLiteral("M5,2H14L19,7V22H5Z M8,10H16V11.6H8Z M8,13.5H16V15.1H8Z M8,17H13.5V18.6H8Z");
    static inline const QString KindImage = QStringLiteral("M4.5,4H19.5A2.5,2.5 0 0,1 22,6.5V17.5A2.5,2.5 0 0,1 19.5,20H4.5A2.5,2.5 0 0,1 2,17.5V6.5A2.5,2.5 0 0,1 4.5,4Z M4.2,17.8L9,11.5L12.5,15.5L15,12.8L19.8,17.8Z M16.2,6.4A1.8,1.8 0 0,1 16.2,10A1.8,1.8 0 0,1 16.2,6.4Z");
    static inline const QString KindFile = QStringLiteral("M5,2H14L19,7V22H5Z M14,2.6V7.4H18.4Z");
    // The bar's ends are half circles: the radius of 1.1 is half its height of 2.2.
    static inline const QString LogoArrow = QStringLiteral("M10.2,4.5H13.8V10.5H17.3L12,16.2L6.7,10.5H10.2Z M7.1,17.6H16.9A1.1,1.1 0 0,1 16.9,19.8H7.1A1.1,1.1 0 0,1 7.1,17.6Z");

    // The parsed geometry of a path text, from the cache; the same object for
    // the same text. Throws FormatError for a malformed path.
    static const QPainterPath& Get(const QString& pathText);

    // Parses a path text without the cache.
    static QPainterPath Parse(const QString& pathText);

    // Fills the icon's geometry, its bounds scaled uniformly into the square
    // and centred in it.
    static void Paint(QPainter& painter, const QRectF& square, const QString& pathText, const QColor& color);
};

} // namespace Tarnfetch
