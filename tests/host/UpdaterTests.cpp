// Self-update against a real HTTPS server (a throwaway authority): the
// manifest, the package download, extraction refusals, the install with its
// rollback, and the hand-over to the installed program.

#include "host/Updater.h"

#include "HostTestKit.h"
#include "core/model/Errors.h"
#include "host/InstallJournal.h"
#include "platform/Executable.h"
#include "support/FaultHttpServer.h"
#include "support/TempHome.h"
#include "support/UpdateServer.h"
#include "support/ZipMaker.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarnfetch::Testing {
namespace {

using namespace Core;

const UpdateVersion Current{{1, 1, 0, 0}};
// As long as a SHA-256 in hex, 64 digits. A letter is used so that an upper-case form differs and
// the folding to lower case can be seen.
const QByteArray GoodHash(64, 'a');

// Pastes the text together without escaping, so package must already be JSON. If it is empty the
// key is left out: version 2.0 alone gives {"version":"2.0"}.
QByteArray Manifest(const QByteArray& version, const QByteArray& package)
{
    return "{\"version\":\"" + version + "\"" + (package.isEmpty() ? "" : ",\"packages\":" + package) + "}";
}

QByteArray Hex(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); }

// A chunked answer carries no Content-Length, so the client cannot learn the size from its head.
ServeOptions Chunked()
{
    ServeOptions o;
    o.Chunked = true;
    return o;
}

// Cuts the answer off after this many bytes. The default is negative, which the download test
// reads as not cut off.
ServeOptions DroppedAfter(qint64 bytes)
{
    ServeOptions o;
    o.DropAfter = bytes;
    return o;
}

TEST(UpdateManifest, ReadsOffersAndRefusesBadOnes)
{
    // The hash is given in upper case here, so the check further down proves that it is stored in
    // lower case.
    const QByteArray good = "{\"linux-x64\":{\"url\":\"https://h/p.zip\",\"sha256\":\"" + GoodHash.toUpper() +
                            "\",\"size\":42}}";
    struct Case {
        const char* Name;
        QByteArray Json;
        const char* Error;  // nullptr: no failure
        bool Offered;
    };
    // The rows also fix the order of the checks. A version that is not newer ends the matter
    // before its package is looked at, so a broken package there is no error. A newer one without
    // a linux-x64 package is simply no offer. A version must be a string of two to four parts,
    // none negative.
    const QList<Case> cases{
        {"two-part version", Manifest("1.2", good), nullptr, true},
        {"same version, broken package", Manifest("1.1.0.0", "{\"linux-x64\":{\"url\":\"http://x\"}}"), nullptr, false},
        {"older", Manifest("1.0.9", good), nullptr, false},
        {"no packages", Manifest("2.0", ""), nullptr, false},
        {"only other runtimes", Manifest("2.0", "{\"win-x64\":{\"url\":\"https://h/p.zip\"}}"), nullptr, false},
        {"http package", Manifest("2.0", "{\"linux-x64\":{\"url\":\"http://h/p.zip\",\"sha256\":\"" + GoodHash + "\"}}"),
         "update.json: bad url", false},
        {"no url", Manifest("2.0", "{\"linux-x64\":{\"sha256\":\"" + GoodHash + "\"}}"), "update.json: bad url", false},
        {"63 digits", Manifest("2.0", "{\"linux-x64\":{\"url\":\"https://h/p\",\"sha256\":\"" + GoodHash.left(63) + "\"}}"),
         "update.json: bad sha256", false},
        {"not hex", Manifest("2.0", "{\"linux-x64\":{\"url\":\"https://h/p\",\"sha256\":\"" + GoodHash.left(63) + "g\"}}"),
         "update.json: bad sha256", false},
        {"no version", "{\"packages\":{}}", "update.json: no version", false},
        {"number version", "{\"version\":2}", "update.json: no version", false},
        {"one part", Manifest("2", good), "update.json: no version", false},
        {"five parts", Manifest("1.2.3.4.5", good), "update.json: no version", false},
        {"negative part", Manifest("2.-1", good), "update.json: no version", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Error) {
            try {
                Updater::ParseManifest(c.Json, Current);
                ADD_FAILURE() << "no failure";
            } catch (const FormatError& e) {
                // The exact text is compared, so a manifest refused for some other reason than the
                // row's would fail here.
                EXPECT_EQ(e.Message(), QString::fromLatin1(c.Error));
            }
            continue;
        }
        const auto offer = Updater::ParseManifest(c.Json, Current);
        EXPECT_EQ(offer.has_value(), c.Offered);
    }
    const auto offer = Updater::ParseManifest(Manifest("1.2", good), Current);
    ASSERT_TRUE(offer);
    // Missing parts count as zero: 1.2 becomes 1.2.0.0.
    EXPECT_EQ(offer->Version.ToString(), QStringLiteral("1.2.0.0"));
    EXPECT_EQ(offer->Sha256, QString::fromLatin1(GoodHash));  // stored in lower case
    EXPECT_EQ(offer->Size, 42);
    // A size that is no 64-bit integer counts as none; JSON that is no object fails.
    for (const QByteArray size : {"\"42\"", "4.5", "99999999999999999999"}) {
        const auto o = Updater::ParseManifest(
            Manifest("2.0", "{\"linux-x64\":{\"url\":\"https://h/p\",\"sha256\":\"" + GoodHash + "\",\"size\":" + size + "}}"),
            Current);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->Size, 0) << size.constData();
    }
    // The first text is valid JSON but an array, the second breaks off. Both give JsonError,
    // unlike the FormatError for an object with bad fields.
    EXPECT_THROW(Updater::ParseManifest("[1]", Current), JsonError);
    EXPECT_THROW(Updater::ParseManifest("{\"version\":", Current), JsonError);
}

// Puts the temporary home and the update server together. A test sets up what the server answers,
// builds the matching UpdateInfo or package file, calls Updater, then compares files, messages or
// recorded requests.
class UpdaterTest : public TempHomeTest, public UpdateServer {
protected:

    void ServeManifest(const QByteArray& json)
    {
        // The handler keeps its own copy of the content, because it runs on requests made after
        // this function has returned. Serving again on the same path has to take the place of the
        // earlier answer; the header test depends on that.
        Server.Route("/update.json", [json](const RecordedRequest& r, FaultConnection& c) {
            ServeBytes(r, c, json, {});
        });
    }
    void ServePackage(const QByteArray& body, ServeOptions options = {})
    {
        Server.Route("/p.zip", [body, options](const RecordedRequest& r, FaultConnection& c) {
            ServeBytes(r, c, body, options);
        });
    }
    // The hash is taken from body, so the result fits a package served with the same bytes. The
    // size is passed separately so that a test can leave it out with 0 or make it wrong.
    UpdateInfo Info(const QByteArray& body, qint64 size) const
    {
        return UpdateInfo{{{2, 0, 0, 0}}, Server.Url(QStringLiteral("/p.zip")), QString::fromLatin1(Hex(body)), size};
    }

    // A program folder of ours holding the running "tarnfetch".
    QString MakeProgramFolder()
    {
        const QString folder = Env.MakeDir(QStringLiteral("program"));
        Write(folder + QStringLiteral("/tarnfetch"), "old program", 0755);
        // Updater finds the folder to update through this path, so a test that installs must call
        // this first or set the path itself.
        Platform::Executable::SetPathForTesting(folder + QStringLiteral("/tarnfetch"));
        return folder;
    }
    // Returns nothing because ASSERT_TRUE can only be used in a void function. The mode is set
    // with chmod after the file is closed, so the umask does not alter it.
    static void Write(const QString& path, const QByteArray& data, int mode = 0644)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
        f.close();
        ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
    }
    // Every entry beneath folder: kind, mode and content (or link target).
    static QMap<QString, QString> Snapshot(const QString& folder)
    {
        // Sorted by path and keyed relative to the folder, so snapshots of two different folders
        // can be compared directly.
        QMap<QString, QString> out;
        // Hidden entries are listed too, so leftover journals or temporary files show up. Links
        // are listed but not entered.
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            struct stat st;
            ::lstat(QFile::encodeName(path).constData(), &st);
            // The mode in octal includes the kind of entry: a plain file with 0644 reads 100644, a
            // folder with 0755 reads 40755.
            QString value = QString::number(st.st_mode, 8);
            // Links are asked about first, since isFile looks through a link and would take one to
            // a file for the file itself.
            if (info.isSymLink()) value += u' ' + info.symLinkTarget();
            else if (info.isFile()) value += u' ' + Sha256OfFile(path);
            out.insert(path.mid(folder.size()), value);
        }
        return out;
    }
    QString Package(const QList<ZipEntry>& entries)
    {
        // One fixed path, so a test can have a single package at a time. The next call writes the
        // same file again.
        const QString path = Env.Root() + QStringLiteral("/package.zip");
        WriteZip(path, entries);
        return path;
    }

    HttpClient Client;
};

TEST_F(UpdaterTest, ChecksOverHttpsWithTheProgramsHeaders)
{
    // Version 99.0 is meant to be above that of the build under test. The package address is not
    // contacted by a check, which reads nothing but the manifest.
    ServeManifest(Manifest("99.0", "{\"linux-x64\":{\"url\":\"https://example.test/p.zip\",\"sha256\":\"" + GoodHash + "\"}}"));
    const auto offer = Updater::Check(Client, {});
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->Version.ToString(), QStringLiteral("99.0.0.0"));
    const auto requests = Server.RequestsTo("/update.json");
    ASSERT_EQ(requests.size(), 1);
    // The changing t value makes the address a new one for any cache on the way, in addition to
    // the no-cache header.
    EXPECT_TRUE(requests[0].Target.startsWith("/update.json?t=")) << requests[0].Target.constData();
    EXPECT_EQ(requests[0].Header("User-Agent"), "Tarnfetch/" + Updater::CurrentVersion().ToString().toLatin1());
    EXPECT_EQ(requests[0].Header("Cache-Control"), QByteArray("no-cache"));

    // The running version itself is no update.
    ServeManifest(Manifest(Updater::CurrentVersion().ToString().toLatin1(), ""));
    EXPECT_FALSE(Updater::Check(Client, {}));
}

TEST_F(UpdaterTest, CheckFailures)
{
    Server.Route("/missing.json", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(404, "Not Found", {{"Content-Length", "0"}});
    });
    // The filler of 70 KiB makes the manifest too large. It is served once with its length and
    // once chunked, so the limit must hold both when the head tells the size and when only the
    // reading shows it.
    const QByteArray big = Manifest("2.0", "{\"x\":\"" + QByteArray(70 * 1024, 'x') + "\"}");
    Server.Route("/big.json", [big](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, big, {}); });
    Server.Route("/big-chunked.json", [big](const RecordedRequest& r, FaultConnection& c) {
        ServeBytes(r, c, big, Chunked());
    });
    Server.Route("/stall.json", [](const RecordedRequest&, FaultConnection& c) { c.Stall(); });
    ServeManifest(Manifest("99.0", ""));

    // Points the updater at one address and authority, then returns the message of the failure. A
    // check that succeeds gives "no failure", which matches none of the texts expected below.
    const auto failure = [&](const QString& url, const QString& ca, std::chrono::milliseconds bound = Updater::CheckBound) {
        Updater::SetSource(UpdateSource{url, ca});
        try {
            Updater::Check(Client, {}, bound);
        } catch (const Error& e) {
            return e.Message();
        }
        return QStringLiteral("no failure");
    };
    const QString ca = Authority.CaFile();
    EXPECT_TRUE(failure(Server.Url("/missing.json"), ca).contains(QStringLiteral("404")));
    EXPECT_EQ(failure(Server.Url("/big.json"), ca), QStringLiteral("update.json: too large"));
    EXPECT_EQ(failure(Server.Url("/big-chunked.json"), ca), QStringLiteral("update.json: too large"));
    // A bound of 300 milliseconds replaces the usual one, so the stalled answer does not hold up
    // the test.
    EXPECT_EQ(failure(Server.Url("/stall.json"), ca, std::chrono::milliseconds(300)),
              QStringLiteral("The update server did not answer in time."));
    // Without the authority the certificate is not trusted.
    EXPECT_EQ(failure(Server.Url("/update.json"), QString()), QStringLiteral("The server's certificate was not trusted."));
    // Plain HTTP is never asked.
    const qsizetype before = Server.Requests().size();
    // This server would answer if asked. Its empty request list therefore shows that the address
    // is refused before any connection is used, and the unchanged count shows that the HTTPS
    // server was not asked instead.
    FaultHttpServer plain;
    plain.Route("/update.json", [](const RecordedRequest& r, FaultConnection& c) { ServeBytes(r, c, "{}", {}); });
    EXPECT_EQ(failure(plain.Url("/update.json"), ca), QStringLiteral("Updates are only fetched over https."));
    EXPECT_TRUE(plain.Requests().isEmpty());
    EXPECT_EQ(Server.Requests().size(), before);
}

TEST_F(UpdaterTest, DownloadsAndVerifiesThePackage)
{
    const QByteArray body = PatternBytes(300 * 1024, 5);
    struct Case {
        const char* Name;
        ServeOptions Options;
        qint64 Size;
        QByteArray Hash;  // empty: the body's
        bool Good;
        bool Progress;
    };
    // The rows vary what is known about the length. A size of 0 leaves it to the server, and a
    // chunked answer on top leaves it unknown, so the hash alone decides. Sizes one byte off in
    // either direction must fail although the hash is right. The cut-off row stops at 100 of 300
    // KiB.
    const QList<Case> cases{
        {"good", {}, body.size(), {}, true, true},
        {"length from the server", {}, 0, {}, true, true},
        {"no length anywhere", Chunked(), 0, {}, true, false},
        {"wrong hash", {}, body.size(), QByteArray(64, '0'), false, true},
        {"shorter than the manifest says", {}, body.size() + 1, {}, false, true},
        {"longer than the manifest says", {}, body.size() - 1, {}, false, true},
        {"cut off", DroppedAfter(100 * 1024), body.size(), {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ServePackage(body, c.Options);
        UpdateInfo info = Info(body, c.Size);
        // Replaces the true hash, so the body arrives complete and only the comparison can refuse
        // it.
        if (!c.Hash.isEmpty()) info.Sha256 = QString::fromLatin1(c.Hash);
        std::vector<double> reports;
        QString path;
        QString error;
        try {
            path = Updater::Download(Client, info, [&](double f) { reports.push_back(f); }, {});
        } catch (const Error& e) {
            error = e.Message();
        }
        if (c.Good) {
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
            EXPECT_EQ(path, Updater::PackagePath(info));
            EXPECT_EQ(Sha256OfFile(path), QString::fromLatin1(Hex(body)));
            // Progress is a fraction and needs a total. With no length from the manifest or the
            // server there is nothing to divide by, so no report comes.
            EXPECT_EQ(reports.empty(), !c.Progress);
            if (!reports.empty()) {
                EXPECT_DOUBLE_EQ(reports.back(), 1.0);
            }
        } else {
            EXPECT_FALSE(error.isEmpty());
            // A lost connection gives its own message, so the text for a damaged package is
            // expected just where the body arrived in full.
            if (c.Options.DropAfter < 0) {
                EXPECT_EQ(error, QStringLiteral("The downloaded update is damaged. Please try again."));
            }
            // A damaged package is deleted; a cut-off one waits to be replaced by the next attempt.
            EXPECT_EQ(QFile::exists(Updater::PackagePath(info)), c.Options.DropAfter >= 0);
        }
        for (double f : reports) EXPECT_TRUE(f >= 0 && f <= 1.0);
    }
    // Neither the group nor other users may read the folder in which downloads are kept.
    EXPECT_EQ(QFileInfo(Updater::WorkFolder()).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
}

TEST_F(UpdaterTest, OversizePackagesAreRefusedUpFront)
{
    ServePackage("x");
    // One byte over the limit according to the manifest, so the refusal comes before a single
    // request is sent.
    EXPECT_THROW(Updater::Download(Client, Info("x", Updater::MaxPackageBytes + 1), {}, {}), FormatError);
    EXPECT_TRUE(Server.Requests().isEmpty());
    // With size 0 in the manifest, the server's Content-Length is the first sign of the size. The
    // head alone is sent, so the refusal cannot depend on receiving the body.
    Server.Route("/p.zip", [](const RecordedRequest&, FaultConnection& c) {
        c.SendHead(200, "OK", {{"Content-Length", QByteArray::number(Updater::MaxPackageBytes + 1)}});
        c.CloseAfter();
    });
    try {
        Updater::Download(Client, Info("x", 0), {}, {});
        ADD_FAILURE() << "no failure";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("The update package is too large."));
    }
}

TEST_F(UpdaterTest, ExtractionRefusesUnsafeArchivesBeforeTouchingTheProgram)
{
    const QString program = MakeProgramFolder();
    Write(program + QStringLiteral("/data.txt"), "old data");
    // A sound program entry, put into the rows about other entries so that its absence is not the
    // reason for their refusal.
    const ZipEntry app{QStringLiteral("tarnfetch"), "#!/bin/sh\n", 0755};
    QList<ZipEntry> bomb{app};
    // Together with the program this makes MaxEntries + 1 entries, one too many.
    for (int i = 0; i < Updater::MaxEntries; ++i) bomb.append({QStringLiteral("f%1").arg(i), {}});
    struct Case {
        const char* Name;
        QList<ZipEntry> Entries;
        const char* Error;
    };
    const QList<Case> cases{
        {"parent folder", {app, {QStringLiteral("../escape.txt"), "x"}}, "../escape.txt"},
        {"parent inside", {app, {QStringLiteral("lib/../../escape.txt"), "x"}}, "lib/../../escape.txt"},
        {"absolute", {app, {QStringLiteral("/tmp/escape.txt"), "x"}}, "/tmp/escape.txt"},
        {"symbolic link", {app, {QStringLiteral("link"), {}, 0777, ZipEntry::Kind::Symlink, QStringLiteral("/etc")}}, "link"},
        {"duplicate", {app, {QStringLiteral("data.txt"), "a"}, {QStringLiteral("./data.txt"), "b"}}, "./data.txt"},
        {"too many entries", bomb, "The update package is too large."},
        {"no program", {{QStringLiteral("data.txt"), "new"}}, "The update package does not contain the app."},
        {"program not executable", {{QStringLiteral("tarnfetch"), "x", 0644}}, "The update package does not contain the app."},
        {"the install's journal", {app, {QStringLiteral("tarnfetch-install.zev-journal"), "x"}}, "tarnfetch-install.zev-journal"},
    };
    const auto before = Snapshot(program);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString package = Package(c.Entries);
        try {
            Updater::Install(package);
            ADD_FAILURE() << "installed";
        } catch (const Error& e) {
            EXPECT_TRUE(e.Message().contains(QString::fromUtf8(c.Error))) << e.Message().toStdString();
        }
        // The data file and the old program are both still there with their content and modes, and
        // nothing was added.
        EXPECT_EQ(Snapshot(program), before);
        // This is where ../escape.txt and lib/../../escape.txt would land, counted from the
        // program folder.
        EXPECT_FALSE(QFile::exists(Env.Root() + QStringLiteral("/escape.txt")));
        // Nothing of a refused package stays in the cache.
        EXPECT_FALSE(QFile::exists(package));
        EXPECT_FALSE(QFile::exists(Updater::WorkFolder() + QStringLiteral("/staging")));
    }
}

TEST_F(UpdaterTest, InstallsStartsTheNewProgramAndLeavesBackups)
{
    const QString program = MakeProgramFolder();
    Env.MakeDir(QStringLiteral("program/lib"));
    Write(program + QStringLiteral("/lib/old.so"), "old lib");
    Write(program + QStringLiteral("/keep.txt"), "kept");
    const QString record = Env.Root() + QStringLiteral("/started.txt");
    const QByteArray script = "#!/bin/sh\necho \"$@\" > '" + record.toUtf8() + ".tmp'\nmv '" + record.toUtf8() +
                              ".tmp' '" + record.toUtf8() + "'\n";
    // The modes are odd on purpose: 04777 must become 0755 and 0600 must become 0644, so the
    // package decides whether a file is executable but not its exact mode.
    const QString package = Package({
        {QStringLiteral("tarnfetch"), script, 04777},
        {QStringLiteral("lib/"), {}, 0755, ZipEntry::Kind::Folder},
        {QStringLiteral("lib/old.so"), "new lib", 0600},
        {QStringLiteral("share/doc/readme"), "hello", 0644},
    });
    Updater::Install(package);

    const auto mode = [](const QString& path) {
        struct stat st;
        ::lstat(QFile::encodeName(path).constData(), &st);
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so one that was left set
        // would make the comparison fail.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(program + QStringLiteral("/tarnfetch")), 0755u);  // never setuid
    EXPECT_EQ(mode(program + QStringLiteral("/lib/old.so")), 0644u);
    EXPECT_EQ(Sha256OfFile(program + QStringLiteral("/lib/old.so")), Sha256Of("new lib"));
    EXPECT_EQ(Sha256OfFile(program + QStringLiteral("/share/doc/readme")), Sha256Of("hello"));
    // A file that the package does not hold is left as it was.
    EXPECT_EQ(Sha256OfFile(program + QStringLiteral("/keep.txt")), Sha256Of("kept"));
    QStringList backups;
    for (QDirIterator it(program, {QStringLiteral("*.zev-old")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        backups << QFileInfo(it.next()).fileName().section(u'.', 0, 0);
    backups.sort();
    // Backups exist for the two files that were replaced. The readme is new and keep.txt was not
    // touched, so neither has one.
    EXPECT_EQ(backups, (QStringList{QStringLiteral("old"), QStringLiteral("tarnfetch")}));
    EXPECT_FALSE(QFile::exists(package));
    EXPECT_FALSE(QFile::exists(Updater::WorkFolder() + QStringLiteral("/staging")));

    Updater::StartUpdatedApp();
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(record); }));
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The new program is told the process id of the one that started it, here the test itself.
    // trimmed removes the newline that echo adds.
    EXPECT_EQ(f.readAll().trimmed(), "--updated " + QByteArray::number(::getpid()));

    // The backups outlast the install and go in this separate step.
    Updater::CleanupOldFilesIn(program);
    EXPECT_FALSE(QDirIterator(program, {QStringLiteral("*.zev-old")}, QDir::Files, QDirIterator::Subdirectories).hasNext());
}

TEST_F(UpdaterTest, AFailedInstallRestoresEveryFile)
{
    const QString program = MakeProgramFolder();
    Write(program + QStringLiteral("/a.txt"), "old a");
    // The last file's folder is a file here: its copy fails after the others.
    Write(program + QStringLiteral("/zz"), "in the way");
    const QString outside = Env.MakeDir(QStringLiteral("outside"));
    const auto outsideBefore = Snapshot(outside);
    const auto before = Snapshot(program);
    const QList<ZipEntry> app{{QStringLiteral("a.txt"), "new a"}, {QStringLiteral("new/b.txt"), "b"},
                              {QStringLiteral("tarnfetch"), "new", 0755}};
    EXPECT_THROW(Updater::Install(Package(app + QList<ZipEntry>{{QStringLiteral("zz/last"), "x"}})), IoError);
    // Equality covers more than the old contents: the folder new, the backups and the journal must
    // be gone too.
    EXPECT_EQ(Snapshot(program), before);

    // A linked folder inside the program folder is never followed.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(program + "/lib").constData()), 0);
    // Taken again after the link was made, so the link itself has to survive the rollback. The
    // snapshot of the outside folder shows that nothing was written through it.
    const auto linked = Snapshot(program);
    EXPECT_THROW(Updater::Install(Package(app + QList<ZipEntry>{{QStringLiteral("lib/evil"), "x"}})), IoError);
    EXPECT_EQ(Snapshot(program), linked);
    EXPECT_EQ(Snapshot(outside), outsideBefore);
}

// The program as it ships, in one version: the launcher (the real one, which
// rolls back an unfinished install as it starts), the application and a
// module, each ending in the version's two-character name. The application
// is a script that says which version of each file it finds.
struct ProgramFiles {
    QByteArray Launcher, App, Module;
};

// Builds the three files for one name. The name must have two characters, because the script reads
// the launcher's version with tail -c 2. Bytes added behind the launcher's own do not stop it from
// running. An exception reports a missing launcher, since the function returns a value and also
// runs in member initialisers, where ASSERT cannot be used.
ProgramFiles Version(const QByteArray& name)
{
    QFile launcher(TarnfetchBinary());
    if (!launcher.open(QIODevice::ReadOnly)) throw std::runtime_error("no launcher");
    return {launcher.readAll() + name,
            "#!/bin/sh\nhere=$(dirname \"$0\")\nprintf 'app=" + name +
                " launcher=%s module=%s\\n' \"$(tail -c 2 \"$here/tarnfetch\")\" \"$(cat \"$here/libtarnfetch-web.so\")\"\n",
            name};
}

QList<ZipEntry> Entries(const ProgramFiles& v)
{
    // Used both for the package and for folders laid out directly. The modes are those that an
    // install gives, so the two can be compared by snapshot.
    return {{QStringLiteral("tarnfetch"), v.Launcher, 0755},
            {QStringLiteral("tarnfetch-app"), v.App, 0755},
            {QStringLiteral("libtarnfetch-web.so"), v.Module, 0644}};
}

// What the application says when every file it finds is of version v.
std::string Started(const char* v)
{
    // The full line, newline included: v1 gives "app=v1 launcher=v1 module=v1". An install that
    // mixes versions cannot produce it.
    return std::string("app=") + v + " launcher=" + v + " module=" + v + "\n";
}

// Adds whole program versions to the update fixture, along with what is needed to stop an install
// at a chosen step, in this process or in a helper process.
class UpdaterInterruptionTest : public UpdaterTest {
protected:
    // A program folder holding v.
    QString Lay(const QString& name, const ProgramFiles& v)
    {
        const QString folder = Env.MakeDir(name);
        for (const ZipEntry& e : Entries(v)) Write(folder + u'/' + e.Path, e.Data, int(e.Mode));
        return folder;
    }
    // The package's own copy for one install, which removes it.
    QString PackageCopy(const QString& package)
    {
        const QString copy = Env.Root() + QStringLiteral("/copy-%1.zip").arg(++m_copies);
        // Installing uses up the package, so each run gets a numbered copy. An older file of that
        // name is removed first because QFile::copy does not overwrite.
        QFile::remove(copy);
        if (!QFile::copy(package, copy)) throw std::runtime_error("no copy");
        return copy;
    }
    // The step travels as the number of its enum value, so the helper must be built with the same
    // InstallStep. The last argument says what happens at that point: kill or hold.
    static QStringList HelperArguments(const QString& program, const QString& package, Updater::InstallStep step,
                                       const QString& file, const char* how)
    {
        return {QStringLiteral("install-until"), program + QStringLiteral("/tarnfetch"), package,
                QString::number(int(step)), file, QString::fromLatin1(how)};
    }

    const ProgramFiles V1 = Version("v1"), V2 = Version("v2");

private:
    int m_copies = 0;
};

// The hook belongs to Updater, not to one install, so it would stay active for later ones. The
// destructor clears it however the scope is left, which also matters because the test's lambda
// refers to local variables.
struct HookScope {
    explicit HookScope(std::function<void(Updater::InstallStep, const QString&)> hook)
    {
        Updater::SetInstallStepHookForTesting(std::move(hook));
    }
    ~HookScope() { Updater::SetInstallStepHookForTesting({}); }
};

TEST_F(UpdaterInterruptionTest, AtEveryPointTheOldOrTheNewProgramStartsWhole)
{
    using Step = Updater::InstallStep;
    const QString package = Package(Entries(V2));
    // Two untouched folders serve as the measure: after a run, the program folder must equal one
    // of them entirely.
    const auto old = Snapshot(Lay(QStringLiteral("old"), V1));
    const auto installed = Snapshot(Lay(QStringLiteral("new"), V2));
    struct Point {
        Step At;
        QString File;
    };
    // Three files at five steps each, plus the finished install, make 16 points. Each is tried as
    // a failure and as a kill, so 32 installs run.
    QList<Point> points;
    for (const char* file : {"libtarnfetch-web.so", "tarnfetch", "tarnfetch-app"})
        for (Step at : {Step::BeforeCopy, Step::DuringCopy, Step::AfterCopy, Step::AfterBackup, Step::AfterReplace})
            points.append({at, QString::fromLatin1(file)});
    points.append({Step::Installed, {}});

    int n = 0;
    for (const Point& p : points) {
        for (const bool killed : {false, true}) {
            SCOPED_TRACE(
                QStringLiteral("%1 at %2 %3").arg(killed ? "killed" : "failed").arg(int(p.At)).arg(p.File).toStdString());
            const QString program = Lay(QStringLiteral("program-%1").arg(++n), V1);
            Platform::Executable::SetPathForTesting(program + QStringLiteral("/tarnfetch"));
            // The two ways of stopping test different code. A thrown error lets Updater roll back
            // in this process, while a killed helper cannot clean up, so the launcher has to do it
            // at the next start.
            if (killed) {
                const ProcessRun run =
                    RunWithPipes(HelperBinary(), HelperArguments(program, PackageCopy(package), p.At, p.File, "kill"));
                // Death by a signal is reported as 128 plus its number, so SIGKILL, which is 9,
                // gives 137.
                EXPECT_EQ(run.ExitCode, 128 + SIGKILL) << run.Stderr.constData();
            } else {
                const HookScope hook([&](Step at, const QString& file) {
                    // Both the step and the file must match, so the install runs undisturbed up to
                    // the chosen point.
                    if (at == p.At && file == p.File) throw IoError(QStringLiteral("injected"));
                });
                EXPECT_THROW(Updater::Install(PackageCopy(package)), IoError);
            }
            // Only a finished install brings the new program; the start rolls back any other.
            const bool finished = killed && p.At == Step::Installed;
            const ProcessRun start =
                RunWithPipes(program + QStringLiteral("/tarnfetch"), {QStringLiteral("--startup")});
            // At the step Installed the two ways differ: a failure there is still rolled back to
            // v1, while a kill leaves v2 in place.
            EXPECT_EQ(start.Stdout.toStdString(), Started(finished ? "v2" : "v1")) << start.Stderr.constData();
            // The first instance's clean-up leaves the program's own files alone.
            Updater::CleanupOldFilesIn(program);
            // Also shows that no journal, backup or partial copy is left, since any extra entry
            // would make the snapshots differ.
            EXPECT_EQ(Snapshot(program), finished ? installed : old);
        }
    }
}

TEST_F(UpdaterInterruptionTest, AStartDuringAnInstallWaitsForItsEnd)
{
    const QString program = Lay(QStringLiteral("program"), V1);
    // Held with the module and the launcher new and the application old.
    Platform::ChildProcess install = Platform::Spawn(
        {HelperBinary(),
         HelperArguments(program, PackageCopy(Package(Entries(V2))), Updater::InstallStep::AfterReplace,
                         QStringLiteral("tarnfetch"), "hold"),
         {}, true});
    KillAtEnd endInstall(install);
    QByteArray said;
    // The helper reports ready once it holds the install at the chosen step. Starting the program
    // earlier could miss the half-finished state.
    ASSERT_TRUE(WaitForReady(install, said)) << said.constData();

    Platform::ChildProcess start =
        Platform::Spawn({program + QStringLiteral("/tarnfetch"), {QStringLiteral("--startup")}, {}, true});
    KillAtEnd endStart(start);
    // The start sleeps between its tries for the install's lock (or, not
    // waiting, runs what it finds).
    const QString syscall = QStringLiteral("/proc/%1/syscall").arg(start.Pid());
    QByteArray output;
    bool open = true;
    ASSERT_TRUE(WaitUntil([&] {
        QFile f(syscall);
        // The space after the number keeps longer numbers with the same beginning from matching.
        if (f.open(QIODevice::ReadOnly) && f.readAll().startsWith("230 ")) return true;
        // Ends the wait as well if the start prints something or closes its output, so one that
        // does not wait is caught by the final comparison and not by a timeout.
        open = start.ReadAvailable(output, 4096);
        return !open || !output.isEmpty();
    }));
    // Killing the holder ends its lock without a rollback. The waiting start can then go on, and
    // has to restore the old files before it runs the application.
    install.Kill();
    ASSERT_TRUE(install.WaitForExit(std::chrono::seconds(30)));
    // Reads until the output is closed. The poll sleeps until more arrives, for up to 30 seconds,
    // so the loop does not spin.
    while (open && start.ReadAvailable(output, 4096)) {
        pollfd p{start.OutputFd(), POLLIN, 0};
        ::poll(&p, 1, 30000);
    }
    // v1 throughout means that the new module and launcher were taken back before the application
    // ran.
    EXPECT_EQ(output.toStdString(), Started("v1"));
}

TEST_F(UpdaterTest, AFolderOfAnotherOwnerIsLeftToThePackageManager)
{
    QString program;
    // Root can give a folder of its own to another user. Anyone else cannot, so /usr/bin, which
    // belongs to root, takes that part.
    if (::getuid() == 0) {
        program = MakeProgramFolder();
        ASSERT_EQ(::chown(QFile::encodeName(program).constData(), 65534, 65534), 0);
    } else {
        program = QStringLiteral("/usr/bin");
        Platform::Executable::SetPathForTesting(QStringLiteral("/usr/bin/tarnfetch"));
    }
    const auto before = Snapshot(program);
    try {
        // The package itself is sound, so the owner of the folder is what makes the install stop,
        // with the message that points to the package manager.
        Updater::Install(Package({{QStringLiteral("tarnfetch"), "new", 0755}}));
        ADD_FAILURE() << "installed";
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("This copy of Tarnfetch is managed by the system; update it with the "
                                              "system's package manager."));
    }
    EXPECT_EQ(Snapshot(program), before);
}

} // namespace
} // namespace Tarnfetch::Testing
