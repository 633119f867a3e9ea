/*
 * Builds the details window of one download and keeps it up to date. Build makes the whole widget
 * tree from the item and ends with Refresh, which takes a snapshot and writes it into those
 * widgets; a language change runs Build again, while a theme change clears some remembered state
 * and runs Refresh. For anything but a torrent, Refresh turns the snapshot into a segment plan and
 * the plan into table rows, which a table model holds and a delegate paints. The segment step has
 * to run before the stat labels are filled, because it sets the counters passed to them.
 */
#include "ui/main/DownloadDetailsWindow.h"

#include "core/model/Format.h"
#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/FlowLayout.h"
#include "ui/common/Icons.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/TextLabel.h"
#include "ui/common/UiErrors.h"
#include "ui/main/DownloadCard.h"
#include "ui/main/DownloadLogWindow.h"
#include "ui/main/MainWindow.h"
#include "ui/main/SegmentMap.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <chrono>

namespace Tarnfetch {

using namespace Core;

namespace {

// A label that elides its plain text to its width.
class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;
    // Keeps the full text in m_full, not in QLabel's own text, so text() on this label does not
    // return it. Setting the same text again returns early, which spares a repaint on repeated
    // refreshes. A tooltip appears above 60 characters; shorter text clears it.
    void SetFull(const QString& text)
    {
        if (text == m_full) return;
        m_full = text;
        setToolTip(text.size() > 60 ? text : QString());
        update();
    }
    // A width of 0 in both hints lets the layout make the label as narrow as it needs, so a long
    // name or address can't force the window wider.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

protected:
    // Elides at paint time, so the cut follows the current width after a resize without the text
    // being set again.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(palette().color(foregroundRole()));
        p.setFont(font());
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
    }

private:
    QString m_full;
};

// Makes a one-line label with a pixel font and a fixed height that follows from it. A null key
// leaves the text in the default palette colour.
ElidingLabel* Elided(const QString& text, double px, int weight, const char* key)
{
    auto* l = new ElidingLabel;
    QFont f = l->font();
    f.setPixelSize(int(std::lround(px)));
    f.setWeight(QFont::Weight(weight));
    l->setFont(f);
    l->setFixedHeight(QFontMetrics(f).height() + 2);
    if (key) AppTheme::SetFg(l, key);
    l->SetFull(OneLine(text));
    return l;
}

// The kind tile: a tinted rounded square with the kind icon.
class KindTile : public QWidget {
public:
    KindTile(DownloadCard::Kind kind, int size, int icon, double radius)
        : m_kind(std::move(kind)), m_icon(icon), m_radius(radius)
    {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::Soft(m_kind.Color));
        p.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
        // Centres the icon in the tile: a 46 px tile with a 22 px icon gives 23 - 11 = 12 px of
        // margin on each side.
        const QRectF r(width() / 2.0 - m_icon / 2.0, height() / 2.0 - m_icon / 2.0, m_icon, m_icon);
        Icons::Paint(p, r, m_kind.Icon, m_kind.Color);
    }

private:
    DownloadCard::Kind m_kind;
    int m_icon;
    double m_radius;
};

QWidget* Card(QWidget* content)
{
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("detailsCard"));
    AppTheme::SetBg(card, "Surface");
    card->setFrameShape(QFrame::NoFrame);
    // The #detailsCard selector ties the border to this frame. Without it the rule would cascade
    // to the child widgets, and they would get borders too.
    card->setStyleSheet(QStringLiteral("#detailsCard{border:1px solid palette(mid);border-radius:12px;}"));
    auto* l = new QVBoxLayout(card);
    l->setContentsMargins(16, 14, 16, 14);
    l->addWidget(content);
    return card;
}

QWidget* SectionTitle(const QString& icon, const QString& text)
{
    auto* w = new QWidget;
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addWidget(new IconWidget(icon, 15, AppTheme::Accent));
    l->addWidget(MakeLabel(text, 14, 600, "Text"));
    l->addStretch();
    return w;
}

// One legend entry: a small square in a colour and its label.
QWidget* Swatch(const QColor& colour, const char* key, const QString& label)
{
    auto* w = new QWidget;
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 18, 0);
    l->setSpacing(6);
    auto* square = new QFrame;
    square->setFixedSize(12, 12);
    // With a key the colour argument is ignored, so a caller can pass an empty colour. Without one
    // the colour's name goes straight into the style sheet.
    if (key) {
        AppTheme::SetBg(square, key);
        square->setStyleSheet(QStringLiteral("border-radius:3px;"));
    } else {
        square->setStyleSheet(QStringLiteral("background:%1;border-radius:3px;").arg(colour.name()));
    }
    l->addWidget(square);
    l->addWidget(MakeLabel(label, 12, 400, "SubText"));
    return w;
}

void StyleBar(QProgressBar* bar, const DownloadCard::Bar& fill, int radius)
{
    const QString chunk =
        fill.Gradient ? QStringLiteral("qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 %1,stop:1 %2)")
                            .arg(AppTheme::BrandBlue.name(), AppTheme::BrandViolet.name())
                      : fill.Solid.name();
    // The first arg fills both %1 marks with the radius. The second call fills %2 and %3 in a
    // single pass, so the chunk text is not itself searched for marks.
    bar->setStyleSheet(QStringLiteral("QProgressBar{border:none;border-radius:%1px;background:%2;}"
                                      "QProgressBar::chunk{border-radius:%1px;background:%3;}")
                           .arg(radius)
                           .arg(AppTheme::Current().Track.name(), chunk));
}

// Paints the progress column: a thin bar and the percent text.
class SegmentBarDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Column 3 is drawn by hand; the other columns go to the base class, which asks the model
        // for text, colour and font.
        if (index.column() != 3) {
            QStyledItemDelegate::paint(p, option, index);
            return;
        }
        // The cast needs the view to use SegmentTableModel directly. With a proxy model in
        // between, index.model() would be the proxy and this cast would be invalid.
        const auto* model = static_cast<const SegmentTableModel*>(index.model());
        const SegmentRowCells& c = model->Rows()[index.row()];
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect.adjusted(4, 0, -4, 0);
        // The bar gives up 50 px on the right for the percent text, which gets a 44 px box. A 200
        // px cell is 192 px after the side insets, so its bar is 142 px. The max keeps the width
        // from going negative in a very narrow column.
        const QRectF bar(r.left(), r.center().y() - 2.5, std::max(0, r.width() - 50), 6);
        p->setPen(Qt::NoPen);
        p->setBrush(AppTheme::Current().Track);
        p->drawRoundedRect(bar, 3, 3);
        if (c.Progress > 0) {
            p->setBrush(c.BarColor);
            QRectF fill = bar;
            // A started segment shows at least 2 px: at 0.5 percent a 142 px bar would fill just
            // 0.71 px.
            fill.setWidth(std::max(2.0, bar.width() * c.Progress / 100.0));
            p->drawRoundedRect(fill, 3, 3);
        }
        p->setPen(AppTheme::Current().SubText);
        p->drawText(QRect(r.right() - 44, r.top(), 44, r.height()), Qt::AlignRight | Qt::AlignVCenter, c.Percent);
        p->restore();
    }
};

} // namespace

// ---- the segment table ------------------------------------------------------

void SegmentTableModel::SetRows(QList<SegmentRowCells> rows)
{
    // Rows are added or removed at the end, so a change in count is announced as a range there:
    // going from 3 to 5 rows inserts rows 3 to 4, and going from 5 to 3 removes the same range.
    // The list is swapped between the begin and end calls, as Qt requires, so that the view and
    // the model agree on the row count.
    const int before = int(m_rows.size()), after = int(rows.size());
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        m_rows = std::move(rows);
        endInsertRows();
    } else if (after < before) {
        beginRemoveRows({}, after, before - 1);
        m_rows = std::move(rows);
        endRemoveRows();
    } else {
        m_rows = std::move(rows);
    }
    // The rows that stayed have new contents too, so the whole table is reported as changed. With
    // no rows there is no valid last index, hence the check.
    if (after > 0) emit dataChanged(index(0, 0), index(after - 1, 5));
}

// Answers from the stored row with no work of its own. Roles and columns not handled here return
// an empty QVariant, which makes the view use its defaults. The range check covers an index that
// outlived its row.
QVariant SegmentTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    const SegmentRowCells& c = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0: return c.Number;
        case 1: return c.Range;
        case 2: return c.Bytes;
        case 3: return c.Percent;
        case 4: return c.Speed;
        case 5: return c.Status;
        }
        break;
    case Qt::ForegroundRole:
        if (index.column() == 5) return QBrush(c.StatusColor);
        if (index.column() == 0) return QBrush(AppTheme::Current().SubText);
        break;
    case Qt::ToolTipRole:
        if (index.column() == 5 && !c.Tip.isEmpty()) return OneLine(c.Tip);
        break;
    case Qt::FontRole:
        if (index.column() == 5) {
            QFont f;
            f.setPixelSize(12);
            f.setWeight(QFont::DemiBold);
            return f;
        }
        break;
    }
    return {};
}

QVariant SegmentTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case 0: return QStringLiteral("#");
    case 1: return L::T("Range");
    case 2: return L::T("Downloaded");
    case 3: return L::T("Progress");
    case 4: return L::T("Speed");
    case 5: return L::T("Status");
    }
    return {};
}

// ---- the window -------------------------------------------------------------

std::function<double()>& DownloadDetailsWindow::Clock()
{
    static std::function<double()> clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    return clock;
}

DownloadDetailsWindow::DownloadDetailsWindow(MainWindow* owner, DownloadManager& manager, DownloadItemPtr item,
                                             std::shared_ptr<DesktopService> desktop)
    : QWidget(owner, Qt::Window), m_manager(manager), m_item(std::move(item)), m_desktop(std::move(desktop)),
      m_owner(owner)
{
    // Closing deletes the window, so it has to be created with new, and a plain pointer to it
    // dangles after a close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(MainWindow::AppIcon());
    AppTheme::SetBg(this, "Bg");
    if (m_item->Record.Kind == DownloadKind::Media) {
        // A media download opens small, without its segment part. The flag stays set until
        // ShowMediaSegments first shows that part and enlarges the window.
        m_sizeToContent = true;
        resize(640, 400);
    } else {
        resize(820, 700);
    }
    setMinimumSize(600, 400);
    if (owner) move(owner->geometry().center() - QPoint(width() / 2, height() / 2));
    ScreenFit::Attach(this);
    new QVBoxLayout(this);
    layout()->setContentsMargins(0, 0, 0, 0);
    layout()->setSpacing(0);
    Build();
    // Texts are translated while the widgets are built, so a new language needs a full rebuild and
    // not just a Refresh.
    m_languageHook = connect(L::Notifier(), &LanguageNotifier::Changed, this, [this] { UiErrors::Guard([&] { Build(); }); });
    // Colours held in style sheets and row brushes are set again in the new variant.
    m_themeHook = connect(AppTheme::Notifier(), &ThemeNotifier::VariantChanged, this, [this] {
        UiErrors::Guard([&] {
            // Refresh sets the pill and bar styles again only when the status differs from
            // m_painted. Emptying it makes the next Refresh apply them with the new theme's
            // colours.
            m_painted.reset();
            m_shownTrackers.clear();
            m_trackersShownInactive = false;
            Refresh();
        });
    });
    // Build already ran Refresh, which may have shown the segments, enlarged the window and
    // cleared the flag; then this is skipped. The minimum size still holds, so content shorter
    // than 400 px gives a height of 400.
    if (m_sizeToContent) resize(640, sizeHint().height());
}

// Drops the hooks here as well as in closeEvent, because a window destroyed along with its owner
// never runs its own closeEvent. Disconnecting twice does no harm. Ending goes out while the
// members are still alive.
DownloadDetailsWindow::~DownloadDetailsWindow()
{
    disconnect(m_languageHook);
    disconnect(m_themeHook);
    emit Ending();
}

// Can run many times on one window. It first forgets all that points into the old widget tree,
// then deletes that tree and makes a new one. m_sizeToContent is left alone, so a media window
// that has already grown keeps its segment part after a rebuild.
void DownloadDetailsWindow::Build()
{
    // These entries hold raw pointers to labels inside m_content, so they must go before it is
    // deleted.
    m_stats.clear();
    m_painted.reset();
    Map = nullptr;
    m_body = nullptr;
    PiecesMap = nullptr;
    FileList = nullptr;
    TrackerList = nullptr;
    PeerList = nullptr;
    PeersSummary = nullptr;
    m_fileSource = 0;
    m_shownTrackers.clear();
    m_trackersShownInactive = false;
    if (m_content) delete m_content;
    m_content = new QWidget;
    layout()->addWidget(m_content);
    auto* root = new QVBoxLayout(m_content);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* body = new QWidget;
    auto* bl = new QVBoxLayout(body);
    bl->setContentsMargins(24, 20, 24, 16);
    bl->setSpacing(0);
    bl->addWidget(BuildHeader());

    auto* progress = new QWidget;
    auto* pl = new QHBoxLayout(progress);
    pl->setContentsMargins(0, 16, 0, 0);
    Bar = new QProgressBar;
    // The bar counts in tenths of a percent for smoother movement.
    Bar->setRange(0, 1000);
    Bar->setTextVisible(false);
    Bar->setFixedHeight(8);
    Bar->setMinimumWidth(0);
    pl->addWidget(Bar, 1);
    PercentLabel = MakeLabel(QString(), 20, 600, "Text");
    PercentLabel->setMinimumWidth(70);
    PercentLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pl->addWidget(PercentLabel);
    bl->addWidget(progress);

    ErrorLine = MakeLabel(QString(), 12, 400, nullptr);
    ErrorLine->setWordWrap(true);
    ErrorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ErrorLine->setStyleSheet(QStringLiteral("color:%1;margin-top:6px;").arg(AppTheme::Danger.name()));
    ErrorLine->hide();
    bl->addWidget(ErrorLine);

    auto* statsGrid = new QWidget;
    auto* grid = new QGridLayout(statsGrid);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(9);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    const auto stats = StatsFor(m_item->Record.Kind);
    for (int i = 0; i < stats.size(); ++i) {
        // Two caption and value pairs share a grid row: stat 3 puts its caption in row 1, column 2
        // and its value in column 3.
        const int column = i % 2 == 0 ? 0 : 2, row = i / 2;
        grid->addWidget(MakeLabel(L::T(stats[i].first), 12.5, 400, "SubText"), row, column);
        auto* value = MakeLabel(QString(), 13, 500, "Text");
        value->setMinimumWidth(0);
        // Ignoring the width hint keeps a long value from stretching the grid and with it the
        // window.
        value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        grid->addWidget(value, row, column + 1);
        // The untranslated caption is stored beside the value label, because StatValue looks stats
        // up by it, whatever the language.
        m_stats.append({value, {stats[i].first, stats[i].second}});
    }
    auto* statsCard = Card(statsGrid);
    bl->addSpacing(14);
    bl->addWidget(statsCard);
    bl->addSpacing(14);
    if (m_item->Record.Kind == DownloadKind::Torrent) {
        bl->addWidget(BuildTorrentPart(), 1);
    } else {
        // The segment card takes the spare height only while its table shows;
        // without one it keeps its content's height and the space stays below.
        m_body = bl;
        bl->addWidget(BuildSegmentPart());
        bl->addStretch();
    }
    root->addWidget(body, 1);
    root->addWidget(BuildFooter());
    // Has to come last: it writes to the title, pill, bar, stat labels and footer button made
    // above, and it decides whether the segment table shows.
    Refresh();
}

// The address and folder are read once per build, while the title and pill are left empty for
// Refresh to fill.
QWidget* DownloadDetailsWindow::BuildHeader()
{
    const ItemSnapshot s = ItemSnapshot::Take(*m_item);
    const DetailsSnapshot d = DetailsSnapshot::Take(*m_item);
    auto* header = new QWidget;
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(14);
    hl->addWidget(new KindTile(DownloadCard::KindOf(s), 46, 22, 12), 0, Qt::AlignTop);
    auto* middle = new QWidget;
    auto* ml = new QVBoxLayout(middle);
    ml->setContentsMargins(0, 0, 0, 0);
    ml->setSpacing(3);
    auto* title = Elided(QString(), 16, 600, "Text");
    // Refresh casts TitleLabel to ElidingLabel without a check, so it must stay one.
    TitleLabel = title;
    ml->addWidget(title);
    auto* link = Elided(s.Url.value_or(QString()), 12, 400, "SubText");
    // SetFull gives no tooltip to text of 60 characters or fewer, so the address gets its own
    // here. It has to be set after Elided, which calls SetFull.
    link->setToolTip(OneLine(s.Url.value_or(QString())));
    link->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ml->addWidget(link);
    ml->addWidget(Elided(L::T("Save to") + QStringLiteral(": ") + d.Folder.value_or(QString()), 12, 400, "SubText"));
    hl->addWidget(middle, 1);
    Pill = MakeLabel(QString(), 11.5, 600, nullptr);
    Pill->setAlignment(Qt::AlignCenter);
    hl->addWidget(Pill, 0, Qt::AlignTop);
    return header;
}

// Creates the map, legend, hint and table with no data in them; RefreshSegments fills them later.
QWidget* DownloadDetailsWindow::BuildSegmentPart()
{
    auto* inner = new QWidget;
    auto* l = new QVBoxLayout(inner);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(10);
    l->addWidget(SectionTitle(Icons::Segments, L::T("Progress by segment / connection")));
    Map = new SegmentMap(26);
    l->addWidget(Map);
    auto* legend = new QWidget;
    auto* ll = new QHBoxLayout(legend);
    ll->setContentsMargins(0, 0, 0, 0);
    ll->setSpacing(0);
    ll->addWidget(Swatch(AppTheme::Accent, nullptr, L::T("Downloaded")));
    ll->addWidget(Swatch(AppTheme::Warning, nullptr, L::T("Where a connection is writing")));
    ll->addWidget(Swatch({}, "Track", L::T("Not downloaded yet")));
    ll->addStretch();
    l->addWidget(legend);
    Hint = MakeLabel(QString(), 12, 400, "SubText");
    Hint->setWordWrap(true);
    // A wrapped label's own minimum is its text broken at every word; the
    // layout sizes it for its width instead.
    Hint->setMinimumHeight(1);
    l->addWidget(Hint);

    SegmentTablePanel = new QWidget;
    auto* tl = new QVBoxLayout(SegmentTablePanel);
    tl->setContentsMargins(0, 14, 0, 6);
    // Owned by the panel, so the model goes away with the widget tree when Build runs again.
    Segments = new SegmentTableModel(SegmentTablePanel);
    SegmentTable = new QTableView;
    SegmentTable->setModel(Segments);
    SegmentTable->setItemDelegate(new SegmentBarDelegate(SegmentTable));
    SegmentTable->verticalHeader()->hide();
    SegmentTable->verticalHeader()->setDefaultSectionSize(26);
    SegmentTable->setShowGrid(false);
    SegmentTable->setSelectionMode(QAbstractItemView::NoSelection);
    SegmentTable->setFocusPolicy(Qt::NoFocus);
    SegmentTable->setFrameShape(QFrame::NoFrame);
    SegmentTable->setWordWrap(false);
    SegmentTable->setTextElideMode(Qt::ElideRight);
    SegmentTable->setMinimumHeight(120);
    QFont cells = SegmentTable->font();
    cells.setPixelSize(12);
    SegmentTable->setFont(cells);
    QFont heads = cells;
    heads.setWeight(QFont::DemiBold);
    SegmentTable->horizontalHeader()->setFont(heads);
    QHeaderView* h = SegmentTable->horizontalHeader();
    h->setSectionResizeMode(QHeaderView::Fixed);
    // Must follow the call that fixes all the sections, which would otherwise override it.
    h->setSectionResizeMode(3, QHeaderView::Stretch);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    h->setHighlightSections(false);
    // The 0 marks the stretching progress column, which the loop skips. The other columns add up
    // to 568 px, and progress gets what is left.
    const int widths[] = {34, 150, 150, 0, 84, 150};
    for (int c = 0; c < 6; ++c)
        if (widths[c] > 0) h->resizeSection(c, widths[c]);
    tl->addWidget(SegmentTable);
    l->addWidget(SegmentTablePanel, 1);
    SegmentPart = Card(inner);
    // While a media window still has its small size the card starts hidden, and ShowMediaSegments
    // decides when it appears.
    if (m_item->Record.Kind == DownloadKind::Media && m_sizeToContent) SegmentPart->hide();
    return SegmentPart;
}

QWidget* DownloadDetailsWindow::BuildFooter()
{
    auto* footer = new QWidget;
    AppTheme::SetBg(footer, "Surface");
    auto* l = new QHBoxLayout(footer);
    l->setContentsMargins(24, 12, 24, 12);
    l->setSpacing(4);
    auto* folder = (new FlatButton(FlatButton::Look::Ghost))->SetIcon(Icons::Folder, 15)->SetLabel(L::T("Show in folder"));
    auto* log = (new FlatButton(FlatButton::Look::Ghost))->SetIcon(Icons::Info, 15)->SetLabel(L::T("Error log"));
    l->addWidget(folder);
    l->addWidget(log);
    l->addStretch();
    auto* close = (new FlatButton(FlatButton::Look::Plain))->SetLabel(L::T("Close"))->SetPadding({14, 8, 14, 8});
    close->setMinimumWidth(80);
    // Gets no caption or icon here: Refresh picks both from the download's state.
    ToggleButton = (new FlatButton(FlatButton::Look::Accent))->SetPadding({16, 8, 16, 8})->SetLabelFont(13, 600);
    ToggleButton->setMinimumWidth(120);
    l->addWidget(close);
    l->addSpacing(4);
    l->addWidget(ToggleButton);
    connect(folder, &QAbstractButton::clicked, this, [this] {
        UiErrors::Guard([&] {
            if (m_owner) m_owner->ShowItemInFolder(m_item);
        });
    });
    connect(log, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { ShowLog(); }); });
    connect(close, &QAbstractButton::clicked, this, &QWidget::close);
    connect(ToggleButton, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { Toggle(); }); });
    return footer;
}

// Writes the current state into the existing widgets and creates none of the main layout, so it
// can be called often. All values come from one snapshot, which keeps the parts of the window
// consistent with each other.
void DownloadDetailsWindow::Refresh()
{
    if (!m_content) return;
    const DetailsSnapshot s = DetailsSnapshot::Take(*m_item);
    const ItemSnapshot& i = s.Item;
    // Falls back to the address while the file name is missing or empty.
    const QString name = i.FileName && !i.FileName->isEmpty() ? *i.FileName : i.Url.value_or(QString());
    setWindowTitle(OneLine(name));
    static_cast<ElidingLabel*>(TitleLabel)->SetFull(OneLine(name));

    // Without a known size a percentage means nothing, so the text stays blank. A completed
    // download counts as sized even if its total is 0.
    const bool sized = i.TotalSize > 0 || i.Status == DownloadStatus::Completed;
    PercentLabel->setText(sized ? PercentOf(i.Progress()) : QString());
    // A range of 0 to 0 is Qt's busy animation, used while a download of unknown size runs. The
    // normal range is set again in the other branch because the bar would otherwise stay in busy
    // mode.
    if (i.Running && !sized) Bar->setRange(0, 0);
    else {
        Bar->setRange(0, 1000);
        // At 42.37 percent this gives 423.7, rounded to 424 of 1000.
        Bar->setValue(int(std::lround(i.Progress() * 10)));
    }
    // Setting a style sheet makes Qt restyle the widget, so it is done on a status change and not
    // on each call. An empty m_painted differs from any status and forces it.
    if (m_painted != i.Status) {
        const QColor c = DownloadCard::StatusColor(i);
        // HexArgb keeps the alpha of the soft colour; the plain name() would drop it.
        Pill->setStyleSheet(QStringLiteral("QLabel{background:%1;color:%2;border-radius:10px;padding:3px 10px;}")
                                .arg(AppTheme::Soft(c).name(QColor::HexArgb), c.name()));
        StyleBar(Bar, DownloadCard::BarBrush(i), 4);
        m_painted = i.Status;
    }
    Pill->setText(DownloadCard::StatusText(i));
    const QString error = i.Error.value_or(QString());
    ErrorLine->setText(error);
    ErrorLine->setVisible(!error.isEmpty());

    // Must run before the loop below, since the stat functions receive m_inputs and
    // RefreshSegments sets its segment counters.
    if (i.Kind == DownloadKind::Torrent) RefreshTorrent(s);
    else RefreshSegments(s);

    for (auto& [label, stat] : m_stats) {
        const QString v = stat.second(s, m_inputs);
        label->setText(v.isEmpty() ? QStringLiteral("—") : OneLine(v));
    }
    // A queued download offers Pause like a running one. This order of cases matches Toggle, so a
    // change in one needs the same change in the other, or the caption and the action drift apart.
    const bool running = i.Running || i.Status == DownloadStatus::Queued;
    if (i.Status == DownloadStatus::Completed)
        ToggleButton->SetIcon(Icons::OpenExternal, 14)->SetLabel(L::T("Open file"));
    else if (running) ToggleButton->SetIcon(Icons::Pause, 14)->SetLabel(L::T("Pause"));
    else if (i.Status == DownloadStatus::Error) ToggleButton->SetIcon(Icons::Refresh, 14)->SetLabel(L::T("Resume"));
    else ToggleButton->SetIcon(Icons::Play, 14)->SetLabel(L::T("Resume"));
}

QString DownloadDetailsWindow::ToggleLabel() const { return ToggleButton ? ToggleButton->Label() : QString(); }

// Finds a stat by its untranslated caption and returns the text on screen, so a stat without a
// value gives the dash. An unknown caption gives an empty string.
QString DownloadDetailsWindow::StatValue(const char* label) const
{
    for (const auto& [value, stat] : m_stats)
        if (qstrcmp(stat.first, label) == 0) return value->text();
    return {};
}

// Turns the snapshot into a plan, then feeds the hint, map, table and counters from it. Speeds
// carries over between calls, which lets a segment's speed be worked out from successive readings.
void DownloadDetailsWindow::RefreshSegments(const DetailsSnapshot& s)
{
    SegmentPlan plan = PlanSegments(s);
    // The visibility step runs for media alone, thanks to the short circuit. When the part is
    // hidden the counters are zeroed, so the stats don't show numbers from an earlier plan.
    if (s.Item.Kind == DownloadKind::Media && !ShowMediaSegments(plan.ShowPart)) {
        m_inputs.SegFinished = m_inputs.SegTotal = 0;
        return;
    }
    m_inputs.SegFinished = plan.Finished;
    m_inputs.SegTotal = plan.Total;
    Hint->setText(plan.Hint);
    Map->SetParts(plan.DoneRanges, plan.Boundaries, plan.Cursors);
    // Read once, so that the speeds of all the rows are measured against the same moment.
    const double now = Clock()();
    QList<SegmentRowCells> rows;
    rows.reserve(plan.Views.size());
    for (int k = 0; k < plan.Views.size(); ++k) {
        const SegView& v = plan.Views[k];
        // Idle and finished segments get 0 without asking the speed tracker.
        const double speed = v.Busy && !v.Finished() ? Speeds.Speed(v, now, s.Item.Speed) : 0;
        rows.append(FillRow(k + 1, v, speed, s.Item));
    }
    Segments->SetRows(std::move(rows));
    const bool table = !plan.Views.isEmpty();
    SegmentTablePanel->setVisible(table);
    // Gives the card the spare height while the table shows and takes it back when there are no
    // rows.
    if (m_body) m_body->setStretchFactor(SegmentPart, table ? 1 : 0);
    // Needs plan.Views intact, so it must come before the plan is moved into LastPlan.
    Speeds.Prune(plan.Views);
    LastPlan = std::move(plan);
}

// Returns its argument, so the caller can use the call as its condition. The window grows once,
// the first time the part shows: from 640 px wide it becomes 820, while one already dragged to 900
// keeps 900. Hiding the part later does not shrink it.
bool DownloadDetailsWindow::ShowMediaSegments(bool visible)
{
    SegmentPart->setVisible(visible);
    if (visible && m_sizeToContent) {
        m_sizeToContent = false;
        resize(std::max(820, width()), 700);
    }
    return visible;
}

// Acts on the item's live state at the click, not on the caption, which may be older. Completed
// opens the file, running or queued pauses, and the rest, including a failed download, starts. The
// closing Refresh updates the button at once.
void DownloadDetailsWindow::Toggle()
{
    const DownloadStatus st = m_item->Status();
    if (st == DownloadStatus::Completed) {
        if (m_owner) m_owner->OpenItem(m_item);
    } else if (m_item->Running.load() || st == DownloadStatus::Queued) {
        m_manager.Pause(m_item);
    } else {
        m_manager.Start(m_item);
    }
    Refresh();
}

// Keeps one log window per details window: a second request restores it if minimised and brings it
// to the front.
void DownloadDetailsWindow::ShowLog()
{
    if (LogWindow) {
        LogWindow->showNormal();
        LogWindow->raise();
        LogWindow->activateWindow();
        return;
    }
    // The folder is the item's own, then the one from the settings, then an empty string.
    LogWindow = new DownloadLogWindow(this, m_item, m_desktop, m_item->Record.Folder.value_or(m_manager.Settings.DownloadFolder.value_or(QString())));
    LogWindow->show();
}

// A plain QWidget, unlike QDialog, doesn't close on Escape by itself.
void DownloadDetailsWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Deletion after a close is deferred, so the hooks are cut now; otherwise a language or theme
// change in between would rebuild or refresh a closed window. The log window is closed along with
// this one.
void DownloadDetailsWindow::closeEvent(QCloseEvent* event)
{
    disconnect(m_languageHook);
    disconnect(m_themeHook);
    if (LogWindow) LogWindow->close();
    QWidget::closeEvent(event);
}

} // namespace Tarnfetch
