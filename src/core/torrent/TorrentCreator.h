#pragma once

// Makes a new hybrid (v1 + v2) .torrent file from a file or a folder.
// Runs on a worker thread; progress arrives on that thread.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <stop_token>

namespace Tarnfetch::Core {

struct TorrentCreateOptions {
    // A file or a folder; its name becomes the torrent's name.
    QString Source;
    // The .torrent file to write.
    QString Output;
    // Bytes per piece; 0 lets the engine choose.
    int PieceSize = 0;
    // Each address becomes a tier of its own, in this order.
    QStringList Trackers;
    QString Comment;
    bool Private = false;
    // (bytes hashed, total bytes), at most ten times a second plus the last.
    std::function<void(qint64, qint64)> Progress;
    // Hashing threads; 0: TorrentCreator::HashingThreads of the source.
    int Threads = 0;
};

struct TorrentCreateResult {
    QString Name;
    // Hexadecimal; the v2 hash in full (64 digits).
    QString InfoHashV1;
    QString InfoHashV2;
    qint64 TotalSize = 0;
    int PieceLength = 0;
    int FileCount = 0;
};

class TorrentCreator {
public:
    // Hashes the source and writes the .torrent file. The output is written
    // under a temporary name beside it and renamed over it, so a failure or
    // a cancellation leaves an existing file as it was. Throws
    // OperationCanceled when token fires, IoError or ArgumentError otherwise.
    static TorrentCreateResult Create(const TorrentCreateOptions& options, std::stop_token token);

    // Whether name (one path component) is left out of a folder's torrent.
    static bool IsHidden(const QString& name);
    // The number of CPUs, at most 8; 1 when path lies on a rotating disk.
    static int HashingThreads(const QString& path);
    // The source without trailing "/" characters ("/" stays "/").
    static QString TrimSource(const QString& source);
    // The last component of the trimmed source plus ".torrent".
    static QString SuggestedFileName(const QString& source);
    // The folder that holds the source's data: its parent.
    static QString SeedFolder(const QString& source);
    // True when writing output would replace the source or a file inside it.
    static bool OutputInsideSource(const QString& source, const QString& output);
};

} // namespace Tarnfetch::Core
