#pragma once

#include "core/engine/storage/ListJournal.h"
#include "core/model/Records.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace Tarnfetch::Core {

// Writes the download list off the UI thread. The UI thread hands over
// either the whole list or the changes of a few items, taken under the
// items' locks; the writer first flushes to disk the part files whose
// progress they record, so a saved Done never counts bytes a power loss
// could take back. The whole list replaces the file and starts its journal
// afresh; changes are appended to the journal, all that wait at that moment
// with one flush of the disk. Once the journal has grown past twice the list,
// the list is rewritten whole on a thread of its own, while changes go on
// being appended; then the new list and a journal of the changes appended
// since take the old ones' places. So saving stays constant work per change,
// and no save waits for a rewrite. The writer keeps no records once they are
// on disk: a rewrite is made from the files, each record's bytes taken as
// they stand in the list or in its latest entry (ListJournal::Fold). Should
// the files no longer be as the writer left them, it says so (NeedsWholeList)
// and waits for the whole list. A clean exit's save closes the list: it is
// written whole and its journal removed, so the list file alone holds
// everything; a later change starts a journal again. What the callers handed
// over is freed on their thread, at their next hand-over: memory goes back to
// the allocator's pool it came from.
class ListWriter {
public:
    // Called on the writer thread with the failure, or empty after success.
    using Callback = std::function<void(std::exception_ptr)>;
    // The step that makes one part file durable (fdatasync; a missing file
    // needs nothing). Tests put their own to watch the order; null: the system's.
    using FlushStep = void (*)(const QString& path);
    // The steps of folding the journal into a rewritten list, each on disk
    // when named: the new list written beside the old one (on the rewriting
    // thread), the journal of the changes since written beside the old
    // journal, the new list in place, the new journal in place (on the
    // writer thread).
    enum class FoldStep { ListWritten, NextJournalWritten, ListReplaced, JournalReplaced };
    // Tests hold or watch a fold at its steps. A closing write (below) takes
    // three of them on the writer thread: the list written beside itself
    // (path + ".tmp"), the list in place, its journal removed.
    using FoldHook = std::function<void(FoldStep)>;

    explicit ListWriter(FlushStep flush = nullptr, FoldHook foldHook = {});
    ~ListWriter();
    ListWriter(const ListWriter&) = delete;
    ListWriter& operator=(const ListWriter&) = delete;

    // The whole list, to be written at path. With closing (a clean exit),
    // its journal is removed once the list is on disk.
    void Enqueue(QString path, QList<DownloadRecord> records, QStringList flushPaths, Callback done = {},
                 bool closing = false);
    // The list as a start read it from path, when disk says changes may be
    // appended to it as it stands: it counts as handed over whole, and
    // nothing is rewritten (a missing journal is started).
    void Adopt(QString path, ListOnDisk disk);
    // Changes to the list handed over last; the first hand-over must be whole.
    // With closing (a clean exit), the list is then written whole with them,
    // unless it is whole on disk already, and its journal removed.
    void EnqueueChanges(QList<ListChange> changes, QStringList flushPaths, Callback done = {}, bool closing = false);

    // True once the files are no longer as the writer left them (a journal
    // taken away, a list changed by someone else): changes cannot go on
    // from them, and the next hand-over should be whole.
    bool NeedsWholeList() const { return m_wantWhole.load(); }

    // Blocks until every hand-over is written and no rewrite is under way,
    // or the time is up; true when the writer is idle.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // Journal bytes below which the list is never rewritten whole for the
    // journal's sake; above it, when the journal passes FoldRatio times the
    // list. A rewrite costs the whole list, so the larger the ratio the less
    // each change pays for it; a start replays at most that much more than
    // the list.
    static constexpr qint64 MinJournalBytes = 64 * 1024;
    static constexpr qint64 FoldRatio = 2;

private:
    // Which file the list is, as the writer left it: a list changed or
    // replaced by someone else differs. Its change time is set by any write
    // and cannot be put back, unlike its modification time.
    struct Stamp {
        qint64 Inode = 0;
        qint64 Size = 0;
        qint64 Modified = 0;
        qint64 Changed = 0;
        bool operator==(const Stamp&) const = default;
    };
    // The files the list is on: the list, and the journal's first bytes
    // (the rest of it is being appended to meanwhile).
    struct Files {
        int List = -1;
        int Journal = -1;
        Stamp ListStamp;
        qint64 JournalBytes = 0;
        QByteArray Header;
        Files() = default;
        Files(Files&& other) noexcept;
        Files& operator=(Files&& other) noexcept;
        ~Files();
    };
    struct Job {
        QString Path;
        std::optional<QList<DownloadRecord>> Whole;
        // Instead of Whole: the files hold the list already.
        std::optional<ListOnDisk> Adopted;
        QList<ListChange> Changes;
        QStringList FlushPaths;
        Callback Done;
        bool Closing = false;
    };
    // A rewrite under way: the files it reads, and what it left on disk.
    struct Fold {
        QString Path;
        Files From;
        qint64 Bytes = 0;
        QByteArray Header;
        std::exception_ptr Failure;
        // Set by the rewriting thread under m_lock when it is done.
        bool Ready = false;
        // The list was written whole after it began: what it wrote is out of date.
        bool Stale = false;
        std::jthread Thread;
    };
    void Add(Job job);
    void Loop(std::stop_token stop);
    // Writer thread: one batch of everything handed over at that moment.
    // With a whole list not yet on disk, each change is left holding the
    // record it replaced.
    std::exception_ptr WriteBatch(std::deque<Job>& jobs);
    // The list written whole: from the records handed over, else from the
    // files with these entries after the journal's. Then its journal is
    // started afresh, or with closing removed.
    void WriteWhole(const QByteArray& entries, bool closing);
    // Writer thread: whether the list file is as the writer left it, with
    // nothing in its journal after the first line.
    bool ListIsWhole() const;
    // Writer thread: the journal's first line written, when there is no journal.
    void StartJournal();
    // The encoded entries of a batch of changes, after the list the writer
    // left, as produce hands them to its sink.
    void Append(const std::function<void(const std::function<void(QByteArrayView)>&)>& produce);
    // Writer thread: the list's files, opened for a rewrite.
    Files OpenFiles();
    // Writer thread: notes the list file as it is now.
    void StampList();
    // Writer thread: starts a rewriting thread over the files.
    void StartFold();
    // Rewriting thread.
    void RunFold(Fold& fold);
    // Writer thread, once the rewrite is ready: switches the files over.
    void FinishFold();
    // Writer thread: ends the rewrite's bookkeeping.
    void EndFold();

    const FlushStep m_flush;
    const FoldHook m_foldHook;
    std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::deque<Job> m_jobs;
    // Written hand-overs and the records they replaced, freed by the next Add.
    std::deque<Job> m_spentJobs;
    bool m_writing = false;
    bool m_folding = false;

    std::atomic<bool> m_wantWhole{false};

    // The writer thread's own state.
    QString m_path;
    // A whole list handed over and not yet on disk.
    std::optional<ListImage> m_image;
    std::unique_ptr<Fold> m_fold;
    // While a rewrite is under way: the journal's bytes appended since it began.
    QByteArray m_tail;
    qint64 m_listBytes = 0;
    Stamp m_listStamp;
    // 0 when there is no journal (a clean exit removed it).
    qint64 m_journalBytes = 0;
    // The journal's first line, naming the list.
    QByteArray m_header;
    // Where the journal is read from for a rewrite: the journal, or the next
    // journal when a switch stopped between its renames.
    QString m_journalPath;
    // Entries not on disk yet (their write failed), to go before the next ones.
    QByteArray m_unwritten;
    // What Append writes at a time, kept: a batch's entries need no fresh memory of their size.
    static constexpr qsizetype PieceBytes = 128 * 1024;
    QByteArray m_piece;
    // The files on disk lag behind in a way appending cannot mend (a failed
    // write): the next write is whole.
    bool m_needWhole = true;
    // Part files whose flush failed; retried before the next write.
    QStringList m_unflushed;

    std::jthread m_thread;
};

} // namespace Tarnfetch::Core
