// The video tools: fetched from a fake release the users' way, checked,
// extracted safely; the process primitives.

#include "core/media/MediaTestKit.h"

#include "core/engine/ChildProcess.h"
#include "core/engine/EngineContext.h"
#include "core/media/MediaToolUpkeep.h"
#include "core/media/MediaTools.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>

using namespace Tarnfetch::Core;
using namespace Tarnfetch::Testing;

namespace {

// lstat looks at a link itself and not at its target. The mask keeps the setuid, setgid and sticky
// bits too, so a comparison with 0700 also proves those are off. A missing file gives -1.
int ModeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

// Gives an empty string if nothing was thrown, so a check for expected text then fails as it
// should. Exceptions that are not an Error pass through and fail the test.
QString ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Error& e) {
        return e.Message();
    }
    return {};
}

class ToolFetchTest : public MediaToolsTest {};

TEST_F(ToolFetchTest, EnsureFetchesAllThreeCheckedAndPrivate)
{
    FakeRelease release;
    MediaTools::SetToolSources(release.Server.Base());
    // The home is fresh for each test, so nothing can be installed yet; this makes the later check
    // mean something.
    EXPECT_FALSE(MediaTools::Installed());
    // Labels and percentages are kept in the order they arrive, over all three tools, and sorted
    // out by label below.
    QList<std::pair<QString, int>> progress;
    MediaTools::EnsureAsync(Client, [&](const QString& label, int percent) { progress.append({label, percent}); }, {});
    ASSERT_TRUE(MediaTools::Installed());
    EXPECT_EQ(ReadWholeFile(MediaTools::YtDlpPath()), FakeRelease::YtDlpBytes());
    EXPECT_EQ(ReadWholeFile(MediaTools::FfmpegPath()), ReadWholeFile(QStringLiteral("/usr/bin/ffmpeg")));
    EXPECT_EQ(ReadWholeFile(MediaTools::FfprobePath()), ReadWholeFile(QStringLiteral("/usr/bin/ffprobe")));
    for (const QString& tool : {MediaTools::YtDlpPath(), MediaTools::FfmpegPath(), MediaTools::DenoPath()})
        EXPECT_EQ(ModeOf(tool), 0700) << tool.toStdString();
    EXPECT_EQ(ModeOf(AppPaths::ToolsDir()), 0700);
    // Only the programs stay: no archive, partial or extraction file.
    const QStringList left = QDir(AppPaths::ToolsDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    EXPECT_EQ(left, (QStringList{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
    // Progress per label ends at 100, once per whole percent.
    for (const char* label : {"yt-dlp", "FFmpeg", "Deno"}) {
        QList<int> seen;
        for (const auto& [l, p] : progress)
            if (l == label) seen.append(p);
        ASSERT_FALSE(seen.isEmpty()) << label;
        EXPECT_EQ(seen.last(), 100) << label;
        // Sorted and without equal neighbours together mean strictly rising: 0, 50, 100 passes,
        // while 50, 50 or 50, 40 does not.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());
    }
    // The tools folder's copy runs, with its own PATH first.
    auto p = MediaTools::Start({QStringLiteral("--version")});
    // The output is read to its end before waiting, so the child cannot block on a full pipe.
    const QByteArray out = p->ReadAllOutput();
    EXPECT_EQ(p->WaitForExit(), 0);
    EXPECT_FALSE(out.trimmed().isEmpty());
}

// How the server answers a resumed yt-dlp fetch, and what arrives.
struct ResumeCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* Name;
    int Answer;  // to a request with Range: 206, 200 or 416
    // How many requests of the whole fetch carry a Range header. It is 1 even for 416, where the
    // request that follows must ask for the whole file.
    qint64 RequestsWithRange;
};

class ToolResumeTest : public MediaToolsTest, public ::testing::WithParamInterface<ResumeCase> {};

// Leaves a partial file on disk, lets the server answer the resumed request in one of three ways,
// and expects the same complete file each time.
TEST_P(ToolResumeTest, PartialDownloadResumesOrStartsOver)
{
    const ResumeCase c = GetParam();
    FakeRelease release;
    const QByteArray body = FakeRelease::YtDlpBytes();
    // For a body of 1000 bytes the partial has 500, and the first request must say "bytes=500-".
    const qint64 have = body.size() / 2;
    release.Route(FakeRelease::YtDlpAsset(), [&](const RecordedRequest& r, FaultConnection& conn) {
        ServeOptions o;
        // Only a request with Range is refused. The next one, without it, falls through to
        // ServeBytes and gets the whole body.
        if (r.Header("Range") && c.Answer == 416) {
            conn.SendHead(416, "Range Not Satisfiable", {{"Content-Length", "0"}});
            return;
        }
        // With Ranges off the server ignores the header and sends the file from its start, so a
        // client that appended would end with one and a half files.
        o.Ranges = c.Answer == 206;
        ServeBytes(r, conn, body, o);
    });
    MediaTools::SetToolSources(release.Server.Base());
    // The partial is written before any fetch has run, so the folder may not exist yet.
    QDir().mkpath(AppPaths::ToolsDir());
    // An earlier fetch left half of the file; with 416 the partial is stale junk.
    QFile partial(MediaTools::YtDlpPath() + ".download");
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    // The junk has the size of a real partial but wrong bytes. If the 416 case kept any of it, the
    // comparison with body below would fail.
    partial.write(c.Answer == 416 ? QByteArray(have, 'x') : body.left(have));
    partial.close();

    const QString url = release.Server.Base() + FakeRelease::YtDlpAsset();
    // The last argument is the address of the checksum list, so the joined file is also verified
    // as a whole.
    MediaTools::FetchAsync(Client, url, MediaTools::YtDlpPath(), "yt-dlp", {}, {},
                           release.Server.Base() + FakeRelease::YtDlpDir + "SHA2-256SUMS");
    EXPECT_EQ(ReadWholeFile(MediaTools::YtDlpPath()), body);
    EXPECT_FALSE(QFile::exists(MediaTools::YtDlpPath() + ".download"));
    const auto requests = release.Server.RequestsTo(FakeRelease::YtDlpAsset());
    ASSERT_FALSE(requests.isEmpty());
    // Checked on the first request, as a client that ignored the partial would still end up with
    // the right file.
    EXPECT_EQ(requests.first().Header("Range").value_or(""), "bytes=" + QByteArray::number(have) + "-");
    qint64 ranged = 0;
    for (const auto& r : requests) ranged += r.Header("Range") ? 1 : 0;
    EXPECT_EQ(ranged, c.RequestsWithRange);
}

// The function replaces the default numbering, so a failure reads as Answers/ToolResumeTest with
// Appends206 and the like at the end.
INSTANTIATE_TEST_SUITE_P(Answers, ToolResumeTest,
                         ::testing::Values(ResumeCase{"Appends206", 206, 1}, ResumeCase{"Truncates200", 200, 1},
                                           ResumeCase{"Deletes416", 416, 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Runs its failures one after another on one host and one tools folder, so each part depends on
// the state that the part before it left.
TEST_F(ToolFetchTest, FailuresEndCleanly)
{
    FakeRelease release;
    MediaTools::SetToolSources(release.Server.Base());
    const QString checksums = release.Server.Base() + FakeRelease::YtDlpDir + "SHA2-256SUMS";
    const QString url = release.Server.Base() + FakeRelease::YtDlpAsset();
    QDir().mkpath(AppPaths::ToolsDir());

    // Six attempts against a server that keeps answering 503, then its error.
    int answered = 0;
    // Counts on the server's side, so repeats made inside FetchAsync are seen too. The fixture's
    // engine has short waits, which keeps the six attempts quick.
    release.Route(FakeRelease::YtDlpAsset(), [&](const RecordedRequest&, FaultConnection& c) {
        ++answered;
        c.SendHead(503, "Service Unavailable", {{"Content-Length", "0"}});
    });
    try {
        MediaTools::FetchAsync(Client, url, MediaTools::YtDlpPath(), "yt-dlp", {}, {}, checksums);
        // Reached only if FetchAsync returns normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (const HttpRequestError& e) {
        EXPECT_EQ(e.Status(), 503);
    }
    EXPECT_EQ(answered, 6);

    // A body that does not match its checksum never becomes a program.
    release.Put(FakeRelease::YtDlpAsset(), FakeRelease::YtDlpBytes());
    // Must follow Put, which publishes the true sum again. 64 letters have the length of a SHA-256
    // sum and are valid hex, so the line is well formed and only the comparison can fail.
    release.PutChecksum(FakeRelease::YtDlpAsset(), QByteArray(64, 'a'));
    const QString mismatch =
        ErrorOf([&] { MediaTools::FetchAsync(Client, url, MediaTools::YtDlpPath(), "yt-dlp", {}, {}, checksums); });
    EXPECT_TRUE(mismatch.contains("checksum")) << mismatch.toStdString();
    // Neither the program nor the partial may stay: a bad partial would be resumed by the next
    // fetch and spoil that one too.
    EXPECT_FALSE(QFile::exists(MediaTools::YtDlpPath()));
    EXPECT_FALSE(QFile::exists(MediaTools::YtDlpPath() + ".download"));

    // A cancelled fetch ends at once with the cancellation.
    std::stop_source stop;
    // Stopped before the fetch begins, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(MediaTools::FetchAsync(Client, url, MediaTools::YtDlpPath(), "yt-dlp", {}, stop.get_token(), checksums),
                 OperationCanceled);

    // Sources: https, or http only to this computer.
    EXPECT_THROW(MediaTools::SetToolSources("http://example.com"), ArgumentError);
    EXPECT_THROW(MediaTools::SetToolSources("ftp://127.0.0.1"), ArgumentError);
    EXPECT_NO_THROW(MediaTools::SetToolSources("https://example.com/"));
    // The slash at the end is dropped, because the asset paths begin with one.
    EXPECT_EQ(MediaTools::ToolSources(), "https://example.com");
}

// A release host that fails for good ends the first fetch at once: no retry
// pause (20 s here) is ever waited, and no request is repeated, except the
// one fetch more that a checksum mismatch deserves.
TEST_F(ToolFetchTest, AFailingReleaseHostFailsAtOnce)
{
    // Error is the start of the expected message, since the rest may vary. The two counts are
    // requests seen by the release host for the checksum list and for the yt-dlp program.
    struct Case {
        const char* Name;
        const char* Error;
        qsizetype ChecksumReads;
        qsizetype AssetFetches;
    };
    // The counts show the order of work: the list is read first, so a host that fails there sees 1
    // and 0. A mismatch repeats both, giving 2 and 2. The refused case never reaches the release
    // host, hence 0 and 0.
    const Case cases[] = {
        {"refused", "Could not connect", 0, 0},
        {"no checksum", "The release publishes no checksum for yt-dlp_linux.", 1, 0},
        {"wrong checksum", "yt-dlp_linux does not match its published checksum.", 2, 2},
        {"silent", "No data from the server (timeout).", 1, 0},
        {"garbage", "An error occurred while sending the request.", 1, 0},
    };
    const QByteArray sums = QByteArray(FakeRelease::YtDlpDir) + "SHA2-256SUMS";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString name = QString::fromLatin1(c.Name);
        FakeRelease release;
        FaultGate silent(release.Server, 0);
        EngineOptions options;
        // One single pause of this length would break the 20,000 ms limit below, so the limit
        // proves that none was waited.
        options.Timeouts.RetryDelayUnit = std::chrono::seconds(20);
        // A host that never answers is given up after the read time-out.
        if (name == "silent") options.Timeouts.Read = std::chrono::milliseconds(500);
        // Each case has its own engine, because the fixture's Client is built with short waits
        // that would hide a retry.
        const auto engine = EngineContext::Make(std::move(options));
        QString base = release.Server.Base();
        if (name == "refused") {
            // A port that nothing listens on.
            FaultHttpServer gone;
            // The server ends with this block while base keeps its address, so the connection is
            // refused.
            base = gone.Base();
        } else if (name == "no checksum") {
            release.Route(sums, [](const RecordedRequest& r, FaultConnection& conn) {
                // Lists a sum for a similar name only. Taking it for yt-dlp_linux would lead to an
                // asset request, and the count of 0 would fail.
                ServeBytes(r, conn, QByteArray(64, 'a') + "  yt-dlp_linux.zip\n", {});
            });
        } else if (name == "wrong checksum") {
            release.PutChecksum(FakeRelease::YtDlpAsset(), QByteArray(64, 'a'));
        } else if (name == "silent") {
            release.Route(sums, [&](const RecordedRequest&, FaultConnection& conn) {
                conn.CloseAfter();
                conn.Hold(silent);
            });
        } else {
            release.Route(sums, [](const RecordedRequest&, FaultConnection& conn) {
                // The answer has no HTTP status line, so it fails in parsing and not by its
                // status.
                conn.Send("garbage, not HTTP\r\n\r\n");
                conn.CloseAfter();
            });
        }
        MediaTools::SetToolSources(base);
        QElapsedTimer clock;
        clock.start();
        const QString error = ErrorOf([&] { MediaTools::EnsureAsync(engine->Client, {}, {}); });
        const qint64 ms = clock.elapsed();
        // Opened only after the error and the time are taken, so the held answer cannot be what
        // ended the fetch.
        silent.Open();
        EXPECT_TRUE(error.startsWith(QString::fromLatin1(c.Error))) << error.toStdString();
        EXPECT_LT(ms, 20'000);
        EXPECT_EQ(release.Server.RequestsTo(sums).size(), c.ChecksumReads);
        EXPECT_EQ(release.Server.RequestsTo(FakeRelease::YtDlpAsset()).size(), c.AssetFetches);
        EXPECT_FALSE(QFile::exists(MediaTools::YtDlpPath()));
        // Puts the measured time into the test report, so a case that creeps towards the limit
        // shows.
        RecordProperty(std::string(c.Name) + "_ms", int(ms));
    }
}

// Archive members that must not land anywhere but where they belong.
TEST_F(ToolFetchTest, ArchivesYieldOnlyRegularFilesByName)
{
    FakeRelease release;
    const QString outside = Env.Root() + "/outside";
    // Put also publishes the matching sum, so the archive passes the check and it is the
    // extraction that is tested.
    release.Put(FakeRelease::FfmpegAsset(),
                MakeArchive({{"build/bin/ffmpeg", "", "/bin/sh"},            // a link: skipped
                             {"../../../outside/ffprobe", "probe", {}},       // climbs: only its name counts
                             {"build/bin/FFMPEG.txt", "not it", {}}},
                            false));
    MediaTools::SetToolSources(release.Server.Base());
    // The only member with the right name is a link, so ffmpeg counts as missing and the message
    // has to name it.
    EXPECT_TRUE(ErrorOf([&] { MediaTools::EnsureAsync(Client, {}, {}); }).contains("ffmpeg"));
    EXPECT_FALSE(QFile::exists(outside + "/ffprobe"));
    // The climbing member is still used, but under its bare name in the tools folder.
    EXPECT_EQ(ReadWholeFile(MediaTools::FfprobePath()), "probe");
    EXPECT_FALSE(QFile::exists(MediaTools::FfmpegPath()));
    // A lone ffprobe is not enough to count as installed.
    EXPECT_FALSE(MediaTools::Installed());
}

TEST_F(ToolFetchTest, EnsureFailsWhenThePackageLacksFfmpegButNotFfprobe)
{
    FakeRelease release;
    // Has a bin folder but no program in it, so the fetch succeeds and the extraction finds
    // nothing.
    release.Put(FakeRelease::FfmpegAsset(), MakeArchive({{"x/bin/LICENSE", "GPL", {}}}, false));
    MediaTools::SetToolSources(release.Server.Base());
    EXPECT_TRUE(ErrorOf([&] { MediaTools::EnsureAsync(Client, {}, {}); }).contains("ffmpeg"));

    release.Put(FakeRelease::FfmpegAsset(),
                MakeArchive({{"x/bin/ffmpeg", ReadWholeFile("/usr/bin/ffmpeg"), {}}}, false));
    // Runs in the folder that the failed attempt left, so it also shows that a failure does not
    // stand in the way of the next try. ffprobe is optional here.
    MediaTools::EnsureAsync(Client, {}, {});
    EXPECT_TRUE(MediaTools::Installed());
    EXPECT_FALSE(QFile::exists(MediaTools::FfprobePath()));
    EXPECT_FALSE(QFile::exists(AppPaths::ToolsDir() + "/FFmpeg.tar.xz"));
}

TEST(ToolChecksums, ExactAssetNameOnly)
{
    const QByteArray sum(64, 'b');
    // Covers both forms that sha256sum writes, two spaces for text mode and a space with a star
    // for binary mode. The similar name comes first, so a loose match would return the 'a' sum.
    const QByteArray text = QByteArray(64, 'a') + "  yt-dlp_linux.zip\n" + sum + " *yt-dlp_linux\n";
    EXPECT_EQ(MediaTools::ChecksumFor(text, "yt-dlp_linux", false), sum);
    // "yt-dlp" is the start of both listed names and must match neither.
    EXPECT_EQ(MediaTools::ChecksumFor(text, "yt-dlp", false), std::nullopt);
    // The last argument allows a sum that stands alone without a name. Without it the same text
    // gives nothing, and text that is no sum, like "xyz", is refused even with it.
    EXPECT_EQ(MediaTools::ChecksumFor(sum + "\n", "deno.zip", true), sum);
    EXPECT_EQ(MediaTools::ChecksumFor(sum + "\n", "deno.zip", false), std::nullopt);
    EXPECT_EQ(MediaTools::ChecksumFor("xyz  deno.zip\n", "deno.zip", true), std::nullopt);
}

// A yt-dlp in the tools folder that runs body for every command line.
void StandInYtDlp(const QByteArray& body)
{
    QFile::remove(MediaTools::YtDlpPath());
    QFile script(MediaTools::YtDlpPath());
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n" + body);
    // Linux refuses to run a file that is still open for writing, so it is closed before anyone
    // starts it.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
}

// A failed check must leave no stamp, or the next try would wait a whole day. The cases are run
// with shell scripts in place of yt-dlp, each called once too early and once when due.
TEST_F(ToolFetchTest, OnlyASelfUpdateThatSucceedsIsStamped)
{
    FakeRelease release;
    release.Install(Client);
    // Ends the hanging script after 300 ms in place of its 600 s; TearDown restores the limit.
    MediaTools::UpdateLimitMs = 300;
    const DateTime now = DateTime::UtcNow();
    struct Case {
        const char* Name;
        QByteArray Body;
        bool Stamped;
    };
    const Case cases[] = {
        {"updated", "exit 0\n", true},
        {"failed", "echo 'ERROR: Unable to write to the program file' >&2\nexit 1\n", false},
        {"hung and killed", "exec sleep 600\n", false},
    };
    for (const Case& c : cases) {
        StandInYtDlp(c.Body);
        // One day minus 60 minutes makes the last check 23 hours old. The hour to spare keeps a
        // slow run from crossing the limit. The second stamp is now, so FFmpeg and Deno stay out
        // of it.
        ToolStamps known{DateTime{now.Ticks - TicksPerDay + 60 * TicksPerMinute, DateTimeKind::Utc}, now};
        ToolUpdate done = MediaTools::UpdateIfDueAsync(Client, known, {});
        EXPECT_FALSE(done.Stamped.YtDlpCheckedUtc.has_value() || done.YtDlpFailed) << c.Name << ": 23 hours is not due";

        // Exactly one day before now, the smallest age that counts as due.
        known.YtDlpCheckedUtc = DateTime{now.Ticks - TicksPerDay, DateTimeKind::Utc};
        done = MediaTools::UpdateIfDueAsync(Client, known, {});
        EXPECT_EQ(done.Stamped.YtDlpCheckedUtc.has_value(), c.Stamped) << c.Name;
        // A script that exits with 1 and one that was killed are reported alike: failed and not
        // stamped.
        EXPECT_EQ(done.YtDlpFailed, !c.Stamped) << c.Name;
        EXPECT_FALSE(done.Stamped.ToolsLastUpdatedUtc.has_value());
    }

    // FFmpeg and Deno: an unset stamp fetches both again and stamps.
    const qsizetype before = release.Server.RequestsTo(FakeRelease::DenoAsset()).size();
    // The yt-dlp stamp is now, so the hanging script left by the last case is not started.
    const ToolUpdate done = MediaTools::UpdateIfDueAsync(Client, ToolStamps{now, std::nullopt}, {});
    EXPECT_TRUE(done.Stamped.ToolsLastUpdatedUtc.has_value());
    EXPECT_EQ(release.Server.RequestsTo(FakeRelease::DenoAsset()).size(), before + 1);
}

// The upkeep keeps what it set, so old settings do not run a check again;
// the stamps reach the settings only through the applier on the UI thread.
TEST_F(ToolFetchTest, UpkeepRemembersItsStampsAndPostsThem)
{
    FakeRelease release;
    release.Install(Client);
    StandInYtDlp("exit 0\n");

    // The upkeep gets its clock from the caller, here the real time.
    MediaToolUpkeep upkeep(Client, [] { return DateTime::UtcNow(); });
    QList<ToolStamps> applied;
    Qt::HANDLE applyThread = nullptr;
    // yt-dlp was checked two days ago and is due; the other tools are stamped now and are not. So
    // exactly one set of stamps is expected.
    const ToolStamps old{DateTime{DateTime::UtcNow().Ticks - 2 * TicksPerDay, DateTimeKind::Utc}, DateTime::UtcNow()};
    upkeep.Attach(old, [&](const ToolStamps& s) {
        applied.append(s);
        applyThread = QThread::currentThreadId();
    });
    upkeep.Start(false);
    ASSERT_TRUE(upkeep.WaitIdle(EventBound));
    // The applier is posted to this thread, so it runs only while events are processed here.
    // WaitIdle alone would leave applied empty.
    ASSERT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents();
        return applied.size() == 1;
    }));
    EXPECT_EQ(applyThread, QThread::currentThreadId());
    EXPECT_TRUE(applied[0].YtDlpCheckedUtc.has_value());
    // The same old settings again: nothing is due.
    upkeep.Attach(old, {});
    // The stamps attached are two days old again. Without the memory of the check above, this
    // would start another.
    upkeep.Start(false);
    EXPECT_FALSE(upkeep.Running());
}

TEST(ToolErrors, LastErrorLine)
{
    struct Case {
        const char* Text;
        // No value means that there is no error line, which differs from an empty string, the
        // result for a bare "ERROR:".
        std::optional<QString> Expected;
    };
    // The last matching line wins, with spaces around it and its text removed. The prefix needs
    // capitals and the colon. The request to report is cut whether it starts with "please" or
    // "Please": after a semicolon that goes too, while the full stop of "Unsupported URL." stays.
    const Case cases[] = {
        {"", std::nullopt},
        {"ERROR: a\nWARNING: b\n", QStringLiteral("a")},
        {"ERROR: first\n  ERROR:  second  \n", QStringLiteral("second")},
        {"ERROR:", QStringLiteral("")},
        {"error: lower case\n", std::nullopt},
        {"ERROR", std::nullopt},
        // yt-dlp's request to report the issue is no part of the error.
        {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found; please report this issue on  "
         "https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue template. Confirm you are on "
         "the latest version using  yt-dlp -U",
         QStringLiteral("[generic] Unable to download webpage: HTTP Error 404: Not Found")},
        {"ERROR: Unsupported URL. Please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling "
         "out the appropriate issue template. Confirm you are on the latest version using  yt-dlp -U",
         QStringLiteral("Unsupported URL.")},
    };
    for (const Case& c : cases) EXPECT_EQ(MediaTools::LastError(c.Text), c.Expected) << c.Text;
}

TEST(ToolErrors, AFailedRunSaysWhy)
{
    struct Case {
        const char* Text;
        int Code;
        QString Expected;
    };
    // A code of 128 plus a signal number, 137 for SIGKILL or 143 for SIGTERM, means that the
    // process was killed. A warning is no cause, so the second case falls back to the code. With
    // two errors the first is taken, where LastError takes the last.
    const Case cases[] = {
        // The first error is the cause; what follows comes of it.
        {"ERROR: unable to open for writing: [Errno 36] File name too long: 'x.part'\n"
         "ERROR: The downloaded file is empty\n",
         1, "unable to open for writing: [Errno 36] File name too long: 'x.part'"},
        {"WARNING: slow\n", 128 + SIGKILL, "yt-dlp was stopped."},
        {"", 128 + SIGTERM, "yt-dlp was stopped."},
        {"", 2, "yt-dlp stopped with code 2."},
    };
    for (const Case& c : cases) EXPECT_EQ(MediaTools::ToolFailure(c.Text, c.Code).Message(), c.Expected) << c.Text;
}

TEST_F(MediaToolsTest, RequestArgumentsInOrder)
{
    const QString cookies = Env.Root() + "/c.txt";
    // An empty file will do, as only its existence decides whether --cookies is added.
    QFile f(cookies);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    struct Case {
        Text File, Agent, Referer, Browser;
        QStringList Expected;
    };
    // An existing cookie file wins over the browser, and an empty referer adds nothing. In the
    // second case the missing file adds no --cookies, and "Chrome" adds nothing either. The lists
    // are compared whole, so the order counts.
    const Case cases[] = {
        {cookies, "UA", "", "chrome", {"--cookies", cookies, "--user-agent", "UA"}},
        {Env.Root() + "/missing.txt", {}, "http://r/", "Chrome", {"--referer", "http://r/"}},
        {{}, {}, {}, "firefox", {"--cookies-from-browser", "firefox"}},
        {{}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        QStringList args;
        MediaTools::AddRequestArgs(args, c.File, c.Agent, c.Referer, c.Browser);
        EXPECT_EQ(args, c.Expected);
    }
}

TEST_F(MediaToolsTest, CookieFilesArePrivate)
{
    // Text of blanks only counts as no cookies: there is no path and no file.
    EXPECT_EQ(MediaTools::WriteCookieFile("id1", QStringLiteral("  \n ")), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(AppPaths::CookiesDir() + "/id1.txt"));
    const auto plain = MediaTools::WriteCookieFile("id1", QStringLiteral(".x.org\tTRUE\t/\tFALSE\t0\ta\t1\n"));
    ASSERT_TRUE(plain);
    // The header line is put in front when the text lacks it. The second file below already has it
    // and is written unchanged.
    EXPECT_EQ(ReadWholeFile(*plain), "# Netscape HTTP Cookie File\n.x.org\tTRUE\t/\tFALSE\t0\ta\t1\n");
    EXPECT_EQ(ModeOf(*plain), 0600);
    EXPECT_EQ(ModeOf(AppPaths::CookiesDir()), 0700);
    const auto kept = MediaTools::WriteCookieFile("id2", QStringLiteral("# Netscape HTTP Cookie File\nx"));
    EXPECT_EQ(ReadWholeFile(*kept), "# Netscape HTTP Cookie File\nx");
    // The id becomes the file's name, so one with a path in it is refused before it can leave the
    // cookies folder.
    EXPECT_THROW(MediaTools::WriteCookieFile("../x", QStringLiteral("x")), ArgumentError);
    // The list names the files to keep. The one for id1 is not in it and goes.
    MediaTools::DeleteOrphanCookieFiles({*kept});
    EXPECT_FALSE(QFileInfo::exists(*plain));
    EXPECT_TRUE(QFileInfo::exists(*kept));
}

TEST_F(ToolFetchTest, FfmpegFailuresAndCancellation)
{
    FakeRelease release;
    // Puts the system's real ffmpeg into the tools folder, so the messages and the cancellation
    // below come from the real program.
    release.Install(Client);
    const QString missing = Env.Root() + "/none.mp4";
    // The null output writes no file, so the missing input is the only thing that can fail. The
    // message must name it, or a user could not tell which file was meant.
    const QString message = ErrorOf([&] { MediaTools::RunFfmpegAsync({"-nostdin", "-i", missing, "-f", "null", "-"}, {}); });
    EXPECT_TRUE(message.startsWith("FFmpeg: ")) << message.toStdString();
    EXPECT_TRUE(message.contains("none.mp4"));

    // A join that would run for minutes, stopped from another thread.
    std::stop_source stop;
    // The 200 ms let ffmpeg start first, so the stop meets a running process. The thread joins
    // itself at the end of the test, and stop is declared before it and so outlives it.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    EXPECT_THROW(MediaTools::RunFfmpegAsync({"-nostdin", "-f", "lavfi", "-i", "testsrc=duration=600", "-f", "null", "-"},
                                            stop.get_token()),
                 OperationCanceled);
}

TEST(ChildProcesses, GroupKilledAndSignalDeathCoded)
{
    // The shell's own child dies with it: the group is killed as a whole.
    auto p = ChildProcess::Start("/bin/sh", {"-c", "sleep 600 & echo $!; wait"}, "/");
    // The shell prints the process id of its background sleep. Once this line has arrived the
    // sleep exists, so Kill cannot come too early.
    QByteArray line;
    ASSERT_TRUE(p->ReadLine(line));
    const pid_t grandchild = pid_t(line.toLongLong());
    p->Kill();
    // 128 + 9 = 137, the same coding that ToolFailure reads as stopped.
    EXPECT_EQ(p->WaitForExit(), 128 + SIGKILL);
    // Reaped by init soon; until then a zombie, which kill(0) still finds, so look at its state.
    bool gone = false;
    // Waits for at most 200 times 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && !gone; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(grandchild));
        // In /proc the state letter follows the command name in brackets, so ") Z " is a zombie.
        // If the file cannot be opened, the process is gone altogether.
        gone = !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);

    auto q = ChildProcess::Start("/bin/sh", {"-c", "echo out; echo err >&2; read x; exit 3"}, "/");
    // The error stream is drained from the start, so a child that writes much to it cannot block
    // while this thread reads the output.
    q->DrainErrorInBackground();
    EXPECT_EQ(q->ReadAllOutput(), "out\n");
    EXPECT_EQ(q->WaitForExit(), 3);  // stdin is the null device: read ends at once
    EXPECT_EQ(q->ErrorText(), "err\n");
    // A program that cannot be started throws at Start itself and does not turn up later as an
    // exit code.
    EXPECT_THROW(ChildProcess::Start("/nonexistent/tool", {}, "/"), IoError);
}

} // namespace
