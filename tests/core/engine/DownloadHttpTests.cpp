// The manager with the real HTTP engine against a server in this process.

#include "ManagerTestKit.h"

#include "core/engine/http/HttpDownloader.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"
#include "support/FaultHttpServer.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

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

// A server that keeps to RFC 9110 answers a range from 0 of an empty file
// with 416 and "bytes */0": that is the whole file, however many connections.
TEST_F(DownloadHttpConcurrency, AnEmptyFileOnAStrictServerCompletesEmpty)
{
    FaultHttpServer server;
    server.Route("/empty.dat", [](const RecordedRequest& r, FaultConnection& c) {
        if (!r.Header("Range")) {
            c.SendHead(200, "OK", {{"Content-Length", "0"}});
            return;
        }
        c.SendHead(416, "Range Not Satisfiable", {{"Content-Range", "bytes */0"}, {"Content-Type", "text/html"},
                                                  {"Content-Length", "23"}});
        c.Send("<h1>416 no range</h1>\r\n");
    });
    Settings.SmartConnections = false;
    auto& m = Make(true);
    for (const int connections : {1, 8}) {
        SCOPED_TRACE(connections);
        Settings.Connections = connections;
        const QString folder = Env.MakeDir(QStringLiteral("Downloads-%1").arg(connections));
        LinkRequest request;
        request.Url = server.Url(S("/empty.dat"));
        request.UseYtDlp = false;
        AddOptions options;
        options.Folder = folder;
        const auto item = BlockOn(m.AddAsync(request, options));
        ASSERT_TRUE(Ends(item));
        EXPECT_EQ(item->Status(), DownloadStatus::Completed) << item->Record.Error.value_or(QString()).toStdString();
        EXPECT_EQ(item->Record.FileName, S("empty.dat"));
        EXPECT_EQ(item->Record.TotalSize, 0);
        const QFileInfo file(folder + S("/empty.dat"));
        EXPECT_TRUE(file.isFile());
        EXPECT_EQ(file.size(), 0);
    }
}

// Asked for no coding, a server may code the body all the same: its bytes
// are kept as they came, under a name that says how they are coded.
TEST_F(DownloadHttpConcurrency, ABodyCodedAgainstTheRequestKeepsItsCodingInTheName)
{
    const QByteArray gzipped = QByteArray::fromHex(
        "1f8b08000000000002ffcb4cd149cccd2fcd2be132d43132e032d23136e5ca1c151b30310090bea18990010000");
    FaultHttpServer server;
    server.Route("/notes.txt", [&](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(200, "OK", {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"},
                               {"Content-Length", QByteArray::number(gzipped.size())}});
        c.Send(gzipped);
    });
    Make(true);
    struct Case {
        const char* name;
        QString fileName;  // given when the link was added
        QString saved;
    };
    for (const Case& c : {Case{"named by the server", {}, S("notes.txt.gz")},
                          Case{"named when added", S("report.csv"), S("report.csv.gz")}}) {
        SCOPED_TRACE(c.name);
        const auto item = Add(server.Url(S("/notes.txt")), true, c.fileName);
        ASSERT_TRUE(Ends(item));
        EXPECT_EQ(item->Status(), DownloadStatus::Completed) << item->Record.Error.value_or(QString()).toStdString();
        EXPECT_EQ(item->Record.FileName, c.saved);
        QFile file(Downloads + u'/' + c.saved);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), gzipped);
        EXPECT_FALSE(QFileInfo::exists(Downloads + S("/notes.txt")));
        if (!c.fileName.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(Downloads + u'/' + c.fileName));
        }
        EXPECT_FALSE(FileNames::IsReserved(Downloads, c.saved));
    }
    for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("Accept-Encoding").value_or(""), "identity");
}

class DownloadSpeedLimit : public ManagerTest {};

TEST_F(DownloadSpeedLimit, ASmallFileTakesAtLeastItsSizeOverTheLimit)
{
    // Only the lower bound is checked: a slow machine takes longer, never less.
    const QByteArray body = PatternBytes(6 * 1024, 5);
    FaultHttpServer server;
    server.Route("/small.bin", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    Settings.SpeedLimitKBps = 1;
    Make(true);
    const auto start = std::chrono::steady_clock::now();
    const auto item = Add(server.Url(S("/small.bin")));
    ASSERT_TRUE(Ends(item));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(item->Status(), DownloadStatus::Completed) << item->Record.Error.value_or(QString()).toStdString();
    EXPECT_EQ(Sha256OfFile(Downloads + S("/small.bin")), Sha256Of(body));
    EXPECT_GE(took, std::chrono::seconds(6));
}

TEST_F(DownloadSpeedLimit, APauseOrANewLimitEndsALongWaitAtOnce)
{
    // The line already owes 1,024 s at 4 KiB/s, so the download's body
    // waits behind that debt; what the user does must not wait for it.
    const QByteArray body = PatternBytes(64 * 1024, 6);
    FaultHttpServer server;
    for (const char* path : {"/f1.bin", "/f2.bin", "/f3.bin"})
        server.Route(path, [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    Settings.AltDownloadLimitKBps = 1024;
    auto& m = Make(true);
    struct Case {
        const char* name;
        std::function<void(const DownloadItemPtr&)> act;
        DownloadStatus ends;
    };
    const Case cases[] = {
        {"pause", [&](const DownloadItemPtr& item) { m.Pause(item); }, DownloadStatus::Paused},
        {"alternative limits on", [&](const DownloadItemPtr&) { m.ToggleAltSpeed(); }, DownloadStatus::Completed},
        {"limit lifted in the settings",
         [&](const DownloadItemPtr&) {
             Settings.SpeedLimitKBps = 0;
             BlockOn(m.ApplySettingsAsync());
         },
         DownloadStatus::Completed},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings.AltSpeedEnabled = false;
        Settings.SpeedLimitKBps = 4;
        BlockOn(m.ApplySettingsAsync());
        m.Engine().Limiter.Charge(4 * 1024 * 1024);
        const QString name = QStringLiteral("f%1.bin").arg(++n);
        const auto item = Add(server.Url(u'/' + name));
        // The connection is reading the body, that is, waiting.
        ASSERT_TRUE(WaitUntil([&] { return item->ActiveConnections.load() > 0 || !item->Running.load(); }));
        ASSERT_TRUE(item->Running.load());
        c.act(item);
        ASSERT_TRUE(Ends(item));
        EXPECT_EQ(item->Status(), c.ends) << item->Record.Error.value_or(QString()).toStdString();
        if (c.ends == DownloadStatus::Completed) {
            EXPECT_EQ(Sha256OfFile(Downloads + u'/' + name), Sha256Of(body));
        }
    }
}

} // namespace
} // namespace Tarnfetch::Testing
