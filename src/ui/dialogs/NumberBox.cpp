/*
 * Keeps an empty state beside the spin box's number: typing, SetEmpty and stepBy set the flag, and
 * the overrides let blank text stand while value() keeps the last number.
 */
#include "ui/dialogs/NumberBox.h"

#include <QLineEdit>
#include <QLocale>

namespace Tarnfetch {

NumberBox::NumberBox(double value, double minimum, double maximum, int decimals, double step)
{
    // Digits as the settings file writes them, whatever the user's locale.
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::OmitGroupSeparator);
    setLocale(c);
    // Decimals come first because Qt rounds the range and the value to them, and the range
    // precedes the value it limits.
    setDecimals(decimals);
    setRange(minimum, maximum);
    setSingleStep(step);
    setValue(value);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) { m_empty = text.trimmed().isEmpty(); });
}

void NumberBox::SetEmpty(bool empty)
{
    // The flag goes first, because textFromValue reads it and would return blank text while it is
    // still set.
    m_empty = empty;
    lineEdit()->setText(empty ? QString() : textFromValue(value()));
}

QValidator::State NumberBox::validate(QString& text, int& pos) const
{
    if (text.trimmed().isEmpty()) return QValidator::Acceptable;
    return QDoubleSpinBox::validate(text, pos);
}

double NumberBox::valueFromText(const QString& text) const
{
    if (text.trimmed().isEmpty()) return value();
    return QDoubleSpinBox::valueFromText(text);
}

QString NumberBox::textFromValue(double v) const
{
    if (m_empty && v == value()) return QString();
    return QDoubleSpinBox::textFromValue(v);
}

void NumberBox::stepBy(int steps)
{
    m_empty = false;
    QDoubleSpinBox::stepBy(steps);
}

} // namespace Tarnfetch
