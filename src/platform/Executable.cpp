/*
 * Keeps the program's path in process-wide state under one lock, with a second path for this
 * process's own file once a launcher has taken the first one's place. The link is read at most
 * once, so later calls do not notice a file that was moved.
 */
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
QByteArray g_app;  // empty: the same as g_raw

void CaptureLocked()
{
    if (g_captured) return;
    g_captured = true;
    QByteArray target(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), std::size_t(target.size()));
    // A result that fills the buffer may be cut short and counts as unknown. As g_captured is
    // already set, a failed read is not repeated.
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

void Executable::UseLauncher(const QString& launcherName)
{
    std::lock_guard lock(g_lock);
    CaptureLocked();
    if (g_raw.isEmpty() || !g_app.isEmpty()) return;
    // Keeps the folder with its slash: /opt/x/app-bin and the name app give /opt/x/app.
    const QByteArray launcher = g_raw.left(g_raw.lastIndexOf('/') + 1) + QFile::encodeName(launcherName);
    if (launcher == g_raw || ::access(launcher.constData(), X_OK) != 0) return;
    g_app = g_raw;
    g_raw = launcher;
}

QString Executable::AppPath()
{
    std::lock_guard lock(g_lock);
    CaptureLocked();
    return QFile::decodeName(g_app.isEmpty() ? g_raw : g_app);
}

void Executable::SetPathForTesting(const QString& path)
{
    std::lock_guard lock(g_lock);
    g_captured = true;
    g_raw = QFile::encodeName(path);
    g_app.clear();
}

} // namespace Tarnfetch::Platform
