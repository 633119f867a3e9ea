// The browsers' host manifests, the desktop entries for .torrent files and
// magnet links, start at login, and showing a file in the file manager.
#include "HostTestKit.h"

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "host/BrowserBridge.h"
#include "host/Shell.h"
#include "platform/DesktopEntry.h"
#include "platform/Executable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

using namespace Tarnfetch;
using namespace Tarnfetch::Testing;
using namespace std::chrono_literals;

namespace {

// Gives a test a temporary home, reached through Env, and resets AppPaths on both sides of it, so
// paths worked out for one home do not carry over to the next. The overrides do not call the base
// class, so work put into a SetUp or TearDown of TempHomeTest would not run for these tests.
class RegistrationTest : public TempHomeTest {
protected:
    void SetUp() override { Core::AppPaths::ResetForTesting(); }
    void TearDown() override { Core::AppPaths::ResetForTesting(); }
};

// Lets a test notice a rewrite: a file replaced by a new one gets another inode, while an
// untouched one keeps its number.
ino_t Inode(const QString& path)
{
    // Zeroed because the result of stat is not checked: a missing file yields 0, and two missing
    // files compare equal.
    struct stat st{};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_ino;
}

// A missing or unreadable file gives the same empty result as an empty one, so a caller can poll
// for content without checking for the file first.
QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs a desktop tool to its end, for at most 60 seconds, with its output captured. A failure is
// not reported here; callers look at Finished, ExitCode or Output.
Platform::RunResult Tool(const QString& program, const QStringList& arguments)
{
    Platform::SpawnOptions options;
    options.Program = program;
    options.Arguments = arguments;
    options.CaptureOutput = true;
    return Platform::Run(options, 60s);
}

// A copy of the real binary at a path of the test's choosing.
QString CopyOfBinary(const QString& folder)
{
    QDir().mkpath(folder);
    const QString copy = folder + "/tarnfetch";
    // QFile::copy carries the permissions over, so the copy can be executed. It does not
    // overwrite, so a file already at that path would stay.
    QFile::copy(TarnfetchBinary(), copy);
    return copy;
}

} // namespace

TEST_F(RegistrationTest, HostManifestsGoWhereTheBrowsersLookAndAreWrittenOnce)
{
    Platform::Executable::SetPathForTesting("/opt/Tarn \"fetch\"/tarnfetch");
    // Register goes by which browser folders exist. Three are made here; chromium and vivaldi are
    // left out and must not appear later.
    QDir().mkpath(Env.ConfigHome() + "/google-chrome");
    QDir().mkpath(Env.ConfigHome() + "/BraveSoftware/Brave-Browser");
    QDir().mkpath(Env.Home() + "/.mozilla");
    BrowserBridge::Register();

    const QString data = Env.DataHome() + "/Tarnfetch/native-host";
    const QByteArray chromium = Read(data + "/chromium.json");
    EXPECT_EQ(chromium, "{\n"
                        "  \"name\": \"com.zentu.zevtf\",\n"
                        "  \"description\": \"Tarnfetch\",\n"
                        "  \"path\": \"/opt/Tarn \\u0022fetch\\u0022/tarnfetch\",\n"
                        "  \"type\": \"stdio\",\n"
                        "  \"allowed_origins\": [\n"
                        "    \"chrome-extension://hkmbfoaelpdcjnigkbahpfoemcdljngi/\",\n"
                        "    \"chrome-extension://ncplbgoemfjhdakiplmchebnfgaokjid/\"\n"
                        "  ]\n"
                        "}");
    const QByteArray firefox = Read(data + "/firefox.json");
    // Firefox's manifest names add-on IDs under allowed_extensions, where the Chromium one lists
    // origins.
    EXPECT_TRUE(firefox.contains("\"allowed_extensions\": [\n    \"" TARNFETCH_FIREFOX_ADDON_ID "\"\n  ]"));

    // Chromium-based browsers have their manifests below their own configuration folder, Firefox
    // below .mozilla in the home folder, under a folder name spelled differently.
    const QStringList copies = {Env.ConfigHome() + "/google-chrome/NativeMessagingHosts/com.zentu.zevtf.json",
                                Env.ConfigHome() + "/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.zentu.zevtf.json",
                                Env.Home() + "/.mozilla/native-messaging-hosts/com.zentu.zevtf.json"};
    EXPECT_EQ(Read(copies[0]), chromium);
    EXPECT_EQ(Read(copies[1]), chromium);
    EXPECT_EQ(Read(copies[2]), firefox);
    EXPECT_FALSE(QFileInfo::exists(Env.ConfigHome() + "/chromium"));
    EXPECT_FALSE(QFileInfo::exists(Env.ConfigHome() + "/vivaldi"));

    // Covers all five files, the two in the data folder and the three copies. With the program
    // path unchanged, a second Register must leave the inodes as they were.
    QList<ino_t> before;
    for (const QString& f : copies + QStringList{data + "/chromium.json", data + "/firefox.json"}) before << Inode(f);
    BrowserBridge::Register();
    QList<ino_t> after;
    for (const QString& f : copies + QStringList{data + "/chromium.json", data + "/firefox.json"}) after << Inode(f);
    EXPECT_EQ(before, after);
}

TEST_F(RegistrationTest, ABrowserInstalledWhileTheProgramRunsGetsItsManifest)
{
    Platform::Executable::SetPathForTesting("/opt/tarnfetch/tarnfetch");
    // The configuration folder exists, but no browser folder does yet, so a manifest found later
    // can come only from noticing a new folder.
    QDir().mkpath(Env.ConfigHome());
    // Declared first and alive until the test ends, so it outlasts the waits below.
    QObject owner;
    BrowserBridge::RegisterWhenBrowsersAppear(&owner);
    const QString file = "/com.zentu.zevtf.json";
    // Each browser's first start makes its folder; Brave's lies a level down.
    const QStringList folders{Env.ConfigHome() + "/chromium", Env.ConfigHome() + "/BraveSoftware/Brave-Browser",
                              Env.Home() + "/.mozilla"};
    const QStringList manifests{folders[0] + "/NativeMessagingHosts" + file,
                                folders[1] + "/NativeMessagingHosts" + file,
                                folders[2] + "/native-messaging-hosts" + file};
    // One browser at a time, waiting after each, so the later ones show that noticing goes on
    // after the first. For Brave, mkpath makes two new levels in one call.
    for (qsizetype i = 0; i < folders.size(); ++i) {
        ASSERT_TRUE(QDir().mkpath(folders[i]));
        EXPECT_TRUE(WaitUntil([&] { return QFileInfo::exists(manifests[i]); })) << manifests[i].toStdString();
    }
}

// Two layers of escaping add up. Quoting puts a backslash before a double quote, dollar, backtick
// or backslash, and the entry's string syntax then doubles each backslash. So $ becomes \\$ in the
// file, and a single backslash becomes four. A percent sign is doubled because it starts a field
// code such as %u.
TEST_F(RegistrationTest, ExecIsQuotedAsDesktopEntriesRequire)
{
    struct Case {
        QString Program;
        // No value means the path cannot be expressed at all, as with a newline, a tab or the
        // delete character.
        std::optional<QString> Exec;
    };
    const Case cases[] = {
        {"/usr/bin/tarnfetch", R"("/usr/bin/tarnfetch" %u)"},
        {"/opt/a b/tarnfetch", R"("/opt/a b/tarnfetch" %u)"},
        {R"(/opt/a"b/t)", R"("/opt/a\\"b/t" %u)"},
        {"/opt/a$b/t", R"("/opt/a\\$b/t" %u)"},
        {"/opt/a`b/t", R"("/opt/a\\`b/t" %u)"},
        {R"(/opt/a\b/t)", R"("/opt/a\\\\b/t" %u)"},
        {"/opt/50%/t", R"("/opt/50%%/t" %u)"},
        {"/opt/é/t", R"("/opt/é/t" %u)"},
        {"/opt/a\nb/t", std::nullopt},
        {"/opt/a\tb/t", std::nullopt},
        {QStringLiteral("/opt/a\x7f/t"), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform::DesktopEntry::ExecValue(c.Program, "%u"), c.Exec) << c.Program.toStdString();
}

TEST_F(RegistrationTest, APathThatCannotBeWrittenFailsAndWritesNothing)
{
    // Three kinds of bad path: a byte that is not valid UTF-8, a newline, and nothing at all. The
    // first goes to HandlerEntry as raw bytes, the other two through the registration calls.
    for (const QByteArray& path : {QByteArray("/opt/a\xff/tarnfetch"), QByteArray("/opt/a\nb/tarnfetch"), QByteArray()}) {
        Platform::Executable::SetPathForTesting(QFile::decodeName(path));
        if (!path.isEmpty() && !path.contains('\n')) {
            // decodeName would replace the bad byte; the raw bytes must reach the check.
            EXPECT_THROW(Shell::HandlerEntry(path), Core::InvalidOperationError);
            continue;
        }
        // RegisterAssociations takes the path set above, while SetStartupRegistration is handed
        // it, so both ways in are tried.
        EXPECT_THROW(Shell::RegisterAssociations(), Core::InvalidOperationError);
        EXPECT_THROW(Shell::SetStartupRegistration(true, QFile::decodeName(path)), Core::InvalidOperationError);
    }
    // This path could be written without trouble. It is refused because it is the system's dynamic
    // loader, which by itself would not start this program.
    EXPECT_THROW(Shell::SetStartupRegistration(true, "/lib64/ld-linux-x86-64.so.2"), Core::InvalidOperationError);
    // After all these failures neither file exists, so the path has to be checked before anything
    // is written.
    EXPECT_FALSE(QFileInfo::exists(Shell::HandlerFile()));
    EXPECT_FALSE(QFileInfo::exists(Shell::AutostartFile()));
}

TEST_F(RegistrationTest, EntriesAreValidWrittenOnceAndLeaveDefaultsAlone)
{
    const QString mimeapps = Env.ConfigHome() + "/mimeapps.list";
    const QByteArray preset = "[Default Applications]\napplication/x-bittorrent=other-client.desktop\n";
    {
        // The block closes the file, which puts the content on disk before the registration runs.
        QFile f(mimeapps);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(preset);
    }
    Platform::Executable::SetPathForTesting(Env.Root() + "/bin dir/tarnfetch");
    Shell::RegisterAssociations();
    Shell::SetStartupRegistration(true, Platform::Executable::Path());
    EXPECT_TRUE(Shell::IsStartupRegistered());

    for (const QString& file : {Shell::HandlerFile(), Shell::AutostartFile()}) {
        const Platform::RunResult validate = Tool("desktop-file-validate", {file});
        EXPECT_TRUE(validate.Finished);
        // The validator can print warnings and still exit with 0, so the output has to be empty as
        // well.
        EXPECT_EQ(validate.ExitCode, 0) << validate.Output.constData();
        EXPECT_TRUE(validate.Output.isEmpty()) << validate.Output.constData();
    }
    EXPECT_TRUE(Read(Shell::HandlerFile()).contains("\nMimeType=application/x-bittorrent;x-scheme-handler/magnet;\n"));
    EXPECT_TRUE(Read(Shell::AutostartFile()).contains("\nExec=\"" + Env.Root().toUtf8() + "/bin dir/tarnfetch\" --startup\n"));
    // This file is written by update-desktop-database. Finding the entry in it shows that
    // registering also refreshed the database.
    const QString cache = Shell::ApplicationsFolder() + "/mimeinfo.cache";
    EXPECT_TRUE(Read(cache).contains("x-scheme-handler/magnet=tarnfetch.desktop;"));

    // Unchanged: nothing written, the database not rebuilt.
    ASSERT_TRUE(QFile::remove(cache));
    const ino_t handler = Inode(Shell::HandlerFile()), autostart = Inode(Shell::AutostartFile());
    Shell::RegisterAssociations();
    Shell::SetStartupRegistration(true, Platform::Executable::Path());
    EXPECT_EQ(Inode(Shell::HandlerFile()), handler);
    EXPECT_EQ(Inode(Shell::AutostartFile()), autostart);
    // The cache was deleted above, so a rebuild would have brought it back.
    EXPECT_FALSE(QFileInfo::exists(cache));
    // The user's own choice stands, even one naming an entry that is gone.
    EXPECT_TRUE(Read(mimeapps).contains("\napplication/x-bittorrent=other-client.desktop\n"));

    // Switching off needs no program path, and the second call, with nothing left to remove, must
    // not fail.
    Shell::SetStartupRegistration(false, {});
    Shell::SetStartupRegistration(false, {});
    EXPECT_FALSE(Shell::IsStartupRegistered());
}

// Sets an environment variable for the scope, then puts back what was there.
class ScopedEnv {
public:
    // Whether the variable was set is kept apart from its value, since qgetenv returns an empty
    // array both for an unset and for an empty one. The members are filled before the body
    // overwrites the variable.
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)),
                                                          m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had) qputenv(m_name, m_old);
        else qunsetenv(m_name);
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object; the tests pass
    // literals.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

TEST_F(RegistrationTest, RegistrationOffersTheProgramButOnlySetAsDefaultMakesItTheDefault)
{
    // A system with another client for both types, as a distribution installs it.
    const QString system = Env.MakeDir("system");
    QDir().mkpath(system + "/applications");
    {
        QFile f(system + "/applications/other-client.desktop");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                "MimeType=application/x-bittorrent;x-scheme-handler/magnet;\n");
    }
    // The real tool builds the cache through which the other client is found for its types.
    // Without it the starting point asserted below would not hold.
    ASSERT_EQ(Tool("update-desktop-database", {system + "/applications"}).ExitCode, 0);
    // The tools started below inherit these three settings. They replace the machine's data and
    // configuration folders with the test's own, and leave no desktop name that could bring in
    // desktop-specific defaults.
    const ScopedEnv dataDirs("XDG_DATA_DIRS", system.toUtf8());
    const ScopedEnv configDirs("XDG_CONFIG_DIRS", Env.MakeDir("system-config").toUtf8());
    const ScopedEnv desktop("XDG_CURRENT_DESKTOP", "");

    const QStringList types{"x-scheme-handler/magnet", "application/x-bittorrent"};
    // Asks both xdg-mime and gio about both types, which gives four names per call.
    auto defaults = [&] {
        QStringList out;
        for (const QString& type : types) {
            out << QString::fromUtf8(Tool("xdg-mime", {"query", "default", type}).Output.trimmed());
            // gio's first line: Default application for "TYPE": NAME
            const QByteArray gio = Tool("gio", {"mime", type}).Output;
            // Keeps what follows the last colon and space of the first line, so a line ending in
            // ": other-client.desktop" gives other-client.desktop.
            out << QString::fromUtf8(gio.left(gio.indexOf('\n')).mid(gio.lastIndexOf(": ", gio.indexOf('\n')) + 2));
        }
        return out;
    };
    const QStringList others(4, "other-client.desktop");
    ASSERT_EQ(defaults(), others);

    // gio lists only entries whose program exists.
    Platform::Executable::SetPathForTesting(CopyOfBinary(Env.Root() + "/bin"));
    Shell::RegisterAssociations();
    // Registering adds the program as a choice, yet all four answers still name the other client.
    EXPECT_EQ(defaults(), others);
    // Offered for both types ("Open with").
    for (const QString& type : types)
        EXPECT_TRUE(Tool("gio", {"mime", type}).Output.contains("\ttarnfetch.desktop\n")) << type.toStdString();
    // The entry names an icon that the user's theme holds.
    EXPECT_TRUE(Read(Shell::HandlerFile()).contains("\nIcon=tarnfetch\n"));
    EXPECT_TRUE(QFileInfo::exists(Env.DataHome() + "/icons/hicolor/48x48/apps/tarnfetch.png"));

    Shell::MakeDefaultHandler();
    EXPECT_EQ(defaults(), QStringList(4, "tarnfetch.desktop"));
}

TEST_F(RegistrationTest, GioLaunchOfTheEntryDeliversAMagnetLink)
{
    // A folder name with every character the Exec quoting escapes.
    const QString program = CopyOfBinary(Env.Root() + "/odd name \"q\" $HOME `x` back\\slash");
    Platform::Executable::SetPathForTesting(program);
    Shell::RegisterAssociations();
    // Must be up before gio launches the entry, so that the started copy finds an instance to hand
    // its link to.
    FirstInstance first;
    const QString magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%20b";
    const Platform::RunResult gio = Tool("gio", {"launch", Shell::HandlerFile(), magnet});
    EXPECT_TRUE(gio.Finished);
    EXPECT_EQ(gio.ExitCode, 0) << gio.Output.constData();
    ASSERT_TRUE(first.Sink.WaitFor(1));
    // Exactly one delivery holding one link, with its ampersand and %20 unchanged.
    EXPECT_EQ(first.Sink.Urls(), QList<QStringList>{{magnet}});
}

TEST_F(RegistrationTest, AsDefaultHandlerItReceivesTorrentFilesAndMagnetLinks)
{
    Platform::Executable::SetPathForTesting(CopyOfBinary(Env.Root() + "/bin"));
    Shell::MakeDefaultHandler();
    EXPECT_TRUE(Read(Env.ConfigHome() + "/mimeapps.list").contains("application/x-bittorrent=tarnfetch.desktop"));

    const QString torrent = Env.MakeDir("files") + "/a file.torrent";
    {
        QFile f(torrent);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A bencoded dictionary with one key: 8:announce is the eight-letter name, 0: an empty
        // string as its value.
        f.write("d8:announce0:e");
    }
    FirstInstance first;
    const QString magnet = "magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456701234567";
    for (const QString& target : {torrent, magnet}) {
        const Platform::RunResult gio = Tool("gio", {"open", target});
        EXPECT_EQ(gio.ExitCode, 0) << gio.Output.constData();
    }
    ASSERT_TRUE(first.Sink.WaitFor(2));
    const QList<QStringList> lists = first.Sink.Urls();
    // The two links come from separate starts, so their order is left open. The torrent arrives as
    // a plain path, space included, not as a file URL.
    EXPECT_TRUE(lists.contains(QStringList{torrent})) << lists.first().join(' ').toStdString();
    EXPECT_TRUE(lists.contains(QStringList{magnet}));
}

TEST_F(RegistrationTest, ShowInFolderAsksTheFileManagerOverDBus)
{
    Platform::SpawnOptions daemon;
    daemon.Program = "dbus-daemon";
    // Without forking, the daemon stays the child that KillAtEnd ends. The address goes to
    // descriptor 1, its standard output, which is captured.
    daemon.Arguments = {"--session", "--nofork", "--print-address=1"};
    daemon.CaptureOutput = true;
    Platform::ChildProcess bus = Platform::Spawn(daemon);
    KillAtEnd busEnds(bus);
    QByteArray address;
    ASSERT_TRUE(WaitForOutput(bus, address, "\n"));
    ASSERT_TRUE(address.startsWith("unix:")) << address.constData();
    // The daemon's own log lines may follow on the same pipe.
    address = address.left(address.indexOf('\n'));
    // Set before the helper is spawned, so that the helper and this process both use the private
    // bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    const QString record = Env.Root() + "/shown.txt";
    Platform::SpawnOptions fake;
    fake.Program = HelperBinary();
    fake.Arguments = {"fake-file-manager", record};
    fake.CaptureOutput = true;
    Platform::ChildProcess manager = Platform::Spawn(fake);
    KillAtEnd managerEnds(manager);
    QByteArray said;
    // The fake file manager has to be ready before ShowInFolder calls, or there would be nobody on
    // the bus to answer.
    ASSERT_TRUE(WaitForReady(manager, said)) << said.constData();

    // The space and the # must be percent-encoded, as %20 and %23; a bare # would begin the URL's
    // fragment.
    const QString file = Env.MakeDir("shown dir") + "/a #1.bin";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    Shell::ShowInFolder(file, Env.Root());
    ASSERT_TRUE(WaitUntil([&] { return !Read(record).isEmpty(); }, 30s));
    EXPECT_EQ(Read(record), "file://" + QUrl::fromLocalFile(file).toEncoded().mid(7) + " startup=\n");
    // The daemon ends with this test, so its address must not stay behind for later ones.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}
