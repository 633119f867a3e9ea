// The manager's static link tests and error texts.

#include "core/engine/DownloadManager.h"

#include "core/engine/ErrorText.h"
#include "core/model/LinkClassifier.h"

namespace Tarnfetch::Core {

bool DownloadManager::IsTorrentSource(const QString& text) { return LinkClassifier::IsTorrentSource(text); }

bool DownloadManager::IsRemoteTorrent(const LinkRequest& request) { return LinkClassifier::IsRemoteTorrent(request); }

QString DownloadManager::ErrorText(const std::exception_ptr& error) { return Core::ErrorText(error); }

QString DownloadManager::ErrorText(const std::exception& error) { return Core::ErrorText(error); }

} // namespace Tarnfetch::Core
