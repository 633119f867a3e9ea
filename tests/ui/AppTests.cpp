// The start-up, and the real program under a real X server: the window maps
// on a small screen, a queued download of a local server completes, and
// SIGTERM saves and exits cleanly.

#include "UiTestKit.h"
#include "VirtualDisplay.h"

#include "core/engine/storage/ListJournal.h"
#include "core/model/AppPaths.h"
#include "app/App.h"
#include "support/FaultHttpServer.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

namespace Tarnfetch::Testing {
namespace {

// Tests start-up inside the test process first: settings turned into language and theme, and the
// lock on the data folder. The later tests launch the built program as a child, once with no
// display and then on a virtual X server. Those write the settings, and where needed the download
// list, before the launch, then poll windows and files until the expected state appears. Paths,
// language and theme are process-wide, so the fixture resets them around each test.
class StartUp : public TempHomeTest {
protected:
    StartUp() { AppPaths::ResetForTesting(); }
    ~StartUp() override
    {
        // ApplySettings leaves its language and theme behind after the App object is gone, so both
        // are put back for whatever test runs next.
        L::SetVietnamese(false);
        AppTheme::Apply(QStringLiteral("light"));
        AppPaths::ResetForTesting();
    }
};

TEST_F(StartUp, LanguageIsVietnameseOnlyForExactlyVi)
{
    // The match is exact and case-sensitive: "vi" switches to Vietnamese, "VI" does not. The dark
    // theme is saved in each row, so IsDark shows the settings were applied even where the
    // language stays off.
    for (auto [stored, vietnamese] : {std::pair{"vi", true}, std::pair{"VI", false}, std::pair{"en", false}}) {
        AppSettings s;
        s.Language = QString::fromLatin1(stored);
        s.Theme = QStringLiteral("dark");
        AppPaths::SaveSettings(s);
        App app;
        app.ApplySettings();
        EXPECT_EQ(L::Vietnamese(), vietnamese) << stored;
        EXPECT_TRUE(AppTheme::IsDark());
        // Without this, the true left by the "vi" row could carry over into the "VI" row.
        L::SetVietnamese(false);
    }
}

TEST_F(StartUp, TheDataFolderLockAdmitsOneProcess)
{
    const QString dir = Env.MakeDir(QStringLiteral("data"));
    const int first = App::LockDataFolder(dir);
    ASSERT_GE(first, 0);
    // Both calls come from this one process, so the lock has to conflict between two opens of the
    // folder, not just between two processes. -1 means it is already held.
    EXPECT_EQ(App::LockDataFolder(dir), -1);
    ::close(first);
    // Closing the descriptor is what gives the lock up, so a holder must keep it open for as long
    // as it wants the folder.
    const int again = App::LockDataFolder(dir);
    EXPECT_GE(again, 0);
    ::close(again);
    // A folder that cannot be made does not stop the start-up.
    EXPECT_EQ(App::LockDataFolder(QStringLiteral("/proc/nonexistent/x")), -2);
}

// Copies the environment without the variables that choose a display or a Qt platform plugin, so
// the child cannot open on the desktop the tests run from. Tests that want a screen put DISPLAY
// back themselves.
QProcessEnvironment ChildEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("DISPLAY"));
    return env;
}

TEST_F(StartUp, WithoutADisplayTheProgramSaysSoAndEnds)
{
    QProcess app;
    app.setProcessEnvironment(ChildEnvironment());
    app.start(QStringLiteral(TARNFETCH_APP_PATH), {});
    // Returns false after 30 seconds, so a program that hangs fails the test here; the exit code
    // below means something only once the process has ended.
    ASSERT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(app.exitCode(), 1);
    EXPECT_TRUE(app.readAllStandardError().contains("DISPLAY"));
}

// Adds a virtual screen and the program as a child process, for tests that drive it from outside
// through X tools, files and signals.
class RealProgram : public StartUp {
protected:
    // A failed ASSERT leaves the test early with the program still running, so it is killed here,
    // before the members are destroyed.
    ~RealProgram() override
    {
        if (App.state() != QProcess::NotRunning) {
            App.kill();
            App.waitForFinished(5000);
        }
    }

    // Returns the window tree as xwininfo prints it, with title and geometry on a window's line,
    // or an empty string if the tool gave nothing.
    QString Windows(const QString& display)
    {
        QProcess info;
        info.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), display, QStringLiteral("-root"),
                                                QStringLiteral("-tree")});
        info.waitForFinished(10000);
        return QString::fromUtf8(info.readAllStandardOutput());
    }

    // Declared before the process, so it is destroyed after it and the program never outlives its
    // screen.
    VirtualDisplay Xvfb;
    QProcess App;
};

TEST_F(RealProgram, OpensOnASmallScreenDownloadsTheQueueAndSavesOnSigterm)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty()) GTEST_SKIP() << "x11-utils missing";
    if (!VirtualDisplay::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(Xvfb.Start(QStringLiteral("1280x680x24")));
    const QString display = Xvfb.Name;

    // 3 MiB plus 5 bytes is 3,145,733, so the body does not end on a round block boundary. It is
    // declared before the server, whose handler refers to it.
    const QByteArray body = PatternBytes(3 * 1024 * 1024 + 5, 11);
    FaultHttpServer server;
    server.Route("/files/big.bin", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    const QString downloads = Env.MakeDir(QStringLiteral("Downloads"));
    AppSettings settings;
    settings.DownloadFolder = downloads;
    settings.Language = QStringLiteral("vi");
    AppPaths::SaveSettings(settings);
    DownloadRecord queued = Record(QStringLiteral("big.bin"), DownloadStatus::Queued, 1'700'000'000'000);
    queued.Url = server.Url(QStringLiteral("/files/big.bin"));
    // Name and size are cleared as for a link not yet contacted, so the "big.bin" expected in the
    // saved list must be filled in by the program.
    queued.FileName.reset();
    queued.TotalSize = -1;
    queued.Downloaded = 0;
    queued.Folder = downloads;
    AppPaths::WriteAtomic(AppPaths::DownloadsFile(), JsonContext::Serialize(QList<DownloadRecord>{queued}));

    QProcessEnvironment env = ChildEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    App.setProcessEnvironment(env);
    App.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    App.start(QStringLiteral(TARNFETCH_APP_PATH), {});
    ASSERT_TRUE(App.waitForStarted(10000));

    // Captures width and height from the geometry: "1000x640+0+20" gives 640 as the second group.
    // Offsets may be negative, as in "+-5".
    static const QRegularExpression titled(QStringLiteral(R"re((\d+)x(\d+)\+-?\d+\+-?\d+.*$)re"));
    QString line;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const QString& l : Windows(display).split(u'\n'))
                if (l.contains(QStringLiteral("\"Tarnfetch v"))) line = l;
            return !line.isEmpty();
        }));
    // The window was fitted to the 680-pixel-high screen.
    const auto m = titled.match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    EXPECT_LE(m.captured(2).toInt(), 680) << line.toStdString();

    const QString file = downloads + QStringLiteral("/big.bin");
    ASSERT_TRUE(WaitUntil([&] { return Sha256OfFile(file) == Sha256Of(body); }));
    // The run's end is recorded once the completion save lands (journal included).
    ASSERT_TRUE(WaitUntil([&] {
        // The program may still be saving, so an unreadable or older list just means another try.
        const auto listed = ListJournal::Read(AppPaths::DownloadsFile());
        return listed && listed->size() == 1 && listed->first().Status == DownloadStatus::Completed;
    }));

    ::kill(pid_t(App.processId()), SIGTERM);
    ASSERT_TRUE(App.waitForFinished(30000));
    // A process ended by an unhandled SIGTERM would be reported as CrashExit, so NormalExit shows
    // the program caught the signal and left by itself.
    EXPECT_EQ(App.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(App.exitCode(), 0);
    const auto saved = ListAfterExit(AppPaths::DownloadsFile());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.first().Status, DownloadStatus::Completed);
    EXPECT_EQ(saved.first().FileName, QStringLiteral("big.bin"));
}

// Under a window manager the frame comes after the window is shown; the title
// bar must still land on a screen shorter than the window's own height.
TEST_F(RealProgram, TitleBarStaysOnAShortScreenUnderAWindowManager)
{
    for (const char* tool : {"xwininfo", "xprop", "xdotool", "openbox"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " missing";
    if (!VirtualDisplay::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(Xvfb.Start(QStringLiteral("1280x680x24")));
    const QString display = Xvfb.Name;
    QProcessEnvironment env = ChildEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    // Runs a tool to its end on the virtual display and returns its output; a missing answer comes
    // back as an empty string, which the polls below treat as "not yet".
    const auto run = [&](const QString& tool, const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(tool, args);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    };

    QProcess wm;
    wm.setProcessEnvironment(env);
    wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    ASSERT_TRUE(wm.waitForStarted(10000));
    // Stops the window manager on every way out of the test, including a failed ASSERT. It is
    // declared after the process it refers to, so it runs first.
    struct StopWm {
        QProcess& P;
        ~StopWm()
        {
            P.kill();
            P.waitForFinished(5000);
        }
    } stopWm{wm};
    // A started process is not yet a managing one. This root property appears once a window
    // manager has taken over, and the program must open after that to be given a frame.
    ASSERT_TRUE(WaitUntil([&] {
        return run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
            .contains(QStringLiteral("window id"));
    }));

    AppSettings settings;
    settings.DownloadFolder = Env.MakeDir(QStringLiteral("Downloads"));
    AppPaths::SaveSettings(settings);
    App.setProcessEnvironment(env);
    App.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    App.start(QStringLiteral(TARNFETCH_APP_PATH), {});
    ASSERT_TRUE(App.waitForStarted(10000));

    // The framed window: its top edge, frame included, and its bottom edge.
    static const QRegularExpression extents(QStringLiteral(R"(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))"));
    static const QRegularExpression top(QStringLiteral(R"(Absolute upper-left Y:\s*(-?\d+))"));
    static const QRegularExpression height(QStringLiteral(R"(Height:\s*(\d+))"));
    QString seen;
    const bool onScreen = WaitUntil(
        [&] {
            // xdotool prints one id per line; value(0) yields an empty string while no window
            // matches.
            const QString id = run(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                    QStringLiteral("^Tarnfetch v")})
                                   .split(u'\n', Qt::SkipEmptyParts)
                                   .value(0);
            if (id.isEmpty()) return false;
            const QString frame = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
            const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
            const auto e = extents.match(frame), t = top.match(info), h = height.match(info);
            if (!e.hasMatch() || !t.hasMatch() || !h.hasMatch()) return false;
            // The extents come as left, right, top, bottom, so groups 3 and 4 are the ones needed.
            // With a client top of 40, a height of 600 and extents 1, 1, 22, 5, the frame runs
            // from 18 to 645.
            const int frameTop = t.captured(1).toInt() - e.captured(3).toInt();
            const int frameBottom = t.captured(1).toInt() + h.captured(1).toInt() + e.captured(4).toInt();
            seen = QStringLiteral("frame from y=%1 to y=%2").arg(frameTop).arg(frameBottom);
            // Polled rather than checked once, because the frame arrives after the window is shown
            // and the program needs time to move it. The last measurement stays in seen for the
            // failure message.
            return frameTop >= 0 && frameBottom <= 680;
        });
    EXPECT_TRUE(onScreen) << seen.toStdString();
}

} // namespace
} // namespace Tarnfetch::Testing
