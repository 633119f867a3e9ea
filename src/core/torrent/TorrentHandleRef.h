#pragma once

// One torrent in the engine, as the rest of the program sees it: the engine's
// handle plus the status and file list the engine last reported. Reading
// never calls into the engine; the heartbeat's update request refreshes it.
//
// Threads: UI thread only.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "core/torrent/TorrentMeta.h"

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <memory>

namespace Tarnfetch::Core {

class TorrentService;

enum class EngineTorrentState : qint32 {
    Stopped = 0,
    Paused = 1,
    Starting = 2,
    Downloading = 3,
    Seeding = 4,
    Hashing = 5,
    HashingPaused = 6,
    Stopping = 7,
    Error = 8,
    Metadata = 9,
    FetchingHashes = 10,
};

// One file of a torrent as the lists show it; pad files never appear.
struct TorrentFileEntry {
    int Index = 0;        // the engine's file index
    QString Path;         // inside the torrent, "/" separated, top folder included
    qint64 Length = 0;
    qint32 Priority = 4;  // our scale: 0, 1, 2, 4, 8, 16, 32
    QString CompletePath;
    QString IncompletePath;  // written in place: the same as CompletePath
};

class TorrentHandleRef {
public:
    TorrentHandleRef(std::weak_ptr<TorrentService> service, lt::torrent_handle handle, QString key,
                     QString saveFolder);

    const lt::torrent_handle& Native() const { return m_handle; }
    const QString& Key() const { return m_key; }

    bool HasMetadata() const { return m_info != nullptr; }
    QString Name() const;
    bool IsPrivate() const;
    const QList<TorrentFileEntry>& Files() const { return m_files; }
    // The metadata as values; null until it is known.
    std::shared_ptr<const TorrentMeta> Meta() const { return m_meta; }
    std::shared_ptr<const lt::torrent_info> Info() const { return m_info; }
    qint64 TotalWanted() const;

    EngineTorrentState State() const;
    // Percent of the wanted data done, 0 to 100; exactly 100 only when every
    // wanted byte is there. 0 before the metadata is known.
    double PartialProgress() const;
    qint64 DownloadRate() const { return m_status.download_payload_rate; }
    qint64 UploadRate() const { return m_status.upload_payload_rate; }
    qint32 Seeds() const { return m_status.num_seeds; }
    qint32 Peers() const { return std::max(0, m_status.num_peers - m_status.num_seeds); }
    // Payload bytes uploaded since the torrent was added to the engine.
    qint64 UploadedPayload() const;
    // The engine's error message; empty when it gave none.
    QString ErrorMessage() const;
    // The engine stopped it as the same torrent as another in the engine.
    bool Duplicate() const;
    bool IsStopped() const { return State() == EngineTorrentState::Stopped; }

    QCoro::Task<> StartAsync();
    // Pauses the torrent; done when the engine says it is paused (bounded).
    QCoro::Task<> StopAsync();
    // Returns once every write the engine had queued for this torrent has ended.
    QCoro::Task<> FlushAsync();
    // Checks every piece again, then starts.
    QCoro::Task<> ForceRecheckAsync();
    // Moves the files to folder; fails, leaving them, when a file is in the way there.
    QCoro::Task<> MoveStorageAsync(QString folder);
    void SetFilePriority(int index, qint32 priority);
    // Every file's priority at once (in the order of Files()), in one engine call.
    void SetFilePriorities(const QList<qint32>& priorities);
    // Asks for the resume data when something changed since the last; never fails.
    void SaveResume() const noexcept;
    // In the engine still (not removed, engine not shut down).
    bool Usable() const;

    // The service's feed of engine news.
    void UpdateStatus(const lt::torrent_status& status);
    // With the engine's file priorities when known (a resume file may have set them).
    void SetMetadata(std::shared_ptr<const lt::torrent_info> info,
                     const std::vector<lt::download_priority_t>& priorities = {});
    void SetError(QString message);
    // Checks the files again and goes on after the engine found a piece's v1 and v2 hashes
    // disagreeing, a few times per run; false once those are used up.
    bool RecheckAfterInconsistentHashes();
    // A file could not be read or written: the torrent is in error until it is started again.
    // The first such error names the cause; what fails after it follows from it.
    void SetFileError(QString message);
    void SetStopping(bool stopping) { m_stopping = stopping; }
    void SetPaused(bool paused);
    // The engine has applied changes of file priorities and now holds these.
    void PrioritiesApplied(const std::vector<lt::download_priority_t>& held);
    bool PrioritiesPending() const { return m_prioritiesPending; }
    void SetSaveFolder(const QString& folder);
    const QString& SaveFolder() const { return m_saveFolder; }
    bool Removed = false;

    // The name the torrent's single file or top folder has on disk: its own
    // name unless it was given another (a name another download holds).
    QString Top() const { return m_top.isEmpty() ? Name() : m_top; }
    void SetTop(const QString& top);
    // Added without its metadata: the engine writes nothing (upload mode)
    // until its top name is settled and Release lets it.
    bool Held() const { return m_held; }
    void SetHeld(bool held) { m_held = held; }
    void Release();
    // Stores the torrent's files under top, in a new engine torrent that
    // counts none of the pieces checked so far (none of its data was written:
    // only a held torrent is renamed so); paused and still held.
    QCoro::Task<> RenameTopAsync(QString top);
    // Its item has learned what the metadata brings (keys, name, files).
    bool Settled = false;
    // The key of another torrent in the engine that turned out to be this one
    // (magnet links naming one hash each); the engine stopped both in error.
    QString ConflictWith;
    // Clears the engine's error and, when started, resumes.
    void ClearError(bool start);

    // The pure mapping of an engine status onto our states.
    static EngineTorrentState MapState(const lt::torrent_status& status, bool stopping);
    static double MapProgress(qint64 wantedDone, qint64 wanted, bool hasMetadata);

private:
    void RebuildFiles();
    // Throws "Torrent is not active." when the torrent is gone from the engine.
    void Require() const;
    // The service whose engine holds the torrent; throws as Require when it is gone.
    std::shared_ptr<TorrentService> Service() const;

    std::weak_ptr<TorrentService> m_service;
    lt::torrent_handle m_handle;
    QString m_key;
    QString m_saveFolder;
    QString m_top;
    bool m_held = false;
    std::shared_ptr<const lt::torrent_info> m_info;
    std::shared_ptr<const TorrentMeta> m_meta;
    QList<TorrentFileEntry> m_files;
    lt::torrent_status m_status;
    bool m_hasStatus = false;
    bool m_stopping = false;
    // Status reports from before the engine applied our last change of priorities do not count.
    bool m_statusStale = false;
    // The engine does not hold the priorities we last set yet.
    bool m_prioritiesPending = false;
    qint64 m_uploadBaseline = -1;
    QString m_error;
    int m_inconsistentRechecks = 0;
    // Reports made before the engine cleared that error do not count.
    bool m_rechecking = false;
    bool m_fileError = false;
    // A start after a file error waits for the writes queued before it.
    bool m_clearingFileError = false;
};

} // namespace Tarnfetch::Core
