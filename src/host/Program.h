#pragma once

#include <functional>

// The process entry: a browser's native-messaging host, the first instance
// for this user, or a later launch that hands its links over and exits.

#include "core/model/Records.h"
#include "host/LaunchPipe.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <sys/types.h>

namespace Tarnfetch {

class Program {
public:
    // Runs the window for the first instance with the command line's links and
    // its start-at-logon flag; returns the process's exit code.
    using FirstInstance = std::function<int(const QList<Core::LinkRequest>& links, bool startedAtLogon)>;
    // The process's exit code.
    static int Main(const QStringList& arguments, const FirstInstance& firstInstance);

    // A later launch's quick path, for the launcher: true when a running
    // instance took the links at once. False when there is more to do than
    // hand them over (this process may become the first instance, the
    // instance may still be starting, an update may be ending, or only
    // "--startup" was given); Main does that.
    static bool HandOverAtOnce(const QStringList& arguments);

    // Links in argument order; "--startup" (any letter case) is no link.
    // startupOnly: "--startup" was given and no link.
    static QList<Core::LinkRequest> ParseLaunchArguments(const QStringList& arguments, bool& startupOnly);

    // Hands the links to the running instance; with startIfMissing, starts
    // the program when nothing answers and keeps trying for 20 s.
    static bool DeliverToApp(const QList<Core::LinkRequest>& links, bool startIfMissing);
    // The same with the message already written.
    static bool DeliverPayload(const QByteArray& payload, bool startIfMissing);

    // One client attempt on this user's launch socket.
    static bool TrySend(const QByteArray& payload, std::chrono::milliseconds connectTimeout);

    // Starts the launch socket's listener for the lock holder; it runs until
    // the returned object goes away. The callback runs on the UI thread, one
    // list at a time; the next connection waits until the UI thread has
    // taken the list before (or 10 s have passed).
    static std::unique_ptr<LaunchListener> ListenAsync(LaunchListener::Callback onUiThread);

    static uid_t CurrentUserUid();
    // "Tarnfetch.Links." followed by the uid.
    static QString PipeName();
    // The socket and the lock file in the private runtime folder.
    static QString PipePath();
    static QString LockPath();

    // How long a later launch keeps trying to reach the instance that holds
    // the lock, which may still be loading its list.
    static std::chrono::milliseconds LaterLaunchBound;
};

} // namespace Tarnfetch
