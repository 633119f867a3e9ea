#pragma once

#include "core/engine/EngineContext.h"
#include "core/engine/http/HttpClient.h"
#include "core/engine/http/HttpDownloader.h"
#include "core/model/Errors.h"

#include "support/FaultHttpServer.h"
#include "support/TempHome.h"

namespace Tarnfetch::Testing {

// Short retry waits, so that no test waits for long. The read and connect
// time-outs keep their normal values: on a busy machine a short one fires
// on a healthy connection. A test about a time-out shortens it for itself.
inline Core::HttpTimeouts ShortTimeouts()
{
    using std::chrono::milliseconds;
    Core::HttpTimeouts t;
    t.RetryDelayUnit = milliseconds(1);
    t.RateLimitRecheck = milliseconds(10);
    return t;
}

// An engine context of its own with short retry waits.
inline std::shared_ptr<Core::EngineContext> MakeShortEngine()
{
    Core::EngineOptions options;
    options.Timeouts = ShortTimeouts();
    return Core::EngineContext::Make(std::move(options));
}

class HttpEngineTest : public TempHomeTest {
protected:
    std::shared_ptr<Core::EngineContext> Engine = MakeShortEngine();
    const Core::HttpClient& Client = Engine->Client;
};

// The message of the error a callable throws; empty when it does not throw.
template <typename F>
QString ThrownMessage(F&& f)
{
    try {
        f();
    } catch (const Core::Error& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace Tarnfetch::Testing
