#pragma once

// A raw HTTP client for the web interface tests: one request per connection,
// the whole answer back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRandomGenerator>

#include <cstdio>
#include <optional>
#include <string>

namespace Tarnfetch::Core {

// A listening or bound loopback socket, closed on destruction.
class Socket {
public:
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return m_fd; }

    bool Bind(const char* address, int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        return ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool Listen() { return ::listen(m_fd, 4) == 0; }
    int LocalPort() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

private:
    int m_fd;
};

// A port that was free a moment ago. It lies below the kernel's ephemeral
// range, so the connections and listeners of tests running beside this one
// cannot take it in the meantime.
inline int FreePort()
{
    int low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    if (low > 12000) {
        for (int tries = 0; tries < 100; ++tries) {
            const int port = 10000 + int(QRandomGenerator::global()->bounded(low - 10000));
            Socket a, b;  // the tests use both loopback addresses
            if (a.Bind("127.0.0.1", port) && b.Bind("127.0.0.2", port)) return port;
        }
    }
    Socket s;
    EXPECT_TRUE(s.Bind("127.0.0.1", 0));
    return s.LocalPort();
}

// One request over a fresh connection; the whole answer, or nothing when
// the connection is refused.
inline std::optional<std::string> Exchange(const char* address, int port, const std::string& request)
{
    Socket s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    timeval tv{10, 0};
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(s.Fd(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(s.Fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
}

} // namespace Tarnfetch::Core
