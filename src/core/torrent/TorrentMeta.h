#pragma once

// A torrent's metadata as the rest of the program sees it: plain values, no
// engine types, read from the engine's parse in one place. Pad files (the
// alignment files of hybrid torrents) are kept with their flag, since engine
// file indexes count them; UserFiles() is the list a person sees.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace Tarnfetch::Core {

struct TorrentMetaFile {
    int Index = 0;   // the engine's file index
    QString Path;    // inside the torrent, "/" separated, top folder included
    qint64 Length = 0;
    bool Pad = false;
};

struct TorrentMeta {
    QString Name;
    QList<TorrentMetaFile> Files;  // every file, pad files included, in the torrent's order
    QString InfoHashV1;            // upper-case hexadecimal; empty when the torrent has none
    QString InfoHashV2;
    bool Private = false;
    QStringList Trackers;          // announce addresses, tier order

    // The files without pad files.
    QList<TorrentMetaFile> UserFiles() const;
    // Bytes of the user's files.
    qint64 TotalSize() const;
    // The info-hash key: v1 when there is one, else v2.
    QString Key() const;
    // Every info-hash key the torrent has (v1, v2 or both).
    QStringList Keys() const;
    // path (inside the torrent) with its top name from made to to: the single
    // file itself, or the top folder of the others. Other paths stay.
    static QString WithTop(const QString& path, const QString& from, const QString& to);

    // Reads .torrent bytes (at most MaxBytes); throws ArgumentError with the
    // reason when they are not a torrent.
    static constexpr qint64 MaxBytes = 10'000'000;
    static TorrentMeta Parse(const QByteArray& bytes);
};

// What a magnet link names before its metadata arrives.
struct MagnetInfo {
    QString Name;  // the "dn" field; empty when absent
    QString Key;   // the info-hash key, upper-case hexadecimal
    std::optional<qint64> Size;  // the "xl" field
};

} // namespace Tarnfetch::Core
