// What one GET /api/status holds the UI thread for: building the status body
// from the list, and writing it as JSON, with 10,000 paused downloads listed.

#include "app/DefaultRunners.h"
#include "core/engine/DownloadManager.h"
#include "core/model/AppPaths.h"
#include "core/model/JsonContext.h"
#include "core/web/WebUiRoutes.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>

using namespace Tarnfetch::Core;

namespace {

void BM_StatusBody(benchmark::State& state)
{
    // Declared first so it is destroyed last: the manager, which works in this folder, is gone
    // before the folder is removed.
    QTemporaryDir dir;
    AppPaths::ResetForTesting();
    AppPaths::SetDataDirOverride(dir.path());
    QList<DownloadRecord> records;
    for (int i = 0; i < state.range(0); ++i) {
        DownloadRecord r;
        r.Id = NewId();
        r.Url = QStringLiteral("https://downloads.example.org/releases/%1/package-%1.tar.gz").arg(i);
        r.Folder = dir.path();
        r.FileName = QStringLiteral("package-%1.tar.gz").arg(i);
        r.TotalSize = 734'003'200;
        r.Status = DownloadStatus::Paused;
        // Each record is one millisecond later than the one before: record 0 gets
        // 1,700,000,000,000 and record 9,999 gets 1,700,000,009,999, so no two share an added
        // time.
        r.AddedUtc = DateTime::FromUnixMilliseconds(1'700'000'000'000 + i);
        records.append(r);
    }
    // Written before the manager exists, because Load below takes its list from the data folder.
    // All of this set-up stays outside the timed loop.
    AppPaths::WriteAtomic(AppPaths::DownloadsFile(), JsonContext::Serialize(records));
    AppSettings settings;
    DownloadManager manager(settings, Tarnfetch::DefaultRunners(), EngineContext::Make());
    manager.Load();
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray body = JsonContext::Serialize(BuildWebUiStatus(manager));
        bytes = body.size();
        // Keeps the optimiser from discarding a body that nothing else reads.
        benchmark::DoNotOptimize(body.constData());
    }
    state.counters["bytes"] = double(bytes);
    // Waits up to 60 seconds for saves still under way, while their folder exists.
    manager.WaitForSaves(std::chrono::seconds(60));
}
BENCHMARK(BM_StatusBody)->Arg(10'000)->Unit(benchmark::kMillisecond);

} // namespace
