#pragma once

#include "core/model/Records.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace Tarnfetch::Core {

// Writes the download list off the UI thread. The UI thread hands over a
// snapshot taken under the items' locks; the writer first flushes to disk
// the part files whose progress the snapshot records, so a saved Done never
// counts bytes a power loss could take back, and then replaces the file.
// A snapshot that arrives while an older one waits replaces it; both
// callers hear the outcome of the newer write.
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

    void Enqueue(QString path, QList<DownloadRecord> records, QStringList flushPaths, Callback done = {});

    // Blocks until every snapshot handed over is written, or the time is up;
    // true when the writer is idle.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // Serialises and writes one list as the writer does; throws.
    void Write(const QString& path, const QList<DownloadRecord>& records, const QStringList& flushPaths) const;

private:
    struct Job {
        QString Path;
        QList<DownloadRecord> Records;
        QStringList FlushPaths;
        std::vector<Callback> Done;
    };
    void Loop(std::stop_token stop);

    const FlushStep m_flush;
    std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::optional<Job> m_pending;
    bool m_writing = false;
    std::jthread m_thread;
};

} // namespace Tarnfetch::Core
