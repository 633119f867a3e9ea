// The manager with the real HTTP engine against a server in this process.

#include "ManagerTestKit.h"

#include "core/engine/http/HttpDownloader.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"
#include "support/FaultHttpServer.h"

#include <QFileInfo>
#include <gtest/gtest.h>

namespace Tarnfetch::Testing {
namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

class DownloadHttpConcurrency : public ManagerTest {};

TEST_F(DownloadHttpConcurrency, SegmentedDownloadCompletesWithItsContentAndIsSavedSo)
{
    const QByteArray body = PatternBytes(3 * 1024 * 1024 + 17, 3);
    FaultHttpServer server;
    server.Route("/data/file.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ETag = "\"e1\"";
        ServeBytes(r, c, body, o);
    });
    Settings.SmartConnections = false;
    Settings.Connections = 3;
    auto& m = Make(true);
    int completed = 0;
    QObject::connect(&m, &DownloadManager::ItemCompleted, [&] { ++completed; });
    const auto item = Add(server.Url(S("/data/file.bin")));
    ASSERT_TRUE(WaitUntil([&] { return !item->Running.load(); }));
    EXPECT_EQ(item->Status(), DownloadStatus::Completed) << item->Record.Error.value_or(QString()).toStdString();
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(Sha256OfFile(Downloads + S("/file.bin")), Sha256Of(body));
    EXPECT_FALSE(FileNames::IsReserved(Downloads, S("file.bin")));
    const auto saved = Saved();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].Status, DownloadStatus::Completed);
    EXPECT_EQ(saved[0].FileName, S("file.bin"));
    EXPECT_EQ(saved[0].Downloaded, body.size());
    EXPECT_FALSE(saved[0].Segments.has_value());
    EXPECT_GE(server.RequestsTo("/data/file.bin").size(), 3);
}

TEST_F(DownloadHttpConcurrency, ServerRateLimitPausesWithItsDelay)
{
    FaultHttpServer server;
    server.Route("/busy", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(429, "Too Many Requests", {{"Retry-After", "30"}, {"Content-Length", "0"}});
    });
    Options.Timeouts.RateLimitRecheck = std::chrono::milliseconds(20);
    auto& m = Make(true);
    int limited = 0;
    QObject::connect(&m, &DownloadManager::RateLimitExceeded, [&] { ++limited; });
    const auto item = Add(server.Url(S("/busy")));
    ASSERT_TRUE(WaitUntil([&] { return !item->Running.load(); }));
    EXPECT_EQ(item->Status(), DownloadStatus::Paused);
    EXPECT_EQ(item->Record.Error, L::F(S("Server rate limit (HTTP 429). Retry after {0}s."), 30));
    EXPECT_EQ(limited, 1);
}

} // namespace
} // namespace Tarnfetch::Testing
