#pragma once

// A torrent's files as a folder tree with a check box on every row. Compact
// (the add dialog: tick files before adding) or full (the details window:
// per-file progress and a priority menu). Rows are painted; only the rows on
// screen cost anything. The entries are the owner's: the control writes
// Selected and Priority into them. UI thread only.

#include "ui/dialogs/CheckListParts.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <memory>

namespace Tarnfetch {

// The priority values of a torrent's file.
enum class FilePriority { DoNotDownload = 0, Low = 1, Normal = 2, High = 4, Highest = 8 };

struct TorrentFileEntry {
    QString Path;
    qint64 Length = 0;
    double Progress = -1;
    int Priority = 2;
    bool Selected = true;
};

class TorrentFileListModel;

class TorrentFileList : public QWidget {
    Q_OBJECT
public:
    struct Node {
        QString Name;
        QString Key;
        TorrentFileEntry* Entry = nullptr;  // none for a folder
        Node* Parent = nullptr;
        QList<Node*> Children;
        qint64 Size = 0;
        double Progress = -1;
        double Weight = 0;
        double WantedWeight = 0;  // the weight of the ticked files alone
        int Depth = 0;
        int FileCount = 0;
        int CheckedCount = 0;
        bool Expanded = true;
        Qt::CheckState Checked() const
        {
            return CheckedCount == FileCount ? Qt::Checked : CheckedCount == 0 ? Qt::Unchecked : Qt::PartiallyChecked;
        }
    };

    explicit TorrentFileList(bool full, QWidget* parent = nullptr);
    ~TorrentFileList() override;

    // The owner keeps the list alive while it is shown.
    void SetEntries(QList<TorrentFileEntry>* entries);
    void Refresh();
    void SetAll(bool value);
    void ToggleExpanded(Node* folder);
    // Sets Selected of every file at or under the node, as a click on its box.
    void SetSelected(Node* node, bool value);
    void ApplyPriorityToSelected(int value);

    bool Full() const { return m_full; }
    const QList<Node*>& Visible() const { return m_visible; }
    const QList<Node*>& TopLevel() const { return m_top; }
    QString SummaryText() const;
    bool SummaryWarning() const { return m_summary.Warning; }
    QListView* View() const { return m_view; }
    Node* SelectedNode() const;
    void SelectNode(Node* node);
    // The priority glyph of a node: "▲▲", "▲", "▼" or nothing.
    static QString Glyph(const Node& node);
    // The percent text of a progress: "", "0%", "45.3%", "100%".
    static QString PercentText(double progress);

signals:
    void SelectionChanged();
    void PriorityChanged(TorrentFileEntry* entry, int priority);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void UpdateNodes();
    void RebuildVisible();
    void UpdateSummary();
    void FocusNode(Node* node);
    void ShowPriorityMenu(const QPoint& globalPos);
    QList<Node*> FilesUnder(Node* node) const;

    bool m_full;
    QList<TorrentFileEntry>* m_entries = nullptr;
    QList<TorrentFileEntry> m_none;
    std::vector<std::unique_ptr<Node>> m_all;
    QList<Node*> m_top;
    QList<Node*> m_visible;
    SummaryRow m_summary;
    CheckListView* m_view = nullptr;
    TorrentFileListModel* m_model = nullptr;
};

} // namespace Tarnfetch
