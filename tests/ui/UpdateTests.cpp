// The window's update flows against a real HTTPS server: the check 8 s after
// start, by hand, the install with progress and the restart; and the real
// program under Xvfb updating itself when Return is pressed at "Update now".

#include "UiTestKit.h"
#include "VirtualDisplay.h"

#include "core/model/AppPaths.h"
#include "platform/Executable.h"
#include "support/FaultHttpServer.h"
#include "support/UpdateServer.h"
#include "support/ZipMaker.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace Tarnfetch::Testing {
namespace {

// Digest first, then text: the result is 64 lowercase hex digits, which OfferFor puts in the
// manifest as the package's sha256.
QByteArray Hex(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); }

// A script that stands in for the new program: it records its arguments.
QByteArray StandIn(const QString& record)
{
    // The path in the bytes the file system uses. It ends up between single quotes in the script,
    // so it must not hold a single quote itself.
    const QByteArray r = QFile::encodeName(record);
    // The arguments go to a .tmp file that is then renamed, so a test that waits for the record to
    // exist cannot read it half written.
    return "#!/bin/sh\necho \"$@\" > '" + r + ".tmp'\nmv '" + r + ".tmp' '" + r + "'\n";
}

// Builds the update manifest as JSON by hand. Hash and size are taken from the package bytes and
// the url is the /p.zip route that Serve sets up, so an install succeeds when Serve gets the same
// package.
QByteArray OfferFor(const FaultHttpServer& server, const QByteArray& package, const char* version = "99.0")
{
    return QByteArray("{\"version\":\"") + version + "\",\"packages\":{\"linux-x64\":{\"url\":\"" +
           server.Url(QStringLiteral("/p.zip")).toUtf8() + "\",\"sha256\":\"" + Hex(package) +
           "\",\"size\":" + QByteArray::number(package.size()) + "}}}";
}

// The UpdateServer base is destroyed before the WindowTest base, whose destructor resets the
// window; Dialogs, a member, goes before both.
class UpdateFlowTest : public WindowTest, public UpdateServer {
protected:
    // Sets both routes. Without a package, /p.zip answers with an empty body, which is enough for
    // tests that stop at the offer. A second call puts a new manifest in place of the old one.
    void Serve(const QByteArray& manifest, const QByteArray& package = {}, FaultGate* gate = nullptr)
    {
        // The handlers run after Serve has returned, so manifest, package and options are captured
        // by value. The gate inside options is a bare pointer: the caller's gate has to outlive
        // the download.
        Server.Route("/update.json", [manifest](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, manifest, {}); });
        ServeOptions options;
        options.Gate = gate;
        Server.Route("/p.zip", [package, options](const RecordedRequest& r, FaultConnection& c) {
            ServeBytes(r, c, package, options);
        });
    }
    // Runs a flow to its end, answering its dialogs from the queue.
    void Run(QCoro::Task<> task)
    {
        bool done = false;
        // The window is the context object, so the callback is tied to its lifetime. A failed wait
        // leaves Run but not the test that called it, which is why the tests check their dialogs
        // afterwards.
        QCoro::connect(std::move(task), Window.get(), [&] { done = true; });
        ASSERT_TRUE(WaitUntil([&] { return done; }));
    }
    QString ButtonText() const { return Inside(*Window).UpdateButtonText()->text(); }

    // Takes over every choice dialog for the life of the fixture. A dialog with no queued answer
    // gets index -1 and is still kept in Asked, so one too many shows up in the counts.
    Answers Dialogs;
};

TEST_F(UpdateFlowTest, TheCheckAfterStartOnlyToastsWhileHiddenAndIsNotRepeated)
{
    // "pkg" gives the offer a hash and a size; nothing is installed here, so /p.zip keeps its
    // empty body.
    Serve(OfferFor(Server, "pkg"));
    auto& w = Open({}, false);
    BlockOn(w.StartBackgroundServicesAsync());
    // The timer is checked for being armed with 8000 ms and the check is then called directly,
    // which spares the test the wait.
    EXPECT_TRUE(Inside(w).UpdateCheckTimer().isActive());
    EXPECT_EQ(Inside(w).UpdateCheckTimer().interval(), 8000);
    EXPECT_EQ(ButtonText(), "Check for updates");
    EXPECT_EQ(Inside(w).UpdateButton()->toolTip(), "Current version: v" + Updater::CurrentVersion().ToString());

    // False is the automatic check, true the one made by hand. With the window hidden the
    // automatic one must not open a dialog.
    Run(w.CheckForUpdateAsync(false));
    // The manifest says "99.0"; the version is shown filled up to four parts, v99.0.0.0.
    EXPECT_EQ(Inside(w).ToastText()->text(), "Version v99.0.0.0 is available.");
    EXPECT_TRUE(Dialogs.Asked.isEmpty());
    EXPECT_EQ(ButtonText(), "Update to v99.0.0.0");
    EXPECT_EQ(Server.RequestsTo("/update.json").size(), 1);
    // A known update is not asked for again by the automatic check.
    Run(w.CheckForUpdateAsync(false));
    EXPECT_EQ(Server.RequestsTo("/update.json").size(), 1);
    EXPECT_TRUE(Dialogs.Asked.isEmpty());
}

// Three outcomes in one window: same version, server failure, newer version. Each check adds one
// dialog, so Asked grows to 1, 2 and 3 and the newest is at index 0, 1 and 2.
TEST_F(UpdateFlowTest, ManualChecksAnswerLatestFailureAndOffer)
{
    auto& w = Open({});
    // The offered version equals the running one, which must count as the latest. No packages are
    // listed, since none is needed for that answer.
    Serve(QByteArray("{\"version\":\"") + Updater::CurrentVersion().ToString().toLatin1() + "\"}");
    // Answers are queued before the flow starts, because a dialog takes its answer at the moment
    // it is asked.
    Dialogs.Then(0);
    Run(w.CheckForUpdateAsync(true));
    ASSERT_EQ(Dialogs.Asked.size(), 1);
    EXPECT_EQ(Dialogs.Asked[0].Message, "You are using the latest version (v" + Updater::CurrentVersion().ToString() + ").");

    // Takes the manifest route over with an error. The zero Content-Length ends the reply at its
    // head, so the client has no body to wait for.
    Server.Route("/update.json", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(503, "Service Unavailable", {{"Content-Length", "0"}});
    });
    Dialogs.Then(0);
    Run(w.CheckForUpdateAsync(true));
    ASSERT_EQ(Dialogs.Asked.size(), 2);
    EXPECT_EQ(Dialogs.Asked[1].Message, "Could not check for updates.\nThe server returned HTTP 503 Service Unavailable");
    // After a failed check the button has to be usable again, with its first text.
    EXPECT_TRUE(Inside(w).UpdateButton()->isEnabled());
    EXPECT_EQ(ButtonText(), "Check for updates");

    Serve(OfferFor(Server, "pkg"));
    Dialogs.Then(1);  // Later
    Run(w.CheckForUpdateAsync(true));
    ASSERT_EQ(Dialogs.Asked.size(), 3) << Dialogs.Asked.last().Message.toStdString();
    EXPECT_EQ(Dialogs.Asked[2].Message.toStdString(),
              ("Version v99.0.0.0 is available (you have v" + Updater::CurrentVersion().ToString() +
               "). The app will restart; unfinished downloads continue after the restart.").toStdString());
    EXPECT_EQ(Dialogs.Asked[2].Buttons, (QStringList{"Update now", "Later"}));
    // "Later" must close the flow completely: no dialog counted as open and no request for the
    // package.
    EXPECT_FALSE(Inside(w).DialogOpen());
    EXPECT_TRUE(Server.RequestsTo("/p.zip").isEmpty());
}

TEST_F(UpdateFlowTest, AFailedInstallOffersTheWebsite)
{
    const QString program = Env.MakeDir(QStringLiteral("program"));
    // The updater must see a program path inside the test's own folder before the flow starts,
    // otherwise the install would aim at the running test binary.
    Platform::Executable::SetPathForTesting(program + QStringLiteral("/tarnfetch"));
    // Hash and size in the manifest match this archive, so the failure comes from what is in it:
    // there is no tarnfetch entry.
    const QByteArray package = ZipBytes({{QStringLiteral("readme.txt"), "no program here"}});
    Serve(OfferFor(Server, package), package);
    auto& w = Open({});
    Dialogs.Then(0);  // Update now
    Dialogs.Then(0);  // Open website
    Run(w.CheckForUpdateAsync(true));
    ASSERT_EQ(Dialogs.Asked.size(), 2);
    EXPECT_EQ(Dialogs.Asked[1].Message, "The update failed.\nThe update package does not contain the app.");
    EXPECT_EQ(Dialogs.Asked[1].Buttons, (QStringList{"Open website", "Close"}));
    EXPECT_EQ(Desktop->Opened, QStringList{QStringLiteral(TARNFETCH_WEBSITE_URL)});
    // A failed install gives up the busy state and does not shut down. The offer is kept, so the
    // button still names the new version and the user can try again.
    EXPECT_FALSE(Inside(w).UpdateBusy());
    EXPECT_FALSE(Inside(w).ShuttingDown());
    EXPECT_EQ(ButtonText(), "Update to v99.0.0.0");
}

TEST_F(UpdateFlowTest, InstallShowsProgressThenSavesAndRestarts)
{
    const QString program = Env.MakeDir(QStringLiteral("program"));
    Platform::Executable::SetPathForTesting(program + QStringLiteral("/tarnfetch"));
    // Incompressible, so that the gate sits in the middle of the package.
    QList<ZipEntry> entries{{QStringLiteral("tarnfetch"), "#!/bin/sh\n", 0755},
                            {QStringLiteral("data.bin"), PatternBytes(400 * 1024, 3)}};
    const QByteArray package = ZipBytes(entries);
    FaultGate gate(Server, package.size() / 2);
    Serve(OfferFor(Server, package), package, &gate);
    auto& w = Open({Record("kept.zip", DownloadStatus::Paused, 1)});
    int restarts = 0;
    // A counter replaces the start of the new program, so the test process stays alone.
    Inside(w).StartUpdatedApp() = [&] { ++restarts; };
    Dialogs.Then(0);  // Update now
    // Not through Run: the test has to look at the button while the flow is held at the gate, so
    // it starts the task and watches done itself.
    bool done = false;
    QCoro::connect(w.CheckForUpdateAsync(true), &w, [&] { done = true; });

    // Asked with a zero timeout, so the call does not block the thread that also drives the
    // window's flow; WaitUntil does the repeating.
    ASSERT_TRUE(WaitUntil([&] { return gate.WaitReached(1, std::chrono::milliseconds(0)); }));
    // Computed rather than written as 50, because whole-number division can fall below it: 1000
    // bytes give 500 * 100 / 1000 = 50, 1001 bytes give 500 * 100 / 1001 = 49.
    const int half = int(package.size() / 2 * 100 / package.size());
    ASSERT_TRUE(WaitUntil([&] { return ButtonText() == QStringLiteral("Downloading update... %1%").arg(half); }))
        << ButtonText().toStdString();
    EXPECT_FALSE(Inside(w).UpdateButton()->isEnabled());
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return done; }));
    EXPECT_EQ(restarts, 1);
    // Unlike after a failure, the window stays busy and shutting down, as the program is about to
    // be replaced by the restarted one.
    EXPECT_TRUE(Inside(w).ShuttingDown());
    EXPECT_TRUE(Inside(w).UpdateBusy());
    EXPECT_EQ(Sha256OfFile(program + QStringLiteral("/data.bin")), Sha256Of(entries[1].Data));
    const auto saved = ListAfterExit(AppPaths::DownloadsFile());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.first().FileName, QStringLiteral("kept.zip"));
}

// The real program in a program folder of its own, under a real X server.
class RealUpdate : public UpdateFlowTest {
protected:
    // An ASSERT can leave the test with the program still running. It is killed here, while the
    // display it draws on still exists.
    ~RealUpdate() override
    {
        if (App.state() != QProcess::NotRunning) {
            App.kill();
            App.waitForFinished(5000);
        }
    }
    // Declared before App, so that it is destroyed after it and the display outlives the program.
    VirtualDisplay Xvfb;
    QProcess App;
};

// Runs a command on the given display and returns its trimmed output. A failure is not reported: a
// command that prints nothing, or is not done within 20 s, gives what was read so far, often an
// empty text.
QString Tool(const QString& program, const QStringList& arguments, const QString& display)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST_F(RealUpdate, ReturnAtUpdateNowInstallsSavesAndStartsTheNewProgram)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (!VirtualDisplay::Installed() || xdotool.isEmpty()) GTEST_SKIP() << "Xvfb or xdotool missing";
    ASSERT_TRUE(Xvfb.Start());
    const QString display = Xvfb.Name;

    // The program runs from a folder of ours; the package's stand-in records how it was started.
    const QString program = Env.MakeDir(QStringLiteral("program"));
    // A copy, because the update replaces the program at this path and the built one has to stay
    // as it is.
    const QString binary = program + QStringLiteral("/tarnfetch");
    ASSERT_TRUE(QFile::copy(QStringLiteral(TARNFETCH_APP_PATH), binary));
    // The launcher becomes the application beside it.
    const QString built = QFileInfo(QStringLiteral(TARNFETCH_APP_PATH)).absolutePath();
    ASSERT_TRUE(QFile::copy(built + QStringLiteral("/tarnfetch-app"), program + QStringLiteral("/tarnfetch-app")));
    const QString record = Env.Root() + QStringLiteral("/started.txt");
    const QByteArray package = ZipBytes({{QStringLiteral("tarnfetch"), StandIn(record), 0755}});
    Serve(OfferFor(Server, package), package);

    // Settings and list go to disk before the start, since the program is a process of its own and
    // reads them from there.
    AppSettings settings;
    settings.DownloadFolder = Env.MakeDir(QStringLiteral("Downloads"));
    AppPaths::SaveSettings(settings);
    AppPaths::WriteAtomic(AppPaths::DownloadsFile(),
                          JsonContext::Serialize(QList<DownloadRecord>{Record("kept.zip", DownloadStatus::Paused, 1)}));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The test main set an offscreen platform for this process. Both variables are removed so that
    // the child takes the X display given below.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), display);
    // Replaces the closed port that the test main put in this variable. The CA file lets the child
    // accept the certificate of the test's own server.
    env.insert(QStringLiteral("TARNFETCH_UPDATE_URL"), Server.Url(QStringLiteral("/update.json")));
    env.insert(QStringLiteral("TARNFETCH_UPDATE_CA"), Authority.CaFile());
    App.setProcessEnvironment(env);
    App.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    App.start(binary, {});
    ASSERT_TRUE(App.waitForStarted(10000));
    // Read while the program runs: QProcess gives 0 once it has finished, and the new program's
    // arguments are compared with this number.
    const qint64 oldPid = App.processId();

    // The check 8 s after start finds the update and asks.
    QString window;
    ASSERT_TRUE(WaitUntil([&] {
        // The search prints one window id per line and the first is taken. No output means that
        // the dialog is not up yet, and the wait goes on.
        window = Tool(xdotool, {"search", "--name", "^Update$"}, display).section(u'\n', 0, 0);
        return !window.isEmpty();
    }));
    // The key goes to whichever window has the focus, so the focus is set first and --sync waits
    // until it has arrived.
    Tool(xdotool, {"windowfocus", "--sync", window}, display);
    Tool(xdotool, {"key", "--clearmodifiers", "Return"}, display);

    ASSERT_TRUE(App.waitForFinished(60000));
    EXPECT_EQ(App.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(App.exitCode(), 0);
    // The new program is started by the old one and may still be writing its record after the old
    // one has gone.
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(record); }));
    QFile started(record);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    // With an old process id of 4242 the record reads "--updated 4242"; trimmed drops the newline
    // that echo adds.
    EXPECT_EQ(started.readAll().trimmed(), "--updated " + QByteArray::number(oldPid));
    const auto saved = ListAfterExit(AppPaths::DownloadsFile());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.first().FileName, QStringLiteral("kept.zip"));
    // The old program stays beside the new one as its backup until the next start removes it.
    EXPECT_EQ(QDir(program).entryList({QStringLiteral("tarnfetch.*.zev-old")}, QDir::Files).size(), 1);
}

} // namespace
} // namespace Tarnfetch::Testing
