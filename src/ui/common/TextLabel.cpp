/*
 * Builds a plain-text label from a size, a weight and an optional colour key.
 */
#include "ui/common/TextLabel.h"

#include "ui/common/AppTheme.h"

#include <QLabel>

namespace Tarnfetch {

QLabel* MakeLabel(const QString& text, double px, int weight, const char* key)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(qRound(px));
    // Pixel sizes are whole numbers, so 12.5 px is set as 9.375 points.
    if (px != qRound(px)) f.setPointSizeF(px * 0.75);
    f.setWeight(QFont::Weight(weight));
    label->setFont(f);
    if (key) AppTheme::SetFg(label, key);
    return label;
}

} // namespace Tarnfetch
