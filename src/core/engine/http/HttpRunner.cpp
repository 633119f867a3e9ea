/*
 * Handles downloads from plain web links: makes their records, starts their transfers and looks
 * after their file names and partial data. A name is reserved when a record is created, loaded
 * unfinished or claimed for a folder, and given back on completion, removal or release.
 * FilesToFlush and Ended both serve one rule: the part file's bytes reach the disk before a list
 * that counts them.
 */
#include "core/engine/http/HttpRunner.h"

#include "core/engine/BlankText.h"
#include "core/engine/EngineContext.h"
#include "core/engine/http/BlockCache.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Tarnfetch::Core {

bool HttpRunner::Claims(const ClaimQuery& query) { return query.WebLink.has_value(); }
namespace {

// Segments can be unset as well as empty, and neither means there are ranges to resume.
bool HasSegments(const DownloadRecord& record) { return record.Segments && !record.Segments->isEmpty(); }

} // namespace

HttpRunner::HttpRunner(RunnerHost& host, std::function<void(WorkerRun&)> body)
    : WorkerRunner(host), m_body(std::move(body))
{
}

// A name given for the download goes before the one in the request. With neither, the record stays
// unnamed and nothing is reserved. The stored name is the one ReserveUnique returns, not the one
// asked for.
QCoro::Task<DownloadRecord> HttpRunner::CreateAsync(NewDownload download)
{
    DownloadRecord record = std::move(download.Record);
    const LinkRequest& request = download.Request;
    record.Kind = DownloadKind::Http;
    record.Cookies = IsBlank(request.Cookies) ? Text() : request.Cookies;
    const QString name = IsBlank(download.FileName) ? request.FileName.value_or(QString()) : download.FileName;
    if (!IsBlank(name)) record.FileName = FileNames::ReserveUnique(download.Folder, name);
    co_return record;
}

void HttpRunner::Loaded(const DownloadRecord& record)
{
    // A completed download holds no reservation, matching Completed, which gave its name back.
    WorkerRunner::Loaded(record);
    if (record.Status != DownloadStatus::Completed)
        FileNames::Reserve(record.Folder.value_or(QString()), record.FileName.value_or(QString()));
}

void HttpRunner::FilesToFlush(const DownloadItem& item, const DownloadRecord& snapshot, QStringList& paths)
{
    // A running transfer's counted bytes must be on disk before the list that counts them.
    if (item.Running.load() && HasSegments(snapshot))
        IgnoreFailure([&] { paths.append(TemporaryStorage::PartPath(snapshot)); });
}

QCoro::Task<> HttpRunner::ShutdownAsync()
{
    // The runs have ended: the buffers kept for the next transfer are not needed.
    BlockCache::Transfers().Cool();
    co_return;
}

// Blocks until the transfer ends and lets its exceptions through to the caller. It calls RunAsync
// directly, so the partial data must already be where this run keeps it.
void HttpRunner::RunHttp(WorkerRun& run)
{
    HttpDownloader downloader(*run.Engine);
    downloader.Item = run.Item.get();
    downloader.Record = &run.Item->Record;
    downloader.Settings = run.Settings;
    downloader.Token = run.Token;
    downloader.SaveNamedList = run.SaveList;
    downloader.RunAsync();
}

std::function<void(WorkerRun&)> HttpRunner::Body()
{
    // A body passed to the constructor replaces the usual transfer.
    if (m_body) return m_body;
    return &RunHttp;
}

void HttpRunner::BeforeLaunch(DownloadItem& item)
{
    const AppSettings& settings = Host().LiveSettings();
    DownloadRecord& record = item.Record;
    std::lock_guard guard(item.Lock);
    // Without smart connections the user's number applies at each launch. With them, the count is
    // worked out only for a known size not yet divided, so a resumed download keeps the count it
    // has.
    if (!settings.SmartConnections) record.Connections = settings.Connections;
    else if (record.TotalSize > 0 && !HasSegments(record))
        record.Connections = AppSettings::GetSmartConnections(record.TotalSize);
}

// FilesToFlush names the part file only while the run is live, so the last bytes are handed to the
// host here.
void HttpRunner::Ended(DownloadItem& item)
{
    if (HasSegments(item.Record))
        IgnoreFailure([&] { Host().FlushBeforeNextSave(TemporaryStorage::PartPath(item.Record)); });
}

void HttpRunner::Completed(DownloadRecord& record)
{
    FileNames::Release(record.Folder.value_or(QString()), record.FileName.value_or(QString()));
}

// Each deletion ignores its own failure, so that one failing stops neither the other nor the
// release of the name. The part file goes even when deleteFiles is false.
void HttpRunner::RemoveFiles(const DownloadRecord& record, bool deleteFiles, bool permanently)
{
    if (IsBlank(record.FileName)) return;
    const QString folder = record.Folder.value_or(QString());
    IgnoreFailure([&] {
        const QString part = TemporaryStorage::PartPath(record);
        if (deleteFiles) DownloadedFileDeletion::Delete(part, permanently);
        else QFile::remove(part);
    });
    // Before completion, a file under this name may belong to something else, so it is left alone.
    if (deleteFiles && record.Status == DownloadStatus::Completed)
        IgnoreFailure([&] { DownloadedFileDeletion::Delete(QDir(folder).filePath(*record.FileName), permanently); });
    FileNames::Release(folder, *record.FileName);
}

// Throws before reserving anything, so a failed claim leaves nothing to release.
void HttpRunner::ClaimName(const DownloadRecord& record, const QString& folder)
{
    if (IsBlank(record.FileName)) return;
    const QString& name = *record.FileName;
    // Another download's partial data, or a name one waits to write, is never shared.
    if (FileNames::IsReserved(folder, name) || QFileInfo::exists(QDir(folder).filePath(name + QStringLiteral(".zevpart"))))
        throw IoError(L::F("Another download in {0} already uses the name {1}.", folder, name));
    // A finished file of that name there is fine: the download gets a free name when it is published.
    FileNames::Reserve(folder, name);
}

// The folder must be the one the name was reserved in, which need not be record.Folder.
void HttpRunner::ReleaseName(const DownloadRecord& record, const QString& folder)
{
    if (!IsBlank(record.FileName)) FileNames::Release(folder, *record.FileName);
}

} // namespace Tarnfetch::Core
