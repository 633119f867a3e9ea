/*
 * Keeps a Qt list model in step with live download items. SetItems brings in a new membership and
 * order, and RefreshRows then polls the rows for changed state; data answers from the stored
 * snapshots, not from the live items. m_index maps item pointers to row numbers, and SetItems also
 * uses it as the set of items shown so far, so Reindex has to run after m_rows changes shape.
 */
#include "ui/main/DownloadListModel.h"

#include "ui/main/DownloadCard.h"

#include <QSet>

namespace Tarnfetch {

using namespace Core;

DownloadListModel::Row DownloadListModel::Make(const DownloadItemPtr& item)
{
    // Braces evaluate left to right, so the pulse is read before the snapshot. A change landing
    // between the two leaves the older pulse stored, and the next RefreshRows can still notice the
    // difference.
    return Row{item, ItemPulse::Of(*item), ItemSnapshot::Take(*item)};
}

int DownloadListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant DownloadListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    const ItemSnapshot& s = m_rows[index.row()].Snap;
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return DownloadCard::CardName(s);
    return {};
}

bool DownloadListModel::Shows(const QList<DownloadItemPtr>& items) const
{
    if (items.size() != m_rows.size()) return false;
    for (qsizetype i = 0; i < items.size(); ++i)
        if (items[i] != m_rows[i].Item) return false;
    return true;
}

QList<DownloadItemPtr> DownloadListModel::Items() const
{
    QList<DownloadItemPtr> out;
    out.reserve(m_rows.size());
    for (const Row& r : m_rows) out.append(r.Item);
    return out;
}

void DownloadListModel::Reindex()
{
    m_index.clear();
    m_index.reserve(m_rows.size());
    for (int i = 0; i < m_rows.size(); ++i) m_index.insert(m_rows[i].Item.get(), i);
}

DownloadListModel::Change DownloadListModel::SetItems(const QList<DownloadItemPtr>& items)
{
    if (Shows(items)) return Change::None;
    QSet<const DownloadItem*> incoming;
    incoming.reserve(items.size());
    for (const auto& item : items) incoming.insert(item.get());

    // The survivors must keep their order, else a reset is simpler.
    qsizetype j = 0;
    // Rows A B C with items A X C pass: B is skipped as leaving, X as new, and j meets A and C in
    // turn. Items C A fail at once, as j stands on C when A is expected.
    bool ordered = true;
    for (const Row& r : m_rows) {
        if (!incoming.contains(r.Item.get())) continue;
        while (j < items.size() && !m_index.contains(items[j].get())) ++j;
        if (j >= items.size() || items[j] != r.Item) {
            ordered = false;
            break;
        }
        ++j;
    }
    if (!ordered) {
        beginResetModel();
        m_rows.clear();
        m_rows.reserve(items.size());
        for (const auto& item : items) m_rows.append(Make(item));
        // Rebuilt before endResetModel, whose signal may lead listeners straight to RowOf.
        Reindex();
        endResetModel();
        return Change::Reset;
    }

    // Leaving rows, in runs from the end so that indexes stay valid.
    for (int end = int(m_rows.size()) - 1; end >= 0;) {
        if (incoming.contains(m_rows[end].Item.get())) {
            --end;
            continue;
        }
        int start = end;
        while (start > 0 && !incoming.contains(m_rows[start - 1].Item.get())) --start;
        beginRemoveRows({}, start, end);
        m_rows.remove(start, end - start + 1);
        endRemoveRows();
        end = start - 1;
    }
    Reindex();
    // New rows, in runs, where they stand in the new order.
    for (int i = 0; i < items.size();) {
        if (i < m_rows.size() && m_rows[i].Item == items[i]) {
            ++i;
            continue;
        }
        // The run ends before the first item still in m_index, a survivor that already has its
        // row. With rows A C and items A X Y C, i is 1 and last becomes 2, so X and Y go in
        // together.
        int last = i;
        while (last + 1 < items.size() && !m_index.contains(items[last + 1].get())) ++last;
        beginInsertRows({}, i, last);
        // One shift of the rows below for the whole run, not one per new row.
        m_rows.insert(i, last - i + 1, Row{});
        for (int k = i; k <= last; ++k) m_rows[k] = Make(items[k]);
        endInsertRows();
        i = last + 1;
    }
    Reindex();
    return Change::Patched;
}

int DownloadListModel::RefreshRows(bool full)
{
    int changed = 0;
    int runStart = -1;
    // Closes the open run, if there is one, with a single signal. With rows 2 and 3 changed and
    // row 4 not, flush(4) signals 2 to 3.
    auto flush = [&](int endExclusive) {
        if (runStart < 0) return;
        emit dataChanged(index(runStart), index(endExclusive - 1));
        runStart = -1;
    };
    for (int i = 0; i < m_rows.size(); ++i) {
        Row& r = m_rows[i];
        const ItemPulse pulse = ItemPulse::Of(*r.Item);
        bool moved = false;
        if (full || pulse.Running || !(pulse == r.Pulse)) {
            r.Pulse = pulse;
            ItemSnapshot snap = ItemSnapshot::Take(*r.Item);
            if (!(snap == r.Snap)) {
                r.Snap = std::move(snap);
                moved = true;
            }
        }
        if (moved) {
            ++changed;
            if (runStart < 0) runStart = i;
        } else {
            flush(i);
        }
    }
    // A run that reaches the last row has no unchanged row after it to close it.
    flush(int(m_rows.size()));
    return changed;
}

} // namespace Tarnfetch
