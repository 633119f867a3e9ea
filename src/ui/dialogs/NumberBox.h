#pragma once

// A numeric up-down box that the user may leave empty: an emptied box stays
// empty (leaving it does not put the old value back), so that the caller can
// store its own value for "no number". Arrows and typing end the empty state.

#include <QDoubleSpinBox>

namespace Tarnfetch {

class NumberBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    // decimals 0 shows whole numbers.
    NumberBox(double value, double minimum, double maximum, int decimals = 0, double step = 1);

    bool IsEmpty() const { return m_empty; }
    void SetEmpty(bool empty);
    // The value, or ifEmpty when the box is empty.
    double ValueOr(double ifEmpty) const { return m_empty ? ifEmpty : value(); }

    QValidator::State validate(QString& text, int& pos) const override;
    double valueFromText(const QString& text) const override;
    QString textFromValue(double value) const override;
    void stepBy(int steps) override;

private:
    bool m_empty = false;
};

} // namespace Tarnfetch
