#include "app/App.h"
#include "host/Program.h"
#include "host/Updater.h"
#include "platform/Executable.h"

#include <QFile>
#include <QStringList>
#include <csignal>

int main(int argc, char** argv)
{
    // Before anything can move the file (an update replaces it while it runs).
    Tarnfetch::Platform::Executable::Capture();
    // Started on its own, or after a launcher that could not wait for a
    // running install: never a mix of two versions.
    Tarnfetch::Updater::RecoverInterruptedInstall(argv);
    // Started by the launcher beside it, the program that desktops, browsers
    // and updates know is the launcher.
    Tarnfetch::Platform::Executable::UseLauncher(QStringLiteral("tarnfetch"));
    // A closed pipe is an error to handle where it happens, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QFile::decodeName(argv[i]);
    return Tarnfetch::Program::Main(arguments, [&](const QList<Tarnfetch::Core::LinkRequest>& links,
                                                    bool startedAtLogon) {
        return Tarnfetch::App::Run(argc, argv, links, startedAtLogon);
    });
}
