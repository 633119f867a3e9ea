// The file digest against OpenSSL's own command, its progress reports and
// how it ends on a missing file, a FIFO and a cancellation.

#include "core/engine/storage/Sha256File.h"
#include "core/model/Errors.h"
#include "support/TempHome.h"

#include <QFile>
#include <QProcess>

#include <sys/stat.h>

namespace Tarnfetch::Testing {
namespace {

using namespace Core;

// With -r the output starts with the digest, followed by a space and the file name, so the first
// section is the digest. It is raised to upper case to compare with Sha256Hex. If the command
// can't run, the wait fails the test.
QString OpensslDigest(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), path});
    EXPECT_TRUE(p.waitForFinished(60000));
    return QString::fromLatin1(p.readAllStandardOutput()).section(u' ', 0, 0).toUpper();
}

QString WriteFile(const QString& path, qint64 size)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray chunk(1 << 16, '\0');
    for (int i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 131 + 7) & 0xff);
    // The last round may write less than a chunk: 3 MiB + 1 is 48 chunks of 64 KiB and then one
    // byte. A size of 0 skips the loop, but opening has already made the empty file.
    for (qint64 left = size; left > 0; left -= chunk.size()) f.write(chunk.constData(), std::min<qint64>(left, chunk.size()));
    return path;
}

class Sha256FileTest : public TempHomeTest {};

TEST_F(Sha256FileTest, DigestsMatchOpensslAndTheLastReportIsComplete)
{
    struct Case {
        const char* Name;
        qint64 Size;
    } cases[] = {{"empty", 0}, {"three-mib", 3 << 20}, {"three-mib-and-one", (3 << 20) + 1}};
    for (const Case& c : cases) {
        const QString path = WriteFile(Env.Root() + u'/' + QString::fromLatin1(c.Name), c.Size);
        QList<std::pair<qint64, qint64>> reports;
        Sha256Options options;
        options.Progress = [&](qint64 done, qint64 total) { reports.append({done, total}); };
        const QString ours = Sha256Hex(Sha256File(path, {}, options));
        EXPECT_EQ(ours, OpensslDigest(path)) << c.Name;
        EXPECT_EQ(ours.size(), 64);
        // An empty file gives no progress report at all, so a caller can't wait for one as the
        // sign of completion.
        if (c.Size == 0) {
            EXPECT_TRUE(reports.isEmpty()) << c.Name;
        } else {
            ASSERT_FALSE(reports.isEmpty()) << c.Name;
            EXPECT_EQ(reports.last(), std::pair(c.Size, c.Size)) << c.Name;
        }
    }
}

TEST_F(Sha256FileTest, RefusesMissingFilesFolderAndFifosWithoutHanging)
{
    const QString fifo = Env.Root() + QStringLiteral("/pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The FIFO has no writer, so an ordinary blocking open for reading would wait forever.
    for (const QString& path : {Env.Root() + QStringLiteral("/missing"), Env.Root(), fifo}) {
        try {
            Sha256File(path, {});
            ADD_FAILURE() << path.toStdString();
        } catch (const IoError& e) {
            EXPECT_FALSE(e.Message().isEmpty());
        }
    }
}

TEST_F(Sha256FileTest, StopsAfterTheBlockDuringWhichItWasCancelled)
{
    const QString path = WriteFile(Env.Root() + QStringLiteral("/big"), 8 << 20);
    std::stop_source stop;
    QList<qint64> blocks;
    Sha256Options options;
    options.AfterBlock = [&](qint64 done) {
        blocks.append(done);
        stop.request_stop();
    };
    EXPECT_THROW(Sha256File(path, stop.get_token(), options), OperationCanceled);
    // The callback asks for the stop after the first block, so a single entry of 1 MiB out of 8
    // shows that no second block was reported.
    EXPECT_EQ(blocks, QList<qint64>{1 << 20});
}

} // namespace
} // namespace Tarnfetch::Testing
