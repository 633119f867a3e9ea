/*
 * Checks where the program keeps its files, how a file is replaced as a whole, and how settings
 * are loaded, repaired and saved. Most tests put files into a temporary home, call AppPaths and
 * compare what is then on disk, down to permission bits. AppPaths remembers the data folder for
 * the whole process from its first use, so the fixture resets it around each test, and an override
 * has to come before any path is asked for. Settings go through the same write routine that is
 * tested directly here, with a neighbour ending in .tmp that must be gone afterwards. The last
 * test runs both entry points against one file from several threads.
 */
#include "core/model/AppPaths.h"

#include "core/model/Errors.h"
#include "core/model/JsonContext.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace Tarnfetch::Core;
using Tarnfetch::Testing::TempHomeTest;

namespace {

// The marker text differs from every content expected here, so a missing file can't pass for an
// empty one.
QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Replaces the file and makes its parent folders. ASSERT_TRUE needs a void function and leaves
// only this helper: the calling test is marked failed but goes on.
void WriteFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
}

// Permission bits of the file, or of a link's target, since stat follows links. The mask strips
// the file type and keeps the setuid, setgid and sticky bits, so an unexpected one shows. A path
// that can't be read gives -1, which equals no mode.
int ModeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

mode_t CurrentUmask()
{
    // The umask can be read only by setting it, so it is cleared and put back at once. It belongs
    // to the whole process: don't call this while another thread may be creating files.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

QString UiLanguage() { return QLocale::languageToCode(QLocale::system().language(), QLocale::ISO639Part1); }
// The fallback the loader should choose on the machine that runs the tests: vi on a Vietnamese
// system, en on any other. Expectations built on it hold under every locale.
QString LanguageByUi() { return UiLanguage() == QStringLiteral("vi") ? QStringLiteral("vi") : QStringLiteral("en"); }

// Every test starts with the paths not yet computed, under its own HOME.
class AppPathsTest : public TempHomeTest {
protected:
    // Needed at both ends: here against paths remembered by an earlier test outside this fixture,
    // and in TearDown so that the next one doesn't inherit ours.
    void SetUp() override { AppPaths::ResetForTesting(); }
    void TearDown() override { AppPaths::ResetForTesting(); }

    // These two build the names from the environment instead of asking AppPaths, because asking
    // would count as the first use and trigger the move under test.
    QString NewDir() const { return Env.DataHome() + QStringLiteral("/Tarnfetch"); }
    QString OldDir() const { return Env.DataHome() + QStringLiteral("/Tarnloader"); }
};

} // namespace

TEST_F(AppPathsTest, FirstUseMovesTheEarlierFolderOnlyWhenAlone)
{
    const struct {
        const char* name;
        bool oldFolder;
        bool newFolder;
        bool newIsFile; // makes the move fail
        bool moved;
    } cases[] = {
        {"neither", false, false, false, false},
        {"only the earlier", true, false, false, true},
        {"both", true, true, false, false},
        {"move fails", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, since a folder moved in one case would change the starting
        // state of the next.
        Tarnfetch::Testing::TempHome home;
        // Comes after the new home is in place, so the next path asked for is worked out from it.
        AppPaths::ResetForTesting();
        const QString newDir = home.DataHome() + QStringLiteral("/Tarnfetch");
        const QString oldDir = home.DataHome() + QStringLiteral("/Tarnloader");
        if (c.oldFolder) {
            WriteFile(oldDir + QStringLiteral("/settings.json"), "old settings");
            WriteFile(oldDir + QStringLiteral("/downloads.json"), "old list");
        }
        if (c.newFolder) WriteFile(newDir + QStringLiteral("/settings.json"), "new settings");
        // A plain file now holds the name the folder should be moved to.
        if (c.newIsFile) WriteFile(newDir, "a file in the way");

        // Any member is a first use.
        EXPECT_EQ(AppPaths::DownloadsFile(), newDir + QStringLiteral("/downloads.json"));
        // The answer is the new folder in all four cases, even when the move failed and the old
        // data is still in its old place.
        EXPECT_EQ(AppPaths::DataDir(), newDir);

        // The earlier folder remains exactly when it existed and was not moved. For "move fails"
        // that is true && !false, so it must still be there.
        EXPECT_EQ(QFileInfo(oldDir).isDir(), c.oldFolder && !c.moved);
        if (c.moved) {
            EXPECT_EQ(ReadFile(newDir + QStringLiteral("/settings.json")), "old settings");
            EXPECT_EQ(ReadFile(newDir + QStringLiteral("/downloads.json")), "old list");
        }
        // With both present nothing is merged or overwritten: each keeps its own settings.
        if (c.newFolder) {
            EXPECT_EQ(ReadFile(newDir + QStringLiteral("/settings.json")), "new settings");
        }
        if (c.oldFolder && !c.moved) {
            EXPECT_EQ(ReadFile(oldDir + QStringLiteral("/settings.json")), "old settings");
        }
        // Applies to "neither" only, and shows that asking for a path doesn't create the folder.
        if (!c.oldFolder && !c.newFolder) {
            EXPECT_FALSE(QFileInfo::exists(newDir));
        }
        AppPaths::ResetForTesting();
    }
}

TEST_F(AppPathsTest, PathsUnderTheDataFolder)
{
    const QString d = NewDir();
    EXPECT_EQ(AppPaths::SettingsFile(), d + QStringLiteral("/settings.json"));
    EXPECT_EQ(AppPaths::DownloadsFile(), d + QStringLiteral("/downloads.json"));
    EXPECT_EQ(AppPaths::TorrentCacheDir(), d + QStringLiteral("/torrent-cache"));
    EXPECT_EQ(AppPaths::TorrentsDir(), d + QStringLiteral("/torrents"));
    EXPECT_EQ(AppPaths::ToolsDir(), d + QStringLiteral("/tools"));
    EXPECT_EQ(AppPaths::CookiesDir(), d + QStringLiteral("/cookies"));
    // Six paths were handed out and still nothing exists on disk; folders appear with the first
    // write.
    EXPECT_FALSE(QFileInfo::exists(d));
}

TEST_F(AppPathsTest, OverrideWinsBeforeFirstUseOnly)
{
    // A refused blank value leaves the state open, so the valid override below still works.
    EXPECT_THROW(AppPaths::SetDataDirOverride(QStringLiteral("  ")), ArgumentError);
    // Planted as bait: without an override, the first use would move this folder.
    WriteFile(OldDir() + QStringLiteral("/settings.json"), "old");
    const QString custom = Env.Root() + QStringLiteral("/custom");
    AppPaths::SetDataDirOverride(custom);
    EXPECT_EQ(AppPaths::DataDir(), custom);
    EXPECT_EQ(AppPaths::SettingsFile(), custom + QStringLiteral("/settings.json"));
    EXPECT_TRUE(QFileInfo(OldDir()).isDir()); // the XDG folders are not touched
    // DataDir has been used by now, so a change would split the files over two folders. It is
    // refused, and the earlier override stays in force.
    EXPECT_THROW(AppPaths::SetDataDirOverride(Env.Root() + QStringLiteral("/other")), ArgumentError);
    EXPECT_EQ(AppPaths::DataDir(), custom);
}

TEST_F(AppPathsTest, DefaultDownloadFolderFollowsXdgUserDirs)
{
    EXPECT_EQ(AppPaths::DefaultDownloadFolder(), Env.Home() + QStringLiteral("/Downloads"));
    WriteFile(Env.ConfigHome() + QStringLiteral("/user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    // The second call sees the file written in between, so the folder isn't remembered from the
    // first call, and $HOME is expanded.
    EXPECT_EQ(AppPaths::DefaultDownloadFolder(), Env.Home() + QStringLiteral("/Fetched"));
}

TEST_F(AppPathsTest, WriteAtomicCreatesPrivateFoldersAndFile)
{
    // Neither the data folder nor the two levels below it exist yet, so one write has to create
    // all three.
    const QString inside = AppPaths::ToolsDir() + QStringLiteral("/sub/state.json");
    // Holds a two-byte and a three-byte UTF-8 character, so a wrong encoding would change the
    // bytes.
    const QString text = QStringLiteral("{\"name\": \"\u00E0 \u6F22\"}");
    AppPaths::WriteAtomic(inside, text);

    EXPECT_EQ(ReadFile(inside), text.toUtf8()); // UTF-8 without a byte-order mark
    EXPECT_FALSE(QFileInfo::exists(inside + QStringLiteral(".tmp")));
    EXPECT_EQ(ModeOf(inside), 0600);
    for (const QString& folder : {NewDir(), AppPaths::ToolsDir(), AppPaths::ToolsDir() + QStringLiteral("/sub")})
        EXPECT_EQ(ModeOf(folder), 0700) << folder.toStdString();
    // The parents outside the data folder keep the usual mode.
    EXPECT_EQ(ModeOf(Env.DataHome()), int(0777 & ~CurrentUmask()));

    // Outside the data folder the new parents get the usual mode, but the file itself is still
    // private.
    const QString outside = Env.Root() + QStringLiteral("/elsewhere/deep/out.txt");
    AppPaths::WriteAtomic(outside, QByteArray("x"));
    EXPECT_EQ(ModeOf(Env.Root() + QStringLiteral("/elsewhere/deep")), int(0777 & ~CurrentUmask()));
    EXPECT_EQ(ModeOf(outside), 0600);
}

TEST_F(AppPathsTest, WriteAtomicReplacesFileAndStaleTemporary)
{
    const QString path = AppPaths::DownloadsFile();
    // Both old contents are longer than the two bytes written next, so a write that failed to
    // truncate would leave a visible tail.
    WriteFile(path, "previous content that is longer");
    WriteFile(path + QStringLiteral(".tmp"), "stale temporary file from a crash, longer still");
    // The leftover is readable by others. The result must be 0600 all the same, so the mode of a
    // stale temporary file must not carry over.
    QFile::setPermissions(path + QStringLiteral(".tmp"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);

    AppPaths::WriteAtomic(path, QByteArray("[]"));
    EXPECT_EQ(ReadFile(path), "[]");
    EXPECT_EQ(ModeOf(path), 0600);
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".tmp")));
}

TEST_F(AppPathsTest, WriteAtomicFailuresKeepThePreviousFile)
{
    const QString blocker = Env.Root() + QStringLiteral("/plain-file");
    WriteFile(blocker, "not a folder");
    const QString dirTarget = Env.MakeDir(QStringLiteral("a-folder"));
    const QString linked = Env.Root() + QStringLiteral("/linked.json");
    const QString victim = Env.Root() + QStringLiteral("/victim");
    WriteFile(linked, "kept");
    WriteFile(victim, "untouched");
    // The temporary name of linked.json is now a link to victim. A write that followed it would
    // overwrite a file elsewhere, so the call has to fail and leave both files as they were.
    ASSERT_TRUE(QFile::link(victim, linked + QStringLiteral(".tmp")));

    // The codes are errno values, so callers can tell the causes apart: ELOOP is what open reports
    // for a symbolic link under O_NOFOLLOW.
    const struct {
        const char* name;
        QString path;
        int code;
    } cases[] = {
        {"folder part is a file", blocker + QStringLiteral("/x.json"), ENOTDIR},
        {"target is a folder", dirTarget, EISDIR},
        {"temporary name is a symbolic link", linked, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            AppPaths::WriteAtomic(c.path, QByteArray("new"));
            // Without this line a call that wrongly succeeded would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            EXPECT_EQ(e.Code(), c.code) << e.what();
            EXPECT_FALSE(e.Message().isEmpty());
        }
    }
    EXPECT_EQ(ReadFile(blocker), "not a folder");
    EXPECT_TRUE(QFileInfo(dirTarget).isDir());
    // The failed write onto a folder must clean up after itself too.
    EXPECT_FALSE(QFileInfo::exists(dirTarget + QStringLiteral(".tmp")));
    EXPECT_EQ(ReadFile(linked), "kept");
    EXPECT_EQ(ReadFile(victim), "untouched");
}

TEST_F(AppPathsTest, LoadWithoutFileGivesRepairedDefaultsAndCreatesNothing)
{
    const AppSettings s = AppPaths::LoadSettings();
    EXPECT_EQ(s.DownloadFolder, AppPaths::DefaultDownloadFolder());
    EXPECT_EQ(s.Language, LanguageByUi());
    EXPECT_EQ(s.Connections, 8);
    EXPECT_EQ(s.Theme, QStringLiteral("system"));
    EXPECT_EQ(s.RecognizedExtensions, QString::fromLatin1(DefaultRecognizedExtensions));
    // Loading is read-only even when no file exists; the save below is what creates the folder.
    EXPECT_FALSE(QFileInfo::exists(NewDir()));

    AppPaths::SaveSettings(s);
    // SaveSettings reports no failure to its caller, so the files on disk are the proof that it
    // worked.
    EXPECT_EQ(ModeOf(NewDir()), 0700);
    EXPECT_EQ(ModeOf(AppPaths::SettingsFile()), 0600);
    EXPECT_FALSE(QFileInfo::exists(AppPaths::SettingsFile() + QStringLiteral(".tmp")));
    EXPECT_TRUE(ReadFile(AppPaths::SettingsFile()).startsWith('{')); // no byte-order mark
}

TEST_F(AppPathsTest, DamagedFileLoadsDefaultsAndIsKeptAsBad)
{
    // The literal null is valid JSON and yields defaults without a copy, whereas an empty file
    // counts as damaged. In the invalid UTF-8 row the literal is split after \xFF because a hex
    // escape would otherwise swallow the digits 20.
    const struct {
        const char* name;
        QByteArray content;
        bool keptAsBad;
    } cases[] = {
        {"null", "null", false},
        {"empty", "", true},
        {"white space", "  \r\n ", true},
        {"broken JSON", "{\"Categories\": [{\"Name\": \"Work\"", true},
        {"wrong kind", "{\"Connections\": \"8\"}", true},
        // Loads, but what had to become U+FFFD is kept as it was.
        {"invalid UTF-8 in a value", "{\"MediaQuality\": \"7\xFF" "20\"}", true},
        {"lone surrogate escape", "{\"MediaQuality\": \"\\udc00\"}", true},
        {"surrogate pair and a real U+FFFD", "{\"MediaQuality\": \"\\ud83d\\ude00 \xEF\xBF\xBD\"}", false},
    };
    const QString file = AppPaths::SettingsFile();
    const QString bad = file + QStringLiteral(".bad");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed, not just overwritten: a copy from the previous case already has mode 0600 and
        // would keep it, so the mode check below could pass without the loader's help.
        QFile::remove(bad);
        // Known old content tells the two outcomes apart: replaced by the damaged file, or left
        // alone.
        WriteFile(bad, "an older copy");
        WriteFile(file, c.content);

        const AppSettings s = AppPaths::LoadSettings();
        EXPECT_EQ(s.Connections, 8);
        EXPECT_EQ(s.DownloadFolder, AppPaths::DefaultDownloadFolder());
        EXPECT_EQ(s.Language, LanguageByUi());
        // The next line dereferences the optional, so a missing list has to stop the test here.
        ASSERT_TRUE(s.Categories.has_value());
        EXPECT_TRUE(s.Categories->isEmpty());

        EXPECT_EQ(ReadFile(bad), c.keptAsBad ? c.content : QByteArray("an older copy"));
        if (c.keptAsBad) {
            EXPECT_EQ(ModeOf(bad), 0600);
        }
        EXPECT_EQ(ReadFile(file), c.content); // loading never writes the file
    }

    // The save that follows a damaged load replaces the file; the copy stays.
    WriteFile(file, "{\"Categories\": [");
    // The inner load runs first and sets the damaged text aside before the save replaces the file.
    // In the other order the user's data would be lost.
    AppPaths::SaveSettings(AppPaths::LoadSettings());
    EXPECT_EQ(ReadFile(bad), "{\"Categories\": [");
    EXPECT_NE(ReadFile(file), "{\"Categories\": [");
}

TEST_F(AppPathsTest, LoadRepairsValuesInOrder)
{
    const QString downloads = AppPaths::DefaultDownloadFolder();
    const QString defaults = QString::fromLatin1(DefaultRecognizedExtensions);
    using Check = std::function<void(const AppSettings&)>;
    // Each row is a whole settings file with its own checks. For the extension row "ZIP, .Rar;*.7z
    // zip", the text is split at commas, semicolons and spaces, leading dots and stars go, letters
    // are lowered and the repeated zip is dropped, leaving "zip rar 7z".
    const struct {
        const char* json;
        Check check;
    } cases[] = {
        {R"({"Connections": 0, "MaxActive": -3})", [](const AppSettings& s) {
             // Out-of-range numbers move to the nearest bound instead of the default: 0 and -3
             // become 1, and in the next row 99 becomes 32 and 50 becomes 20. The row after that
             // shows that the upper bounds themselves are allowed.
             EXPECT_EQ(s.Connections, 1);
             EXPECT_EQ(s.MaxActive, 1);
         }},
        {R"({"Connections": 99, "MaxActive": 50})", [](const AppSettings& s) {
             EXPECT_EQ(s.Connections, 32);
             EXPECT_EQ(s.MaxActive, 20);
         }},
        {R"({"Connections": 32, "MaxActive": 20})", [](const AppSettings& s) {
             EXPECT_EQ(s.Connections, 32);
             EXPECT_EQ(s.MaxActive, 20);
         }},
        {R"({"SpeedLimitKBps": -1, "UploadLimitKBps": -1})", [](const AppSettings& s) {
             // The two limits are repaired differently: -1 is raised to 0 for SpeedLimitKBps but
             // kept for UploadLimitKBps.
             EXPECT_EQ(s.SpeedLimitKBps, 0);
             EXPECT_EQ(s.UploadLimitKBps, -1);
         }},
        {R"({"Theme": "Dark", "Language": "EN"})", [](const AppSettings& s) {
             // Values are compared exactly, so "Dark" and "EN" count as unknown and fall back,
             // while "light" and "vi" below are kept.
             EXPECT_EQ(s.Theme, QStringLiteral("system"));
             EXPECT_EQ(s.Language, LanguageByUi());
         }},
        {R"({"Theme": "light", "Language": "vi"})", [](const AppSettings& s) {
             EXPECT_EQ(s.Theme, QStringLiteral("light"));
             EXPECT_EQ(s.Language, QStringLiteral("vi"));
         }},
        {R"({"Theme": null, "Language": "en"})", [](const AppSettings& s) {
             EXPECT_EQ(s.Theme, QStringLiteral("system"));
             EXPECT_EQ(s.Language, QStringLiteral("en"));
         }},
        {R"({"DownloadFolder": " \t", "MediaQuality": ""})", [&](const AppSettings& s) {
             // A folder of white space counts as missing. MediaQuality is less strict: empty or
             // null becomes 1080, but a single space is kept, as a later row shows.
             EXPECT_EQ(s.DownloadFolder, downloads);
             EXPECT_EQ(s.MediaQuality, QStringLiteral("1080"));
         }},
        {R"({"DownloadFolder": "/data/in", "MediaQuality": null})", [](const AppSettings& s) {
             EXPECT_EQ(s.DownloadFolder, QStringLiteral("/data/in"));
             EXPECT_EQ(s.MediaQuality, QStringLiteral("1080"));
         }},
        {R"({"MediaQuality": " "})", [](const AppSettings& s) { EXPECT_EQ(s.MediaQuality, QStringLiteral(" ")); }},
        {R"({"RecognizedExtensions": "ZIP, .Rar;*.7z zip"})",
         [](const AppSettings& s) { EXPECT_EQ(s.RecognizedExtensions, QStringLiteral("zip rar 7z")); }},
        {R"({"RecognizedExtensions": "zip !x"})",
         [&](const AppSettings& s) { EXPECT_EQ(s.RecognizedExtensions, defaults); }},
        {R"({"RecognizedExtensions": null})",
         [&](const AppSettings& s) { EXPECT_EQ(s.RecognizedExtensions, defaults); }},
        {R"({"RecognizedExtensions": ""})",
         [](const AppSettings& s) {
             // An empty list is a valid choice and stays empty, unlike null, which brings the
             // defaults back. One bad entry, as in "zip !x", also discards the whole list for the
             // defaults.
             ASSERT_TRUE(s.RecognizedExtensions.has_value());
             EXPECT_TRUE(s.RecognizedExtensions->isEmpty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        WriteFile(AppPaths::SettingsFile(), c.json);
        c.check(AppPaths::LoadSettings());
    }
    // A repaired value isn't damage: none of these rows may set a copy aside.
    EXPECT_FALSE(QFileInfo::exists(AppPaths::SettingsFile() + QStringLiteral(".bad")));
}

// Passes the interface language in directly, so both outcomes are covered whatever the system
// locale. An exact "en" or "vi" wins over the interface; anything else gives vi under a vi
// interface and en otherwise, so "fr" under "de" gives en. Values aren't trimmed: " vi" counts as
// unknown.
TEST(AppPathsRepair, LanguageFollowsTheInterfaceLanguage)
{
    const struct {
        std::optional<QString> value;
        const char* ui;
        const char* expected;
    } cases[] = {
        {QStringLiteral("EN"), "vi", "vi"}, {QStringLiteral("EN"), "en", "en"}, {std::nullopt, "vi", "vi"},
        {QStringLiteral("fr"), "de", "en"}, {QStringLiteral("en"), "vi", "en"}, {QStringLiteral("vi"), "en", "vi"},
        {QStringLiteral(" vi"), "en", "en"},
    };
    for (const auto& c : cases) {
        AppSettings s;
        s.Language = c.value;
        AppPaths::RepairSettings(s, QString::fromLatin1(c.ui));
        EXPECT_EQ(s.Language, QString::fromLatin1(c.expected)) << c.value.value_or("<null>").toStdString();
    }
}

TEST_F(AppPathsTest, LoadReadsAFileWithAByteOrderMark)
{
    // The three leading bytes are the UTF-8 byte-order mark. It must be skipped without the file
    // being treated as damaged, though the program's own saves don't write one.
    WriteFile(AppPaths::SettingsFile(), "\xEF\xBB\xBF{\"Connections\": 4}");
    EXPECT_EQ(AppPaths::LoadSettings().Connections, 4);
    EXPECT_FALSE(QFileInfo::exists(AppPaths::SettingsFile() + QStringLiteral(".bad")));
}

TEST_F(AppPathsTest, SaveAndLoadKeepCategoriesAndFeeds)
{
    // Starts from loaded settings, whose values are already repaired and whose lists are filled
    // in. The lists can therefore be appended to, and the second load has nothing to repair that
    // would upset the comparison.
    AppSettings s = AppPaths::LoadSettings();
    s.Connections = 16;
    s.Theme = QStringLiteral("dark");
    DownloadCategory work;
    work.Name = QStringLiteral("Work \u00E0");
    work.SaveFolder = QStringLiteral("/srv/work");
    s.Categories->append(work);
    RssFeed feed;
    feed.Url = QStringLiteral("https://feeds.example/a.xml");
    s.RssFeeds->append(feed);
    AppPaths::SaveSettings(s);

    const AppSettings back = AppPaths::LoadSettings();
    // Comparing the serialized form covers every field that reaches the file. The next line adds
    // that the file holds exactly those bytes.
    EXPECT_EQ(JsonContext::Serialize(back), JsonContext::Serialize(s));
    EXPECT_EQ(ReadFile(AppPaths::SettingsFile()), JsonContext::Serialize(s));
}

TEST_F(AppPathsTest, FailedSaveIsDroppedAndKeepsTheFile)
{
    AppSettings s;
    s.Connections = 5;
    AppPaths::SaveSettings(s);
    const QByteArray before = ReadFile(AppPaths::SettingsFile());
    // A folder under the temporary name can't be opened for writing, so the save fails before it
    // reaches the real file.
    ASSERT_TRUE(QDir().mkpath(AppPaths::SettingsFile() + QStringLiteral(".tmp"))); // blocks the write

    s.Connections = 6;
    // SaveSettings swallows the failure, whereas WriteAtomic throws. The new value is simply not
    // stored, and the next load still gives 5.
    EXPECT_NO_THROW(AppPaths::SaveSettings(s));
    EXPECT_EQ(ReadFile(AppPaths::SettingsFile()), before);
    EXPECT_EQ(AppPaths::LoadSettings().Connections, 5);
}

// Saves of one file from several threads: each waits for the other, none
// fails, and a reader only ever sees one whole document.
TEST_F(AppPathsTest, ConcurrentSavesOfOneFileNeverInterleave)
{
    constexpr int Savers = 3;
    constexpr int Writers = 3;
    constexpr int Rounds = 15;
    // Fetched before any thread starts, so the first use of the paths happens on one thread.
    const QString file = AppPaths::SettingsFile();

    std::vector<AppSettings> versions(Savers + Writers);
    // Every document a reader may legally see. It is filled before the threads start and only read
    // afterwards, so it needs no lock.
    QSet<QByteArray> documents;
    for (int i = 0; i < int(versions.size()); ++i) {
        versions[i].Connections = i + 1;
        // Makes each document roughly 100 KB, large enough that a reader could catch a
        // half-written file if the target were written in place.
        for (int n = 0; n < 3000; ++n)
            versions[i].RssSeenLinks->append(QStringLiteral("https://site.example/%1/article/%2").arg(i).arg(n));
        documents.insert(JsonContext::Serialize(versions[i]));
    }

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        // Reads once more after the last save, so it reads at least once however the threads are scheduled.
        for (bool last = false; !last;) {
            // The flag is read before the file. Once it is true the savers have been joined, so
            // this last pass sees the final file; read afterwards, it could end the loop on an
            // older one.
            last = done.load();
            QFile f(file);
            // Before the first save there is no file yet, which is no error.
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QByteArray seen = f.readAll();
            EXPECT_TRUE(documents.contains(seen)) << "a torn file of " << seen.size() << " bytes";
            ++reads;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < Savers + Writers; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < Rounds; ++r) {
                // Half of the threads use SaveSettings and half call WriteAtomic, so both have to
                // wait on each other over the same temporary name. Only the second kind can report
                // a failure, as SaveSettings hides its own.
                if (t < Savers) AppPaths::SaveSettings(versions[t]);
                else EXPECT_NO_THROW(AppPaths::WriteAtomic(file, JsonContext::Serialize(versions[t])));
            }
        });
    }
    // The savers must be finished before done is set, or the reader's last pass could come too
    // early.
    for (auto& t : threads) t.join();
    done = true;
    reader.join();

    EXPECT_GT(reads.load(), 0);
    // Which of the six versions wins depends on scheduling, so any one of them is accepted as long
    // as it is whole.
    EXPECT_TRUE(documents.contains(ReadFile(file)));
    EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".tmp")));
    EXPECT_EQ(ModeOf(file), 0600);
}
