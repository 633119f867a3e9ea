#pragma once

// The launch socket: one JSON array of link requests per connection, ended
// by the client closing. Only the lock holder listens; both ends check that
// the other is the same user.

#include "core/model/Records.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

namespace Tarnfetch {

struct LaunchLimits {
    // A connection that brings no byte for this long is dropped.
    std::chrono::milliseconds Idle{10000};
    // A message larger than this is dropped.
    qint64 MaxBytes = qint64(64) << 20;
    // The pause before the listener tries again after a failure.
    std::chrono::milliseconds RetryPause{1000};
};

// Serves the launch socket at a path, one connection at a time, on a
// thread of its own until destroyed. The callback runs on that thread.
class LaunchListener {
public:
    using Callback = std::function<void(QList<Core::LinkRequest>)>;

    LaunchListener(QString socketPath, Callback callback, LaunchLimits limits = {});
    ~LaunchListener();
    LaunchListener(const LaunchListener&) = delete;
    LaunchListener& operator=(const LaunchListener&) = delete;

    // The list a message carries: UTF-8, or UTF-16/32 with a byte-order
    // mark; anything that is no list of link requests gives an empty list.
    static QList<Core::LinkRequest> ParseMessage(const QByteArray& message);

    // True once the socket accepts connections.
    bool WaitUntilListening(std::chrono::milliseconds timeout);

private:
    void Run(std::stop_token stop);
    void SetListening(bool on);

    QString m_path;
    Callback m_callback;
    LaunchLimits m_limits;
    int m_wakeFd;
    std::mutex m_stateLock;
    std::condition_variable m_stateChanged;
    bool m_listening = false;
    std::jthread m_thread;
};

class LaunchPipe {
public:
    // One client attempt: connect within the time-out, check that the
    // listener is this user's, write everything and close.
    static bool Send(const QString& socketPath, const QByteArray& payload, std::chrono::milliseconds connectTimeout);
};

} // namespace Tarnfetch
