#pragma once

// What a link is, from its text alone: the tests the manager, the dialogs
// and the media link tests share.

#include "core/model/Records.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace Tarnfetch::Core {

class LinkClassifier {
public:
    LinkClassifier() = delete;

    // The lenient absolute-URI parse: any scheme, and absolute local paths as
    // file URIs; an http or https link needs a host.
    static std::optional<QUrl> ParseAbsolute(const QString& text);
    // An absolute http or https link.
    static std::optional<QUrl> ParseWebLink(const QString& text);
    // The link trimmed of blanks, and of double quotes when it is wrapped in them.
    static QString BareLink(const Text& url);
    // The link as the download list stores it: bare, off a mirror host, and a
    // web link fully percent-encoded with its scheme and host in lower case.
    static QString StoredLink(const Text& url);
    // A magnet link, or an existing local file ending in ".torrent".
    static bool IsTorrentSource(const QString& text);
    // A web link whose path or file name ends in ".torrent".
    static bool IsRemoteTorrent(const LinkRequest& request);
    // Services that serve X posts under their own names; the last counts
    // only as the exact host.
    static const QStringList& MirrorHosts();
    // A host (lower case) of such a service.
    static bool IsMirrorHost(const QString& host);
    // A link on such a host, moved back to x.com; any other text unchanged.
    static QString WithoutMirrorHost(const QString& url);
};

} // namespace Tarnfetch::Core
