/*
 * Receives link lists from other processes over a Unix socket and sends them to it. The listener
 * runs one thread: it opens the socket, accepts a connection, reads it to its end, parses it and
 * runs the callback before it accepts the next. The eventfd m_wakeFd goes into each wait of that
 * thread, so one write from the destructor ends whichever it is in.
 */
#include "host/LaunchPipe.h"

#include "core/model/Errors.h"
#include "core/model/JsonContext.h"
#include "platform/UnixSocket.h"

#include <QStringDecoder>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Tarnfetch {

using namespace Core;
using Platform::FileDescriptor;

LaunchListener::LaunchListener(QString socketPath, Callback callback, LaunchLimits limits)
    : m_path(std::move(socketPath)), m_callback(std::move(callback)), m_limits(limits),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Started in the body, not the initializer list, so that every member Run uses is built by
    // then.
    m_thread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

LaunchListener::~LaunchListener()
{
    // The stop is set before the wake, so the woken loop finds it. The join comes before the close
    // because Run waits on the descriptor until it ends.
    m_thread.request_stop();
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_wakeFd);
}

bool LaunchListener::WaitUntilListening(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_stateLock);
    // The predicate lets a listener that is already up return at once, and keeps a spurious wake
    // from counting.
    return m_stateChanged.wait_for(lock, timeout, [&] { return m_listening; });
}

void LaunchListener::SetListening(bool on)
{
    std::lock_guard lock(m_stateLock);
    m_listening = on;
    m_stateChanged.notify_all();
}

QList<LinkRequest> LaunchListener::ParseMessage(const QByteArray& message)
{
    QByteArray utf8 = message;
    // Without a byte-order mark there is no encoding and the bytes pass as they are. FF FE 5B 00
    // 5D 00 is UTF-16 for "[]" and becomes 5B 5D.
    const auto encoding = QStringConverter::encodingForData(message);
    if (encoding && *encoding != QStringConverter::Utf8) {
        QStringDecoder decode(*encoding, QStringDecoder::Flag::ConvertInvalidToNull);
        utf8 = QString(decode(message)).toUtf8();
    }
    try {
        return JsonContext::DeserializeLinkRequests(utf8).value_or(QList<LinkRequest>{});
    } catch (const JsonError&) {
        return {};
    }
}

void LaunchListener::Run(std::stop_token stop)
{
    const uid_t self = ::getuid();
    auto pause = [&] {
        // A sleep that the destructor can cut short.
        pollfd p{m_wakeFd, POLLIN, 0};
        ::poll(&p, 1, int(m_limits.RetryPause.count()));
    };
    while (!stop.stop_requested()) {
        FileDescriptor server;
        try {
            server = Platform::ListenUnix(m_path);
        } catch (const std::system_error&) {
            pause();
            continue;
        }
        SetListening(true);
        while (!stop.stop_requested()) {
            FileDescriptor client = Platform::AcceptUnix(server.Get(), m_wakeFd);
            // Both a stop and a failed accept end up here; the outer loop's condition tells them
            // apart, and after a failure the socket is made anew.
            if (!client.Valid()) break;
            // Another user's process never gets its links in.
            if (Platform::PeerUid(client.Get()) != self) continue;
            QByteArray message;
            const auto end = Platform::ReadToEnd(client.Get(), message, m_limits.Idle, m_limits.MaxBytes, m_wakeFd);
            client.Reset();
            if (end == Platform::ReadEnd::Stopped) return;
            if (end != Platform::ReadEnd::Complete) continue;
            try {
                m_callback(ParseMessage(message));
            } catch (...) {
                // The sender has gone and cannot be answered; a pause keeps a flood of bad messages from spinning.
                pause();
            }
        }
        SetListening(false);
        if (!stop.stop_requested()) pause();
    }
}

bool LaunchPipe::Send(const QString& socketPath, const QByteArray& payload, std::chrono::milliseconds connectTimeout)
{
    FileDescriptor fd = Platform::ConnectUnix(socketPath, connectTimeout);
    if (!fd.Valid()) return false;
    // A socket of this name that someone else made gets nothing.
    if (Platform::PeerUid(fd.Get()) != ::getuid()) return false;
    return Platform::WriteAll(fd.Get(), payload, std::chrono::seconds(10));
}

} // namespace Tarnfetch
