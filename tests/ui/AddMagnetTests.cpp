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

} // namespace
} // namespace Tarnfetch::Testing
