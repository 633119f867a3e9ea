#pragma once

// Turns RSS and Atom feeds into downloads: fetches a feed, matches its
// titles against the user's rules, and adds the new matches of every due
// feed to the download list, remembering the links it took.
//
// Threads: every member runs on the UI thread; a fetch runs on a thread of
// its own and is awaited. The only state is the busy flag, which keeps two
// checks from overlapping.

#include "core/engine/http/HttpClient.h"
#include "core/model/AppSettings.h"
#include "core/rss/RssFeedParser.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <stop_token>

namespace Tarnfetch::Core {

class DownloadManager;

class RssService {
public:
    // The most a feed body may hold.
    static constexpr qint64 MaxFeedBytes = 8 << 20;
    // The longest user pattern; a longer one never matches.
    static constexpr qsizetype MaxPatternLength = 1000;
    // The longest seen-link list kept.
    static constexpr qsizetype MaxSeenLinks = 2000;
    // A feed is checked at most this often, whatever it asks for.
    static constexpr qint32 MinRefreshMinutes = 5;
    // One bound over a whole fetch (connection, head and body). Tests shorten it.
    static std::chrono::milliseconds FetchBound;

    // Fetches and reads one feed over the shared client. An address that is
    // not absolute http or https gives no articles. Fails with the network,
    // status, size, time-out, cancellation or XML error.
    static QCoro::Task<QList<RssArticle>> FetchFeedAsync(HttpClient client, QString address,
                                                         std::stop_token token = {});

    // Whether the article's title satisfies the rule.
    static bool MatchesRule(const RssArticle* article, const RssRule* rule);
    static bool MatchesRule(const RssArticle& article, const RssRule& rule) { return MatchesRule(&article, &rule); }

    // Checks every due feed (every enabled one when forced) and adds the
    // links of newly matching articles; the number added. Never fails
    // because of a feed or an article; 0 at once while another check runs.
    // Nothing is added once the manager shuts down or goes away.
    static QCoro::Task<int> CheckDueFeedsAsync(DownloadManager* manager, bool force);

    // How many patterns have been compiled so far; a check compiles each
    // rule's patterns once, however many articles it reads.
    static int PatternsCompiled();

    // A check is running.
    static bool Busy();

    // Whether a feed last checked at lastChecked is due at now.
    static bool IsDue(const RssFeed& feed, const DateTime& now);
};

} // namespace Tarnfetch::Core
