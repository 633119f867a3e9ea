#include "platform/Executable.h"

#include <QFile>
#include <climits>
#include <mutex>
#include <unistd.h>

namespace Tarnfetch::Platform {
namespace {

std::mutex g_lock;
bool g_captured = false;
QByteArray g_raw;

void CaptureLocked()
{
    if (g_captured) return;
    g_captured = true;
    QByteArray target(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), std::size_t(target.size()));
    if (n > 0 && n < target.size()) g_raw = target.left(n);
}

} // namespace

void Executable::Capture()
{
    std::lock_guard lock(g_lock);
    CaptureLocked();
}

QByteArray Executable::RawPath()
{
    std::lock_guard lock(g_lock);
    CaptureLocked();
    return g_raw;
}

QString Executable::Path() { return QFile::decodeName(RawPath()); }

void Executable::SetPathForTesting(const QString& path)
{
    std::lock_guard lock(g_lock);
    g_captured = true;
    g_raw = QFile::encodeName(path);
}

} // namespace Tarnfetch::Platform
