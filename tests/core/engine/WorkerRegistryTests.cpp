// Waiting on the UI thread for a run's end within a bound.

#include "core/engine/BlockOn.h"
#include "core/engine/WorkerRegistry.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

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

} // namespace
} // namespace Tarnfetch::Core
