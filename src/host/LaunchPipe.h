#pragma once

// The launch socket: one JSON array of link requests per connection, ended
// by the client closing. Only the lock holder listens; both ends check that
// the other is the same user.

#include "core/model/Records.h"
#include "platform/UnixSocket.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace Tarnfetch {

struct LaunchLimits {
    // A connection that brings no byte for this long is dropped.
    std::chrono::milliseconds Idle{10000};
    // A message not complete this long after its connection was taken is dropped.
    std::chrono::milliseconds Whole{10000};
    // Connections read at once; later ones wait in the socket's queue.
    int MaxClients = 8;
    // A message larger than this is dropped.
    qint64 MaxBytes = qint64(64) << 20;
    // The pause before the listener tries again after a failure.
    std::chrono::milliseconds RetryPause{1000};
};

// Serves the launch socket at a path on a thread of its own until destroyed.
// Up to MaxClients connections are read at once, each on a thread of its own,
// so a slow client holds up nobody else; the callback runs on those threads,
// one list at a time.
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
    struct Reader {
        std::jthread Thread;
        bool Done = false;
    };

    void Run(std::stop_token stop);
    void SetListening(bool on);
    // Reads one client's message and hands it on.
    void Serve(Platform::FileDescriptor client);
    // Joins the readers that have ended; m_readersLock held.
    void ReapReaders();

    QString m_path;
    Callback m_callback;
    LaunchLimits m_limits;
    int m_wakeFd;
    std::mutex m_stateLock;
    std::condition_variable m_stateChanged;
    bool m_listening = false;
    std::mutex m_readersLock;
    std::condition_variable m_readersChanged;
    std::list<Reader> m_readers;
    // One list at a time reaches the callback.
    std::mutex m_deliverLock;
    std::jthread m_thread;
};

class LaunchPipe {
public:
    enum class SendResult {
        Sent,
        // Nothing listens (yet): worth trying again.
        NoListener,
        // Someone else's socket, or the write failed.
        Failed
    };
    // One client attempt: connect within the time-out, check that the
    // listener is this user's, write everything and close.
    static SendResult TrySend(const QString& socketPath, const QByteArray& payload,
                              std::chrono::milliseconds connectTimeout);
    static bool Send(const QString& socketPath, const QByteArray& payload, std::chrono::milliseconds connectTimeout)
    {
        return TrySend(socketPath, payload, connectTimeout) == SendResult::Sent;
    }
};

} // namespace Tarnfetch
