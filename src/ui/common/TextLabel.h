#pragma once

// A plain-text label in the program's type scale: pixel size, weight and an
// optional palette key for its colour.

#include <QString>

class QLabel;

namespace Tarnfetch {

QLabel* MakeLabel(const QString& text, double px, int weight, const char* key);

} // namespace Tarnfetch
