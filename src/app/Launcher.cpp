// The program as desktops and browsers start it. It answers the browser's
// native-messaging host and hands a later launch's links to the running
// instance itself; for anything more (becoming the first instance, waiting
// for one that is still starting, ending an update) it becomes the whole
// program, tarnfetch-app beside it, with the same arguments. It links only
// Qt Core and the hand-over code, so a hand-over does not wait for the
// window's, engine's and torrent libraries to load.

#include "core/model/L.h"
#include "host/BrowserBridge.h"
#include "host/Program.h"
#include "host/Updater.h"
#include "platform/Executable.h"

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace Tarnfetch;
    Platform::Executable::Capture();
    // Before anything runs from the program folder: never a mix of two versions.
    Updater::RecoverInterruptedInstall(argv);
    std::signal(SIGPIPE, SIG_IGN);
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QFile::decodeName(argv[i]);
    if (BrowserBridge::IsNativeHostLaunch(arguments)) return BrowserBridge::RunNativeHost();
    if (Program::HandOverAtOnce(arguments)) return 0;

    const QByteArray self = Platform::Executable::RawPath();
    const QByteArray app = self.left(self.lastIndexOf('/') + 1) + TARNFETCH_APP_NAME;
    ::execv(app.constData(), argv);
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    std::fprintf(stderr, "%s\n", L::F("Cannot start {0}: {1}", QFile::decodeName(app), reason).toLocal8Bit().constData());
    return 1;
}
