#pragma once

// The RSS window: feeds and auto-download rules of the live settings (saved
// after every change), the items of the selected feed, downloads by hand and
// the rule check on demand. UI thread only.
//
// Only the latest selection's fetch may show: a newer selection or a removal
// cancels the one before. Feeds and rules are found again by id after every
// await; nothing taken from the settings is held across one.

#include "core/rss/RssFeedParser.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>

#include <stop_token>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;

namespace Tarnfetch {

namespace Core {
class DownloadManager;
}

class FlatButton;

class RssDialog : public QDialog {
    Q_OBJECT
public:
    RssDialog(Core::DownloadManager& manager, QWidget* owner = nullptr);
    ~RssDialog() override;

    // A new window over owner, shown modal; it deletes itself when closed.
    static RssDialog* ShowFor(Core::DownloadManager& manager, QWidget* owner);

    // The commands (the buttons and the feed selection run these).
    void AddFeed();
    void RemoveFeed();
    QCoro::Task<> LoadFeedAsync(int row);
    QCoro::Task<> DownloadSelectedAsync();
    QCoro::Task<> CheckRulesNowAsync();
    void AddRule();
    void RemoveRule();

    // The items last loaded for the selected feed.
    QList<Core::RssArticle> CurrentItems;

    // Controls, for tests.
    QLineEdit* FeedName = nullptr;
    QLineEdit* FeedUrl = nullptr;
    QListWidget* FeedsList = nullptr;
    QListWidget* ItemsList = nullptr;
    QLineEdit* RuleName = nullptr;
    QLineEdit* MustContain = nullptr;
    QLineEdit* MustNotContain = nullptr;
    QCheckBox* UseRegex = nullptr;
    QComboBox* CategoryBox = nullptr;
    QLineEdit* SaveFolder = nullptr;
    QListWidget* RulesList = nullptr;
    QLabel* Status = nullptr;
    FlatButton* CloseButton = nullptr;

    QString StatusText() const;

private:
    void RebuildFeeds();
    void RebuildItems();
    void RebuildRules();
    void Save();
    void SetStatus(const QString& text);
    // Ends the fetch in flight; its result will not show.
    void CancelFetch();

    Core::DownloadManager& m_manager;
    // The current fetch's source; a fetch shows its result only while its
    // source is still this one.
    std::stop_source m_fetch{std::nostopstate};
};

} // namespace Tarnfetch
