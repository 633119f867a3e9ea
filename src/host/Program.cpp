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
    QList<LinkRequest> links;
    bool startup = false;
    for (const QString& argument : arguments) {
        if (argument.compare(QLatin1StringView("--startup"), Qt::CaseInsensitive) == 0) {
            startup = true;
            continue;
        }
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
    if (BrowserBridge::IsNativeHostLaunch(arguments)) return BrowserBridge::RunNativeHost();

    QStringList rest = arguments;
    if (rest.size() >= 2 && rest[0] == QLatin1StringView("--updated")) {
        Updater::WaitForPreviousProcess(rest[1]);
        rest.remove(0, 2);
    }
    bool startupOnly = false;
    const QList<LinkRequest> links = ParseLaunchArguments(rest, startupOnly);

    const Platform::RuntimeFolder folder = Platform::FindRuntimeFolder();
    Platform::InstanceLock lock;
    auto result = Platform::InstanceLock::Result::Refused;
    if (!folder.Unsafe) result = lock.TryAcquire(LockPath());
    if (result == Platform::InstanceLock::Result::Refused) {
        SayToStderr(L::F("{0} is not private to this user; the links go to a running instance, if there is one.",
                         folder.Unsafe ? folder.Path : LockPath()));
    }
    if (result == Platform::InstanceLock::Result::Acquired) {
        Updater::CleanupOldFiles();
        // The lock stays held for as long as the window runs.
        return firstInstance(links, startupOnly);
    }
    if (!startupOnly) DeliverToApp(links, false);
    return 0;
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
        start.Program = Platform::Executable::Path();
        Platform::Spawn(start).Detach();
    } catch (const std::system_error&) {
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        if (TrySend(payload, milliseconds(1000))) return true;
        std::this_thread::sleep_for(milliseconds(300));
    }
    return false;
}

std::unique_ptr<LaunchListener> Program::ListenAsync(LaunchListener::Callback onUiThread)
{
    return std::make_unique<LaunchListener>(PipePath(), [onUiThread](QList<LinkRequest> links) {
        // The posted work owns its copies: it may run after a time-out, or
        // after the listener is gone.
        CallOnUiThread([onUiThread, links = std::move(links)] { onUiThread(links); }, std::chrono::seconds(10),
                       std::stop_token(), QStringLiteral("The window did not take the links in time."));
    });
}

} // namespace Tarnfetch
