// The add dialog with a magnet link: the file list from a real seeder named
// by x.pe, the 45 s limit without one, and the buttons while it runs.

#include "AddDialogKit.h"

#include "core/torrent/TorrentTestKit.h"

namespace Tarnfetch::Testing {
namespace {

using namespace std::chrono_literals;

class AddMagnetTest : public AddDialogTest {
protected:
    void SetUp() override { Options.TorrentLocalAddress = QStringLiteral("127.0.0.1"); }
    void TearDown() override
    {
        if (Dialog) Dialog->reject();
        if (Manager && !Manager->ShuttingDown()) BlockOn(Manager->ShutdownAsync());
    }
};

TEST_F(AddMagnetTest, SeederListsFilesAndWithoutOneTheLimitShows)
{
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Env.MakeDir(QStringLiteral("src")), QStringLiteral("set"),
                                          {{QStringLiteral("set/a.bin"), 40'000}, {QStringLiteral("set/b.bin"), 20'000}},
                                          QString());
    seeder.Seed(fx);
    const QString magnet = fx.Magnet() + QStringLiteral("&x.pe=127.0.0.2:%1").arg(seeder.Port());

    auto& d = Show();
    d.LinkBox->setPlainText(magnet);
    bool done = false;
    UiErrors::Spawn([](AddDownloadDialog* dialog, bool* finished) -> QCoro::Task<> {
        co_await dialog->ProbeAsync();
        *finished = true;
    }(&d, &done));
    // While the list is fetched both buttons wait.
    if (!done) {
        EXPECT_FALSE(d.DownloadNowButton->isEnabled());
        EXPECT_FALSE(d.AddPausedButton->isEnabled());
        EXPECT_TRUE(Info(d).endsWith(QStringLiteral("Reading the torrent file list..."))) << Info(d).toStdString();
    }
    ASSERT_TRUE(WaitUntil([&] { return done; }));
    EXPECT_EQ(Info(d), QStringLiteral("set|2 files · 58.6 KB"));
    EXPECT_TRUE(d.DownloadNowButton->isEnabled());
    EXPECT_EQ(d.TorrentSource, magnet);
    ASSERT_EQ(d.FileEntries().size(), 2);

    // Unticked files go into the pick; the result holds the metadata file.
    d.Files->SetSelected(d.Files->Visible().last(), false);
    d.Files->Refresh();
    Submit(d);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    ASSERT_TRUE(Outcome && Outcome->Torrent && Outcome->Torrent->TorrentBytes);
    EXPECT_EQ(Outcome->Torrent->SkippedFiles, QStringList{QStringLiteral("set/b.bin")});
    const lt::torrent_info info(lt::span<char const>(Outcome->Torrent->TorrentBytes->constData(),
                                                     Outcome->Torrent->TorrentBytes->size()),
                                lt::from_span);
    EXPECT_EQ(TorrentService::KeyOf(info.info_hashes()), fx.Key());

    // No seeder: the limit's text, and the buttons come back.
    AddDownloadDialog::Timeouts().Magnet = 300ms;
    const TorrentFixture lonely = MakeTorrent(Env.MakeDir(QStringLiteral("src2")), QStringLiteral("alone.bin"),
                                              {{QStringLiteral("alone.bin"), 1000}}, QString());
    auto& e = Show();
    Enter(e, lonely.Magnet());
    EXPECT_EQ(Info(e),
              QStringLiteral("alone.bin|The file list did not arrive. Scan again or open the .torrent file to choose files."));
    EXPECT_TRUE(e.DownloadNowButton->isEnabled());
    EXPECT_FALSE(e.MagnetRunning());

    // Typing another link during a fetch gives the buttons back at once.
    AddDownloadDialog::Timeouts().Magnet = 60s;
    e.LastProbedLink.reset();
    e.LinkBox->setPlainText(lonely.Magnet());
    UiErrors::Spawn(e.ProbeAsync());
    ASSERT_TRUE(e.MagnetRunning());
    EXPECT_FALSE(e.DownloadNowButton->isEnabled());
    Enter(e, QStringLiteral("magnet:?xt=urn:btih:nothex"));
    EXPECT_FALSE(e.MagnetRunning());
    EXPECT_TRUE(e.DownloadNowButton->isEnabled());
    EXPECT_EQ(Info(e), QStringLiteral("|Invalid magnet link."));
}

TEST_F(AddMagnetTest, TheLinksOwnPeerServesTheFetchAndTheDownloadFromTheBoundAddressAcrossARestart)
{
    // Torrents bound to one address and port, as to a VPN's; the dialog's fetch is the engine's first call.
    Settings.TorrentBindInterface = QStringLiteral("127.0.0.3");
    Settings.TorrentListenPort = FreePort("127.0.0.3");
    ASSERT_GT(Settings.TorrentListenPort, 0);
    Seeder seeder("127.0.0.2");
    seeder.WatchIncoming();
    const TorrentFixture fx = MakeTorrent(Env.MakeDir(QStringLiteral("src")), QStringLiteral("one.bin"),
                                          {{QStringLiteral("one.bin"), 600'000}}, QString());
    // Slow, so that the restart comes half-way.
    lt::torrent_handle seeding = seeder.Seed(fx, 150'000);
    // Its only source: no tracker, no DHT.
    const QString magnet = fx.Magnet() + QStringLiteral("&x.pe=127.0.0.2:%1").arg(seeder.Port());

    auto& d = Show();
    Enter(d, magnet);
    ASSERT_EQ(d.FileEntries().size(), 1) << Info(d).toStdString();
    EXPECT_EQ(TorrentService::Of(Manager->Engine()).ListenPort(), Settings.TorrentListenPort);
    EXPECT_EQ(seeder.Incoming().join(u' '), QStringLiteral("127.0.0.3")) << "the fetch came from the bound address";
    Submit(d);
    ASSERT_TRUE(WaitUntil([&] { return Closed; }));
    ASSERT_TRUE(Outcome && Outcome->Torrent);
    // The engine follows a later change of the settings.
    Settings.TorrentListenPort = FreePort("127.0.0.3");
    BlockOn(Manager->ApplySettingsAsync());
    EXPECT_TRUE(WaitUntil([&] {
        return TorrentService::Of(Manager->Engine()).ListenPort() == Settings.TorrentListenPort;
    }));

    // Added as the window adds the dialog's result: the leecher itself reaches the peer.
    AddOptions options;
    options.Folder = Downloads;
    options.Torrent = Outcome->Torrent;
    DownloadItemPtr item = BlockOn(Manager->AddAsync(Request(magnet), options));
    const auto follow = [&](const std::function<bool()>& done) {
        return WaitUntil(
            [&] {
                Clock.AdvanceMs(500);
                Manager->Tick();
                return done();
            },
            60s);
    };
    ASSERT_TRUE(follow([&] { return item->Downloaded.load() >= 150'000; }))
        << int(item->Status()) << " " << item->Record.Error.value_or(QString()).toStdString();

    // Started again without the engine's own memory of the peer: the link still names it.
    BlockOn(Manager->ShutdownAsync());
    Manager->WaitForSaves(EventBound);
    WebUi.reset();
    Manager.reset();
    ASSERT_TRUE(QFile::remove(TorrentService::ResumeFilePath(fx.Key())));
    seeding.set_upload_limit(0);
    Make(true).Load();
    ASSERT_EQ(Manager->Items().size(), 1);
    item = Manager->Items().first();
    Manager->Schedule();
    ASSERT_TRUE(follow([&] { return item->Status() == DownloadStatus::Completed; }))
        << int(item->Status()) << " " << item->Record.Error.value_or(QString()).toStdString();
    const QString file = Downloads + QStringLiteral("/one.bin");
    ASSERT_TRUE(WaitUntil([&] { return Sha256OfFile(file) == Sha256Of(fx.Content(fx.Files[0])); }));
    const QStringList incoming = seeder.Incoming();
    EXPECT_GE(incoming.size(), 3) << "the fetch, then the download in each run";
    EXPECT_EQ(incoming.filter(QStringLiteral("127.0.0.3")).size(), incoming.size())
        << incoming.join(u' ').toStdString();
}

} // namespace
} // namespace Tarnfetch::Testing
