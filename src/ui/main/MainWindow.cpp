/*
 * Builds the main window and keeps it in step with the download manager. BuildUi creates the
 * sidebar and the main area, and runs again on a language change after dropping the old content.
 * RefreshAll is the centre: filter clicks, typing in the search box and commands on the selection
 * lead there, and it hands the sorted, filtered items to the list model before it recomputes
 * counts, speed panel, empty text and toolbar state. The selection lives in the view, so code that
 * may disturb it saves the items with Selected and puts them back with Select. Clicks run their
 * work through UiErrors::Guard, or UiErrors::Spawn for coroutines.
 */
#include "ui/main/MainWindow.h"
#include "ui/main/DownloadDetailsWindow.h"
#include "ui/common/TextLabel.h"

#include "core/model/AppPaths.h"
#include "core/model/Format.h"
#include "core/model/L.h"
#include "ui/common/AppIcon.h"
#include "ui/common/AppTheme.h"
#include "ui/common/DesktopService.h"
#include "ui/common/FlatButton.h"
#include "ui/common/FlowLayout.h"
#include "ui/common/Icons.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/UiErrors.h"
#include "ui/main/DownloadDelegates.h"
#include "ui/main/DownloadListModel.h"
#include "ui/main/DownloadListView.h"
#include "ui/main/ToolbarStrip.h"

#include <QAction>
#include <QComboBox>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace Tarnfetch {

using namespace Core;

namespace {

// The line sits in a holder that carries the 8 units of space on each side, so the layout handles
// line and space as one widget. The result has no parent yet; the caller must add it to a layout.
QWidget* Divider()
{
    auto* d = new QWidget;
    d->setFixedSize(1, 20);
    AppTheme::SetBg(d, "Border");
    auto* holder = new QWidget;
    auto* l = new QHBoxLayout(holder);
    l->setContentsMargins(8, 0, 8, 0);
    l->addWidget(d, 0, Qt::AlignVCenter);
    // As tall as a toolbar button, so that the line sits at the buttons' middle.
    holder->setFixedHeight(FlatButton(FlatButton::Look::Ghost).SetIcon(Icons::Play, 17)->SetLabel(QStringLiteral("X"))->sizeHint().height());
    return FlowLayout::MarkSeparator(holder);
}

// An elided label: long remote names never widen the window.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // QLabel's own minimum width follows its text and would hold the window open. With 10 the
    // layout may squeeze the label, while the height still fits the font.
    QSize minimumSizeHint() const override { return {10, QLabel::minimumSizeHint().height()}; }
    // The full text is kept apart because text() holds the cut version. Each resize cuts again
    // from m_full, so letters come back when the label widens; a text set with setText alone would
    // be lost at the next resize.
    void SetFull(const QString& text)
    {
        m_full = text;
        Elide();
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QLabel::resizeEvent(e);
        Elide();
    }

private:
    void Elide() { setText(fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(0, width()))); }
    QString m_full;
};

ElidedLabel* Elided(double px, int weight, const char* key)
{
    auto* label = new ElidedLabel;
    // Plain text, so that a remote name with angle brackets is shown as it is and not read as
    // markup.
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    // Pixel sizes are whole numbers, so 10.5 becomes 11 here.
    f.setPixelSize(qRound(px));
    f.setWeight(QFont::Weight(weight));
    label->setFont(f);
    if (key) AppTheme::SetFg(label, key);
    // Ignored makes the layout disregard the text's width. Otherwise each newly cut text would
    // change the size hint, and with it the width that the text is cut to.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

} // namespace

// One table feeds the sidebar buttons, their counts and the title above the list. The labels are
// English keys, translated where they are used, so the table outlives a language change.
// RefreshAll counts into an array of six indexed by the filter's value, so a new filter needs a
// larger array there.
const QList<MainWindow::FilterRow>& MainWindow::Filters()
{
    static const QList<FilterRow> rows{
        {"All downloads", Icons::List, Filter::All},        {"Downloading", Icons::Download, Filter::Active},
        {"Unfinished", Icons::Clock, Filter::Unfinished},   {"Finished", Icons::CheckCircle, Filter::Completed},
        {"Videos", Icons::Video, Filter::Videos},           {"Torrents", Icons::Magnet, Filter::Torrents},
    };
    return rows;
}

// The categories overlap: a queued torrent matches All, Active, Unfinished and Torrents. The
// item's lock is not taken here.
bool MainWindow::Matches(const DownloadItem& item, Filter filter)
{
    switch (filter) {
    case Filter::All: return true;
    // The Running flag counts whatever the status says, so an item that runs while marked
    // Completed appears under both Active and Completed.
    case Filter::Active: return item.Running.load() || item.Status() == DownloadStatus::Queued;
    case Filter::Unfinished: return item.Status() != DownloadStatus::Completed;
    case Filter::Completed: return item.Status() == DownloadStatus::Completed;
    case Filter::Videos: return item.Record.Kind == DownloadKind::Media;
    case Filter::Torrents: return item.Record.Kind == DownloadKind::Torrent;
    }
    // Reached only with a value that has no case above; such a filter shows everything. Leaving
    // out a default lets compilers warn when a new filter lacks its case.
    return true;
}

// Finds the query as a substring, ignoring case, in the name, address, category or a tag. An empty
// query matches before the lock is taken, so plain refreshes do not wait on items. Spaces count as
// typed here; SyncList trims the query beforehand.
bool MainWindow::MatchesQuery(const DownloadItem& item, const QString& query)
{
    if (query.isEmpty()) return true;
    std::lock_guard guard(item.Lock);
    const DownloadRecord& r = item.Record;
    // The text fields are optional, and one without a value simply does not match.
    auto has = [&](const Text& t) { return t && t->contains(query, Qt::CaseInsensitive); };
    if (has(r.FileName) || has(r.Url) || has(r.Category)) return true;
    if (r.Tags)
        for (const QString& tag : *r.Tags)
            if (tag.contains(query, Qt::CaseInsensitive)) return true;
    return false;
}

QString MainWindow::BaseTitle() { return QStringLiteral("Tarnfetch v") + QStringLiteral(TARNFETCH_VERSION); }

const QIcon& MainWindow::AppIcon() { return Tarnfetch::AppIcon(); }

// The box gets what is left after 364 units, held between 140 and 280. A header width of 560 gives
// 196, 700 gives 336 and is cut to 280, and 400 gives 36 and is raised to 140.
int MainWindow::SearchWidth(int headerWidth) { return std::clamp(headerWidth - 340 - 24, 140, 280); }

// A null desktop is replaced by a DesktopService of the window's own. The manager is used through
// a reference and must outlive the window. The content is built before the manager's signals are
// connected, so their handlers find the widgets they write to.
MainWindow::MainWindow(DownloadManager& manager, std::shared_ptr<DesktopService> desktop, const WebUiServer* webUi)
    : QWidget(nullptr), m_manager(manager), m_desktop(desktop ? std::move(desktop) : std::make_shared<DesktopService>()),
      m_webUi(webUi)
{
    setWindowTitle(BaseTitle());
    setWindowIcon(AppIcon());
    resize(1180, 720);
    setMinimumSize(760, 500);
    // Centred at the size that fits the screen, not the one asked for, so that a
    // short screen does not push the title bar above its top.
    ScreenFit::Attach(this);
    if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    AppTheme::SetBg(this, "Bg");
    setObjectName(QStringLiteral("MainWindow"));

    BuildUi();

    // Texts are translated when a widget is made, so a new language means building the content
    // again rather than relabelling it.
    m_languageHook = connect(L::Notifier(), &LanguageNotifier::Changed, this, [this] { UiErrors::Guard([&] { BuildUi(); }); });
    connect(AppTheme::Notifier(), &ThemeNotifier::VariantChanged, this, [this] { UpdateThemeIcon(); });
    connect(&m_manager, &DownloadManager::ItemCompleted, this, [this](const DownloadItemPtr& item) {
        UiErrors::Guard([&] {
            // A run may change the name, hence the lock. It stays held while the toast is set up,
            // so keep that work short.
            std::lock_guard guard(item->Lock);
            ShowToast(L::F("Finished: {0}", item->Record.FileName.value_or(QString())));
        });
    });
    connect(&m_manager, &DownloadManager::RateLimitExceeded, this, [this](const DownloadItemPtr& item) {
        // The prompt waits for the next pass of the event loop, so it does not open in the middle
        // of the manager's emit. The item is captured by value because the signal's reference may
        // be gone by then, and passing this as context drops the call if the window is destroyed
        // first.
        QTimer::singleShot(0, this, [this, item] { UiErrors::Spawn(PromptRateLimitAsync(item)); });
    });
    HeartbeatTimer.setInterval(500);
    connect(&HeartbeatTimer, &QTimer::timeout, this, [this] { UiErrors::Guard([&] { OnHeartbeat(); }); });
    ToastTimer.setInterval(6000);
    connect(&ToastTimer, &QTimer::timeout, this, [this] {
        // The timer repeats by default, so it is stopped by hand after its first tick.
        ToastTimer.stop();
        if (Toast) Toast->hide();
    });
    connect(this, &MainWindow::Opened, this, [this] { UiErrors::Spawn(StartBackgroundServicesAsync()); });
    SetupServices();
}

// std::exchange empties DetailsWindows before the first delete, so code that runs during a
// deletion and touches the member finds it empty, not in the middle of a loop. A window already
// gone leaves a null QPointer, and deleting null does nothing.
MainWindow::~MainWindow()
{
    // The tools' workers report to this window; they stop with it.
    ToolsStop.request_stop();
    // The details windows go before the map that tracks them.
    for (const QPointer<DownloadDetailsWindow>& w : std::exchange(DetailsWindows, {})) delete w.data();
}

void MainWindow::BuildUi()
{
    // The previous content goes; filter and view mode carry over, the selection does not.
    delete m_content;
    // Both lists hold raw pointers into the content just deleted, so they must be emptied before
    // the new buttons are appended; lookups would otherwise return dead ones first.
    m_toolbar.clear();
    m_filterButtons.clear();
    m_content = new QWidget(this);
    auto* grid = new QHBoxLayout(m_content);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    QWidget* sidebar = BuildSidebar();
    sidebar->setFixedWidth(236);
    grid->addWidget(sidebar);
    grid->addWidget(BuildMainArea(), 1);
    // The window's own layout is made once and survives rebuilds; just the content widget inside
    // it is replaced.
    if (!layout()) {
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(0, 0, 0, 0);
    }
    layout()->addWidget(m_content);
    // The new model starts without rows: the flag goes to its next RefreshRows, and dropping the
    // sort's source makes SortedItems sort a non-empty list again.
    m_fullRefresh = true;
    m_sortedSource.clear();
    // The constructor's call comes before the window is visible. A rebuild in an open window has
    // to fill the new widgets at once, or they would stay blank until something else causes a
    // refresh.
    if (Started || isVisible()) RefreshAll();
}

// Stacks a fixed brand block, a scrolling middle and a fixed bottom panel, so a short window takes
// height from the categories and leaves the speed and settings buttons in reach. The caller sets
// the width, which includes the line at the right edge.
QWidget* MainWindow::BuildSidebar()
{
    auto* root = new QWidget;
    AppTheme::SetBg(root, "Sidebar");
    root->setObjectName(QStringLiteral("Sidebar"));
    auto* outer = new QHBoxLayout(root);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* dock = new QVBoxLayout;
    dock->setContentsMargins(0, 0, 0, 0);
    dock->setSpacing(0);
    outer->addLayout(dock, 1);
    auto* line = new QWidget;
    line->setFixedWidth(1);
    AppTheme::SetBg(line, "Border");
    outer->addWidget(line);

    // Brand.
    auto* top = new QWidget;
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(12 + 6, 18, 12 + 6, 10);
    auto* brand = new QHBoxLayout;
    brand->setSpacing(11);
    auto* logo = new QLabel;
    logo->setPixmap(AppTheme::LogoMark(36, devicePixelRatioF()));
    logo->setFixedSize(36, 36);
    brand->addWidget(logo);
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    names->addWidget(MakeLabel(QStringLiteral("ZEV"), 17, 700, "Text"));
    names->addWidget(MakeLabel(L::T("Tarn Master"), 11.5, 400, "SubText"));
    brand->addLayout(names);
    brand->addStretch();
    topLayout->addLayout(brand);
    topLayout->addWidget(BuildAddButton());
    dock->addWidget(top);

    // Categories.
    auto* scrollBody = new QWidget;
    auto* stack = new QVBoxLayout(scrollBody);
    stack->setContentsMargins(0, 2, 0, 8);
    stack->setSpacing(0);
    auto* header = MakeLabel(L::T("Categories").toUpper(), 10.5, 600, "SubText");
    QFont hf = header->font();
    hf.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    header->setFont(hf);
    header->setContentsMargins(12 + 10, 4, 12, 4);
    stack->addWidget(header);
    auto* filters = new QVBoxLayout;
    filters->setContentsMargins(10, 0, 10, 0);
    filters->setSpacing(2);
    for (const FilterRow& row : Filters()) {
        auto* b = new FlatButton(FlatButton::Look::Nav);
        b->SetIcon(row.Icon, 18)->SetLabel(L::T(row.Label))->SetLabelFont(13, 500)->SetCentered(false);
        b->SetPadding({10, 6, 10, 6})->SetRadius(9)->SetMinHeight(34)->SetSpacing(12);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // CurrentFilter outlives a rebuild, so the chosen category is marked again on the new
        // buttons.
        b->setChecked(row.Value == CurrentFilter);
        const Filter value = row.Value;
        connect(b, &QAbstractButton::clicked, this, [this, value] {
            UiErrors::Guard([&] {
                CurrentFilter = value;
                // The loop sets the checked state of the whole set, the clicked button included,
                // so exactly one stays marked whatever the click did to its own state. Clicking
                // the current category again leaves it marked.
                for (auto& [f, button] : m_filterButtons) button->setChecked(f == value);
                RefreshAll();
            });
        });
        m_filterButtons.append({row.Value, b});
        filters->addWidget(b);
    }
    stack->addLayout(filters);
    BuildToolsSection(stack);
    stack->addWidget(BuildUpdateButton());
    stack->addStretch();
    auto* scroll = new QScrollArea;
    scroll->setWidget(scrollBody);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    AppTheme::SetBg(scroll->viewport(), "Sidebar");
    AppTheme::SetBg(scrollBody, "Sidebar");
    dock->addWidget(scroll, 1);

    // Speed panel, theme and language.
    auto* bottom = new QWidget;
    auto* bottomLayout = new QVBoxLayout(bottom);
    bottomLayout->setContentsMargins(12, 8, 12, 12);
    bottomLayout->setSpacing(0);
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("SpeedPanel"));
    AppTheme::SetBg(panel, "Bg");
    // Naming the panel in the selector keeps the rounded corners off the widgets inside it.
    panel->setStyleSheet(QStringLiteral("#SpeedPanel{border-radius:12px;}"));
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(14, 10, 14, 10);
    panelLayout->setSpacing(2);
    auto* speedHead = new QHBoxLayout;
    speedHead->setSpacing(6);
    speedHead->addWidget(new IconWidget(Icons::Download, 12, AppTheme::Accent));
    speedHead->addWidget(MakeLabel(L::T("Total speed"), 11.5, 400, "SubText"), 1);
    m_altButton = new FlatButton(FlatButton::Look::Ghost);
    m_altButton->SetLabel(L::T("Alt"))->SetLabelFont(11, 600)->SetPadding({7, 3, 7, 3})->SetRadius(8);
    m_altButton->setToolTip(L::T("Toggle alternative speed limits"));
    connect(m_altButton, &QAbstractButton::clicked, this, [this] {
        UiErrors::Guard([&] {
            // RefreshAll also recolours the button and rewrites the limits in the detail line, so
            // nothing more is needed after the toggle.
            m_manager.ToggleAltSpeed();
            RefreshAll();
        });
    });
    speedHead->addWidget(m_altButton);
    panelLayout->addLayout(speedHead);
    m_totalSpeed = MakeLabel(QStringLiteral("0 B/s"), 21, 600, "Text");
    panelLayout->addWidget(m_totalSpeed);
    m_speedDetail = MakeLabel(QString(), 12, 400, "SubText");
    m_speedDetail->setWordWrap(true);
    panelLayout->addWidget(m_speedDetail);
    bottomLayout->addWidget(panel);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 10, 0, 0);
    m_themeButton = new FlatButton(FlatButton::Look::Ghost);
    m_themeButton->SetPadding({10, 8, 10, 8});
    // Must come after m_altButton is created above: UpdateThemeIcon colours that button too, and
    // during a rebuild the member would still point at the deleted one.
    UpdateThemeIcon();
    connect(m_themeButton, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { ToggleTheme(); }); });
    buttons->addWidget(m_themeButton);
    buttons->addStretch();
    m_languageButton = new FlatButton(FlatButton::Look::Ghost);
    // The label names the language in use, unlike the theme button, whose icon shows what a click
    // switches to.
    m_languageButton->SetIcon(Icons::Language, 18)
        ->SetLabel(L::Vietnamese() ? QStringLiteral("VI") : QStringLiteral("EN"))
        ->SetLabelFont(13, 600)
        ->SetSpacing(6)
        ->SetPadding({10, 8, 10, 8});
    m_languageButton->setToolTip(L::T("Language") + QStringLiteral(": English / Tiếng Việt"));
    connect(m_languageButton, &QAbstractButton::clicked, this,
            [this] { UiErrors::Guard([&] { ToggleLanguage(); }); });
    buttons->addWidget(m_languageButton);
    buttons->addStretch();
    m_settingsButton = new FlatButton(FlatButton::Look::Ghost);
    m_settingsButton->SetIcon(Icons::Settings, 18)->SetPadding({10, 8, 10, 8});
    m_settingsButton->setToolTip(L::T("Settings"));
    connect(m_settingsButton, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(SettingsAsync()); });
    buttons->addWidget(m_settingsButton);
    bottomLayout->addLayout(buttons);
    dock->addWidget(bottom);
    return root;
}

// The label is an English key: it is shown translated but stored untranslated in m_toolbar, so
// ToolbarButton finds the button in either language. It is read as Latin-1, so keep it plain. The
// action runs inside Guard; a coroutine has to be wrapped in Spawn by the caller, as Delete and
// Clear list do.
FlatButton* MainWindow::AddToolbarButton(ToolbarStrip* row, int giveWay, const QString& icon, const char* label,
                                         std::function<void()> action, const QString& tip)
{
    auto* b = new FlatButton(FlatButton::Look::Ghost);
    b->SetIcon(icon, 17)->SetLabel(L::T(label));
    if (!tip.isEmpty()) b->setToolTip(tip);
    connect(b, &QAbstractButton::clicked, this, [action = std::move(action)] { UiErrors::Guard(action); });
    row->AddButton(b, giveWay);
    m_toolbar.append({QString::fromLatin1(label), b});
    return b;
}

// Each call makes a new view, model and pair of delegates, which is why the selection does not
// survive a rebuild. The parts are stacked as header, toolbar, compact titles and list area, and
// the list area takes the spare height.
QWidget* MainWindow::BuildMainArea()
{
    auto* area = new QWidget;
    auto* rows = new QVBoxLayout(area);
    // The toolbar reaches 10 units further left than the rest, so that its first
    // icon lines up with the title; everything else gets those 10 back.
    rows->setContentsMargins(18, 24, 24, 0);
    rows->setSpacing(0);

    // Header: title, search, view switch.
    m_header = new QWidget;
    auto* header = new QGridLayout(m_header);
    header->setContentsMargins(10, 0, 0, 0);
    header->setHorizontalSpacing(12);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    m_title = Elided(24, 600, "Text");
    m_subtitle = Elided(13, 400, "SubText");
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);
    header->addLayout(titles, 0, 0);
    SearchBox = new QLineEdit;
    SearchBox->setPlaceholderText(L::T("Search"));
    SearchBox->setClearButtonEnabled(true);
    // This is the upper end of SearchWidth; eventFilter sets the fitting width once the header is
    // resized.
    SearchBox->setFixedWidth(280);
    QFont sf = SearchBox->font();
    sf.setPixelSize(13);
    SearchBox->setFont(sf);
    SearchBox->setTextMargins(22, 0, 0, 0);
    auto* searchIcon = new IconWidget(Icons::Search, 15, "SubText", SearchBox);
    // The icon is a child of the box, and the text margin keeps typed text clear of it. Its height
    // of 0 is provisional: eventFilter centres it when the box is resized.
    searchIcon->move(12, 0);
    SearchBox->installEventFilter(this);
    connect(SearchBox, &QLineEdit::textChanged, this, [this] { UiErrors::Guard([&] { RefreshAll(); }); });
    header->addWidget(SearchBox, 0, 1, Qt::AlignVCenter);
    m_viewSwitch = new FlatButton(FlatButton::Look::Plain);
    m_viewSwitch->SetPadding({12, 8, 12, 8});
    m_viewSwitch->setMinimumWidth(104);
    connect(m_viewSwitch, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { ToggleCompactList(); }); });
    header->addWidget(m_viewSwitch, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    // Equal stretch on both sides of the search box shares the spare width between title and view
    // switch, which keeps the box near the middle.
    header->setColumnStretch(0, 1);
    header->setColumnStretch(2, 1);
    m_header->installEventFilter(this);
    rows->addWidget(m_header);

    // Toolbar. At the default width it keeps one line: the least used buttons
    // give up their labels first (higher number), the per-item ones last.
    auto* toolbar = new ToolbarStrip;
    toolbar->layout()->setContentsMargins(0, 14, 0, 10);
    AddToolbarButton(toolbar, 1, Icons::Play, "Resume", [this] { ForSelected([this](const DownloadItemPtr& i) { m_manager.Start(i); }); });
    AddToolbarButton(toolbar, 2, Icons::Pause, "Pause", [this] { ForSelected([this](const DownloadItemPtr& i) { m_manager.Pause(i); }); });
    toolbar->AddWidget(Divider());
    AddToolbarButton(toolbar, 7, Icons::ResumeAll, "Resume all", [this] { m_manager.StartAll(); });
    AddToolbarButton(toolbar, 6, Icons::PauseAll, "Pause all", [this] { m_manager.PauseAll(); });
    toolbar->AddWidget(Divider());
    AddToolbarButton(toolbar, 4, Icons::Folder, "Open folder", [this] { OpenSelectedFolder(); });
    AddToolbarButton(toolbar, 0, Icons::Delete, "Delete", [this] { UiErrors::Spawn(RemoveSelectedAsync()); },
                     QStringLiteral("Delete"));
    AddToolbarButton(toolbar, 5, Icons::Clear, "Clear list", [this] { UiErrors::Spawn(ClearListAsync()); });
    toolbar->AddWidget(Divider());
    toolbar->AddWidget(BuildCompletionChoice());
    rows->addWidget(toolbar);

    // The list area: compact header, then list, empty panel and toast on one spot.
    // Its titles are placed over the row's own columns (PlaceCompactHeads), so
    // they stay aligned with or without a scrollbar and as columns give way.
    m_compactHeader = new QWidget;
    m_compactHeads.clear();
    // The order must match RowDelegate::Columns, since PlaceCompactHeads pairs title and column by
    // index. A title without a column there would read past the end of that list.
    const char* heads[] = {"File", "Size", "Downloaded", "Speed", "Progress", "Last try"};
    for (const char* head : heads) {
        auto* h = Elided(10.5, 600, "SubText");
        h->setParent(m_compactHeader);
        h->SetFull(L::T(head));
        m_compactHeads.append(h);
    }
    // The titles share one font, so the first gives the height for the row. The extra 5 units stay
    // free below them; PlaceCompactHeads takes them off again.
    m_compactHeader->setFixedHeight(m_compactHeads.first()->sizeHint().height() + 5);
    m_compactHeader->installEventFilter(this);
    rows->addWidget(m_compactHeader);

    auto* listArea = new QWidget;
    auto* grid = new QGridLayout(listArea);
    grid->setContentsMargins(10, 0, 0, 0);
    DownloadList = new DownloadListView;
    DownloadList->setContentsMargins(0, 0, 0, 12);
    DownloadList->viewport()->installEventFilter(this);
    // The view is the model's parent, so a rebuild that deletes the view takes the model along.
    Model = new DownloadListModel(DownloadList);
    DownloadList->setModel(Model);
    m_cards = new CardDelegate(DownloadList);
    m_rows = new RowDelegate(DownloadList);
    // Connected after setModel, because that call gives the view its selection model; an earlier
    // connection would have missed it.
    connect(DownloadList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { UiErrors::Guard([&] { UpdateActions(); }); });
    connect(DownloadList, &DownloadListView::ActionClicked, this, [this](const QModelIndex& index) {
        UiErrors::Guard([&] {
            if (index.isValid()) OnEntryAction(Model->ItemAt(index.row()));
        });
    });
    connect(DownloadList, &DownloadListView::DetailsClicked, this, [this](const QModelIndex& index) {
        UiErrors::Guard([&] {
            if (index.isValid()) ShowDetails(Model->ItemAt(index.row()));
        });
    });
    connect(DownloadList, &DownloadListView::RightPressed, this,
            [this](const QModelIndex& index) { UiErrors::Guard([&] { OnRightPressed(index); }); });
    connect(DownloadList, &DownloadListView::ContextRequested, this,
            [this](const QPoint& pos) { UiErrors::Guard([&] { OnContextRequested(pos); }); });
    connect(DownloadList, &DownloadListView::EntryDoubleClicked, this, [this](const QModelIndex& index) {
        UiErrors::Guard([&] {
            if (!index.isValid()) return;
            const DownloadItemPtr item = Model->ItemAt(index.row());
            if (item->Status() == DownloadStatus::Completed) OpenItem(item);
            else ShowDetails(item);
        });
    });
    grid->addWidget(DownloadList, 0, 0);

    m_empty = new QWidget;
    // The panel fills the list's grid cell, so it lets the mouse through to what lies beneath.
    m_empty->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* el = new QVBoxLayout(m_empty);
    el->setContentsMargins(0, 0, 0, 60);
    el->setSpacing(6);
    el->addStretch();
    auto* bigLogo = new QLabel;
    bigLogo->setPixmap(AppTheme::LogoMark(72, devicePixelRatioF()));
    auto* fade = new QGraphicsOpacityEffect(bigLogo);
    fade->setOpacity(0.9);
    bigLogo->setGraphicsEffect(fade);
    bigLogo->setContentsMargins(0, 0, 0, 10);
    el->addWidget(bigLogo, 0, Qt::AlignHCenter);
    m_emptyTitle = MakeLabel(QString(), 17, 600, "Text");
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    el->addWidget(m_emptyTitle, 0, Qt::AlignHCenter);
    m_emptyHint = MakeLabel(QString(), 13, 400, "SubText");
    m_emptyHint->setAlignment(Qt::AlignCenter);
    m_emptyHint->setWordWrap(true);
    // RefreshAll asks for the wrapped text's height at this same 460; change both together, or
    // lines get cut.
    m_emptyHint->setFixedWidth(460);
    el->addWidget(m_emptyHint, 0, Qt::AlignHCenter);
    el->addStretch();
    m_empty->hide();
    grid->addWidget(m_empty, 0, 0);

    Toast = new QWidget;
    Toast->setObjectName(QStringLiteral("Toast"));
    AppTheme::SetBg(Toast, "Surface");
    Toast->setStyleSheet(QStringLiteral("#Toast{border-radius:12px;border:1px solid palette(mid);}"));
    auto* shadow = new QGraphicsDropShadowEffect(Toast);
    shadow->setOffset(0, 6);
    shadow->setBlurRadius(24);
    shadow->setColor(QColor(0, 0, 0, 50));
    Toast->setGraphicsEffect(shadow);
    auto* tl2 = new QHBoxLayout(Toast);
    tl2->setContentsMargins(14, 11, 14, 11);
    tl2->setSpacing(10);
    tl2->addWidget(new IconWidget(Icons::CheckCircle, 18, AppTheme::Success));
    ToastText = MakeLabel(QString(), 13, 400, "Text");
    // ShowToast cuts its text to this same width.
    ToastText->setMaximumWidth(380);
    tl2->addWidget(ToastText);
    Toast->hide();
    auto* toastHolder = new QWidget;
    toastHolder->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* th = new QVBoxLayout(toastHolder);
    th->setContentsMargins(0, 0, 4, 18);
    th->addStretch();
    th->addWidget(Toast, 0, Qt::AlignRight);
    toastHolder->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    // With an alignment the holder takes its own size in the corner instead of the whole cell, so
    // it does not cover the rest of the list.
    grid->addWidget(toastHolder, 0, 0, Qt::AlignBottom | Qt::AlignRight);
    rows->addWidget(listArea, 1);

    // Comes last because it needs the view switch, the compact titles and both delegates.
    ConfigureListView();
    return area;
}

// Applies the stored view mode to the existing widgets, both after a build and after a toggle. The
// switch shows the view a click leads to, not the current one: in compact mode it reads "Card
// view".
void MainWindow::ConfigureListView()
{
    if (!DownloadList) return;
    const bool compact = m_manager.Settings.CompactListView;
    m_compactHeader->setVisible(compact);
    m_viewSwitch->SetIcon(compact ? Icons::Segments : Icons::List, 15);
    m_viewSwitch->SetLabel(compact ? L::T("Card view") : L::T("Compact list"));
    m_viewSwitch->setToolTip(compact ? L::T("Switch to card view") : L::T("Switch to compact list view"));
    // Both delegates live as long as the view, so changing the mode means swapping a pointer. The
    // cast gives the two arms of the choice a common type.
    DownloadList->SetDelegate(compact ? static_cast<DownloadDelegate*>(m_rows) : m_cards);
    DownloadList->viewport()->update();
    // Has to follow setVisible above, since it returns early while the header is hidden.
    PlaceCompactHeads();
}

// Uses the same column calculation as the rows, so titles and cells cannot drift apart.
// isVisibleTo asks whether the header would show if the window did, so the titles can be placed
// before the window first opens.
void MainWindow::PlaceCompactHeads()
{
    if (!DownloadList || !m_compactHeader || !m_compactHeader->isVisibleTo(this)) return;
    QWidget* viewport = DownloadList->viewport();
    // A row spans the viewport's width; its columns, in the header's coordinates.
    const QRect row(0, 0, viewport->width(), m_rows->RowHeight());
    // Both positions are taken in window coordinates and subtracted. With the header at x 254 and
    // the viewport at 264, the shift is 10, so a column starting at 40 in the row puts its title
    // at 50 in the header.
    const int shift = viewport->mapTo(this, QPoint(0, 0)).x() - m_compactHeader->mapTo(this, QPoint(0, 0)).x();
    const QList<QRect> cols = RowDelegate::Columns(RowDelegate::Content(row));
    const int height = m_compactHeader->height() - 5;
    for (qsizetype i = 0; i < m_compactHeads.size(); ++i) {
        QLabel* head = m_compactHeads[i];
        head->setGeometry(cols[i].left() + shift, 0, cols[i].width(), height);
        // A column that has given way has no width, and its title goes with it.
        head->setVisible(cols[i].width() > 0);
    }
}

// The selected items are noted before the view changes and restored before RefreshAll, so the
// toolbar state computed there sees them. The setting is saved first, and ConfigureListView reads
// the new value from it.
void MainWindow::ToggleCompactList()
{
    const QList<DownloadItemPtr> keep = Selected();
    m_manager.Settings.CompactListView = !m_manager.Settings.CompactListView;
    AppPaths::SaveSettings(m_manager.Settings);
    ConfigureListView();
    Select(keep);
    RefreshAll();
}

QList<DownloadItemPtr> MainWindow::VisibleItems() const { return Model ? Model->Items() : QList<DownloadItemPtr>{}; }

// Returns items rather than row numbers, so the result stays usable after the rows change. Qt does
// not sort selected indexes, so do not rely on the list's order here.
QList<DownloadItemPtr> MainWindow::Selected() const
{
    QList<DownloadItemPtr> out;
    if (!DownloadList || !DownloadList->selectionModel()) return out;
    const QModelIndexList rows = DownloadList->selectionModel()->selectedIndexes();
    out.reserve(rows.size());
    for (const QModelIndex& index : rows)
        if (index.isValid()) out.append(Model->ItemAt(index.row()));
    return out;
}

// Replaces the selection. Items that are no longer shown have no row and drop out, and an empty
// list clears the selection. Collecting the rows first means one select call, not one toolbar
// update per item.
void MainWindow::Select(const QList<DownloadItemPtr>& items)
{
    QItemSelection sel;
    for (const auto& item : items) {
        const int row = Model->RowOf(item.get());
        if (row >= 0) sel.select(Model->index(row), Model->index(row));
    }
    DownloadList->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
}

// Works on a copy of the selection, so an action may change the list while the loop runs. The
// refresh comes once at the end; an exception from one item skips the remaining items and the
// refresh.
void MainWindow::ForSelected(const std::function<void(const DownloadItemPtr&)>& action)
{
    for (const DownloadItemPtr& item : Selected()) action(item);
    RefreshAfterCommand();
}

// The flag lasts for one refresh: RefreshAll passes it to RefreshRows and then clears it.
void MainWindow::RefreshAfterCommand()
{
    m_fullRefresh = true;
    RefreshAll();
}

// A new text replaces the one on show and starts the time again: with toasts at 0 and 4 seconds,
// the second is hidden at 10. The full text is not kept, so what is cut here cannot be read later.
void MainWindow::ShowToast(const QString& text)
{
    if (!Toast) return;
    ToastText->setText(ToastText->fontMetrics().elidedText(text, Qt::ElideRight, 380));
    ToastText->setToolTip(QString());
    Toast->show();
    ToastTimer.stop();
    ToastTimer.start();
}

// Sorts again only when the manager's list has gained, lost or moved an item since the last sort,
// which a comparison of pointers tells. A changed AddedUtc on an item already in the list goes
// unnoticed until then. The reference returned shows the new order after the next sort, so do not
// hold on to it.
const QList<DownloadItemPtr>& MainWindow::SortedItems()
{
    const QList<DownloadItemPtr>& items = m_manager.Items();
    // The sizes are compared first because std::equal reads as many elements from the second list
    // as the first one has.
    if (items.size() != m_sortedSource.size() || !std::equal(items.begin(), items.end(), m_sortedSource.begin())) {
        m_sortedSource = items;
        m_sorted = items;
        // Newest first; equal times keep the list's order.
        std::stable_sort(m_sorted.begin(), m_sorted.end(), [](const DownloadItemPtr& a, const DownloadItemPtr& b) {
            return a->Record.AddedUtc.ToUtc().Ticks > b->Record.AddedUtc.ToUtc().Ticks;
        });
    }
    return m_sorted;
}

// Puts the items that pass both category and search into the model, newest first. Both tests must
// hold, so a search looks within the chosen category only.
void MainWindow::SyncList()
{
    const QString query = SearchBox ? SearchBox->text().trimmed() : QString();
    QList<DownloadItemPtr> shown;
    for (const DownloadItemPtr& item : SortedItems())
        if (Matches(*item, CurrentFilter) && MatchesQuery(*item, query)) shown.append(item);
    // Often the same items are shown as before; leaving the model alone then keeps the selection
    // undisturbed.
    if (Model->Shows(shown)) return;
    // Must be read before SetItems, since a model reset clears the view's selection. After smaller
    // changes Qt's selection model follows the rows by itself, so Select is called for a reset
    // alone.
    const QList<DownloadItemPtr> keep = Selected();
    if (Model->SetItems(shown) == DownloadListModel::Change::Reset) Select(keep);
}

// SyncList comes first, so that RefreshRows, the subtitle and the empty panel work on the new
// rows. The counts and the speed total come from the manager's whole list, so neither category nor
// search changes them.
void MainWindow::RefreshAll()
{
    if (!DownloadList) return;
    SyncList();
    Model->RefreshRows(m_fullRefresh);
    m_fullRefresh = false;

    // Counts over the whole list, whatever the filter and search.
    int counts[6] = {};
    int active = 0, queued = 0;
    double total = 0;
    for (const DownloadItemPtr& item : m_manager.Items()) {
        for (const FilterRow& row : Filters())
            if (Matches(*item, row.Value)) ++counts[int(row.Value)];
        // An item counts as active or queued, not both, so a queued item that already runs adds to
        // active. Together the two numbers match the count beside Downloading, and speeds are
        // summed for running items alone.
        if (item->Running.load()) {
            ++active;
            total += item->Speed;
        } else if (item->Status() == DownloadStatus::Queued) {
            ++queued;
        }
    }
    for (auto& [filter, button] : m_filterButtons) {
        const int n = counts[int(filter)];
        // A count of zero is shown as no number at all.
        button->SetTrailing(n >= 1 ? L::Number(n) : QString());
    }
    // The cast here and the one for the subtitle hold because BuildMainArea creates both labels
    // with Elided. SetFull is needed instead of setText, so that a resize cuts from the new text.
    for (const FilterRow& row : Filters())
        if (row.Value == CurrentFilter) static_cast<ElidedLabel*>(m_title)->SetFull(L::T(row.Label));
    const int visible = Model->rowCount();
    static_cast<ElidedLabel*>(m_subtitle)->SetFull(L::Plural(visible, "{0} item", "{0} items", L::Number(visible)));

    const bool searching = SearchBox && !SearchBox->text().trimmed().isEmpty();
    const bool none = m_manager.Items().isEmpty();
    // List and empty panel share one spot, and these two calls show exactly one of them.
    m_empty->setVisible(visible == 0);
    DownloadList->setVisible(visible != 0);
    // Without a search, an empty category says so rather than blaming a search.
    m_emptyTitle->setText(searching ? L::T("Nothing matches the search")
                          : none    ? L::T("No downloads yet")
                                    : L::T("Nothing in this category"));
    // The argument is false only when the manager has no items and nothing is searched; an empty
    // category in a filled list passes true. The label is touched only when the hint changes,
    // which spares a new layout at each refresh.
    if (const QString hint = EmptyHintText(searching || !none); hint != m_emptyHint->text()) {
        m_emptyHint->setText(hint);
        // The column asks a wrapped label's height for its own width, not the label's 460: it would cut lines.
        m_emptyHint->setMinimumHeight(hint.isEmpty() ? 0 : m_emptyHint->heightForWidth(460));
        m_emptyHint->setVisible(!hint.isEmpty());
    }

    m_totalSpeed->setText(total >= 1 ? Format::Speed(total) : QStringLiteral("0 B/s"));
    const AppSettings& s = m_manager.Settings;
    const qint32 down = s.EffectiveDownloadLimitKBps(), up = s.EffectiveUploadLimitKBps();
    QString suffix;
    // The limits are in KB/s and a zero one is left out. With 500 down and 0 up, the arrow down is
    // followed by the speed for 512000 bytes, and trimmed() removes the space left by the missing
    // upload part.
    if (down != 0 || up != 0) {
        const QString d = down >= 1 ? QStringLiteral("↓") + Format::Speed(double(down) * 1024) : QString();
        const QString u = up >= 1 ? QStringLiteral("↑") + Format::Speed(double(up) * 1024) : QString();
        suffix = QStringLiteral("  ·  ") + L::F("limit {0}", (d + u' ' + u).trimmed());
    }
    ApplyAltLook();
    m_speedDetail->setText(L::F("{0} active · {1} queued", L::Number(active), L::Number(queued)) + suffix);
    FollowBusy(active, queued, total);
    UpdateActions();
    RefreshDetails();
}

// The plain look copies SubText out of the current theme as a fixed colour, which does not follow
// a theme change by itself. ToggleTheme and UpdateThemeIcon therefore call this again.
void MainWindow::ApplyAltLook()
{
    const bool on = m_manager.Settings.AltSpeedEnabled;
    m_altButton->SetBackground(on ? std::optional<QColor>(AppTheme::Soft(AppTheme::Warning)) : std::nullopt);
    m_altButton->SetForeground(on ? std::optional<QColor>(AppTheme::Warning)
                                  : std::optional<QColor>(AppTheme::Current().SubText));
}

// One fitting item is enough to enable a button, though the command then goes to the whole
// selection. With one running item and one that is neither running, queued nor completed, both
// Resume and Pause are enabled.
void MainWindow::UpdateActions()
{
    if (m_toolbar.isEmpty()) return;
    const QList<DownloadItemPtr> sel = Selected();
    bool canResume = false, canPause = false;
    for (const auto& item : sel) {
        const bool running = item->Running.load();
        const DownloadStatus st = item->Status();
        if (!running && st != DownloadStatus::Queued && st != DownloadStatus::Completed) canResume = true;
        if (running || st == DownloadStatus::Queued) canPause = true;
    }
    // ToolbarButton returns null for an unknown label and the result is used unchecked, so these
    // names must equal the keys given to AddToolbarButton in BuildMainArea.
    ToolbarButton(QStringLiteral("Resume"))->setEnabled(canResume);
    ToolbarButton(QStringLiteral("Pause"))->setEnabled(canPause);
    ToolbarButton(QStringLiteral("Delete"))->setEnabled(!sel.isEmpty());
    ToolbarButton(QStringLiteral("Clear list"))->setEnabled(!m_manager.Items().isEmpty());
}

FlatButton* MainWindow::ToolbarButton(const QString& englishLabel) const
{
    for (const auto& [label, button] : m_toolbar)
        if (label == englishLabel) return button;
    return nullptr;
}

FlatButton* MainWindow::FilterButton(Filter filter) const
{
    for (const auto& [f, button] : m_filterButtons)
        if (f == filter) return button;
    return nullptr;
}

// Gives the title as displayed, so in a narrow window it may end in an ellipsis; the subtitle
// behaves the same.
QString MainWindow::TitleText() const { return m_title->text(); }
QString MainWindow::SubtitleText() const { return m_subtitle->text(); }
QString MainWindow::CountText(Filter filter) const
{
    FlatButton* b = FilterButton(filter);
    // Empty both for a count of zero and for a filter without a button.
    return b ? b->Trailing() : QString();
}
QString MainWindow::SpeedText() const { return m_totalSpeed->text(); }
QString MainWindow::SpeedDetailText() const { return m_speedDetail->text(); }
QString MainWindow::EmptyTitle() const { return m_emptyTitle->text(); }
QString MainWindow::EmptyHint() const { return m_emptyHint->text(); }
// isHidden asks about the panel's own state, so the answer also holds while the window itself is
// not on screen.
bool MainWindow::EmptyVisible() const { return !m_empty->isHidden(); }

// Flips the theme in effect, not the stored word, so whatever the setting held before, it is
// "light" or "dark" afterwards. Theme is an optional, and the assignment just above makes reading
// it valid.
void MainWindow::ToggleTheme()
{
    m_manager.Settings.Theme = AppTheme::IsDark() ? QStringLiteral("light") : QStringLiteral("dark");
    AppTheme::Apply(*m_manager.Settings.Theme);
    AppPaths::SaveSettings(m_manager.Settings);
    ApplyAltLook();
}

// The icon stands for the theme a click leads to: a sun while the dark one is on. It also
// refreshes the alternative speed button, whose colours depend on the theme.
void MainWindow::UpdateThemeIcon()
{
    if (!m_themeButton) return;
    const bool dark = AppTheme::IsDark();
    m_themeButton->SetIcon(dark ? Icons::Sun : Icons::Moon, 18);
    m_themeButton->setToolTip(dark ? L::T("Switch to light theme") : L::T("Switch to dark theme"));
    if (m_altButton) ApplyAltLook();
}

void MainWindow::ToggleLanguage()
{
    m_manager.Settings.Language = L::Vietnamese() ? QStringLiteral("en") : QStringLiteral("vi");
    AppPaths::SaveSettings(m_manager.Settings);
    // Comes after the setting is changed and saved, since a language change makes the
    // constructor's hook rebuild the whole content, this button included.
    L::SetVietnamese(m_manager.Settings.Language == QStringLiteral("vi"));
}

// Adjusts positions and widths when watched widgets change size, and passes each event on, so none
// is swallowed.
bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The viewport is watched as well as the header because a scrollbar that appears narrows the
    // viewport while the header keeps its width.
    if ((event->type() == QEvent::Resize || event->type() == QEvent::Move) && DownloadList &&
        (watched == m_compactHeader || watched == DownloadList->viewport()))
        PlaceCompactHeads();
    // The 10 is the header's left margin. At the window's minimum width of 760 the header gets 760
    // - 236 - 18 - 24 = 482, so SearchWidth receives 472 and returns its lower limit of 140.
    if (watched == m_header && event->type() == QEvent::Resize && SearchBox)
        SearchBox->setFixedWidth(SearchWidth(static_cast<QResizeEvent*>(event)->size().width() - 10));
    if (watched == SearchBox && event->type() == QEvent::Resize) {
        // Centres the icon of 15 units: a box 33 high puts it at 9.
        if (auto* icon = SearchBox->findChild<IconWidget*>()) icon->move(12, (SearchBox->height() - 15) / 2);
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace Tarnfetch
