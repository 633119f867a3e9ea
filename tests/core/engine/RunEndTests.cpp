// A run that has published its file but whose end has not reached the UI
// thread yet, when a pause or the shut-down comes in between.

#include "ManagerTestKit.h"

#include <gtest/gtest.h>

#include <thread>

namespace Tarnfetch::Testing {
namespace {

class RunEndConcurrency : public ManagerTest {
protected:
    // Lets item's run return (its file published) and waits until it has,
    // without letting its end reach this thread.
    void ReturnWithoutSettling(const DownloadItemPtr& item)
    {
        const int started = ++m_started;
        ASSERT_TRUE(WaitUntil([&] { return Engine.Started() == started; }));
        const auto worker = item->Worker;
        ASSERT_TRUE(worker);
        Engine.Succeed(item);
        const auto bound = std::chrono::steady_clock::now() + EventBound;
        while (!worker->HasReturned() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(worker->HasReturned());
        EXPECT_FALSE(worker->IsFinished());
    }

private:
    int m_started = 0;
};

TEST_F(RunEndConcurrency, AFinishedRunIsCompleteEvenWhenAPauseOrTheShutdownCameFirst)
{
    auto& m = Make();
    int completed = 0;
    QObject::connect(&m, &DownloadManager::ItemCompleted, [&] { ++completed; });

    const auto paused = Add(QStringLiteral("https://example.org/p.bin"), true, QStringLiteral("p.bin"));
    ReturnWithoutSettling(paused);
    m.Pause(paused);
    ASSERT_TRUE(Ends(paused));
    EXPECT_EQ(paused->Status(), DownloadStatus::Completed);

    const auto closing = Add(QStringLiteral("https://example.org/c.bin"), true, QStringLiteral("c.bin"));
    ReturnWithoutSettling(closing);
    BlockOn(m.ShutdownAsync());
    EXPECT_EQ(closing->Status(), DownloadStatus::Completed);
    EXPECT_EQ(completed, 2);
    // The next start sees both finished, and queues nothing to fetch again.
    const QList<DownloadRecord> saved = Saved();
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[0].Status, DownloadStatus::Completed);
    EXPECT_EQ(saved[1].Status, DownloadStatus::Completed);
    EXPECT_TRUE(saved[1].CompletedUtc.has_value());
}

} // namespace
} // namespace Tarnfetch::Testing
