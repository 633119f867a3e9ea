#pragma once

// A throwaway HTTPS update server for one test: the updater is pointed at
// its "/update.json" and trusts its authority; the source and the program's
// path are put back afterwards. (For test programs that link the updater.)

#include "host/Updater.h"
#include "platform/Executable.h"
#include "support/FaultHttpServer.h"
#include "support/TestAuthority.h"

namespace Tarnfetch::Testing {

class UpdateServer {
public:
    UpdateServer() { Updater::SetSource(UpdateSource{Server.Url(QStringLiteral("/update.json")), Authority.CaFile()}); }
    ~UpdateServer()
    {
        Updater::SetSource(std::nullopt);
        Platform::Executable::SetPathForTesting(m_savedExe);
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    TestAuthority Authority;
    FaultHttpServer Server{"127.0.0.1", &Authority};

private:
    const QString m_savedExe = Platform::Executable::Path();
};

} // namespace Tarnfetch::Testing
