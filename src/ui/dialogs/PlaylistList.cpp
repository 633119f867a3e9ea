/*
 * Shows a list of PlaylistEntry values that the list widget itself owns; the model and the
 * delegate keep no copy and read Entries() on each call. A tick in the view goes through setData
 * to SetChecked, which changes the entry, tells the model and recounts the summary. Code that
 * edits the entries directly must call Refresh afterwards, or the view and the summary keep
 * showing the old state.
 */
#include "ui/dialogs/PlaylistList.h"

#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace Tarnfetch {

using Core::PlaylistEntry;

namespace {

class PlaylistRowDelegate : public CheckRowDelegate {
public:
    using CheckRowDelegate::CheckRowDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QPainter& p = *painter;
        PaintBackground(p, option);
        // Works only because the model is created with the list as its parent; a proxy model
        // between them would break the cast.
        const auto* list = static_cast<const PlaylistList*>(index.model()->parent());
        const PlaylistEntry& e = list->Entries()[index.row()];
        const AppTheme::Palette& pal = AppTheme::Current();
        const QRect r = Inner(option.rect);
        // "*,64" with 10 between: the check box with number and title, then the duration.
        const QRect lengthRect(r.right() - 64 + 1, r.top(), 64, r.height());
        // 74 is the duration column plus the gap. In a row 400 pixels wide starting at 0, the left
        // part covers 0 to 325 and the duration starts at 336.
        QRect left(r.left(), r.top(), r.width() - 74, r.height());
        const int box = PaintCheck(p, option, left, e.Selected ? Qt::Checked : Qt::Unchecked, !e.Unavailable);
        left.setLeft(left.left() + box + 6);
        p.setFont(Font(12));
        p.setPen(pal.SubText);
        const QString number = QString::number(e.Index) + u'.';
        // At least 30 pixels, so that titles start at the same place for short numbers; a wider
        // number pushes its own title right instead of being cut.
        const int numberWidth = std::max(30, p.fontMetrics().horizontalAdvance(number));
        p.drawText(QRect(left.left(), left.top(), numberWidth, left.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   number);
        left.setLeft(left.left() + numberWidth + 4);
        p.setFont(Font(13));
        p.setPen(e.Unavailable ? pal.SubText : pal.Text);
        p.drawText(left, Qt::AlignVCenter | Qt::AlignLeft,
                   p.fontMetrics().elidedText(e.Title, Qt::ElideRight, left.width()));
        p.setFont(Font(12));
        p.setPen(pal.SubText);
        p.drawText(lengthRect, Qt::AlignVCenter | Qt::AlignRight, PlaylistList::Length(e.Duration));
    }
};

} // namespace

class PlaylistListModel : public CheckListModel {
public:
    explicit PlaylistListModel(PlaylistList* list) : CheckListModel(list), m_list(list) {}
    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_list->Entries().size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_list->Entries().size()) return {};
        const PlaylistEntry& e = m_list->Entries()[index.row()];
        switch (role) {
        case Qt::DisplayRole: return e.Title;
        case Qt::ToolTipRole:
            return e.Title + u'\n' + (e.Unavailable ? L::T("This video is not available.") : e.Url);
        case Qt::CheckStateRole: return e.Selected ? Qt::Checked : Qt::Unchecked;
        default: return {};
        }
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid()) return Qt::NoItemFlags;
        Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
        // Without the enabled flag the view neither ticks nor selects the row, which matches the
        // refusal in SetChecked.
        if (!m_list->Entries()[index.row()].Unavailable) f |= Qt::ItemIsEnabled;
        return f;
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (role != Qt::CheckStateRole || !index.isValid()) return false;
        m_list->SetChecked(index.row(), value.toInt() == Qt::Checked);
        return true;
    }
    void Appended(int first, int last)
    {
        beginInsertRows({}, first, last);
        endInsertRows();
    }

private:
    PlaylistList* m_list;
};

QString PlaylistList::Length(double seconds)
{
    // Written as a negation so that NaN, for which the comparison is false, gives an empty text
    // too. For 3725.9 seconds the floor is 3725, which splits into 1, 62 % 60 = 2 and 5, so the
    // text is 1:02:05.
    if (!(seconds > 0)) return {};
    const qint64 s = qint64(std::floor(seconds));
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (s >= 3600) return QString::number(s / 3600) + u':' + two(s / 60 % 60) + u':' + two(s % 60);
    return QString::number(s / 60) + u':' + two(s % 60);
}

PlaylistList::PlaylistList(QWidget* parent) : QWidget(parent)
{
    auto* dock = new QVBoxLayout(this);
    dock->setContentsMargins(0, 0, 0, 0);
    dock->setSpacing(0);
    m_summary = SummaryRow::Make({});
    dock->addWidget(m_summary.Row);
    m_view = new CheckListView;
    m_model = new PlaylistListModel(this);
    m_view->setModel(m_model);
    m_view->setItemDelegate(new PlaylistRowDelegate(m_view));
    dock->addWidget(m_view, 1);
    connect(m_summary.All, &QAbstractButton::clicked, this, [this] { SetAll(true); });
    connect(m_summary.None, &QAbstractButton::clicked, this, [this] { SetAll(false); });
    UpdateSummary();
}

void PlaylistList::Clear()
{
    m_rows.clear();
    m_model->Reset();
    UpdateSummary();
}

void PlaylistList::Add(const QList<PlaylistEntry>& entries)
{
    // An empty batch would give the model a last row below the first, which beginInsertRows does
    // not allow. With 50 rows present, a batch of 20 is announced as rows 50 to 69.
    if (entries.isEmpty()) return UpdateSummary();
    const int first = int(m_rows.size());
    m_rows.append(entries);
    m_model->Appended(first, int(m_rows.size()) - 1);
    UpdateSummary();
}

void PlaylistList::SetLoading(bool loading)
{
    m_loading = loading;
    UpdateSummary();
}

void PlaylistList::Refresh()
{
    m_model->ChangedAll();
    UpdateSummary();
}

void PlaylistList::ScrollToFirstSelected()
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (!m_rows[i].Selected) continue;
        m_view->scrollTo(m_model->index(i), QAbstractItemView::PositionAtTop);
        return;
    }
}

void PlaylistList::SetAll(bool value)
{
    // Unavailable entries end up unticked for either value, so "Select all" does not count them.
    for (PlaylistEntry& e : m_rows) e.Selected = value && !e.Unavailable;
    Refresh();
}

void PlaylistList::SetChecked(int row, bool value)
{
    if (row < 0 || row >= m_rows.size() || m_rows[row].Unavailable) return;
    m_rows[row].Selected = value;
    m_model->Changed(row);
    UpdateSummary();
}

void PlaylistList::UpdateSummary()
{
    qsizetype count = 0;
    double length = 0;
    for (const PlaylistEntry& e : m_rows) {
        if (!e.Selected) continue;
        ++count;
        length += e.Duration;
    }
    // No warning while rows are still arriving or before there are any, since there may be nothing
    // to select yet.
    const bool warning = count == 0 && !m_rows.isEmpty() && !m_loading;
    QString text;
    if (warning) {
        text = L::T("Select at least one video.");
    } else {
        // The total picks the wording, not the ticked count: 1 of 12 takes the plural form.
        text = L::Plural(m_rows.size(), "{0} of {1} video selected", "{0} of {1} videos selected", L::Number(count),
                         L::Number(m_rows.size()));
        // Length is empty when the total is zero, and then no separator is added.
        if (const QString len = Length(length); !len.isEmpty()) text += QStringLiteral(" · ") + len;
        if (m_loading) text += QStringLiteral("  ·  ") + L::T("still reading...");
    }
    m_summary.Set(text, warning);
}

QString PlaylistList::SummaryText() const { return m_summary.Line->text(); }

} // namespace Tarnfetch
