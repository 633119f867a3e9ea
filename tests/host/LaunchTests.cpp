// A later launch of the real binary against a first instance played by the
// test process, and the take-over of the lock after its holder dies.
#include "HostTestKit.h"

#include "platform/UnixSocket.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <poll.h>
#include <thread>
#include <gtest/gtest.h>

using namespace Tarnfetch;
using namespace Tarnfetch::Testing;

namespace {

class LaterLaunchTest : public TempHomeTest {};

ProcessRun Launch(const QStringList& arguments) { return RunWithPipes(TarnfetchBinary(), arguments); }

} // namespace

TEST_F(LaterLaunchTest, HandsExactlyItsLinksToTheRunningInstance)
{
    struct Case {
        QStringList Arguments;
        QStringList Expected;
    };
    // Blank arguments are dropped, but a kept one is not trimmed. The startup switch is matched
    // without regard to case and removed, while "--Updated" and its "5" pass through like links. A
    // file URL turns into a decoded local path: "a%20b" becomes "a b".
    const Case cases[] = {
        {{"http://example.test/a.zip", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
         {"http://example.test/a.zip", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}},
        {{}, {}},
        {{" ", ""}, {}},
        {{"--STARTUP", "http://example.test/b"}, {"http://example.test/b"}},
        {{"--Updated", "5"}, {"--Updated", "5"}},
        {{" http://example.test/untrimmed "}, {" http://example.test/untrimmed "}},
        {{"file:///tmp/a%20b.torrent"}, {"/tmp/a b.torrent"}},
    };
    FirstInstance first;
    qsizetype received = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Arguments.join(u'|').toStdString());
        const ProcessRun run = Launch(c.Arguments);
        EXPECT_EQ(run.ExitCode, 0) << run.Stderr.constData();
        // Each launch here delivers one list, even an empty one, so the count rises by one per
        // case. Waiting for it before the next launch makes the last list the one that belongs to
        // this case.
        ASSERT_TRUE(first.Sink.WaitFor(++received));
        EXPECT_EQ(first.Sink.Urls().last(), c.Expected);
    }
    // Every field travels, nulls included.
    EXPECT_EQ(first.Sink.Lists().first().first().Referrer, std::nullopt);
}

// The launcher alone, with no application beside it: handing links over and
// answering the browser need nothing more; becoming the first instance does,
// and then it says what is missing.
TEST_F(LaterLaunchTest, TheLauncherHandsOverAndAnswersTheBrowserWithoutTheApplication)
{
    // Only the launcher is copied, so the tarnfetch-app it would start from the same folder does
    // not exist.
    const QString folder = Env.MakeDir("bin");
    const QString launcher = folder + "/tarnfetch";
    ASSERT_TRUE(QFile::copy(TarnfetchBinary(), launcher));

    // Nothing holds the lock yet, so this launch tries to become the first instance and fails. It
    // has to run before the FirstInstance below is made.
    const ProcessRun first = RunWithPipes(launcher, {"http://example.test/first"});
    EXPECT_EQ(first.ExitCode, 1);
    EXPECT_TRUE(first.Stderr.contains("Cannot start " + QFile::encodeName(folder) + "/tarnfetch-app"))
        << first.Stderr.constData();

    FirstInstance instance;
    const ProcessRun later = RunWithPipes(launcher, {"http://example.test/later"});
    EXPECT_EQ(later.ExitCode, 0) << later.Stderr.constData();
    ASSERT_TRUE(instance.Sink.WaitFor(1));
    EXPECT_EQ(instance.Sink.Urls(), QList<QStringList>{{"http://example.test/later"}});

    const QByteArray ping = "{\"type\":\"ping\"}";
    // A native message starts with its length in four bytes, lowest first. The ping is 15 bytes
    // long, giving 0F 00 00 00. One char is enough for the length only while the body stays below
    // 128 bytes.
    const QByteArray frame = QByteArray(1, char(ping.size())) + QByteArray(3, '\0') + ping;
    const ProcessRun host = RunWithPipes(launcher, {"chrome-extension://hkmbfoaelpdcjnigkbahpfoemcdljngi/"}, frame);
    EXPECT_EQ(host.ExitCode, 0) << host.Stderr.constData();
    EXPECT_TRUE(host.Stdout.contains("\"ok\":true")) << host.Stdout.constData();
}

TEST_F(LaterLaunchTest, StartupAloneSendsNothing)
{
    FirstInstance first;
    // Unlike a launch with no arguments, which hands over an empty list, the switch alone must
    // hand over no list at all.
    EXPECT_EQ(Launch({"--startup"}).ExitCode, 0);
    // Had the first run sent anything, it would have arrived before the second run began.
    EXPECT_EQ(Launch({"http://example.test/after"}).ExitCode, 0);
    ASSERT_TRUE(first.Sink.WaitFor(1));
    EXPECT_EQ(first.Sink.Urls(), QList<QStringList>{{"http://example.test/after"}});
}

TEST_F(LaterLaunchTest, TwoLaunchesAtOnceGiveTwoLists)
{
    FirstInstance first;
    ProcessRun a, b;
    std::thread other([&] { b = Launch({"http://example.test/two", "http://example.test/three"}); });
    a = Launch({"http://example.test/one"});
    other.join();
    EXPECT_EQ(a.ExitCode, 0);
    EXPECT_EQ(b.ExitCode, 0);
    ASSERT_TRUE(first.Sink.WaitFor(2));
    // The two processes race, so either list may come first. What must hold is that there are two
    // and that the links of one launch stay together, not mixed with or split from the other's.
    const QList<QStringList> lists = first.Sink.Urls();
    ASSERT_EQ(lists.size(), 2);
    EXPECT_TRUE(lists.contains(QStringList{"http://example.test/one"}));
    EXPECT_TRUE(lists.contains(QStringList{"http://example.test/two", "http://example.test/three"}));
}

TEST_F(LaterLaunchTest, FirstLaunchWithoutADisplaySaysSoAndLeavesTheLockFree)
{
    // The child inherits this process's environment: no display of any kind.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) qunsetenv(name);
    const ProcessRun run = Launch({"http://example.test/a"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Stderr.contains("needs a graphical desktop")) << run.Stderr.constData();
    // Taking the lock here proves that the failed launch did not leave it held.
    Platform::InstanceLock lock;
    EXPECT_EQ(lock.TryAcquire(Program::LockPath()), Platform::InstanceLock::Result::Acquired);
}

TEST_F(LaterLaunchTest, NextStartTakesOverAfterTheHolderIsKilled)
{
    Platform::SpawnOptions hold;
    hold.Program = HelperBinary();
    hold.Arguments = {"hold-instance"};
    hold.CaptureOutput = true;
    Platform::ChildProcess holder = Platform::Spawn(hold);
    KillAtEnd holderEnds(holder);
    QByteArray said;
    ASSERT_TRUE(WaitForReady(holder, said));
    // Shows that the helper really holds the lock. Without this check, the take-over below could
    // succeed against a lock that was never taken.
    Platform::InstanceLock busy;
    EXPECT_EQ(busy.TryAcquire(Program::LockPath()), Platform::InstanceLock::Result::Busy);

    holder.Kill();
    ASSERT_TRUE(holder.WaitForExit(std::chrono::seconds(30)));
    ASSERT_TRUE(QFile::exists(Program::PipePath())); // the stale socket stays behind
    // The socket file outlives its owner, but nobody listens behind it, so its existence says
    // nothing about a running instance.
    EXPECT_FALSE(Platform::ConnectUnix(Program::PipePath(), std::chrono::milliseconds(100)).Valid());

    // The constructor throws unless it gets the lock and listens on the same path, so reaching the
    // next line already means that the stale socket was no obstacle.
    FirstInstance next;
    EXPECT_EQ(Launch({"http://example.test/taken-over"}).ExitCode, 0);
    ASSERT_TRUE(next.Sink.WaitFor(1));
    EXPECT_EQ(next.Sink.Urls(), QList<QStringList>{{"http://example.test/taken-over"}});
}

TEST_F(LaterLaunchTest, AFolderOrLockNotPrivateIsNotUsed)
{
    // A lock planted as a link is refused, and its target left alone.
    const QString target = Env.Root() + "/elsewhere";
    // The target does not exist yet. Had the launch opened the lock through the link and created
    // it, the file would appear at the target, which the last check of this part looks for.
    ASSERT_TRUE(QFile::link(target, Program::LockPath()));
    ProcessRun run = Launch({"http://example.test/a"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(run.Stderr.contains("is not private to this user")) << run.Stderr.constData();
    EXPECT_FALSE(QFile::exists(target));

    // A runtime folder open to others.
    ASSERT_TRUE(QFile::remove(Program::LockPath()));
    // The owner keeps full access and others may only list and enter the folder, which is already
    // enough for it to be refused. The planted link is gone by now, so a lock file found
    // afterwards could only come from this launch.
    QFile::setPermissions(Env.RuntimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadOther | QFile::ExeOther);
    run = Launch({"http://example.test/a"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(run.Stderr.contains("is not private to this user")) << run.Stderr.constData();
    EXPECT_FALSE(QFile::exists(Program::LockPath()));
}
