/*
 * Runs one check over the due feeds as a single coroutine on the UI thread, handing the network
 * and XML work to a worker thread and taking the articles back through an await. For each feed
 * that was fetched, the current rules are compiled, each unseen article goes to the first rule
 * that accepts it, and its link is added through the manager. The manager and its settings can
 * change or vanish during an await, so the loop works on copies and looks live objects up again
 * afterwards. Time stamps and remembered links change in memory as the loop goes and are saved
 * once at the end.
 */
#include "core/rss/RssService.h"

#include "core/engine/ChildProcess.h"
#include "core/engine/DownloadManager.h"
#include "core/engine/WorkerRegistry.h"
#include "core/engine/http/CappedSink.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/model/LinkClassifier.h"
#include "core/model/LinkParsing.h"

#include <QPointer>
#include <QSet>
#include <QUrl>

#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <vector>


namespace Tarnfetch::Core {

std::chrono::milliseconds RssService::FetchBound{20'000};

namespace {

// A plain bool is enough because it is read and written on the UI thread alone.
bool g_busy = false;

bool IsBlankText(const Text& text) { return !text || text->trimmed().isEmpty(); }

// One fetch, on a worker thread: the request, the capped body and its reading.
QList<RssArticle> FetchAndRead(const HttpClient& client, const QString& address, std::stop_token caller,
                               std::chrono::milliseconds bound)
{
    TimeLimit limit(caller, bound);
    try {
        auto response = HttpDownloader::SendAsync(client, HttpDownloader::NewRequest(WebRequest(address)),
                                                  limit.Token());
        const int status = response->Status();
        if (status < 200 || status > 299) std::rethrow_exception(HttpDownloader::StatusError(*response));
        const QByteArray contentType = response->Headers().Get("Content-Type").value_or(QByteArray());
        const auto tooLarge = [] {
            return IoError(L::F("The feed is larger than {0} bytes.", RssService::MaxFeedBytes));
        };
        // An announced length over the cap is refused before the body is read. The header may be
        // absent or unreadable, so the sink below enforces the same cap on the bytes that really
        // arrive.
        if (const auto length = response->Headers().Get("Content-Length"))
            if (const auto n = ParseContentLength(*length); n && *n > RssService::MaxFeedBytes) throw tooLarge();
        CappedSink body(RssService::MaxFeedBytes);
        const BodyEnd end = response->ReadBody(body, limit.Token(), client.Timeouts().Read);
        // Size is judged before the ending, so an oversized body is reported as too large even if
        // the read also ended early.
        if (body.TooLarge) throw tooLarge();
        if (end == BodyEnd::CutShort)
            throw HttpRequestError(L::T("The connection closed before the download was complete."));
        // The response is let go before parsing, which needs only the collected bytes and the
        // content type.
        response.reset();
        return RssFeedParser::Parse(body.Body, contentType);
    } catch (const OperationCanceled&) {
        // Both the time limit and the caller end the work as a cancellation. It becomes a time-out
        // only when the limit ran out and the caller had not asked to stop.
        if (limit.Expired() && !caller.stop_requested()) throw TimeoutError(L::T("The server timed out."));
        throw;
    }
}

// Splits on spaces, then each piece on commas, dropping empty parts: "linux, iso" gives "linux,"
// and "iso", then "linux" and "iso".
QStringList Terms(const QString& text)
{
    QStringList out;
    for (const QString& piece : text.split(u' ', Qt::SkipEmptyParts))
        out.append(piece.split(u',', Qt::SkipEmptyParts));
    return out;
}

// Relaxed order suffices: the number is only a count, and no other data is published through it.
std::atomic<int> g_patternsCompiled{0};

// A user pattern, compiled once; nothing when too long or invalid.
std::unique_ptr<RE2> Compile(const QString& pattern)
{
    if (pattern.size() > RssService::MaxPatternLength) return nullptr;
    RE2::Options options;
    options.set_case_sensitive(false);
    // A mistyped user pattern is an ordinary case here, so RE2 is kept from logging it.
    options.set_log_errors(false);
    // Caps RE2's memory at 1 MiB per pattern; one whose compiled form does not fit fails the ok()
    // test below and counts as invalid.
    options.set_max_mem(1 << 20);
    const QByteArray p = pattern.toUtf8();
    // Counts attempts: an invalid pattern is included, one over the length limit is not.
    g_patternsCompiled.fetch_add(1, std::memory_order_relaxed);
    auto re = std::make_unique<RE2>(re2::StringPiece(p.constData(), size_t(p.size())), options);
    return re->ok() ? std::move(re) : nullptr;
}

// The pattern may match anywhere in the title, so "s01e" finds "Show S01E05". The UTF-8 copy must
// stay in a local, since StringPiece only points into it.
bool Finds(const RE2& re, const QString& title)
{
    const QByteArray t = title.toUtf8();
    return RE2::PartialMatch(re2::StringPiece(t.constData(), size_t(t.size())), re);
}

// A rule ready to be matched against many titles: its patterns compiled and
// its words split once.
class CompiledRule {
public:
    // Keeps a pointer to the rule, not a copy, so the rule must outlive this object and stay where
    // it is.
    explicit CompiledRule(const RssRule& rule) : m_rule(&rule)
    {
        const QString must = rule.MustContain.value_or(QString()).trimmed();
        const QString mustNot = rule.MustNotContain.value_or(QString()).trimmed();
        // A disabled rule never matches, so its patterns are not compiled.
        if (!rule.Enabled) return;
        if (rule.UseRegex) {
            // An invalid pattern on either side matches nothing.
            if (!must.isEmpty() && !(m_must = Compile(must))) m_valid = false;
            if (!mustNot.isEmpty() && !(m_mustNot = Compile(mustNot))) m_valid = false;
        } else {
            m_mustTerms = Terms(must);
            m_mustNotTerms = Terms(mustNot);
        }
    }

    const RssRule& Rule() const { return *m_rule; }

    // An empty side sets no condition, so an enabled rule with both sides empty accepts every
    // title.
    bool Matches(const QString& title) const
    {
        if (!m_rule->Enabled || !m_valid) return false;
        if (m_rule->UseRegex)
            return (!m_must || Finds(*m_must, title)) && (!m_mustNot || !Finds(*m_mustNot, title));
        // Every wanted term must occur, in any order and also inside longer words; a single
        // unwanted term rejects. With "linux iso" wanted and "beta" unwanted, "ISO of Linux 12"
        // passes and "Linux ISO Beta" does not.
        for (const QString& term : m_mustTerms)
            if (!title.contains(term, Qt::CaseInsensitive)) return false;
        for (const QString& term : m_mustNotTerms)
            if (title.contains(term, Qt::CaseInsensitive)) return false;
        return true;
    }

private:
    const RssRule* m_rule;
    bool m_valid = true;
    std::unique_ptr<RE2> m_must, m_mustNot;
    QStringList m_mustTerms, m_mustNotTerms;
};

// Clears the busy flag however the check ends.
struct BusyScope {
    BusyScope() { g_busy = true; }
    ~BusyScope() { g_busy = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

// The live feed a snapshot entry stands for: the same id, or the same link when it has none.
RssFeed* LiveFeed(AppSettings& settings, const RssFeed& snapshot)
{
    if (!settings.RssFeeds) return nullptr;
    for (RssFeed& f : *settings.RssFeeds) {
        // An entry with an id never pairs with one without, even when their links are equal.
        if (snapshot.Id && f.Id) {
            if (*f.Id == *snapshot.Id) return &f;
        } else if (!snapshot.Id && !f.Id && f.Url == snapshot.Url) {
            return &f;
        }
    }
    return nullptr;
}

// The first matching rule in list order wins and so decides folder and category. A rule with a
// blank FeedUrl applies to every feed. The caller passes feedUrl already trimmed, and the result
// points into the rule list behind the compiled rules.
const RssRule* RuleFor(const std::vector<CompiledRule>& rules, const RssArticle& article, const QString& feedUrl)
{
    for (const CompiledRule& compiled : rules) {
        const RssRule& rule = compiled.Rule();
        if (!rule.Enabled) continue;
        const QString wanted = rule.FeedUrl.value_or(QString()).trimmed();
        if (!wanted.isEmpty() && wanted.compare(feedUrl, Qt::CaseInsensitive) != 0) continue;
        if (compiled.Matches(article.Title)) return &rule;
    }
    return nullptr;
}

} // namespace

bool RssService::Busy() { return g_busy; }

bool RssService::IsDue(const RssFeed& feed, const DateTime& now)
{
    // Zero, negative or too small intervals are raised to the minimum: with RefreshMinutes 2, a
    // feed checked at 12:00 is due from 12:05 on.
    const qint64 minutes = std::max(feed.RefreshMinutes, MinRefreshMinutes);
    return feed.LastCheckedUtc.Ticks <= now.Ticks - minutes * TicksPerMinute;
}

// The parameters are taken by value because the coroutine goes on after the caller's own objects
// may be gone.
QCoro::Task<QList<RssArticle>> RssService::FetchFeedAsync(HttpClient client, QString address, std::stop_token token)
{
    const QString trimmed = address.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() ||
        (scheme != QLatin1StringView("http") && scheme != QLatin1StringView("https")))
        co_return QList<RssArticle>{};

    // Shared with the worker, so the list it writes to exists even if this coroutine is destroyed
    // before the worker finishes.
    auto articles = std::make_shared<QList<RssArticle>>();
    // Copied here, so the worker thread never reads the changeable static.
    const std::chrono::milliseconds bound = FetchBound;
    // Named before the await: g++ 12 destroys a temporary in a co_await expression twice.
    std::function<void()> fetch = [client, trimmed, token, bound, articles] {
        *articles = FetchAndRead(client, trimmed, token, bound);
    };
    const OffThreadOutcome outcome = co_await RunOffUiThread(std::move(fetch));
    if (outcome.Failure) std::rethrow_exception(outcome.Failure);
    co_return std::move(*articles);
}

bool RssService::MatchesRule(const RssArticle* article, const RssRule* rule)
{
    if (!article || !rule || !rule->Enabled) return false;
    return CompiledRule(*rule).Matches(article->Title);
}

int RssService::PatternsCompiled() { return g_patternsCompiled.load(std::memory_order_relaxed); }

QCoro::Task<int> RssService::CheckDueFeedsAsync(DownloadManager* manager, bool force)
{
    // There is no await between this test and BusyScope, so two checks on the UI thread cannot
    // both get past it.
    if (!manager || g_busy || manager->ShuttingDown() || !manager->Settings.RssFeeds ||
        manager->Settings.RssFeeds->isEmpty())
        co_return 0;
    const BusyScope busy;
    // Every await may outlive the manager or see it shutting down; nothing
    // from before an await is used after it except copies.
    QPointer<DownloadManager> m(manager);
    const auto stopped = [&m] { return !m || m->ShuttingDown(); };

    if (!m->Settings.RssSeenLinks) m->Settings.RssSeenLinks = QStringList();
    // Links compare in the form the list stores them, where only the scheme
    // and host ignore letter case: "a b.mkv" is "a%20b.mkv", but "?id=AbC"
    // and "?id=abc" may be two files.
    QSet<QString> seen;
    for (const QString& link : *m->Settings.RssSeenLinks) seen.insert(LinkClassifier::StoredLink(link));
    // The remembered links are capped; a link the list holds is never added
    // again, whatever the cap has dropped.
    for (const DownloadItemPtr& item : m->Items())
        if (item->Record.Url) seen.insert(*item->Record.Url);
    // A copy, because the user may edit the feed list while a fetch or an add is awaited.
    const QList<RssFeed> feeds = *m->Settings.RssFeeds;
    bool changed = false;
    int added = 0;

    for (const RssFeed& feed : feeds) {
        if (!feed.Enabled || IsBlankText(feed.Url)) continue;
        // Forcing skips only the interval; disabled feeds and blank addresses are passed over
        // above either way.
        if (!force && !IsDue(feed, m->Engine().Clock.UtcNow())) continue;
        QList<RssArticle> articles;
        bool fetched = false;
        const HttpClient client = m->Engine().Client;
        const QString address = *feed.Url;
        try {
            articles = co_await FetchFeedAsync(client, address);
            fetched = true;
        } catch (...) {
            // Tried again at the next check: the time stamp stays.
        }
        // Leaves the loop rather than returning, so what was already added is still saved below if
        // the manager exists.
        if (stopped()) break;
        if (!fetched) continue;
        AppSettings& settings = m->Settings;
        RssFeed* live = LiveFeed(settings, feed);
        // Removed while it was fetched: the user no longer wants its items.
        if (!live) continue;
        // Stamped even when there are no rules or no matches, so the feed waits out its interval
        // again. The live pointer is not used past the next await.
        live->LastCheckedUtc = m->Engine().Clock.UtcNow();
        changed = true;
        if (!settings.RssRules || settings.RssRules->isEmpty()) continue;
        // The compiled rules point into this copy, so it is declared before them and stays
        // unchanged while adds are awaited.
        const QList<RssRule> rules = *settings.RssRules;
        std::vector<CompiledRule> compiled;
        compiled.reserve(size_t(rules.size()));
        for (const RssRule& rule : rules) compiled.emplace_back(rule);
        const QString feedUrl = feed.Url->trimmed();

        for (const RssArticle& article : articles) {
            const QString stored = LinkClassifier::StoredLink(article.Link);
            if (seen.contains(stored)) continue;
            const RssRule* rule = RuleFor(compiled, article, feedUrl);
            if (!rule || !IsAddableWebLink(article.Link)) continue;
            // The folder comes from the rule, else from its category, else from the general
            // download folder.
            Text folder = rule->SaveFolder;
            if (IsBlankText(folder)) folder = m->ResolveCategoryFolder(rule->Category);
            if (IsBlankText(folder)) folder = m->Settings.DownloadFolder;
            LinkRequest request;
            request.Url = article.Link;
            request.Title = article.Title;
            const QString folderText = folder.value_or(QString());
            const QString quality = m->Settings.MediaQuality.value_or(QString());
            DownloadItemPtr item;
            AddOptions options;
            options.Folder = folderText;
            options.MediaQuality = quality;
            try {
                item = co_await m->AddAsync(request, std::move(options));
            } catch (...) {
                // Rejected: neither counted nor remembered.
            }
            // Without the manager there are no settings left to save, so only the count is
            // returned.
            if (!m) co_return added;
            // No item means the link stays out of the seen set, so a later check may try it again.
            if (!item) {
                if (m->ShuttingDown()) break;
                continue;
            }
            if (!IsBlankText(rule->Category)) m->SetCategory(item, rule->Category);
            // Recording it at once stops a second article or feed with the same link in this
            // check. The set takes the stored form and the saved list the feed's own spelling,
            // which the next check converts on reading.
            seen.insert(stored);
            if (!m->Settings.RssSeenLinks) m->Settings.RssSeenLinks = QStringList();
            m->Settings.RssSeenLinks->append(article.Link);
            changed = true;
            ++added;
            if (m->ShuttingDown()) break;
        }
        if (stopped()) break;
    }
    if (!m) co_return added;

    TextList& seenLinks = m->Settings.RssSeenLinks;
    if (seenLinks && seenLinks->size() > MaxSeenLinks) {
        // New links are appended, so the oldest stand in front: of 2003 entries the first 3 go.
        seenLinks->remove(0, seenLinks->size() - MaxSeenLinks);
        changed = true;
    }
    if (changed) AppPaths::SaveSettings(m->Settings);
    co_return added;
}

} // namespace Tarnfetch::Core
