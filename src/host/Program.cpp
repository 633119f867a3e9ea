/*
 * Decides what a started process becomes: a browser's message host, the one instance with the
 * window, or a sender that hands over its links and exits. Main settles this in a fixed order:
 * host launch, wait for the process before an update, then the instance lock. Whoever gets the
 * lock runs the window; the others send to the launch socket, which ListenAsync serves. Lock and
 * socket lie in the same runtime folder, so the launches of one user meet there.
 */
#include "host/Program.h"

#include "core/engine/UiThread.h"
#include "core/model/AppPaths.h"
#include "core/model/JsonContext.h"
#include "core/model/L.h"
#include "host/BrowserBridge.h"
#include "host/Updater.h"
#include "platform/Executable.h"
#include "platform/InstanceLock.h"
#include "platform/Spawn.h"

#include <QElapsedTimer>
#include <QUrl>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace Tarnfetch {

using namespace Core;

std::chrono::milliseconds Program::LaterLaunchBound{30000};

namespace {

void SayToStderr(const QString& text) { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); }

// Desktop launchers may pass a local file as a file: URL.
QString LinkOf(const QString& argument)
{
    if (!argument.startsWith(QLatin1StringView("file:"), Qt::CaseInsensitive)) return argument;
    const QUrl url(argument);
    return url.isValid() && url.isLocalFile() ? url.toLocalFile() : argument;
}

} // namespace

uid_t Program::CurrentUserUid() { return ::getuid(); }

QString Program::PipeName() { return QStringLiteral("Tarnfetch.Links.") + QString::number(CurrentUserUid()); }

QString Program::PipePath() { return Platform::FindRuntimeFolder().Path + u'/' + PipeName(); }

QString Program::LockPath() { return Platform::FindRuntimeFolder().Path + QStringLiteral("/Tarnfetch.Instance.lock"); }

QList<LinkRequest> Program::ParseLaunchArguments(const QStringList& arguments, bool& startupOnly)
{
    // "--STARTUP" with "a.torrent" gives one link and startupOnly false; "--startup" alone gives
    // no link and true; no arguments at all give no link and false.
    QList<LinkRequest> links;
    bool startup = false;
    for (const QString& argument : arguments) {
        if (argument.compare(QLatin1StringView("--startup"), Qt::CaseInsensitive) == 0) {
            startup = true;
            continue;
        }
        // Blank arguments are dropped, but a kept one is not trimmed, since spaces may belong to a
        // file name.
        if (argument.trimmed().isEmpty()) continue;
        LinkRequest link;
        link.Url = LinkOf(argument);
        links.append(std::move(link));
    }
    startupOnly = startup && links.isEmpty();
    return links;
}

int Program::Main(const QStringList& arguments, const FirstInstance& firstInstance)
{
    // Comes first, so a host started by a browser neither competes for the lock nor has its
    // arguments taken for links.
    if (BrowserBridge::IsNativeHostLaunch(arguments)) return BrowserBridge::RunNativeHost();

    QStringList rest = arguments;
    // Counts only in first place and with a value after it. Both are removed, or they would be
    // parsed as links. The wait comes before the lock is tried because the earlier process may
    // still hold it.
    if (rest.size() >= 2 && rest[0] == QLatin1StringView("--updated")) {
        Updater::WaitForPreviousProcess(rest[1]);
        rest.remove(0, 2);
    }
    bool startupOnly = false;
    const QList<LinkRequest> links = ParseLaunchArguments(rest, startupOnly);

    const Platform::RuntimeFolder folder = Platform::FindRuntimeFolder();
    Platform::InstanceLock lock;
    // The starting value stands when the folder is unsafe: the lock file is then not touched, and
    // this process can only send.
    auto result = Platform::InstanceLock::Result::Refused;
    if (!folder.Unsafe) result = lock.TryAcquire(LockPath());
    if (result == Platform::InstanceLock::Result::Refused) {
        SayToStderr(L::F("{0} is not private to this user; the links go to a running instance, if there is one.",
                         folder.Unsafe ? folder.Path : LockPath()));
    }
    if (result != Platform::InstanceLock::Result::Acquired) {
        // A start at login without links has nothing to hand over. A plain launch without links
        // goes on and sends its empty list.
        if (startupOnly) return 0;
        // The instance that holds the lock may still be starting and not yet
        // listen: keep trying until it answers, or take its place when it ends.
        const QByteArray payload = JsonContext::Serialize(links);
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const auto sent = LaunchPipe::TrySend(PipePath(), payload, std::chrono::milliseconds(1500));
            if (sent == LaunchPipe::SendResult::Sent) return 0;
            // Checked after a send, so at least one attempt is made whatever the bound. Without a
            // lock to wait for (Refused), that attempt is also the last.
            if (sent == LaunchPipe::SendResult::Failed || result == Platform::InstanceLock::Result::Refused ||
                clock.elapsed() >= LaterLaunchBound.count()) {
                SayToStderr(L::T("The running Tarnfetch did not take the links."));
                return 0;
            }
            // Only a busy lock is tried again. Once it is acquired the loop ends and this process
            // goes on as the first instance, with its own links still in hand. If the lock turns
            // Refused instead, the next round sends once more and gives up.
            if (result == Platform::InstanceLock::Result::Busy &&
                (result = lock.TryAcquire(LockPath())) == Platform::InstanceLock::Result::Acquired)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Reached only with the lock held.
    Updater::CleanupOldFiles();
    // The lock stays held for as long as the window runs.
    return firstInstance(links, startupOnly);
}

bool Program::HandOverAtOnce(const QStringList& arguments)
{
    // After an update the previous process must be waited for first, which Main does.
    if (!arguments.isEmpty() && arguments.first() == QLatin1StringView("--updated")) return false;
    bool startupOnly = false;
    const QList<LinkRequest> links = ParseLaunchArguments(arguments, startupOnly);
    if (startupOnly || Platform::FindRuntimeFolder().Unsafe) return false;
    return LaunchPipe::TrySend(PipePath(), JsonContext::Serialize(links), std::chrono::milliseconds(1500)) ==
           LaunchPipe::SendResult::Sent;
}

bool Program::TrySend(const QByteArray& payload, std::chrono::milliseconds connectTimeout)
{
    return LaunchPipe::Send(PipePath(), payload, connectTimeout);
}

bool Program::DeliverToApp(const QList<LinkRequest>& links, bool startIfMissing)
{
    return DeliverPayload(JsonContext::Serialize(links), startIfMissing);
}

bool Program::DeliverPayload(const QByteArray& payload, bool startIfMissing)
{
    using namespace std::chrono;
    if (TrySend(payload, milliseconds(1500))) return true;
    if (!startIfMissing) return false;
    try {
        Platform::SpawnOptions start;
        // The new process gets no links on its command line; the loop below delivers them over the
        // socket once it listens.
        start.Program = Platform::Executable::Path();
        Platform::Spawn(start).Detach();
    } catch (const std::system_error&) {
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // The limit is checked before each attempt, so one begun at 19.9 s still runs to its end.
    while (clock.elapsed() < 20000) {
        if (TrySend(payload, milliseconds(1000))) return true;
        std::this_thread::sleep_for(milliseconds(300));
    }
    return false;
}

std::unique_ptr<LaunchListener> Program::ListenAsync(LaunchListener::Callback onUiThread)
{
    // The callback is captured by value because the listener outlives this call.
    return std::make_unique<LaunchListener>(PipePath(), [onUiThread](QList<LinkRequest> links) {
        // The posted work owns its copies: it may run after a time-out, or
        // after the listener is gone.
        CallOnUiThread([onUiThread, links = std::move(links)] { onUiThread(links); }, std::chrono::seconds(10),
                       std::stop_token(), QStringLiteral("The window did not take the links in time."));
    });
}

} // namespace Tarnfetch
