#include "core/engine/ReusedThreads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace Tarnfetch::Core::ReusedThreads {
namespace {

struct Job {
    std::function<void()> Work;
    std::function<void(std::exception_ptr)> Report;
};

class Spares {
public:
    static Spares& Get()
    {
        // Never destroyed: a spare thread may still wait here while the process exits.
        static Spares* spares = new Spares;
        return *spares;
    }

    // Hands job to a waiting thread; false (job untouched) when none waits.
    bool Offer(Job& job)
    {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(m_mutex);
            if (m_waiting.empty()) return false;
            // The most recently idle thread: its stack and caches are warm.
            slot = std::move(m_waiting.back());
            m_waiting.pop_back();
            slot->Next = std::move(job);
        }
        // Woken once the lock is let go, or it would wake only to wait for
        // the lock; the shared slot outlives a thread that ends meanwhile.
        slot->Wake.notify_one();
        return true;
    }

    static void Loop(Job first)
    {
        std::optional<Job> job = std::move(first);
        const auto slot = std::make_shared<Slot>();
        while (job) {
            std::exception_ptr failure;
            try {
                job->Work();
            } catch (...) {
                failure = std::current_exception();
            }
            // Free what the work held here, not on whichever thread drops it later.
            job->Work = nullptr;
            const bool spare = Get().Enter(slot);
            if (job->Report) job->Report(std::move(failure));
            job.reset();
            if (spare) job = Get().Wait(slot);
        }
    }

private:
    struct Slot {
        std::condition_variable Wake;
        std::optional<Job> Next;
    };

    bool Enter(const std::shared_ptr<Slot>& slot)
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting.size() >= MaxWaiting) return false;
        m_waiting.push_back(slot);
        return true;
    }

    // The next job, or none when Keep passed first.
    std::optional<Job> Wait(const std::shared_ptr<Slot>& slot)
    {
        std::unique_lock lock(m_mutex);
        slot->Wake.wait_for(lock, Keep, [&] { return slot->Next.has_value(); });
        if (!slot->Next) m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), slot));
        // The slot serves the thread's next wait too: it must be empty again.
        return std::exchange(slot->Next, std::nullopt);
    }

    // Enough for a few downloads at full connections; an idle thread holds
    // little but its touched stack.
    static constexpr std::chrono::seconds Keep{2};
    static constexpr size_t MaxWaiting = 40;

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Slot>> m_waiting;
};

} // namespace

void Run(std::function<void()> work, std::function<void(std::exception_ptr)> report)
{
    Job job{std::move(work), std::move(report)};
    if (Spares::Get().Offer(job)) return;
    // The thread moves on to later work, so nothing owns it.
    std::thread([job = std::move(job)]() mutable { Spares::Loop(std::move(job)); }).detach();
}

} // namespace Tarnfetch::Core::ReusedThreads
