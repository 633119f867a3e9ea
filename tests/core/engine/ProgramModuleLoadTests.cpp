// The web interface's server and the feed reader are modules the headless
// driver opens only when they are used: the real load path, and a broken
// install that cannot find a module, which says why and goes on downloading.

#include "core/web/WebUiTestClient.h"
#include "support/FaultHttpServer.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>

namespace Tarnfetch::Testing {
namespace {

using Core::Exchange;
using Core::FreePort;

// Whether the process has a file mapped whose name is fileName.
bool Maps(qint64 pid, const QByteArray& fileName)
{
    // The kernel lists one mapping per line with the file's path last, so a loaded module shows up
    // here whichever way the process opened it.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    // A process that has ended has no maps to open and gives false as well, so callers ask before
    // they call Stop.
    if (!maps.open(QIODevice::ReadOnly)) return false;
    // The leading slash makes the whole file name count: a line ending in
    // "/old-libtarnfetch-web.so" does not match "libtarnfetch-web.so".
    for (const QByteArray& line : maps.readAll().split('\n'))
        if (line.endsWith('/' + fileName)) return true;
    return false;
}

class ProgramModuleLoad : public TempHomeTest {
protected:
    void SetUp() override
    {
#ifndef TARNFETCH_FETCH_PATH
        // The skip returns from SetUp and keeps the test body from running, so no test tries to
        // start a driver whose path is not known.
        GTEST_SKIP() << "the headless driver is built with the benchmarks";
#else
        Fetch = QStringLiteral(TARNFETCH_FETCH_PATH);
#endif
        // The settings must be on disk before Serve starts the driver. A test that needs others
        // calls WriteSettings again first.
        WriteSettings({{"WebUiEnabled", true}, {"WebUiPort", Port}});
    }

    void WriteSettings(const QJsonObject& settings)
    {
        // Opening for writing empties the file, so a second call replaces all the settings and
        // does not merge with the first.
        QFile file(Data + QStringLiteral("/settings.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(settings).toJson());
    }

    // Waits until the file in the output folder holds body.
    bool Downloaded(const QString& name, const QByteArray& body)
    {
        // The file is opened afresh by name on each try, because it may not exist yet or may be
        // replaced while the download runs. Comparing the whole body keeps a partly written file
        // from counting as done.
        QFile out(Out + u'/' + name);
        return WaitUntil([&] {
            out.close();
            return out.open(QIODevice::ReadOnly) && out.readAll() == body;
        });
    }

    // The links follow the options as plain arguments. A failed assertion here leaves only this
    // helper, not the test that called it.
    void Serve(QProcess& p, const QString& program, const QStringList& links = {})
    {
        p.setProgram(program);
        p.setArguments(QStringList{"--data", Data, "--out", Out, "--serve"} + links);
        p.start();
        ASSERT_TRUE(p.waitForStarted(10'000));
    }

    // Everything the process writes to stream until it holds text or ends.
    static QByteArray ReadUntil(QProcess& p, QProcess::ProcessChannel stream, const QByteArray& text)
    {
        // waitForReadyRead and readAll both work on the current read channel, so it is chosen
        // first. The output is gathered in one array because the text may arrive split, for
        // example "ser" and then "ving".
        p.setReadChannel(stream);
        QByteArray all;
        while (!all.contains(text) && p.state() == QProcess::Running) {
            p.waitForReadyRead(1'000);
            all += p.readAll();
        }
        // Picks up what arrived between the last read and the end of the process.
        return all + p.readAll();
    }

    // SIGTERM lets the driver shut down by itself. The process id is gone once it has finished, so
    // checks that use it come before this call.
    static void Stop(QProcess& p)
    {
        ::kill(pid_t(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(60'000));
    }

    QString Fetch;
    const int Port = FreePort();
    QString Data = Env.MakeDir(QStringLiteral("data"));
    QString Out = Env.MakeDir(QStringLiteral("out"));
};

TEST_F(ProgramModuleLoad, TurnedOnTheDriverOpensTheModuleAndServesThePage)
{
    QProcess fetch;
    Serve(fetch, Fetch);
    // Waiting for this word puts the checks below after the driver's own report that it serves;
    // asked right after the start, the module might not be mapped yet.
    const QByteArray said = ReadUntil(fetch, QProcess::StandardOutput, "serving");
    EXPECT_TRUE(said.contains(QStringLiteral("serving http://127.0.0.1:%1/").arg(Port).toUtf8())) << said.data();
    EXPECT_TRUE(Maps(fetch.processId(), "libtarnfetch-web.so"));
    // A failed exchange becomes an empty page, so the expectations below fail with a message
    // instead of reading a missing value.
    const std::string page =
        Exchange("127.0.0.1", Port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").value_or("");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("<html lang="), std::string::npos);
    Stop(fetch);
}

TEST_F(ProgramModuleLoad, ABrokenInstallSaysWhyTheWebInterfaceIsOffAndStillDownloads)
{
    // A copy of the driver whose run path names a folder without the modules,
    // as an install that lost them: the path's bytes in place, one letter changed.
    QFile original(Fetch);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    QByteArray image = original.readAll();
    // The canonical path has no ".." or links left in it, which is the form searched for in the
    // driver's bytes.
    const QByteArray modules = QFileInfo(QFileInfo(Fetch).absolutePath() + QStringLiteral("/../lib"))
                                   .canonicalFilePath()
                                   .toUtf8();
    // Also protects the next step: a folder that does not exist gives an empty canonical path,
    // which has no last byte to change.
    ASSERT_TRUE(QFileInfo::exists(QString::fromUtf8(modules) + QStringLiteral("/libtarnfetch-web.so")));
    QByteArray missing = modules;
    missing[missing.size() - 1] = 'X';
    // With the closing zero byte in the search, only a string that ends with this folder matches,
    // not a longer path that goes on below it.
    const qsizetype at = image.indexOf(modules + '\0');
    ASSERT_GE(at, 0) << "the driver's run path should name " << modules.data();
    // The new path is exactly as long as the old one, "lib" turning into "liX" for instance, so
    // nothing else in the executable moves and its offsets stay valid.
    image.replace(at, modules.size(), missing);
    const QString copy = Env.MakeDir(QStringLiteral("install")) + QStringLiteral("/tarnfetch-fetch");
    QFile broken(copy);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(image);
    // Linux refuses to run a file that is still open for writing, so the copy is closed before it
    // is started.
    broken.close();
    ASSERT_TRUE(broken.setPermissions(broken.permissions() | QFileDevice::ExeOwner));

    // The route's handler holds body by reference, so body is declared before the server and
    // outlives it.
    const QByteArray body = PatternBytes(256 * 1024, 5);
    FaultHttpServer http;
    http.Route("/file.bin", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    QProcess fetch;
    // Only the run path may say where the modules are (a sanitizer build's tests name them too).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    fetch.setProcessEnvironment(env);
    Serve(fetch, copy, {http.Url(QStringLiteral("/file.bin"))});
    const QByteArray said = ReadUntil(fetch, QProcess::StandardError, "libtarnfetch-web.so");
    EXPECT_TRUE(said.contains("the web interface is not listening: The web interface could not be loaded: "
                              "libtarnfetch-web.so: cannot open shared object file"))
        << said.data();
    // The settings still ask for the web interface on this port, so a missing answer shows that
    // nothing listens there.
    EXPECT_FALSE(Exchange("127.0.0.1", Port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").has_value());
    // Nothing else is off: the download completes.
    EXPECT_TRUE(Downloaded(QStringLiteral("file.bin"), body));
    Stop(fetch);
}

TEST_F(ProgramModuleLoad, AFeedIsReadThroughTheFeedModuleWithTheWebInterfaceLeftUnloaded)
{
    const QByteArray body = PatternBytes(64 * 1024, 7);
    FaultHttpServer http;
    const QString file = http.Url(QStringLiteral("/episode-1.bin"));
    const QByteArray feed = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Show</title>"
                            "<item><title>Episode 1</title><link>"
        + file.toUtf8() + "</link></item></channel></rss>";
    http.Route("/feed.xml", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ContentType = "application/rss+xml";
        ServeBytes(r, c, feed, o);
    });
    http.Route("/episode-1.bin", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    const QString feedUrl = http.Url(QStringLiteral("/feed.xml"));
    // The rule names the feed by the same URL, and "Episode 1" contains "Episode", so the item's
    // link is what gets downloaded. No link is passed on the command line, which leaves the feed
    // as the only source of the file.
    WriteSettings({{"WebUiEnabled", false},
                   {"RssFeeds", QJsonArray{QJsonObject{{"Name", "Show"}, {"Url", feedUrl}}}},
                   {"RssRules", QJsonArray{QJsonObject{{"Name", "Episodes"}, {"FeedUrl", feedUrl},
                                                       {"MustContain", "Episode"}}}}});
    QProcess fetch;
    Serve(fetch, Fetch);
    EXPECT_TRUE(Downloaded(QStringLiteral("episode-1.bin"), body));
    // Checked after the download, when the feed must already have been read and its module opened.
    EXPECT_TRUE(Maps(fetch.processId(), "libtarnfetch-rss.so"));
    EXPECT_FALSE(Maps(fetch.processId(), "libtarnfetch-web.so"));
    Stop(fetch);
}

} // namespace
} // namespace Tarnfetch::Testing
