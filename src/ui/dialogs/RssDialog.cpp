/*
 * Edits the feed and rule lists held in the manager's settings and shows the items of the selected
 * feed. Each change goes to the settings first, is saved, and then the affected list widget is
 * rebuilt from them, so the widgets are not the source of the data. Selecting a feed starts a
 * fetch whose result is accepted only if m_fetch still holds the same stop source; CancelFetch or
 * a newer selection makes it stale. Adding a download and checking the rules are not tied to
 * m_fetch, so a change of selection does not stop them.
 */
#include "ui/dialogs/RssDialog.h"

#include "core/engine/DownloadManager.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/model/LinkParsing.h"
#include "core/rss/RssService.h"
#include "ui/common/AppIcon.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/FlowLayout.h"
#include "ui/common/Icons.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/UiErrors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

namespace Tarnfetch {

using namespace Core;

namespace {

// A list inside a 1-pixel rounded outline in the theme's border colour.
class OutlinedList : public QWidget {
public:
    // The margin keeps the list clear of the outline that paintEvent draws along the widget's
    // edge; the list's own frame is off so that only one border shows.
    explicit OutlinedList(QListWidget* list)
    {
        auto* box = new QVBoxLayout(this);
        box->setContentsMargins(3, 3, 3, 3);
        box->addWidget(list);
        list->setFrameShape(QFrame::NoFrame);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setTextElideMode(Qt::ElideRight);
        list->setSpacing(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppTheme::Current().Border, 1));
        p.setBrush(Qt::NoBrush);
        // A 1-pixel pen is centred on its path, so the path is moved in by half a pixel to fill
        // whole pixels: a widget 200 wide gets its sides at 0.5 and 199.5.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

QLabel* Heading(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(14);  // 13.5 units
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    label->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    // As tall as the button beside the items heading, so the three headings line up.
    label->setMinimumHeight(30);
    AppTheme::SetFg(label, "Text");
    return label;
}

void SmallText(QWidget* w)
{
    QFont f = w->font();
    f.setPixelSize(12);
    w->setFont(f);
}

QLineEdit* Box(const QString& placeholder)
{
    auto* box = new QLineEdit;
    box->setPlaceholderText(placeholder);
    SmallText(box);
    return box;
}

FlatButton* Ghost(const QString& icon, const QString& label)
{
    auto* b = new FlatButton(FlatButton::Look::Ghost);
    b->SetIcon(icon, 15)->SetLabel(label)->SetPadding({8, 6, 10, 6});
    b->setFocusPolicy(Qt::StrongFocus);
    return b;
}

QListWidget* List()
{
    auto* list = new QListWidget;
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    QFont f = list->font();
    f.setPixelSize(13);
    list->setFont(f);
    list->setStyleSheet(QStringLiteral("QListWidget::item{padding:4px 6px;border-radius:6px;}"
                                       "QListWidget::item:selected{background:palette(highlight);"
                                       "color:palette(highlighted-text);}"));
    return list;
}

// The failure's own message.
QString MessageOf(const std::exception_ptr& failure)
{
    try {
        // An exception_ptr can be examined only by throwing it again and catching it by type.
        std::rethrow_exception(failure);
    } catch (const Core::Error& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return DownloadManager::ErrorText(failure);
    }
}

// Removes the entry the view's selected row shows: the one with its id, or
// the one at its position when entries have no id. False when none is selected.
template <typename T>
bool RemoveSelected(std::optional<QList<T>>& list, const QListWidget* view)
{
    const int row = view->currentRow();
    if (!list || row < 0 || !view->item(row)) return false;
    const QVariant id = view->item(row)->data(Qt::UserRole);
    qsizetype at = -1;
    if (!id.isValid()) at = row < list->size() ? row : -1;
    // Searches by id, so the right entry goes even if the list has changed order since the view
    // was filled. The first match ends the loop, and an id that is gone leaves -1, so nothing is
    // removed.
    for (qsizetype i = 0; id.isValid() && i < list->size() && at < 0; ++i)
        if ((*list)[i].Id && *(*list)[i].Id == id.toString()) at = i;
    if (at < 0) return false;
    list->removeAt(at);
    return true;
}

void Fill(QListWidget* view, const QStringList& texts, const QList<Text>& ids)
{
    // Clearing can change the current row, and for the feed list that signal would run
    // LoadFeedAsync in the middle of the rebuild.
    const QSignalBlocker quiet(view);
    view->clear();
    for (qsizetype i = 0; i < texts.size(); ++i) {
        auto* item = new QListWidgetItem(texts[i], view);
        // ids may be shorter than texts: feed items pass none and are then found by row alone.
        if (i < ids.size() && ids[i]) item->setData(Qt::UserRole, *ids[i]);
    }
}

} // namespace

RssDialog::RssDialog(DownloadManager& manager, QWidget* owner) : QDialog(owner), m_manager(manager)
{
    AppSettings& s = m_manager.Settings;
    // RebuildFeeds and RebuildRules read these lists without a check, so both must exist before
    // the first rebuild.
    if (!s.RssFeeds) s.RssFeeds = QList<RssFeed>();
    if (!s.RssRules) s.RssRules = QList<RssRule>();

    setWindowTitle(L::T("RSS Feeds & Auto-Downloader"));
    setWindowIcon(AppIcon());
    resize(960, 640);
    setMinimumSize(760, 480);
    setSizeGripEnabled(true);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 16, 20, 16);
    root->setSpacing(10);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(0);
    grid->setColumnMinimumWidth(0, 260);
    grid->setColumnMinimumWidth(2, 280);
    grid->setColumnStretch(1, 1);
    root->addLayout(grid, 1);

    // Column 1: feeds.
    auto* feeds = new QWidget;
    feeds->setFixedWidth(260);
    auto* feedStack = new QVBoxLayout(feeds);
    feedStack->setContentsMargins(0, 0, 0, 0);
    feedStack->setSpacing(6);
    feedStack->addWidget(Heading(L::T("RSS Feeds")));
    FeedName = Box(L::T("Feed name"));
    FeedUrl = Box(QStringLiteral("https://example.com/feed.xml"));
    feedStack->addWidget(FeedName);
    feedStack->addWidget(FeedUrl);
    auto* feedButtons = new QWidget;
    auto* feedFlow = new FlowLayout(feedButtons, 4);
    feedFlow->setContentsMargins(0, 0, 0, 0);
    auto* addFeed = Ghost(Icons::Add, L::T("Add feed"));
    auto* removeFeed = Ghost(Icons::Delete, L::T("Remove"));
    auto* checkNow = Ghost(Icons::Refresh, L::T("Check rules now"));
    for (auto* b : {addFeed, removeFeed, checkNow}) feedFlow->addWidget(b);
    feedStack->addWidget(feedButtons);
    FeedsList = List();
    feedStack->addWidget(new OutlinedList(FeedsList), 1);
    grid->addWidget(feeds, 0, 0);

    // Column 2: the selected feed's items.
    auto* items = new QWidget;
    auto* itemStack = new QVBoxLayout(items);
    itemStack->setContentsMargins(0, 0, 0, 0);
    itemStack->setSpacing(6);
    auto* itemHead = new QHBoxLayout;
    itemHead->addWidget(Heading(L::T("Feed items")), 1);
    auto* download = Ghost(Icons::Download, L::T("Download selected"));
    itemHead->addWidget(download);
    itemStack->addLayout(itemHead);
    ItemsList = List();
    itemStack->addWidget(new OutlinedList(ItemsList), 1);
    grid->addWidget(items, 0, 1);

    // Column 3: rules.
    auto* rules = new QWidget;
    rules->setFixedWidth(280);
    auto* ruleStack = new QVBoxLayout(rules);
    ruleStack->setContentsMargins(0, 0, 0, 0);
    ruleStack->setSpacing(6);
    ruleStack->addWidget(Heading(L::T("Auto-download rules")));
    RuleName = Box(L::T("Rule name"));
    MustContain = Box(L::T("Must contain (keywords or regex)"));
    MustNotContain = Box(L::T("Must not contain"));
    for (auto* b : {RuleName, MustContain, MustNotContain}) ruleStack->addWidget(b);
    UseRegex = new QCheckBox(L::T("Use Regular Expressions (Regex)"));
    SmallText(UseRegex);
    ruleStack->addWidget(UseRegex);
    CategoryBox = new QComboBox;
    SmallText(CategoryBox);
    CategoryBox->setMinimumHeight(32);
    CategoryBox->addItem(L::T("(No category)"));
    // AddRule treats the first entry as no category by its index and reads the name from the item
    // data for the rest; blank names are left out.
    if (s.Categories)
        for (const DownloadCategory& c : *s.Categories)
            if (c.Name && !c.Name->trimmed().isEmpty()) CategoryBox->addItem(*c.Name, *c.Name);
    CategoryBox->setCurrentIndex(0);
    ruleStack->addWidget(CategoryBox);
    SaveFolder = Box(L::T("Custom save folder (optional)"));
    ruleStack->addWidget(SaveFolder);
    auto* ruleButtons = new QWidget;
    auto* ruleFlow = new FlowLayout(ruleButtons, 4);
    ruleFlow->setContentsMargins(0, 0, 0, 0);
    auto* addRule = Ghost(Icons::Add, L::T("Add rule"));
    auto* removeRule = Ghost(Icons::Delete, L::T("Remove rule"));
    ruleFlow->addWidget(addRule);
    ruleFlow->addWidget(removeRule);
    ruleStack->addWidget(ruleButtons);
    RulesList = List();
    ruleStack->addWidget(new OutlinedList(RulesList), 1);
    grid->addWidget(rules, 0, 2);

    // The bar: status line and Close.
    auto* bar = new QHBoxLayout;
    bar->setSpacing(12);
    Status = new QLabel;
    Status->setTextFormat(Qt::PlainText);
    Status->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    Status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont sf = Status->font();
    sf.setPixelSize(12);
    Status->setFont(sf);
    AppTheme::SetFg(Status, "SubText");
    bar->addWidget(Status, 1);
    CloseButton = new FlatButton(FlatButton::Look::Plain);
    CloseButton->SetLabel(L::T("Close"))->SetPadding({14, 8, 14, 8});
    CloseButton->setMinimumWidth(80);
    CloseButton->setFocusPolicy(Qt::StrongFocus);
    bar->addWidget(CloseButton);
    root->addLayout(bar);

    connect(addFeed, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { AddFeed(); }); });
    connect(removeFeed, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { RemoveFeed(); }); });
    connect(checkNow, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(CheckRulesNowAsync()); });
    connect(download, &QAbstractButton::clicked, this, [this] { UiErrors::Spawn(DownloadSelectedAsync()); });
    connect(addRule, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { AddRule(); }); });
    connect(removeRule, &QAbstractButton::clicked, this, [this] { UiErrors::Guard([&] { RemoveRule(); }); });
    connect(FeedsList, &QListWidget::currentRowChanged, this, [this](int row) { UiErrors::Spawn(LoadFeedAsync(row)); });
    connect(CloseButton, &QAbstractButton::clicked, this, &QDialog::reject);

    // Fill blocks the lists' signals, so these first rebuilds do not start a fetch by themselves.
    RebuildFeeds();
    RebuildRules();
    ScreenFit::Attach(this);
}

// A fetch still running is asked to stop; when its coroutine resumes, it finds its QPointer null
// and touches no member.
RssDialog::~RssDialog() { CancelFetch(); }

RssDialog* RssDialog::ShowFor(DownloadManager& manager, QWidget* owner)
{
    auto* dialog = new RssDialog(manager, owner);
    // The dialog deletes itself when closed, so the returned pointer must not be kept beyond that
    // without a guard.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    return dialog;
}

QString RssDialog::StatusText() const { return Status->text(); }

void RssDialog::SetStatus(const QString& text) { Status->setText(text); }

void RssDialog::Save() { AppPaths::SaveSettings(m_manager.Settings); }

void RssDialog::CancelFetch()
{
    // Swapping in a source without a stop state means that an earlier fetch no longer compares
    // equal to m_fetch. Calling this with nothing running is harmless, as request_stop then has no
    // state to act on.
    m_fetch.request_stop();
    m_fetch = std::stop_source(std::nostopstate);
}

void RssDialog::RebuildFeeds()
{
    QStringList texts;
    QList<Text> ids;
    for (const RssFeed& f : *m_manager.Settings.RssFeeds) {
        // A blank name falls back to the address, so that a feed with an address does not show as
        // an empty row.
        const QString name = f.Name.value_or(QString());
        texts.append(name.trimmed().isEmpty() ? f.Url.value_or(QString()) : name);
        ids.append(f.Id);
    }
    Fill(FeedsList, texts, ids);
}

void RssDialog::RebuildItems()
{
    QStringList texts;
    // Items carry no ids, so row n of the list must be CurrentItems[n]; whoever changes
    // CurrentItems has to call this before control returns to the user.
    for (const RssArticle& a : CurrentItems) texts.append(a.Title);
    Fill(ItemsList, texts, {});
}

void RssDialog::RebuildRules()
{
    QStringList texts;
    QList<Text> ids;
    for (const RssRule& r : *m_manager.Settings.RssRules) {
        // A rule named Shows that must contain 1080p is listed as Shows [1080p].
        texts.append(r.Name.value_or(QString()) + QStringLiteral(" [") + r.MustContain.value_or(QString()) +
                     QStringLiteral("]"));
        ids.append(r.Id);
    }
    Fill(RulesList, texts, ids);
}

void RssDialog::AddFeed()
{
    const QString address = FeedUrl->text().trimmed();
    // Strict parsing refuses malformed addresses, and isRelative those without a scheme, so a bare
    // host and path is ignored. On a refusal the boxes keep their text, which can then be
    // corrected.
    const QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !url.isValid() || url.isRelative()) return;
    const QString name = FeedName->text().trimmed();
    RssFeed feed;
    feed.Name = name.isEmpty() ? address : name;
    feed.Url = address;
    AppSettings& s = m_manager.Settings;
    if (!s.RssFeeds) s.RssFeeds = QList<RssFeed>();
    s.RssFeeds->append(feed);
    Save();
    FeedName->clear();
    FeedUrl->clear();
    RebuildFeeds();
}

void RssDialog::RemoveFeed()
{
    if (!RemoveSelected(m_manager.Settings.RssFeeds, FeedsList)) return;
    Save();
    // What was loading or shown belongs to a selection that is gone.
    CancelFetch();
    SetStatus({});
    RebuildFeeds();
    CurrentItems.clear();
    RebuildItems();
}

QCoro::Task<> RssDialog::LoadFeedAsync(int row)
{
    const AppSettings& s = m_manager.Settings;
    // The view reports row -1 when it has no current row; nothing is fetched then and the items
    // stay as they are.
    if (!s.RssFeeds || row < 0 || row >= s.RssFeeds->size()) co_return;
    // Copied out before the wait, as the feed list may be changed while the fetch runs.
    const QString address = (*s.RssFeeds)[row].Url.value_or(QString());
    CancelFetch();
    // The copy below shares its stop state with m_fetch, so the two compare equal until m_fetch is
    // replaced. If feed A is loading and B is chosen, B's call stops A's source and installs its
    // own; A then resumes, finds a stop requested and returns without touching B's status or
    // items.
    m_fetch = std::stop_source();
    const std::stop_source mine = m_fetch;
    SetStatus(L::T("Loading feed..."));
    // The dialog can be deleted during the wait, so the resumed code may use members only after
    // testing this pointer.
    QPointer<RssDialog> self(this);
    const HttpClient client = m_manager.Engine().Client;
    const std::stop_token token = mine.get_token();
    QList<RssArticle> articles;
    std::exception_ptr failure;
    try {
        articles = co_await RssService::FetchFeedAsync(client, address, token);
    } catch (...) {
        // Kept rather than shown at once: the staleness test comes first, so that the error of a
        // cancelled fetch does not overwrite a newer status.
        failure = std::current_exception();
    }
    // A newer selection, a removal or closing the window has taken over.
    if (!self || mine != m_fetch || mine.stop_requested()) co_return;
    if (failure) {
        SetStatus(MessageOf(failure));
        co_return;
    }
    CurrentItems = std::move(articles);
    RebuildItems();
    SetStatus(L::Plural(CurrentItems.size(), "{0} item", "{0} items", L::Number(CurrentItems.size())));
}

QCoro::Task<> RssDialog::DownloadSelectedAsync()
{
    const int row = ItemsList->currentRow();
    if (row < 0 || row >= CurrentItems.size()) co_return;
    // A copy, because selecting another feed can replace CurrentItems while the add is pending.
    const RssArticle article = CurrentItems[row];
    if (!IsAddableWebLink(article.Link)) {
        SetStatus(L::T("Only http, https and magnet links can be added."));
        co_return;
    }
    const AppSettings& s = m_manager.Settings;
    LinkRequest request;
    request.Url = article.Link;
    request.Title = article.Title;
    const QString folder = s.DownloadFolder.value_or(QString());
    const QString quality = s.MediaQuality.value_or(QString());
    QPointer<RssDialog> self(this);
    std::exception_ptr failure;
    AddOptions options;
    options.Folder = folder;
    options.MediaQuality = quality;
    try {
        // Runs free of m_fetch: choosing another feed does not stop it. If the dialog has gone by
        // the time it ends, only the status message is dropped.
        co_await m_manager.AddAsync(request, std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    SetStatus(failure ? MessageOf(failure) : L::F("Added: {0}", article.Title));
}

QCoro::Task<> RssDialog::CheckRulesNowAsync()
{
    SetStatus(L::T("Checking RSS feeds..."));
    QPointer<RssDialog> self(this);
    int added = 0;
    std::exception_ptr failure;
    try {
        added = co_await RssService::CheckDueFeedsAsync(&m_manager, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    SetStatus(failure ? MessageOf(failure) : L::F("Done. {0} items added.", L::Number(added)));
}

void RssDialog::AddRule()
{
    const QString name = RuleName->text().trimmed();
    const QString must = MustContain->text().trimmed();
    // Either text is enough. With the name blank and 1080p as the keywords, the rule is named
    // 1080p and listed as 1080p [1080p]; with only a name, MustContain is stored as an empty text.
    if (name.isEmpty() && must.isEmpty()) return;
    RssRule rule;
    rule.Name = name.isEmpty() ? must : name;
    rule.MustContain = must;
    rule.MustNotContain = MustNotContain->text().trimmed();
    rule.UseRegex = UseRegex->isChecked();
    // Index 0 is the entry for no category. Category is then left unset rather than set to an
    // empty text.
    const QString category = CategoryBox->currentIndex() > 0 ? CategoryBox->currentData().toString() : QString();
    if (!category.trimmed().isEmpty()) rule.Category = category;
    rule.SaveFolder = SaveFolder->text().trimmed();
    AppSettings& s = m_manager.Settings;
    if (!s.RssRules) s.RssRules = QList<RssRule>();
    s.RssRules->append(rule);
    Save();
    // The category and the regex tick stay as they are for the next rule.
    for (auto* box : {RuleName, MustContain, MustNotContain, SaveFolder}) box->clear();
    RebuildRules();
}

void RssDialog::RemoveRule()
{
    // With no rule selected nothing is saved. Unlike RemoveFeed there is no fetch to cancel, as
    // the items shown do not depend on the rules.
    if (!RemoveSelected(m_manager.Settings.RssRules, RulesList)) return;
    Save();
    RebuildRules();
}

} // namespace Tarnfetch
