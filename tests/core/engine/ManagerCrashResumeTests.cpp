// A download process killed with SIGKILL loses nothing that was saved: the
// next start resumes from the part file and the saved segments. The child is
// the headless driver, against a server in this process.

#include "core/engine/storage/ListJournal.h"
#include "core/model/JsonContext.h"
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
#include <memory>
#include <vector>
#include <set>

namespace Tarnfetch::Testing {
namespace {

using Core::DownloadRecord;

std::optional<DownloadRecord> SavedRecord(const QString& list)
{
    try {
        const auto records = Core::ListJournal::Read(list);
        if (!records || records->size() != 1) return std::nullopt;
        return records->at(0);
    } catch (...) {
        return std::nullopt;
    }
}

qint64 DoneOf(const DownloadRecord& r)
{
    qint64 done = 0;
    for (const auto& s : r.Segments.value_or(QList<Core::Segment>{})) done += s.Done;
    return done;
}

// A bound as QProcess takes it.
int Ms(std::chrono::seconds s) { return int(std::chrono::milliseconds(s).count()); }

// Where each range request starts.
std::set<qint64> RangeStarts(const QList<RecordedRequest>& requests)
{
    std::set<qint64> starts;
    for (const auto& r : requests) {
        const auto range = r.Header("Range");
        if (!range || !range->startsWith("bytes=")) continue;
        starts.insert(range->mid(6, range->indexOf('-') - 6).toLongLong());
    }
    return starts;
}

class ManagerCrashResumeConcurrency : public TempHomeTest {
protected:
    void StartFetch(QProcess& p)
    {
        p.setProgram(QStringLiteral(TARNFETCH_FETCH_PATH));
        p.setArguments({QStringLiteral("--data"), Data, QStringLiteral("--out"), Out, QStringLiteral("--connections"),
                        QStringLiteral("2"), Url});
        p.start();
        ASSERT_TRUE(p.waitForStarted(Ms(EventBound)));
    }
    void Kill(QProcess& p)
    {
        ::kill(pid_t(p.processId()), SIGKILL);
        ASSERT_TRUE(p.waitForFinished(Ms(EventBound)));
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
    }

    QString Data = Env.MakeDir(QStringLiteral("data"));
    QString Out = Env.MakeDir(QStringLiteral("out"));
    QString List = Data + QStringLiteral("/downloads.json");
    QString Part = Out + QStringLiteral("/big.bin.zevpart");
    QString Url;
};

TEST_F(ManagerCrashResumeConcurrency, KilledRunsResumeFromThePartFileAndTheSavedSegments)
{
    const QByteArray body = PatternBytes(4 * 1024 * 1024, 7);
    FaultHttpServer server;
    // Until the last run, every answer is held after 256 KiB: the killed runs
    // are in mid-file however fast the machine.
    FaultGate held(server, 256 * 1024);
    server.Route("/big.bin", [&](const RecordedRequest& r, FaultConnection& c) {
        ServeOptions o;
        o.ETag = "\"v1\"";
        o.Gate = &held;
        ServeBytes(r, c, body, o);
    });
    Url = server.Url(QStringLiteral("/big.bin"));

    // Killed as soon as its part file exists: the name is already in the list,
    // so the next run takes its own part file instead of starting over as "big (1).bin".
    {
        QProcess first;
        StartFetch(first);
        ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(Part); }));
        Kill(first);
        const auto saved = SavedRecord(List);
        ASSERT_TRUE(saved.has_value()) << "the part file came before the list knew its name";
        EXPECT_EQ(saved->FileName, QStringLiteral("big.bin"));
    }

    // Killed once a save has counted received bytes.
    qint64 savedDone = 0;
    std::optional<DownloadRecord> saved;
    {
        QProcess second;
        StartFetch(second);
        ASSERT_TRUE(WaitUntil(
            [&] {
                saved = SavedRecord(List);
                return saved && DoneOf(*saved) > 0 && second.state() == QProcess::Running;
            }));
        Kill(second);
        saved = SavedRecord(List);
        savedDone = DoneOf(*saved);
        ASSERT_GT(savedDone, 0);
        ASSERT_LT(savedDone, body.size());
        EXPECT_TRUE(Core::IsActiveStatus(saved->Status));
    }

    held.Open();
    const qsizetype before = server.Requests().size();
    QProcess third;
    StartFetch(third);
    ASSERT_TRUE(third.waitForFinished(Ms(2 * EventBound)));
    const QByteArray output = third.readAllStandardOutput();
    EXPECT_EQ(third.exitCode(), 0) << output.constData() << third.readAllStandardError().constData();
    EXPECT_TRUE(output.contains("\"status\":\"Completed\"")) << output.constData();

    EXPECT_EQ(Sha256OfFile(Out + QStringLiteral("/big.bin")), Sha256Of(body));
    EXPECT_FALSE(QFileInfo::exists(Out + QStringLiteral("/big (1).bin")));
    EXPECT_FALSE(QFileInfo::exists(Part));

    // The last run asked only for what the saved segments still missed.
    const std::set<qint64> starts = RangeStarts(server.Requests().mid(before));
    for (const auto& s : saved->Segments.value_or(QList<Core::Segment>{})) {
        if (s.Done == 0 || s.Remaining() == 0) continue;
        EXPECT_EQ(starts.count(s.Start), 0u) << s.Start;
        EXPECT_EQ(starts.count(s.Start + s.Done), 1u) << s.Start + s.Done;
    }
}

// Small files arrive whole with their heads and are named at once. A run killed
// while one of them is named and the list does not yet say it is complete
// must not leave the next run to fetch it again beside itself as "name (1)".
// Each kill falls while the server holds a request for one file of the
// batch: that request went out as another file's end freed its place, so the
// other files are just being named and listed.
TEST_F(ManagerCrashResumeConcurrency, KilledBatchesOfSmallFilesLeaveNoCopiesAndEveryFileExact)
{
    constexpr int Files = 36;
    const QList<int> killAt = {5, 11, 17, 23, 29};
    QList<QByteArray> bodies;
    for (int i = 0; i < Files; ++i) bodies.append(PatternBytes(1024 + i * 1400, quint32(100 + i)));
    QStringList urls;
    FaultHttpServer server;
    std::vector<std::unique_ptr<FaultGate>> gates;
    for (int i = 0; i < killAt.size(); ++i) gates.push_back(std::make_unique<FaultGate>(server, 0));
    for (int i = 0; i < Files; ++i) {
        const QByteArray path = "/f" + QByteArray::number(i).rightJustified(2, '0') + ".bin";
        FaultGate* gate = killAt.contains(i) ? gates[std::size_t(killAt.indexOf(i))].get() : nullptr;
        server.Route(path, [&bodies, i, gate](const RecordedRequest& r, FaultConnection& c) {
            if (gate && !c.Hold(*gate)) return;
            ServeOptions o;
            o.ETag = "\"b" + QByteArray::number(i) + '"';
            ServeBytes(r, c, bodies[i], o);
        });
        urls << server.Url(QString::fromLatin1(path));
    }
    const auto start = [&](QProcess& p) {
        p.setProgram(QStringLiteral(TARNFETCH_FETCH_PATH));
        p.setArguments(QStringList{QStringLiteral("--data"), Data, QStringLiteral("--out"), Out} + urls);
        p.start();
        ASSERT_TRUE(p.waitForStarted(Ms(EventBound)));
    };
    for (std::size_t k = 0; k < gates.size(); ++k) {
        SCOPED_TRACE(k);
        QProcess run;
        start(run);
        ASSERT_TRUE(gates[k]->WaitReached()) << run.readAllStandardError().constData();
        Kill(run);
        // The next run finds this file's answer free.
        gates[k]->Open();
    }

    QProcess last;
    start(last);
    ASSERT_TRUE(last.waitForFinished(Ms(2 * EventBound)));
    const QByteArray output = last.readAllStandardOutput();
    EXPECT_EQ(last.exitCode(), 0) << output.constData() << last.readAllStandardError().constData();

    // Every file once, exact, under its own name, and the list names it so.
    const QStringList entries = QDir(Out).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    QStringList expected;
    for (int i = 0; i < Files; ++i) expected << QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
    EXPECT_EQ(entries.join(u' ').toStdString(), expected.join(u' ').toStdString());
    for (int i = 0; i < Files; ++i)
        EXPECT_EQ(Sha256OfFile(QDir(Out).filePath(expected[i])), Sha256Of(bodies[i])) << expected[i].toStdString();
    const auto records = Core::ListJournal::Read(List).value_or(QList<DownloadRecord>{});
    ASSERT_EQ(records.size(), Files);
    for (const DownloadRecord& r : records) {
        EXPECT_EQ(r.Status, Core::DownloadStatus::Completed) << r.Url.value_or("").toStdString();
        EXPECT_TRUE(expected.contains(r.FileName.value_or(""))) << r.FileName.value_or("").toStdString();
    }
}

class FetchReport : public TempHomeTest {
protected:
    // The report's lines of one run: each download's status by link.
    std::map<QString, QString> Run(const QStringList& urls)
    {
        QProcess p;
        p.setProgram(QStringLiteral(TARNFETCH_FETCH_PATH));
        p.setArguments(QStringList{QStringLiteral("--data"), Data, QStringLiteral("--out"), Out} + urls);
        p.start();
        EXPECT_TRUE(p.waitForFinished(Ms(2 * EventBound)));
        const QByteArray output = p.readAllStandardOutput();
        EXPECT_EQ(p.exitCode(), 0) << output.constData() << p.readAllStandardError().constData();
        std::map<QString, QString> lines;
        for (const QByteArray& line : output.trimmed().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            // The last line tells the time and resources.
            if (!o.contains(QStringLiteral("seconds"))) lines[o.value("url").toString()] = o.value("status").toString();
        }
        return lines;
    }

    QString Data = Env.MakeDir(QStringLiteral("data"));
    QString Out = Env.MakeDir(QStringLiteral("out"));
};

// A long list's other downloads are not the run's to report: it reports what
// its links name, added now or listed already, and what it resumed.
TEST_F(FetchReport, ItReportsWhatItsLinksNameAndWhatItResumed)
{
    FaultHttpServer server;
    for (const QByteArray name : {"a", "b", "c"}) {
        const QByteArray body = PatternBytes(1000, quint32(name[0]));
        server.Route("/" + name + ".bin", [body](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, body, {}); });
    }
    const QString a = server.Url(QStringLiteral("/a.bin"));
    const QString b = server.Url(QStringLiteral("/b.bin"));
    const QString c = server.Url(QStringLiteral("/c.bin"));
    const QString old = QStringLiteral("http://127.0.0.1:9/old.bin");
    QList<DownloadRecord> listed(2);
    listed[0].Id = QStringLiteral("old");
    listed[0].Url = old;
    listed[0].Status = Core::DownloadStatus::Completed;
    // Queued when the last run ended: this run resumes it.
    listed[1].Id = QStringLiteral("queued");
    listed[1].Url = c;
    listed[1].Folder = Out;
    listed[1].Status = Core::DownloadStatus::Queued;
    QFile list(Data + QStringLiteral("/downloads.json"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(Core::JsonContext::Serialize(listed));
    list.close();

    const std::map<QString, QString> first = Run({a});
    EXPECT_EQ(first, (std::map<QString, QString>{{a, "Completed"}, {c, "Completed"}}));
    // A link listed already is reported again, as it stands.
    const std::map<QString, QString> second = Run({b, a});
    EXPECT_EQ(second, (std::map<QString, QString>{{a, "Completed"}, {b, "Completed"}}));
    EXPECT_EQ(Core::ListJournal::Read(list.fileName()).value().size(), 4);
}

class FetchUsage : public TempHomeTest {};

TEST_F(FetchUsage, MissingValuesAreUsageErrorsAndHelpPrintsTheUsage)
{
    const QString link = QStringLiteral("http://127.0.0.1:9/f.bin");
    const struct {
        const char* name;
        QStringList args;
        int exitCode;
        const char* says;  // the start of the first line printed
    } cases[] = {
        {"folder forgotten", {"--data", link}, 2, "tarnfetch-fetch: --data needs a folder before the links"},
        {"out folder forgotten", {"--out", "magnet:?xt=urn:btih:x", link}, 2, "tarnfetch-fetch: --out needs a folder"},
        {"value missing at the end", {link, "--connections"}, 2, "tarnfetch-fetch: --connections needs a value"},
        {"another option as the value", {"--data", "--out", "x", link}, 2, "tarnfetch-fetch: --data needs a value"},
        {"not a number", {"--limit-kbps", "fast", link}, 2, "tarnfetch-fetch: --limit-kbps needs a number"},
        {"unknown option", {"--fast", link}, 2, "tarnfetch-fetch: unknown option --fast"},
        {"help", {"--help"}, 0, "usage: tarnfetch-fetch [--data DIR]"},
        {"short help", {"-h", link}, 0, "usage: tarnfetch-fetch [--data DIR]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString cwd = Env.MakeDir(QString::fromUtf8(c.name));
        QProcess p;
        p.setProgram(QStringLiteral(TARNFETCH_FETCH_PATH));
        p.setArguments(c.args);
        p.setWorkingDirectory(cwd);
        p.start();
        ASSERT_TRUE(p.waitForFinished(Ms(EventBound)));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), c.exitCode);
        const QByteArray out = c.exitCode == 0 ? p.readAllStandardOutput() : p.readAllStandardError();
        EXPECT_TRUE(out.startsWith(c.says)) << out.toStdString();
        EXPECT_TRUE(out.contains("usage: tarnfetch-fetch")) << out.toStdString();
        // Nothing was created: no folder named after the link, no list.
        EXPECT_TRUE(QDir(cwd).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
}

} // namespace
} // namespace Tarnfetch::Testing
