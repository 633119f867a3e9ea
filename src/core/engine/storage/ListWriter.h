#pragma once

#include "core/engine/storage/ListJournal.h"
#include "core/model/Records.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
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
// with one flush of the disk. Once the journal has grown past half the list,
// the writer rewrites the list whole from its own copy, so saving stays
// constant work per change, amortised.
class ListWriter {
public:
    // Called on the writer thread with the failure, or empty after success.
    using Callback = std::function<void(std::exception_ptr)>;
    // The step that makes one part file durable (fdatasync; a missing file
    // needs nothing). Tests put their own to watch the order; null: the system's.
    using FlushStep = void (*)(const QString& path);

    explicit ListWriter(FlushStep flush = nullptr);
    ~ListWriter();
    ListWriter(const ListWriter&) = delete;
    ListWriter& operator=(const ListWriter&) = delete;

    // The whole list, to be written at path.
    void Enqueue(QString path, QList<DownloadRecord> records, QStringList flushPaths, Callback done = {});
    // Changes to the list handed over last; the first hand-over must be whole.
    void EnqueueChanges(QList<ListChange> changes, QStringList flushPaths, Callback done = {});

    // Blocks until every hand-over is written, or the time is up; true when
    // the writer is idle.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // Journal bytes below which the list is never rewritten whole for the
    // journal's sake; above it, when the journal passes half the list.
    static constexpr qint64 MinJournalBytes = 64 * 1024;

private:
    struct Job {
        QString Path;
        std::optional<QList<DownloadRecord>> Whole;
        QList<ListChange> Changes;
        QStringList FlushPaths;
        Callback Done;
    };
    void Add(Job job);
    void Loop(std::stop_token stop);
    // Writer thread: one batch of everything handed over at that moment.
    std::exception_ptr WriteBatch(std::deque<Job>& jobs);
    void WriteWhole();
    void Append(const QList<ListChange>& changes);

    const FlushStep m_flush;
    std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::deque<Job> m_jobs;
    bool m_writing = false;

    // The writer thread's own state.
    QString m_path;
    std::optional<ListImage> m_image;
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
