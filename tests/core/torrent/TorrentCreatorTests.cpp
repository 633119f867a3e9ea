// The torrent creator: what goes into the file (nested, empty, hidden and
// linked entries, options), that libtorrent's own creator agrees, that real
// sessions seed from it, and that a cancelled or failed run leaves an
// existing output as it was.

#include "core/torrent/TorrentCreator.h"
#include "core/model/Errors.h"
#include "core/torrent/TorrentService.h"
#include "core/torrent/TorrentTestKit.h"

#include <QDirIterator>
#include <QProcess>
#include <QThread>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_status.hpp>

#include <condition_variable>
#include <thread>

namespace Tarnfetch::Testing {
namespace {

using namespace Core;

// Runs the torrent creator on small trees built under a temporary root and reads the written file
// back with libtorrent. File contents come from a formula, (i * 31 + seed) mod 256, so files with
// different seeds differ at every byte and no test data has to be stored. The tests move from
// entries and options, through hashes compared with a second creator and a transfer between two
// sessions, to runs that must end in an exception. The cancellation case runs the creator on a
// second thread, with one mutex guarding the two flags it shares with the progress callback.
void Write(const QString& path, qint64 size, char seed = 1)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray data(size, '\0');
    for (qint64 i = 0; i < size; ++i) data[i] = char((i * 31 + seed) & 0xff);
    f.write(data);
}

// Pad files are left out because a hybrid torrent may hold them between the real ones to align
// files to pieces. Sorting makes the result independent of storage order, so tests can compare it
// with a fixed list.
QStringList FilesOf(const lt::torrent_info& ti)
{
    QStringList out;
    const lt::file_storage& fs = ti.files();
    for (lt::file_index_t i : fs.file_range())
        if (!(fs.file_flags(i) & lt::file_storage::flag_pad_file)) out << QString::fromStdString(fs.file_path(i));
    out.sort();
    return out;
}

// The options not set here keep their defaults, so the failure cases differ in nothing but source
// and output.
TorrentCreateOptions Between(const QString& source, const QString& output)
{
    TorrentCreateOptions o;
    o.Source = source;
    o.Output = output;
    return o;
}

class TorrentCreatorTest : public TempHomeTest {
protected:
    // share/ with a nested file, an empty file, hidden entries and links (one looping).
    QString MakeShare()
    {
        const QString s = Env.Root() + QStringLiteral("/share");
        Write(s + QStringLiteral("/a.bin"), 100'000);
        Write(s + QStringLiteral("/deep/er/b.bin"), 40'000, 3);
        Write(s + QStringLiteral("/empty.txt"), 0);
        QDir().mkpath(s + QStringLiteral("/empty-folder"));
        Write(s + QStringLiteral("/.hidden"), 500);
        Write(s + QStringLiteral("/.git/config"), 500);
        // Lies beside the share, not in it. If links were followed, its 7,000 bytes would turn up
        // as share/link.bin and raise the total size.
        Write(Env.Root() + QStringLiteral("/outside.bin"), 7'000);
        QFile::link(Env.Root() + QStringLiteral("/outside.bin"), s + QStringLiteral("/link.bin"));
        // Points back at the share itself, so a walk that followed links would go through
        // deep/loop/deep/loop without end.
        QFile::link(s, s + QStringLiteral("/deep/loop"));
        return s;
    }

    // The error code overload keeps a bad file from throwing: the test records the failure with
    // libtorrent's message and goes on with an empty torrent_info.
    lt::torrent_info Load(const QString& path)
    {
        lt::error_code ec;
        lt::torrent_info ti(QFile::encodeName(path).toStdString(), ec);
        EXPECT_FALSE(ec) << ec.message();
        return ti;
    }
};

TEST_F(TorrentCreatorTest, WritesAHybridTorrentOfTheVisibleFilesWithTheGivenOptions)
{
    const QString share = MakeShare();
    const QString out = Env.Root() + QStringLiteral("/out/share.torrent");
    QDir().mkpath(Env.Root() + QStringLiteral("/out"));
    QList<std::pair<qint64, qint64>> reports;
    TorrentCreateOptions o;
    // The doubled slash at the end must not reach the torrent: its name is still expected to be
    // "share", not an empty last path part.
    o.Source = share + QStringLiteral("//");
    o.Output = out;
    o.PieceSize = 16384;
    // Five lines go in and two trackers are expected out. The comment and the line that is no link
    // drop out, and the upper-case line counts as a repeat of the first, since scheme and host
    // ignore case. The https tracker therefore gets tier 1, not a number with gaps.
    o.Trackers = TorrentService::ParseTrackerList(QStringLiteral(
        "udp://tracker.example:1337/announce\n# comment\nnot a link\nUDP://TRACKER.EXAMPLE:1337/announce\n"
        "https://t2.example/announce"));
    // The outer spaces are expected to be trimmed, while the letters outside ASCII must survive
    // the trip through the file's UTF-8.
    o.Comment = QStringLiteral("  Bản phát hành  ");
    o.Private = true;
    o.Progress = [&](qint64 done, qint64 total) { reports.append({done, total}); };
    // An empty stop token has no stop source behind it, so this run cannot be cancelled.
    const TorrentCreateResult r = TorrentCreator::Create(o, {});

    const lt::torrent_info ti = Load(out);
    EXPECT_TRUE(ti.info_hashes().has_v1());
    EXPECT_TRUE(ti.info_hashes().has_v2());
    EXPECT_EQ(ti.piece_length(), 16384);
    EXPECT_TRUE(ti.priv());
    EXPECT_EQ(QString::fromStdString(ti.comment()), QStringLiteral("Bản phát hành"));
    EXPECT_EQ(QString::fromStdString(ti.name()), QStringLiteral("share"));
    QStringList tiers;
    for (const lt::announce_entry& a : ti.trackers()) tiers << QStringLiteral("%1:%2").arg(a.tier).arg(QString::fromStdString(a.url));
    EXPECT_EQ(tiers, (QStringList{QStringLiteral("0:udp://tracker.example:1337/announce"),
                                  QStringLiteral("1:https://t2.example/announce")}));
    // The empty file stays, because it is a real entry of length 0. The empty folder, the hidden
    // file, the file in the hidden folder and both links must be absent.
    EXPECT_EQ(FilesOf(ti), (QStringList{QStringLiteral("share/a.bin"), QStringLiteral("share/deep/er/b.bin"),
                                        QStringLiteral("share/empty.txt")}));
    // 100,000 + 40,000 + 0 bytes from the three visible files; a hidden or linked file taken in by
    // mistake would change this sum.
    EXPECT_EQ(r.TotalSize, 140'000);
    EXPECT_EQ(r.FileCount, 3);
    ASSERT_FALSE(reports.isEmpty());
    // The final report must say done equals total, or a progress bar fed by it would stop short of
    // the end.
    EXPECT_EQ(reports.last().first, reports.last().second);
    // No temporary file stays beside the output.
    EXPECT_EQ(QDir(Env.Root() + QStringLiteral("/out")).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("share.torrent")});
}

TEST_F(TorrentCreatorTest, InfoHashesEqualLibtorrentsPythonCreator)
{
    const QString share = Env.Root() + QStringLiteral("/data");
    // None of the sizes is a multiple of the 32,768-byte piece, so each file ends in a short
    // piece: 300,000 bytes make nine full pieces and a rest of 5,088.
    Write(share + QStringLiteral("/one.bin"), 300'000);
    Write(share + QStringLiteral("/sub/two.bin"), 70'001, 9);
    Write(Env.Root() + QStringLiteral("/single.iso"), 50'000, 5);
    for (const QString& source : {share, Env.Root() + QStringLiteral("/single.iso")}) {
        TorrentCreateOptions o;
        o.Source = source;
        o.Output = Env.Root() + QStringLiteral("/ours.torrent");
        // Must equal the piece size written into the script below. The piece length is part of the
        // info dictionary, so a difference would change both hashes even with the same content.
        o.PieceSize = 32768;
        const TorrentCreateResult r = TorrentCreator::Create(o, {});
        QProcess py;
        // With -c, sys.argv[0] is "-c" itself, so the three arguments start at 1: the source, its
        // parent folder and the output. The parent is needed because the paths in the file storage
        // begin with the source's own name.
        py.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import libtorrent as lt, sys\n"
                                 "fs = lt.file_storage(); lt.add_files(fs, sys.argv[1])\n"
                                 "t = lt.create_torrent(fs, 32768); lt.set_piece_hashes(t, sys.argv[2])\n"
                                 "open(sys.argv[3], 'wb').write(lt.bencode(t.generate()))\n"
                                 "h = lt.torrent_info(sys.argv[3]).info_hashes(); print(h.v1, h.v2)\n"),
                  source, QFileInfo(source).absolutePath(), Env.Root() + QStringLiteral("/py.torrent")});
        ASSERT_TRUE(py.waitForFinished(60000));
        ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
        // The script prints the v1 and v2 hashes with one space between them, and trimming removes
        // the line end.
        EXPECT_EQ(QString::fromLatin1(py.readAllStandardOutput()).trimmed(), r.InfoHashV1 + u' ' + r.InfoHashV2)
            << source.toStdString();
    }
}

TEST_F(TorrentCreatorTest, APlainSessionFindsEveryPieceAndSeedsALeecher)
{
    const QString share = Env.Root() + QStringLiteral("/seed/movie");
    Write(share + QStringLiteral("/part1.bin"), 200'000);
    Write(share + QStringLiteral("/part2.bin"), 123'457, 4);
    TorrentCreateOptions o;
    o.Source = share;
    o.Output = Env.Root() + QStringLiteral("/movie.torrent");
    TorrentCreator::Create(o, {});
    auto ti = std::make_shared<lt::torrent_info>(QFile::encodeName(o.Output).toStdString());

    Seeder seeder("127.0.0.1");
    lt::add_torrent_params seed;
    seed.ti = ti;
    // The save path is the parent of "movie", because the torrent's name is added to it when
    // libtorrent looks for the files.
    seed.save_path = QFile::encodeName(Env.Root() + QStringLiteral("/seed")).toStdString();
    lt::torrent_handle s = seeder.Session().add_torrent(seed);
    // No resume data is given, so the session has to hash the files on disk itself. A wrong piece
    // hash would leave it short of seeding and the wait would run out.
    ASSERT_TRUE(WaitUntil([&] { return s.status().is_seeding; }));
    EXPECT_EQ(s.status().num_pieces, ti->num_pieces());

    const QString into = Env.MakeDir(QStringLiteral("leech"));
    {
        Seeder leecher("127.0.0.2");
        lt::torrent_handle l = leecher.Leech(TorrentFixture{QString(), QString(), QByteArray(), ti, {}, }, into);
        // The torrent was made without trackers, so the leecher is told directly where its peer
        // listens.
        l.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), std::uint16_t(seeder.Port())));
        ASSERT_TRUE(WaitUntil([&] { return l.status().is_seeding; }));
        // A piece counts as passed before the disk thread has written it; ending the session waits for the writes.
    }
    for (const char* name : {"/part1.bin", "/part2.bin"})
        EXPECT_EQ(Sha256OfFile(into + QStringLiteral("/movie") + QLatin1String(name)),
                  Sha256OfFile(share + QLatin1String(name)));
}

TEST_F(TorrentCreatorTest, CancelledOrFailedRunsLeaveTheOldFileAndNoLeftover)
{
    const QString share = Env.Root() + QStringLiteral("/big");
    // 64 pieces at the piece size set below, 1,048,576 bytes in total.
    Write(share + QStringLiteral("/data.bin"), 64 * 16384);
    const QString out = Env.Root() + QStringLiteral("/old.torrent");
    Write(out, 321, 7);
    const QString before = Sha256OfFile(out);

    // Held at the first progress report; cancelled while it waits.
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, released = false;
    std::stop_source stop;
    std::exception_ptr failure;
    TorrentCreateOptions o;
    o.Source = share;
    o.Output = out;
    o.PieceSize = 16384;
    o.Threads = 1;
    // The first call stops here until the test sets released. Later calls find it already true and
    // pass straight through, so the run is held up once.
    o.Progress = [&](qint64, qint64) {
        std::unique_lock lock(m);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    };
    // An exception that left the thread function would end the whole process, so it is stored and
    // looked at after join, when the thread can no longer write to it.
    std::thread run([&] {
        try {
            TorrentCreator::Create(o, stop.get_token());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    {
        // The stop is requested before released is set, and both happen under the lock the
        // callback needs to wake. When the creator goes on, the request is therefore already
        // visible to it.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return reached; });
        stop.request_stop();
        released = true;
        cv.notify_all();
    }
    run.join();
    EXPECT_THROW(std::rethrow_exception(failure), OperationCanceled);
    EXPECT_EQ(Sha256OfFile(out), before);

    // Outputs that cannot be written, or that would replace the source or a file in it.
    Write(Env.Root() + QStringLiteral("/plain-file"), 10);
    // The parent of this output is an ordinary file, so nothing can be created below it. That is
    // an I/O failure, whereas the next cases are refused as wrong arguments.
    EXPECT_THROW(TorrentCreator::Create(Between(share, Env.Root() + QStringLiteral("/plain-file/x.torrent")), {}), IoError);
    EXPECT_THROW(TorrentCreator::Create(Between(share, share + QStringLiteral("/data.bin")), {}), ArgumentError);
    // No such file exists yet, but an output inside the source folder is refused as well, not just
    // one that would overwrite a source file.
    EXPECT_THROW(TorrentCreator::Create(Between(share, share + QStringLiteral("/new.torrent")), {}), ArgumentError);
    EXPECT_THROW(TorrentCreator::Create(Between(share + QStringLiteral("/data.bin"), share + QStringLiteral("/data.bin")), {}),
                 ArgumentError);
    // An empty folder gives no files to put in a torrent. The output is the old torrent, so the
    // hash check after it covers this refusal too.
    EXPECT_THROW(TorrentCreator::Create(Between(Env.MakeDir(QStringLiteral("nothing")), out), {}), ArgumentError);
    EXPECT_EQ(Sha256OfFile(out), before);
    QStringList leftovers;
    // Searches the whole root, hidden files included, since a temporary file could have been left
    // beside any of the outputs tried above.
    for (QDirIterator it(Env.Root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        if (it.next().contains(QStringLiteral(".tmp-"))) leftovers << it.filePath();
    EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(u' ').toStdString();
}

TEST_F(TorrentCreatorTest, NamesTheOutputAndSeedFolderFromTheSource)
{
    EXPECT_EQ(TorrentCreator::SuggestedFileName(QStringLiteral("/home/u/Movies/")), QStringLiteral("Movies.torrent"));
    // The suffix is added to the full name. Cutting at the last dot would lose the "gz" of the
    // source.
    EXPECT_EQ(TorrentCreator::SuggestedFileName(QStringLiteral("/home/u/a.tar.gz")), QStringLiteral("a.tar.gz.torrent"));
    EXPECT_EQ(TorrentCreator::SeedFolder(QStringLiteral("/home/u/Movies//")), QStringLiteral("/home/u"));
    EXPECT_EQ(TorrentCreator::SeedFolder(QStringLiteral("/home/u/a.iso")), QStringLiteral("/home/u"));
    // "\" is a name character here.
    EXPECT_EQ(TorrentCreator::SuggestedFileName(QStringLiteral("/x/a\\")), QStringLiteral("a\\.torrent"));
    // The number of hashing threads depends on the machine and the disk, so just the limits 1 to 8
    // are checked.
    EXPECT_GE(TorrentCreator::HashingThreads(Env.Root()), 1);
    EXPECT_LE(TorrentCreator::HashingThreads(Env.Root()), 8);
}

} // namespace
} // namespace Tarnfetch::Testing
