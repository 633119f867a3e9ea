/*
 * Shows a torrent's files as a tree with check boxes and sizes, plus progress in full mode,
 * painted by a delegate over a flat list model. SetEntries turns the paths into nodes owned by
 * m_all; UpdateNodes adds up their totals and RebuildVisible flattens the open part into
 * m_visible, whose positions are the model's rows. Nodes point into the caller's entry list, so
 * ticks and priorities are written straight into it, and that list must neither move nor change
 * length meanwhile. A tick goes from the model's setData through SetSelected to Refresh, and then
 * SelectionChanged is emitted.
 */
#include "ui/dialogs/TorrentFileList.h"

#include "core/model/Format.h"
#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/Icons.h"

#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace Tarnfetch {

using Node = TorrentFileList::Node;

namespace {

constexpr int ExpanderWidth = 24;
constexpr int Indent = 18;

struct RowParts {
    QRect Expander, Check, Size, Bar, Percent;
};

// Places the cells from the right edge leftwards, so the check area gets what is left, down to
// zero width. QRect::right() is the last pixel inside, hence the + 1 and - 1. With an inner rect
// from 0 to 399, full mode and depth 1, Percent spans 358 to 399, Bar 270 to 351, Size 184 to 259,
// Expander 18 to 41 and Check 42 to 173.
RowParts Layout(const QRect& itemRect, int depth, bool full)
{
    const QRect r = CheckRowDelegate::Inner(itemRect);
    RowParts parts;
    int right = r.right();
    if (full) {
        const QRect col2(right - 130 + 1, r.top(), 130, r.height());
        parts.Percent = QRect(col2.right() - 42 + 1, col2.top(), 42, col2.height());
        parts.Bar = QRect(col2.left(), col2.center().y() - 2, col2.width() - 42 - 6, 5);
        right = col2.left() - 10 - 1;
    }
    parts.Size = QRect(right - 76 + 1, r.top(), 76, r.height());
    const int left = r.left() + Indent * depth;
    parts.Expander = QRect(left, r.top(), ExpanderWidth, r.height());
    parts.Check = QRect(left + ExpanderWidth, r.top(), std::max(0, parts.Size.left() - 10 - left - ExpanderWidth),
                        r.height());
    return parts;
}

class TorrentRowDelegate : public CheckRowDelegate {
public:
    TorrentRowDelegate(TorrentFileList* list) : CheckRowDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QPainter& p = *painter;
        PaintBackground(p, option);
        // value() gives null for a row past the end, so a stale index paints only the background.
        const Node* node = m_list->Visible().value(index.row());
        if (!node) return;
        const AppTheme::Palette& pal = AppTheme::Current();
        const RowParts parts = Layout(option.rect, node->Depth, m_list->Full());
        p.setRenderHint(QPainter::Antialiasing);
        if (!node->Entry) {
            // The expander: a chevron turned by -90 degrees while collapsed.
            p.save();
            const QPointF c = QRectF(parts.Expander).center();
            p.translate(c);
            if (!node->Expanded) p.rotate(-90);
            Icons::Paint(p, QRectF(-6, -6, 12, 12), Icons::ChevronDown, pal.SubText);
            p.restore();
        }
        QRect check = parts.Check;
        const int box = PaintCheck(p, option, check, node->Checked(), true);
        check.setLeft(check.left() + box + 6);
        // "16,*,Auto" with 7 between: icon, name, priority glyph.
        Icons::Paint(p, QRectF(check.left(), check.center().y() - 7.5, 15, 15),
                     node->Entry ? Icons::KindFile : Icons::Folder, node->Entry ? pal.SubText : AppTheme::Accent);
        check.setLeft(check.left() + 16 + 7);
        const QString glyph = TorrentFileList::Glyph(*node);
        // The glyph takes its room at the right first, so the name is elided to what remains and
        // does not run into it.
        if (!glyph.isEmpty()) {
            p.setFont(Font(11, 600));
            const int w = p.fontMetrics().horizontalAdvance(glyph);
            p.setPen(pal.SubText);
            p.drawText(QRect(check.right() - w + 1, check.top(), w, check.height()), Qt::AlignVCenter, glyph);
            check.setRight(check.right() - w - 7);
        }
        p.setFont(Font(13));
        p.setPen(pal.Text);
        p.drawText(check, Qt::AlignVCenter | Qt::AlignLeft,
                   p.fontMetrics().elidedText(node->Name, Qt::ElideRight, check.width()));
        p.setFont(Font(12));
        p.setPen(pal.SubText);
        p.drawText(parts.Size, Qt::AlignVCenter | Qt::AlignRight, Core::Format::Size(node->Size));
        if (!m_list->Full()) return;
        if (node->Progress >= 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(pal.Track);
            p.drawRoundedRect(parts.Bar, 3, 3);
            // A folder with nothing ticked has progress -1 and does not get here, so the muted
            // fill marks unticked, unfinished files.
            const QColor fill = node->Progress >= 100 ? AppTheme::Success
                                : node->CheckedCount == 0 ? AppTheme::Muted
                                                          : AppTheme::Accent;
            QRectF done(parts.Bar);
            done.setWidth(done.width() * std::clamp(node->Progress, 0.0, 100.0) / 100.0);
            p.setBrush(fill);
            if (done.width() > 0) p.drawRoundedRect(done, 3, 3);
        }
        p.setPen(pal.SubText);
        p.drawText(parts.Percent, Qt::AlignVCenter | Qt::AlignRight, TorrentFileList::PercentText(node->Progress));
    }

protected:
    bool ClickAt(const QPoint& pos, const QRect& itemRect, const QModelIndex& index) override
    {
        Node* node = m_list->Visible().value(index.row());
        if (!node || node->Entry) return false;
        if (!Layout(itemRect, node->Depth, m_list->Full()).Expander.contains(pos)) return false;
        // Deferred: the click must not meet a model reset in mid-event.
        QTimer::singleShot(0, m_list, [list = m_list, node] {
            // SetEntries may have freed the node by now, so the pointer is looked up among the
            // current rows before it is used. With m_list as context, the call is dropped if the
            // list is destroyed first.
            if (list->Visible().contains(node)) list->ToggleExpanded(node);
        });
        return true;
    }

private:
    TorrentFileList* m_list;
};

} // namespace

class TorrentFileListModel : public CheckListModel {
public:
    explicit TorrentFileListModel(TorrentFileList* list) : CheckListModel(list), m_list(list) {}
    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_list->Visible().size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const Node* node = index.isValid() ? m_list->Visible().value(index.row()) : nullptr;
        if (!node) return {};
        switch (role) {
        case Qt::DisplayRole: return node->Name;
        case Qt::ToolTipRole: return node->Key;
        case Qt::CheckStateRole: return node->Checked();
        default: return {};
        }
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        Node* node = index.isValid() ? m_list->Visible().value(index.row()) : nullptr;
        if (role != Qt::CheckStateRole || !node) return false;
        // Ticking a folder ticks the files below it and can change the folders above, so Refresh
        // renews all rows and not just this index. A value other than Qt::Checked unticks.
        m_list->SetSelected(node, value.toInt() == Qt::Checked);
        m_list->Refresh();
        emit m_list->SelectionChanged();
        return true;
    }

private:
    TorrentFileList* m_list;
};

// Marks only ticked files whose priority is not 2, the menu's normal: 8 and up gives two up
// arrows, 4 to 7 one, and 1 a down arrow. A 3 falls through to no mark.
QString TorrentFileList::Glyph(const Node& node)
{
    if (!node.Entry || !node.Entry->Selected || node.Entry->Priority == 2) return {};
    const int p = node.Entry->Priority;
    if (p >= 8) return QStringLiteral("▲▲");
    if (p >= 4) return QStringLiteral("▲");
    if (p == 1) return QStringLiteral("▼");
    return {};
}

// Negative means unknown and gives no text. The decimal is dropped at 0 and from 100 up: 0 gives
// "0%", while 42.5 keeps its digit.
QString TorrentFileList::PercentText(double progress)
{
    if (progress < 0) return {};
    if (progress == 0 || progress >= 100) return L::Locale().toString(progress, 'f', 0) + u'%';
    return L::Locale().toString(progress, 'f', 1) + u'%';
}

TorrentFileList::TorrentFileList(bool full, QWidget* parent) : QWidget(parent), m_full(full), m_entries(&m_none)
{
    auto* dock = new QVBoxLayout(this);
    dock->setContentsMargins(0, 0, 0, 0);
    dock->setSpacing(0);
    m_summary = SummaryRow::Make({});
    dock->addWidget(m_summary.Row);
    m_view = new CheckListView;
    m_model = new TorrentFileListModel(this);
    m_view->setModel(m_model);
    m_view->setItemDelegate(new TorrentRowDelegate(this));
    // Key presses reach the view itself and not its viewport, so the filter for Left and Right is
    // installed here.
    m_view->installEventFilter(this);
    if (m_full) {
        m_view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(m_view, &QWidget::customContextMenuRequested, this,
                [this](const QPoint& pos) { ShowPriorityMenu(m_view->viewport()->mapToGlobal(pos)); });
    }
    dock->addWidget(m_view, 1);
    connect(m_summary.All, &QAbstractButton::clicked, this, [this] { SetAll(true); });
    connect(m_summary.None, &QAbstractButton::clicked, this, [this] { SetAll(false); });
    UpdateSummary();
}

TorrentFileList::~TorrentFileList() = default;

void TorrentFileList::SetEntries(QList<TorrentFileEntry>* entries)
{
    // A null list becomes the empty m_none, so m_entries can be dereferenced without a test.
    m_entries = entries ? entries : &m_none;
    m_top.clear();
    // From here until RebuildVisible the old rows in m_visible point at freed nodes, so nothing in
    // between may paint or read them.
    m_all.clear();
    QHash<QString, Node*> folders;
    // m_all owns the node, while the parent's Children or m_top holds a plain pointer. Parents are
    // added before their children, an order UpdateNodes relies on.
    auto add = [&](std::unique_ptr<Node> node) {
        Node* raw = node.get();
        (raw->Parent ? raw->Parent->Children : m_top).append(raw);
        m_all.push_back(std::move(node));
        return raw;
    };
    for (TorrentFileEntry& entry : *m_entries) {
        // Both kinds of slash split and empty parts vanish, so "show/s1/a.mkv" and "show\s1\b.mkv"
        // share the folders "show" at depth 0 and "show/s1" at depth 1; both files get depth 2.
        QStringList parts = entry.Path.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
        Node* parent = nullptr;
        QString key;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            key = i == 0 ? parts[i] : key + u'/' + parts[i];
            Node*& folder = folders[key];
            if (!folder) {
                auto n = std::make_unique<Node>();
                n->Name = parts[i];
                n->Key = key;
                n->Parent = parent;
                n->Depth = int(i);
                folder = add(std::move(n));
            }
            parent = folder;
        }
        auto file = std::make_unique<Node>();
        // A path without parts, such as a lone slash, keeps its whole text as the name and lands
        // at depth 0.
        file->Name = parts.isEmpty() ? entry.Path : parts.last();
        file->Key = entry.Path;
        file->Entry = &entry;
        file->Parent = parent;
        file->Depth = std::max<int>(0, int(parts.size()) - 1);
        add(std::move(file));
    }
    // Folders come before files, then names in order without regard to case. Sorting rearranges
    // only the pointer lists, so m_all keeps its creation order.
    const auto order = [](const Node* a, const Node* b) {
        if (!a->Entry != !b->Entry) return !a->Entry;
        return a->Name.compare(b->Name, Qt::CaseInsensitive) < 0;
    };
    std::sort(m_top.begin(), m_top.end(), order);
    for (auto& n : m_all) std::sort(n->Children.begin(), n->Children.end(), order);
    UpdateNodes();
    RebuildVisible();
    UpdateSummary();
}

void TorrentFileList::UpdateNodes()
{
    // Creation order puts every folder before what it holds: one backward pass.
    for (auto it = m_all.rbegin(); it != m_all.rend(); ++it) {
        Node& n = **it;
        if (n.Entry) {
            n.FileCount = 1;
            n.CheckedCount = n.Entry->Selected ? 1 : 0;
            n.Size = n.Entry->Length;
            n.Progress = n.Entry->Progress;
            // An empty file weighs 1, so a folder whose ticked files are all empty still has a
            // divisor above zero.
            n.Weight = double(std::max<qint64>(n.Entry->Length, 1));
            n.WantedWeight = n.Entry->Selected ? n.Weight : 0;
            continue;
        }
        n.FileCount = n.CheckedCount = 0;
        n.Size = 0;
        n.Weight = n.WantedWeight = 0;
        double weighted = 0;
        bool unknown = false;
        // A folder's progress is that of the files to download in it: an
        // unticked file is never fetched and would hold the average down.
        for (const Node* c : n.Children) {
            n.FileCount += c->FileCount;
            n.CheckedCount += c->CheckedCount;
            n.Size += c->Size;
            n.Weight += c->Weight;
            n.WantedWeight += c->WantedWeight;
            // Must come before the test for unknown: a folder with nothing ticked has progress -1
            // and would make its parent unknown too.
            if (c->CheckedCount == 0) continue;
            if (c->Progress < 0) unknown = true;
            weighted += c->Progress * c->WantedWeight;
        }
        // Ticked files of 300 bytes at 50 and 100 bytes at 100, beside an unticked one of 600,
        // give (15000 + 10000) / 400 = 62.5. With nothing ticked the divisor would be 0, so the
        // result is -1.
        n.Progress = unknown || n.CheckedCount == 0 ? -1 : weighted / n.WantedWeight;
    }
}

void TorrentFileList::RebuildVisible()
{
    // Read before the rows change, because it is found by row number. After SetEntries it may name
    // a freed node, so it is only compared and not dereferenced.
    Node* selected = SelectedNode();
    m_visible.clear();
    // Depth first, without recursion.
    QList<Node*> stack(m_top.rbegin(), m_top.rend());
    while (!stack.isEmpty()) {
        Node* n = stack.takeLast();
        m_visible.append(n);
        // Children are pushed in reverse so that the first is popped first: with A open over a and
        // b, and B after A, the rows come out as A, a, b, B.
        if (!n->Entry && n->Expanded)
            for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.append(*it);
    }
    m_model->Reset();
    if (selected && m_visible.contains(selected)) SelectNode(selected);
}

Node* TorrentFileList::SelectedNode() const
{
    // A view can have a current index that is not selected; that counts as no selection here.
    const QModelIndex current = m_view->selectionModel() ? m_view->currentIndex() : QModelIndex();
    if (!current.isValid() || !m_view->selectionModel()->isSelected(current)) return nullptr;
    return m_visible.value(current.row());
}

void TorrentFileList::SelectNode(Node* node)
{
    const int row = int(m_visible.indexOf(node));
    if (row < 0) return;
    m_view->setCurrentIndex(m_model->index(row));
}

void TorrentFileList::FocusNode(Node* node)
{
    SelectNode(node);
    const int row = int(m_visible.indexOf(node));
    if (row >= 0) m_view->scrollTo(m_model->index(row));
    m_view->setFocus(Qt::OtherFocusReason);
}

void TorrentFileList::ToggleExpanded(Node* folder)
{
    if (!folder || folder->Entry) return;
    folder->Expanded = !folder->Expanded;
    // RebuildVisible restores the selected node, so the folder is selected first; a selected row
    // inside a closing folder would have no row to return to.
    SelectNode(folder);
    RebuildVisible();
    FocusNode(folder);
}

bool TorrentFileList::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        Node* n = SelectedNode();
        if (n && key->modifiers() == Qt::NoModifier) {
            if (key->key() == Qt::Key_Left) {
                // Left closes an open folder, else moves to the parent. On a top-level row with
                // nothing to close, false lets the view handle the key.
                if (!n->Entry && n->Expanded) ToggleExpanded(n);
                else if (n->Parent) FocusNode(n->Parent);
                else return false;
                return true;
            }
            if (key->key() == Qt::Key_Right && !n->Entry) {
                if (!n->Expanded) ToggleExpanded(n);
                else if (!n->Children.isEmpty()) FocusNode(n->Children.first());
                return true;
            }
            if (key->key() == Qt::Key_Right) return true;  // a file: nothing
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Walks Children and not m_visible, so files in closed folders are included. The node must not be
// null.
QList<Node*> TorrentFileList::FilesUnder(Node* node) const
{
    QList<Node*> out;
    QList<Node*> stack{node};
    while (!stack.isEmpty()) {
        Node* n = stack.takeLast();
        if (n->Entry) out.append(n);
        for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.append(*it);
    }
    return out;
}

// Changes the entries only; the caller has to call Refresh and emit SelectionChanged.
void TorrentFileList::SetSelected(Node* node, bool value)
{
    for (Node* f : FilesUnder(node)) f->Entry->Selected = value;
}

// For changed values, not changed rows: the nodes are recomputed before the model announces them,
// and m_visible stays as it is, so open folders stay open.
void TorrentFileList::Refresh()
{
    UpdateNodes();
    m_model->ChangedAll();
    UpdateSummary();
}

// Goes over the entries and not the rows, so closed folders are covered. SelectionChanged is
// emitted even if no tick changed.
void TorrentFileList::SetAll(bool value)
{
    for (TorrentFileEntry& e : *m_entries) e.Selected = value;
    Refresh();
    emit SelectionChanged();
}

// A value of 0 unticks the files and puts their priority back to 2, so a later tick starts at
// normal; another value also ticks them. PriorityChanged goes out per file, even for an unchanged
// priority, but SelectionChanged only once and only if a tick flipped. Setting 4 on a folder with
// one ticked and one unticked file gives two PriorityChanged and one SelectionChanged.
void TorrentFileList::ApplyPriorityToSelected(int value)
{
    Node* node = SelectedNode();
    if (!node) return;
    const QList<Node*> files = FilesUnder(node);
    if (files.isEmpty()) return;
    bool changed = false;
    for (Node* f : files) {
        TorrentFileEntry* e = f->Entry;
        if (value != 0) {
            changed |= !e->Selected;
            e->Selected = true;
            e->Priority = value;
            // Emitted before Refresh, so a slot sees this entry updated but the node totals still
            // old. It must not call SetEntries, which would free the nodes in files.
            emit PriorityChanged(e, value);
        } else {
            changed |= e->Selected;
            e->Selected = false;
            e->Priority = 2;
        }
    }
    Refresh();
    if (changed) emit SelectionChanged();
}

void TorrentFileList::ShowPriorityMenu(const QPoint& globalPos)
{
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const std::pair<const char*, int> items[] = {{"Priority: Highest", 8}, {"Priority: High", 4},
                                                 {"Priority: Normal", 2},  {"Priority: Low", 1}};
    for (const auto& [label, value] : items)
        menu->addAction(L::T(QString::fromLatin1(label)), this, [this, value = value] { ApplyPriorityToSelected(value); });
    menu->addSeparator();
    menu->addAction(L::T("Do not download"), this, [this] { ApplyPriorityToSelected(0); });
    // popup() returns at once, so the menu lives on the heap and deletes itself on closing. An
    // action applies to the row selected at the moment it is chosen.
    menu->popup(globalPos);
}

void TorrentFileList::UpdateSummary()
{
    qsizetype n = 0;
    qint64 selected = 0, total = 0;
    // Counts from the entries, so it also works in the constructor, before there are nodes.
    for (const TorrentFileEntry& e : *m_entries) {
        total += e.Length;
        if (!e.Selected) continue;
        ++n;
        selected += e.Length;
    }
    // An empty list is no warning; only a list that has files but none ticked is.
    const bool warning = n == 0 && !m_entries->isEmpty();
    m_summary.Set(warning ? L::T("Select at least one file.")
                          : L::Plural(m_entries->size(), "{0} of {1} file selected · {2}",
                                      "{0} of {1} files selected · {2}", L::Number(n), L::Number(m_entries->size()),
                                      Core::Format::Size(selected) + QStringLiteral(" / ") + Core::Format::Size(total)),
                  warning);
}

QString TorrentFileList::SummaryText() const { return m_summary.Line->text(); }

} // namespace Tarnfetch
