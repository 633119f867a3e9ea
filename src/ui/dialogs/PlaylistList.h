#pragma once

// The videos of a playlist or channel as a check list: number, title and
// duration per row, unavailable videos greyed out and not selectable, and a
// summary with the selected count and length. UI thread only.

#include "core/media/MediaTools.h"
#include "ui/dialogs/CheckListParts.h"

#include <QList>
#include <QWidget>

namespace Tarnfetch {

class PlaylistListModel;

class PlaylistList : public QWidget {
    Q_OBJECT
public:
    // "m:ss", or "h:mm:ss" from an hour on; empty for 0 and below.
    static QString Length(double seconds);

    explicit PlaylistList(QWidget* parent = nullptr);

    void Clear();
    void Add(const QList<Core::PlaylistEntry>& entries);
    void SetLoading(bool loading);
    bool Loading() const { return m_loading; }
    // Shows every row's tick again after code changed the entries.
    void Refresh();
    void ScrollToFirstSelected();
    void SetAll(bool value);
    QList<Core::PlaylistEntry>& Entries() { return m_rows; }
    const QList<Core::PlaylistEntry>& Entries() const { return m_rows; }

    QString SummaryText() const;
    bool SummaryWarning() const { return m_summary.Warning; }
    QListView* View() const { return m_view; }
    // Ticks or unticks a row as the user would (unavailable rows refuse).
    void SetChecked(int row, bool value);

private:
    void UpdateSummary();

    QList<Core::PlaylistEntry> m_rows;
    bool m_loading = false;
    SummaryRow m_summary;
    CheckListView* m_view = nullptr;
    PlaylistListModel* m_model = nullptr;
};

} // namespace Tarnfetch
