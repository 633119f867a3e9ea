#pragma once

// Run threads of HTTP and media downloads. The runs belong to one
// process-wide registry rather than to their items, so a run that ignores
// its cancellation can outlive the item that started it; the item keeps a
// WorkerHandle that the UI thread awaits with a bound. A run's thread goes on
// to later runs (ReusedThreads), so a queue of downloads does not create a
// thread for each.

#include <QObject>
#include <QCoro/QCoroTask>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

namespace Tarnfetch::Core {

// The completion handle of one run. Lives on the UI thread; the run's
// thread reports its end through Finish, which takes effect there.
class WorkerHandle : public QObject {
    Q_OBJECT
public:
    WorkerHandle() = default;

    // UI thread: the run has ended and its end has reached this thread.
    bool IsFinished() const { return m_finished; }
    // The run's failure, empty after success; meaningful once finished.
    std::exception_ptr Failure() const { return m_failure; }
    // Any thread: the run has returned.
    bool HasReturned() const { return m_returned.load(std::memory_order_acquire); }

    // Records the outcome (run thread) and posts the end to the UI thread,
    // where after runs right after the handle is marked finished.
    static void Finish(const std::shared_ptr<WorkerHandle>& handle, std::exception_ptr failure,
                       std::function<void()> after);

signals:
    void Finished();

private:
    void MarkFinished();

    bool m_finished = false;
    std::exception_ptr m_failure;
    std::exception_ptr m_pendingFailure;  // written before m_returned
    std::atomic<bool> m_returned{false};
};

// Awaits the end of one run on the UI thread; false when bound passed first.
// A negative bound waits as long as it takes.
QCoro::Task<bool> WaitForWorker(std::shared_ptr<WorkerHandle> handle, std::chrono::milliseconds bound);

// What work done off the UI thread ended with: its failure, empty after success.
struct OffThreadOutcome {
    std::exception_ptr Failure;
};

// Runs work on a registry thread of its own and awaits it on the UI thread.
// For file work too long for the UI thread. (The failure is handed back
// rather than thrown, so callers need no co_await inside a try block.)
QCoro::Task<OffThreadOutcome> RunOffUiThread(std::function<void()> work);

class WorkerRegistry {
public:
    static WorkerRegistry& Instance();

    // Starts body on a thread of its own for as long as it runs. Whatever way it ends, its outcome
    // goes to handle through WorkerHandle::Finish, followed by after.
    void Launch(std::shared_ptr<WorkerHandle> handle, std::function<void()> body, std::function<void()> after);

    // Threads that have not returned yet.
    int RunningCount() const;

private:
    WorkerRegistry() = default;
    // One run until it has returned.
    struct Entry {
        std::atomic<bool> Done{false};
    };
    void ReapLocked();

    mutable std::mutex m_lock;
    std::list<Entry> m_entries;
};

} // namespace Tarnfetch::Core
