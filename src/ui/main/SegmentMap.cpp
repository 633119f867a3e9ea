/*
 * Turns download progress into a painted bar. Progress arrives either as ready fractions through
 * SetParts or as a bit field through SetPieces, and both fill the same three lists and replace
 * what the other set. Painting asks Spans for the done ranges as device-pixel columns, then draws
 * boundaries and cursors over them. Whoever changes the done ranges must also reset the cached
 * width, or the old columns stay on screen.
 */
#include "ui/main/SegmentMap.h"

#include "ui/common/AppTheme.h"
#include "ui/main/DetailsModel.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace Tarnfetch {

SegmentMap::SegmentMap(int height, QWidget* parent) : QWidget(parent), m_height(height)
{
    setFixedHeight(height);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SegmentMap::Clear() { SetParts({}, {}, {}); }

void SegmentMap::SetParts(QList<std::pair<double, double>> done, QList<double> boundaries, QList<double> cursors)
{
    // Forgets the piece state, so the next SetPieces cannot match its old bits and return early
    // while these parts are showing.
    m_pieceCount = -1;
    if (done == m_done && boundaries == m_boundaries && cursors == m_cursors) return;
    if (done != m_done) m_spansWidth = -1;
    m_done = std::move(done);
    m_boundaries = std::move(boundaries);
    m_cursors = std::move(cursors);
    update();
}

void SegmentMap::SetPieces(const std::vector<std::uint64_t>& words, int count)
{
    if (count == m_pieceCount && words == m_pieceWords) return;
    m_pieceWords = words;
    m_pieceCount = count;
    ++m_runsFound;
    QList<std::pair<double, double>> done;
    if (count > 0) {
        const QList<std::pair<int, int>> runs = PieceRuns(words, count);
        done.reserve(runs.size());
        // A run of 2 to 4 among 8 pieces becomes 0.25 to 0.5. A count of zero skips this and
        // leaves the bar empty.
        for (const auto& [a, b] : runs) done.append({double(a) / count, double(b) / count});
    }
    m_done = std::move(done);
    m_boundaries.clear();
    m_cursors.clear();
    m_spansWidth = -1;
    update();
}

const QList<std::pair<int, int>>& SegmentMap::Spans(int deviceWidth) const
{
    // The cache starts at -1, which no painted width equals, so the first paint computes the
    // columns.
    if (deviceWidth != m_spansWidth) {
        m_spans = RangeColumns(m_done, deviceWidth);
        m_spansWidth = deviceWidth;
    }
    return m_spans;
}

void SegmentMap::paintEvent(QPaintEvent*)
{
    const int w = width(), h = height();
    if (w <= 0 || h <= 0) return;
    const double ratio = devicePixelRatioF();
    const int dw = int(std::lround(w * ratio)), dh = int(std::lround(h * ratio));
    const AppTheme::Palette& pal = AppTheme::Current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, w, h), 5, 5);
    p.setClipPath(clip);
    p.fillRect(rect(), pal.Track);
    p.setRenderHint(QPainter::Antialiasing, false);
    // Work in device pixels, so that a span fills whole pixels.
    p.scale(1 / ratio, 1 / ratio);
    for (const auto& [a, b] : Spans(dw)) p.fillRect(a, 0, b - a, dh, AppTheme::Accent);
    const int line = std::max(1, int(std::lround(ratio)));
    for (const double b : m_boundaries) {
        const int x = int(std::nearbyint(b * w));  // halves to even
        p.fillRect(int(std::lround(x * ratio)), 0, line, dh, pal.Surface);
    }
    for (const double c : m_cursors) {
        // Centres a mark 2 wide on the cursor and keeps it inside the bar: at width 200, fractions
        // 0, 0.5 and 1 start at 0, 99 and 198.
        const double x = std::min(std::max(c * w - 1, 0.0), double(w - 2));
        p.fillRect(int(std::lround(x * ratio)), 0, 2 * line, dh, AppTheme::Warning);
    }
}

} // namespace Tarnfetch
