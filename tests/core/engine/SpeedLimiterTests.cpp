/*
 * Checks how long the speed limiter asks transfers to pause, and that the pauses end when they
 * should. The limiter reads a clock that moves only when a test advances it, so the debt it works
 * out is exact and repeatable. The waits themselves run in real time, and the tests that block
 * measure them with the steady clock. The later tests share one limiter between threads, to show
 * that no charge is lost and that no wait hangs while the rate changes.
 */
#include "core/engine/EngineContext.h"
#include "core/engine/SpeedLimiter.h"
#include "core/model/Errors.h"
#include "support/TempHome.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace Tarnfetch::Core;
using namespace std::chrono_literals;

namespace {

// Atomic because limiter calls on several threads read the clock.
std::atomic<qint64> FakeNanos{0};

std::chrono::nanoseconds FakeNow()
{
    return std::chrono::nanoseconds(FakeNanos.load());
}

void Advance(double seconds)
{
    FakeNanos += static_cast<qint64>(seconds * 1e9);
}

double Seconds(std::chrono::nanoseconds d)
{
    return std::chrono::duration<double>(d).count();
}

class SpeedLimiterTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }

    // The engine context's limiter, on the clock the context is given.
    void Reset()
    {
        // Starts at 1,000 s rather than at zero. Each reset also builds a new context, so no debt
        // or change count carries over.
        FakeNanos = 1'000'000'000'000;
        EngineOptions options;
        options.LimiterClock = &FakeNow;
        Engine = EngineContext::Make(std::move(options));
        // Points into the context, so it is good only until the next Reset replaces Engine.
        Limiter = &Engine->Limiter;
    }

    std::shared_ptr<EngineContext> Engine;
    SpeedLimiter* Limiter = nullptr;
};

} // namespace

TEST_F(SpeedLimiterTest, DebtArithmetic)
{
    enum Op { Rate, Wait, Charge };
    struct Step {
        Op op;
        double value;        // rate, seconds to advance, or bytes to charge
        // Only charges compare this; left out, it means that the charge must not have to wait.
        double expected = 0; // seconds a charge asks to pause
    };
    constexpr double Block = 128 * 1024;
    // Each charge is answered with the whole debt, not just its own share. At 1,000 bytes/s,
    // 20,000 bytes owe 20 s; after 18 s there are 2 s left, and 1,000 more bytes make it 3 s. A
    // charge of 0 reads the debt without adding to it.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"no limit never waits", {{Charge, 1e9}, {Charge, 2e9}}},
        {"idle time saves nothing up", {{Rate, 1000}, {Wait, 100}, {Charge, 1000, 1.0}, {Charge, 2000, 3.0}}},
        {"128 KiB charges at 4 KiB/s owe 32 s each, all of it",
         {{Rate, 4096}, {Charge, Block, 32}, {Charge, Block, 64}, {Wait, 32}, {Charge, Block, 64}, {Wait, 600}, {Charge, Block, 32}}},
        {"a large debt is waited whole", {{Rate, 1000}, {Charge, 20000, 20.0}, {Wait, 18}, {Charge, 1000, 3.0}}},
        {"a debt is paid back at the rate", {{Rate, 1000}, {Charge, 3000, 3.0}, {Wait, 3}, {Charge, 0, 0}, {Charge, 500, 0.5}}},
        {"a new rate forgets the debt", {{Rate, 1000}, {Charge, 5000, 5.0}, {Rate, 2000}, {Charge, 1000, 0.5}}},
        {"the same rate again keeps it", {{Rate, 1000}, {Charge, 5000, 5.0}, {Rate, 1000}, {Charge, 0, 5.0}}},
        {"a negative rate turns the limit off", {{Rate, 1000}, {Charge, 5000, 5.0}, {Rate, -5}, {Charge, 1e9, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        for (const Step& s : c.steps) {
            switch (s.op) {
            case Rate: Limiter->SetBytesPerSecond(static_cast<qint64>(s.value)); break;
            case Wait: Advance(s.value); break;
            case Charge:
                EXPECT_NEAR(Seconds(Limiter->Charge(static_cast<qint64>(s.value))), s.expected, 1e-6) << s.value;
                break;
            }
        }
    }
    // Only a new rate counts as a change: it is what ends the pauses under way.
    Reset();
    Limiter->SetBytesPerSecond(1000);
    Limiter->SetBytesPerSecond(1000);
    // Going from no limit to 1,000 counts once, and repeating 1,000 adds nothing. The -1 below is
    // stored as 0, which is a second change.
    EXPECT_EQ(Limiter->Changes(), 1u);
    Limiter->SetBytesPerSecond(-1);
    EXPECT_EQ(Limiter->BytesPerSecond(), 0);
    EXPECT_EQ(Limiter->Changes(), 2u);
}

TEST_F(SpeedLimiterTest, WaitBlocksForTheDebt)
{
    Limiter->SetBytesPerSecond(1000);
    const auto start = std::chrono::steady_clock::now();
    // 20 bytes at 1,000 bytes/s owe 20 ms. The clock the limiter reads stands still, so only a
    // real wait can make the time pass; the check leaves 1 ms of slack.
    Limiter->WaitAsync(20, {});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);
}

TEST_F(SpeedLimiterTest, CancellationAndANewRateEndThePause)
{
    Limiter->SetBytesPerSecond(1);

    std::stop_source already;
    already.request_stop();
    // The byte owes 1 s, so there is a pause to cancel, and a token that has already fired must
    // end it with the exception.
    EXPECT_THROW(Limiter->WaitAsync(1, already.get_token()), OperationCanceled);

    // A debt of 1,000 s: only the token ends the wait.
    std::stop_source source;
    std::jthread canceller([&source] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Limiter->WaitAsync(1000, source.get_token()), OperationCanceled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Tarnfetch::Testing::EventBound);

    // A pause charged before the rate changed is over, whenever it began.
    const quint64 change = Limiter->Changes();
    const auto wait = Limiter->Charge(1000);
    // The new rate may come before this thread enters Pause or during it. The join returns in both
    // cases only because Pause compares the change count.
    std::jthread pausing([&] { Limiter->Pause(wait, change, {}); });
    Limiter->SetBytesPerSecond(2);
    pausing.join();
    EXPECT_NO_THROW(Limiter->Pause(std::chrono::hours(1), change, {}));

    // No wait needed: a cancelled token does not matter.
    Limiter->SetBytesPerSecond(0);
    EXPECT_NO_THROW(Limiter->WaitAsync(1000, already.get_token()));
}

TEST_F(SpeedLimiterTest, ConcurrentChargesShareOneBucket)
{
    // Frozen time: every charge must land in the debt exactly once.
    Limiter->SetBytesPerSecond(1'000'000'000);
    constexpr int Threads = 8;
    constexpr int Charges = 5000;
    {
        // The inner scope joins all the threads before the debt is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([this] {
                for (int i = 0; i < Charges; ++i) Limiter->Charge(1000);
            });
    }
    // 8 threads with 5,000 charges of 1,000 bytes make 40,000,000 bytes, or 0.04 s at this rate.
    // One lost charge would be 1,000 ns short, far beyond the tolerance of 1 ns.
    EXPECT_NEAR(Seconds(Limiter->Charge(0)), Threads * Charges * 1000 / 1e9, 1e-9);
}

TEST_F(SpeedLimiterTest, ConcurrentWaitsWhileTheRateChanges)
{
    // Passes when every wait returns, with the limit switching on and off under it.
    std::atomic<bool> done{false};
    std::jthread setter([this, &done] {
        for (int i = 0; !done; ++i) Limiter->SetBytesPerSecond(i % 2 ? 0 : 1'000'000'000'000);
    });
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([this] {
                for (int i = 0; i < 2000; ++i) Limiter->WaitAsync(1, {});
            });
    }
    // Set once the waiting threads have been joined. The setter looks only at this flag, so
    // without it the setter's join would never return.
    done = true;
}
