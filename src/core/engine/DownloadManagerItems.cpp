// Removing a download and moving it to another folder.

#include "core/engine/DownloadManager.h"

#include "core/model/Errors.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>

namespace Tarnfetch::Core {
namespace {

// Takes a download out of the list or hands its data to another folder; in both cases the kind's
// runner does the work on the files. Folders are compared as cleaned absolute paths, so
// /data/x/../y and /data/y count as the same.
QString FullPath(const QString& folder) { return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()); }

} // namespace

QCoro::Task<> DownloadManager::RemoveAsync(DownloadItemPtr item, bool deleteFiles, bool permanently)
{
    if (!item) co_return;
    // Set before the wait below, so that a scheduling pass in the meantime drops the item; MayWait
    // also turns away an item whose ListOrder is 0.
    item->Removed = true;
    m_items.removeOne(item);
    item->ListOrder = 0;
    co_await RunnerFor(*item).RemoveDataAsync(item, deleteFiles, permanently);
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
    const DownloadRecord& record = item->Record;
    // Linux paths are case-sensitive: only the very same folder is "no change".
    if (record.Folder && FullPath(*record.Folder) == folder) co_return;
    co_await RunnerFor(*item).MoveAsync(item, folder);
}

} // namespace Tarnfetch::Core
