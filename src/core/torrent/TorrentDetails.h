#pragma once

// What the details window shows of one torrent beyond its status: the piece
// bit field, per-file progress, trackers and peers. TorrentService::DetailsAsync
// gathers it in one go on a worker thread, since every query of a handle waits
// on the engine's network thread; the UI thread only awaits the value.

#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

namespace Tarnfetch::Core {

enum class TrackerState : qint32 { Updating, Working, NotWorking, NotContacted };
QString TrackerStateName(TrackerState state);

struct TorrentTrackerInfo {
    QString Url;
    int Tier = 0;
    TrackerState State = TrackerState::NotContacted;
    QString Message;  // the failure reason, else the error's message, else a warning
    bool operator==(const TorrentTrackerInfo&) const = default;
};

struct TorrentPeerInfo {
    QString Host;  // empty: the peer has no address
    int Port = 0;
    bool V6 = false;
    QString Client;
    double Progress = 0;  // percent
    qint64 DownloadRate = 0, UploadRate = 0;
};

struct TorrentDetails {
    enum Part { PiecePart = 1, FilePart = 2, TrackerPart = 4, PeerPart = 8 };

    bool Active = false;       // a handle in the engine
    bool HasMetadata = false;
    bool Private = false;
    int PieceCount = 0;
    int PiecesDone = 0;
    // Bit i of word i / 64 (least significant first) is piece i.
    std::vector<std::uint64_t> PieceWords;
    // Bytes done and length of each file, pad files left out, in the torrent's order.
    QList<qint64> FileDone;
    QList<qint64> FileLength;
    QList<TorrentTrackerInfo> Trackers;
    QList<TorrentPeerInfo> Peers;
    int PeerCount = 0;
};


} // namespace Tarnfetch::Core
