/*
 * Writes a whole buffer by advancing past each partial write and retrying after signals; on
 * failure, part of the data may already be written.
 */
#include "platform/WriteFully.h"

#include <cerrno>
#include <unistd.h>

namespace Tarnfetch::Platform {

int WriteFully(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        size -= std::size_t(n);
    }
    return 0;
}

} // namespace Tarnfetch::Platform
