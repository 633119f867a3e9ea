// Magnet links (with our own "xl" reading) and tracker lists: parsing never
// crashes, tracker lists keep each link once, and a parsed magnet has a hash.
#include "core/torrent/TorrentService.h"

#include <QSet>
#include <cstdint>
#include <cstdlib>

using namespace Tarnfetch::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QStringList trackers = TorrentService::ParseTrackerList(text);
    QSet<QString> folded;
    for (const QString& t : trackers) folded.insert(t.toLower());
    if (folded.size() != trackers.size()) std::abort();

    const auto magnet = TorrentService::ParseMagnet(QStringLiteral("magnet:?") + text);
    if (magnet) {
        if (magnet->KeyText().isEmpty()) std::abort();
        if (magnet->Size && *magnet->Size < 0) std::abort();
        AppSettings s;
        s.ExtraTrackers = text;
        if (!TorrentService::EnrichMagnet(magnet, s)) std::abort();
    }
    return 0;
}
