// A kind's runner plugs into the manager through the table alone.

#include "ManagerTestKit.h"

#include <gtest/gtest.h>

namespace Tarnfetch::Testing {
namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

// A torrent runner that records what the manager asks of it.
class RecordingRunner : public DownloadRunner {
public:
    explicit RecordingRunner(RunnerHost& host, QStringList& calls) : m_host(host), m_calls(calls) {}

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override
    {
        m_calls.append(QStringLiteral("create ") + download.Url);
        DownloadRecord record = std::move(download.Record);
        record.Kind = DownloadKind::Torrent;
        co_return record;
    }
    void Launch(const DownloadItemPtr& item) override
    {
        m_calls.append(QStringLiteral("launch"));
        item->Running = true;
        SetStatusLocked(*item, DownloadStatus::Downloading);
        m_host.MarkDirty();
    }
    void Stop(const DownloadItemPtr& item) override
    {
        m_calls.append(QStringLiteral("stop"));
        item->Running = false;
    }
    bool Heartbeat(const DownloadItemPtr& item, qint64, qint64) override
    {
        m_calls.append(QStringLiteral("heartbeat"));
        return item->Running.load();
    }
    QCoro::Task<> RemoveDataAsync(DownloadItemPtr, bool deleteFiles, bool) override
    {
        m_calls.append(deleteFiles ? QStringLiteral("remove with files") : QStringLiteral("remove"));
        co_return;
    }
    QCoro::Task<> MoveAsync(DownloadItemPtr item, QString folder) override
    {
        m_calls.append(QStringLiteral("move"));
        item->Record.Folder = folder;
        co_return;
    }

private:
    RunnerHost& m_host;
    QStringList& m_calls;
};

class DownloadRunners : public ManagerTest {};

TEST_F(DownloadRunners, ARegisteredRunnerCarriesItsKindThroughTheManager)
{
    QStringList calls;
    Runners.Set(DownloadKind::Torrent,
                [&](RunnerHost& host) { return std::make_unique<RecordingRunner>(host, calls); });
    auto& m = Make();
    const QString magnet = S("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
    const auto item = Add(magnet);
    EXPECT_EQ(item->Record.Kind, DownloadKind::Torrent);
    EXPECT_EQ(item->Status(), DownloadStatus::Downloading);
    m.Tick();
    m.Pause(item);
    EXPECT_EQ(item->Status(), DownloadStatus::Paused);
    BlockOn(m.SetLocationAsync(item, Env.MakeDir(S("elsewhere"))));
    BlockOn(m.RemoveAsync(item, true, false));
    EXPECT_TRUE(m.Items().isEmpty());
    EXPECT_EQ(calls, QStringList({S("create ") + magnet, S("launch"), S("heartbeat"), S("stop"), S("move"),
                                  S("remove with files")}));
}

} // namespace
} // namespace Tarnfetch::Testing
