#pragma once

// The HTTP engine: the program's shared HTTP operations (static members:
// request building, sending, status errors, probing, rate-limit re-checks,
// naming) and one HTTP transfer (the run object: segmented over up to 32
// connections with resume, or over one connection).
//
// How the download manager runs one HTTP item (on the item's own run thread,
// never the UI thread):
//
//     HttpDownloader d(engine);       // the manager's EngineContext
//     d.Item = &item;                 // the live item
//     d.Record = &item.Record;
//     d.Settings = runSettings;       // taken on the UI thread, or none
//     d.Token = item.Cancellation->get_token();
//     d.SaveNamedList = saveList;
//     d.PrepareAndRunAsync(temporaryRoot, saveList);   // or: PrepareAsync yourself, then d.RunAsync()
//
// The saves of a run: after TemporaryStorage::PrepareAsync has copied the
// partial data to where this run keeps it, it calls saveList, which must post
// DownloadManager::Save (rethrow) to the UI thread and wait for it with a time
// bound, throwing when the save failed or did not happen in time; the run then
// fails and nothing old is deleted. RunAsync saves through SaveNamedList when
// its probe has named the file, before the part file exists, so that no kill
// can leave a part file the list does not know, and again once the file is
// whole, before its name holds it, so that a kill before the manager records
// the end leaves a list the next run knows its own file by; it sets no
// status. A file whose whole body came with the probe's head needs no part
// file and only the second save: it is written without a name and named once
// complete and listed, so a kill before that leaves nothing of it. When it
// returns the file is published; when it throws, the part file and the
// segments stay for a later resume and the manager turns the error into the
// item's status (HttpRateLimitException: paused with the server's delay;
// OperationCanceled with the item's own token cancelled: paused).
//
// Threads: the run thread (a reused worker-registry thread) blocks in
// RunAsync; a segmented transfer with more than one range to fetch runs each
// connection on a reused thread (at most 32 at once) and waits for them all
// before it returns; one range is fetched on the run thread itself. Every
// request's I/O runs on the HTTP client's event loop. The item's lock is taken
// only for short field updates, never across network or disk I/O or a
// speed-limiter wait.

#include "core/engine/http/HttpClient.h"
#include "core/engine/http/ProbeResult.h"
#include "core/engine/storage/PartFile.h"
#include "core/engine/RunSettings.h"
#include "core/engine/http/RangeJob.h"
#include "core/engine/http/WebRequest.h"
#include "core/model/DownloadItem.h"

#include <QCoro/QCoroTask>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace Tarnfetch::Core {

class EngineContext;

class HttpDownloader {
public:
    // ---- Shared HTTP operations (over the engine context's one client) ----

    static constexpr const char* DefaultUserAgent =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/130.0.0.0 Safari/537.36";

    // A GET request with the program's headers, "Accept-Encoding: identity"
    // among them. Extra headers named Accept-Encoding, Range, Cookie or Host
    // are dropped, and invalid names and content headers skipped. Throws ArgumentError, with nothing sent,
    // when a value from outside (referrer, cookies, user agent, an extra
    // header) holds CR, LF or NUL.
    static HttpRequest NewRequest(const WebRequest& request);
    // The response as soon as its head has arrived, whatever the status.
    static std::unique_ptr<HttpResponse> SendAsync(const HttpClient& client, const HttpRequest& request,
                                                   std::stop_token token,
                                                   std::optional<Milliseconds> headTimeout = std::nullopt);
    // The error for a failure status: HttpRateLimitException for 429, else
    // an HttpRequestError carrying the status. Returned, not thrown.
    static std::exception_ptr StatusError(const HttpResponse& response);
    // The first request for a link. headTimeout bounds the wait for the head
    // (a transfer's probe passes the read time-out; dialogs bound it with the token).
    // With body given, it receives the answer with its body still unread, so
    // the transfer can continue on the probe's connection; up to
    // ProbeBodyInMemory of the body arrives into memory meanwhile, so a small
    // file is whole while the list is saved, before any file is written.
    static constexpr qint64 ProbeBodyInMemory = 1'048'576;
    static ProbeResult ProbeAsync(const HttpClient& client, const WebRequest& request, std::stop_token token,
                                  std::optional<Milliseconds> headTimeout = std::nullopt,
                                  std::unique_ptr<HttpResponse>* body = nullptr);
    // A 416 whose Content-Range says the file's length is 0 (bytes */0): how a
    // server that keeps to RFC 9110 answers a range from 0 of an empty file.
    // The probe takes it as the whole, empty file.
    static bool IsEmptyFileAnswer(const HttpResponse& response);
    // ProbeAsync on a worker-registry thread, awaited on the UI thread; throws what the probe threw.
    static QCoro::Task<ProbeResult> ProbeInBackground(HttpClient client, WebRequest request, std::stop_token token);
    // True when the server still answers 429 after a pause; never throws.
    static bool VerifyRateLimitAsync(const HttpClient& client, const WebRequest& request, std::stop_token token);
    static std::optional<QString> NameFromHeaders(const HttpHeaders& headers);
    static std::optional<QString> NameFromUrl(const QString& link);
    static QString ExtensionFor(const std::optional<QString>& mediaType);

    // ---- One transfer ----

    static QList<Segment> MakeSegments(qint64 size, qint32 connections);
    // Opens the part file, or creates it with size bytes of space reserved
    // (nothing written, length 0).
    static PartFile OpenRangeFile(const QString& path, qint64 size);

    // engine must outlive the transfer.
    explicit HttpDownloader(EngineContext& engine) : m_engine(engine) {}

    // Filled by the creator.
    DownloadItem* Item = nullptr;
    DownloadRecord* Record = nullptr;
    // Null: the defaults (smart connections).
    std::shared_ptr<const RunSettings> Settings;
    std::stop_token Token;
    // Called by RunAsync once a probe has named the file and before anything
    // is written, and once the file is whole and before its name holds it:
    // saves the download list (the manager's save request), so that a
    // process killed later finds this run's name, and so its part file or its
    // finished file, at the next start. Throws to fail the run. Empty: no save.
    std::function<void()> SaveNamedList;
    // Filled by the transfer.
    RangeJob Job;
    std::optional<PartFile> PartHandle;

    // The manager's job: phase MovingFiles, TemporaryStorage::PrepareAsync
    // with temporaryRoot (empty under direct write) and saveList, phase None,
    // then RunAsync.
    void PrepareAndRunAsync(const QString& temporaryRoot, const std::function<void()>& saveList);
    // One HTTP item from its record to the published file.
    void RunAsync();
    // One transfer; the media downloader calls this for each direct stream.
    void RunJobAsync(const RangeJob& job);
    void RunSegmentedAsync();
    void RunSingleAsync();

    // With the item's lock held: the index of a segment to run next, or none.
    std::optional<qsizetype> PickIdle();
    std::optional<qsizetype> SplitLargest();
    // One connection's loop over one segment.
    void WorkerAsync(qsizetype segment, std::stop_token token);
    // Copies a range body into the part file; true when the segment is complete.
    bool CopyRangeAsync(HttpResponse& body, qsizetype segment, std::stop_token token);

private:
    QList<Segment>& Segs() { return **Job.Segments; }
    Milliseconds ReadTimeout() const;

    // The probe's answer, body unread, while RunAsync runs: the first range
    // (or the whole file) is read from it instead of asking again.
    std::unique_ptr<HttpResponse> TakeProbeBody(qsizetype segment, qint64 position);
    // The probe's answer brought the whole file: writes it to a file without
    // a name in folder and names it once complete and listed. False, with
    // nothing left on disk, when it cannot; the transfer then runs as usual.
    bool PublishArrivedBody(const QString& folder, bool nameWasKnown);
    // An earlier run published the file and died before the list said the
    // download was complete: the list says its data was whole, the part file
    // is gone, and the file under its name has its size. Then it is complete.
    bool PublishedBefore();
    // The name the finished file goes under: name, with the extension of a
    // content coding the server applied, or a free variant when name is taken.
    static QString PublishedName(const QString& folder, const QString& name,
                                 const std::optional<QByteArray>& contentEncoding);
    // Keeps the Content-Encoding of the first answer whose body is written.
    void NoteCoding(const HttpResponse& response);
    // Asks for one range with the stored validator and checks the answer is that range of the same file.
    std::unique_ptr<HttpResponse> RequestRangeAsync(qint64 p, qint64 e, const std::optional<EntityTag>& strongTag,
                                                    const std::optional<DateTimeOffset>& lastModified,
                                                    std::stop_token token);

    EngineContext& m_engine;
    std::unique_ptr<HttpResponse> m_probeBody;
    // Under the item's lock: how the server coded the body written, if it did.
    std::optional<QByteArray> m_coding;
    // Connections take turns at writing: the kernel serialises writes to one
    // file anyway, and waiting asleep here costs less CPU than its spinning.
    std::mutex m_writeTurn;
    // One range is fetched, by one connection.
    bool m_oneRange = false;
};

} // namespace Tarnfetch::Core
