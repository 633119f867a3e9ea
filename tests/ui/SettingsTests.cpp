// The settings dialog and the settings flow: what Save writes and refuses,
// start at login, the default handler, the web password, the tracker-list
// buttons against a local server, and new limits reaching a running download.

#include "UiTestKit.h"

#include "core/model/AppPaths.h"
#include "host/Shell.h"
#include "core/web/WebUiServer.h"
#include "core/web/WebUiTestClient.h"
#include "platform/Spawn.h"
#include "core/torrent/TorrentService.h"
#include "support/FaultHttpServer.h"
#include "ui/dialogs/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <future>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

namespace Tarnfetch::Testing {
namespace {

using namespace std::chrono_literals;

// Works the settings dialog through its own boxes and buttons and checks what reaches the
// settings, the disk, the system and the running services. The simpler tests fill the fixture's
// Settings, build a dialog over it, edit boxes and run the save to its end. Tests that need the
// main window put a function in SettingsDialog::TestDriver before calling SettingsAsync; it edits
// the dialog and closes it, which lets the call return. Answers records the message boxes that
// would otherwise wait for a user. Settings is shared by the dialog, the window and the checks, so
// its starting values must be in place before a dialog is built.
QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent folder first, so a caller may name a file in a folder that is not there yet. A
// failed ASSERT_TRUE leaves only this helper and the calling test runs on. The bytes are flushed
// when the file object goes out of scope.
void WriteFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Fixture for the whole file. It pins language and theme to known values, offers a fully filled
// set of settings, and wraps building and saving a dialog so that tests read as a list of edits.
class SettingsTest : public WindowTest {
protected:
    SettingsTest()
    {
        // As loading repairs them; an unknown language would show Vietnamese.
        Settings.Language = QStringLiteral("en");
        Settings.Theme = QStringLiteral("light");
    }
    // The driver is static and outlives the test, while the functions put there capture locals by
    // reference. Left in place, one could run in a later test on variables that are gone.
    ~SettingsTest() override { SettingsDialog::TestDriver() = nullptr; }

    // Every field away from its default, and valid as the dialog checks it.
    void FillFixture()
    {
        AppSettings& s = Settings;
        s.DownloadFolder = Downloads;
        s.DirectWrite = false;
        // With direct write off, Save checks this folder, so it has to be one that can take files.
        s.TemporaryFolder = Env.MakeDir(QStringLiteral("temp"));
        s.SmartConnections = false;
        s.Connections = 5;
        s.MaxActive = 7;
        s.SpeedLimitKBps = 1234;
        s.UploadLimitKBps = 321;
        s.AltSpeedEnabled = true;
        s.AltDownloadLimitKBps = 64;
        s.AltUploadLimitKBps = 32;
        s.AltSpeedScheduleEnabled = true;
        s.AltSpeedStartHour = 1;
        s.AltSpeedEndHour = 6;
        s.TorrentListenPort = 51413;
        s.TorrentEncryptionMode = QStringLiteral("require");
        s.TorrentBindInterface = QString();
        s.IpFilterEnabled = true;
        s.IpFilterPath = Env.Root() + QStringLiteral("/ipfilter.dat");
        // Save refuses a ticked filter whose file cannot be read, so the file is made before any
        // dialog is saved.
        WriteFile(*s.IpFilterPath, "1.2.3.4 - 1.2.3.5 , 000 , x\n");
        // One category has a folder and one has none; both forms are valid and must come through a
        // save unchanged.
        s.Categories = QList<DownloadCategory>{{QStringLiteral("Movies"), Env.Root() + QStringLiteral("/Movies")},
                                               {QStringLiteral("Misc"), QString()}};
        RssFeed feed;
        feed.Name = QStringLiteral("feed");
        feed.Url = QStringLiteral("http://127.0.0.1:9/rss");
        s.RssFeeds = QList<RssFeed>{feed};
        RssRule rule;
        rule.Name = QStringLiteral("rule");
        s.RssRules = QList<RssRule>{rule};
        s.RssSeenLinks = QStringList{QStringLiteral("http://127.0.0.1:9/seen")};
        s.WebUiEnabled = false;
        s.WebUiPort = 9090;
        s.WebUiAllowLan = true;
        s.WebUiUsername = QStringLiteral("bob");
        // Stored as a hash, never as text, which is why the dialog opens with an empty password
        // box and a placeholder instead.
        s.WebUiPasswordHash = WebUiServer::HashPassword(QStringLiteral("old"));
        s.MonitorClipboard = false;
        s.RecognizedExtensions = QStringLiteral("zip rar");
        s.AutoResume = false;
        s.CloseToTray = false;
        s.SeedAfterComplete = true;
        s.SeedRatioLimit = 2.5;
        s.SeedTimeLimitHours = 72;
        s.AutoResumeSeeding = false;
        s.ExtraTrackers = QStringLiteral("udp://a.example:1337/announce\nhttp://b.example/announce");
        s.ExtraTrackersUrl = QStringLiteral("http://127.0.0.1:9/trackers.txt");
        // With a cached list present, Save does not fetch the address above, so no late answer can
        // change these fields while they are compared.
        s.CachedUrlTrackers = QStringLiteral("udp://c.example:80/announce");
        // A fixed time in the past: a save that stamped the current time by mistake would show in
        // the comparison.
        s.TrackersLastFetchedUtc = DateTime::FromUnixMilliseconds(1'700'000'000'000);
        s.CompactListView = true;
        s.AllowCustomFileName = true;
        s.Theme = QStringLiteral("dark");
        s.Language = QStringLiteral("vi");
        s.MediaQuality = QStringLiteral("720");
        s.UseYtDlp = false;
        s.CookiesFromBrowser = QStringLiteral("firefox");
        s.MediaToolsAccepted = false;
        s.YtDlpCheckedUtc = DateTime::FromUnixMilliseconds(1'600'000'000'000);
        s.ToolsLastUpdatedUtc = DateTime::FromUnixMilliseconds(1'650'000'000'000);
    }

    // The dialog has no parent and is not shown yet. Its boxes are filled from Settings as it is
    // built, so changes made to Settings afterwards are not what the tests mean to edit.
    std::unique_ptr<SettingsDialog> Dialog()
    {
        return std::make_unique<SettingsDialog>(nullptr, Settings, Desktop);
    }

    // Waits for the asynchronous save to finish. False means that a check refused the input and
    // nothing was written.
    bool Save(SettingsDialog& d) { return BlockOn(d.SaveAsync()); }

    // As the user does it: select, delete, leave the box.
    static void Empty(NumberBox* box)
    {
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        // Has the box take in its empty text at once, as losing the focus would; otherwise the
        // edit could still be pending when Save reads it.
        box->interpretText();
    }
};

// A round trip over filled settings: a field that is dropped, rounded or rewritten on the way
// through the dialog makes the two JSON texts differ. The one change allowed is UseYtDlp going
// from false to true.
TEST_F(SettingsTest, SaveWithoutEditsKeepsEveryFieldButTurnsOnYtDlp)
{
    FillFixture();
    // Copied before the dialog exists, because Save writes into Settings itself and would change
    // both sides of the comparison.
    AppSettings expected = Settings;
    expected.UseYtDlp = true;
    auto d = Dialog();
    EXPECT_EQ(d->PasswordBox->text(), "");
    EXPECT_EQ(d->PasswordBox->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d->PasswordBox->placeholderText(), "Leave empty to keep current password");
    // Direct write is off in the fixture, so the temporary folder is in use and its panel shows.
    // Likewise the connections box is open to edits because smart connections are off.
    EXPECT_TRUE(d->TemporaryPanel->isVisibleTo(d.get()));
    EXPECT_TRUE(d->ConnectionsBox->isEnabled());
    ASSERT_TRUE(Save(*d));
    EXPECT_EQ(JsonContext::Serialize(Settings), JsonContext::Serialize(expected));
}

// Each row starts from default settings, goes through one dialog and one successful save, and then
// checks only the fields it is about.
TEST_F(SettingsTest, EditsAreWrittenAsTheirColumnsSay)
{
    const QString home = QDir::homePath();
    // Before changes the settings ahead of the dialog and may be null. Edit works on the open
    // dialog and may also check what it shows at first. Check runs only after Save has returned
    // true.
    struct Case {
        const char* Name;
        std::function<void(AppSettings&)> Before;
        std::function<void(SettingsDialog&)> Edit;
        std::function<void(const AppSettings&)> Check;
    };
    const QList<Case> cases{
        {"emptied boxes store their own values", nullptr,
         [](SettingsDialog& d) {
             for (NumberBox* b : {d.ConnectionsBox, d.MaxActiveBox, d.SpeedLimitBox, d.UploadLimitBox, d.AltDownloadBox,
                                  d.AltUploadBox, d.AltStartBox, d.AltEndBox, d.RatioBox, d.SeedHoursBox,
                                  d.ListenPortBox, d.WebPortBox}) {
                 // A disabled box ignores key presses and could not be emptied by them.
                 b->setEnabled(true);
                 Empty(b);
             }
             // Leaving a box does not put its number back.
             EXPECT_EQ(d.MaxActiveBox->text(), "");
             EXPECT_TRUE(d.MaxActiveBox->IsEmpty());
         },
         [](const AppSettings& s) {
             // An emptied box does not simply mean zero, nor the value it held before; each has
             // its own fallback. The main speed limits become 0, but the alternative ones 512 and
             // 128, and the hours 8 and 22.
             EXPECT_EQ(s.Connections, 8);
             EXPECT_EQ(s.MaxActive, 3);
             EXPECT_EQ(s.SpeedLimitKBps, 0);
             EXPECT_EQ(s.UploadLimitKBps, 0);
             EXPECT_EQ(s.AltDownloadLimitKBps, 512);
             EXPECT_EQ(s.AltUploadLimitKBps, 128);
             EXPECT_EQ(s.AltSpeedStartHour, 8);
             EXPECT_EQ(s.AltSpeedEndHour, 22);
             EXPECT_EQ(s.SeedRatioLimit, 1.0);
             EXPECT_EQ(s.SeedTimeLimitHours, 48);
             EXPECT_EQ(s.TorrentListenPort, 0);
             EXPECT_EQ(s.WebUiPort, 8080);
         }},
        {"typed numbers", nullptr,
         [](SettingsDialog& d) {
             d.MaxActiveBox->setValue(20);
             d.RatioBox->setValue(1.5);
             // A large limit has to be stored in full and not be cut to a smaller maximum of the
             // box.
             d.SpeedLimitBox->setValue(10'000'000);
         },
         [](const AppSettings& s) {
             EXPECT_EQ(s.MaxActive, 20);
             EXPECT_EQ(s.SeedRatioLimit, 1.5);
             EXPECT_EQ(s.SpeedLimitKBps, 10'000'000);
         }},
        {"blank user name", nullptr, [](SettingsDialog& d) { d.UserBox->setText(QStringLiteral("   ")); },
         [](const AppSettings& s) { EXPECT_EQ(s.WebUiUsername, "admin"); }},
        {"extensions normalised", nullptr,
         [](SettingsDialog& d) { d.ExtensionsBox->setPlainText(QStringLiteral("zip, .RAR;\n*.7z")); },
         [](const AppSettings& s) { EXPECT_EQ(s.RecognizedExtensions, "zip rar 7z"); }},
        {"emptied extensions", nullptr, [](SettingsDialog& d) { d.ExtensionsBox->clear(); },
         [](const AppSettings& s) { EXPECT_EQ(s.RecognizedExtensions, ""); }},
        {"category lines", nullptr,
         [home](SettingsDialog& d) {
             // Five lines give three categories. The empty line and the one without a name are
             // dropped, and the carriage return does not end up in a folder. "Docs" has no bar and
             // so no folder. Only the first bar splits a line, so the last folder keeps its " |
             // c".
             d.CategoriesBox->setPlainText(QStringLiteral("Movies | %1/M\r\n\n  | %1/x\nDocs\nA | %1/b | c").arg(home));
         },
         [home](const AppSettings& s) {
             // Stops this check before the indexing below, which would run past the end of a
             // shorter list.
             ASSERT_EQ(s.Categories->size(), 3);
             EXPECT_EQ((*s.Categories)[0].Name, "Movies");
             EXPECT_EQ((*s.Categories)[0].SaveFolder, home + "/M");
             EXPECT_EQ((*s.Categories)[1].Name, "Docs");
             EXPECT_EQ((*s.Categories)[1].SaveFolder, "");
             EXPECT_EQ((*s.Categories)[2].SaveFolder, home + "/b | c");
         }},
        {"upper-case encryption, unknown theme and language",
         [](AppSettings& s) {
             // Values a settings file could hold but the dialog does not offer in this form. They
             // are set here, past the boxes, to see which entry each one selects.
             s.TorrentEncryptionMode = QStringLiteral("REQUIRE");
             s.Theme = QStringLiteral("purple");
             s.Language = QStringLiteral("xx");
         },
         [](SettingsDialog& d) {
             // Encryption is matched without regard to case, while an unknown theme falls back to
             // System and an unknown language to Vietnamese.
             EXPECT_EQ(d.EncryptionBox->currentText(), "Require encryption");
             EXPECT_EQ(d.ThemeBox->currentText(), "System");
             EXPECT_EQ(d.LanguageBox->currentText(), "Tiếng Việt");
         },
         [](const AppSettings& s) {
             // Save writes the code of the entry shown, not the text it was loaded from: "REQUIRE"
             // comes back as "require" and "purple" as "system".
             EXPECT_EQ(s.TorrentEncryptionMode, "require");
             EXPECT_EQ(s.Theme, "system");
             EXPECT_EQ(s.Language, "vi");
         }},
        {"direct write leaves the temporary text as typed",
         [](AppSettings& s) { s.DirectWrite = true; },
         [](SettingsDialog& d) { d.TemporaryFolderBox->setText(QStringLiteral("  not/checked  ")); },
         [](const AppSettings& s) {
             // The spaces around the text are trimmed, but the relative path is accepted because
             // direct write does not use the folder. With direct write off the same kind of path
             // is refused.
             EXPECT_EQ(s.TemporaryFolder, "not/checked");
             // A relative path would be created under the working directory, so that is where a
             // stray folder would appear.
             EXPECT_FALSE(QFileInfo::exists(QStringLiteral("not")));
         }},
        {"direct write with an empty temporary folder stores nothing",
         [](AppSettings& s) {
             s.DirectWrite = true;
             // There is an old value to remove: clearing the box must leave the field unset, not
             // holding an empty string or the former path.
             s.TemporaryFolder = QStringLiteral("/x");
         },
         [](SettingsDialog& d) { d.TemporaryFolderBox->clear(); },
         [](const AppSettings& s) { EXPECT_FALSE(s.TemporaryFolder.has_value()); }},
        {"temporary folder made full, created and left clean",
         [](AppSettings& s) { s.DirectWrite = false; },
         [home](SettingsDialog& d) { d.TemporaryFolderBox->setText(home + "/a/../tmp-area/"); },
         [home](const AppSettings& s) {
             // The path is cleaned before it is used, so "/a/../tmp-area/" loses its detour and
             // its last slash, and the folder "a" need not exist.
             EXPECT_EQ(s.TemporaryFolder, home + "/tmp-area");
             EXPECT_TRUE(QFileInfo(home + "/tmp-area").isDir());
             // Hidden entries are listed as well, so any file left behind by the check that the
             // folder can be written to would show.
             EXPECT_TRUE(QDir(home + "/tmp-area").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
         }},
        {"a new download folder is created",
         nullptr, [home](SettingsDialog& d) { d.DownloadFolderBox->setText(QStringLiteral(" %1/new/dl ").arg(home)); },
         [home](const AppSettings& s) {
             // The outer spaces are gone and both missing levels, "new" and "dl", have been made.
             EXPECT_EQ(s.DownloadFolder, home + "/new/dl");
             EXPECT_TRUE(QDir(home + "/new/dl").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
         }},
        {"choice lists", nullptr,
         [](SettingsDialog& d) {
             // Bare positions tie this row to the order of the lists: 8 is mp3, cookies 0 is no
             // browser, theme 2 is dark and language 1 is English. Moving an entry means changing
             // the numbers here.
             d.QualityBox->setCurrentIndex(8);
             d.CookiesBox->setCurrentIndex(0);
             d.ThemeBox->setCurrentIndex(2);
             d.LanguageBox->setCurrentIndex(1);
         },
         [](const AppSettings& s) {
             EXPECT_EQ(s.MediaQuality, "mp3");
             EXPECT_EQ(s.CookiesFromBrowser, "");
             EXPECT_EQ(s.Theme, "dark");
             EXPECT_EQ(s.Language, "en");
         }},
        {"a password of spaces is hashed as typed", nullptr,
         [](SettingsDialog& d) { d.PasswordBox->setText(QStringLiteral("   ")); },
         [](const AppSettings& s) { EXPECT_EQ(s.WebUiPasswordHash, WebUiServer::HashPassword(QStringLiteral("   "))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Fresh defaults for each row, so that no row leans on what the one before it saved. This
        // also replaces the language and theme set by the fixture.
        Settings = AppSettings();
        // Save creates and tests the download folder, so it must be the test's own and not the
        // default one.
        Settings.DownloadFolder = Downloads;
        if (c.Before) c.Before(Settings);
        auto d = Dialog();
        d->show();
        c.Edit(*d);
        // Checking the fields after a refused save would only report old values, so a refusal ends
        // the whole test.
        ASSERT_TRUE(Save(*d));
        EXPECT_TRUE(Settings.UseYtDlp);
        c.Check(Settings);
    }
}

// Each row makes exactly one field wrong and expects one message box, unchanged settings and a
// dialog that keeps its edits. The extension list is handled apart at the end, since it reports in
// the form itself.
TEST_F(SettingsTest, FailedChecksWriteNothingAndSayWhy)
{
    // A plain file makes a reliable obstacle: no folder can be created below it, whatever rights
    // the test runs with.
    const QString file = Env.Root() + "/a-file";
    WriteFile(file, "x");
    // Message is the complete text of the box. The path in it is the trimmed and cleaned one, so "
    // Downloads " is quoted as "Downloads".
    struct Case {
        const char* Name;
        std::function<void(SettingsDialog&)> Edit;
        QString Message;
    };
    const QList<Case> cases{
        {"relative download folder", [](SettingsDialog& d) { d.DownloadFolderBox->setText(" Downloads "); },
         "The download folder is not valid:\nDownloads"},
        {"empty download folder", [](SettingsDialog& d) { d.DownloadFolderBox->setText("  "); },
         "The download folder is not valid:\n"},
        {"download folder under a file", [file](SettingsDialog& d) { d.DownloadFolderBox->setText(file + "/sub"); },
         "The download folder is not valid:\n" + file + "/sub"},
        {"download folder that is a file", [file](SettingsDialog& d) { d.DownloadFolderBox->setText(file); },
         "The download folder is not valid:\n" + file},
        {"download folder under /proc", [](SettingsDialog& d) { d.DownloadFolderBox->setText("/proc/tarnfetch-test"); },
         "The download folder is not valid:\n/proc/tarnfetch-test"},
        {"download folder that takes no files", [](SettingsDialog& d) { d.DownloadFolderBox->setText("/proc"); },
         "The download folder is not writable:\n/proc"},
        {"relative temporary folder",
         [](SettingsDialog& d) {
             // The temporary folder is checked only while direct write is off, so the rows about
             // it have to clear that tick first.
             d.DirectWriteBox->setChecked(false);
             d.TemporaryFolderBox->setText(" tmp ");
         },
         "The temporary folder is not writable:\ntmp"},
        {"temporary folder under a file",
         [file](SettingsDialog& d) {
             d.DirectWriteBox->setChecked(false);
             // Cleaning turns "/x/../y" into "/y" before the folder is tried, and the message
             // names the cleaned path.
             d.TemporaryFolderBox->setText(file + "/x/../y");
         },
         "The temporary folder is not writable:\n" + file + "/y"},
        {"temporary folder under /proc",
         [](SettingsDialog& d) {
             // /proc exists but takes no new files. For the temporary folder this gives the same
             // message as a path that cannot be made, while the download folder has a message for
             // each.
             d.DirectWriteBox->setChecked(false);
             d.TemporaryFolderBox->setText("/proc");
         },
         "The temporary folder is not writable:\n/proc"},
        {"relative category folder", [](SettingsDialog& d) { d.CategoriesBox->setPlainText("Ok | /abs\nBad | rel/dir"); },
         "A category folder is not valid:\nrel/dir"},
        {"IP filter without a file",
         [](SettingsDialog& d) {
             d.IpFilterBox->setChecked(true);
             d.IpFilterPathBox->setText(" ");
         },
         "The IP filter file cannot be read:\n"},
        {"IP filter file missing",
         [](SettingsDialog& d) {
             // The filter has to be ticked along with the path, so that Save has a reason to read
             // the file.
             d.IpFilterBox->setChecked(true);
             d.IpFilterPathBox->setText("/nonexistent/ipfilter.dat");
         },
         "The IP filter file cannot be read:\n/nonexistent/ipfilter.dat"},
        {"IP filter on a folder",
         [](SettingsDialog& d) {
             d.IpFilterBox->setChecked(true);
             // A folder exists and can be opened as a path, yet it is not a file to read rules
             // from, so existence alone is not enough.
             d.IpFilterPathBox->setText("/proc");
         },
         "The IP filter file cannot be read:\n/proc"},
        {"tracker list that is not http", [](SettingsDialog& d) { d.TrackersUrlBox->setText("ftp://127.0.0.1/list"); },
         "Enter an http or https address for the tracker list."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Made anew for each row, so the count of one below covers this save only.
        Answers answers;
        Settings = AppSettings();
        Settings.DownloadFolder = Downloads;
        const QByteArray before = JsonContext::Serialize(Settings);
        auto d = Dialog();
        // Two further edits that would leave traces, an autostart file and a password hash. They
        // show that a failed check stops the save before any part of it takes effect.
        d->StartupBox->setChecked(true);
        d->PasswordBox->setText("secret");
        c.Edit(*d);
        EXPECT_FALSE(Save(*d));
        ASSERT_EQ(answers.Asked.size(), 1);
        EXPECT_EQ(answers.Asked[0].Title, "Settings");
        EXPECT_EQ(answers.Asked[0].Message, c.Message);
        EXPECT_EQ(answers.Asked[0].Buttons, QStringList{"OK"});
        EXPECT_EQ(JsonContext::Serialize(Settings), before);
        // Looks at the disk as well, because the autostart entry lies outside the settings and the
        // JSON comparison would not notice it.
        EXPECT_FALSE(QFile::exists(Shell::AutostartFile()));
        // The edits stay for another try.
        EXPECT_EQ(d->PasswordBox->text(), "secret");
    }

    // A bad extension list shows in the warning line only.
    Answers answers;
    // Settings still holds the last row's values, which the refused save left alone.
    const QByteArray before = JsonContext::Serialize(Settings);
    auto d = Dialog();
    // isVisible is true only for a widget whose window is shown, so the warning could not be
    // tested on a hidden dialog.
    d->show();
    d->ExtensionsBox->setPlainText("zip, b@d");
    EXPECT_TRUE(d->ExtensionWarning->isVisible());
    const QString warning = d->ExtensionWarning->text();
    EXPECT_TRUE(warning.contains("b@d")) << warning.toStdString();
    // Save refuses here too, but without a message box, since the warning line already names the
    // bad entry.
    EXPECT_FALSE(Save(*d));
    EXPECT_TRUE(answers.Asked.isEmpty());
    EXPECT_EQ(JsonContext::Serialize(Settings), before);
    d->ExtensionsBox->setPlainText("zip");
    // The warning follows the text as it changes and does not wait for another save.
    EXPECT_FALSE(d->ExtensionWarning->isVisible());
}

// The steps build on each other: each one starts from the autostart file that the step before it
// left, so their order matters.
TEST_F(SettingsTest, StartAtLoginFollowsTheTick)
{
    const QString autostart = Shell::AutostartFile();
    // Returns the tick as the dialog showed it on opening, before it is changed. That is how each
    // call also checks what the previous one left registered.
    auto saveWith = [&](bool tick) {
        auto d = Dialog();
        const bool shown = d->StartupBox->isChecked();
        d->StartupBox->setChecked(tick);
        EXPECT_TRUE(Save(*d));
        return shown;
    };
    // Unticked and not registered: nothing is touched, not even the folder.
    EXPECT_FALSE(saveWith(false));
    // Even the folder must be missing, which proves that saving an unticked box does not prepare
    // anything on the disk.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(autostart).absolutePath()));
    // Ticked: the entry starts the program in the tray.
    EXPECT_FALSE(saveWith(true));
    EXPECT_TRUE(ReadFile(autostart).contains("--startup"));
    // A stale entry is written again.
    WriteFile(autostart, "[Desktop Entry]\nType=Application\nExec=/old/tarnfetch --startup\n");
    // The tick shows as set although the entry names another program path. Saving with it still
    // set must therefore rewrite the file and not take it as done.
    EXPECT_TRUE(saveWith(true));
    EXPECT_FALSE(ReadFile(autostart).contains("/old/tarnfetch"));
    EXPECT_TRUE(ReadFile(autostart).contains("--startup"));
    // Unticked while registered: removed.
    EXPECT_TRUE(saveWith(false));
    EXPECT_FALSE(QFile::exists(autostart));
}

TEST_F(SettingsTest, DefaultHandlerButtonMakesUsTheMagnetAndTorrentHandler)
{
    Answers answers;
    auto d = Dialog();
    BlockOn(d->RegisterAssociationsAsync());
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Message, "Tarnfetch is now the default app for .torrent files and magnet links.");
    // Asks the system tool which program it would choose, so the test does not rest on our own
    // message or file alone.
    for (const char* type : {"x-scheme-handler/magnet", "application/x-bittorrent"}) {
        Platform::SpawnOptions query;
        query.Program = QStringLiteral("xdg-mime");
        query.Arguments = {QStringLiteral("query"), QStringLiteral("default"), QString::fromLatin1(type)};
        // The answer arrives on standard output, which has to be captured to be compared; it ends
        // in a line break, hence the trimming below.
        query.CaptureOutput = true;
        const Platform::RunResult r = Platform::Run(query, 60s);
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_EQ(r.Output.trimmed(), "tarnfetch.desktop") << type;
    }
    // Compares the whole line, so both types must be declared in this order and each must end with
    // a semicolon.
    EXPECT_TRUE(ReadFile(Shell::HandlerFile()).contains("MimeType=application/x-bittorrent;x-scheme-handler/magnet;"));
}

TEST_F(SettingsTest, ExtensionFolderButtons)
{
    auto d = Dialog();
    d->CopyPathButton->click();
    d->OpenFolderButton->click();
    // No extension folder beside the test program: its own folder stands in.
    EXPECT_EQ(Desktop->Clipboard, d->ExtensionFolder());
    ASSERT_EQ(Desktop->Opened.size(), 1);
    // The two buttons differ: copying gives the folder itself, opening shows the folder that
    // contains it.
    EXPECT_EQ(Desktop->Opened[0], QFileInfo(d->ExtensionFolder()).absolutePath());
}

TEST_F(SettingsTest, CancelEscapeAndCloseChangeNothing)
{
    auto& w = Open({});
    const QByteArray before = JsonContext::Serialize(Settings);
    // Three ways to leave without saving: the button, the Escape key pressed inside a text box,
    // and closing the window.
    const QList<std::function<void(SettingsDialog&)>> ways{
        [](SettingsDialog& d) { d.CancelButton->click(); },
        [](SettingsDialog& d) { QTest::keyClick(d.DownloadFolderBox, Qt::Key_Escape); },
        [](SettingsDialog& d) { d.close(); },
    };
    for (const auto& way : ways) {
        SettingsDialog::TestDriver() = [&](SettingsDialog& d) {
            // An edit is made first, as leaving an untouched dialog would change nothing even if
            // it did save.
            d.MaxActiveBox->setValue(9);
            way(d);
        };
        // Returns once the dialog is gone. The lambda above captures the loop's variable by
        // reference, so it must not be run after this pass.
        BlockOn(w.SettingsAsync());
        EXPECT_FALSE(Inside(w).DialogOpen());
        EXPECT_EQ(JsonContext::Serialize(Settings), before);
    }
}

// Turning the wheel over the form scrolls it, whatever boxes pass under the
// pointer; a box changes by wheel only once the user has put the focus in it.
TEST_F(SettingsTest, WheelOverAnUnfocusedBoxScrollsTheFormAndChangesNothing)
{
    auto d = Dialog();
    // Small enough that the form is longer than its viewport; without something to scroll the test
    // would prove nothing, which the check on the maximum confirms.
    d->resize(760, 480);
    d->show();
    d->activateWindow();
    // A widget gets the keyboard focus only in an active window, and the second half of each case
    // depends on hasFocus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
    QScrollBar* bar = d->Scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // Sends the events straight to the box, as if the pointer were at its centre. An angle of -120
    // is one notch towards the user, so three steps should move the form down.
    const auto turn = [](QWidget* box, int steps) {
        for (int i = 0; i < steps; ++i) {
            const QPointF at(box->width() / 2.0, box->height() / 2.0);
            QWheelEvent wheel(at, box->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(box, &wheel);
        }
    };
    struct Case {
        const char* Name;
        QWidget* Box;
        // A function and not a stored text, because the value is read before and after each turn.
        std::function<QString()> Value;
    };
    const QList<Case> cases{
        {"number box", d->MaxActiveBox, [&] { return d->MaxActiveBox->text(); }},
        {"combo box", d->CookiesBox, [&] { return d->CookiesBox->currentText(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // StrongFocus leaves out focus by wheel. With Qt's usual policy for these boxes the first
        // notch would give the box the focus and the next could change its value.
        EXPECT_EQ(c.Box->focusPolicy(), Qt::StrongFocus);
        // Puts the focus in another box, so that the box under test starts without it in each
        // case.
        d->DownloadFolderBox->setFocus();
        d->Scroll->ensureWidgetVisible(c.Box);
        // Keeps at least one step of room below. If the form already stood at its end, turning the
        // wheel could not raise the bar's value and the check would fail.
        bar->setValue(std::min(bar->value(), bar->maximum() - 1));
        const QString before = c.Value();
        const int scrolled = bar->value();
        turn(c.Box, 3);
        EXPECT_EQ(c.Value(), before);
        EXPECT_GT(bar->value(), scrolled);

        // From here the same turn belongs to the box, so a single notch has to change its value.
        c.Box->setFocus();
        ASSERT_TRUE(c.Box->hasFocus());
        turn(c.Box, 1);
        EXPECT_NE(c.Value(), before);
    }
}

// The address line shows the port that Save keeps, and the password box shows
// its placeholder whole in both languages.
TEST_F(SettingsTest, WebInterfaceAddressFollowsThePortBoxAndThePlaceholderFits)
{
    // Above the highest port there is. The box cuts it to 65535, and the address line must show
    // that number and not the stored one.
    Settings.WebUiPort = 99999;
    Settings.WebUiPasswordHash = WebUiServer::HashPassword(QStringLiteral("old"));
    for (bool vi : {false, true}) {
        SCOPED_TRACE(vi ? "vi" : "en");
        // Set before the dialog is built, because the texts are translated as its widgets are
        // made.
        L::SetVietnamese(vi);
        auto d = Dialog();
        d->show();
        QCoreApplication::processEvents();
        EXPECT_EQ(d->WebPortBox->value(), 65535);
        EXPECT_EQ(d->WebAddressLine->text(), "http://localhost:65535");
        d->WebPortBox->setValue(9191);
        EXPECT_EQ(d->WebAddressLine->text(), "http://localhost:9191");
        const QString placeholder = d->PasswordBox->placeholderText();
        EXPECT_EQ(placeholder, L::T("Leave empty to keep current password"));
        // Text, padding and border on each side, and the line edit's own margins.
        EXPECT_GE(d->PasswordBox->width(), QFontMetrics(d->PasswordBox->font()).horizontalAdvance(placeholder) + 22);
    }
    // The language is shared by the whole process, so it is put back for the tests that follow.
    L::SetVietnamese(false);
}

// Follows a password from the box to the settings file and on to a real sign-in over HTTP, then
// saves again with the box empty.
TEST_F(SettingsTest, PasswordIsStoredOnlyAsItsHashAndSignsIn)
{
    auto& w = Open({});
    const int port = FreePort();
    // The letter outside ASCII takes two bytes in UTF-8, so the hash and the sign-in agree only if
    // both use the same encoding.
    const QString password = QStringLiteral("Pässword-42!");
    SettingsDialog::TestDriver() = [&](SettingsDialog& d) {
        d.WebUiBox->setChecked(true);
        d.WebPortBox->setValue(port);
        d.UserBox->setText("carol");
        d.PasswordBox->setText(password);
        EXPECT_EQ(d.PasswordBox->placeholderText(), "Leave empty for no password");
        d.SaveButton->click();
    };
    BlockOn(w.SettingsAsync());
    const QByteArray file = ReadFile(AppPaths::SettingsFile());
    // The prefix is taken from Settings after the save, since the hash depends on it as well as on
    // the password.
    const QString hash = *WebUiServer::HashPassword(password, WebUiServer::PasswordPrefix(Settings));
    EXPECT_TRUE(file.contains(hash.toUtf8()));
    EXPECT_FALSE(file.contains(password.toUtf8()));
    // Looks for the first part alone too, in case the text was stored cut short or with its
    // punctuation escaped.
    EXPECT_FALSE(file.contains("Pässword"));
    ASSERT_TRUE(WebUi->IsListening());

    // Returns the three digits of the answer's status, or an empty string if there was no answer.
    // The values go into the JSON as they are, so they must not hold quotes or backslashes.
    auto signIn = [&](const std::string& user, const std::string& pass) {
        const std::string body = R"({"Username":")" + user + R"(","Password":")" + pass + "\"}";
        const std::string request = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        // The exchange blocks, so it runs on a thread of its own and leaves this one free to
        // handle events while it waits.
        auto answer = std::async(std::launch::async, [=] { return Exchange("127.0.0.1", port, request); });
        EXPECT_TRUE(WaitUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
        const auto raw = answer.get();
        // "HTTP/1.1 " is nine characters long, so the status starts at index 9: "HTTP/1.1 200 OK"
        // gives "200".
        return raw ? raw->substr(9, 3) : std::string();
    };
    EXPECT_EQ(signIn("carol", password.toStdString()), "200");
    EXPECT_EQ(signIn("carol", "wrong"), "401");

    // An empty box keeps the password.
    SettingsDialog::TestDriver() = [&](SettingsDialog& d) {
        // The other placeholder now shows because a password is stored; it tells the user that an
        // empty box does not remove it.
        EXPECT_EQ(d.PasswordBox->placeholderText(), "Leave empty to keep current password");
        d.SaveButton->click();
    };
    BlockOn(w.SettingsAsync());
    EXPECT_EQ(Settings.WebUiPasswordHash, hash);
}

TEST_F(SettingsTest, WebInterfaceThatCannotListenGetsAToast)
{
    auto& w = Open({});
    // Holds the port until the end of the test, so the web interface finds it in use however late
    // it tries.
    Socket taken;
    ASSERT_TRUE(taken.Bind("127.0.0.1", 0));
    ASSERT_TRUE(taken.Listen());
    const int port = taken.LocalPort();
    // The system picked the port. A number below 1024 could be refused for lack of rights, which
    // would be a different failure from the one tested.
    ASSERT_GE(port, 1024);
    SettingsDialog::TestDriver() = [&](SettingsDialog& d) {
        d.WebUiBox->setChecked(true);
        d.WebPortBox->setValue(port);
        d.SaveButton->click();
    };
    BlockOn(w.SettingsAsync());
    // The save itself goes through; only the listening fails, and the user learns of it from the
    // toast in the main window.
    EXPECT_FALSE(WebUi->IsListening());
    EXPECT_TRUE(Inside(w).Toast()->isVisible());
    EXPECT_EQ(Inside(w).ToastText()->text(), QStringLiteral("The web interface could not listen on port %1.").arg(port));
}

TEST_F(SettingsTest, FailedSettingsWriteIsReported)
{
    auto& w = Open({});
    Answers answers;
    // A folder where the file should be: the write cannot replace it.
    QDir().mkpath(AppPaths::SettingsFile());
    SettingsDialog::TestDriver() = [](SettingsDialog& d) {
        d.MaxActiveBox->setValue(4);
        d.SaveButton->click();
    };
    BlockOn(w.SettingsAsync());
    // The new value stays in force for the running program even though the file could not be
    // replaced.
    EXPECT_EQ(Settings.MaxActive, 4);
    ASSERT_EQ(answers.Asked.size(), 1);
    EXPECT_EQ(answers.Asked[0].Message, "The settings could not be saved.");
}

TEST_F(SettingsTest, ThemeAndLanguageFollowSave)
{
    auto& w = Open({});
    SettingsDialog::TestDriver() = [](SettingsDialog& d) {
        // Index 2 is the dark theme and language 0 is Vietnamese, both different from what the
        // fixture sets, so each save has something to change.
        d.ThemeBox->setCurrentIndex(2);
        d.LanguageBox->setCurrentIndex(0);
        d.SaveButton->click();
    };
    BlockOn(w.SettingsAsync());
    EXPECT_TRUE(AppTheme::IsDark());
    EXPECT_TRUE(L::Vietnamese());
    // The window was built in English, so this shows that an open window takes on the new language
    // without being made again.
    EXPECT_EQ(w.SettingsButton()->toolTip(), L::T("Settings"));
    // The line above would also hold if T gave back the English text, so this rules that out.
    EXPECT_NE(w.SettingsButton()->toolTip(), "Settings");
}

TEST_F(SettingsTest, TrackerListButtonsFetchFromTheAddress)
{
    FaultHttpServer server;
    // Changed by the test while the route may be reading it on the server's side, hence atomic.
    std::atomic<int> status{200};
    server.Route("/list", [&](const RecordedRequest&, FaultConnection& c) {
        // Of these four lines two are trackers; the comment and the last line must not be counted.
        const QByteArray body = "udp://one.example:6969/announce\n# note\nhttp://two.example/announce\nnot a tracker\n";
        c.SendHead(status.load(), status.load() == 200 ? "OK" : "Server Error",
                   {{"Content-Length", QByteArray::number(body.size())}});
        c.Send(body);
    });
    Settings.DownloadFolder = Downloads;
    auto d = Dialog();
    d->TrackersBox->setPlainText("udp://ONE.example:6969/announce\nudp://three.example:1/announce");
    EXPECT_EQ(d->TrackerCount->text(), "2 trackers active (2 manual, 0 from URL).");

    // Not http: said in the count line, nothing fetched or stored.
    d->TrackersUrlBox->setText("file:///etc/passwd");
    BlockOn(d->UpdateTrackersNowAsync());
    EXPECT_EQ(d->TrackerCount->text(), "Enter an http or https address for the tracker list.");
    // The refused address must not reach the settings either, although the button stores an
    // accepted one without waiting for Save.
    EXPECT_FALSE(Settings.ExtraTrackersUrl.value_or(QString()).contains("file:"));
    EXPECT_EQ(server.Requests().size(), 0);

    d->TrackersUrlBox->setText(" " + server.Url("/list") + " ");
    BlockOn(d->UpdateTrackersNowAsync());
    EXPECT_EQ(Settings.ExtraTrackersUrl, server.Url("/list"));
    EXPECT_TRUE(Settings.CachedUrlTrackers.value_or(QString()).contains("two.example"));
    // Two manual and two fetched make three, not four: "ONE.example" and "one.example" are the
    // same host, so that tracker counts once in the total but in both of the groups.
    EXPECT_EQ(d->TrackerCount->text(), "3 trackers active (2 manual, 2 from URL).");
    EXPECT_TRUE(d->UpdateTrackersButton->isEnabled());
    // The fetched list is on the disk already, though Save was not pressed.
    EXPECT_TRUE(ReadFile(AppPaths::SettingsFile()).contains("two.example"));

    // A failing server keeps the cached list.
    status = 500;
    BlockOn(d->UpdateTrackersNowAsync());
    // Two requests in all show that the failed fetch was really tried, so the unchanged count is
    // not due to a skipped one.
    EXPECT_EQ(server.RequestsTo("/list").size(), 2);
    EXPECT_EQ(d->TrackerCount->text(), "3 trackers active (2 manual, 2 from URL).");
    // The button must come back after a failure as well, or the user could not try again.
    EXPECT_TRUE(d->UpdateTrackersButton->isEnabled());
}

// Saves twice with the same address, first with a cached list and then without, and counts the
// requests.
TEST_F(SettingsTest, SaveFetchesANewListOnlyWithoutACache)
{
    FaultHttpServer server;
    server.Route("/list", [&](const RecordedRequest&, FaultConnection& c) {
        const QByteArray body = "udp://one.example:6969/announce\n";
        c.SendHead(200, "OK", {{"Content-Length", QByteArray::number(body.size())}});
        c.Send(body);
    });
    Settings.CachedUrlTrackers = QStringLiteral("udp://cached.example:1/announce");
    {
        // The address is new here, yet no fetch may follow, since a cached list is present.
        auto d = Dialog();
        d->TrackersUrlBox->setText(server.Url("/list"));
        ASSERT_TRUE(Save(*d));
    }
    Settings.CachedUrlTrackers = QString();
    {
        // Nothing is edited: the address comes from the first save, and the empty cache alone sets
        // off the fetch.
        auto d = Dialog();
        ASSERT_TRUE(Save(*d));
    }
    // Save returns before the list has arrived, so the result has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return Settings.CachedUrlTrackers.value_or(QString()).contains("one.example"); }));
    // One request for both saves means that the first one made none.
    EXPECT_EQ(server.RequestsTo("/list").size(), 1);
}

TEST_F(SettingsTest, NewLimitReachesARunningDownload)
{
    const QByteArray body = PatternBytes(256 * 1024, 5);
    FaultHttpServer server;
    // The server stops after 64 of the 256 KiB until the gate is opened, which keeps the download
    // running for as long as the dialog needs.
    FaultGate gate(server, 64 * 1024);
    server.Route("/file.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.Gate = &gate;
        ServeBytes(r, c, body, o);
    });
    Settings.DownloadFolder = Downloads;
    Settings.SmartConnections = false;
    // A single connection, so the one request that reaches the gate carries the whole file.
    Settings.Connections = 1;
    Make(true);
    Manager->Load();
    Window = std::make_unique<MainWindow>(*Manager, Desktop, WebUi.get());
    const auto item = Add(server.Url("/file.bin"));
    ASSERT_TRUE(gate.WaitReached());
    ASSERT_TRUE(item->Running.load());

    SettingsDialog::TestDriver() = [](SettingsDialog& d) {
        d.SpeedLimitBox->setValue(4096);
        d.SaveButton->click();
    };
    BlockOn(Window->SettingsAsync());
    EXPECT_TRUE(item->Running.load());
    // The box counts in KB and the limiter in bytes: 4096 becomes 4,194,304 bytes a second.
    EXPECT_EQ(Manager->Engine().Limiter.BytesPerSecond(), 4096 * 1024);
    // Opened only after the limit has been checked, as the download could otherwise end before the
    // dialog was saved.
    gate.Open();
    ASSERT_TRUE(Ends(item));
    EXPECT_EQ(item->Status(), DownloadStatus::Completed);
    // The hash shows that the change of limit in mid-transfer neither lost nor repeated any bytes.
    EXPECT_EQ(Sha256OfFile(Downloads + "/file.bin"), Sha256Of(body));
}

TEST_F(SettingsTest, ATorrentAskedToSeedSeedsOnceCompleteWithoutKeepSeeding)
{
    Options.TorrentLocalAddress = QStringLiteral("127.0.0.1");
    // Runs its function when the test is left, also when a failed ASSERT returns early. Being
    // declared ahead of the other locals, it is destroyed after them.
    struct AtEnd {
        std::function<void()> Run;
        ~AtEnd() { Run(); }
    } engineEnds{[this] {
        // The window refers to the manager and the web interface, so it goes first. The manager is
        // then shut down while it still exists, and is destroyed last.
        Window.reset();
        if (Manager) {
            BlockOn(Manager->ShutdownAsync());
            WebUi.reset();
            Manager.reset();
        }
    }};

    // Data in place and its .torrent, as the torrent creator leaves them.
    const QString share = Env.MakeDir(QStringLiteral("share"));
    WriteFile(share + "/data.bin", PatternBytes(300'000, 7));
    lt::file_storage files;
    lt::add_files(files, QFile::encodeName(share + "/data.bin").toStdString());
    // Pieces of 16384 bytes split the 300,000 bytes into 19, the last one shorter.
    lt::create_torrent maker(files, 16384);
    // Takes the folder and not the file, because the names in the storage are relative to it. The
    // data must be written by now, as the hashes are read from the disk.
    lt::set_piece_hashes(maker, QFile::encodeName(share).toStdString());
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), maker.generate());
    const QString torrent = Env.Root() + "/data.torrent";
    WriteFile(torrent, QByteArray(bytes.data(), qsizetype(bytes.size())));

    // The general setting is off, so any seeding seen below can come only from the request made
    // for this one item.
    Settings.SeedAfterComplete = false;
    auto& w = Open({});
    LinkRequest request;
    request.Url = torrent;
    AddOptions options;
    options.Folder = share;
    // Tells the manager that the data is already in the folder above, so the item completes from
    // what is there and no peer is needed.
    options.DataInPlace = true;
    const DownloadItemPtr item = BlockOn(Manager->AddAsync(request, options));
    w.SeedWhenComplete(item);
    ASSERT_TRUE(WaitUntil([&] {
        // Each poll moves the test's clock by half a second and ticks the manager by hand. Both
        // conditions are read in the same poll, so the item must be complete and seeding at once.
        Clock.AdvanceMs(500);
        Manager->Tick();
        return item->Status() == DownloadStatus::Completed && item->Seeding;
    })) << int(item->Status()) << " " << item->Record.Error.value_or(QString()).toStdString();
    // The shared file must still hold the bytes it was made with, since the item works on it in
    // place.
    EXPECT_EQ(Sha256OfFile(share + "/data.bin"), Sha256Of(PatternBytes(300'000, 7)));
}

} // namespace
} // namespace Tarnfetch::Testing
