/*
 * Derives file lists, sizes, keys and renamed paths from a torrent's stored values, and passes raw
 * bytes to the torrent module for parsing.
 */
#include "core/torrent/TorrentMeta.h"

#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/torrent/TorrentModule.h"

namespace Tarnfetch::Core {

QList<TorrentMetaFile> TorrentMeta::UserFiles() const
{
    QList<TorrentMetaFile> list;
    list.reserve(Files.size());
    for (const TorrentMetaFile& f : Files)
        if (!f.Pad) list.append(f);
    return list;
}

qint64 TorrentMeta::TotalSize() const
{
    qint64 total = 0;
    for (const TorrentMetaFile& f : Files)
        if (!f.Pad) total += f.Length;
    return total;
}

QString TorrentMeta::Key() const { return InfoHashV1.isEmpty() ? InfoHashV2 : InfoHashV1; }

QStringList TorrentMeta::Keys() const
{
    QStringList keys;
    for (const QString& k : {InfoHashV1, InfoHashV2})
        if (!k.isEmpty()) keys.append(k);
    return keys;
}

QString TorrentMeta::WithTop(const QString& path, const QString& from, const QString& to)
{
    if (from.isEmpty() || from == to) return path;
    if (path == from) return to;
    // The "/" check keeps a longer name from matching: from "A" to "B", "A/x" becomes "B/x" but
    // "AB/x" stays.
    if (path.startsWith(from) && path.size() > from.size() && path[from.size()] == u'/')
        return to + path.mid(from.size());
    return path;
}

TorrentMeta TorrentMeta::Parse(const QByteArray& bytes)
{
    // Checked first, so oversized input never reaches the parser; exactly MaxBytes still passes.
    if (bytes.size() > MaxBytes) throw ArgumentError(L::F("The .torrent file is larger than {0} bytes.", MaxBytes));
    return TorrentModule::Get().ParseMeta(bytes);
}

} // namespace Tarnfetch::Core
