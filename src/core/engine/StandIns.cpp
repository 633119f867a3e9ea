// Temporary stand-ins for operations that teammates are building in parallel
// (speed limiter, temporary storage, file names, the item's error log). They
// are weak, so the real definitions win as soon as they are linked in; this
// file goes away when those land.

#include "core/engine/SpeedLimiter.h"
#include "core/engine/TemporaryStorage.h"
#include "core/model/DownloadItem.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#define TF_WEAK __attribute__((weak))

namespace Tarnfetch::Core {
namespace {
std::mutex g_limitMutex;
qint64 g_rate = 0;
double g_balance = 0;
std::chrono::steady_clock::time_point g_last = std::chrono::steady_clock::now();
std::mutex g_namesMutex;
QSet<QString> g_reserved;
} // namespace

TF_WEAK void SpeedLimiter::SetBytesPerSecond(qint64 rate)
{
    std::lock_guard lock(g_limitMutex);
    g_rate = rate < 0 ? 0 : rate;
    g_balance = 0;
}

TF_WEAK void SpeedLimiter::WaitAsync(qint32 bytes, std::stop_token token)
{
    double wait = 0;
    {
        std::lock_guard lock(g_limitMutex);
        if (g_rate == 0) return;
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - g_last).count();
        g_balance = std::min<double>(double(g_rate), g_balance + elapsed * double(g_rate));
        g_last = now;
        g_balance -= bytes;
        if (g_balance >= 0) return;
        wait = std::min(5.0, -g_balance / double(g_rate));
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (cv.wait_for(lock, token, std::chrono::duration<double>(wait), [] { return false; }) || token.stop_requested())
        throw OperationCanceled();
}

TF_WEAK QString TemporaryStorage::PartPath(const DownloadRecord& r)
{
    const QString place = r.WorkingFolder && !r.WorkingFolder->isEmpty() ? *r.WorkingFolder : r.Folder.value_or(QString());
    return QDir(place).filePath(r.FileName.value_or(QString()) + QStringLiteral(".zevpart"));
}

TF_WEAK void TemporaryStorage::PublishAsync(const QString& source, const QString& destination, std::stop_token token)
{
    if (token.stop_requested()) throw OperationCanceled();
    if (QFileInfo(source).absoluteFilePath() == QFileInfo(destination).absoluteFilePath()) return;
    QDir().mkpath(QFileInfo(destination).absolutePath());
    if (QFileInfo::exists(destination)) throw IoError(QStringLiteral("The destination exists."));
    if (std::rename(QFile::encodeName(source).constData(), QFile::encodeName(destination).constData()) != 0)
        throw IoError(QStringLiteral("Cannot move the finished file."), errno);
}

TF_WEAK void TemporaryStorage::CleanupEmptyWorkspace(const DownloadRecord&) {}

TF_WEAK void TemporaryStorage::PrepareAsync(DownloadRecord&, const QString&, const std::function<void()>& saveList,
                                            std::stop_token)
{
    if (saveList) saveList();
}

TF_WEAK QString FileNames::Sanitize(const QString& name)
{
    QString s = name;
    s.replace(u'/', u'_').replace(QChar(0), u'_');
    s = s.trimmed();
    return s.isEmpty() || s == QLatin1String(".") || s == QLatin1String("..") ? QStringLiteral("download") : s;
}

TF_WEAK void FileNames::Reserve(const QString& folder, const QString& name)
{
    std::lock_guard lock(g_namesMutex);
    g_reserved.insert(QDir(folder).filePath(name));
}

TF_WEAK void FileNames::Release(const QString& folder, const QString& name)
{
    std::lock_guard lock(g_namesMutex);
    g_reserved.remove(QDir(folder).filePath(name));
}

TF_WEAK bool FileNames::IsReserved(const QString& folder, const QString& name)
{
    std::lock_guard lock(g_namesMutex);
    return g_reserved.contains(QDir(folder).filePath(name));
}

TF_WEAK QString FileNames::ReserveUnique(const QString& folder, const QString& name)
{
    const QString clean = Sanitize(name);
    const QFileInfo info(clean);
    const QString base = info.completeBaseName(), ext = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
    std::lock_guard lock(g_namesMutex);
    for (int n = 0;; ++n) {
        const QString candidate = n == 0 ? clean : QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(ext);
        const QString path = QDir(folder).filePath(candidate);
        if (g_reserved.contains(path) || QFileInfo::exists(path) || QFileInfo::exists(path + QStringLiteral(".zevpart")))
            continue;
        g_reserved.insert(path);
        return candidate;
    }
}

TF_WEAK void DownloadItem::LogError(const QString& context, const QString& message)
{
    std::lock_guard lock(Lock);
    if (!Record.ErrorLog) Record.ErrorLog = QList<QString>{};
    Record.ErrorLog->append(context + QStringLiteral(": ") + message);
}

} // namespace Tarnfetch::Core
