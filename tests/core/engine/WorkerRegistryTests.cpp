// Waiting on the UI thread for a run's end within a bound.

#include "core/engine/BlockOn.h"
#include "core/engine/WorkerRegistry.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace Tarnfetch::Core {
namespace {

using namespace std::chrono_literals;

// The end reaches the UI thread in the same pass of its event loop in which
// the bound passes: whichever resumes the wait, the other must find nothing
// freed. (The sleep only makes sure the bound has passed; the outcome holds
// in either order.)
TEST(WorkerRegistryConcurrency, AnEndThatMeetsTheBoundLeavesNothingBehind)
{
    for (int i = 0; i < 20; ++i) {
        auto handle = std::make_shared<WorkerHandle>();
        QCoro::Task<bool> wait = WaitForWorker(handle, 1ms);
        std::this_thread::sleep_for(5ms);
        WorkerHandle::Finish(handle, {}, {});
        BlockOn(std::move(wait));
        QCoreApplication::processEvents();  // what is still queued for the wait
        EXPECT_TRUE(handle->IsFinished());
    }
}

TEST(WorkerRegistryConcurrency, WaitsForTheEndOrTheBound)
{
    auto handle = std::make_shared<WorkerHandle>();
    WorkerRegistry::Instance().Launch(handle, [] {}, {});
    EXPECT_TRUE(BlockOn(WaitForWorker(handle, -1ms)));

    auto stuck = std::make_shared<WorkerHandle>();
    EXPECT_FALSE(BlockOn(WaitForWorker(stuck, 1ms)));
    WorkerHandle::Finish(stuck, {}, {});
    QCoreApplication::processEvents();
}

// A run that follows an ended one takes over its thread; runs at the same
// time still get threads of their own (the first waits for the second here,
// which a fixed pool of one would never start).
TEST(WorkerRegistryConcurrency, ALaterRunReusesAnEndedRunsThreadAndRunsAtOnceBesideOthers)
{
    // One thread serves run after run.
    std::thread::id ran[3];
    for (std::thread::id& id : ran) {
        auto handle = std::make_shared<WorkerHandle>();
        WorkerRegistry::Instance().Launch(handle, [&id] { id = std::this_thread::get_id(); }, {});
        ASSERT_TRUE(BlockOn(WaitForWorker(handle, -1ms)));
        EXPECT_EQ(handle->Failure(), nullptr);
    }
    EXPECT_EQ(ran[0], ran[1]);
    EXPECT_EQ(ran[1], ran[2]);

    std::promise<void> started;
    auto waiting = std::make_shared<WorkerHandle>();
    auto other = std::make_shared<WorkerHandle>();
    WorkerRegistry::Instance().Launch(waiting, [f = started.get_future().share()] { f.wait(); }, {});
    WorkerRegistry::Instance().Launch(other, [&] { started.set_value(); }, {});
    EXPECT_TRUE(BlockOn(WaitForWorker(waiting, -1ms)));
    EXPECT_TRUE(BlockOn(WaitForWorker(other, -1ms)));
}

} // namespace
} // namespace Tarnfetch::Core
