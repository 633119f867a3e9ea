// Feeds arbitrary request bodies, content types, cookies and Host and Origin
// headers to the web interface's routes that need no session: sign-in,
// sign-out and the page. Every request gets an answer and nothing crashes.
#include "core/model/DateTime.h"
#include "core/web/WebUiRoutes.h"

#include <cstdint>
#include <cstdlib>

using namespace Tarnfetch::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto access = [] {
        auto a = std::make_shared<WebUiAccess>([] { return DateTime::FromUnixMilliseconds(1'700'000'000'000); });
        a->Update({QStringLiteral("admin"), QString(64, u'A'), QStringLiteral("QOR_PANEK_T4:"), true});
        return a;
    }();
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    // Fields split at NUL bytes: content type, cookie, host, origin, then the body.
    const QList<QByteArray> parts = input.split('\0');
    const auto part = [&](int i) { return i < parts.size() ? parts[i] : QByteArray(); };
    WebUiRequest request;
    request.Method = "POST";
    request.ContentType = part(0);
    request.Cookie = part(1);
    access->HostAllowed(part(2));
    WebUiAccess::OriginAllowed(part(3), part(3), part(2));
    request.Body = parts.size() > 4 ? part(4) : input;
    request.RemoteAddress = QStringLiteral("127.0.0.1");
    WebUiContext context;
    context.Access = access;
    for (const char* path : {"/api/auth/login", "/api/auth/logout", "/api/status"}) {
        request.Path = path;
        const WebUiReply reply = HandleWebUiRequest(request, context);
        if (reply.Status < 200 || reply.Status > 599) std::abort();
    }
    return 0;
}
