/*
 * Runs a download manager with a torrent runner against seeders, a tracker and an HTTP server on
 * loopback addresses, and checks what the items, the saved list and the disk show afterwards. A
 * test fills in Settings, calls Make to build the manager, adds items and then uses Follow, which
 * moves the test clock and ticks the manager until a condition holds. Restart tests shut the
 * manager down, wait for its saves, drop it and build a new one that loads the list. Item pointers
 * and references taken from the old manager must be fetched again after that.
 */
#include "core/engine/ManagerTestKit.h"
#include "core/torrent/TorrentRunner.h"
#include "core/torrent/TorrentTestKit.h"

#include <QDirIterator>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

class TorrentManagerTest : public ManagerTest {
protected:
    // Registers a factory that builds the torrent runner and keeps a plain pointer to it, so that
    // tests can call the runner and its service directly. A manager made after a restart gets a
    // new runner, and Torrents then points to that one.
    TorrentManagerTest() : Trackers(Http)
    {
        Options.TorrentLocalAddress = QStringLiteral("127.0.0.1");
        MoreRunners = [this](RunnerTable& t) {
            t.Set(DownloadKind::Torrent, [this](RunnerHost& host) {
                auto r = std::make_unique<TorrentRunner>(host);
                // Taken before the return hands ownership over. The pointer is good for as long as
                // the caller keeps the runner.
                Torrents = r.get();
                return r;
            });
        };
    }

    // Runs heartbeats (the clock moving 10 ms each) until pred holds.
    bool Follow(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        return WaitUntil(
            [&] {
                // The clock moves before the tick, and pred is asked after both, so it sees the
                // state this heartbeat left. As pred may run many times, it should only read.
                Clock.AdvanceMs(10);
                Manager->Tick();
                return pred();
            },
            timeout);
    }

    // Adds the torrent from its bytes, as a pick with some files left out, and returns once the
    // manager has finished adding it. With start false the item stays paused, so a test can
    // prepare things before the engine gets it.
    DownloadItemPtr AddPick(const TorrentFixture& fx, const QStringList& skipped, bool start = true)
    {
        LinkRequest request;
        request.Url = QStringLiteral("picked.torrent");
        TorrentPick pick;
        pick.TorrentBytes = fx.Bytes;
        // Left unset for an empty list: nothing skipped is recorded as no choice at all, which is
        // also how the record shows it later.
        if (!skipped.isEmpty()) pick.SkippedFiles = skipped;
        AddOptions options;
        options.Folder = Downloads;
        options.Start = start;
        options.Torrent = pick;
        return BlockOn(Manager->AddAsync(request, options));
    }

    // A fixture of files in a top folder "set", seeded by seeder and announced by the tracker.
    TorrentFixture Seeded(Seeder& seeder, const QList<FixtureFile>& files)
    {
        TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "set", files, Trackers.Url());
        seeder.Seed(fx);
        // Tests that need another source later call SetPeers again with a new list.
        Trackers.SetPeers({{seeder.Address(), seeder.Port()}});
        return fx;
    }

    // The engine counts a piece once it has checked it, and may write it to the file a moment later.
    bool Written(const TorrentFixture& fx, int file)
    {
        // The path is the one inside the torrent, below Downloads. This does not fit an item that
        // was given another name or folder; such tests compare the file by its actual name.
        const QString path = Downloads + QLatin1Char('/') + fx.Files[file].Path;
        const QString expected = Sha256Of(fx.Content(fx.Files[file]));
        return Follow([&] { return Sha256OfFile(path) == expected; }, std::chrono::seconds(10));
    }

    // Returns the text of the Error that f throws, or a null string if it throws nothing, so that
    // a comparison with an expected message fails in that case. Exceptions of other types pass
    // through.
    QString Message(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const Error& e) {
            return e.Message();
        }
        return {};
    }

    // Declared before Trackers because members are built in this order and Trackers is given Http
    // in the constructor.
    FaultHttpServer Http;
    Tracker Trackers;
    // Not owned. It is null until the factory has run, and stale between dropping a manager and
    // making the next runner.
    TorrentRunner* Torrents = nullptr;
};

// Lists the files below dir as sorted relative paths, hidden ones included, so that leftovers show
// up in a comparison. Folders are not listed, linked folders are not entered, and an empty or
// missing dir gives an empty list.
QStringList FilesUnder(const QString& dir)
{
    QStringList out;
    for (QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        out << QDir(dir).relativeFilePath(it.next());
    // The iterator promises no order. Sorting is by character code: "shared (1).bin" comes before
    // "shared.bin" because a space sorts before a dot.
    out.sort();
    return out;
}

} // namespace

// Goes through the ways a torrent can be added, with nothing started, and checks that a repeated
// info-hash is refused whatever form it comes in and that a refusal leaves nothing behind.
TEST_F(TorrentManagerTest, AddsMagnetsTorrentFilesAndWebTorrentsOnceEach)
{
    auto& m = Make();
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "set",
                                          {{"set/a.bin", 3000}, {"set/b.bin", 5000}, {"set/c.bin", 7000}}, QString());

    // A magnet without name or size; the same hash in upper case is the same torrent.
    const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    const auto magnet = Add("magnet:?xt=urn:btih:" + hash, false);
    EXPECT_EQ(magnet->Record.Kind, DownloadKind::Torrent);
    // With no name in the link, the item is called after the first eight digits of its hash.
    EXPECT_EQ(magnet->Record.FileName, "magnet 01234567");
    // The size is unknown until the metadata is there, and -1 says so; 0 would read as an empty
    // download.
    EXPECT_EQ(magnet->Record.TotalSize, -1);
    // Hashes are kept in upper case, which is what lets the two spellings of the link meet as one.
    EXPECT_EQ(magnet->Record.InfoHash, hash.toUpper());
    EXPECT_EQ(Message([&] { Add("MAGNET:?xt=urn:btih:" + hash.toUpper(), false); }),
              "This torrent is already in the list: magnet 01234567");

    // Picked in the add dialog with one file unticked.
    const auto picked = AddPick(fx, {"set/b.bin"}, false);
    EXPECT_EQ(picked->Record.SkippedFiles, QStringList{"set/b.bin"});
    // Only the wanted files count: 3000 + 7000, without the 5000 bytes of b.bin.
    EXPECT_EQ(picked->Record.TotalSize, 10'000);
    EXPECT_EQ(picked->Record.FileName, "set");
    EXPECT_TRUE(QFile::exists(*picked->Record.TorrentFile));
    EXPECT_TRUE(FilesUnder(Downloads).isEmpty()) << "the temporary .torrent is gone";

    // The same torrent again, from its file: refused, and no copy stays behind.
    const int copies = int(QDir(AppPaths::TorrentsDir()).entryList(QDir::Files).size());
    // The count is taken before the attempt and compared after it, so a copy made before the
    // duplicate was noticed would show up as one file more.
    EXPECT_EQ(Message([&] { Add(fx.TorrentPath, false); }), "This torrent is already in the list: set");
    EXPECT_EQ(QDir(AppPaths::TorrentsDir()).entryList(QDir::Files).size(), copies);

    // From the web: the item keeps the link; a body past the cap is refused.
    const TorrentFixture other = MakeTorrent(Env.MakeDir("src2"), "o.bin", {{"o.bin", 4000}}, QString());
    Http.Route("/get/o.torrent", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, other.Bytes, {}); });
    Http.Route("/big", [&](const RecordedRequest& r, FaultConnection& c) {
        // One byte past the cap is the smallest body that has to be refused.
        ServeBytes(r, c, QByteArray(TorrentService::MaxRemoteTorrentBytes + 1, 'd'), {});
    });
    const auto web = Add(Http.Url("/get/o.torrent"), false);
    EXPECT_EQ(web->Record.Url, Http.Url("/get/o.torrent"));
    EXPECT_EQ(web->Record.TotalSize, 4000);
    EXPECT_EQ(web->Record.InfoHash, other.Key());
    EXPECT_TRUE(FilesUnder(Downloads).isEmpty());
    // The path "/big" does not look like a torrent, so the name passed along has to say it is one.
    EXPECT_EQ(Message([&] { Add(Http.Url("/big"), false, "x.torrent"); }),
              "The .torrent file is larger than 10000000 bytes.");
    // The magnet, the picked torrent and the one from the web; the three refused attempts added no
    // item.
    EXPECT_EQ(m.Items().size(), 3);
}

// Follows one item through a partial download, seeding up to the ratio, and a second download
// after a skipped file is wanted again.
TEST_F(TorrentManagerTest, DownloadsWantedFilesSeedsToTheRatioAndRequeuesNewlyWantedFiles)
{
    Settings.SeedAfterComplete = true;
    Settings.SeedRatioLimit = 1.0;
    // With the hours at 0, it is the ratio that ends the seeding here.
    Settings.SeedTimeLimitHours = 0;
    auto& m = Make();
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = Seeded(seeder, {{"set/a.bin", 90'000}, {"set/b.bin", 50'000}, {"set/c.bin", 70'000}});
    int completed = 0;
    // The count tells the second completion from the first. The status alone could not, since the
    // item is already Completed when b.bin is asked for.
    QObject::connect(&m, &DownloadManager::ItemCompleted, [&] { ++completed; });

    const auto item = AddPick(fx, {"set/b.bin"});
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }, std::chrono::seconds(10)))
        << int(item->Status()) << " running " << item->Running.load() << " handle " << bool(item->TorrentHandle)
        << " state " << (item->TorrentHandle ? int(item->TorrentHandle->State()) : -1) << " err "
        << item->Record.Error.value_or("").toStdString();
    EXPECT_EQ(completed, 1);
    // 90'000 + 70'000; the 50'000 bytes of b.bin are neither fetched nor counted.
    EXPECT_EQ(item->Downloaded.load(), 160'000);
    EXPECT_FALSE(QFile::exists(Downloads + "/set/b.bin"));
    EXPECT_TRUE(Written(fx, 0));
    EXPECT_TRUE(Written(fx, 2));
    EXPECT_EQ(item->Record.Uploaded, 0);

    // A third peer fetches the wanted files from us only, up to the ratio.
    seeder.Session().remove_torrent(seeder.Session().get_torrents().front());
    Seeder third("127.0.0.3");
    // The engine's port is known only once it listens, so it is asked for here.
    Trackers.SetPeers({{QStringLiteral("127.0.0.1"), Torrents->Service().ListenPort()}});
    lt::torrent_handle leech = third.Leech(fx, Env.MakeDir("third"));
    // One entry per file, in the torrent's order. The leech leaves out b.bin too, because we do
    // not have it to give.
    std::vector<lt::download_priority_t> prios = {lt::default_priority, lt::dont_download, lt::default_priority};
    leech.prioritize_files(prios);
    leech.force_reannounce();
    // A ratio of 1.0 on 160'000 downloaded bytes is reached once 160'000 have been sent, which is
    // the lower bound checked next.
    ASSERT_TRUE(Follow([&] { return item->Record.SeedingCompleted; })) << item->Record.Uploaded;
    EXPECT_GE(item->Record.Uploaded, 160'000);
    EXPECT_FALSE(item->Seeding);

    // Ticking b.bin back on fetches it (from a seeder we never dropped, so no reconnect back-off).
    Seeder again("127.0.0.4");
    again.Seed(fx);
    Trackers.SetPeers({{again.Address(), again.Port()}});
    // An empty skip list wants everything, and the total grows to match: 90'000 + 50'000 + 70'000
    // = 210'000.
    BlockOn(Torrents->SetTorrentFilesAsync(item, {}, 210'000));
    EXPECT_EQ(item->Record.SkippedFiles, std::nullopt);
    // Waiting for the status alone could succeed at once on the old completion; the second signal
    // shows that the item really went round again.
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed && completed == 2; }));
    EXPECT_TRUE(Written(fx, 1));
}

// Checks that an item completes and gives up its slot when many files are skipped, in lists from 4
// to 6000 files, and when priorities change several times during a download.
TEST_F(TorrentManagerTest, UntickingManyFilesOrQuickPriorityChangesStillComplete)
{
    auto& m = Make();
    Seeder seeder("127.0.0.2");
    struct Case {
        int Files;
        int Skipped;  // every Files/Skipped-th file, from the first
        qint64 Size;
    };
    int n = 0;
    // The steps between skipped files are 4/3 = 1, 10/5 = 2, 12/10 = 1 and 6000/1000 = 6. So the
    // first case skips files 0 to 2 and wants file 3, while the last skips 0, 6, 12 up to 5994 and
    // wants 5000 files.
    for (const Case c : {Case{4, 3, 20'000}, Case{10, 5, 9'000}, Case{12, 10, 5'000}, Case{6000, 1000, 100}}) {
        SCOPED_TRACE(c.Files);
        // Each case gets its own top folder, so that the torrents, which stay in the list
        // together, do not compete for a name.
        const QString top = QStringLiteral("set%1").arg(++n);
        QList<FixtureFile> files;
        QStringList skipped;
        qint64 wanted = 0;
        for (int i = 0; i < c.Files; ++i) {
            // Padding to four digits keeps the names in number order up to the 6000 files:
            // "set1/f0003.bin".
            const QString path = QStringLiteral("%1/f%2.bin").arg(top).arg(i, 4, 10, QLatin1Char('0'));
            files.append({path, c.Size});
            // The size check stops the skipping once enough files are chosen. Without it a step of
            // 1 would skip every file, and the case would have nothing left to download.
            if (skipped.size() < c.Skipped && i % (c.Files / c.Skipped) == 0) skipped << path;
            else wanted += c.Size;
        }
        const TorrentFixture fx = MakeTorrent(Env.MakeDir("src" + top), top, files, Trackers.Url());
        seeder.Seed(fx);
        Trackers.SetPeers({{seeder.Address(), seeder.Port()}});
        const auto item = AddPick(fx, skipped);
        ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }))
            << int(item->Status()) << " " << item->Downloaded.load() << " of " << wanted;
        // Only wanted bytes count: 20'000 in the first case, 5 * 9'000 = 45'000 in the second,
        // 500'000 in the last.
        EXPECT_EQ(item->Downloaded.load(), wanted);
        EXPECT_FALSE(QFile::exists(Downloads + "/" + skipped.first()));
        // The last file is wanted in each case: indexes 3 and 11 come after the quota is used up,
        // and 9 and 5999 do not fall on a step.
        EXPECT_TRUE(Written(fx, c.Files - 1));
        EXPECT_FALSE(item->Running.load()) << "the queue slot is free";
    }

    // Three priority changes in quick succession, as the details window makes them.
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("srcq"), "quick",
                                          {{"quick/a.bin", 40'000}, {"quick/b.bin", 40'000}, {"quick/c.bin", 40'000}},
                                          Trackers.Url());
    // Slow enough that the changes land while it downloads.
    seeder.Seed(fx, 20'000);
    const auto item = AddPick(fx, {});
    // The changes are meant for a torrent the engine is already running, so wait until it has both
    // a handle and its file list.
    ASSERT_TRUE(Follow([&] { return item->TorrentHandle && item->TorrentHandle->HasMetadata(); }))
        << int(item->Status()) << " " << item->Record.Error.value_or("").toStdString();
    // Each call is waited for before the next one starts. The files end up with the same priority
    // and none is dropped, so the whole torrent must still arrive.
    for (const char* path : {"quick/a.bin", "quick/b.bin", "quick/c.bin"})
        BlockOn(Torrents->SetTorrentFilePriorityAsync(item, path, 1));
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }))
        << int(item->Status()) << " " << item->Downloaded.load();
    // The four cases and the quick one; finished items stay in the list.
    EXPECT_EQ(m.Items().size(), 5);
}

// The record and the engine's resume file can disagree about the wanted files after a restart. The
// record has to win when a file is ticked again, and a removal has to take the resume file with
// it.
TEST_F(TorrentManagerTest, AFileTickedAgainAfterARestartIsFetchedAndRemovalForgetsTheOldChoices)
{
    Settings.SeedAfterComplete = false;
    Make();
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = Seeded(seeder, {{"set/a.bin", 40'000}, {"set/b.bin", 30'000}});
    auto item = AddPick(fx, {"set/b.bin"});
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }));
    // Worked out from the torrent's key, so the path stays the same across the restarts below.
    const QString resume = TorrentService::ResumeFilePath(fx.Key());

    // The next start: the resume file still says b.bin is skipped, the record no longer does.
    const auto restart = [&] {
        // Shutdown comes first and its saves are waited for, because the new manager reads the
        // list from disk. Dropping the old one earlier could leave the load with an outdated list.
        BlockOn(Manager->ShutdownAsync());
        Manager->WaitForSaves(EventBound);
        WebUi.reset();
        Manager.reset();
        Make().Load();
        // The old item belonged to the manager that is gone, so callers must replace their pointer
        // with this one.
        return Manager->Items().first();
    };
    item = restart();
    ASSERT_TRUE(QFile::exists(resume));
    // A finished item is not handed to the engine on loading, so the next call works from the
    // record with no handle to change.
    EXPECT_EQ(item->TorrentHandle, nullptr);
    BlockOn(Torrents->SetTorrentFilesAsync(item, {}, 70'000));
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }));
    EXPECT_TRUE(Written(fx, 1));
    // The count covers the whole torrent, 40'000 + 30'000, and not just the part fetched in this
    // run.
    EXPECT_EQ(item->Downloaded.load(), 70'000);

    // Removed before the engine heard of it this run: its resume file goes too.
    item = restart();
    ASSERT_TRUE(QFile::exists(resume));
    // The first flag is off, so the downloaded files stay; the resume file is the program's own
    // and goes regardless.
    BlockOn(Manager->RemoveAsync(item, false, true));
    EXPECT_FALSE(QFile::exists(resume));
    EXPECT_TRUE(QFile::exists(Downloads + "/set/b.bin")) << "kept: removal without files";
}

// Checks which files a move or a removal may touch: the torrent's own, and nothing that happens to
// lie in the same folder.
TEST_F(TorrentManagerTest, PausesMovesAndRemovesWithItsFilesOnly)
{
    auto& m = Make();
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = Seeded(seeder, {{"set/a.bin", 60'000}, {"set/b.bin", 9000}});
    const auto item = AddPick(fx, {});
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }));

    // A move onto a folder that holds one of its names fails and keeps the record.
    const QString clash = Env.MakeDir("clash");
    QDir().mkpath(clash + "/set");
    // One clash is enough. The torrent's a.bin has no counterpart here, yet the move must be
    // refused as a whole.
    QFile stranger(clash + "/set/b.bin");
    ASSERT_TRUE(stranger.open(QIODevice::WriteOnly));
    stranger.write("not ours");
    stranger.close();
    EXPECT_THROW(BlockOn(m.SetLocationAsync(item, clash)), IoError);
    EXPECT_EQ(item->Record.Folder, Downloads);

    const QString moved = Env.MakeDir("moved");
    BlockOn(m.SetLocationAsync(item, moved));
    EXPECT_EQ(item->Record.Folder, moved);
    EXPECT_EQ(FilesUnder(moved), (QStringList{"set/a.bin", "set/b.bin"}));

    // Removal with files deletes its files only: not a file that merely sits beside them.
    QFile beside(moved + "/set/notes.txt");
    ASSERT_TRUE(beside.open(QIODevice::WriteOnly));
    beside.close();
    // Read before the removal, while the item is still in the list, to check afterwards that the
    // stored .torrent went with it.
    const QString copy = *item->Record.TorrentFile;
    BlockOn(m.RemoveAsync(item, true, true));
    EXPECT_EQ(FilesUnder(moved), QStringList{"set/notes.txt"});
    EXPECT_FALSE(QFile::exists(copy));
    // Also shows that the refused move left no a.bin behind in this folder.
    EXPECT_EQ(FilesUnder(clash), QStringList{"set/b.bin"});
    EXPECT_EQ(Torrents->Service().Find(fx.Key()), nullptr);
}

// Replaces first the torrent's top folder and then a folder inside it with a link to a place
// outside, and checks that a removal with files leaves the files behind the link alone.
TEST_F(TorrentManagerTest, RemovalWithFilesNeverFollowsALinkedFolderOutOfTheSaveFolder)
{
    auto& m = Make();
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = Seeded(seeder, {{"set/deep/a.bin", 30'000}, {"set/b.bin", 9000}});
    const auto item = AddPick(fx, {});
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }));
    // The files must be on disk before their folder is renamed; a write that came later would go
    // to a path that no longer means the same folder.
    ASSERT_TRUE(Written(fx, 0) && Written(fx, 1));
    m.Pause(item);
    // Gives an empty string on success and the system's error text otherwise, so that a failed
    // assertion shows the reason.
    const auto moveAside = [&](const char* from, const char* to) {
        return ::rename(QFile::encodeName(Downloads + "/" + from).constData(),
                        QFile::encodeName(Downloads + "/" + to).constData()) == 0
                   ? std::string()
                   : std::string(std::strerror(errno));
    };

    // The torrent's folders are swapped for links to a folder outside with the same names.
    const QString outside = Env.MakeDir("outside");
    // The outside files carry the same relative names as the torrent's. A removal that went
    // through the link would therefore find them and delete them.
    for (const char* name : {"set/deep/a.bin", "set/b.bin"}) {
        QDir().mkpath(QFileInfo(outside + "/" + name).path());
        QFile f(outside + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("someone else's");
    }
    ASSERT_EQ(moveAside("set", "was-set"), "") << FilesUnder(Downloads).join(",").toStdString();
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/set").constData(), QFile::encodeName(Downloads + "/set").constData()), 0);
    BlockOn(m.RemoveAsync(item, true, true));
    EXPECT_EQ(FilesUnder(outside), (QStringList{"set/b.bin", "set/deep/a.bin"}));

    // A link deeper down is not followed either.
    QFile::remove(Downloads + "/set");
    ASSERT_TRUE(QDir(Downloads + "/was-set").removeRecursively());
    const auto again = AddPick(fx, {});
    // Without a free "set" the item would get another name, and the paths below would miss its
    // files.
    ASSERT_EQ(again->Record.FileName, "set");
    ASSERT_TRUE(Follow([&] { return again->Status() == DownloadStatus::Completed; }));
    ASSERT_TRUE(Written(fx, 0) && Written(fx, 1));
    m.Pause(again);
    ASSERT_TRUE(QDir(Downloads + "/set").removeRecursively());
    // This time "set" is a real folder and only "set/deep" is a link, so a check of the top folder
    // alone would not notice it.
    QDir().mkpath(Downloads + "/set");
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/set/deep").constData(),
                        QFile::encodeName(Downloads + "/set/deep").constData()),
              0);
    {
        // The inner scope closes the file, which puts its content on disk before the removal.
        QFile ours(Downloads + "/set/b.bin");
        ASSERT_TRUE(ours.open(QIODevice::WriteOnly));
        ours.write("ours");
    }
    BlockOn(m.RemoveAsync(again, true, true));
    EXPECT_EQ(FilesUnder(outside), (QStringList{"set/b.bin", "set/deep/a.bin"}));
    EXPECT_FALSE(QFile::exists(Downloads + "/set/b.bin")) << "a file reached through real folders goes";
}

// Sends the torrent commands through the manager and compares the item, the saved list and the
// engine's own state after each.
TEST_F(TorrentManagerTest, SeedingRecheckAndPieceOrderCommandsGoThroughTheManager)
{
    Settings.SeedAfterComplete = true;
    Settings.SeedRatioLimit = 0;
    Settings.SeedTimeLimitHours = 0;
    auto& m = Make();
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = Seeded(seeder, {{"set/a.bin", 80'000}, {"set/b.bin", 30'000}});
    int completed = 0;
    QObject::connect(&m, &DownloadManager::ItemCompleted, [&] { ++completed; });
    // Asks libtorrent for the flag instead of the record, to see what the engine really does. The
    // item must have a handle.
    const auto sequential = [](const DownloadItemPtr& item) {
        return bool(item->TorrentHandle->Native().flags() & lt::torrent_flags::sequential_download);
    };

    // The piece order: kept and saved while the item waits, given to the engine when it starts.
    const auto item = AddPick(fx, {}, false);
    BlockOn(m.ToggleSequentialAsync(item));
    EXPECT_TRUE(item->Record.SequentialDownload);
    // value(0) gives a default record if nothing was saved, so a missing save fails this check
    // without a crash.
    EXPECT_TRUE(Saved().value(0).SequentialDownload);
    m.Start(item);
    // An item that was never started has no handle, so the flag can be looked at only from here
    // on.
    ASSERT_TRUE(Follow([&] { return item->TorrentHandle != nullptr; }));
    EXPECT_TRUE(sequential(item));
    BlockOn(m.ToggleSequentialAsync(item));
    EXPECT_FALSE(item->Record.SequentialDownload);
    EXPECT_FALSE(sequential(item));
    EXPECT_FALSE(Saved().value(0).SequentialDownload);

    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }));
    // Waited for apart from the status, as the item may be Completed a little before it counts as
    // seeding.
    ASSERT_TRUE(Follow([&] { return item->Seeding; }));

    // Stop seeding, then seed again.
    BlockOn(m.ToggleSeedingAsync(item));
    // The flag drops as soon as the command returns, while the engine needs some heartbeats to
    // stop. The check is repeated after that, so a late engine update cannot turn the flag back
    // on.
    EXPECT_FALSE(item->Seeding);
    ASSERT_TRUE(Follow([&] { return item->TorrentHandle->IsStopped(); }));
    EXPECT_FALSE(item->Seeding) << "a stopped torrent does not count as seeding";
    BlockOn(m.ToggleSeedingAsync(item));
    ASSERT_TRUE(Follow([&] { return item->TorrentHandle->State() == EngineTorrentState::Seeding && item->Seeding; }));
    // Stopped once more, so that the file is not being seeded while the test changes it.
    BlockOn(m.ToggleSeedingAsync(item));
    ASSERT_TRUE(Follow([&] { return item->TorrentHandle->IsStopped(); }));

    // A damaged byte: the re-check finds it, fetches the piece again and completes once more.
    {
        QFile f(Downloads + "/set/a.bin");
        // ReadWrite keeps the existing content; opening for writing alone would cut the file to
        // nothing.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(40'000);
        // peek leaves the position at 40'000, so the write below replaces the very byte that was
        // read.
        const char c = f.peek(1).at(0);
        // XOR with a value other than zero changes any byte, so the damage does not depend on the
        // content.
        f.write(QByteArray(1, char(c ^ 0x5a)));
    }
    // (From a seeder we never dropped, so no reconnect back-off.)
    Seeder again("127.0.0.3");
    again.Seed(fx);
    Trackers.SetPeers({{again.Address(), again.Port()}});
    BlockOn(m.ForceRecheckAsync(item));
    // Checked before any further heartbeat: the command itself marks the item as running and
    // checking.
    EXPECT_TRUE(item->Running.load());
    EXPECT_FALSE(item->Seeding);
    EXPECT_EQ(item->Status(), DownloadStatus::Checking);
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed && completed == 2; }))
        << int(item->Status()) << " " << item->Record.Error.value_or("").toStdString() << " log "
        << item->Record.ErrorLog.value_or(QStringList()).join("\n").toStdString();
    EXPECT_TRUE(Written(fx, 0));

    // Other kinds carry none of these commands.
    const auto web = Add("https://example.org/x.bin", false);
    // On a plain web download the three commands must return without an error and change nothing.
    BlockOn(m.ToggleSequentialAsync(web));
    BlockOn(m.ToggleSeedingAsync(web));
    BlockOn(m.ForceRecheckAsync(web));
    EXPECT_FALSE(web->Record.SequentialDownload);
    EXPECT_EQ(web->Status(), DownloadStatus::Paused);
    EXPECT_FALSE(web->Running.load());
}

// Fills the disk in the middle of a download, and checks the error, the handover of the queue
// slot, and a restart once there is room again.
TEST_F(TorrentManagerTest, AFullDiskIsTheItemsErrorNamingTheFolderAndAStartAfterFreeingSpaceCompletes)
{
    // The download folder on a small file system of its own, mostly taken by a filler.
    const QString disk = Env.MakeDir("small");
    // Of 1024 KiB the filler takes 800, leaving at most 224 KiB (229'376 bytes) for a file of
    // 600'000. With the filler gone, 1'048'576 bytes are enough for it. Without the right to
    // mount, the test is skipped before there is anything to unmount.
    if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=1024k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small file system here (needs root): " << std::strerror(errno);
    struct Unmount {
        QString Path;
        // Runs on each way out of the test, a failed assertion included. The manager is still
        // alive then and may have files open there, so the mount is detached at once and let go
        // when they close.
        ~Unmount() { ::umount2(QFile::encodeName(Path).constData(), MNT_DETACH); }
    } unmount{disk};
    {
        QFile filler(disk + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        ASSERT_EQ(filler.write(QByteArray(800 * 1024, 'f')), 800 * 1024);
    }
    Downloads = disk;
    // With a single slot, the second item can run only after the first has given its slot up.
    Settings.MaxActive = 1;
    auto& m = Make();
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = Seeded(seeder, {{"set/big.bin", 600'000}});
    const auto item = AddPick(fx, {});
    const auto next = Add("https://example.org/next.bin");
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Error; }))
        << int(item->Status()) << " " << item->Downloaded.load();
    EXPECT_FALSE(item->Running.load());
    EXPECT_EQ(item->Record.Error, "The disk is full. (" + disk + ")");
    EXPECT_TRUE(next->Running.load()) << "the slot went to the next item";
    // Frees the single slot again, so that the failed item can start as soon as it is asked to.
    m.Pause(next);

    // Room again: started at once, the writes that were queued when the disk
    // filled do not put it back in error, and it completes.
    ASSERT_TRUE(QFile::remove(disk + "/filler"));
    m.Start(item);
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }))
        << int(item->Status()) << " " << item->Record.Error.value_or("").toStdString() << " "
        << item->Downloaded.load();
    EXPECT_TRUE(Written(fx, 0));
}

// Checks how an engine failure reaches the user: as the item's error and in its log, with the
// queue moving on.
TEST_F(TorrentManagerTest, AnEngineErrorBecomesTheItemsErrorAndFreesItsSlot)
{
    Settings.MaxActive = 1;
    auto& m = Make();
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = Seeded(seeder, {{"set/a.bin", 60'000}});
    // The save folder is a plain file: the engine cannot write there.
    QFile blocker(Downloads + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LinkRequest request;
    request.Url = fx.TorrentPath;
    AddOptions options;
    // A path to an ordinary file, where no folder or file can be created underneath.
    options.Folder = blocker.fileName();
    const auto item = BlockOn(m.AddAsync(request, options));
    const auto next = Add("https://example.org/next.bin");
    // The torrent holds the single slot, so this one has to wait; below, it must be running
    // without anyone starting it.
    EXPECT_EQ(next->Status(), DownloadStatus::Queued);

    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Error; }))
        << int(item->Status()) << " " << (item->TorrentHandle ? int(item->TorrentHandle->State()) : -1);
    EXPECT_FALSE(item->Running.load());
    const QString error = item->Record.Error.value_or(QString());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_NE(error, "Torrent error.") << "the engine said what went wrong";
    const QStringList log = item->Record.ErrorLog.value_or(QStringList());
    ASSERT_FALSE(log.isEmpty());
    // The last log entry carries the runner's tag and ends with the same text as the item's error.
    EXPECT_TRUE(log.last().contains("[Torrent]") && log.last().endsWith(error)) << log.last().toStdString();
    EXPECT_TRUE(next->Running.load()) << "the slot went to the next item";
    m.Pause(next);
}

// The program's own runner table makes the engine's runner only when a torrent is first used.
class DeferredTorrentEngineTest : public ManagerTest {
protected:
    // Sets no runner factory, so the manager's default table applies. There is no Torrents pointer
    // either; the engine is reached through TorrentService::Of.
    DeferredTorrentEngineTest() { Options.TorrentLocalAddress = QStringLiteral("127.0.0.1"); }
};

// The first run puts a magnet in the saved list. The second must know its hash, and pass on a
// speed limit that was set before the engine existed.
TEST_F(DeferredTorrentEngineTest, AnEngineMadeForTheLoadedListKnowsItsTorrentsAndTheSpeedLimits)
{
    const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    Make();
    Add("magnet:?xt=urn:btih:" + hash + "&dn=first", false);
    BlockOn(Manager->ShutdownAsync());

    // Started again with a limit; the list's torrent brings the engine in as the list loads.
    Settings.SpeedLimitKBps = 300;
    Make().Load();
    try {
        // The hash is in upper case and the name differs, so the match can come only from the
        // hash; the message names the item already listed.
        Add("magnet:?xt=urn:btih:" + hash.toUpper() + "&dn=second", false);
        ADD_FAILURE() << "the same info-hash was added twice";
    } catch (const Error& e) {
        EXPECT_EQ(e.Message(), "This torrent is already in the list: first");
    }
    // The setting is in units of 1024 bytes and libtorrent counts bytes per second: 300 * 1024 =
    // 307'200.
    EXPECT_EQ(TorrentService::Of(Manager->Engine()).BuildSettings().get_int(lt::settings_pack::download_rate_limit),
              300 * 1024);
}

// Stops a slow download twice, once cleanly and once without a shutdown, and checks that it goes
// on under the same key without fetching everything again.
TEST_F(TorrentManagerTest, ABtmhOnlyLinkResumesUnderItsKeyAfterACleanAndAKilledRestart)
{
    Settings.SeedAfterComplete = false;
    Make();
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx =
        MakeTorrent(Env.MakeDir("src"), "two.bin", {{"two.bin", 900'000}}, QString(), true);
    // Slow, so that each restart comes half-way.
    lt::torrent_handle seeding = seeder.Seed(fx, 150'000);
    const QString key = fx.V2Hex().toUpper();
    // The torrent has no tracker, so the x.pe part of the link is what tells the engine where the
    // seeder is.
    const QString link =
        "magnet:?xt=urn:btmh:1220" + fx.V2Hex() + QStringLiteral("&dn=two.bin&x.pe=127.0.0.2:%1").arg(seeder.Port());
    auto item = Add(link);
    EXPECT_EQ(item->Record.InfoHash, key);
    const QString resume = TorrentService::ResumeFilePath(key);
    const auto restart = [&](bool killed) {
        if (killed) {
            // Gone after a save of the list (and of the engine's resume data), without shutting down.
            Manager->Save();
            Manager->WaitForSaves(EventBound);
            // Without a shutdown nothing guarantees that the resume data is written yet. At least
            // one finished piece must be in it, or there would be nothing to go on from.
            EXPECT_TRUE(WaitUntil([&] { return ResumePieces(resume) > 0; }));
        } else {
            BlockOn(Manager->ShutdownAsync());
            Manager->WaitForSaves(EventBound);
        }
        WebUi.reset();
        Manager.reset();
        Make().Load();
        // Loading only fills the list; this lets the queue start the unfinished item again.
        Manager->Schedule();
        return Manager->Items().first();
    };

    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "clean");
        const qint64 before = item->Downloaded.load();
        // Measured from where the round began, so that each restart interrupts a download that has
        // really moved on.
        ASSERT_TRUE(Follow([&] { return item->Downloaded.load() >= before + 150'000; }))
            << int(item->Status()) << " " << item->Record.Error.value_or("").toStdString();
        item = restart(killed);
        EXPECT_EQ(item->Record.InfoHash, key);
        ASSERT_TRUE(Follow([&] {
            return item->Status() == DownloadStatus::Downloading && item->Downloaded.load() > 0;
        }))
            << int(item->Status()) << " " << item->Record.Error.value_or("").toStdString();
        EXPECT_EQ(Torrents->Service().Find(key), item->TorrentHandle) << "filed under the link's hash";
        EXPECT_TRUE(QFile::exists(resume));
    }
    // Read before the limit is lifted, so that it covers what was sent across the two restarts and
    // not the rest of the file.
    const qint64 uploaded = seeding.status().total_payload_upload;
    // For libtorrent a limit of 0 means none, so the rest arrives at full speed.
    seeding.set_upload_limit(0);
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Completed; }))
        << int(item->Status()) << " " << item->Record.Error.value_or("").toStdString();
    EXPECT_TRUE(Written(fx, 0));
    EXPECT_EQ(item->Record.InfoHash, key);
    EXPECT_LT(uploaded, 900'000) << "the restarts did not start over";
}

// Adds the same torrent twice in different forms and at different moments, and checks that one
// copy is downloaded and the other is refused, with no stray files.
TEST_F(TorrentManagerTest, OneTorrentInAnyTwoFormsIsListedOnce)
{
    Settings.SeedAfterComplete = false;
    auto& m = Make();
    Seeder seeder("127.0.0.2");
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "set",
                                          {{"set/a.bin", 60'000}, {"set/b.bin", 25'000}}, Trackers.Url(), true);
    seeder.Seed(fx);
    Trackers.SetPeers({{seeder.Address(), seeder.Port()}});
    const QString peer = QStringLiteral("&dn=set&x.pe=127.0.0.2:%1").arg(seeder.Port());
    enum Form { File, Btih, Btmh, Both };
    // The torrent has a v1 and a v2 hash. The file and the last link give both, while the two
    // links between them give one each and so have no hash in common.
    const std::map<Form, QString> forms = {
        {File, fx.TorrentPath},
        {Btih, "magnet:?xt=urn:btih:" + fx.V1Hex() + peer},
        {Btmh, "magnet:?xt=urn:btmh:1220" + fx.V2Hex() + peer},
        {Both, "magnet:?xt=urn:btih:" + fx.V1Hex() + "&xt=urn:btmh:1220" + fx.V2Hex() + peer},
    };
    // When the second comes: once the first is done; with the first added paused, so
    // that neither form names the other's hash until the second has its metadata; or
    // both at once, so that the engine meets the two as one when the metadata comes.
    enum When { AfterFirst, FirstPaused, Together };
    struct Case {
        Form First;
        Form Second;
        When At;
    };
    QList<Case> cases;
    // Four forms paired with the three others make 12 cases; the loop below adds 2 * 2 = 4, for
    // the two links that share no hash.
    for (const Form a : {File, Btih, Btmh, Both})
        for (const Form b : {File, Btih, Btmh, Both})
            if (a != b) cases.append({a, b, AfterFirst});
    for (const When at : {FirstPaused, Together}) {
        cases.append({Btih, Btmh, at});
        cases.append({Btmh, Btih, at});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 then %2, case %3")
                         .arg(forms.at(c.First).left(24), forms.at(c.Second).left(24))
                         .arg(int(c.At))
                         .toStdString());
        const auto first = Add(forms.at(c.First), c.At != FirstPaused);
        if (c.At == AfterFirst) {
            ASSERT_TRUE(Follow([&] { return first->Status() == DownloadStatus::Completed; }))
                << int(first->Status()) << " " << first->Record.Error.value_or("").toStdString();
            // Here the first item has its metadata, so both hashes are known and Add itself
            // refuses; no second item is made.
            EXPECT_EQ(Message([&] { Add(forms.at(c.Second)); }).toStdString(),
                      "This torrent is already in the list: set");
            EXPECT_EQ(m.Items().size(), 1);
        } else {
            // The second learns it is the same torrent before it writes anything, and goes no further.
            const auto second = Add(forms.at(c.Second));
            ASSERT_TRUE(Follow([&] { return second->Status() == DownloadStatus::Error; }))
                << int(second->Status()) << " " << second->Record.Error.value_or("").toStdString();
            EXPECT_EQ(second->Record.Error.value_or("").toStdString(), "This torrent is already in the list: set");
            // The first is started only after the second has failed, so the refusal does not
            // depend on the first one running.
            if (c.At == FirstPaused) m.Start(first);
            ASSERT_TRUE(Follow([&] { return first->Status() == DownloadStatus::Completed; }))
                << int(first->Status()) << " " << first->Record.Error.value_or("").toStdString();
            // The first item's completion must not bring the refused one back.
            EXPECT_EQ(second->Status(), DownloadStatus::Error);
            // Removed without its files: the files on disk belong to the first item and are
            // checked next.
            BlockOn(m.RemoveAsync(second, false, true));
        }
        EXPECT_TRUE(Written(fx, 0) && Written(fx, 1));
        EXPECT_EQ(FilesUnder(Downloads).join(u' ').toStdString(), "set/a.bin set/b.bin");
        BlockOn(m.RemoveAsync(first, true, true));
        ASSERT_TRUE(m.Items().isEmpty());
        // Its emptied folder would count as a taken name for the next case.
        ASSERT_TRUE(QDir(Downloads + "/set").removeRecursively());
    }

    // After a restart a listed torrent is known by the hashes its record names; a link naming
    // only another one has the listed torrents' files read for theirs.
    for (const auto& [kept, asked] : {std::pair{File, Btmh}, std::pair{Btmh, Btih}}) {
        SCOPED_TRACE(forms.at(asked).left(24).toStdString());
        const auto first = Add(forms.at(kept));
        ASSERT_TRUE(Follow([&] { return first->Status() == DownloadStatus::Completed; }));
        // A full restart, so that what the old engine had learned about the hashes is gone and
        // only the saved data counts.
        BlockOn(Manager->ShutdownAsync());
        Manager->WaitForSaves(EventBound);
        WebUi.reset();
        Manager.reset();
        Make().Load();
        EXPECT_EQ(Message([&] { Add(forms.at(asked)); }).toStdString(),
                  "This torrent is already in the list: set");
        ASSERT_EQ(Manager->Items().size(), 1);
        // Goes through Manager, because m and first refer to the manager that was dropped above.
        BlockOn(Manager->RemoveAsync(Manager->Items().first(), true, true));
        ASSERT_TRUE(QDir(Downloads + "/set").removeRecursively());
    }
}

// Builds a torrent whose two sets of hashes describe different bytes, and checks that the item
// ends in an error and does not go on checking for ever.
TEST_F(TorrentManagerTest, ATorrentWhoseHashesReallyDisagreeEndsInErrorAfterItsChecks)
{
    // v1 hashes of the bytes on disk, v2 hashes of other bytes of the same size: each check
    // finds the two disagreeing, and after its few checks the item fails with the engine's word.
    auto& m = Make();
    const TorrentFixture v1 = MakeTorrent(Env.MakeDir("v1"), "odd", {{"odd/a.bin", 40'000}}, {}, true);
    const QString other = Env.MakeDir("v2");
    QDir().mkpath(other + "/odd");
    QFile b(other + "/odd/a.bin");
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    // Same length and name as the v1 file, but other bytes, so that only the hashes differ.
    b.write(PatternBytes(40'000, 7));
    b.close();
    lt::file_storage fs;
    lt::add_files(fs, QFile::encodeName(other + "/odd").toStdString());
    // 40'000 bytes make three pieces of 16 KiB, the last one of 7'232 bytes. A v2 torrent stores a
    // piece layer for a file longer than one piece, which is copied below.
    lt::create_torrent ct(fs, 16 * 1024);
    // Takes the parent folder, as the paths in the file storage already begin with "odd".
    lt::set_piece_hashes(ct, QFile::encodeName(other).toStdString());
    lt::entry v2 = ct.generate();
    lt::entry mixed;
    mixed = lt::bdecode({v1.Bytes.constData(), v1.Bytes.size()});
    // The v1 piece hashes in the info part stay as they are; only the v2 tree is exchanged.
    mixed["info"]["file tree"] = v2["info"]["file tree"];
    // The layers are looked up by the roots in the file tree, so the two must be replaced
    // together.
    mixed["piece layers"] = v2["piece layers"];
    TorrentFixture fx = v1;
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), mixed);
    // Only the bytes are new; the other fields of fx still describe the v1 torrent.
    fx.Bytes = QByteArray(bytes.data(), qsizetype(bytes.size()));

    // Added paused, so that the folder it will use is known and can be filled before the first
    // check.
    const auto item = AddPick(fx, {}, false);
    ASSERT_TRUE(item->Record.FileName);
    const QString top = Downloads + "/" + *item->Record.FileName;
    QDir().mkpath(top);
    // These bytes match the v1 hashes and not the v2 ones, so the check meets the conflict without
    // a peer.
    ASSERT_TRUE(QFile::copy(v1.Root + "/odd/a.bin", top + "/a.bin"));
    m.Start(item);
    ASSERT_TRUE(Follow([&] { return item->Status() == DownloadStatus::Error; }))
        << int(item->Status()) << " " << item->Record.Error.value_or("").toStdString();
    EXPECT_EQ(item->Record.Error.value_or("").toStdString(), "v1 and v2 hashes do not describe the same data");
}

// Three different torrents share a file name and a folder. Each item must get a name of its own
// and keep it through downloading, a restart, seeding and removal.
TEST_F(TorrentManagerTest, TorrentsOfOneNameInOneFolderKeepTheirOwnFilesForLifeWhicheverWayTheyCome)
{
    Settings.SeedAfterComplete = false;
    auto& m = Make();
    Seeder seeder("127.0.0.2");
    // One name, three torrents; the smaller files' contents begin the larger ones.
    QList<TorrentFixture> fixtures;
    for (const qint64 size : {50'000, 70'000, 30'000}) {
        fixtures.append(MakeTorrent(Env.MakeDir(QStringLiteral("src%1").arg(size)), "shared.bin",
                                    {{"shared.bin", size}}, Trackers.Url()));
        seeder.Seed(fixtures.last());
    }
    Trackers.SetPeers({{seeder.Address(), seeder.Port()}});
    // References into the list, which is not changed after this point.
    const auto& [a, b, c] = std::tie(fixtures[0], fixtures[1], fixtures[2]);
    const auto first = AddPick(a, {});
    ASSERT_TRUE(Follow([&] { return first->Status() == DownloadStatus::Completed; }));
    // A magnet link's name comes with its metadata; a .torrent's at once, while the other one runs.
    const auto second = Add(b.Magnet() + QStringLiteral("&x.pe=127.0.0.2:%1").arg(seeder.Port()));
    const auto third = AddPick(c, {});
    // Its name is known from the .torrent, so it takes the first free number while the magnet
    // added before it still has none.
    EXPECT_EQ(third->Record.FileName, "shared (1).bin");
    ASSERT_TRUE(Follow([&] {
        return second->Status() == DownloadStatus::Completed && third->Status() == DownloadStatus::Completed;
    })) << int(second->Status()) << " " << second->Record.Error.value_or("").toStdString();
    // The name is settled when the metadata comes, and by then "shared.bin" and "shared (1).bin"
    // are both taken.
    EXPECT_EQ(second->Record.FileName, "shared (2).bin");

    const auto expect = [&](const QString& name, const TorrentFixture& fx) {
        // Compares by the name on disk, which here is not the path inside the torrent. It needs no
        // manager, so it also works after the restart.
        const QString expected = Sha256Of(fx.Content(fx.Files[0]));
        EXPECT_TRUE(WaitUntil([&] { return Sha256OfFile(Downloads + "/" + name) == expected; })) << name.toStdString();
    };
    expect("shared.bin", a);
    expect("shared (1).bin", c);
    expect("shared (2).bin", b);

    // The next start keeps each name; each item checks and seeds its own file.
    BlockOn(m.ShutdownAsync());
    Manager->WaitForSaves(EventBound);
    WebUi.reset();
    Manager.reset();
    // Set while no manager exists, so that the next one starts with seeding on.
    Settings.SeedAfterComplete = true;
    Settings.AutoResumeSeeding = true;
    Make().Load();
    QStringList names;
    for (const auto& item : Manager->Items()) names << item->Record.FileName.value_or("");
    // The list keeps the order of adding, so the magnet's "(2)" stands before the "(1)" that was
    // named earlier.
    EXPECT_EQ(names.join(u'|').toStdString(), "shared.bin|shared (2).bin|shared (1).bin");
    ASSERT_TRUE(Follow([&] {
        // Seeding takes a complete file. An item that checked the file of one of the others would
        // find the wrong size or content and not get there.
        for (const auto& item : Manager->Items())
            if (!item->TorrentHandle || item->TorrentHandle->State() != EngineTorrentState::Seeding) return false;
        return true;
    }));
    EXPECT_EQ(FilesUnder(Downloads).join(u'|').toStdString(), "shared (1).bin|shared (2).bin|shared.bin");

    // Deleting one with its files takes its own file only.
    BlockOn(Manager->RemoveAsync(Manager->Items().first(), true, true));
    EXPECT_EQ(FilesUnder(Downloads).join(u'|').toStdString(), "shared (1).bin|shared (2).bin");
    expect("shared (1).bin", c);
    expect("shared (2).bin", b);
}
