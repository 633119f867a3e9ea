// Fuzz target: the native-messaging frame reader and the request handler, on
// whatever bytes a browser could write to the host's stdin.
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "host/BrowserBridge.h"

#include <QDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

using namespace Tarnfetch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        // getSettings reads the settings; keep them away from the real ones.
        Core::AppPaths::SetDataDirOverride(QDir::tempPath() + QStringLiteral("/tarnfetch-fuzz-data"));
        return true;
    }();
    (void)once;
    const int fd = ::memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) != ssize_t(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return 0;
    }
    const auto deliver = [](const QList<Core::LinkRequest>& links) {
        for (const auto& link : links)
            if (!link.Url || link.Url->isEmpty()) std::abort();
        return true;
    };
    while (const auto message = BrowserBridge::ReadMessage(fd)) {
        try {
            const QString reply = BrowserBridge::Handle(*message, deliver);
            if (!reply.startsWith(QLatin1StringView("{\"ok\":"))) std::abort();
        } catch (const Core::Error&) {
        }
    }
    ::close(fd);
    return 0;
}
