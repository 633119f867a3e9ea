#include "host/LaunchPipe.h"

#include "core/model/Errors.h"
#include "core/model/JsonContext.h"
#include "platform/UnixSocket.h"

#include <QStringDecoder>
#include <algorithm>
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
    m_thread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

LaunchListener::~LaunchListener()
{
    m_thread.request_stop();
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    // Every reader sees the wake-up and ends; the callback of one may still finish first.
    {
        std::unique_lock lock(m_readersLock);
        m_readersChanged.wait(lock, [&] {
            return std::all_of(m_readers.begin(), m_readers.end(), [](const Reader& r) { return r.Done; });
        });
        ReapReaders();
    }
    ::close(m_wakeFd);
}

bool LaunchListener::WaitUntilListening(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_stateLock);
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

void LaunchListener::ReapReaders()
{
    for (auto it = m_readers.begin(); it != m_readers.end();) {
        if (!it->Done) {
            ++it;
            continue;
        }
        if (it->Thread.joinable()) it->Thread.join();
        it = m_readers.erase(it);
    }
}

void LaunchListener::Serve(FileDescriptor client)
{
    QByteArray message;
    const auto end =
        Platform::ReadToEnd(client.Get(), message, m_limits.Idle, m_limits.MaxBytes, m_wakeFd, m_limits.Whole);
    client.Reset();
    if (end != Platform::ReadEnd::Complete) return;
    QList<LinkRequest> links = ParseMessage(message);
    std::lock_guard deliver(m_deliverLock);
    try {
        m_callback(std::move(links));
    } catch (...) {
        // The sender has gone and cannot be answered: the list is lost, the listener goes on.
    }
}

void LaunchListener::Run(std::stop_token stop)
{
    const uid_t self = ::getuid();
    auto pause = [&] {
        pollfd p{m_wakeFd, POLLIN, 0};
        ::poll(&p, 1, int(m_limits.RetryPause.count()));
    };
    std::stop_callback wakeReaders(stop, [this] {
        std::lock_guard lock(m_readersLock);
        m_readersChanged.notify_all();
    });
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
            {
                // A free reader first; the ones in use end within the whole-message bound.
                std::unique_lock lock(m_readersLock);
                m_readersChanged.wait(lock, [&] {
                    ReapReaders();
                    return stop.stop_requested() || int(m_readers.size()) < std::max(1, m_limits.MaxClients);
                });
            }
            if (stop.stop_requested()) break;
            FileDescriptor client = Platform::AcceptUnix(server.Get(), m_wakeFd);
            if (!client.Valid()) break;
            // Another user's process never gets its links in.
            if (Platform::PeerUid(client.Get()) != self) continue;
            std::lock_guard lock(m_readersLock);
            Reader& reader = m_readers.emplace_back();
            reader.Thread = std::jthread([this, &reader, fd = client.Release()] {
                Serve(FileDescriptor(fd));
                std::lock_guard done(m_readersLock);
                reader.Done = true;
                m_readersChanged.notify_all();
            });
        }
        SetListening(false);
        if (!stop.stop_requested()) pause();
    }
}

LaunchPipe::SendResult LaunchPipe::TrySend(const QString& socketPath, const QByteArray& payload,
                                           std::chrono::milliseconds connectTimeout)
{
    FileDescriptor fd = Platform::ConnectUnix(socketPath, connectTimeout);
    if (!fd.Valid()) return SendResult::NoListener;
    // A socket of this name that someone else made gets nothing.
    if (Platform::PeerUid(fd.Get()) != ::getuid()) return SendResult::Failed;
    return Platform::WriteAll(fd.Get(), payload, std::chrono::seconds(10)) ? SendResult::Sent : SendResult::Failed;
}

} // namespace Tarnfetch
