// A kind's runner plugs into the manager through the table alone.

#include "ManagerTestKit.h"

#include <QFile>

#include <gtest/gtest.h>

namespace Tarnfetch::Testing {
namespace {

// Checks that the manager reaches a download kind only through the runner table: a recording
// runner is registered for torrents, and the log of its calls shows what the manager asked and in
// which order. The other tests ask KindOf which kind claims a link, first with the built-in claims
// and then with one replaced. Runners are registered before Make builds the manager, and the
// manager then passes each item to the runner of its record's kind.
QString S(const char* s) { return QString::fromUtf8(s); }

// A torrent runner that records what the manager asks of it.
class RecordingRunner : public DownloadRunner {
public:
    // The log is the test's own list, held by reference, so the test can read it while the manager
    // owns the runner.
    explicit RecordingRunner(RunnerHost& host, QStringList& calls) : m_host(host), m_calls(calls) {}

    QCoro::Task<DownloadRecord> CreateAsync(NewDownload download) override
    {
        m_calls.append(QStringLiteral("create ") + download.Url);
        DownloadRecord record = std::move(download.Record);
        // The kind stored here is what later calls for the item are routed by, so it must match
        // the kind the runner is registered under.
        record.Kind = DownloadKind::Torrent;
        co_return record;
    }
    void Launch(const DownloadItemPtr& item) override
    {
        m_calls.append(QStringLiteral("launch"));
        // Running is the flag that Heartbeat reports and Stop clears; the status is kept
        // separately.
        item->Running = true;
        SetStatusLocked(*item, DownloadStatus::Downloading);
        m_host.MarkDirty();
    }
    void Stop(const DownloadItemPtr& item) override
    {
        m_calls.append(QStringLiteral("stop"));
        // The status is left alone: the manager itself sets Paused after a pause, as the first
        // test checks.
        item->Running = false;
    }
    bool Heartbeat(const DownloadItemPtr& item, qint64, qint64) override
    {
        m_calls.append(QStringLiteral("heartbeat"));
        return item->Running.load();
    }
    QCoro::Task<> RemoveDataAsync(DownloadItemPtr, bool deleteFiles, bool) override
    {
        // Only the request is logged, with the deleteFiles choice in the text; no file is touched.
        m_calls.append(deleteFiles ? QStringLiteral("remove with files") : QStringLiteral("remove"));
        co_return;
    }
    QCoro::Task<> MoveAsync(DownloadItemPtr item, QString folder) override
    {
        m_calls.append(QStringLiteral("move"));
        // The runner itself updates the folder in the record, as no real data has to move.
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
    // Added with the default start, so the log gets "create" and then "launch"; the last test
    // passes false and gets "create" alone.
    const auto item = Add(magnet);
    EXPECT_EQ(item->Record.Kind, DownloadKind::Torrent);
    EXPECT_EQ(item->Status(), DownloadStatus::Downloading);
    m.Tick();
    m.Pause(item);
    EXPECT_EQ(item->Status(), DownloadStatus::Paused);
    BlockOn(m.SetLocationAsync(item, Env.MakeDir(S("elsewhere"))));
    BlockOn(m.RemoveAsync(item, true, false));
    EXPECT_TRUE(m.Items().isEmpty());
    // Exact equality also proves what is absent: one tick gives one heartbeat, and moving or
    // removing the paused item causes no second "stop".
    EXPECT_EQ(calls, QStringList({S("create ") + magnet, S("launch"), S("heartbeat"), S("stop"), S("move"),
                                  S("remove with files")}));
}

// The kinds' claims, asked in order: the add dialog and AddAsync get the same answer.
TEST_F(DownloadRunners, EachNewLinkIsClaimedByOneKindInOrder)
{
    // A local path is claimed only if the file exists, as the /no/such/file.torrent row shows, so
    // a real one is written. The inner block closes it, which flushes the bytes before KindOf
    // runs.
    const QString torrentFile = Env.MakeDir(S("t")) + S("/a.torrent");
    {
        QFile f(torrentFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("d4:infoe");
    }
    // This is the default for requests whose own UseYtDlp is empty; a request's false overrides
    // it.
    Settings.UseYtDlp = true;
    auto& m = Make();
    const std::optional<DownloadKind> none, http = DownloadKind::Http, media = DownloadKind::Media,
                                            torrent = DownloadKind::Torrent;
    // The youtube.com rows show the precedence: a plain watch link is media, but yt-dlp switched
    // off or the name notes.pdf makes it http, and a path ending in .torrent makes it torrent. The
    // browser's media mark likewise yields to a .zip link.
    const struct {
        const char* Url;
        const char* FileName;
        bool MarkedMedia;
        std::optional<bool> UseYtDlp;
        std::optional<DownloadKind> Kind;
    } cases[] = {
        {"https://example.org/file.zip", nullptr, false, {}, http},
        {"  \"https://www.youtube.com/watch?v=1\"  ", nullptr, false, {}, media},
        {"https://fxtwitter.com/u/status/1", nullptr, false, {}, media},  // a mirror host, normalised
        {"https://www.youtube.com/watch?v=1", nullptr, false, false, http},
        {"https://www.youtube.com/watch?v=1", "notes.pdf", false, {}, http},
        {"https://example.org/page", nullptr, true, {}, media},  // the browser's word
        {"https://example.org/archive.zip", nullptr, true, {}, http},
        {"https://drive.usercontent.google.com/download?id=1&export=download", nullptr, true, {}, http},
        {"https://example.org/get?id=1", "ubuntu.torrent", false, {}, torrent},
        {"https://www.youtube.com/a.torrent", nullptr, false, {}, torrent},
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", nullptr, false, {}, torrent},
        {"ftp://example.org/a.bin", nullptr, false, {}, none},
        {"/no/such/file.torrent", nullptr, false, {}, none},
        {"   ", nullptr, false, {}, none},
    };
    for (const auto& c : cases) {
        LinkRequest r;
        r.Url = S(c.Url);
        if (c.FileName) r.FileName = S(c.FileName);
        r.Media = c.MarkedMedia;
        r.UseYtDlp = c.UseYtDlp;
        EXPECT_EQ(m.KindOf(r), c.Kind) << c.Url << " " << (c.FileName ? c.FileName : "");
    }
    LinkRequest local;
    local.Url = torrentFile;
    EXPECT_EQ(m.KindOf(local), torrent);
    LinkRequest withBytes;
    // The same link gives none in the table above, so the flag alone changes the answer.
    withBytes.Url = S("ftp://example.org/a.bin");
    EXPECT_EQ(m.KindOf(withBytes, true), torrent);  // .torrent bytes handed in decide it
}

TEST_F(DownloadRunners, AClaimSetInTheTableDecidesTheKindAdded)
{
    QStringList calls;
    // The torrent kind takes one web page ahead of the others; the rest stays as it was.
    Runners.Set(DownloadKind::Torrent,
                [&](RunnerHost& host) { return std::make_unique<RecordingRunner>(host, calls); });
    // This replaces the torrent kind's claim and adds nothing to it, while its place ahead of http
    // stays: the /swarm page would otherwise be an ordinary web link.
    Runners.SetClaim(DownloadKind::Torrent,
                     [](const ClaimQuery& q) { return q.Url.endsWith(QStringLiteral("/swarm")); });
    auto& m = Make();
    const auto item = Add(S("https://example.org/swarm"), false);
    EXPECT_EQ(item->Record.Kind, DownloadKind::Torrent);
    EXPECT_EQ(calls, QStringList{S("create https://example.org/swarm")});
    EXPECT_EQ(Add(S("https://example.org/other"), false)->Record.Kind, DownloadKind::Http);
    LinkRequest magnet;
    magnet.Url = S("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
    // The built-in magnet rule went with the old claim, and no other kind takes such links.
    EXPECT_EQ(m.KindOf(magnet), std::nullopt);
}

} // namespace
} // namespace Tarnfetch::Testing
