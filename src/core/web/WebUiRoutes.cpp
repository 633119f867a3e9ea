/*
 * Turns one web request into one reply on the connection's thread. HandleWebUiRequest calls Route
 * and maps what it throws to a JSON error; Route matches method and path, answers the page,
 * sign-in and sign-out itself, and puts the session check in front of the rest. Work on the
 * downloads is posted to the UI thread, through OnUi for steps that finish in one go and OnUiAsync
 * for coroutines that answer later through a UiReply. Both wait within the context's UiBound, and
 * the posted step looks at Alive before it touches the manager.
 */
#include "core/web/WebUiRoutes.h"

#include "core/engine/DownloadManager.h"
#include "core/engine/UiThread.h"
#include "core/model/Enums.h"
#include "core/model/Errors.h"
#include "core/model/JsonContext.h"
#include "core/model/L.h"
#include "core/model/LinkParsing.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

namespace Tarnfetch::Core {
namespace {

const QByteArray OkTrue = QByteArrayLiteral(R"({"ok":true})");
const QByteArray OkFalse = QByteArrayLiteral(R"({"ok":false})");
const QByteArray Unauthorized = QByteArrayLiteral(R"({"error":"unauthorized"})");
const QByteArray NotFound = QByteArrayLiteral(R"({"error":"not found"})");
const QByteArray MissingUrl = QByteArrayLiteral(R"({"error":"missing url"})");
// Must match the name spelled out in both Set-Cookie headers in Route; if they differ, a browser
// that has just signed in is not recognised on its next request.
constexpr const char* CookieName = "zev_sid";

WebUiReply Json(int status, QByteArray body) { return {status, "application/json", std::move(body), {}}; }

// Built through QJsonDocument so that quotes, backslashes and line breaks in a message are
// escaped; messages can carry text from the request, such as a character set's name.
QByteArray ErrorJson(const QString& message)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), message}}).toJson(QJsonDocument::Compact);
}

// Rethrows the stored exception to sort it by type. The pointer must not be null, which holds for
// the one caller because it passes the exception it is just handling.
QString MessageOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        // Not one of ours: the client gets the general text.
        return L::T("An unexpected error occurred.");
    }
}

// The value of the first cookie with this name, or an empty string. For "a=1; zev_sid=abc" the
// second part is trimmed, its '=' is at 7, and the result is "abc". Only the first '=' divides a
// pair, so a value may contain more of them.
QString CookieValue(const QByteArray& header, const char* name)
{
    for (const QByteArray& part : header.split(';')) {
        const QByteArray pair = part.trimmed();
        const qsizetype eq = pair.indexOf('=');
        if (eq > 0 && pair.left(eq) == name) return QString::fromLatin1(pair.mid(eq + 1));
    }
    return {};
}

// The body as UTF-8 text by its declared character set (UTF-8 when none),
// honouring a byte-order mark; nothing when it is blank.
std::optional<QByteArray> BodyText(const WebUiRequest& request)
{
    QByteArray charset;
    for (const QByteArray& part : request.ContentType.split(';')) {
        const QByteArray p = part.trimmed().toLower();
        // The 8 skips "charset=", and the quotes go because the value may be quoted:
        // charset="UTF-8" gives utf-8. If the parameter is repeated, the last one counts.
        if (p.startsWith("charset=")) charset = p.mid(8).replace('"', "");
    }
    // A byte-order mark in the body wins over the declared character set, which is looked up only
    // when no mark is found. A declared name that Qt does not know is an error and does not fall
    // back to UTF-8, which could garble the text.
    std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(request.Body);
    if (!encoding && !charset.isEmpty()) encoding = QStringConverter::encodingForName(charset.constData());
    if (!encoding && !charset.isEmpty()) throw Error(L::F("The character set {0} is not supported.", QString::fromLatin1(charset)));
    QStringDecoder decode(encoding.value_or(QStringConverter::Utf8), QStringConverter::Flag::Stateless);
    const QString text = decode(request.Body);
    if (text.trimmed().isEmpty()) return std::nullopt;
    return text.toUtf8();
}

// Runs work on the UI thread and hands its result, or its exception, to the waiting connection
// thread. The token is checked again inside the step because the server may stop between posting
// and running. Token and work are moved into the step, so it refers to neither through the
// caller's stack.
template <typename F>
auto OnUi(const WebUiContext& context, F work) -> std::invoke_result_t<F>
{
    return CallOnUiThread(
        [alive = context.Alive, work = std::move(work)]() mutable {
            if (alive.stop_requested()) throw OperationCanceled();
            return work();
        },
        context.UiBound, context.Alive, L::T("The program did not answer in time."));
}

// Takes the DTO, token and reply by value because a coroutine's frame keeps value parameters
// across a suspension, while references to the caller's variables could dangle. It ends in Set or
// Fail, since the connection thread is waiting for one of them.
QCoro::Task<> AddOnUi(DownloadManager& manager, std::stop_token alive, WebUiAddDto add, UiReply<void> reply)
{
    try {
        const AppSettings& settings = manager.Settings;
        // The category's own folder comes first, then the general download folder; with neither
        // set, an empty folder is passed on.
        Text folder = manager.ResolveCategoryFolder(add.Category);
        if (!folder || folder->isEmpty()) folder = settings.DownloadFolder;
        LinkRequest link;
        // Url is read without a check because Route has already turned away a missing or blank
        // one.
        link.Url = add.Url->trimmed();
        AddOptions options;
        options.Folder = folder.value_or(QString());
        options.Start = add.Start;
        options.MediaQuality = settings.MediaQuality.value_or(QString());
        DownloadItemPtr item = co_await manager.AddAsync(link, std::move(options));
        // The server may have stopped while AddAsync was suspended, so the token is checked again
        // before the manager is used for the category.
        if (alive.stop_requested()) throw OperationCanceled();
        if (item && add.Category && !add.Category->trimmed().isEmpty()) manager.SetCategory(item, add.Category);
        reply.Set();
    } catch (...) {
        reply.Fail(std::current_exception());
    }
}

// Finds the item by id, ignoring case, and applies the action. An unknown id or action leaves done
// false, which Route answers with 404; a failure travels through reply instead.
QCoro::Task<> ActOnUi(DownloadManager& manager, std::stop_token alive, QString id, QByteArray action, UiReply<bool> reply)
{
    try {
        DownloadItemPtr item;
        for (const DownloadItemPtr& candidate : manager.Items()) {
            if (candidate->Record.Id && candidate->Record.Id->compare(id, Qt::CaseInsensitive) == 0) {
                item = candidate;
                break;
            }
        }
        bool done = false;
        if (item && action == "pause") {
            manager.Pause(item);
            done = true;
        } else if (item && action == "resume") {
            manager.Start(item);
            done = true;
        } else if (item && action == "delete") {
            co_await manager.RemoveAsync(item, false, false);
            if (alive.stop_requested()) throw OperationCanceled();
            done = true;
        }
        reply.Set(done);
    } catch (...) {
        reply.Fail(std::current_exception());
    }
}

// Like OnUi, for work that outlasts one step: the UI thread only starts the coroutine and goes
// back to its events, while the connection thread waits until the UiReply is set or failed.
template <typename T, typename Start>
T OnUiAsync(const WebUiContext& context, Start start)
{
    std::function<void(UiReply<T>)> work = [alive = context.Alive, start = std::move(start)](UiReply<T> reply) {
        if (alive.stop_requested()) throw OperationCanceled();
        start(reply);  // the coroutine keeps itself alive until it answers
    };
    return CallOnUiThread<T>(std::move(work), context.UiBound, context.Alive,
                             L::T("The program did not answer in time."));
}

// The order carries the access rule: routes above the IsAuthorized check are open to anyone, those
// below need a session. A new route that reads or changes downloads belongs below it. Paths are
// compared exactly as sent, percent-escapes included.
WebUiReply Route(const WebUiRequest& request, const WebUiContext& context)
{
    const QByteArray& method = request.Method;
    const QByteArray& path = request.Path;
    WebUiAccess& access = *context.Access;

    if (method == "GET" && (path == "/" || path == "/index.html"))
        return {200, "text/html; charset=utf-8", WebUiPage(), {}};

    if (method == "POST" && path == "/api/auth/login") {
        std::optional<WebUiLoginDto> login;
        // With a blank body login stays empty, and SignIn is still called with it, so the outcome
        // is decided there and not here.
        if (const auto text = BodyText(request)) login = JsonContext::DeserializeWebUiLogin(*text);
        QString session;
        qint64 wait = 0;
        switch (access.SignIn(request.RemoteAddress, login, session, &wait)) {
        case WebUiAccess::SignInResult::Throttled: {
            WebUiReply reply = Json(429, OkFalse);
            // Whole seconds, rounded up so that the client does not come back too early: a wait of
            // two seconds and one tick gives 3. The header is at least 1, even for a wait of 0.
            reply.Headers.append({QByteArray("Retry-After"),
                                  QByteArray::number(std::max<qint64>(1, (wait + TicksPerSecond - 1) / TicksPerSecond))});
            return reply;
        }
        case WebUiAccess::SignInResult::Refused:
            return Json(401, OkFalse);
        case WebUiAccess::SignInResult::Accepted:
            break;
        }
        WebUiReply reply = Json(200, OkTrue);
        // HttpOnly keeps the cookie out of reach of the page's script, which never needs it
        // because the browser sends it along. Without Max-Age or Expires it is a session cookie
        // for the browser.
        reply.Headers.append({QByteArray("Set-Cookie"), "zev_sid=" + session.toLatin1() + "; Path=/; HttpOnly; SameSite=Lax"});
        return reply;
    }

    if (method == "POST" && path == "/api/auth/logout") {
        const QString session = CookieValue(request.Cookie, CookieName);
        if (!session.isEmpty()) access.SignOut(session);
        WebUiReply reply = Json(200, OkTrue);
        // Max-Age=0 makes the browser drop its cookie. The path must equal the one given at
        // sign-in, or the browser treats this as a different cookie and keeps the old one. The
        // reply is the same when there was no session to end.
        reply.Headers.append({QByteArray("Set-Cookie"), QByteArray("zev_sid=; Path=/; Max-Age=0")});
        return reply;
    }

    if (!access.IsAuthorized(CookieValue(request.Cookie, CookieName))) return Json(401, Unauthorized);

    if (method == "GET" && path == "/api/status") {
        // The status is built as a value on the UI thread and turned into JSON here, which keeps
        // the serialising off that thread.
        const WebUiStatusDto status = OnUi(context, [&manager = *context.Manager] { return BuildWebUiStatus(manager); });
        return {200, "application/json; charset=utf-8", JsonContext::Serialize(status), {}};
    }

    if (method == "POST" && path == "/api/downloads/add") {
        std::optional<WebUiAddDto> add;
        if (const auto text = BodyText(request)) add = JsonContext::DeserializeWebUiAdd(*text);
        if (!add || !add->Url || add->Url->trimmed().isEmpty()) return Json(400, MissingUrl);
        if (!IsAddableWebLink(*add->Url))
            return Json(400, ErrorJson(L::T("Only http, https and magnet links can be added.")));
        try {
            // The DTO is copied into the step because the coroutine may still be suspended after
            // this call has timed out and add is gone.
            OnUiAsync<void>(context, [&manager = *context.Manager, alive = context.Alive, dto = *add](UiReply<void> reply) {
                AddOnUi(manager, alive, dto, reply);
            });
        } catch (const ArgumentError& e) {
            // The manager refused the link itself (no host, no info hash): the request is at fault.
            return Json(400, ErrorJson(e.Message()));
        }
        return Json(200, OkTrue);
    }

    if (method == "POST" && path == "/api/alt-speed/toggle") {
        OnUi(context, [&manager = *context.Manager] { manager.ToggleAltSpeed(); });
        return Json(200, OkTrue);
    }

    if (method == "POST" && path.startsWith("/api/downloads/")) {
        // "/api/downloads/42/pause" splits into an empty piece, api, downloads, 42 and pause;
        // without the empty one four remain, the id at 2 and the action at 3. Any other count
        // falls through to the 404.
        QList<QByteArray> pieces = path.split('/');
        pieces.removeAll(QByteArray());
        if (pieces.size() == 4) {
            const QString id = QString::fromUtf8(pieces[2]);
            const QByteArray action = pieces[3];
            const bool done = OnUiAsync<bool>(
                context, [&manager = *context.Manager, alive = context.Alive, id, action](UiReply<bool> reply) {
                    ActOnUi(manager, alive, id, action, reply);
                });
            return done ? Json(200, OkTrue) : Json(404, NotFound);
        }
    }
    return Json(404, NotFound);
}

} // namespace

WebUiStatusDto BuildWebUiStatus(const DownloadManager& manager)
{
    const AppSettings& settings = manager.Settings;
    WebUiStatusDto status;
    status.AltSpeedEnabled = settings.AltSpeedEnabled;
    QStringList categories;
    if (settings.Categories)
        for (const DownloadCategory& c : *settings.Categories)
            if (c.Name && !c.Name->trimmed().isEmpty()) categories.append(*c.Name);
    status.Categories = categories;

    QList<DownloadItemPtr> items = manager.Items();
    // Newest first; items added at the same tick keep the manager's order, so rows do not swap
    // places between two polls. Only the local list is sorted.
    std::stable_sort(items.begin(), items.end(), [](const DownloadItemPtr& a, const DownloadItemPtr& b) {
        return a->Record.AddedUtc.Ticks > b->Record.AddedUtc.Ticks;
    });
    QList<WebUiDownloadDto> rows;
    rows.reserve(items.size());
    for (const DownloadItemPtr& item : items) {
        // Running is looked at before the status, so an item counts as active or queued but not
        // both, and only running items add to the total speed.
        const bool running = item->Running.load();
        if (running) {
            ++status.ActiveCount;
            status.TotalSpeed += item->Speed;
        } else if (item->Status() == DownloadStatus::Queued) {
            ++status.QueuedCount;
        }
        WebUiDownloadDto row;
        {
            // The lock covers just the copying of the record's fields and is released at the end
            // of this block, before Progress is called.
            std::lock_guard guard(item->Lock);
            const DownloadRecord& r = item->Record;
            row.Id = r.Id;
            row.Name = r.FileName && !r.FileName->isEmpty() ? r.FileName : r.Url;
            row.Kind = EnumName(r.Kind);
            row.Status = EnumName(r.Status);
            row.TotalSize = r.TotalSize;
            row.Category = r.Category;
            row.Error = r.Error;
        }
        // One decimal place: 45.678 becomes 456.78, rounds to 457 and is shown as 45.7.
        row.Progress = std::nearbyint(item->Progress() * 10.0) / 10.0;
        row.Downloaded = item->Downloaded.load();
        row.Speed = item->Speed;
        rows.append(std::move(row));
    }
    status.Items = std::move(rows);
    return status;
}

bool WebUiSignedIn(const QByteArray& cookie, const WebUiContext& context)
{
    return context.Access->IsAuthorized(CookieValue(cookie, CookieName));
}

// The outermost catch for a request, so a failed route still gives the client a JSON reply. A
// timeout or a stopping server answers 503, as the request itself was not at fault; other
// exceptions that Route lets through answer 500.
WebUiReply HandleWebUiRequest(const WebUiRequest& request, const WebUiContext& context)
{
    try {
        return Route(request, context);
    } catch (const TimeoutError& e) {
        return Json(503, ErrorJson(e.Message()));
    } catch (const OperationCanceled& e) {
        return Json(503, ErrorJson(e.Message()));
    } catch (...) {
        return Json(500, ErrorJson(MessageOf(std::current_exception())));
    }
}

} // namespace Tarnfetch::Core
