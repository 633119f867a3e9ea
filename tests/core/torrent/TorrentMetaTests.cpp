// A torrent's metadata as values: the one parse that the add dialog, the
// details window and the runner share, pad files flagged, bad input refused.

#include "core/torrent/TorrentMeta.h"
#include "core/model/Errors.h"
#include "core/torrent/TorrentTestKit.h"

#include <libtorrent/create_torrent.hpp>

namespace Tarnfetch::Testing {
namespace {

using namespace Core;

class TorrentMetaTest : public TempHomeTest {};

// Uppercase hex of the raw digest bytes, because TorrentMeta reports its hashes in uppercase and
// the comparisons are case-sensitive. 20 bytes of SHA-1 give 40 characters, 32 bytes of SHA-256
// give 64.
QString HexOf(const lt::sha1_hash& h) { return QString::fromLatin1(QByteArray(h.data(), int(h.size())).toHex().toUpper()); }
QString HexOf(const lt::sha256_hash& h) { return QString::fromLatin1(QByteArray(h.data(), int(h.size())).toHex().toUpper()); }

TEST_F(TorrentMetaTest, HybridTorrentFlagsPadFilesAndKeepsEngineIndexes)
{
    const QString tracker = QStringLiteral("http://127.0.0.1:9/announce");
    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "set",
                                          {{"set/a.bin", 40'000}, {"set/sub/b.bin", 20'000}, {"set/c.bin", 30'000}},
                                          tracker, true);
    const TorrentMeta m = TorrentMeta::Parse(fx.Bytes);
    EXPECT_EQ(m.Name, "set");
    const lt::file_storage& fs = fx.Info->files();
    ASSERT_EQ(m.Files.size(), fs.num_files());
    // Three files were asked for, so more than three entries proves padding was added. Without it
    // the Pad comparison below would only ever see false.
    ASSERT_GT(m.Files.size(), 3) << "the hybrid fixture has pad files";
    for (const TorrentMetaFile& f : m.Files) {
        // Index counts pad files too. It has to address the engine's own file list, not a position
        // among the user's files.
        const lt::file_index_t i(f.Index);
        EXPECT_EQ(f.Pad, fs.pad_file_at(i));
        EXPECT_EQ(f.Path, QString::fromStdString(fs.file_path(i)));
        EXPECT_EQ(f.Length, fs.file_size(i));
    }
    QStringList user;
    for (const TorrentMetaFile& f : m.UserFiles()) user << f.Path + u':' + QString::number(f.Length);
    // Sorting makes the comparison independent of file order; "set/c.bin" then comes before
    // "set/sub/b.bin".
    user.sort();
    EXPECT_EQ(user, (QStringList{"set/a.bin:40000", "set/c.bin:30000", "set/sub/b.bin:20000"}));
    // 40,000 + 20,000 + 30,000: the padding must not count towards the size.
    EXPECT_EQ(m.TotalSize(), 90'000);
    const lt::info_hash_t hashes = fx.Info->info_hashes();
    EXPECT_EQ(m.InfoHashV1, HexOf(hashes.v1));
    EXPECT_EQ(m.InfoHashV2, HexOf(hashes.v2));
    EXPECT_EQ(m.Key(), fx.Key());
    EXPECT_EQ(m.Trackers, QStringList{tracker});
    EXPECT_FALSE(m.Private);
}

TEST_F(TorrentMetaTest, PrivateV2OnlyTorrentAndInputThatIsNoTorrent)
{
    lt::file_storage fs;
    fs.add_file("solo.bin", 5'000);
    lt::create_torrent ct(fs, 16 * 1024, lt::create_torrent::v2_only);
    ct.set_priv(true);
    ct.add_tracker("udp://127.0.0.1:9/announce", 0);
    ct.add_tracker("http://127.0.0.1:9/announce", 1);
    // 5,000 bytes fit in one 16 KiB piece, so a single hash for file 0, piece 0 completes the
    // torrent. The 32 characters are used as the 32 raw digest bytes, not as hex, and no file
    // content has to exist.
    ct.set_hash2(lt::file_index_t(0), lt::piece_index_t::diff_type(0), lt::sha256_hash("0123456789abcdef0123456789abcdef"));
    const std::vector<char> buf = ct.generate_buf();
    const TorrentMeta m = TorrentMeta::Parse(QByteArray(buf.data(), qsizetype(buf.size())));
    EXPECT_TRUE(m.Private);
    EXPECT_TRUE(m.InfoHashV1.isEmpty());
    EXPECT_EQ(m.InfoHashV2.size(), 64);
    EXPECT_EQ(m.Key(), m.InfoHashV2);
    // Trackers come out in tier order, 0 before 1.
    EXPECT_EQ(m.Trackers, (QStringList{"udp://127.0.0.1:9/announce", "http://127.0.0.1:9/announce"}));
    ASSERT_EQ(m.UserFiles().size(), 1);
    EXPECT_EQ(m.UserFiles()[0].Path, "solo.bin");

    const TorrentFixture fx = MakeTorrent(Env.MakeDir("src"), "set", {{"set/a.bin", 1'000}}, {});
    // Each entry fails for a different reason. "no info" is well-formed bencode, a dictionary with
    // just an announce key, and "too large" is one byte over the limit.
    const QList<std::pair<const char*, QByteArray>> bad = {
        {"empty", QByteArray()},
        {"not bencode", QByteArray("hello")},
        {"cut short", fx.Bytes.left(fx.Bytes.size() / 2)},
        {"no info", QByteArray("d8:announce3:urle")},
        {"too large", QByteArray(TorrentMeta::MaxBytes + 1, 'd')},
    };
    for (const auto& [name, bytes] : bad) {
        try {
            TorrentMeta::Parse(bytes);
            // Records the failure without ending the test, so the remaining inputs are still
            // tried.
            ADD_FAILURE() << name << ": parsed";
        } catch (const ArgumentError& e) {
            EXPECT_FALSE(e.Message().isEmpty()) << name;
        }
    }
}

} // namespace
} // namespace Tarnfetch::Testing
