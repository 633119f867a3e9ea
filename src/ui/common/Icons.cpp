/*
 * Turns icon path texts into QPainterPath geometry and fills it at the requested size and colour.
 * Paint asks Get for the geometry; Get looks in a cache keyed by the text itself and on a miss
 * runs Parse, which drives a one-shot PathReader over the string. The reader keeps a cursor, the
 * current point, the start of the subpath and the last control point, and each command updates
 * these for the next one. Malformed text ends in a FormatError that passes through all three
 * functions.
 */
#include "ui/common/Icons.h"

#include "core/model/Errors.h"

#include <QColor>
#include <QHash>
#include <QPainter>
#include <QRectF>
#include <QTransform>

#include <cmath>
#include <memory>
#include <optional>

namespace Tarnfetch {
namespace {

using Core::FormatError;

// Reads the path mini-language: commands, numbers in any of the SVG forms
// ("1.5.5" is two numbers, "-1-2" too), and arc flags written without separators.
class PathReader {
public:
    // Keeps a reference, not a copy, so the string must outlive the reader.
    explicit PathReader(const QString& text) : m_text(text) {}

    QPainterPath Read()
    {
        SkipSeparators();
        // mid() returns a shorter string near the end of the text, so an empty text simply fails
        // both comparisons.
        if (m_text.mid(m_pos, 2).compare(QLatin1StringView("F1"), Qt::CaseInsensitive) == 0
            || m_text.mid(m_pos, 2).compare(QLatin1StringView("F0"), Qt::CaseInsensitive) == 0) {
            m_path.setFillRule(m_text[m_pos + 1] == u'1' ? Qt::WindingFill : Qt::OddEvenFill);
            m_pos += 2;
        } else {
            m_path.setFillRule(Qt::OddEvenFill);
        }
        QChar command;
        while (true) {
            SkipSeparators();
            if (m_pos >= m_text.size()) break;
            const QChar c = m_text[m_pos];
            if (c.isLetter()) {
                command = c;
                ++m_pos;
            } else if (command.isNull()) {
                Fail();
            } else if (command == u'Z' || command == u'z') {
                // A close takes no numbers, so there is nothing to repeat. Running it again would
                // consume no text and the loop would never advance.
                Fail();
            }
            // Without a new letter the previous command runs again on the next numbers: "M0,0 10,0
            // 10,10" is one move-to and two line-tos.
            Run(command);
            // A move-to followed by bare coordinates goes on as line-to.
            if (command == u'M') command = u'L';
            else if (command == u'm') command = u'l';
        }
        return m_path;
    }

private:
    [[noreturn]] void Fail() const
    {
        throw FormatError(QStringLiteral("Malformed path data at position %1.").arg(m_pos));
    }

    void SkipSeparators()
    {
        while (m_pos < m_text.size() && (m_text[m_pos].isSpace() || m_text[m_pos] == u',')) ++m_pos;
    }

    // Stops at the first character that cannot continue the number and leaves it for the next
    // call. In "1.5.5" the second dot ends the first number, giving 1.5 and then .5; in "-1-2" the
    // second minus does the same.
    double Number()
    {
        SkipSeparators();
        const qsizetype start = m_pos;
        if (m_pos < m_text.size() && (m_text[m_pos] == u'+' || m_text[m_pos] == u'-')) ++m_pos;
        bool digits = false, dot = false;
        while (m_pos < m_text.size()) {
            const QChar c = m_text[m_pos];
            if (c.isDigit()) digits = true;
            else if (c == u'.' && !dot) dot = true;
            else break;
            ++m_pos;
        }
        // Rejects a lone sign or dot, and also a letter where a coordinate was due.
        if (!digits) Fail();
        if (m_pos < m_text.size() && (m_text[m_pos] == u'e' || m_text[m_pos] == u'E')) {
            ++m_pos;
            if (m_pos < m_text.size() && (m_text[m_pos] == u'+' || m_text[m_pos] == u'-')) ++m_pos;
            if (m_pos >= m_text.size() || !m_text[m_pos].isDigit()) Fail();
            while (m_pos < m_text.size() && m_text[m_pos].isDigit()) ++m_pos;
        }
        bool ok = false;
        const double v = QStringView(m_text).mid(start, m_pos - start).toDouble(&ok);
        // An exponent too large for a double, such as 1e999, passes the scan above but fails here.
        if (!ok || !std::isfinite(v)) Fail();
        return v;
    }

    bool Flag()
    {
        SkipSeparators();
        // Takes exactly one character, so in "0110,5" the flags are 0 and 1 and the end point is
        // 10,5. Number() would have swallowed all four digits.
        if (m_pos < m_text.size() && (m_text[m_pos] == u'0' || m_text[m_pos] == u'1')) return m_text[m_pos++] == u'1';
        Fail();
    }

    QPointF Point(bool relative)
    {
        const double x = Number();
        const double y = Number();
        // Relative points are offset from m_current, which the curve commands change only after
        // reading all their points; every point of one curve is thus measured from the curve's
        // start.
        return relative ? m_current + QPointF(x, y) : QPointF(x, y);
    }

    void Run(QChar command)
    {
        const bool rel = command.isLower();
        switch (command.toUpper().unicode()) {
        case 'M':
            m_current = Point(rel);
            m_path.moveTo(m_current);
            m_start = m_current;
            m_lastControl.reset();
            break;
        case 'L':
            m_current = Point(rel);
            m_path.lineTo(m_current);
            m_lastControl.reset();
            break;
        case 'H': {
            const double x = Number();
            m_current.setX(rel ? m_current.x() + x : x);
            m_path.lineTo(m_current);
            m_lastControl.reset();
            break;
        }
        case 'V': {
            const double y = Number();
            m_current.setY(rel ? m_current.y() + y : y);
            m_path.lineTo(m_current);
            m_lastControl.reset();
            break;
        }
        case 'C': {
            // Each declarator is finished before the next begins, so the points are read in text
            // order. As arguments of a single call their order would be unspecified.
            const QPointF c1 = Point(rel), c2 = Point(rel), end = Point(rel);
            m_path.cubicTo(c1, c2, end);
            m_lastControl = c2;
            m_current = end;
            break;
        }
        case 'S': {
            // Mirrors the previous control point through the current point to keep the join
            // smooth: current 10,0 and control 8,4 give 12,-4. With no stored control the current
            // point itself is used.
            const QPointF c1 = m_lastControl ? 2 * m_current - *m_lastControl : m_current;
            const QPointF c2 = Point(rel), end = Point(rel);
            m_path.cubicTo(c1, c2, end);
            m_lastControl = c2;
            m_current = end;
            break;
        }
        case 'Q': {
            const QPointF c = Point(rel), end = Point(rel);
            m_path.quadTo(c, end);
            m_lastControl = c;
            m_current = end;
            break;
        }
        case 'T': {
            const QPointF c = m_lastControl ? 2 * m_current - *m_lastControl : m_current;
            const QPointF end = Point(rel);
            m_path.quadTo(c, end);
            // The derived control point is stored too, so a chain of T commands keeps reflecting
            // from one to the next.
            m_lastControl = c;
            m_current = end;
            break;
        }
        case 'A': {
            const double rx = Number(), ry = Number(), angle = Number();
            const bool large = Flag(), sweep = Flag();
            const QPointF end = Point(rel);
            Arc(rx, ry, angle, large, sweep, end);
            m_current = end;
            m_lastControl.reset();
            break;
        }
        case 'Z':
            m_path.closeSubpath();
            // After a close, drawing resumes from the subpath's start, so a relative move that
            // follows is measured from there.
            m_current = m_start;
            m_lastControl.reset();
            break;
        default:
            Fail();
        }
    }

    // SVG's endpoint arc, as cubic curves of at most 90 degrees each.
    void Arc(double rx, double ry, double angleDeg, bool large, bool sweep, QPointF end)
    {
        const QPointF p0 = m_current;
        rx = std::abs(rx);
        ry = std::abs(ry);
        // No ellipse can be fitted to a zero radius or to coinciding ends, and the divisions below
        // would break. A full circle therefore has to be written as two arcs.
        if (rx == 0 || ry == 0 || p0 == end) {
            m_path.lineTo(end);
            return;
        }
        const double phi = angleDeg * M_PI / 180.0, cs = std::cos(phi), sn = std::sin(phi);
        const double dx = (p0.x() - end.x()) / 2, dy = (p0.y() - end.y()) / 2;
        // Half the chord, turned into the ellipse's own axes.
        const double x1 = cs * dx + sn * dy, y1 = -sn * dx + cs * dy;
        const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
        // The radii are too short to span the chord, so both grow by the same factor until they
        // just do. Radii of 1 over a chord of 4 give lambda 4 and become 2.
        if (lambda > 1) {
            rx *= std::sqrt(lambda);
            ry *= std::sqrt(lambda);
        }
        const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
        const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
        // After the radii were enlarged num is zero in theory and may round to just below it; the
        // clamp keeps the square root real.
        double coef = std::sqrt(std::max(0.0, num / den));
        // Two ellipses pass through both ends; the sign picks the centre that matches the two
        // flags.
        if (large == sweep) coef = -coef;
        const double cx1 = coef * rx * y1 / ry, cy1 = -coef * ry * x1 / rx;
        const double cx = cs * cx1 - sn * cy1 + (p0.x() + end.x()) / 2;
        const double cy = sn * cx1 + cs * cy1 + (p0.y() + end.y()) / 2;
        auto angleOf = [](double ux, double uy, double vx, double vy) {
            return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
        };
        const double theta = angleOf(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
        double delta = angleOf((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
        // atan2 gives the shorter way round. When its direction disagrees with sweep, a full turn
        // is added or taken off: -90 degrees becomes 270 for a positive sweep.
        if (!sweep && delta > 0) delta -= 2 * M_PI;
        else if (sweep && delta < 0) delta += 2 * M_PI;
        // The small tolerance keeps a quarter turn that rounds slightly above 90 degrees in one
        // piece; a half turn gives two.
        const int segments = std::max(1, int(std::ceil(std::abs(delta) / (M_PI / 2) - 1e-9)));
        const double step = delta / segments;
        // Handle length for a cubic that approximates an arc of this angle, about 0.552 of the
        // radius for a quarter turn. It is negative with a negative step, which turns the handles
        // the right way.
        const double k = 4.0 / 3.0 * std::tan(step / 4);
        double t = theta;
        for (int i = 0; i < segments; ++i) {
            const double t2 = t + step;
            // Control points in the ellipse's own frame, then rotated and moved.
            auto frame = [&](double ex, double ey) { return QPointF(cs * ex - sn * ey + cx, sn * ex + cs * ey + cy); };
            const QPointF a1 = frame(rx * (std::cos(t) - k * std::sin(t)), ry * (std::sin(t) + k * std::cos(t)));
            const QPointF a2 = frame(rx * (std::cos(t2) + k * std::sin(t2)), ry * (std::sin(t2) - k * std::cos(t2)));
            // The last piece ends on the given point itself, so rounding leaves no gap before the
            // next command.
            const QPointF e = i == segments - 1 ? end : frame(rx * std::cos(t2), ry * std::sin(t2));
            m_path.cubicTo(a1, a2, e);
            t = t2;
        }
    }

    const QString& m_text;
    qsizetype m_pos = 0;
    QPainterPath m_path;
    QPointF m_current, m_start;
    // Set by the curve commands and cleared by the others, so S and T reflect only a curve
    // directly before them.
    std::optional<QPointF> m_lastControl;
};

// Entries are never removed. The paths sit behind shared pointers, so their addresses stay put
// when the hash grows, and references handed out by Get remain valid. No lock guards the hash, so
// calls must stay on one thread.
QHash<QString, std::shared_ptr<const QPainterPath>>& Cache()
{
    static QHash<QString, std::shared_ptr<const QPainterPath>> cache;
    return cache;
}

} // namespace

QPainterPath Icons::Parse(const QString& pathText) { return PathReader(pathText).Read(); }

const QPainterPath& Icons::Get(const QString& pathText)
{
    auto& cache = Cache();
    auto it = cache.constFind(pathText);
    // A parse error throws before the insert, so a malformed text is never cached and fails again
    // on each call.
    if (it == cache.constEnd()) it = cache.insert(pathText, std::make_shared<const QPainterPath>(Parse(pathText)));
    return **it;
}

void Icons::Paint(QPainter& painter, const QRectF& square, const QString& pathText, const QColor& color)
{
    const QPainterPath& path = Get(pathText);
    const QRectF bounds = path.boundingRect();
    // Also keeps the divisions below away from a zero width or height.
    if (bounds.isEmpty()) return;
    // The smaller ratio wins so that nothing sticks out: bounds of 20x10 in a 40x40 square scale
    // by 2, not 4.
    const double scale = std::min(square.width() / bounds.width(), square.height() / bounds.height());
    // The calls act on the points in reverse order: the bounds' centre moves to the origin, is
    // scaled there, then moves to the square's centre.
    QTransform t;
    t.translate(square.center().x(), square.center().y());
    t.scale(scale, scale);
    t.translate(-bounds.center().x(), -bounds.center().y());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(t.map(path));
    painter.restore();
}

} // namespace Tarnfetch
