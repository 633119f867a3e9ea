#pragma once

// Small pieces the tool dialogs (torrent creator, checksum, link refresh)
// build their windows from.

#include <QColor>
#include <QString>

#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QWidget;

namespace Tarnfetch {
class FlatButton;
}

namespace Tarnfetch::ToolDialogParts {

// An action-bar button: the accent look for the primary one, else plain.
FlatButton* ActionButton(const QString& text, bool primary, int minWidth, int padX = 14);
// A dialog's bottom bar on the palette key bg; its row is stretched on the left,
// so the buttons added to it stand at the right.
QHBoxLayout* ActionBar(QWidget*& bar, const char* bg);

// A plain-text label of pixel size px and weight, coloured by a palette key.
QLabel* Label(const QString& text, double px, int weight, const char* key);
// Colours a status line: a fixed status colour, or the palette's "SubText".
void SetStatusColour(QLabel* label, std::optional<QColor> colour);
// The text without control characters (line breaks and tabs included).
QString WithoutControls(const QString& text);
// Keeps control characters out of box as the user types or pastes.
void RefuseControls(QLineEdit* box);
// A font of pixel size px (fractions kept), on widget.
void SetFontPx(QWidget* widget, double px, int weight = 400);

} // namespace Tarnfetch::ToolDialogParts
