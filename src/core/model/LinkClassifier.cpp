/*
 * Decides what a link is and brings it into its stored form. Each test on a link's parts goes
 * through one lenient parse, which the web-link test narrows to http and https. Storing a link
 * runs in a fixed order: quotes come off first, since quoted text would not parse, then a mirror
 * host is replaced, and last a web link is re-encoded.
 */
#include "core/model/LinkClassifier.h"

#include <QFileInfo>

namespace Tarnfetch::Core {
namespace {

// Equal to the entry, or a subdomain of it.
bool HostIs(const QString& host, const QString& entry)
{
    return host == entry
        || (host.size() > entry.size() && host.endsWith(entry) && host[host.size() - entry.size() - 1] == u'.');
}

bool IsWebScheme(const QUrl& uri)
{
    const QString scheme = uri.scheme();
    return scheme == QLatin1StringView("http") || scheme == QLatin1StringView("https");
}

} // namespace

std::optional<QUrl> LinkClassifier::ParseAbsolute(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    if (t.startsWith(u'/')) {
        if (t.startsWith(QLatin1StringView("//"))) return std::nullopt;
        return QUrl::fromLocalFile(t);
    }
    QUrl uri(t, QUrl::TolerantMode);
    // Text without a scheme, such as "example.com/a", is relative and is refused.
    if (!uri.isValid() || uri.scheme().isEmpty()) return std::nullopt;
    if (IsWebScheme(uri) && uri.host().isEmpty()) return std::nullopt;
    return uri;
}

std::optional<QUrl> LinkClassifier::ParseWebLink(const QString& text)
{
    auto uri = ParseAbsolute(text);
    if (!uri || !IsWebScheme(*uri)) return std::nullopt;
    return uri;
}

QString LinkClassifier::BareLink(const Text& url)
{
    QString text = url.value_or(QString()).trimmed();
    // A quote at one end is enough to strip both ends; text of nothing but quotes becomes empty.
    if (text.startsWith(u'"') || text.endsWith(u'"')) {
        qsizetype begin = 0, end = text.size();
        while (begin < end && text[begin] == u'"') ++begin;
        while (end > begin && text[end - 1] == u'"') --end;
        text = text.mid(begin, end - begin);
    }
    return text;
}

QString LinkClassifier::StoredLink(const Text& url)
{
    const QString link = WithoutMirrorHost(BareLink(url));
    const auto uri = ParseWebLink(link);
    // Text that is no web link, such as a magnet link, is kept without re-encoding.
    return uri ? uri->toString(QUrl::FullyEncoded) : link;
}

bool LinkClassifier::IsTorrentSource(const QString& text)
{
    if (text.startsWith(QLatin1StringView("magnet:?"), Qt::CaseInsensitive)) return true;
    // The suffix is tested first, so the disk is touched only for names that end in ".torrent".
    return text.size() >= 8 && text.endsWith(QLatin1StringView(".torrent"), Qt::CaseInsensitive)
        && QFileInfo(text).isFile();
}

bool LinkClassifier::IsRemoteTorrent(const LinkRequest& request)
{
    const auto uri = ParseWebLink(BareLink(request.Url));
    if (!uri) return false;
    const QLatin1StringView ext(".torrent");
    // The path leaves out the query, so "/a.torrent?k=1" still counts.
    return uri->path().endsWith(ext, Qt::CaseInsensitive)
        || (request.FileName && request.FileName->endsWith(ext, Qt::CaseInsensitive));
}

const QStringList& LinkClassifier::MirrorHosts()
{
    static const QStringList hosts = {QStringLiteral("fxtwitter.com"), QStringLiteral("vxtwitter.com"),
                                      QStringLiteral("fixupx.com"), QStringLiteral("fixvx.com")};
    return hosts;
}

bool LinkClassifier::IsMirrorHost(const QString& host)
{
    const QStringList& hosts = MirrorHosts();
    // The position in the list decides the rule: the first three also match subdomains, so a new
    // or moved host must keep this loop in step.
    for (int i = 0; i < 3; ++i)
        if (HostIs(host, hosts[i])) return true;
    return host == hosts[3];
}

QString LinkClassifier::WithoutMirrorHost(const QString& url)
{
    if (url.isEmpty()) return url;
    auto uri = ParseAbsolute(url);
    if (!uri || !IsMirrorHost(uri->host(QUrl::FullyEncoded).toLower())) return url;
    uri->setHost(QStringLiteral("x.com"));
    return uri->toString(QUrl::FullyEncoded);
}

} // namespace Tarnfetch::Core
