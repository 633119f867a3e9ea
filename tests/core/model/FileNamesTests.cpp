/*
 * Checks how file names are cleaned, shortened and reserved, and how downloaded files are deleted,
 * against real folders in a temporary home. Sanitize turns raw text into a usable name;
 * ReserveUnique starts from that result and counts up until a name is free both in the reserved
 * set and on disk, then holds it until Release. That set is shared by the calling threads, so
 * choosing and reserving must act as one step. Deletion either unlinks a file or moves it to the
 * trash, and real failures arrive as IoError.
 */
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

using namespace Tarnfetch::Core;
using Tarnfetch::Testing::TempHomeTest;

namespace {

void Touch(const QString& path)
{
    QFile f(path);
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("x");
}

void Symlink(const QString& target, const QString& link)
{
    ASSERT_TRUE(QFile::link(target, link)) << link.toStdString();
}

// The longest name the program can derive from a sanitised one: a counter,
// then a copy's temporary suffix.
qsizetype LongestDerivedBytes(const QString& name)
{
    // The counter adds 10 bytes and the temporary suffix 9 + 32, so a sanitised name may use at
    // most 255 - 51 = 204 bytes.
    const QString derived = name + " (9999999)" + ".zevmove-" + QString(32, u'f');
    return derived.toUtf8().size();
}

// Half of a surrogate pair has no UTF-8 form and is replaced on the way, so a split character
// makes the round trip differ.
bool IsWholeUtf16(const QString& s) { return QString::fromUtf8(s.toUtf8()) == s; }

} // namespace

TEST(FileNamesSanitize, ReplacesForbiddenAndTrims)
{
    // Dots and spaces are trimmed from both ends, and a name with nothing left becomes "download".
    // A forbidden character turns into one underscore, so "../../etc/passwd" loses its leading
    // dots and keeps no separator. Direction marks count as forbidden because they can make
    // "fdp.exe" display as "exe.pdf"; the no-break space 0xA0 stays.
    const struct { QString in; QString out; } cases[] = {
        {QString(), "download"},
        {"", "download"},
        {"   ", "download"},
        {"...", "download"},
        {" . ", "download"},
        {"  .My: video?.mp4 . ", "My_ video_.mp4"},
        {"a\tb", "a_b"},
        {"a\"b<c>d|e:f*g?h\\i/j", "a_b_c_d_e_f_g_h_i_j"},
        {QString("x") + QChar(0) + QChar(31) + "y", "x__y"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {QString("a") + QChar(0x7F) + QChar(0x80) + QChar(0x9F) + "b", "a___b"},
        {QString("report") + QChar(0x202E) + "fdp.exe", "report_fdp.exe"},
        {QString("x") + QChar(0x200E) + QChar(0x200F) + QChar(0x061C) + QChar(0x202A) + QChar(0x2066) + QChar(0x2069) + "y",
         "x______y"},
        {QString("caf") + QChar(0xE9) + QChar(0xA0) + "z", QString("caf") + QChar(0xE9) + QChar(0xA0) + "z"},
        {"Tiếng Việt 日本語.mkv", "Tiếng Việt 日本語.mkv"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileNames::Sanitize(c.in), c.out) << c.in.toStdString();
}

TEST(FileNamesSanitize, CutsLongNamesKeepingShortExtensions)
{
    const QString mp4 = QString(246, u'n') + ".mp4";
    ASSERT_EQ(mp4.size(), 250);
    EXPECT_EQ(FileNames::Sanitize(mp4), QString(196, u'n') + ".mp4");

    // A dot and 29 letters are too long to be kept as an extension, so the name is simply cut at
    // 200 characters.
    const QString longExtension = QString(220, u'n') + "." + QString(29, u'e');
    ASSERT_EQ(longExtension.size(), 250);
    EXPECT_EQ(FileNames::Sanitize(longExtension), longExtension.left(200));

    const QString exactly200 = QString(196, u'n') + ".zip";
    EXPECT_EQ(FileNames::Sanitize(exactly200), exactly200);
}

// Linux names are limited to 255 bytes: what Sanitize returns must leave room
// for every suffix added later, without splitting a character.
TEST(FileNamesSanitize, KeepsRoomForSuffixesInUtf8)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units, four bytes
    // Both limits apply: 200 UTF-16 units and 204 UTF-8 bytes, extension included. In the fourth
    // case there is no extension, so 150 + 13 * 4 = 202 bytes fit, while a fourteenth emoji would
    // make 206.
    const struct { QString in; QString expected; } cases[] = {
        // 3-byte characters: (204 - 4) / 3 = 66 kept before the extension.
        {QString(100, QChar(0x65E5)) + ".mkv", QString(66, QChar(0x65E5)) + ".mkv"},
        // The 200-character cut would fall inside the pair: the whole pair goes.
        {QString(195, u'a') + emoji.repeated(10) + ".txt", QString(195, u'a') + ".txt"},
        // The byte budget cuts between pairs: 200 bytes of 4-byte characters.
        {emoji.repeated(100) + ".txt", emoji.repeated(50) + ".txt"},
        {QString(150, u'a') + emoji.repeated(20), QString(150, u'a') + emoji.repeated(13)},
        // A short name stays as it is.
        {QString::fromUtf8("Bài hát hay nhất.mp3"), QString::fromUtf8("Bài hát hay nhất.mp3")},
    };
    for (const auto& c : cases) {
        const QString out = FileNames::Sanitize(c.in);
        EXPECT_EQ(out, c.expected) << c.in.toStdString();
    }

    const QString vietnamese = QString::fromUtf8("Tiếng Việt có dấu ");
    const QString samples[] = {
        vietnamese.repeated(15) + ".mp4",
        QString::fromUtf8("東京の夜景と音楽").repeated(40) + ".flac",
        QString::fromUtf8("ệ").repeated(199) + emoji + ".zip",
        emoji.repeated(150),
        QString(300, u'x'),
    };
    for (const QString& in : samples) {
        const QString out = FileNames::Sanitize(in);
        EXPECT_LE(LongestDerivedBytes(out), 255) << in.toStdString();
        EXPECT_TRUE(IsWholeUtf16(out)) << in.toStdString();
        // The extension is put back after the cut, so just the part before the last dot has to be
        // a prefix of the input.
        EXPECT_TRUE(in.startsWith(out.left(out.lastIndexOf(u'.') > 0 ? out.lastIndexOf(u'.') : out.size())));
    }
    EXPECT_TRUE(FileNames::Sanitize(vietnamese.repeated(15) + ".mp4").endsWith(".mp4"));
}

class FileNamesReserve : public TempHomeTest {
protected:
    QString Dir = Env.MakeDir("downloads");
    QString At(const QString& name) const { return Dir + "/" + name; }
};

TEST_F(FileNamesReserve, CountsUpFromTheSanitisedName)
{
    // No file is created here: the first call's reservation alone makes the second one count on.
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "clip.mp4"), "clip.mp4");
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "clip.mp4"), "clip (1).mp4");
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "clip.mp4"), "clip (2).mp4");
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "a:b?.txt"), "a_b_.txt");
    EXPECT_TRUE(FileNames::IsReserved(Dir, "clip (1).mp4"));

    // The counter goes before the last dot, or at the end of a name without one.
    FileNames::Reserve(Dir, "archive.tar.gz");
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "archive.tar.gz"), "archive.tar (1).gz");
    FileNames::Reserve(Dir, "README");
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "README"), "README (1)");
    // A trailing separator on the folder names the same paths.
    EXPECT_EQ(FileNames::ReserveUnique(Dir + "/", "README"), "README (2)");
}

TEST_F(FileNamesReserve, ReservedSetIgnoresCaseButDiskIsExact)
{
    // Reservations differing in case collide, though the result keeps the requested spelling.
    // Report.pdf below is on disk but not reserved, so report.pdf is still free on a
    // case-sensitive file system.
    FileNames::Reserve(Dir, "Movie.MKV");
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "movie.mkv"), "movie (1).mkv");

    Touch(At("Report.pdf"));
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "report.pdf"), "report.pdf");
}

TEST_F(FileNamesReserve, AnyEntryOnDiskMakesANameTaken)
{
    FileNames::Reserve(Dir, "report.pdf");
    Touch(At("report (1).pdf"));
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "report.pdf"), "report (2).pdf");

    // A name is also taken when its ".zevpart" companion exists. The dangling links matter because
    // a plain existence check follows the link, finds no target and would report the name as free.
    const struct { const char* name; void (*make)(const QString& path); } cases[] = {
        {"file.bin", [](const QString& p) { Touch(p); }},
        {"folder.bin", [](const QString& p) { QDir().mkpath(p); }},
        {"part.bin", [](const QString& p) { Touch(p + ".zevpart"); }},
        {"dangling.bin", [](const QString& p) { Symlink(p + ".missing-target", p); }},
        {"dangling-part.bin", [](const QString& p) { Symlink(p + ".missing-target", p + ".zevpart"); }},
    };
    for (const auto& c : cases) {
        const QString name = c.name;
        c.make(At(name));
        const QString expected = name.left(name.size() - 4) + " (1).bin";
        EXPECT_EQ(FileNames::ReserveUnique(Dir, name), expected) << c.name;
    }
}

TEST_F(FileNamesReserve, ReserveAndReleaseIgnoreEmptyArguments)
{
    FileNames::Reserve("", "x.txt");
    FileNames::Reserve(Dir, "");
    FileNames::Reserve(QString(), QString());
    EXPECT_FALSE(FileNames::IsReserved("", "x.txt"));
    FileNames::Release(Dir, "never-reserved.txt");
    FileNames::Release("", "");

    EXPECT_EQ(FileNames::ReserveUnique(Dir, "x.txt"), "x.txt");
    // Release ignores case as well, so "X.TXT" frees "x.txt".
    FileNames::Release(Dir, "X.TXT");
    EXPECT_FALSE(FileNames::IsReserved(Dir, "x.txt"));
    EXPECT_EQ(FileNames::ReserveUnique(Dir, "x.txt"), "x.txt");
}

TEST_F(FileNamesReserve, FailuresReachTheCaller)
{
    // Unlike Reserve, which ignores an empty folder, ReserveUnique has to return a name and so
    // rejects it.
    EXPECT_THROW(FileNames::ReserveUnique(QString(), "x.txt"), ArgumentError);
    // A folder name longer than the system allows cannot be tested.
    const QString tooLong = Dir + "/" + QString(300, u'd');
    try {
        FileNames::ReserveUnique(tooLong, "x.txt");
        FAIL() << "expected IoError";
    } catch (const IoError& e) {
        EXPECT_EQ(e.Code(), ENAMETOOLONG);
    }
}

TEST_F(FileNamesReserve, ConcurrentCallersNeverShareAName)
{
    constexpr int Threads = 8;
    constexpr int PerThread = 40;
    std::mutex lock;
    QStringList names;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                // Runs outside the mutex, which guards just the list, so that calls really
                // overlap. If checking and reserving were separate steps, two threads could get
                // the same name.
                const QString name = FileNames::ReserveUnique(Dir, "same.iso");
                if (i % 10 == 0) FileNames::Reserve(Dir, QString("other-%1-%2").arg(t).arg(i));
                std::lock_guard guard(lock);
                names.append(name);
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(names.size(), Threads * PerThread);
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size());
    EXPECT_TRUE(names.contains("same.iso"));
    // 8 * 40 = 320 calls take "same.iso" and the counters 1 to 319.
    EXPECT_TRUE(names.contains(QString("same (%1).iso").arg(Threads * PerThread - 1)));
}

class FileDeletion : public TempHomeTest {
protected:
    QString Dir = Env.MakeDir("downloads");
};

TEST_F(FileDeletion, NothingToDeleteDoesNothing)
{
    const QString folder = Env.MakeDir("downloads/folder");
    // Blank paths, a missing file and a folder are accepted silently; the folder must survive.
    for (const QString& path : {QString(), QString(""), QString("  "), Dir + "/missing.bin", folder})
        EXPECT_NO_THROW(DownloadedFileDeletion::Delete(path, true)) << path.toStdString();
    EXPECT_TRUE(QDir(folder).exists());
}

TEST_F(FileDeletion, PermanentlyUnlinksFilesAndDanglingLinks)
{
    const QString file = Dir + "/done.zip";
    Touch(file);
    DownloadedFileDeletion::Delete(file, true);
    EXPECT_FALSE(QFile::exists(file));

    const QString link = Dir + "/link.zip";
    Symlink(Dir + "/gone", link);
    DownloadedFileDeletion::Delete(link, true);
    // QFile::exists follows links and would be false for a dangling link even before deletion, so
    // the link itself is checked.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
}

TEST_F(FileDeletion, MovesToTheTrashOfTheUser)
{
    const QString file = Dir + QString::fromUtf8("/Bài hát.mp3");
    Touch(file);
    DownloadedFileDeletion::Delete(file, false);
    EXPECT_FALSE(QFile::exists(file));
    const QString trash = Env.DataHome() + "/Trash";
    EXPECT_TRUE(QFile::exists(trash + QString::fromUtf8("/files/Bài hát.mp3")));
    EXPECT_TRUE(QFile::exists(trash + QString::fromUtf8("/info/Bài hát.mp3.trashinfo")));
}

TEST_F(FileDeletion, FailuresReachTheCaller)
{
    // The trash cannot be made when a file stands where its folder belongs.
    Touch(Env.DataHome() + "/Trash");
    const QString file = Dir + "/keep.bin";
    Touch(file);
    EXPECT_THROW(DownloadedFileDeletion::Delete(file, false), IoError);
    // A failed move to the trash must not fall back to unlinking, nor put the file under the
    // working directory.
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_FALSE(QFileInfo::exists("files/keep.bin"));

    // No one, root included, may unlink a file of /proc.
    try {
        DownloadedFileDeletion::Delete("/proc/self/status", true);
        FAIL() << "expected IoError";
    } catch (const IoError& e) {
        EXPECT_NE(e.Code(), 0);
        EXPECT_TRUE(e.Message().contains("/proc/self/status"));
    }

    // The system rejects a name this long instead of reporting it as missing, so it counts as a
    // failure, unlike missing.bin above.
    EXPECT_THROW(DownloadedFileDeletion::Delete(Dir + "/" + QString(300, u'n'), true), IoError);
}
