// Page probes: what one video page or one list page holds, read from yt-dlp's
// JSON, with one run without cookies when the cookies are the likely cause
// of a failure.

#include "core/media/MediaTools.h"

#include "core/engine/ChildProcess.h"
#include "core/media/MediaJson.h"
#include "core/model/L.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace Tarnfetch::Core {
namespace {

// A cookie file counts only while it exists on disk, so a path left over from a deleted file does
// not make the second run worthwhile. A browser name counts as soon as it is not empty.
bool CookiesUsed(const Text& cookieFile, const Text& cookiesFromBrowser)
{
    return (cookieFile && !cookieFile->isEmpty() && QFileInfo::exists(*cookieFile))
        || (cookiesFromBrowser && !cookiesFromBrowser->isEmpty());
}

// The wrapper both probes share.
template <typename Run>
auto WithCookieRetry(const QString& url, const Text& cookieFile, const Text& cookiesFromBrowser, std::stop_token ct,
                     Run run)
{
    if (!QFileInfo::exists(MediaTools::YtDlpPath()))
        throw InvalidOperationError(L::T("The video tools are not installed."));
    const bool used = CookiesUsed(cookieFile, cookiesFromBrowser);
    try {
        return run(cookieFile, cookiesFromBrowser);
    } catch (const Error& e) {
        // The error goes on unchanged when a second run could not help or is not wanted: no
        // cookies were in play, so the same request would just be repeated, the caller stopped, or
        // the message is not one that ShouldRetryWithoutCookies accepts for this address. The bare
        // throw keeps the error's own type.
        if (!used || ct.stop_requested() || dynamic_cast<const OperationCanceled*>(&e)
            || !MediaTools::ShouldRetryWithoutCookies(e.Message(), url))
            throw;
        // This run is outside the try block, so its own failure reaches the caller and there is no
        // third attempt. CookiesSkipped is set only here, which tells the caller that the answer
        // was read without the cookies.
        auto answer = run(std::nullopt, std::nullopt);
        answer.CookiesSkipped = true;
        return answer;
    }
}

[[noreturn]] void FailRun(ChildProcess& process, int code)
{
    throw MediaTools::ToolFailure(process.ErrorText(), code);
}

} // namespace

MediaInfo MediaTools::ParseMediaInfo(const QByteArray& json)
{
    simdjson::dom::parser parser;
    const MediaJson::Element root = MediaJson::Parse(parser, json);
    MediaInfo info;
    info.Title = MediaJson::String(root, "title");
    info.Id = MediaJson::String(root, "id");
    // A missing duration, or one that is not a JSON number, reads as 0.
    info.Duration = MediaJson::Number(root, "duration").value_or(0);
    simdjson::dom::array formats;
    if (const auto f = MediaJson::Member(root, "formats"); f && !f->get_array().get(formats)) {
        for (const MediaJson::Element format : formats) {
            // Whole returns nothing for a missing or non-numeric height, so this test must come
            // first for the dereference below to have a value. A fractional height such as 720.5
            // passes here and makes Whole throw FormatError, which ends the whole parse.
            if (!MediaJson::Number(format, "height")) continue;
            // A format without a vcodec is kept, since a missing value is not equal to "none".
            if (MediaJson::String(format, "vcodec") == QStringLiteral("none")) continue;
            const qint32 h = qint32(*MediaJson::Whole(format, "height", INT32_MIN, INT32_MAX));
            // Zero, negative and repeated heights are dropped: 720, 1080, 720, 0 becomes 720, 1080
            // here and 1080, 720 after the sort.
            if (h > 0 && !info.Heights.contains(h)) info.Heights.append(h);
        }
    }
    std::sort(info.Heights.begin(), info.Heights.end(), std::greater<>());
    return info;
}

MediaInfo MediaTools::ExecuteProbeAsync(const QString& url, const Text& cookieFile, const Text& userAgent,
                                        const Text& referer, std::stop_token ct, const Text& cookiesFromBrowser)
{
    QStringList args{QStringLiteral("-J"), QStringLiteral("--no-playlist"), QStringLiteral("--no-warnings")};
    AddRequestArgs(args, cookieFile, userAgent, referer, cookiesFromBrowser);
    // After "--" yt-dlp reads no more options, so an address that begins with a dash is still
    // taken as an address.
    args << QStringLiteral("--") << url;
    auto process = Start(args);
    KillOnStop kill(ct, process);
    // Both pipes must be emptied at once: a child that fills its error pipe would block while this
    // thread waits for its output.
    process->DrainErrorInBackground();
    const QByteArray out = process->ReadAllOutput();
    const int code = process->WaitForExit();
    // Stop is tested before the exit code, otherwise a process ended by the stop would be reported
    // as a tool failure.
    if (ct.stop_requested()) throw OperationCanceled();
    // Exit code 0 with blank output is a failure too, reported from the tool's error text and not
    // as a JSON error.
    if (code != 0 || out.trimmed().isEmpty()) FailRun(*process, code);
    return ParseMediaInfo(out);
}

MediaInfo MediaTools::ProbeAsync(const QString& url, const Text& cookieFile, const Text& userAgent,
                                 const Text& referer, std::stop_token ct, const Text& cookiesFromBrowser)
{
    // The cookie sources come in as parameters and not from the capture, because the second run
    // passes none.
    return WithCookieRetry(url, cookieFile, cookiesFromBrowser, ct, [&](const Text& file, const Text& browser) {
        return ExecuteProbeAsync(url, file, userAgent, referer, ct, browser);
    });
}

std::optional<PlaylistEntry> MediaTools::Entry(const QByteArray& jsonLine, int index, const QString& pageUrl,
                                               Text* listTitle, Text* listId)
{
    // The parser owns the memory that the elements point into, so it has to live as long as object
    // does.
    simdjson::dom::parser parser;
    MediaJson::Element object;
    try {
        object = MediaJson::Parse(parser, jsonLine);
    } catch (const JsonError&) {
        return std::nullopt;
    }
    if (!MediaJson::IsObject(object)) return std::nullopt;
    // Title and id are taken only while still unset, so the first line that carries one decides
    // for the whole list.
    if (listTitle && !*listTitle) {
        *listTitle = MediaJson::String(object, "playlist_title");
        if (!*listTitle) *listTitle = MediaJson::String(object, "playlist");
    }
    if (listId && !*listId) *listId = MediaJson::String(object, "playlist_id");

    const Text id = MediaJson::String(object, "id");
    Text link = MediaJson::String(object, "webpage_url");
    if (!link) link = MediaJson::String(object, "url");
    const auto page = ParseAbsolute(pageUrl);
    const bool youTube = page && IsYouTube(*page);
    const QString watch = id ? QStringLiteral("https://www.youtube.com/watch?v=") + *id : QString();
    const bool hasId = id && !id->isEmpty();
    if (youTube && (!link || link->isEmpty()) && hasId) link = watch;
    if (!link || link->isEmpty()) return std::nullopt;
    // A link without a scheme is completed or the entry is dropped. On a YouTube page the id gives
    // the watch address, elsewhere "/v/5" is resolved against the page's address, and a bare "v5"
    // is skipped.
    if (!link->contains(QLatin1String("://"))) {
        if (youTube && hasId) link = watch;
        else if (link->startsWith(u'/') && page) link = page->resolved(QUrl(*link)).toString();
        else return std::nullopt;
    }
    const Text title = MediaJson::String(object, "title");
    const Text availability = MediaJson::String(object, "availability");
    PlaylistEntry e;
    e.Id = id;
    e.Title = title && !title->isEmpty() ? *title : (id ? *id : *link);
    e.Url = *link;
    e.Duration = MediaJson::Number(object, "duration").value_or(0);
    e.Index = index;
    e.Unavailable = title == QStringLiteral("[Private video]") || title == QStringLiteral("[Deleted video]")
        || availability == QStringLiteral("private") || availability == QStringLiteral("subscriber_only")
        || availability == QStringLiteral("premium_only");
    // An unavailable entry stays in the list but starts unselected.
    e.Selected = !e.Unavailable;
    return e;
}

PlaylistInfo MediaTools::ExecuteProbePlaylistAsync(const QString& url, const Text& cookieFile, const Text& userAgent,
                                                   const Text& referer, const PlaylistBatch& batch,
                                                   std::stop_token ct, const Text& cookiesFromBrowser)
{
    // With "-j" each entry is one JSON object on its own line, and "--lazy-playlist" lets yt-dlp
    // print entries as they come in, which the loop below needs to hand out batches early.
    QStringList args{QStringLiteral("-j"), QStringLiteral("--flat-playlist"), QStringLiteral("--yes-playlist"),
                     QStringLiteral("--lazy-playlist"), QStringLiteral("--no-warnings")};
    AddRequestArgs(args, cookieFile, userAgent, referer, cookiesFromBrowser);
    args << QStringLiteral("--") << url;
    auto process = Start(args);
    KillOnStop kill(ct, process);
    process->DrainErrorInBackground();

    PlaylistInfo info;
    QList<PlaylistEntry> current;
    QSet<QString> seen;
    QElapsedTimer watch;
    watch.start();
    QByteArray line;
    while (process->ReadLine(line)) {
        if (line.isEmpty() || line[0] != '{') continue;
        // The index counts accepted entries only, so skipped lines and duplicates leave no gaps:
        // after four accepted entries the next one is 5.
        auto entry = Entry(line, int(info.Entries.size()) + 1, url, &info.Title, &info.Id);
        if (!entry) continue;
        const QString key = entry->Id ? *entry->Id : entry->Url;
        if (seen.contains(key)) continue;
        seen.insert(key);
        info.Entries.append(*entry);
        current.append(*entry);
        // The clock is read only when a new entry is accepted. Entries at 100, 250 and 320 ms go
        // out together at 320 ms, and the next batch waits at least another 300 ms.
        if (batch && watch.elapsed() >= 300) {
            batch(info.Title, std::move(current));
            current = {};
            watch.restart();
        }
    }
    const int code = process->WaitForExit();
    if (ct.stop_requested()) throw OperationCanceled();
    // The remainder is handed out before the exit code is judged, so the batches together hold the
    // same entries as info.Entries even when the run failed part way.
    if (batch && !current.isEmpty()) batch(info.Title, std::move(current));
    if (code == 0) return info;
    // With no entries no batch has gone out either, so a retry without cookies after this error
    // cannot deliver an entry twice. With some entries the failure becomes text in Incomplete and
    // the partial list is returned.
    if (info.Entries.isEmpty()) FailRun(*process, code);
    info.Incomplete = MediaTools::ToolFailure(process->ErrorText(), code).Message();
    return info;
}

PlaylistInfo MediaTools::ProbePlaylistAsync(const QString& url, const Text& cookieFile, const Text& userAgent,
                                            const Text& referer, const PlaylistBatch& batch, std::stop_token ct,
                                            const Text& cookiesFromBrowser)
{
    return WithCookieRetry(url, cookieFile, cookiesFromBrowser, ct, [&](const Text& file, const Text& browser) {
        return ExecuteProbePlaylistAsync(url, file, userAgent, referer, batch, ct, browser);
    });
}

} // namespace Tarnfetch::Core
