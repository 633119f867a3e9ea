// The manager's static link tests and error texts.

#include "core/engine/DownloadManager.h"

#include "core/engine/ErrorText.h"
#include "core/media/MediaTools.h"

#include <QFileInfo>
#include <QUrl>

namespace Tarnfetch::Core {

bool DownloadManager::IsTorrentSource(const QString& text)
{
    if (text.startsWith(QLatin1StringView("magnet:?"), Qt::CaseInsensitive)) return true;
    return text.size() >= 8 && text.endsWith(QLatin1StringView(".torrent"), Qt::CaseInsensitive)
        && QFileInfo(text).isFile();
}

QString DownloadManager::BareLink(const Text& url)
{
    QString text = url.value_or(QString()).trimmed();
    if (text.startsWith(u'"') || text.endsWith(u'"')) {
        qsizetype begin = 0, end = text.size();
        while (begin < end && text[begin] == u'"') ++begin;
        while (end > begin && text[end - 1] == u'"') --end;
        text = text.mid(begin, end - begin);
    }
    return text;
}

std::optional<QUrl> DownloadManager::ParseWebLink(const QString& text)
{
    auto uri = MediaTools::ParseAbsolute(text);
    if (!uri) return std::nullopt;
    const QString scheme = uri->scheme();
    if (scheme != QLatin1StringView("http") && scheme != QLatin1StringView("https")) return std::nullopt;
    return uri;
}

bool DownloadManager::IsRemoteTorrent(const LinkRequest& request)
{
    const auto uri = ParseWebLink(BareLink(request.Url));
    if (!uri) return false;
    const QLatin1StringView ext(".torrent");
    return uri->path().endsWith(ext, Qt::CaseInsensitive)
        || (request.FileName && request.FileName->endsWith(ext, Qt::CaseInsensitive));
}

QString DownloadManager::ErrorText(const std::exception_ptr& error) { return Core::ErrorText(error); }

QString DownloadManager::ErrorText(const std::exception& error) { return Core::ErrorText(error); }

} // namespace Tarnfetch::Core
