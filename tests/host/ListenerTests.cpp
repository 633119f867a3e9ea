// The launch socket's listener with its bounds injected, the owner checks
// between users, and the update hand-over's process and file steps.
#include "HostTestKit.h"

#include "host/Updater.h"
#include "platform/Executable.h"
#include "platform/UnixSocket.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Tarnfetch;
using namespace Tarnfetch::Testing;
using namespace std::chrono_literals;

namespace {

class ListenerTest : public TempHomeTest {};

// The address goes into the JSON as it is, so it must hold no quotes, backslashes or control
// characters.
QByteArray ListOf(const QString& url) { return "[{\"Url\": \"" + url.toUtf8() + "\"}]"; }

bool Send(const QByteArray& payload) { return LaunchPipe::Send(Program::PipePath(), payload, 1500ms); }

// A folder that another user can reach, for the tests that switch to nobody.
class SharedFolder {
public:
    // mkdtemp replaces the X's in name itself and makes the folder for its owner alone. The chmod
    // then opens it to everyone, using the name that was filled in.
    SharedFolder()
    {
        char name[] = "/tmp/tarnfetch-shared-XXXXXX";
        Path = QString::fromLatin1(::mkdtemp(name));
        ::chmod(name, 0777);
    }
    ~SharedFolder() { QDir(Path).removeRecursively(); }
    QString Path;
};

// With said given, the helper's output is captured and the call returns once it has printed
// "ready" or its output has ended. Without it, the call returns right after the start, and the
// caller has to wait for the helper in some other way.
Platform::ChildProcess StartHelper(const QStringList& arguments, QByteArray* said = nullptr)
{
    Platform::SpawnOptions options;
    options.Program = HelperBinary();
    options.Arguments = arguments;
    options.CaptureOutput = said != nullptr;
    Platform::ChildProcess child = Platform::Spawn(options);
    if (said) WaitForReady(child, *said);
    return child;
}

} // namespace

TEST_F(ListenerTest, DropsAStalledOrFloodingClientAndGoesOn)
{
    LaunchLimits limits;
    // Short bounds keep the test quick: a silent client is dropped after 200 ms, and the flood
    // below, with over 2048 bytes, is well past the 1024 allowed.
    limits.Idle = 200ms;
    limits.MaxBytes = 1024;
    FirstInstance first(limits);

    // Connects, starts a message and never finishes it.
    Platform::FileDescriptor stalled = Platform::ConnectUnix(Program::PipePath(), 1s);
    ASSERT_TRUE(stalled.Valid());
    ASSERT_TRUE(Platform::WriteAll(stalled.Get(), "[{\"Url\": \"http://stalled", 1s));
    EXPECT_TRUE(Send(ListOf("http://example.test/after-stall")));
    ASSERT_TRUE(first.Sink.WaitFor(1));

    // The result is not checked, as the listener may cut the connection while the message is still
    // being written. What counts is that the next message gets through.
    Send(ListOf("http://example.test/" + QString(2048, u'x')));
    EXPECT_TRUE(Send(ListOf("http://example.test/after-flood")));
    ASSERT_TRUE(first.Sink.WaitFor(2));
    // Exactly two lists: neither the unfinished message nor the oversized one was handed over, not
    // even as an empty list.
    EXPECT_EQ(first.Sink.Urls(), (QList<QStringList>{{"http://example.test/after-stall"}, {"http://example.test/after-flood"}}));
}

TEST_F(ListenerTest, ASlowClientHoldsUpNobodyAndIsCutOffAfterTheWholeBound)
{
    LaunchLimits limits;
    // Both time bounds are twice the 30 s that the test waits below, so the slow client cannot
    // have been cut off when the other message arrives. Two clients are allowed: the slow one and
    // the one beside it.
    limits.Idle = 60s;
    limits.Whole = 60s;
    limits.MaxClients = 2;
    {
        // The inner scope ends this instance before the second one is made. Both use the same lock
        // and socket path, and the second constructor would throw while the lock is held.
        FirstInstance first(limits);
        // Connected, a message begun and left open: the next launch still gets through.
        Platform::FileDescriptor slow = Platform::ConnectUnix(Program::PipePath(), 1s);
        ASSERT_TRUE(slow.Valid());
        ASSERT_TRUE(Platform::WriteAll(slow.Get(), "[{\"Url\": \"http://slow", 1s));
        EXPECT_TRUE(Send(ListOf("http://example.test/beside-the-slow-one")));
        ASSERT_TRUE(first.Sink.WaitFor(1, 30s));
        EXPECT_EQ(first.Sink.Urls(), QList<QStringList>{{"http://example.test/beside-the-slow-one"}});
    }

    // A byte every 50 ms keeps no idle bound from firing; the whole-message
    // bound still ends the connection. The loop is bounded well past it.
    limits.Idle = 10s;
    limits.Whole = 300ms;
    FirstInstance first(limits);
    Platform::FileDescriptor trickle = Platform::ConnectUnix(Program::PipePath(), 1s);
    ASSERT_TRUE(trickle.Valid());
    bool cut = false;
    // 400 rounds of up to 50 ms end the loop after about 20 s, against a whole-message bound of
    // 300 ms.
    for (int i = 0; i < 400 && !cut; ++i) {
        pollfd p{trickle.Get(), POLLIN, 0};
        // The poll also sets the pace: it waits 50 ms when nothing happens, and only then is the
        // next byte sent. MSG_NOSIGNAL makes a send to a closed connection fail, which counts as
        // cut too, instead of raising SIGPIPE.
        if (::poll(&p, 1, 50) > 0) cut = true;  // the listener closed its end
        else cut = ::send(trickle.Get(), "[", 1, MSG_NOSIGNAL) != 1;
    }
    EXPECT_TRUE(cut);
    EXPECT_TRUE(Send(ListOf("http://example.test/after-trickle")));
    ASSERT_TRUE(first.Sink.WaitFor(1));
    EXPECT_EQ(first.Sink.Urls(), QList<QStringList>{{"http://example.test/after-trickle"}});
}

TEST_F(ListenerTest, AnythingButAListGivesAnEmptyList)
{
    FirstInstance first;
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    // Unreadable, truncated or wrongly shaped messages still count as a message and give an empty
    // list, and so does a list with no objects in it. The literal with \x00 ends at that byte when
    // converted, so only FF FE is sent: a UTF-16 mark with no text. The last two show that a byte
    // order mark picks the encoding and is not taken as part of the JSON.
    const QByteArray messages[] = {
        "", "null", "[{\"Url\": \"http://a\"", "{\"Url\": \"http://a\"}", "[1, 2]", "\xff\xfe\x00",
        QByteArray(utf16(QString::fromUtf8(ListOf("http://example.test/utf16")))),
        "\xef\xbb\xbf" + ListOf("http://example.test/utf8-bom"),
    };
    // One at a time: connections are read side by side, so only their turns fix the order.
    qsizetype sent = 0;
    for (const QByteArray& m : messages) {
        ASSERT_TRUE(Send(m));
        ASSERT_TRUE(first.Sink.WaitFor(++sent));
    }
    EXPECT_EQ(first.Sink.Urls(), (QList<QStringList>{{}, {}, {}, {}, {}, {},
                                                     {"http://example.test/utf16"},
                                                     {"http://example.test/utf8-bom"}}));
}

TEST_F(ListenerTest, ListenAsyncHandsEachListToTheUiThread)
{
    std::vector<std::pair<QStringList, bool>> got; // touched on the UI thread only
    const auto listener = Program::ListenAsync([&](QList<Core::LinkRequest> links) {
        QStringList urls;
        for (const auto& l : links) urls << l.Url.value_or(QString());
        // The flag records which thread ran the callback, so the comparison at the end checks the
        // thread and the links together.
        got.emplace_back(urls, QThread::currentThread() == QCoreApplication::instance()->thread());
    });
    ASSERT_TRUE(listener->WaitUntilListening(30s));
    ASSERT_TRUE(Send(ListOf("http://example.test/one")));
    ASSERT_TRUE(WaitUntil([&] { return got.size() == 1; }, 30s));
    ASSERT_TRUE(Send(ListOf("http://example.test/two")));
    ASSERT_TRUE(WaitUntil([&] { return got.size() == 2; }, 30s));
    EXPECT_EQ(got, (std::vector<std::pair<QStringList, bool>>{{{"http://example.test/one"}, true},
                                                               {{"http://example.test/two"}, true}}));
}

TEST_F(ListenerTest, EachEndRefusesAnotherUser)
{
    if (::getuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    SharedFolder shared;

    // Another user's client reaches our socket and writes: nothing arrives.
    LinkSink sink;
    const QString ours = shared.Path + "/ours.sock";
    // Built on a path in the shared folder, as another user could not even reach a socket in the
    // private runtime folder.
    LaunchListener listener(ours, sink.Callback());
    ASSERT_TRUE(listener.WaitUntilListening(30s));
    ::chmod(QFile::encodeName(ours).constData(), 0666);
    // With the socket file open to all, file permissions no longer keep the other user out, so
    // only the listener's own check of who connects can refuse the message.
    Platform::ChildProcess intruder = StartHelper({"send-as-nobody", ours, QString::fromUtf8(ListOf("http://intruder"))});
    KillAtEnd intruderEnds(intruder);
    ASSERT_TRUE(intruder.WaitForExit(30s));
    // Sent only after the other user's client has ended, so a list accepted from it would show up
    // beside or in place of this one.
    ASSERT_TRUE(LaunchPipe::Send(ours, ListOf("http://example.test/own"), 1500ms));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.Urls(), QList<QStringList>{{"http://example.test/own"}});

    // A socket that another user made gets nothing from us.
    const QString theirs = shared.Path + "/theirs.sock";
    QByteArray said;
    Platform::ChildProcess other = StartHelper({"listen-as-nobody", theirs}, &said);
    KillAtEnd otherEnds(other);
    ASSERT_TRUE(said.contains("ready"));
    EXPECT_FALSE(LaunchPipe::Send(theirs, ListOf("http://example.test/secret"), 1500ms));
    other.Kill();
    other.WaitForExit(30s);
    // The helper has ended, but what it printed stays in the pipe. Reading it now catches a
    // "received" written after "ready".
    other.ReadAvailable(said, 4096);
    EXPECT_FALSE(said.contains("received")) << said.constData();
}

TEST_F(ListenerTest, WaitForPreviousProcessKillsOnlyThisProgram)
{
    const QString folder = Env.MakeDir("program");
    const QString program = folder + "/tarnfetch";
    const QString backup = program + ".0123abcd.zev-old";
    // The application the launcher starts, beside it.
    const QString app = folder + "/tarnfetch-app";
    // Copies of sleep under three names give real processes whose executables lie at the paths the
    // updater has to tell apart.
    ASSERT_TRUE(QFile::copy("/bin/sleep", program));
    ASSERT_TRUE(QFile::copy("/bin/sleep", backup));
    ASSERT_TRUE(QFile::copy("/bin/sleep", app));
    // The test poses as the application, and with its launcher named, the program's own path
    // becomes the launcher beside it, as the next check confirms.
    Platform::Executable::SetPathForTesting(app);
    Platform::Executable::UseLauncher("tarnfetch");
    ASSERT_EQ(Platform::Executable::Path(), program);

    auto start = [](const QString& path) {
        Platform::SpawnOptions options;
        options.Program = path;
        options.Arguments = {"60"};
        return Platform::Spawn(options);
    };

    // Ended already: nothing to wait for.
    Platform::ChildProcess ended = start("/bin/true");
    ASSERT_TRUE(ended.WaitForExit(30s));
    QElapsedTimer clock;
    clock.start();
    // The limit is 60 s and the check below allows 30 s, so waiting out the limit for an ended
    // process would fail the test.
    Updater::WaitForPreviousProcess(QString::number(ended.Pid()), 60s);
    EXPECT_LT(clock.elapsed(), 30000);

    // Another program is waited for and left alone.
    Platform::ChildProcess other = start("sleep");
    KillAtEnd otherEnds(other);
    Updater::WaitForPreviousProcess(QString::number(other.Pid()), 200ms);
    // A wait of 0 ms only asks whether the process has ended. It must still run, though the 200 ms
    // given to the updater have passed.
    EXPECT_FALSE(other.WaitForExit(0ms));
    other.Kill();

    // This program, its backup after an update renamed it, and the
    // application its launcher started are killed.
    for (const QString& path : {program, backup, app}) {
        Platform::ChildProcess previous = start(path);
        // A plus sign and blanks around the number are accepted, unlike the texts at the end of
        // the test.
        Updater::WaitForPreviousProcess(" +" + QString::number(previous.Pid()) + " ", 200ms);
        ASSERT_TRUE(previous.WaitForExit(30s)) << path.toStdString();
        // A process ended by a signal reports 128 plus its number, here 128 + 9 = 137, so it was
        // killed and did not end by itself.
        EXPECT_EQ(previous.ExitCode(), 128 + SIGKILL);
    }

    // No process id: nothing happens.
    for (const char* text : {"", "abc", "12x", "-1", "0"}) Updater::WaitForPreviousProcess(text, 60s);
}

TEST_F(ListenerTest, CleanupRemovesOnlyOwnBackupsAndFollowsNoLink)
{
    const QString root = Env.MakeDir("app");
    const QString outside = Env.MakeDir("outside");
    auto touch = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly);
    };
    QDir().mkpath(root + "/sub/deeper");
    // Covers a backup at the top, one two folders down with an extra part in its name, and a file
    // without the suffix. The two outside carry the suffix, so they would be removed if the
    // cleanup ever got to them.
    for (const QString& f : {root + "/a.zev-old", root + "/sub/deeper/b.exe.12345678.zev-old", root + "/keep.txt",
                             outside + "/target.zev-old", outside + "/inner.zev-old"})
        ASSERT_TRUE(touch(f));
    // The first link is itself named like a backup, and the second leads to a folder that holds
    // one. Neither may be followed, and the first must not be removed either.
    ASSERT_TRUE(QFile::link(outside + "/target.zev-old", root + "/link.zev-old"));
    ASSERT_TRUE(QFile::link(outside, root + "/linked-folder"));

    // Only root can give files to another user, so the ownership cases are set up and checked only
    // then.
    const bool root_user = ::getuid() == 0;
    if (root_user) {
        QDir().mkpath(root + "/foreign");
        // This file still belongs to root, only its folder changes owner. It must stay because of
        // the folder, while theirs.zev-old must stay because of its own owner.
        ASSERT_TRUE(touch(root + "/foreign/c.zev-old"));
        ASSERT_TRUE(touch(root + "/theirs.zev-old"));
        ASSERT_EQ(::chown(QFile::encodeName(root + "/foreign").constData(), 65534, 65534), 0);
        ASSERT_EQ(::chown(QFile::encodeName(root + "/theirs.zev-old").constData(), 65534, 65534), 0);
    }

    Updater::CleanupOldFilesIn(root);

    EXPECT_FALSE(QFile::exists(root + "/a.zev-old"));
    EXPECT_FALSE(QFile::exists(root + "/sub/deeper/b.exe.12345678.zev-old"));
    EXPECT_TRUE(QFile::exists(root + "/keep.txt"));
    // Asks about the link itself, as QFile::exists would follow it and answer for the target.
    EXPECT_TRUE(QFileInfo(root + "/link.zev-old").isSymLink());
    EXPECT_TRUE(QFile::exists(outside + "/target.zev-old"));
    EXPECT_TRUE(QFile::exists(outside + "/inner.zev-old"));
    if (root_user) {
        EXPECT_TRUE(QFile::exists(root + "/foreign/c.zev-old"));
        EXPECT_TRUE(QFile::exists(root + "/theirs.zev-old"));
    }
}
