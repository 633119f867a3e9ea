#pragma once

// An X server of the test's own (Xvfb) on a display it picks itself, for the
// tests that run the real program on a real display.

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace Tarnfetch::Testing {

class VirtualDisplay {
public:
    VirtualDisplay() = default;
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay() { Stop(); }

    static bool Installed() { return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty(); }

    // Starts the server and returns once it has answered an X client; false
    // when it did not. Name is then ":N".
    //
    // "-noreset": by default an X server resets when its last client leaves,
    // and the reset drops every client still in its connection handshake. A
    // short-lived client of a test (xwininfo, xdotool) leaving just as the
    // program connects would then make the program fail to open the display.
    bool Start(const QString& screen = QStringLiteral("1280x800x24"))
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStandardPaths::findExecutable(QStringLiteral("Xvfb")),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                         screen, QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        // The number comes once the server listens, ended by a newline; under load it may come in pieces.
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(60000)) return false;
        const QByteArray number = m_process.readLine().trimmed();
        bool ok = false;
        number.toInt(&ok);
        if (!ok) return false;
        Name = u':' + QString::fromLatin1(number);
        return Answers(number);
    }

    void Stop()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    QString Name;

private:
    // Opens a connection as any X client does (the abstract socket first, then
    // the socket file) and reads the server's answer to the handshake.
    static bool Answers(const QByteArray& number)
    {
        const QByteArray path = "/tmp/.X11-unix/X" + number;
        for (const bool abstract : {true, false}) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::size_t offset = abstract ? 1 : 0;
            std::memcpy(addr.sun_path + offset, path.constData(), std::size_t(path.size()));
            const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + std::size_t(path.size()));
            bool accepted = false;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) {
                // Little-endian, protocol 11.0, no authorization.
                const char prefix[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                pollfd p{fd, POLLIN, 0};
                char status = 0;
                accepted = ::write(fd, prefix, sizeof prefix) == ssize_t(sizeof prefix) && ::poll(&p, 1, 60000) == 1 &&
                           ::read(fd, &status, 1) == 1 && status == 1;
            }
            ::close(fd);
            if (accepted) return true;
        }
        return false;
    }

    QProcess m_process;
};

} // namespace Tarnfetch::Testing
