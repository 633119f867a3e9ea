// The queue and its workers, with a scripted engine in place of HTTP.

#include "ManagerTestKit.h"

#include "core/engine/storage/TemporaryStorage.h"
#include "core/model/Errors.h"
#include "core/model/FileNames.h"
#include "core/model/L.h"

#include <QFileInfo>
#include <gtest/gtest.h>

#include <cerrno>

namespace Tarnfetch::Testing {
namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

Segment Seg(qint64 start, qint64 end, qint64 done)
{
    Segment s;
    s.Start = start;
    s.End = end;
    s.Done = done;
    return s;
}

class DownloadQueueConcurrency : public ManagerTest {
protected:
    QList<DownloadItemPtr> AddPaused(int n)
    {
        QList<DownloadItemPtr> items;
        for (int i = 0; i < n; ++i) items.append(Add(S("https://example.org/f%1.bin").arg(i), false));
        return items;
    }
    // Lets the one running download succeed, count times: the order they ran in.
    QList<DownloadItemPtr> FinishInTurn(int count)
    {
        QList<DownloadItemPtr> order;
        for (int i = 0; i < count; ++i) {
            const auto& items = Manager->Items();
            const auto running = std::find_if(items.begin(), items.end(), [](auto& x) { return x->Running.load(); });
            if (running == items.end()) {
                ADD_FAILURE() << "nothing runs after " << i << " ended";
                break;
            }
            const DownloadItemPtr item = *running;
            order.append(item);
            Engine.Succeed(item);
            if (!Ends(item)) {
                ADD_FAILURE() << "a run did not end";
                break;
            }
        }
        return order;
    }
    int RunningCount() const
    {
        int n = 0;
        for (const auto& i : Manager->Items()) n += i->Running.load() ? 1 : 0;
        return n;
    }
};

TEST_F(DownloadQueueConcurrency, MaxActiveBoundsTheRunsAndAnEndStartsExactlyOneMore)
{
    Settings.MaxActive = 3;
    auto& m = Make();
    const auto items = AddPaused(5);
    m.StartAll();
    EXPECT_EQ(RunningCount(), 3);
    ASSERT_TRUE(WaitUntil([&] { return Engine.Started() == 3; }));
    EXPECT_EQ(items[0]->Status(), DownloadStatus::Connecting);
    EXPECT_EQ(items[3]->Status(), DownloadStatus::Queued);
    m.Schedule();
    EXPECT_EQ(RunningCount(), 3);

    Engine.Succeed(items[1]);
    ASSERT_TRUE(Ends(items[1]));
    EXPECT_EQ(items[1]->Status(), DownloadStatus::Completed);
    EXPECT_EQ(RunningCount(), 3);
    EXPECT_TRUE(items[3]->Running.load());
    EXPECT_FALSE(items[4]->Running.load());
}

TEST_F(DownloadQueueConcurrency, PriorityFirstThenOldestThenListOrder)
{
    Settings.MaxActive = 1;
    auto& m = Make();
    const auto a = Add(S("https://example.org/a"), false);
    const auto b = Add(S("https://example.org/b"), false);  // same instant as a
    Clock.Utc.Ticks += TicksPerSecond;
    const auto c = Add(S("https://example.org/c"), false);
    Clock.Utc.Ticks -= 10 * TicksPerSecond;
    const auto d = Add(S("https://example.org/d"), false);  // oldest
    m.SetQueuePriority(c, true);
    EXPECT_EQ(m.QueuedItems().size(), 0);
    for (const auto& i : {a, b, c, d}) i->SetStatus(DownloadStatus::Queued);
    EXPECT_EQ(m.QueuedItems(), (QList<DownloadItemPtr>{c, d, a, b}));

    m.Schedule();
    EXPECT_EQ(FinishInTurn(4), (QList<DownloadItemPtr>{c, d, a, b}));
}

// Items that join the queue after its last whole pass (added, or queued again
// by their own run's end) take their place in the same order.
TEST_F(DownloadQueueConcurrency, AnEndStartsTheNextInQueueOrderWhereverItJoined)
{
    Settings.MaxActive = 1;
    auto& m = Make();
    const auto a = Add(S("https://example.org/a"));
    ASSERT_TRUE(a->Running.load());
    const auto b = Add(S("https://example.org/b"));  // same instant as a
    Clock.Utc.Ticks -= 10 * TicksPerSecond;
    const auto c = Add(S("https://example.org/c"));  // oldest
    Clock.Utc.Ticks += 10 * TicksPerSecond;
    const auto d = Add(S("https://example.org/d"));  // same instant as a
    m.Pause(a);
    m.Start(a);  // before its run has ended: queued again by that end
    ASSERT_TRUE(Ends(a));
    EXPECT_EQ(a->Status(), DownloadStatus::Queued);

    EXPECT_EQ(FinishInTurn(4), (QList<DownloadItemPtr>{c, a, b, d}));
}

TEST_F(DownloadQueueConcurrency, PauseStartAndStartAll)
{
    auto& m = Make();
    int completed = 0;
    QObject::connect(&m, &DownloadManager::ItemCompleted, [&] { ++completed; });
    const auto item = Add(S("https://example.org/a.bin"));
    ASSERT_TRUE(item->Running.load());
    m.Pause(item);
    ASSERT_TRUE(Ends(item));
    EXPECT_EQ(item->Status(), DownloadStatus::Paused);
    EXPECT_FALSE(item->Record.Error.has_value());
    EXPECT_EQ(completed, 0);

    // A start right after a pause is not lost: the download runs again.
    m.Start(item);
    ASSERT_TRUE(WaitUntil([&] { return Engine.Started() == 2; }));
    m.Pause(item);
    m.Start(item);
    ASSERT_TRUE(WaitUntil([&] { return Engine.Started() == 3; }));
    EXPECT_TRUE(item->Running.load());
    EXPECT_EQ(item->Status(), DownloadStatus::Connecting);

    // Pausing an error does nothing; StartAll queues it again and clears the error.
    Engine.Fail(item, IoError(S("broken")));
    ASSERT_TRUE(WaitUntil([&] { return item->Status() == DownloadStatus::Error; }));
    m.Pause(item);
    EXPECT_EQ(item->Status(), DownloadStatus::Error);
    Settings.MaxActive = 0;  // hold the queue so the state can be seen
    m.StartAll();
    EXPECT_EQ(item->Status(), DownloadStatus::Queued);
    EXPECT_FALSE(item->Record.Error.has_value());
    m.PauseAll();
    EXPECT_EQ(item->Status(), DownloadStatus::Paused);
}

TEST_F(DownloadQueueConcurrency, SuccessReleasesTheNameDropsCookiesAndRaisesCompleted)
{
    auto& m = Make();
    int completed = 0;
    QObject::connect(&m, &DownloadManager::ItemCompleted, [&] { ++completed; });
    LinkRequest request;
    request.Url = S("https://example.org/get");
    request.FileName = S("paper.pdf");
    request.Cookies = S("sid=1");
    const auto item = BlockOn(m.AddAsync(request));
    ASSERT_TRUE(FileNames::IsReserved(Downloads, S("paper.pdf")));
    const QString cookieFile = Env.MakeDir(S("c")) + S("/cookies.txt");
    QFile(cookieFile).open(QIODevice::WriteOnly);
    {
        // The run has started and copies the record under the item's lock.
        std::lock_guard lock(item->Lock);
        item->Record.CookieFile = cookieFile;
    }

    Engine.Succeed(item);
    ASSERT_TRUE(Ends(item));
    EXPECT_EQ(item->Status(), DownloadStatus::Completed);
    EXPECT_EQ(item->Record.CompletedUtc, Clock.Utc);
    EXPECT_FALSE(FileNames::IsReserved(Downloads, S("paper.pdf")));
    EXPECT_FALSE(item->Record.Cookies.has_value());
    EXPECT_FALSE(item->Record.CookieFile.has_value());
    EXPECT_FALSE(QFileInfo::exists(cookieFile));
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(Saved().value(0).Status, DownloadStatus::Completed);
}

TEST_F(DownloadQueueConcurrency, RateLimitPausesWithANoticeALogLineAndOneEvent)
{
    auto& m = Make();
    int limited = 0;
    QObject::connect(&m, &DownloadManager::RateLimitExceeded, [&] { ++limited; });
    for (std::optional<qint32> delay : {std::optional<qint32>(30), std::optional<qint32>()}) {
        const auto item = Add(S("https://example.org/x"));
        Engine.Fail(item, HttpRateLimitException(S("429"), delay));
        ASSERT_TRUE(Ends(item));
        EXPECT_EQ(item->Status(), DownloadStatus::Paused);
        const QString expected = delay ? L::F(S("Server rate limit (HTTP 429). Retry after {0}s."), 30)
                                       : L::T(S("Server rate limit (HTTP 429)."));
        EXPECT_EQ(item->Record.Error, expected);
        ASSERT_TRUE(item->Record.ErrorLog.has_value());
        ASSERT_EQ(item->Record.ErrorLog->size(), 1);
        EXPECT_TRUE(item->Record.ErrorLog->at(0).endsWith(S(" UTC  [HTTP]  ") + expected));
    }
    EXPECT_EQ(limited, 2);
}

TEST_F(DownloadQueueConcurrency, FailuresBecomeErrorTexts)
{
    Make();
    struct Case {
        std::function<void()> Throw;
        QString Expected;
    };
    const Case cases[] = {
        {[] { throw OperationCanceled(); }, L::T(S("The server timed out."))},
        {[] { throw Error(S("ERROR: cannot parse data from the page")); },
         L::T(S("Please open the Facebook video in your browser to view first, then download."))},
        {[] { throw IoError(S("No space left on device"), ENOSPC); }, L::T(S("The disk is full."))},
        {[] { throw HttpRequestError(S("HTTP 404"), 404); }, S("HTTP 404")},
        {[] { throw HttpRequestError(S("request failed"), std::nullopt,
                                     std::make_exception_ptr(Error(S("Connection refused")))); },
         L::F(S("Cannot reach the server: {0}"), S("Connection refused"))},
    };
    for (const Case& c : cases) {
        const auto item = Add(S("https://example.org/x"));
        auto thrower = c.Throw;
        Engine.Finish(item, [thrower](WorkerRun&) { thrower(); });
        ASSERT_TRUE(Ends(item));
        EXPECT_EQ(item->Status(), DownloadStatus::Error);
        EXPECT_EQ(item->Record.Error, c.Expected);
        ASSERT_EQ(item->Record.ErrorLog.value_or(QList<QString>{}).size(), 1);
        EXPECT_TRUE(item->Record.ErrorLog->at(0).contains(S("[HTTP]")));
    }
}

TEST_F(DownloadQueueConcurrency, FailureWhileMovingFilesIsLoggedUnderFiles)
{
    Settings.DirectWrite = false;
    Settings.TemporaryFolder = S("relative/tmp");
    Make();
    const auto item = Add(S("https://example.org/x"));
    ASSERT_TRUE(Ends(item));
    EXPECT_EQ(Engine.Started(), 0);
    EXPECT_EQ(item->Status(), DownloadStatus::Error);
    EXPECT_EQ(item->Record.Error, L::T(S("Invalid temporary download folder.")));
    EXPECT_TRUE(item->Record.ErrorLog.value_or(QList<QString>{}).value(0).contains(S("[") + L::T(S("Files")) + S("]")));
}

TEST_F(DownloadQueueConcurrency, RunsReadTheSettingsOfTheirLaunch)
{
    Settings.Connections = 5;
    Settings.SmartConnections = false;
    auto& m = Make();
    const auto item = Add(S("https://example.org/x"));
    ASSERT_TRUE(WaitUntil([&] { return Engine.Started() == 1; }));
    Settings.Connections = 9;
    Settings.TemporaryFolder = S("/elsewhere");
    const auto seen = Engine.Seen();
    EXPECT_EQ(seen.at(0)->Connections, 5);
    EXPECT_TRUE(seen.at(0)->TemporaryFolder->isEmpty());
    EXPECT_EQ(item->Record.Connections, 5);
    m.Pause(item);
}

TEST_F(DownloadQueueConcurrency, TheRunsSaveRequestWritesTheListOrFailsTheRun)
{
    auto& m = Make();
    const auto item = Add(S("https://example.org/x"));
    Engine.Finish(item, [](WorkerRun& run) {
        run.Item->Downloaded.store(777);
        run.SaveList();
        throw IoError(S("stop here"));
    });
    ASSERT_TRUE(Ends(item));
    EXPECT_EQ(Saved().value(0).Downloaded, 777);

    // A list that cannot be written fails the run that asked.
    const QStringList files{AppPaths::DownloadsFile(), ListJournal::PathFor(AppPaths::DownloadsFile())};
    for (const QString& file : files) {
        QFile::remove(file);
        ASSERT_TRUE(QDir().mkpath(file));  // a folder where the file should be
    }
    m.Start(item);
    Engine.Finish(item, [](WorkerRun& run) { run.SaveList(); });
    ASSERT_TRUE(Ends(item));
    EXPECT_EQ(item->Status(), DownloadStatus::Error);
    EXPECT_FALSE(item->Record.Error.value_or(QString()).isEmpty());
    for (const QString& file : files) QDir(file).removeRecursively();
}

TEST_F(DownloadQueueConcurrency, PartialDataMovedToTheWorkspaceIsSavedBeforeTheRunGoesOn)
{
    const QString temporary = Env.MakeDir(S("tmp"));
    auto& m = Make();
    const auto item = Add(S("https://example.org/a"), false, S("a.bin"));
    {
        QFile part(Downloads + S("/a.bin.zevpart"));
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write("partial");
    }
    Settings.DirectWrite = false;
    Settings.TemporaryFolder = temporary;
    m.Start(item);
    // By the time the run itself starts, the list on disk names the workspace.
    std::optional<DownloadRecord> onDisk;
    const QString listPath = AppPaths::DownloadsFile();
    Engine.Finish(item, [&onDisk, listPath](WorkerRun&) {
        onDisk = ListJournal::Read(listPath).value_or(QList<DownloadRecord>{}).value(0);
    });
    ASSERT_TRUE(Ends(item));
    const QString workspace = temporary + S("/Tarnfetch/") + *item->Record.Id;
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->WorkingFolder, workspace);
    EXPECT_EQ(Sha256OfFile(workspace + S("/a.bin.zevpart")), Sha256Of("partial"));
    EXPECT_FALSE(QFileInfo::exists(Downloads + S("/a.bin.zevpart")));
}

TEST_F(DownloadQueueConcurrency, RemovalBoundsTheWaitForAStubbornWorkerAndIgnoresItsEnd)
{
    auto& m = Make();
    const auto item = Add(S("https://example.org/x"), false, S("stuck.bin"));
    Engine.IgnoreCancellation(item);
    m.Start(item);
    ASSERT_TRUE(WaitUntil([&] { return Engine.Started() == 1; }));
    const auto worker = item->Worker;
    const auto started = std::chrono::steady_clock::now();
    BlockOn(m.RemoveAsync(item, false, false));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_TRUE(m.Items().isEmpty());
    EXPECT_TRUE(item->Running.load());
    EXPECT_FALSE(FileNames::IsReserved(Downloads, S("stuck.bin")));

    Engine.Unblock();
    ASSERT_TRUE(WaitUntil([&] { return worker->IsFinished(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(m.Items().isEmpty());
    EXPECT_EQ(Saved().size(), 0);
}

TEST_F(DownloadQueueConcurrency, RemovalDeletesPartFilesAndOnlyAskedForFinishedFiles)
{
    auto& m = Make();
    const auto paused = Add(S("https://example.org/a"), false, S("a.bin"));
    const auto done = Add(S("https://example.org/b"), false, S("b.bin"));
    const auto gone = Add(S("https://example.org/c"), false, S("c.bin"));
    done->SetStatus(DownloadStatus::Completed);
    gone->SetStatus(DownloadStatus::Completed);
    for (const char* name : {"a.bin.zevpart", "a.bin", "b.bin", "c.bin"}) {
        QFile f(Downloads + S("/") + S(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    BlockOn(m.RemoveAsync(paused, false, false));
    BlockOn(m.RemoveAsync(done, false, false));
    BlockOn(m.RemoveAsync(gone, true, true));
    EXPECT_FALSE(QFileInfo::exists(Downloads + S("/a.bin.zevpart")));
    EXPECT_TRUE(QFileInfo::exists(Downloads + S("/a.bin")));  // not this download's finished file
    EXPECT_TRUE(QFileInfo::exists(Downloads + S("/b.bin")));
    EXPECT_FALSE(QFileInfo::exists(Downloads + S("/c.bin")));
    EXPECT_FALSE(FileNames::IsReserved(Downloads, S("a.bin")));
    EXPECT_TRUE(m.Items().isEmpty());
}

TEST_F(DownloadQueueConcurrency, ShutdownStoresRunningItemsQueuedWithinTheBound)
{
    auto& m = Make();
    const auto polite = Add(S("https://example.org/a"));
    const auto stubborn = Add(S("https://example.org/b"), false);
    Engine.IgnoreCancellation(stubborn);
    m.Start(stubborn);
    ASSERT_TRUE(WaitUntil([&] { return Engine.Started() == 2; }));
    polite->SetStatus(DownloadStatus::Downloading);
    BlockOn(m.ShutdownAsync());
    EXPECT_TRUE(m.ShuttingDown());
    const auto saved = Saved();
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[0].Status, DownloadStatus::Queued);
    EXPECT_EQ(saved[1].Status, DownloadStatus::Queued);
    // Ends after shut-down change nothing, and the queue starts nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(polite->Status(), DownloadStatus::Queued);
    m.Schedule();
    EXPECT_EQ(Engine.Started(), 2);
}

TEST_F(DownloadQueueConcurrency, HeartbeatSetsStatusesAndSavesOnItsCadence)
{
    auto& m = Make();
    const auto item = Add(S("https://example.org/a"));
    ASSERT_TRUE(m.Dirty);
    m.Tick();  // no time has passed: no save yet
    EXPECT_TRUE(m.Dirty);
    EXPECT_EQ(item->Status(), DownloadStatus::Connecting);
    item->ActiveConnections.store(2);
    Clock.AdvanceMs(1001);
    m.Tick();
    EXPECT_EQ(item->Status(), DownloadStatus::Downloading);
    EXPECT_FALSE(m.Dirty);
    const qint64 saveTick = m.LastSaveTick();
    Clock.AdvanceMs(4000);
    m.Tick();
    EXPECT_EQ(m.LastSaveTick(), saveTick);  // running, but not yet 5 s
    Clock.AdvanceMs(1001);
    m.Tick();
    EXPECT_EQ(m.LastSaveTick(), Clock.Ticks);
    m.Pause(item);
}

// A run's start is written by the run's own saves, or with the running items
// at the heartbeat's cadence; never by another item's save, so a short run's
// record is written once, at its end, however many other items save meanwhile.
TEST_F(DownloadQueueConcurrency, AStartedRunIsSavedByItsOwnSavesOrWithTheRunningOnes)
{
    Settings.MaxActive = 1;
    auto& m = Make();
    const auto a = Add(S("https://example.org/a"));
    const auto b = Add(S("https://example.org/b"));
    const auto status = [&](const DownloadItemPtr& item) {
        for (const DownloadRecord& r : Saved())
            if (r.Id == item->Record.Id) return r.Status;
        return DownloadStatus::Error;
    };
    Engine.Succeed(a);
    ASSERT_TRUE(Ends(a));
    ASSERT_TRUE(b->Running.load());
    EXPECT_EQ(status(a), DownloadStatus::Completed);
    m.SetCategory(a, S("Done"), true);
    EXPECT_EQ(status(b), DownloadStatus::Queued) << "b's start went with another item's save";

    const qint64 saveTick = m.LastSaveTick();
    m.Tick();
    EXPECT_EQ(m.LastSaveTick(), saveTick);  // within a second of the last save
    Clock.AdvanceMs(1001);
    m.Tick();
    EXPECT_EQ(m.LastSaveTick(), Clock.Ticks);
    EXPECT_EQ(status(b), DownloadStatus::Connecting);

    Engine.Succeed(b);
    ASSERT_TRUE(Ends(b));
    EXPECT_EQ(status(b), DownloadStatus::Completed);
}

TEST_F(DownloadQueueConcurrency, AltSpeedScheduleWrapsPastMidnight)
{
    Settings.AltSpeedScheduleEnabled = true;
    Settings.AltSpeedStartHour = 22;
    Settings.AltSpeedEndHour = 8;
    auto& m = Make();
    const std::pair<int, bool> hours[] = {{23, true}, {7, true}, {8, false}, {21, false}, {22, true}};
    for (auto [hour, on] : hours) {
        Clock.Hour = hour;
        m.CheckAltSpeedSchedule();
        EXPECT_EQ(Settings.AltSpeedEnabled, on) << hour;
    }
    Settings.AltSpeedEndHour = 22;
    for (int hour : {0, 12, 22, 23}) {
        Clock.Hour = hour;
        m.CheckAltSpeedSchedule();
        EXPECT_FALSE(Settings.AltSpeedEnabled) << hour;
    }
    EXPECT_TRUE(QFileInfo::exists(AppPaths::SettingsFile()));
}

// Whether the list on disk already counted the segment's bytes when the part file was flushed.
std::atomic<int> g_flushes{0};
std::atomic<bool> g_listAheadOfData{false};
std::atomic<qint64> g_watchedDone{4096};
QString g_listPath;

void WatchFlush(const QString&)
{
    g_flushes.fetch_add(1);
    const auto saved = ListJournal::Read(g_listPath).value_or(QList<DownloadRecord>{});
    if (!saved.isEmpty() && saved[0].Segments && saved[0].Segments->value(0).Done == g_watchedDone.load()) g_listAheadOfData = true;
}

void RefuseFlush(const QString& path) { throw IoError(S("Input/output error: ") + path, EIO); }

// The manager's flush step: whichever of the two the test has chosen, else nothing.
std::atomic<ListWriter::FlushStep> g_flushStep{nullptr};
void ChosenFlush(const QString& path)
{
    if (const auto step = g_flushStep.load()) step(path);
}

TEST_F(DownloadQueueConcurrency, RunningPartFilesReachTheDiskBeforeTheListThatCountsThem)
{
    Options.FlushStep = &ChosenFlush;
    auto& m = Make();
    g_listPath = AppPaths::DownloadsFile();
    const auto item = Add(S("https://example.org/a"), true, S("a.bin"));
    ASSERT_TRUE(WaitUntil([&] { return Engine.Started() == 1; }));
    {
        std::lock_guard guard(item->Lock);
        item->Record.TotalSize = 8192;
        item->Record.Resumable = true;
        item->Record.Segments = QList<Segment>{Seg(0, 8191, 4096)};
    }
    g_flushStep = &WatchFlush;
    m.Save();
    const auto saved = Saved();
    g_flushStep = nullptr;
    EXPECT_EQ(g_flushes.load(), 1);
    EXPECT_FALSE(g_listAheadOfData.load());
    ASSERT_EQ(saved.value(0).Segments.value_or(QList<Segment>{}).size(), 1);
    EXPECT_EQ(saved[0].Segments->at(0).Done, 4096);

    // So does the heartbeat's save, which only appends the running item to the journal.
    {
        std::lock_guard guard(item->Lock);
        (*item->Record.Segments)[0].Done = 6000;
    }
    g_watchedDone = 6000;
    g_flushStep = &WatchFlush;
    Clock.AdvanceMs(5001);
    m.Tick();
    const auto ticked = Saved();
    g_flushStep = nullptr;
    EXPECT_EQ(g_flushes.load(), 2);
    EXPECT_FALSE(g_listAheadOfData.load());
    EXPECT_EQ(ticked.value(0).Segments.value_or(QList<Segment>{}).value(0).Done, 6000);

    // A part file that cannot be flushed keeps the list at its last good state.
    {
        std::lock_guard guard(item->Lock);
        (*item->Record.Segments)[0].Done = 8000;
    }
    g_flushStep = &RefuseFlush;
    m.Save();
    const auto kept = Saved();
    g_flushStep = nullptr;
    EXPECT_EQ(kept.value(0).Segments.value_or(QList<Segment>{}).value(0).Done, 6000);
    m.Pause(item);
}

TEST_F(DownloadQueueConcurrency, MovingAPausedDownloadCarriesItsPartialData)
{
    auto& m = Make();
    const auto running = Add(S("https://example.org/r"), true, S("r.bin"));
    const auto paused = Add(S("https://example.org/p"), false, S("p.bin"));
    const auto done = Add(S("https://example.org/d"), false, S("d.bin"));
    done->SetStatus(DownloadStatus::Completed);
    {
        std::lock_guard guard(paused->Lock);
        paused->Record.TotalSize = 10;
        paused->Record.Resumable = true;
        paused->Record.Segments = QList<Segment>{Seg(0, 9, 6)};
    }
    paused->Downloaded.store(6);
    const QByteArray partial = "123456";
    for (const auto& [name, bytes] : {std::pair{"p.bin.zevpart", partial}, std::pair{"d.bin", QByteArray("mine")}}) {
        QFile f(Downloads + S("/") + S(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString target = Env.MakeDir(S("Target"));
    {
        // The new folder already holds a file of each name.
        QFile other(target + S("/d.bin"));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("theirs");
        QFile taken(target + S("/p.bin"));
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    }

    BlockOn(m.SetLocationAsync(running, target));
    EXPECT_EQ(running->Record.Folder, Downloads);

    BlockOn(m.SetLocationAsync(done, target));
    EXPECT_EQ(done->Record.Folder, Downloads);
    EXPECT_EQ(Sha256OfFile(target + S("/d.bin")), Sha256Of("theirs"));
    EXPECT_TRUE(QFileInfo::exists(Downloads + S("/d.bin")));

    // The partial data keeps its name: a finished file of that name there only
    // means the download takes a free name when it is published.
    BlockOn(m.SetLocationAsync(paused, target));
    EXPECT_EQ(paused->Record.Folder, target);
    EXPECT_EQ(paused->Record.FileName, S("p.bin"));
    EXPECT_EQ(paused->Record.WorkingFolder, std::nullopt);
    EXPECT_EQ(Sha256OfFile(target + S("/p.bin.zevpart")), Sha256Of(partial));
    EXPECT_FALSE(QFileInfo::exists(Downloads + S("/p.bin.zevpart")));
    EXPECT_EQ(paused->Record.Segments->at(0).Done, 6);
    EXPECT_EQ(paused->Downloaded.load(), 6);
    EXPECT_TRUE(FileNames::IsReserved(target, S("p.bin")));
    EXPECT_FALSE(FileNames::IsReserved(Downloads, S("p.bin")));
    EXPECT_EQ(Saved().value(1).Folder, target);
    EXPECT_EQ(Saved().value(1).WorkingFolder, std::nullopt);

    // Another download's partial data of that name: refused, nothing moves.
    const QString busy = Env.MakeDir(S("Busy"));
    {
        QFile theirs(busy + S("/p.bin.zevpart"));
        ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
        theirs.write("theirs");
    }
    EXPECT_THROW(BlockOn(m.SetLocationAsync(paused, busy)), IoError);
    EXPECT_EQ(paused->Record.Folder, target);
    EXPECT_EQ(Sha256OfFile(target + S("/p.bin.zevpart")), Sha256Of(partial));
    EXPECT_EQ(Sha256OfFile(busy + S("/p.bin.zevpart")), Sha256Of("theirs"));

    m.Pause(running);
}

} // namespace
} // namespace Tarnfetch::Testing
