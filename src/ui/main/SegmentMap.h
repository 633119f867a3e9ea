#pragma once

// The bar that shows which parts of a download are done: done ranges in
// Accent, segment boundaries in the track's separator colour, connection
// cursors in Warning, all as fractions 0..1 of the whole. Ranges merge into
// device-pixel spans at paint (kept until the ranges or the width change), so
// a paint costs what the width costs, not what the ranges count.

#include <QList>
#include <QWidget>

#include <cstdint>
#include <utility>
#include <vector>

namespace Tarnfetch {

class SegmentMap : public QWidget {
    Q_OBJECT
public:
    explicit SegmentMap(int height, QWidget* parent = nullptr);

    void Clear();
    // Redraws only when something differs from what is shown.
    void SetParts(QList<std::pair<double, double>> done, QList<double> boundaries, QList<double> cursors);
    // Done ranges from a piece bit field (bit i of word i / 64); the runs are
    // found again only when the bits differ from the last call.
    void SetPieces(const std::vector<std::uint64_t>& words, int count);

    const QList<std::pair<double, double>>& DoneRanges() const { return m_done; }
    const QList<double>& Boundaries() const { return m_boundaries; }
    const QList<double>& Cursors() const { return m_cursors; }
    // The device-pixel columns the done ranges cover at a device width.
    const QList<std::pair<int, int>>& Spans(int deviceWidth) const;
    // How many times the piece runs were found; for tests.
    int PieceRunsFound() const { return m_runsFound; }

    QSize sizeHint() const override { return {200, m_height}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_height;
    QList<std::pair<double, double>> m_done;
    QList<double> m_boundaries, m_cursors;
    std::vector<std::uint64_t> m_pieceWords;
    int m_pieceCount = -1;
    int m_runsFound = 0;
    mutable QList<std::pair<int, int>> m_spans;
    mutable int m_spansWidth = -1;
};

} // namespace Tarnfetch
