#pragma once

#include "core/engine/storage/ListJournal.h"
#include "core/model/Records.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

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
// the list is rewritten whole from the writer's own copy on a thread of its
// own, while changes go on being appended; then the new list and a journal
// of the changes appended since take the old ones' places. So saving stays
// constant work per change, and no save waits for a rewrite. What the
// callers handed over is freed on their thread, at their next hand-over:
// memory goes back to the allocator's pool it came from.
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
    // Tests hold or watch a fold at its steps.
    using FoldHook = std::function<void(FoldStep)>;

    explicit ListWriter(FlushStep flush = nullptr, FoldHook foldHook = {});
    ~ListWriter();
    ListWriter(const ListWriter&) = delete;
    ListWriter& operator=(const ListWriter&) = delete;

    // The whole list, to be written at path.
    void Enqueue(QString path, QList<DownloadRecord> records, QStringList flushPaths, Callback done = {});
    // The list as a start read it from path, when disk says changes may be
    // appended to it as it stands: it counts as handed over whole, and
    // nothing is rewritten (a missing journal is started).
    void Adopt(QString path, QList<DownloadRecord> records, ListOnDisk disk);
    // Changes to the list handed over last; the first hand-over must be whole.
    void EnqueueChanges(QList<ListChange> changes, QStringList flushPaths, Callback done = {});

    // Blocks until every hand-over is written and no rewrite is under way,
    // or the time is up; true when the writer is idle.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // Journal bytes below which the list is never rewritten whole for the
    // journal's sake; above it, when the journal passes FoldRatio times the
    // list. A rewrite costs the whole list, so the larger the ratio the less
    // each change pays for it; a start after a crash replays at most that
    // much more than the list (a clean shut-down writes the list whole).
    static constexpr qint64 MinJournalBytes = 64 * 1024;
    static constexpr qint64 FoldRatio = 2;

private:
    struct Job {
        QString Path;
        std::optional<QList<DownloadRecord>> Whole;
        // With Whole: the records are what the files hold already.
        std::optional<ListOnDisk> Adopted;
        QList<ListChange> Changes;
        QStringList FlushPaths;
        Callback Done;
    };
    // A rewrite under way: the image it took, and what it left on disk.
    struct Fold {
        QString Path;
        ListImage Image;
        qint64 Bytes = 0;
        QByteArray Header;
        std::exception_ptr Failure;
        // Set by the rewriting thread under m_lock when it is done.
        bool Ready = false;
        // A whole list came after it: what it wrote is out of date.
        bool Stale = false;
        std::jthread Thread;
    };
    void Add(Job job);
    void Loop(std::stop_token stop);
    // Writer thread: one batch of everything handed over at that moment.
    // spent learns the changes applied, each holding the record it replaced.
    std::exception_ptr WriteBatch(std::deque<Job>& jobs, QList<ListChange>& spent);
    void WriteWhole();
    // The encoded entries of a batch of changes.
    void Append(const QByteArray& entries);
    // Writer thread: hands the image to a new rewriting thread.
    void StartFold();
    // Rewriting thread.
    void RunFold(Fold& fold);
    // Writer thread, once the rewrite is ready: switches the files over.
    void FinishFold();
    // Writer thread: the image back from a rewrite, which is dropped.
    void TakeBackImage();
    // Writer thread: ends the rewrite's bookkeeping.
    void EndFold();

    const FlushStep m_flush;
    const FoldHook m_foldHook;
    std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::deque<Job> m_jobs;
    // Written hand-overs and the records they replaced, freed by the next Add.
    std::deque<Job> m_spentJobs;
    QList<ListChange> m_spentChanges;
    bool m_writing = false;
    bool m_folding = false;

    // The writer thread's own state.
    QString m_path;
    // Empty while a rewrite holds it (and is not stale).
    std::optional<ListImage> m_image;
    std::unique_ptr<Fold> m_fold;
    // While a rewrite holds the image: the changes applied since, and the
    // journal's bytes appended since it was taken.
    QList<ListChange> m_sinceFold;
    QByteArray m_tail;
    qint64 m_listBytes = 0;
    qint64 m_journalBytes = 0;
    // The files on disk lag behind the image in a way the journal cannot
    // mend (a failed write): the next write is whole.
    bool m_needWhole = true;
    // Part files whose flush failed; retried before the next write.
    QStringList m_unflushed;

    std::jthread m_thread;
};

} // namespace Tarnfetch::Core
