#include "core/engine/SpeedLimiter.h"
#include "core/model/Errors.h"

#include <atomic>
#include <optional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace Tarnfetch::Core;
using namespace std::chrono_literals;

namespace {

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
    void SetUp() override
    {
        FakeNanos = 1'000'000'000'000;
        Limiter.emplace(&FakeNow);
    }

    std::optional<SpeedLimiter> Limiter;
};

} // namespace

TEST_F(SpeedLimiterTest, BucketArithmetic)
{
    enum Op { Rate, Wait, Charge };
    struct Step {
        Op op;
        double value;       // rate, seconds to advance, or bytes to charge
        double expected = 0; // seconds a charge waits
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"no limit never waits", {{Charge, 1e9}, {Charge, 2e9}}},
        {"full bucket after idle, then a debt",
         {{Rate, 1000}, {Wait, 100}, {Charge, 1000, 0}, {Charge, 2000, 2.0}}},
        {"burst is one second of traffic", {{Rate, 1000}, {Wait, 100}, {Charge, 1500, 0.5}}},
        {"one wait is at most 5 s; the debt stays",
         {{Rate, 1000}, {Wait, 100}, {Charge, 20000, 5.0}, {Wait, 18}, {Charge, 1000, 2.0}}},
        {"a debt is paid back at the rate", {{Rate, 1000}, {Charge, 3000, 3.0}, {Wait, 3}, {Charge, 0, 0}, {Charge, 500, 0.5}}},
        {"a new rate empties the bucket", {{Rate, 1000}, {Wait, 100}, {Charge, 500, 0}, {Rate, 2000}, {Charge, 1000, 0.5}}},
        {"a new rate counts from the last refill",
         {{Rate, 1000}, {Charge, 0, 0}, {Wait, 0.25}, {Rate, 4000}, {Charge, 2000, 0.25}}},
        {"a negative rate turns the limit off", {{Rate, 1000}, {Charge, 5000, 5.0}, {Rate, -5}, {Charge, 1e9, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Limiter.emplace(&FakeNow);
        for (const Step& s : c.steps) {
            switch (s.op) {
            case Rate: Limiter->SetBytesPerSecond(static_cast<qint64>(s.value)); break;
            case Wait: Advance(s.value); break;
            case Charge:
                EXPECT_NEAR(Seconds(Limiter->Charge(static_cast<qint32>(s.value))), s.expected, 1e-6) << s.value;
                break;
            }
        }
    }
    Limiter->SetBytesPerSecond(-1);
    EXPECT_EQ(Limiter->BytesPerSecond(), 0);
}

TEST_F(SpeedLimiterTest, WaitBlocksForTheDebt)
{
    Limiter->SetBytesPerSecond(1000);
    const auto start = std::chrono::steady_clock::now();
    Limiter->WaitAsync(20, {});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);
}

TEST_F(SpeedLimiterTest, CancellationEndsTheWait)
{
    Limiter->SetBytesPerSecond(1);

    std::stop_source already;
    already.request_stop();
    EXPECT_THROW(Limiter->WaitAsync(1, already.get_token()), OperationCanceled);

    std::stop_source source;
    std::jthread canceller([&source] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Limiter->WaitAsync(1000, source.get_token()), OperationCanceled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, SpeedLimiter::MaxWait);

    // No wait needed: a cancelled token does not matter.
    Limiter->SetBytesPerSecond(0);
    EXPECT_NO_THROW(Limiter->WaitAsync(1000, already.get_token()));
}

TEST_F(SpeedLimiterTest, ConcurrentChargesShareOneBucket)
{
    // Frozen time: every charge must land in the balance exactly once.
    Limiter->SetBytesPerSecond(1'000'000'000);
    constexpr int Threads = 8;
    constexpr int Charges = 5000;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([this] {
                for (int i = 0; i < Charges; ++i) Limiter->Charge(1000);
            });
    }
    EXPECT_NEAR(Seconds(Limiter->Charge(0)), Threads * Charges * 1000 / 1e9, 1e-9);
}

TEST_F(SpeedLimiterTest, ConcurrentWaitsWhileTheRateChanges)
{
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
    done = true;
}
