#pragma once

// The one mapping from a download's state to its kind icon and colour, status
// words and colours, progress fill, summary line and action button; pure
// functions of a snapshot, shared by the cards, the compact rows and later the
// details window.

#include "ui/main/ItemSnapshot.h"

#include <QColor>
#include <QString>
#include <utility>

namespace Tarnfetch {

class DownloadCard {
public:
    struct Kind {
        QString Icon;
        QColor Color;
        bool operator==(const Kind&) const = default;
    };
    // A progress fill: the brand gradient, or one solid colour.
    struct Bar {
        bool Gradient = false;
        QColor Solid;
        bool operator==(const Bar&) const = default;
    };
    // What a card's or row's action button will do, shown as icon and tooltip.
    struct Action {
        QString Icon;
        QString Tip;
        bool operator==(const Action&) const = default;
    };

    static Kind KindOf(const ItemSnapshot& s);
    static QString StatusText(const ItemSnapshot& s);
    static QColor StatusColor(const ItemSnapshot& s);
    static Bar BarBrush(const ItemSnapshot& s);
    static QString MetaText(const ItemSnapshot& s);
    static QString StreamLabel(const Core::Text& streamKind);
    // The step while the video tools are fetched; before a fetch has named its tool, no empty name.
    static QString ToolStepText(const ItemSnapshot& s);
    static QString QualityLabel(const Core::Text& quality);
    static Action ActionOf(const ItemSnapshot& s);
    // Counts in the interface language's digits; the noun agrees with its number.
    static QString Connections(qint64 n);
    static QString SeedsAndPeers(qint64 seeds, qint64 peers);

    // The card's name: the file name when present and not empty, else the link.
    static QString CardName(const ItemSnapshot& s);
    // The card's percent: "" without a known size.
    static QString PercentText(const ItemSnapshot& s);
    // Size known, or completed.
    static bool Sized(const ItemSnapshot& s);
    // Whether the bar runs without a value: not sized and running.
    static bool Indeterminate(const ItemSnapshot& s);
};

class CompactDownloadRow {
public:
    struct Cells {
        QString Name, Status, Size, Downloaded, Speed, Progress, LastTry, LastTryTip, RowTip;
    };
    static Cells CellsOf(const ItemSnapshot& s);
    // The interface language's short ("g") and full ("F") date and time of a UTC instant.
    static QString ShortDateTime(const Core::DateTime& utc);
    static QString FullDateTime(const Core::DateTime& utc);
};

} // namespace Tarnfetch
