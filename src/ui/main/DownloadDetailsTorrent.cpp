// The details window's torrent part: pieces, files with choice and
// priorities, trackers, peers and options. Live state comes from the torrent
// service's DetailsAsync, one fetch at a time; the UI thread never queries the
// engine itself.

#include "core/model/Format.h"
#include "core/model/L.h"
#include "core/engine/DownloadManager.h"
#include "core/torrent/TorrentMeta.h"
#include "core/torrent/TorrentFront.h"
#include "ui/common/AppTheme.h"
#include "ui/common/DesktopService.h"
#include "ui/common/FlatButton.h"
#include "ui/common/Icons.h"
#include "ui/common/TextLabel.h"
#include "ui/common/UiErrors.h"
#include "ui/main/DownloadDetailsWindow.h"
#include "ui/main/SegmentMap.h"

#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <set>

namespace Tarnfetch {

using namespace Core;

namespace {

// Makes a flat list whose first column takes the spare width. It has no parent, so the caller has
// to put it into a layout. There are no expand arrows, so the caller expands rows that have
// children.
QTreeWidget* PlainList(const QStringList& headers)
{
    auto* list = new QTreeWidget;
    list->setColumnCount(int(headers.size()));
    list->setHeaderLabels(headers);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setFrameShape(QFrame::NoFrame);
    list->setTextElideMode(Qt::ElideRight);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    return list;
}

} // namespace

// Builds the tabs and returns their frame, without a parent, for the caller to place. The tab
// order matters: WantedParts and ApplyDetails know Trackers as index 1 and Peers as index 2, so a
// tab put before them would fetch and fill the wrong part.
QWidget* DownloadDetailsWindow::BuildTorrentPart()
{
    Tabs = new QTabWidget;
    QFont tabFont = Tabs->font();
    tabFont.setPixelSize(13);
    Tabs->setFont(tabFont);

    // Files.
    auto* files = new QWidget;
    auto* fl = new QVBoxLayout(files);
    fl->setContentsMargins(0, 8, 0, 0);
    fl->setSpacing(10);
    auto* piecesTitle = new QHBoxLayout;
    piecesTitle->addWidget(new IconWidget(Icons::Segments, 15, AppTheme::Accent));
    auto* pt = new QLabel(L::T("Pieces"));
    AppTheme::SetFg(pt, "Text");
    piecesTitle->addWidget(pt, 1);
    fl->addLayout(piecesTitle);
    PiecesMap = new SegmentMap(18);
    fl->addWidget(PiecesMap);
    auto* filesTitle = new QHBoxLayout;
    filesTitle->addWidget(new IconWidget(Icons::List, 15, AppTheme::Accent));
    auto* ft = new QLabel(L::T("Files in the torrent"));
    AppTheme::SetFg(ft, "Text");
    filesTitle->addWidget(ft, 1);
    fl->addSpacing(8);
    fl->addLayout(filesTitle);
    FilesHint = MakeLabel(L::T("The file list shows up once the metadata has been fetched from peers (the download must be running)."), 12, 400, "SubText");
    FilesHint->setWordWrap(true);
    fl->addWidget(FilesHint);
    FileList = new TorrentFileList(true);
    // The list gets the address of Files, not a copy, so RebuildFiles announces it again after
    // refilling.
    FileList->SetEntries(&Files);
    fl->addWidget(FileList, 1);
    connect(FileList, &TorrentFileList::SelectionChanged, this, [this] { UiErrors::Guard([&] { OnFilesChanged(); }); });
    connect(FileList, &TorrentFileList::PriorityChanged, this, [this](TorrentFileEntry* entry, int priority) {
        UiErrors::Guard([&] {
            // The signal brings a pointer into Files; subtracting the start gives the index, so
            // the third entry gives 2. A pointer from before a rebuild must not be used, as
            // refilling can move the entries.
            const qsizetype i = entry - Files.data();
            if (i >= 0 && i < Files.size()) OnFilePriorityChanged(int(i), priority);
        });
    });
    Tabs->addTab(files, L::T("Files"));

    // Trackers.
    auto* trackers = new QWidget;
    auto* tl = new QVBoxLayout(trackers);
    tl->setContentsMargins(0, 8, 0, 0);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    TrackerBox = new QLineEdit;
    TrackerBox->setPlaceholderText(QStringLiteral("udp://tracker.opentrackr.org:1337/announce"));
    auto* add = (new FlatButton(FlatButton::Look::Ghost))->SetIcon(Icons::Add, 15)->SetLabel(L::T("Add tracker"));
    auto* announce =
        (new FlatButton(FlatButton::Look::Ghost))->SetIcon(Icons::Refresh, 15)->SetLabel(L::T("Force reannounce"));
    row->addWidget(TrackerBox, 1);
    row->addWidget(add);
    row->addWidget(announce);
    tl->addLayout(row);
    tl->addSpacing(8);
    TrackerList = PlainList({L::T("Tracker"), L::T("Status")});
    TrackerList->header()->resizeSection(1, 110);
    tl->addWidget(TrackerList, 1);
    connect(add, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(AddTrackerAsync()); });
    connect(announce, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(ReannounceAsync()); });
    Tabs->addTab(trackers, L::T("Trackers"));

    // Peers.
    auto* peers = new QWidget;
    auto* pl = new QVBoxLayout(peers);
    pl->setContentsMargins(0, 8, 0, 0);
    PeersSummary = MakeLabel(QString(), 12, 400, "SubText");
    pl->addWidget(PeersSummary);
    PeerList = PlainList({L::T("Address"), L::T("Client"), L::T("Progress"), QStringLiteral("↓"), QStringLiteral("↑")});
    PeerList->header()->setSectionResizeMode(0, QHeaderView::Interactive);
    PeerList->header()->resizeSection(0, 180);
    PeerList->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    PeerList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(PeerList, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        UiErrors::Guard([&] {
            QTreeWidgetItem* row = PeerList->itemAt(pos);
            const QString host = row ? row->data(0, Qt::UserRole).toString() : QString();
            if (host.isEmpty()) return;
            // popup returns at once, so the menu lives on the heap and deletes itself when closed.
            // The action holds its own copy of host, because a refresh can delete the row while
            // the menu is open.
            auto* menu = new QMenu(this);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            connect(menu->addAction(L::T("Copy IP")), &QAction::triggered, this, [this, host] {
                if (m_desktop) m_desktop->SetClipboardText(host);
            });
            menu->popup(PeerList->viewport()->mapToGlobal(pos));
        });
    });
    pl->addWidget(PeerList, 1);
    Tabs->addTab(peers, L::T("Peers"));

    // Options.
    const DetailsSnapshot s = DetailsSnapshot::Take(*m_item);
    auto* options = new QWidget;
    auto* ol = new QVBoxLayout(options);
    ol->setContentsMargins(0, 12, 0, 0);
    ol->setSpacing(14);
    Sequential = new QCheckBox(L::T("Sequential download (download pieces in order for media preview)"));
    Sequential->setChecked(s.Item.SequentialDownload);
    ol->addWidget(Sequential);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(0, 1);
    auto limitBox = [](qint32 value) {
        auto* box = new QSpinBox;
        // The range comes before the value, since a spin box starts with 0 to 99 and would cut a
        // stored 500 to 99.
        box->setRange(0, 10'000'000);
        box->setSingleStep(64);
        box->setValue(value);
        box->setFixedWidth(160);
        return box;
    };
    DownLimit = limitBox(s.MaxDownloadKBps);
    UpLimit = limitBox(s.MaxUploadKBps);
    auto* dl = new QLabel(L::T("Max download rate (KB/s, 0 = global)"));
    auto* ul = new QLabel(L::T("Max upload rate (KB/s, 0 = global)"));
    AppTheme::SetFg(dl, "Text");
    AppTheme::SetFg(ul, "Text");
    grid->addWidget(dl, 0, 0);
    grid->addWidget(DownLimit, 0, 1);
    grid->addWidget(ul, 1, 0);
    grid->addWidget(UpLimit, 1, 1);
    ol->addLayout(grid);
    auto* apply = (new FlatButton(FlatButton::Look::Accent))->SetLabel(L::T("Apply limits"))->SetPadding({14, 7, 14, 7});
    ol->addWidget(apply, 0, Qt::AlignLeft);
    ol->addStretch();
    connect(Sequential, &QCheckBox::toggled, this, [this](bool on) {
        UiErrors::Guard([&] {
            // ToggleSequentialAsync is given no target state, so it is called only when box and
            // record differ. Connecting after setChecked above keeps the starting value from
            // getting here.
            if (on == m_item->Record.SequentialDownload) return;
            UiErrors::Spawn(m_manager.ToggleSequentialAsync(m_item));
        });
    });
    connect(apply, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(ApplyLimitsAsync()); });
    Tabs->addTab(options, L::T("Options"));
    // Refreshing at once lets a newly shown tab ask for its data without waiting for the next
    // tick. Connected last, because adding the first tab changes the current index and would call
    // Refresh on a half-built part.
    connect(Tabs, &QTabWidget::currentChanged, this, [this] { UiErrors::Guard([&] { Refresh(); }); });

    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("detailsCard"));
    AppTheme::SetBg(card, "Surface");
    card->setStyleSheet(QStringLiteral("#detailsCard{border:1px solid palette(mid);border-radius:12px;}"));
    auto* cl = new QVBoxLayout(card);
    cl->setContentsMargins(16, 14, 16, 14);
    cl->addWidget(Tabs);
    return card;
}

// Builds the bit mask of what a fetch asks for. Pieces and files are always in it; trackers and
// peers join while their tab is in front, so the Peers tab gives pieces, files and peers.
int DownloadDetailsWindow::WantedParts() const
{
    int parts = TorrentDetails::PiecePart | TorrentDetails::FilePart;
    if (Tabs && Tabs->currentIndex() == 1) parts |= TorrentDetails::TrackerPart;
    if (Tabs && Tabs->currentIndex() == 2) parts |= TorrentDetails::PeerPart;
    return parts;
}

namespace {

int g_fetches = 0;

// Counts a fetch from its start until its coroutine ends, window or not.
struct CountedFetch {
    CountedFetch() { ++g_fetches; }
    ~CountedFetch() { --g_fetches; }
    // A copy would count down a second time without having counted up.
    CountedFetch(const CountedFetch&) = delete;
    CountedFetch& operator=(const CountedFetch&) = delete;
};

} // namespace

int DownloadDetailsWindow::FetchesRunning() { return g_fetches; }

// Fetches the wanted parts into Details and applies them. m_fetching is set before the wait, so a
// second call meanwhile returns at once. The window can be destroyed during the wait, so self is
// checked before a member is touched again.
QCoro::Task<> DownloadDetailsWindow::FetchAsync()
{
    if (m_fetching) co_return;
    const CountedFetch counted;
    m_fetching = true;
    QPointer<DownloadDetailsWindow> self(this);
    TorrentDetails d;
    try {
        d = co_await TorrentFront::TorrentDetailsAsync(m_manager, m_item, WantedParts());
    } catch (...) {
        // Engine errors leave what is shown.
        if (self) m_fetching = false;
        co_return;
    }
    if (!self) co_return;
    // Left set, this flag would block all later fetches, so the error path above clears it too.
    m_fetching = false;
    Details = std::move(d);
    // A new snapshot, since the item can have changed during the wait.
    ApplyDetails(DetailsSnapshot::Take(*m_item));
}

void DownloadDetailsWindow::RefreshTorrent(const DetailsSnapshot& s)
{
    if (s.HasTorrentHandle) {
        if (!m_fetching) {
            // QCoro runs a task up to its first real wait before returning, so m_fetching is
            // already true below if the fetch is waiting. If it ended at once, the flag is false
            // again and ApplyDetails runs here.
            UiErrors::Spawn(FetchAsync());
            // The fetch just started applies what it brings; applying the old
            // value first would fill the lists twice a tick.
            if (m_fetching) return;
        }
    } else {
        Details = TorrentDetails{};
    }
    ApplyDetails(s);
}

// Returns the file list of the saved torrent file, or null if it gave none. The file is tried once
// per window, successful or not, so a refresh does not read the disk again. The pointer leads into
// m_fileMeta, which the window owns.
const QList<std::pair<QString, qint64>>* DownloadDetailsWindow::TorrentFromFile(const DetailsSnapshot& s)
{
    if (!m_fileLoadTried) {
        m_fileLoadTried = true;
        if (s.TorrentFile && !s.TorrentFile->isEmpty()) {
            QFile file(*s.TorrentFile);
            // The size is checked first and the read is bounded as well, so a file that grows in
            // between still brings in at most MaxBytes + 1 bytes.
            if (file.open(QIODevice::ReadOnly) && file.size() <= TorrentMeta::MaxBytes) {
                try {
                    // Filled aside and moved in when complete, so a parse error does not leave
                    // half a list in m_fileMeta.
                    QList<std::pair<QString, qint64>> list;
                    for (const TorrentMetaFile& f : TorrentMeta::Parse(file.read(TorrentMeta::MaxBytes + 1)).UserFiles())
                        list.append({f.Path, f.Length});
                    m_fileMeta = std::move(list);
                } catch (const std::exception&) {
                    // An unreadable file leaves the list hidden.
                }
            }
        }
    }
    return m_fileMeta ? &*m_fileMeta : nullptr;
}

// Replaces all entries, in the order of source, which ApplyDetails relies on to match progress by
// index. Selection and priority come from the snapshot: a file is selected unless its path is
// among the skipped ones.
void DownloadDetailsWindow::RebuildFiles(const QList<std::pair<QString, qint64>>& source, const DetailsSnapshot& s)
{
    const std::set<QString> skipped(s.Skipped.begin(), s.Skipped.end());
    Files.clear();
    Files.reserve(source.size());
    for (const auto& [path, length] : source) {
        TorrentFileEntry e;
        e.Path = path;
        e.Length = length;
        const qint32* stored = s.FilePriorities ? s.FilePriorities->Find(path) : nullptr;
        e.Priority = ListPriority(stored ? std::optional<qint32>(*stored) : std::nullopt);
        e.Selected = !skipped.contains(path);
        Files.append(e);
    }
    FileList->SetEntries(&Files);
}

void DownloadDetailsWindow::ApplyDetails(const DetailsSnapshot& s)
{
    if (!PiecesMap) return;
    const TorrentDetails& d = Details;
    // Without metadata there are no live pieces or files to show, yet trackers and peers are still
    // filled below, as they need just a handle and an active torrent.
    const bool active = s.HasTorrentHandle && d.Active && d.HasMetadata;
    m_inputs.HasMetadata = active;
    m_inputs.PiecesDone = d.PiecesDone;
    m_inputs.PieceCount = d.PieceCount;
    // Without live pieces, a completed download with no file left out shows one full part from 0
    // to 1. With files left out the map is cleared, as it cannot claim the whole torrent.
    if (active) PiecesMap->SetPieces(d.PieceWords, d.PieceCount);
    else if (s.Item.Status == DownloadStatus::Completed && s.Skipped.isEmpty()) PiecesMap->SetParts({{0.0, 1.0}}, {}, {});
    else PiecesMap->Clear();

    // The file source: the engine's list while active, else the saved .torrent.
    const QList<std::pair<QString, qint64>>* meta = nullptr;
    QList<std::pair<QString, qint64>> live;
    // 0 is no list, 1 the saved file, 2 the engine.
    int source = 0;
    const std::shared_ptr<const TorrentMeta> liveMeta = active ? TorrentFront::LiveTorrentMeta(*m_item) : nullptr;
    if (liveMeta) {
        for (const TorrentMetaFile& f : liveMeta->UserFiles()) live.append({f.Path, f.Length});
        meta = &live;
        source = 2;
    } else if ((meta = TorrentFromFile(s))) {
        source = 1;
    }
    // The entries are rebuilt when the source changes, not on each refresh. A download without
    // metadata or saved file has 0, goes to 2 when the metadata arrives, and falls to 1 or 0 when
    // it stops.
    if (source != m_fileSource) {
        m_fileSource = source;
        RebuildFiles(meta ? *meta : QList<std::pair<QString, qint64>>{}, s);
    }
    FileList->setVisible(source != 0);
    FilesHint->setVisible(source == 0);
    // Engine figures are matched to entries by index, so they are used only if both lists are
    // equally long. FileDone has to be as long as FileLength.
    const bool perFile = active && d.FileLength.size() == Files.size();
    // A file the user left out shows no progress: it is not part of what the download is to finish.
    for (int i = 0; i < Files.size(); ++i) {
        TorrentFileEntry& e = Files[i];
        // -1 means no figure. 300 of 1200 bytes gives 25, and a file of length 0 counts as 100,
        // which also avoids dividing by zero.
        if (!e.Selected) e.Progress = -1;
        else if (perFile) e.Progress = d.FileLength[i] > 0 ? double(d.FileDone[i]) * 100.0 / double(d.FileLength[i]) : 100;
        else e.Progress = s.Item.Status == DownloadStatus::Completed ? 100 : -1;
    }
    FileList->Refresh();

    // Trackers, only while their tab shows (their fetch is asked for then).
    if (!s.HasTorrentHandle || !d.Active) {
        if (!m_trackersShownInactive) {
            TrackerList->clear();
            auto* row = new QTreeWidgetItem({L::T("Torrent is not active.")});
            TrackerList->addTopLevelItem(row);
            m_trackersShownInactive = true;
            m_shownTrackers.clear();
        }
        PeersSummary->setText(L::T("Torrent is not active."));
        PeerList->clear();
        return;
    }
    // Rebuilt only on a change, which leaves the rows alone in between. The flag is needed too:
    // coming back with no trackers, both lists are empty and equal, and the inactive row would
    // stay.
    if (Tabs->currentIndex() == 1 && (m_trackersShownInactive || d.Trackers != m_shownTrackers)) {
        m_trackersShownInactive = false;
        m_shownTrackers = d.Trackers;
        TrackerList->clear();
        for (const TorrentTrackerInfo& t : d.Trackers) {
            auto* row = new QTreeWidgetItem;
            const QString message = OneLine(t.Message);
            row->setText(0, OneLine(t.Url));
            row->setToolTip(0, message);
            if (!message.isEmpty()) {
                auto* sub = new QTreeWidgetItem({message});
                sub->setForeground(0, AppTheme::Current().SubText);
                row->addChild(sub);
            }
            row->setText(1, TrackerStateName(t.State));
            row->setForeground(1, AppTheme::Current().SubText);
            TrackerList->addTopLevelItem(row);
            // Expanding works only once the row is in the tree; it brings the message row into
            // view.
            row->setExpanded(true);
        }
    }
    if (Tabs->currentIndex() == 2) {
        PeersSummary->setText(L::F("{0} connected peers", L::Number(d.PeerCount)));
        // Rows are kept and only changed cells set: most peers change little between ticks.
        const int n = int(d.Peers.size());
        while (PeerList->topLevelItemCount() > n) delete PeerList->takeTopLevelItem(PeerList->topLevelItemCount() - 1);
        // Rows go by position, not by peer. From 5 rows to 7 peers, rows 0 to 4 are updated and
        // two new ones go in with one call at the end; from 5 to 3 the last two were deleted
        // above.
        QList<QTreeWidgetItem*> added;
        for (int i = 0; i < n; ++i) {
            const PeerCells c = PeerRow(d.Peers[i]);
            QTreeWidgetItem* row = PeerList->topLevelItem(i);
            if (!row) {
                row = new QTreeWidgetItem;
                for (int k = 2; k < 5; ++k) row->setTextAlignment(k, Qt::AlignRight | Qt::AlignVCenter);
                added.append(row);
            }
            const QString cells[] = {c.Address, c.Client, c.Progress, c.Down, c.Up};
            for (int k = 0; k < 5; ++k)
                if (row->text(k) != cells[k]) row->setText(k, cells[k]);
            if (row->data(0, Qt::UserRole).toString() != c.CopyText) row->setData(0, Qt::UserRole, c.CopyText);
        }
        PeerList->addTopLevelItems(added);
    }
}

// Sends the choice as the paths left out and the byte total of the rest: of files with 700, 200
// and 100 bytes, switching off the second gives its path and 800. With nothing selected the
// manager is not called.
void DownloadDetailsWindow::OnFilesChanged()
{
    QStringList skipped;
    qint64 total = 0;
    bool any = false;
    for (const TorrentFileEntry& e : Files) {
        if (e.Selected) {
            any = true;
            total += e.Length;
        } else {
            skipped << e.Path;
        }
    }
    if (!any) return;
    UiErrors::Spawn(m_manager.SetTorrentFilesAsync(m_item, skipped, total));
}

// Files keeps the priority in the list's scale, while the manager gets it converted by
// EnginePriority. The file is named by its path, not by its index.
void DownloadDetailsWindow::OnFilePriorityChanged(int entry, qint32 listPriority)
{
    if (entry < 0 || entry >= Files.size()) return;
    Files[entry].Priority = listPriority;
    UiErrors::Spawn(m_manager.SetTorrentFilePriorityAsync(m_item, Files[entry].Path, EnginePriority(listPriority)));
}

// A text that is no tracker address, or that was not added, stays in the box to be corrected. On
// success a fetch follows; if one is already running, FetchAsync returns at once and a later one
// brings the new tracker.
QCoro::Task<> DownloadDetailsWindow::AddTrackerAsync()
{
    QPointer<DownloadDetailsWindow> self(this);
    const QString text = TrackerBox->text().trimmed();
    if (!TorrentFront::IsTrackerAddress(text)) co_return;
    const bool added = co_await TorrentFront::AddTrackerAsync(m_item, text);
    if (!self || !added) co_return;
    TrackerBox->clear();
    co_await FetchAsync();
}

QCoro::Task<> DownloadDetailsWindow::ReannounceAsync()
{
    QPointer<DownloadDetailsWindow> self(this);
    const bool done = co_await TorrentFront::ReannounceAsync(m_item);
    if (!self || !done) co_return;
    co_await FetchAsync();
}

// No member is touched after the wait, so unlike the two methods above this one does not check
// that the window still exists.
QCoro::Task<> DownloadDetailsWindow::ApplyLimitsAsync()
{
    // An emptied box counts as 0: the global limit.
    const qint32 down = DownLimit->cleanText().trimmed().isEmpty() ? 0 : DownLimit->value();
    const qint32 up = UpLimit->cleanText().trimmed().isEmpty() ? 0 : UpLimit->value();
    co_await m_manager.UpdateTorrentLimitsAsync(m_item, down, up);
}

} // namespace Tarnfetch
