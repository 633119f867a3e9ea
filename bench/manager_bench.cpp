// The download manager's costs on a long list: one heartbeat without its
// save, one pass of the queue, a whole-list save (the part that holds the UI
// thread), the save of one item, a start that replays the longest journal
// the writer lets grow before it rewrites the list, and a clean exit, which
// leaves the list file whole.

#include "app/DefaultRunners.h"
#include "core/engine/BlockOn.h"
#include "core/engine/DownloadManager.h"
#include "core/engine/storage/ListJournal.h"
#include "core/engine/storage/ListWriter.h"
#include "core/model/AppPaths.h"
#include "core/model/JsonContext.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>

using namespace Tarnfetch::Core;

namespace {

DownloadRecord MakeRecord(int i, bool running)
{
    DownloadRecord r;
    r.Id = NewId();
    r.Url = QStringLiteral("https://downloads.example.org/releases/2024/%1/package-%1-linux-x86_64.tar.gz").arg(i);
    r.Referrer = QStringLiteral("https://example.org/downloads");
    r.Folder = QStringLiteral("/home/user/Downloads");
    r.FileName = QStringLiteral("package-%1-linux-x86_64.tar.gz").arg(i);
    r.TotalSize = 734'003'200;
    r.HttpETag = QStringLiteral("\"5f2b-61c8e3a0b4c40\"");
    r.Resumable = true;
    r.Status = running ? DownloadStatus::Downloading : (i % 3 ? DownloadStatus::Completed : DownloadStatus::Paused);
    r.AddedUtc = DateTime::FromUnixMilliseconds(1'700'000'000'000 + i);
    r.ErrorLog = QList<QString>{QStringLiteral("2024-05-01 10:00:00 UTC  [HTTP]  Retry 1: The server timed out.")};
    if (running || r.Status == DownloadStatus::Paused) {
        QList<Segment> segments;
        for (int s = 0; s < 8; ++s) {
            Segment segment;
            segment.Start = s * 91'750'400LL;
            segment.End = segment.Start + 91'750'399;
            segment.Done = 1'000'000;
            segments.append(segment);
        }
        r.Segments = segments;
    }
    return r;
}

// A manager over a private data folder with n items, the first 100 running.
struct Fixture {
    QTemporaryDir Dir;
    AppSettings Settings;
    qint64 Now = 0;
    std::unique_ptr<DownloadManager> Manager;

    explicit Fixture(int n)
    {
        AppPaths::ResetForTesting();
        AppPaths::SetDataDirOverride(Dir.path());
        Settings.MaxActive = 100;
        EngineOptions options;
        options.Clock.Ticks = [this] { return Now; };
        options.Clock.Frequency = 1000;
        QList<DownloadRecord> records;
        for (int i = 0; i < n; ++i) records.append(MakeRecord(i, i < 100));
        AppPaths::WriteAtomic(AppPaths::DownloadsFile(), JsonContext::Serialize(records));
        Manager = std::make_unique<DownloadManager>(Settings, Tarnfetch::DefaultRunners(), EngineContext::Make(std::move(options)));
        Manager->Load();
        for (int i = 0; i < 100; ++i) {
            Manager->Items()[i]->Running = true;
            Manager->Items()[i]->SetStatus(DownloadStatus::Downloading);
        }
        Manager->Dirty = false;
    }
    ~Fixture()
    {
        Manager->WaitForSaves(std::chrono::seconds(60));
        for (const auto& item : Manager->Items()) item->Running = false;
        Manager.reset();
    }
};

// A private data folder with a list of n records as written whole, and its
// journal's text so far (no entries): callers add entries, then Write both.
struct SavedList {
    QTemporaryDir Dir;
    QList<DownloadRecord> Records;
    QByteArray List;
    QByteArray Journal;

    explicit SavedList(int n)
    {
        AppPaths::ResetForTesting();
        AppPaths::SetDataDirOverride(Dir.path());
        for (int i = 0; i < n; ++i) Records.append(MakeRecord(i, false));
        List = JsonContext::Serialize(Records);
        Journal = ListJournal::Header(List);
    }
    void Changed(const DownloadRecord& r) { Journal += ListJournal::Encode(ListChange{*r.Id, r}); }
    void Write() const
    {
        AppPaths::WriteAtomic(AppPaths::DownloadsFile(), List);
        AppPaths::WriteAtomic(ListJournal::PathFor(AppPaths::DownloadsFile()), Journal);
    }
};

void BM_TickWithoutSave(benchmark::State& state)
{
    Fixture f(int(state.range(0)));
    for (auto _ : state) {
        // Half a second later each time, as the timer runs; never long enough to save.
        f.Now += 500;
        f.Manager->SetLastSaveTickForTesting(f.Now);
        for (int i = 0; i < 100; ++i) f.Manager->Items()[i]->Downloaded.fetch_add(65'536);
        f.Manager->Tick();
    }
}
BENCHMARK(BM_TickWithoutSave)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_ScheduleWithAllSlotsTaken(benchmark::State& state)
{
    Fixture f(int(state.range(0)));
    for (auto _ : state) f.Manager->Schedule();
}
BENCHMARK(BM_ScheduleWithAllSlotsTaken)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_QueueOrder(benchmark::State& state)
{
    Fixture f(int(state.range(0)));
    for (int i = 100; i < f.Manager->Items().size(); ++i) f.Manager->Items()[i]->SetStatus(DownloadStatus::Queued);
    for (auto _ : state) benchmark::DoNotOptimize(f.Manager->QueuedItems());
}
BENCHMARK(BM_QueueOrder)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// What a periodic save costs the UI thread: the locked snapshot, handed to the writer.
void BM_SaveOnUiThread(benchmark::State& state)
{
    Fixture f(int(state.range(0)));
    for (auto _ : state) {
        f.Manager->Save();
        state.PauseTiming();
        f.Manager->WaitForSaves(std::chrono::seconds(60));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SaveOnUiThread)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// One item's save once the list has been written whole: the UI thread's
// part and the writer's append and flush together. Does not grow with the list.
void BM_SaveOneItem(benchmark::State& state)
{
    Fixture f(int(state.range(0)));
    f.Manager->Save();
    f.Manager->WaitForSaves(std::chrono::seconds(60));
    const auto& item = f.Manager->Items().last();
    for (auto _ : state) {
        item->Downloaded.fetch_add(1);
        f.Manager->Save(item);
        f.Manager->WaitForSaves(std::chrono::seconds(60));
    }
}
BENCHMARK(BM_SaveOneItem)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// A start: the list of n records read, its journal replayed, the items made.
// The journal holds changes to every record in turn up to `ratio` percent
// of the list (the fold rule lets it grow just short of that), so the start
// reads (1 + ratio / 100) lists' worth; per record it must stay the same.
void BM_LoadWithJournal(benchmark::State& state)
{
    const int n = int(state.range(0));
    SavedList saved(n);
    const qint64 room = saved.List.size() * state.range(1) / 100;
    for (qint64 i = 0; qint64(saved.Journal.size()) < room; ++i) {
        DownloadRecord& r = saved.Records[qsizetype(i % n)];
        r.Downloaded += 1;
        saved.Changed(r);
    }
    saved.Write();
    AppSettings settings;
    for (auto _ : state) {
        state.PauseTiming();
        auto manager = std::make_unique<DownloadManager>(settings, Tarnfetch::DefaultRunners());
        state.ResumeTiming();
        manager->Load();
        state.PauseTiming();
        if (manager->Items().size() != n || manager->Items()[0]->Record.Downloaded != saved.Records[0].Downloaded) {
            state.SkipWithError("the journal was not replayed");
            break;
        }
        manager.reset();
        state.ResumeTiming();
    }
    state.counters["list_MB"] = double(saved.List.size()) / 1e6;
    state.counters["journal_MB"] = double(saved.Journal.size()) / 1e6;
    state.counters["us_per_record"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadWithJournal)
    ->ArgsProduct({{1'000, 10'000}, {0, 50, 100, 200}})
    ->Unit(benchmark::kMillisecond);

// A clean exit after a session that changed `changed` of the n listed
// records (each once, in the journal): the list written whole with them and
// the journal removed. With nothing changed the list stays as it is.
void BM_ShutdownLeavesTheListWhole(benchmark::State& state)
{
    // The shut-down awaits on an event loop, as the program's UI thread does.
    static int argc = 1;
    static char name[] = "manager_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    const int n = int(state.range(0));
    const int changed = int(state.range(1));
    SavedList saved(n);
    for (int i = 0; i < changed; ++i) {
        DownloadRecord& r = saved.Records[qsizetype(i) * n / changed];
        r.Status = DownloadStatus::Completed;
        r.Segments.reset();
        r.Downloaded = r.TotalSize;
        saved.Changed(r);
    }
    const QByteArray whole = JsonContext::Serialize(saved.Records);
    const QString listPath = AppPaths::DownloadsFile();
    const QString journalPath = ListJournal::PathFor(listPath);
    AppSettings settings;
    for (auto _ : state) {
        state.PauseTiming();
        saved.Write();
        auto manager = std::make_unique<DownloadManager>(settings, Tarnfetch::DefaultRunners());
        manager->Load();
        manager->WaitForSaves(std::chrono::seconds(60));
        state.ResumeTiming();
        BlockOn(manager->ShutdownAsync());
        manager->WaitForSaves(std::chrono::seconds(60));
        state.PauseTiming();
        QFile written(listPath);
        if (QFileInfo::exists(journalPath) || !written.open(QIODevice::ReadOnly) || written.readAll() != whole) {
            state.SkipWithError("the list was not left whole");
            break;
        }
        manager.reset();
        state.ResumeTiming();
    }
    state.counters["list_MB"] = double(saved.List.size()) / 1e6;
}
// Each run loads its list first: a fixed count keeps the whole bench short.
BENCHMARK(BM_ShutdownLeavesTheListWhole)
    ->ArgsProduct({{1'000, 10'000}, {0, 100, 1'000}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

} // namespace
