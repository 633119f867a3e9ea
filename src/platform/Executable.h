#pragma once

#include <QByteArray>
#include <QString>

namespace Tarnfetch::Platform {

// The running program's own file, read once from /proc/self/exe (the first
// call should come first thing in main, before anything can move the file).
class Executable {
public:
    static void Capture();
    // Empty when unknown.
    static QString Path();
    // The path as the kernel gave it; it need not be valid UTF-8.
    static QByteArray RawPath();
    // For the application that a small launcher beside it starts: from now
    // on Path names the launcher (the program that desktops, browsers and
    // updates know), when a file of that name is there; AppPath stays this
    // process's own file.
    static void UseLauncher(const QString& launcherName);
    // This process's own file; Path unless UseLauncher found its launcher.
    static QString AppPath();
    // Points Path (and AppPath) at another file; for tests and test helpers only.
    static void SetPathForTesting(const QString& path);
};

} // namespace Tarnfetch::Platform
