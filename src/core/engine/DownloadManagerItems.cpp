// Removing a download and moving it to another folder.

#include "core/engine/DownloadManager.h"

#include "core/engine/BlankText.h"
#include "core/engine/TemporaryStorage.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

namespace Tarnfetch::Core {
namespace {

QString FullPath(const QString& folder) { return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()); }

void IgnoreFailure(const std::function<void()>& step)
{
    try {
        step();
    } catch (...) {
    }
}

struct Move {
    QString From;
    QString To;
};

// Moves each file without replacing anything; on a failure puts back what
// was already moved, so the data stays whole in one place, and rethrows.
void MoveAll(const QList<Move>& moves)
{
    qsizetype done = 0;
    try {
        for (; done < moves.size(); ++done) TemporaryStorage::PublishAsync(moves[done].From, moves[done].To, {});
    } catch (...) {
        while (done-- > 0) IgnoreFailure([&] { TemporaryStorage::PublishAsync(moves[done].To, moves[done].From, {}); });
        throw;
    }
}

} // namespace

QCoro::Task<> DownloadManager::RemoveAsync(DownloadItemPtr item, bool deleteFiles, bool permanently)
{
    if (!item) co_return;
    item->Removed = true;
    Items.removeOne(item);

    if (item->Record.Kind == DownloadKind::Torrent) {
        // Torrent data lives with the torrent service, not part of this build yet; the .torrent copy is ours.
        item->Running = false;
        if (item->Record.TorrentFile) QFile::remove(*item->Record.TorrentFile);
    } else {
        if (item->Cancellation) item->Cancellation->request_stop();
        if (item->Worker) co_await WaitForWorker(item->Worker, WorkerWaitBound);
        // A run that ignored its cancellation may still write the record: read one locked copy.
        const DownloadRecord record = item->SnapshotRecord();
        const QString folder = record.Folder.value_or(QString());
        if (record.Kind == DownloadKind::Http && !IsBlank(record.FileName)) {
            IgnoreFailure([&] {
                const QString part = TemporaryStorage::PartPath(record);
                if (deleteFiles) DownloadedFileDeletion::Delete(part, permanently);
                else QFile::remove(part);
            });
            if (deleteFiles && record.Status == DownloadStatus::Completed)
                IgnoreFailure([&] { DownloadedFileDeletion::Delete(QDir(folder).filePath(*record.FileName), permanently); });
            FileNames::Release(folder, *record.FileName);
        }
        // A media download's files are the video tools' to delete; they are not part of this build yet.
        if (record.CookieFile) QFile::remove(*record.CookieFile);
        IgnoreFailure([&] { TemporaryStorage::CleanupEmptyWorkspace(record); });
    }
    Save(item);
    Schedule();
}

QCoro::Task<> DownloadManager::SetLocationAsync(DownloadItemPtr item, QString folder)
{
    if (!item || folder.trimmed().isEmpty()) co_return;
    folder = FullPath(folder.trimmed());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), ec);
    if (ec) throw IoError(QString::fromStdString(ec.message()) + QStringLiteral(": ") + folder, ec.value());
    DownloadRecord& record = item->Record;
    // Linux paths are case-sensitive: only the very same folder is "no change".
    if (record.Folder && FullPath(*record.Folder) == folder) co_return;

    if (record.Kind == DownloadKind::Torrent) {
        // Without a torrent handle only the folder changes.
        record.Folder = folder;
    } else if (item->Running.load()) {
        // A running download is not moved; the list is saved all the same.
    } else if (record.Status == DownloadStatus::Completed && !IsBlank(record.FileName) && !IsBlank(record.Folder)) {
        const QString name = *record.FileName;
        const QString target = QDir(folder).filePath(name);
        // Another file of that name stays untouched, and the record never comes to name it.
        if (QFileInfo::exists(target)) co_return;
        const QString source = QDir(*record.Folder).filePath(name);
        if (QFileInfo::exists(source)) {
            std::function<void()> move = [source, target] { TemporaryStorage::PublishAsync(source, target, {}); };
            const std::exception_ptr failure = (co_await RunOffUiThread(std::move(move))).Failure;
            if (failure) std::rethrow_exception(failure);
        }
        record.Folder = folder;
    } else {
        co_await MoveUnfinishedAsync(item, folder);
        co_return;
    }
    Save(item);
}

QCoro::Task<> DownloadManager::MoveUnfinishedAsync(DownloadItemPtr item, QString folder)
{
    DownloadRecord& record = item->Record;
    const QString oldFolder = record.Folder.value_or(QString());
    QList<Move> moves;
    QString newName;
    if (record.Kind == DownloadKind::Http && !IsBlank(record.FileName)) {
        // The partial data goes along under a name that is ours in the new folder, so the
        // download resumes where it was instead of starting over beside an orphaned part file.
        newName = FileNames::ReserveUnique(folder, *record.FileName);
        DownloadRecord moved = record;
        moved.Folder = folder;
        moved.FileName = newName;
        const QString from = TemporaryStorage::PartPath(record);
        const QString to = TemporaryStorage::PartPath(moved);
        if (from != to && QFileInfo::exists(from)) moves.append({from, to});
    } else if (record.Kind == DownloadKind::Media && !record.WorkingFolder) {
        for (const QString& file : TemporaryStorage::Files(record))
            moves.append({file, QDir(folder).filePath(QFileInfo(file).fileName())});
    }

    m_moving.insert(item.get());
    std::exception_ptr failure;
    if (!moves.isEmpty()) {
        std::function<void()> move = [moves] { MoveAll(moves); };
        failure = (co_await RunOffUiThread(std::move(move))).Failure;
    }
    m_moving.erase(item.get());
    if (failure) {
        if (!newName.isEmpty()) FileNames::Release(folder, newName);
        Schedule();
        std::rethrow_exception(failure);
    }

    if (!newName.isEmpty()) FileNames::Release(oldFolder, *record.FileName);
    if (item->Removed.load()) {
        // Removed while its data was on the way: what arrived goes too.
        for (const Move& m : moves) QFile::remove(m.To);
        if (!newName.isEmpty()) FileNames::Release(folder, newName);
        co_return;
    }
    {
        std::lock_guard guard(item->Lock);
        record.Folder = folder;
        if (!newName.isEmpty()) record.FileName = newName;
    }
    Save(item);
    Schedule();
}

} // namespace Tarnfetch::Core
