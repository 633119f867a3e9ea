#pragma once

// Inside the torrent service: the engine's alerts as the UI thread receives
// them, one-shot waits that an alert (or a time bound) ends, and engine calls
// run off the UI thread.

#include "core/engine/WorkerRegistry.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace Tarnfetch::Core::TorrentEngine {

enum class EventKind {
    Added,
    Paused,
    Resumed,
    Removed,
    ResumeSaved,
    ResumeData,  // ours: resume data was generated (a ResumeSaved that carries it)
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
    Conflict,  // two torrents are one (Key and Path name them); the engine stopped both
    FetchEnded,  // ours: a metadata fetch let go of its info-hash
    Abandoned,  // ours: a torrent whose add was given up on has left the engine
};

// One alert, copied out of the engine's alert queue.
struct Event {
    EventKind Kind = EventKind::Added;
    QString Key;  // info-hash key of the torrent, upper-case hexadecimal
    lt::torrent_handle Handle;
    bool Failed = false;
    // An add the engine refused as a torrent it holds already.
    bool Duplicate = false;
    QString Message;
    int Code = 0;  // the system error number of a file error, when it is one
    // An error the engine raised because a piece's v1 and v2 hashes disagreed.
    bool InconsistentHashes = false;
    std::shared_ptr<const lt::torrent_info> Info;
    std::vector<lt::torrent_status> Statuses;
    QString Path;
    // The file priorities the engine holds at the time of the alert (added, metadata, priorities).
    std::vector<lt::download_priority_t> Priorities;
    // The resume data itself, when the engine generated it.
    std::shared_ptr<const lt::add_torrent_params> Resume;
};

// A wait for one event on the UI thread.
class Waiter {
public:
    // parked counts the coroutines suspended on a wait or queued to resume from one.
    explicit Waiter(std::shared_ptr<int> parked) : m_parked(std::move(parked)) {}
    bool Done() const { return m_done; }
    // Ends the wait; later calls do nothing.
    void Fire(Event event);
    void Fail(std::exception_ptr error);
    void Suspend(std::coroutine_handle<> h);
    Event Take();

private:
    void Wake();
    std::shared_ptr<int> m_parked;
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

inline WaitAwaiter Wait(std::shared_ptr<Waiter> w) { return WaitAwaiter{std::move(w)}; }

// Runs work on a thread of the worker registry; its value or failure comes
// back to the awaiting UI thread. Engine queries that wait on the network
// thread go here. What the work holds is released off the UI thread.
template <typename T>
QCoro::Task<T> OffThread(std::function<T()> work)
{
    auto result = std::make_shared<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>>();
    std::function<void()> body = [result, work = std::move(work)]() mutable {
        auto job = std::move(work);
        if constexpr (std::is_void_v<T>) {
            job();
            result->emplace(true);
        } else {
            result->emplace(job());
        }
    };
    const OffThreadOutcome outcome = co_await RunOffUiThread(std::move(body));
    if (outcome.Failure) std::rethrow_exception(outcome.Failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(**result);
}

} // namespace Tarnfetch::Core::TorrentEngine
