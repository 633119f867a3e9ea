#pragma once

// Inside the torrent service: the engine's alerts as the UI thread receives
// them, and one-shot waits that an alert (or a time bound) ends.

#include <QString>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <coroutine>
#include <exception>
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
    Finished,
    FilePriorities,
    Statuses,
    Listening,
};

// One alert, copied out of the engine's alert queue.
struct Event {
    EventKind Kind = EventKind::Added;
    QString Key;  // info-hash key of the torrent, upper-case hexadecimal
    lt::torrent_handle Handle;
    bool Failed = false;
    QString Message;
    std::shared_ptr<const lt::torrent_info> Info;
    std::vector<lt::torrent_status> Statuses;
    QString Path;
};

// A wait for one event on the UI thread.
class Waiter {
public:
    bool Done() const { return m_done; }
    // Ends the wait; later calls do nothing.
    void Fire(Event event);
    void Fail(std::exception_ptr error);
    void Suspend(std::coroutine_handle<> h) { m_waiting = h; }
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

// How long an awaited engine call may take (a storage move has no bound).
extern std::chrono::milliseconds CallBound;

} // namespace Tarnfetch::Core::TorrentEngine
