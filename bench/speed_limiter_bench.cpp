// The cost of charging the global speed limiter per received block, off and
// on, from one and from several connection threads.
#include "core/engine/SpeedLimiter.h"

#include <benchmark/benchmark.h>

using Tarnfetch::Core::SpeedLimiter;

namespace {
SpeedLimiter Limiter;
}

static void BM_ChargeUnlimited(benchmark::State& state)
{
    if (state.thread_index() == 0) Limiter.SetBytesPerSecond(0);
    for (auto _ : state) benchmark::DoNotOptimize(Limiter.Charge(131072));
}
BENCHMARK(BM_ChargeUnlimited)->Threads(1)->Threads(8);

static void BM_ChargeLimited(benchmark::State& state)
{
    // A rate so high that no charge ever has to wait: only the arithmetic.
    if (state.thread_index() == 0) Limiter.SetBytesPerSecond(std::int64_t(1) << 50);
    for (auto _ : state) benchmark::DoNotOptimize(Limiter.Charge(131072));
    if (state.thread_index() == 0) Limiter.SetBytesPerSecond(0);
}
BENCHMARK(BM_ChargeLimited)->Threads(1)->Threads(8);
