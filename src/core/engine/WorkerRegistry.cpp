#include "core/engine/WorkerRegistry.h"

#include "core/engine/ReusedThreads.h"
#include "core/engine/UiThread.h"

#include <QTimer>

#include <coroutine>

namespace Tarnfetch::Core {

void WorkerHandle::Finish(const std::shared_ptr<WorkerHandle>& handle, std::exception_ptr failure,
                          std::function<void()> after)
{
    handle->m_pendingFailure = std::move(failure);
    handle->m_returned.store(true, std::memory_order_release);
    PostToUiThread([handle, after = std::move(after)] {
        handle->MarkFinished();
        if (after) after();
    });
}

void WorkerHandle::MarkFinished()
{
    if (m_finished) return;
    m_returned.load(std::memory_order_acquire);
    m_failure = m_pendingFailure;
    m_finished = true;
    emit Finished();
}

namespace {

// Resumes the waiting coroutine once, on the first of the run's end and the
// bound. Whichever comes second finds only the shared state: QCoro's own
// signal wait with a time-out frees itself on the time-out while the end may
// already be queued for it.
class EndOrBound {
public:
    EndOrBound(WorkerHandle* handle, std::chrono::milliseconds bound) : m_handle(handle), m_bound(bound) {}

    bool await_ready() const { return m_handle->IsFinished(); }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        auto state = std::make_shared<State>();
        state->Waiting = waiting;
        auto resume = [state] {
            if (state->Resumed) return;
            state->Resumed = true;
            QObject::disconnect(state->End);
            state->Waiting.resume();
        };
        // Queued, as before: the end's own follow-up runs before the wait resumes.
        state->End = QObject::connect(m_handle, &WorkerHandle::Finished, m_handle, resume, Qt::QueuedConnection);
        if (m_bound.count() >= 0) QTimer::singleShot(m_bound, m_handle, resume);
    }
    void await_resume() const {}

private:
    struct State {
        std::coroutine_handle<> Waiting;
        QMetaObject::Connection End;
        bool Resumed = false;
    };
    WorkerHandle* m_handle;
    std::chrono::milliseconds m_bound;
};

} // namespace

QCoro::Task<bool> WaitForWorker(std::shared_ptr<WorkerHandle> handle, std::chrono::milliseconds bound)
{
    if (!handle || handle->IsFinished()) co_return true;
    co_await EndOrBound(handle.get(), bound);
    co_return handle->IsFinished();
}

QCoro::Task<OffThreadOutcome> RunOffUiThread(std::function<void()> work)
{
    auto handle = std::make_shared<WorkerHandle>();
    WorkerRegistry::Instance().Launch(handle, std::move(work), {});
    co_await WaitForWorker(handle, std::chrono::milliseconds(-1));
    co_return OffThreadOutcome{handle->Failure()};
}

WorkerRegistry& WorkerRegistry::Instance()
{
    // Never destroyed: a run that ignores its cancellation at exit is left to
    // the process's end, and still reports to its entry.
    static WorkerRegistry* registry = new WorkerRegistry;
    return *registry;
}

void WorkerRegistry::Launch(std::shared_ptr<WorkerHandle> handle, std::function<void()> body,
                            std::function<void()> after)
{
    std::lock_guard guard(m_lock);
    ReapLocked();
    std::atomic<bool>* done = &m_entries.emplace_back().Done;
    // The thread moves on to later runs, so no entry owns it; the entry only
    // counts the run until it has returned.
    ReusedThreads::Run(std::move(body),
                       [handle = std::move(handle), after = std::move(after), done](std::exception_ptr failure) mutable {
                           WorkerHandle::Finish(handle, std::move(failure), std::move(after));
                           handle.reset();
                           done->store(true, std::memory_order_release);
                       });
}

int WorkerRegistry::RunningCount() const
{
    std::lock_guard guard(m_lock);
    int n = 0;
    for (const Entry& e : m_entries)
        if (!e.Done.load(std::memory_order_acquire)) ++n;
    return n;
}

void WorkerRegistry::ReapLocked()
{
    std::erase_if(m_entries, [](const Entry& e) { return e.Done.load(std::memory_order_acquire); });
}

} // namespace Tarnfetch::Core
