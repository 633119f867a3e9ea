// The manager's static link tests, error texts, and the windows' way to work off the UI thread.

#include "core/engine/DownloadManager.h"

#include "core/engine/ErrorText.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/model/LinkClassifier.h"

namespace Tarnfetch::Core {

// Passes link tests and error texts on to shared helpers, and gives callers two parts for blocking
// work: a starter that returns the handle of a registry thread, and a probe function to run on
// such a thread.
bool DownloadManager::IsTorrentSource(const QString& text) { return LinkClassifier::IsTorrentSource(text); }

bool DownloadManager::IsRemoteTorrent(const LinkRequest& request) { return LinkClassifier::IsRemoteTorrent(request); }

QString DownloadManager::ErrorText(const std::exception_ptr& error) { return Core::ErrorText(error); }

QString DownloadManager::ErrorText(const std::exception& error) { return Core::ErrorText(error); }

std::shared_ptr<WorkerHandle> DownloadManager::StartWork(std::function<void()> work)
{
    auto handle = std::make_shared<WorkerHandle>();
    WorkerRegistry::Instance().Launch(handle, std::move(work), {});
    return handle;
}

std::function<ProbeResult(const WebRequest&, std::stop_token)> DownloadManager::LinkProber() const
{
    // The function holds its own copy of the engine's Client member and not the manager, so a
    // probe on another thread never reaches into the manager.
    return [client = m_engine->Client](const WebRequest& request, std::stop_token token) {
        return HttpDownloader::ProbeAsync(client, request, std::move(token));
    };
}

} // namespace Tarnfetch::Core
