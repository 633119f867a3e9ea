// The web interface's server is a module the headless driver opens only when
// the web interface is on: the real load path, and a broken install that
// cannot find the module, which says why and goes on downloading.

#include "core/web/WebUiTestClient.h"
#include "support/FaultHttpServer.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : maps.readAll().split('\n'))
        if (line.endsWith('/' + fileName)) return true;
    return false;
}

class WebUiModuleLoad : public TempHomeTest {
protected:
    void SetUp() override
    {
#ifndef TARNFETCH_FETCH_PATH
        GTEST_SKIP() << "the headless driver is built with the benchmarks";
#else
        Fetch = QStringLiteral(TARNFETCH_FETCH_PATH);
#endif
        QFile settings(Data + QStringLiteral("/settings.json"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{"WebUiEnabled", true}, {"WebUiPort", Port}}).toJson());
    }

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
        p.setReadChannel(stream);
        QByteArray all;
        while (!all.contains(text) && p.state() == QProcess::Running) {
            p.waitForReadyRead(1'000);
            all += p.readAll();
        }
        return all + p.readAll();
    }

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

TEST_F(WebUiModuleLoad, TurnedOnTheDriverOpensTheModuleAndServesThePage)
{
    QProcess fetch;
    Serve(fetch, Fetch);
    const QByteArray said = ReadUntil(fetch, QProcess::StandardOutput, "serving");
    EXPECT_TRUE(said.contains(QStringLiteral("serving http://127.0.0.1:%1/").arg(Port).toUtf8())) << said.data();
    EXPECT_TRUE(Maps(fetch.processId(), "libtarnfetch-web.so"));
    const std::string page =
        Exchange("127.0.0.1", Port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").value_or("");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("<html lang="), std::string::npos);
    Stop(fetch);
}

TEST_F(WebUiModuleLoad, ABrokenInstallSaysWhyTheWebInterfaceIsOffAndStillDownloads)
{
    // A copy of the driver whose run path names a folder without the modules,
    // as an install that lost them: the path's bytes in place, one letter changed.
    QFile original(Fetch);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    QByteArray image = original.readAll();
    const QByteArray modules = QFileInfo(QFileInfo(Fetch).absolutePath() + QStringLiteral("/../lib"))
                                   .canonicalFilePath()
                                   .toUtf8();
    ASSERT_TRUE(QFileInfo::exists(QString::fromUtf8(modules) + QStringLiteral("/libtarnfetch-web.so")));
    QByteArray missing = modules;
    missing[missing.size() - 1] = 'X';
    const qsizetype at = image.indexOf(modules + '\0');
    ASSERT_GE(at, 0) << "the driver's run path should name " << modules.data();
    image.replace(at, modules.size(), missing);
    const QString copy = Env.MakeDir(QStringLiteral("install")) + QStringLiteral("/tarnfetch-fetch");
    QFile broken(copy);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(image);
    broken.close();
    ASSERT_TRUE(broken.setPermissions(broken.permissions() | QFileDevice::ExeOwner));

    const QByteArray body = PatternBytes(256 * 1024, 5);
    FaultHttpServer http;
    http.Route("/file.bin", [&](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    QProcess fetch;
    Serve(fetch, copy, {http.Url(QStringLiteral("/file.bin"))});
    const QByteArray said = ReadUntil(fetch, QProcess::StandardError, "libtarnfetch-web.so");
    EXPECT_TRUE(said.contains("the web interface is not listening: The web interface could not be loaded: "
                              "libtarnfetch-web.so: cannot open shared object file"))
        << said.data();
    EXPECT_FALSE(Exchange("127.0.0.1", Port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").has_value());
    // Nothing else is off: the download completes.
    QFile out(Out + QStringLiteral("/file.bin"));
    EXPECT_TRUE(WaitUntil([&] {
        out.close();
        return out.open(QIODevice::ReadOnly) && out.readAll() == body;
    }));
    Stop(fetch);
}

} // namespace
} // namespace Tarnfetch::Testing
