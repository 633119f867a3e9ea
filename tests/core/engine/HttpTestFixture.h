#pragma once

#include "core/engine/HttpClient.h"
#include "core/engine/HttpDownloader.h"
#include "core/model/Errors.h"

#include <array>
#include "support/FaultHttpServer.h"
#include "support/TempHome.h"

namespace Tarnfetch::Testing {

// Short retry waits, so that no test waits for long. The read and connect
// time-outs keep their normal values: on a busy machine a short one fires
// on a healthy connection. A test about a time-out shortens it for itself.
class HttpEngineTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        using Core::HttpDownloader;
        m_saved = {HttpDownloader::ReadTimeoutMs.load(), HttpDownloader::RetryDelayUnitMs.load(),
                   HttpDownloader::RateLimitRecheckDelayMs.load(), Core::HttpClient::ConnectTimeoutMs.load()};
        HttpDownloader::RetryDelayUnitMs = 1;
        HttpDownloader::RateLimitRecheckDelayMs = 10;
    }
    void TearDown() override
    {
        Core::HttpDownloader::ReadTimeoutMs = m_saved[0];
        Core::HttpDownloader::RetryDelayUnitMs = m_saved[1];
        Core::HttpDownloader::RateLimitRecheckDelayMs = m_saved[2];
        Core::HttpClient::ConnectTimeoutMs = m_saved[3];
    }

private:
    std::array<qint64, 4> m_saved{};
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
