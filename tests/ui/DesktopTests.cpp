// The real program under a real X server with a private session bus: its
// tray item on a StatusNotifierWatcher of ours, the window without one, and
// every road into the add dialog (a later launch, the browser's native host,
// the host starting the program, the clipboard), where Ctrl+Return downloads.

#include "UiTestKit.h"

#include "ServicesTestKit.h"
#include "VirtualDisplay.h"
#include "core/engine/storage/ListJournal.h"
#include "core/model/AppPaths.h"
#include "support/FaultHttpServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>

#include <csignal>

namespace Tarnfetch::Testing {
namespace {

using namespace std::chrono_literals;

// Ended, or a zombie nobody of ours will reap.
bool Gone(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

QByteArray Frame(const QByteArray& body)
{
    const quint32 n = quint32(body.size());
    QByteArray h;
    h.append(char(n & 0xFF)).append(char(n >> 8 & 0xFF)).append(char(n >> 16 & 0xFF)).append(char(n >> 24 & 0xFF));
    return h + body;
}

class RealDesktop : public TempHomeTest {
protected:
    RealDesktop()
    {
        AppPaths::ResetForTesting();
        Downloads = Env.MakeDir(QStringLiteral("Downloads"));
        AppSettings settings;
        settings.DownloadFolder = Downloads;
        AppPaths::SaveSettings(settings);
    }
    ~RealDesktop() override
    {
        for (QProcess* p : {&App, &Clip}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        // A program the native host started is ours to end.
        if (m_started > 0 && !Gone(m_started)) ::kill(m_started, SIGKILL);
        AppPaths::ResetForTesting();
    }

    // False when this machine lacks a tool the test needs; a display or bus
    // that does not come up fails the test.
    bool StartDesktop()
    {
        for (const char* tool : {"Xvfb", "xdotool", "dbus-daemon"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return false;
        if (!Xvfb.Start()) ADD_FAILURE() << "Xvfb did not start";
        if (Bus.Address.isEmpty()) ADD_FAILURE() << "the session bus did not start";
        Display = Xvfb.Name;
        return !HasFailure();
    }

    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("DISPLAY"), Display);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), Bus.Address);
        // The video tools' upkeep never leaves this machine.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"})
            env.insert(QString::fromLatin1(name), QStringLiteral("http://127.0.0.1:9"));
        env.insert(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1,localhost"));
        return env;
    }

    void StartApp(const QStringList& arguments = {})
    {
        App.setProcessEnvironment(Environment());
        App.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        App.start(QStringLiteral(TARNFETCH_APP_PATH), arguments);
        ASSERT_TRUE(App.waitForStarted(10000));
    }

    // Runs a program on the display; its standard output.
    QString Run(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                int* exitCode = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(Environment());
        p.start(program, arguments);
        p.write(input);
        p.closeWriteChannel();
        p.waitForFinished(60000);
        if (exitCode) *exitCode = p.exitCode();
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // The visible windows whose title matches the pattern.
    QStringList Visible(const QString& title) const
    {
        return Run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--name"), title})
            .split(u'\n', Qt::SkipEmptyParts);
    }

    // Waits for exactly one new add dialog, then presses Ctrl+Return in it.
    void DownloadFromTheAddDialog()
    {
        QStringList dialogs;
        ASSERT_TRUE(WaitUntil([&] { return !(dialogs = Visible(QStringLiteral("^Add download$"))).isEmpty(); }));
        ASSERT_EQ(dialogs.size(), 1);
        // No window manager here: focus the dialog, then type into whatever has the focus. The
        // keys count only once the dialog has looked at its link; until then they are typed again.
        bool closed = false;
        for (int attempt = 0; attempt < 20 && !closed; ++attempt) {
            Run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialogs.first()});
            Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+Return")});
            closed = WaitUntil([&] { return Visible(QStringLiteral("^Add download$")).isEmpty(); }, 3s);
        }
        ASSERT_TRUE(closed);
    }

    QString gdbus(const QStringList& arguments) const
    {
        return Run(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), QStringLiteral("--address"), Bus.Address}
                                                + arguments);
    }

    void EndApp()
    {
        ::kill(pid_t(App.processId()), SIGTERM);
        ASSERT_TRUE(App.waitForFinished(30000));
        EXPECT_EQ(App.exitCode(), 0);
    }

    PrivateBus Bus;
    QString Display, Downloads;
    VirtualDisplay Xvfb;
    QProcess App, Clip;
    pid_t m_started = 0;
};

TEST_F(RealDesktop, TheTrayItemRegistersRestoresTheWindowAndItsMenuActs)
{
    if (!StartDesktop() || QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
        GTEST_SKIP() << "Xvfb, xdotool, dbus-daemon or gdbus missing";
    FakeTrayWatcher watcher(Bus.Address);
    ASSERT_TRUE(watcher.Ready());
    const QByteArray body = PatternBytes(200'000, 3);
    FaultHttpServer server;
    server.Route("/tray.bin", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    DownloadRecord paused = Record(QStringLiteral("tray.bin"), DownloadStatus::Paused, 1'700'000'000'000);
    paused.Url = server.Url(QStringLiteral("/tray.bin"));
    paused.Folder = Downloads;
    paused.TotalSize = -1;
    paused.Downloaded = 0;
    AppPaths::WriteAtomic(AppPaths::DownloadsFile(), JsonContext::Serialize(QList<DownloadRecord>{paused}));

    // Started at login: only the tray item shows.
    StartApp({QStringLiteral("--startup")});
    ASSERT_TRUE(WaitUntil([&] { return !watcher.Items().isEmpty(); }));
    const QString item = watcher.Items().first();
    EXPECT_TRUE(Visible(QStringLiteral("^Tarnfetch v")).isEmpty());

    watcher.Activate(item);
    ASSERT_TRUE(WaitUntil([&] { return !Visible(QStringLiteral("^Tarnfetch v")).isEmpty(); }));

    // The menu's entries by label, through the item's exported menu.
    const QString layout = gdbus({QStringLiteral("--dest"), item, QStringLiteral("--object-path"), QStringLiteral("/MenuBar"),
                                  QStringLiteral("--method"), QStringLiteral("com.canonical.dbusmenu.GetLayout"),
                                  QStringLiteral("--"), QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("[]")});
    QMap<QString, QString> ids;
    static const QRegularExpression entry(QStringLiteral(R"re(\((\d+), \{[^}]*'label': <'([^']*)'>)re"));
    for (auto it = entry.globalMatch(layout); it.hasNext();) {
        const auto m = it.next();
        ids[m.captured(2)] = m.captured(1);
    }
    ASSERT_TRUE(ids.contains("Resume all") && ids.contains("Exit")) << layout.toStdString();
    EXPECT_TRUE(ids.contains("Open Tarnfetch") && ids.contains("Pause all"));
    auto click = [&](const QString& label) {
        gdbus({QStringLiteral("--dest"), item, QStringLiteral("--object-path"), QStringLiteral("/MenuBar"),
               QStringLiteral("--method"), QStringLiteral("com.canonical.dbusmenu.Event"), ids[label],
               QStringLiteral("'clicked'"), QStringLiteral("<0>"), QStringLiteral("0")});
    };
    click(QStringLiteral("Resume all"));
    ASSERT_TRUE(WaitUntil([&] { return Sha256OfFile(Downloads + "/tray.bin") == Sha256Of(body); }));
    ASSERT_TRUE(WaitUntil([&] {
        const auto listed = ListJournal::Read(AppPaths::DownloadsFile());
        return listed && listed->size() == 1 && listed->first().Status == DownloadStatus::Completed;
    }));
    click(QStringLiteral("Exit"));
    ASSERT_TRUE(App.waitForFinished(30000));
    EXPECT_EQ(App.exitCode(), 0);
    const auto saved = ListAfterExit(AppPaths::DownloadsFile());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.first().Status, DownloadStatus::Completed);
}

TEST_F(RealDesktop, WithoutANotificationAreaTheWindowStays)
{
    if (!StartDesktop()) GTEST_SKIP() << "Xvfb, xdotool or dbus-daemon missing";
    StartApp({QStringLiteral("--startup")});
    ASSERT_TRUE(WaitUntil([&] { return !Visible(QStringLiteral("^Tarnfetch v")).isEmpty(); }));
    EndApp();
}

TEST_F(RealDesktop, EveryRoadOpensTheAddDialogOnceAndCtrlReturnDownloads)
{
    if (!StartDesktop() || QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
        GTEST_SKIP() << "Xvfb, xdotool, dbus-daemon or xclip missing";
    QMap<QString, QString> hashes;
    FaultHttpServer server;
    for (const char* name : {"launch.bin", "host.zip", "clip.zip", "started.bin"}) {
        const QByteArray body = PatternBytes(100'000 + hashes.size(), quint32(hashes.size() + 1));
        hashes.insert(QString::fromLatin1(name), Sha256Of(body));
        server.Route(QByteArray("/") + name,
                     [body](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    }
    auto done = [&](const char* name) {
        const QString file = QString::fromLatin1(name);
        if (WaitUntil([&] { return Sha256OfFile(Downloads + u'/' + file) == hashes.value(file); })) return true;
        QFile list(AppPaths::DownloadsFile());
        list.open(QIODevice::ReadOnly);
        ADD_FAILURE() << QDir(Downloads).entryList().join(u' ').toStdString() << "\n" << list.readAll().toStdString()
                      << "\nwindows: " << Visible(QStringLiteral("^Tarnfetch v")).join(u' ').toStdString()
                      << " dialogs: " << Visible(QStringLiteral("^Add download$")).join(u' ').toStdString();
        return false;
    };
    const QByteArray hostMessage = QByteArray(R"({"type":"download","items":[{"url":")")
                                   + server.Url("/host.zip").toUtf8()
                                   + R"(","cookies":[{"name":"sid","value":"s1","domain":"127.0.0.1"}]}]})";
    const QStringList nativeHost{QStringLiteral("chrome-extension://hkmbfoaelpdcjnigkbahpfoemcdljngi/")};

    // The host starts the program when nothing answers.
    int code = -1;
    Run(QStringLiteral(TARNFETCH_APP_PATH), nativeHost,
        Frame(QByteArray(R"({"type":"download","items":[{"url":")") + server.Url("/started.bin").toUtf8() + R"("}]})"),
        &code);
    EXPECT_EQ(code, 0);
    DownloadFromTheAddDialog();
    ASSERT_TRUE(done("started.bin"));
    // That program is the first instance from here on.
    QString windows;
    ASSERT_TRUE(WaitUntil([&] { return !(windows = Visible(QStringLiteral("^Tarnfetch v")).value(0)).isEmpty(); }));
    m_started = Run(QStringLiteral("xdotool"), {QStringLiteral("getwindowpid"), windows}).trimmed().toInt();
    ASSERT_GT(m_started, 0);

    // A later launch with a link.
    Run(QStringLiteral(TARNFETCH_APP_PATH), {server.Url("/launch.bin")}, {}, &code);
    EXPECT_EQ(code, 0);
    DownloadFromTheAddDialog();
    ASSERT_TRUE(done("launch.bin"));

    // The browser's native host, with a cookie the server gets.
    Run(QStringLiteral(TARNFETCH_APP_PATH), nativeHost, Frame(hostMessage), &code);
    EXPECT_EQ(code, 0);
    DownloadFromTheAddDialog();
    ASSERT_TRUE(done("host.zip"));
    bool cookie = false;
    for (const RecordedRequest& r : server.RequestsTo("/host.zip")) cookie |= r.Header("Cookie") == "sid=s1";
    EXPECT_TRUE(cookie);

    // A link copied to the clipboard (not the selection).
    Clip.setProcessEnvironment(Environment());
    Clip.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    Clip.write(server.Url("/clip.zip").toUtf8());
    Clip.closeWriteChannel();
    DownloadFromTheAddDialog();
    ASSERT_TRUE(done("clip.zip"));

    ::kill(m_started, SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return Gone(m_started); }));
    m_started = 0;
}

// Three files opened at once with nothing running, as a file manager does:
// one launch becomes the window while the others wait for it to listen.
TEST_F(RealDesktop, OverlappingLaunchesAtStartDeliverEveryLinkExactlyOnce)
{
    if (!StartDesktop()) GTEST_SKIP() << "Xvfb, xdotool or dbus-daemon missing";
    QMap<QString, QString> hashes;
    FaultHttpServer server;
    for (const char* name : {"one.bin", "two.bin", "three.bin", "next.bin"}) {
        const QByteArray body = PatternBytes(50'000 + hashes.size(), quint32(hashes.size() + 7));
        hashes.insert(QString::fromLatin1(name), Sha256Of(body));
        server.Route(QByteArray("/") + name,
                     [body](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    }
    QProcess launches[3];
    const QStringList names{"one.bin", "two.bin", "three.bin"};
    for (int i = 0; i < 3; ++i) {
        launches[i].setProcessEnvironment(Environment());
        launches[i].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        launches[i].start(QStringLiteral(TARNFETCH_APP_PATH), {server.Url(QLatin1Char('/') + names[i])});
    }
    // Two hand their links over and end; the third is the window.
    const auto running = [&] {
        return int(std::count_if(std::begin(launches), std::end(launches),
                                 [](const QProcess& p) { return p.state() != QProcess::NotRunning; }));
    };
    ASSERT_TRUE(WaitUntil([&] { return running() == 1; }));
    QProcess* first = nullptr;
    for (QProcess& p : launches) {
        if (p.state() != QProcess::NotRunning) first = &p;
        else EXPECT_EQ(p.exitCode(), 0);
    }
    const auto endFirst = qScopeGuard([&] {
        if (first->state() != QProcess::NotRunning) {
            first->kill();
            first->waitForFinished(5000);
        }
    });

    // The add flow takes each link (a dialog when it asks, else straight into the list).
    const auto takeDialogs = [&] {
        if (!Visible(QStringLiteral("^Add download$")).isEmpty()) DownloadFromTheAddDialog();
    };
    for (const QString& name : names)
        EXPECT_TRUE(WaitUntil([&] {
            takeDialogs();
            return Sha256OfFile(Downloads + u'/' + name) == hashes.value(name);
        })) << name.toStdString();
    // A later launch's link comes after everything before it: a link delivered
    // twice would be in the list by the time this one is done.
    int code = -1;
    Run(QStringLiteral(TARNFETCH_APP_PATH), {server.Url(QStringLiteral("/next.bin"))}, {}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(WaitUntil([&] {
        takeDialogs();
        return Sha256OfFile(Downloads + QStringLiteral("/next.bin")) == hashes.value(QStringLiteral("next.bin"));
    }));

    ::kill(pid_t(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(30000));
    EXPECT_EQ(first->exitCode(), 0);
    const auto listed = ListAfterExit(AppPaths::DownloadsFile());
    for (const DownloadRecord& r : listed) EXPECT_EQ(r.Status, DownloadStatus::Completed) << r.FileName->toStdString();
    const QByteArray saved = JsonContext::Serialize(listed);
    for (const QString& name : names + QStringList{QStringLiteral("next.bin")})
        EXPECT_EQ(saved.count(("/" + name + "\"").toUtf8()), 1) << name.toStdString() << saved.constData();
}

// Return twice on an unfinished item opens one details window; a Return
// while it is open raises it. No window manager here: the input focus moves
// only when the program asks, so the focus reaching the details window after
// a Return typed into the main window is the sign that the Return was read.
TEST_F(RealDesktop, ReturnTwiceOnAnUnfinishedItemOpensOneDetailsWindow)
{
    if (!StartDesktop()) GTEST_SKIP() << "Xvfb, xdotool or dbus-daemon missing";
    DownloadRecord paused = Record(QStringLiteral("held.bin"), DownloadStatus::Paused, 1'700'000'000'000);
    paused.Folder = Downloads;
    AppPaths::WriteAtomic(AppPaths::DownloadsFile(), JsonContext::Serialize(QList<DownloadRecord>{paused}));
    StartApp();
    QString window;
    ASSERT_TRUE(WaitUntil([&] { return !(window = Visible(QStringLiteral("^Tarnfetch v")).value(0)).isEmpty(); }));
    const QString title = QStringLiteral("^held\\.bin$");
    const auto typeIntoTheWindow = [&](const QStringList& keys) {
        Run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        Run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("0")} + keys);
    };
    const auto focused = [&] { return Run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}).trimmed(); };

    // Ctrl+A selects the one item; two Returns go out at once.
    typeIntoTheWindow({QStringLiteral("ctrl+a"), QStringLiteral("Return"), QStringLiteral("Return")});
    QStringList details;
    ASSERT_TRUE(WaitUntil([&] {
        details = Visible(title);
        return details.contains(focused());
    }));
    // Once more into the main window while the details are open: they come back to the front.
    typeIntoTheWindow({QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil([&] { return Visible(title).contains(focused()); }));
    const QStringList after = Visible(title);
    EXPECT_EQ(details.size(), 1) << details.join(u' ').toStdString();
    EXPECT_EQ(after.size(), 1) << after.join(u' ').toStdString();
    EXPECT_TRUE(after == details);
}

// The error log's Copy on the real X clipboard, read back by xclip: the
// window test runs as a child of this process on the display started here.
TEST_F(RealDesktop, TheErrorLogCopiesToTheRealClipboard)
{
    if (!StartDesktop() || QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
        GTEST_SKIP() << "Xvfb, xdotool, dbus-daemon or xclip missing";
    const QString test = QStringLiteral("LogWindowTest.CopyPutsTheWholeLogOnTheXClipboard");
    QProcessEnvironment env = Environment();
    env.insert(QStringLiteral("TARNFETCH_UI_TESTS_ON_X"), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("[       OK ] ") + test)) << out.toStdString();
}

} // namespace
} // namespace Tarnfetch::Testing
