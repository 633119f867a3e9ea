#pragma once

// Inside the torrent service: the engine's alerts as the UI thread receives
// them, and one-shot waits that an alert (or a time bound) ends.

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <QThreadPool>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Tarnfetch::Core::TorrentEngine {

enum class EventKind {
    Added,
    Paused,
    Resumed,
    Removed,
    ResumeSaved,
    Metadata,
    Moved,
    Checked,
    Error,
    FileError,
    Finished,
    FilePriorities,
    Statuses,
    Listening,
    CacheFlushed,  // every disk job of the torrent queued before it has ended
    FetchEnded,  // ours: a metadata fetch let go of its info-hash
};

// One alert, copied out of the engine's alert queue.
struct Event {
    EventKind Kind = EventKind::Added;
    QString Key;  // info-hash key of the torrent, upper-case hexadecimal
    lt::torrent_handle Handle;
    bool Failed = false;
    QString Message;
    int Code = 0;  // the system error number of a file error, when it is one
    std::shared_ptr<const lt::torrent_info> Info;
    std::vector<lt::torrent_status> Statuses;
    QString Path;
    // The file priorities the engine holds at the time of the alert (added, metadata, priorities).
    std::vector<lt::download_priority_t> Priorities;
};

// A wait for one event on the UI thread.
class Waiter {
public:
    bool Done() const { return m_done; }
    // Ends the wait; later calls do nothing.
    void Fire(Event event);
    void Fail(std::exception_ptr error);
    void Suspend(std::coroutine_handle<> h);
    Event Take();

private:
    void Wake();
    bool m_done = false;
    Event m_event;
    std::exception_ptr m_error;
    std::coroutine_handle<> m_waiting;
};

struct WaitAwaiter {
    std::shared_ptr<Waiter> W;
    bool await_ready() const { return W->Done(); }
    void await_suspend(std::coroutine_handle<> h) { W->Suspend(h); }
    Event await_resume() { return W->Take(); }
};

// Registers a wait for the next event of this kind and key. A bound fails the
// wait with a time-out; std::nullopt waits without one.
std::shared_ptr<Waiter> Expect(EventKind kind, const QString& key,
                               std::optional<std::chrono::milliseconds> bound);
inline WaitAwaiter Wait(std::shared_ptr<Waiter> w) { return WaitAwaiter{std::move(w)}; }

// Runs work on the thread pool; its value or failure comes back to the
// awaiting thread. Engine queries that wait on the network thread go here.
template <typename T>
QCoro::Task<T> OffThread(std::function<T()> work)
{
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) work();
            else promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        work = nullptr;  // what the work holds ends here, off the UI thread
        promise->finish();
    });
    if constexpr (std::is_void_v<T>) co_await future;
    else co_return co_await future;
}

// How long an awaited engine call may take (a storage move has no bound).
extern std::chrono::milliseconds CallBound;

} // namespace Tarnfetch::Core::TorrentEngine
