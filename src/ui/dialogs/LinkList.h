#pragma once

// The links of a batch as a check list: a kind icon, name and host per row,
// a chip per kind present that hides or shows it, a name filter, "Select
// all"/"Select none" for the rows shown, and a summary line. UI thread only.

#include "ui/dialogs/CheckListParts.h"

#include <QColor>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLineEdit;

namespace Tarnfetch {

enum class LinkKind { Video = 0, Audio = 1, Archive = 2, Program = 3, Disc = 4, Document = 5, Image = 6, Torrent = 7, Other = 8 };

struct LinkEntry {
    QString Url;
    QString Name;  // never blank
    QString Host;  // "magnet" for a magnet link; empty for no absolute URI
    LinkKind Kind = LinkKind::Other;
    bool Checked = true;
};

class LinkListModel;

class LinkList : public QWidget {
    Q_OBJECT
public:
    struct KindRow {
        LinkKind Kind;
        const char* Text;
        QString Icon;
        QColor Colour;
        const char* Extensions;
    };
    static const QList<KindRow>& Kinds();
    static const KindRow& RowOf(LinkKind kind);

    using Matcher = std::function<bool(const LinkEntry&)>;
    static LinkKind KindOf(const QString& link, bool isMediaPage);
    static LinkEntry NewEntry(const QString& link, const std::optional<QString>& suggestedName);
    static Matcher NameMatcher(const QString& filterText);

    explicit LinkList(QWidget* parent = nullptr);

    // Replaces the entries, keeping the tick of a link already listed.
    void SetLinks(const QStringList& links, const std::function<std::optional<QString>(const QString&)>& title);
    // Ticked links that pass the filters, in entry order.
    QStringList Chosen() const;
    void SetAll(bool value);

    // For the dialog and tests.
    const QList<LinkEntry>& Entries() const { return m_entries; }
    int ShownCount() const { return int(m_shown.size()); }
    const LinkEntry& ShownAt(int row) const { return m_entries[m_shown[row]]; }
    QString SummaryText() const;
    bool SummaryWarning() const { return m_summary.Warning; }
    QLineEdit* FilterBox() const { return m_filter; }
    QList<QCheckBox*> Chips() const { return m_chips; }
    bool ChipRowVisible() const;
    QListView* View() const { return m_view; }
    // Ticks or unticks one shown row as the user would.
    void SetChecked(int shownRow, bool value);

signals:
    void SelectionChanged();

private:
    friend class LinkListModel;
    bool Passes(const LinkEntry& e) const;
    void BuildKindBar();
    void ApplyFilters();
    void UpdateSummary();

    QList<LinkEntry> m_entries;
    QList<int> m_shown;
    quint32 m_hidden = 0;  // a bit per hidden kind
    Matcher m_matcher;
    QLineEdit* m_filter = nullptr;
    QWidget* m_chipRow = nullptr;
    QList<QCheckBox*> m_chips;
    SummaryRow m_summary;
    CheckListView* m_view = nullptr;
    LinkListModel* m_model = nullptr;
};

} // namespace Tarnfetch
