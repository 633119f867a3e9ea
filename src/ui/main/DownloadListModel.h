#pragma once

// The shown downloads, in display order, with one snapshot per row. A
// refresh re-reads only rows whose live state moved (or that run) and
// signals only the rows whose snapshot changed; a new membership removes and
// inserts rows, and resets only when the surviving rows change order.

#include "core/engine/DownloadManager.h"
#include "ui/main/ItemSnapshot.h"

#include <QAbstractListModel>
#include <QHash>

namespace Tarnfetch {

class DownloadListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Change { None, Patched, Reset };

    explicit DownloadListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const Core::DownloadItemPtr& ItemAt(int row) const { return m_rows[row].Item; }
    const ItemSnapshot& SnapshotAt(int row) const { return m_rows[row].Snap; }
    // The row of an item, or -1.
    int RowOf(const Core::DownloadItem* item) const { return m_index.value(item, -1); }
    // Whether the shown items are exactly these, in this order.
    bool Shows(const QList<Core::DownloadItemPtr>& items) const;
    QList<Core::DownloadItemPtr> Items() const;

    Change SetItems(const QList<Core::DownloadItemPtr>& items);
    // Re-reads the rows (every row when full) and signals the changed ones;
    // returns how many changed.
    int RefreshRows(bool full);

private:
    struct Row {
        Core::DownloadItemPtr Item;
        ItemPulse Pulse;
        ItemSnapshot Snap;
    };
    static Row Make(const Core::DownloadItemPtr& item);
    void Reindex();

    QList<Row> m_rows;
    QHash<const Core::DownloadItem*, int> m_index;
};

} // namespace Tarnfetch
