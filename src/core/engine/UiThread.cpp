#include "core/engine/UiThread.h"

#include "core/engine/ErrorText.h"

#include <QDebug>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <atomic>
#include <mutex>

namespace Tarnfetch::Core {
namespace {

// Posted events are handed over whole and freed by the receiving thread (a
// queued functor call may be freed by the posting thread instead). Every
// post also bumps this counter, which the UI thread reads first: it makes the
// hand-over visible to thread checkers, which do not see the event queue's
// own locking inside Qt.
std::atomic<quint64> g_handover{0};

class WorkEvent : public QEvent {
public:
    static QEvent::Type Kind()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }
    explicit WorkEvent(std::function<void()> work) : QEvent(Kind()), m_work(std::move(work)) {}
    void Run()
    {
        if (m_work) m_work();
    }

private:
    std::function<void()> m_work;
};

class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override
    {
        g_handover.fetch_add(1, std::memory_order_acq_rel);
        if (e->type() != WorkEvent::Kind()) return QObject::event(e);
        try {
            static_cast<WorkEvent*>(e)->Run();
        } catch (...) {
            // A posted step never takes the event loop down, nor fails unheard.
            ReportUiError(std::current_exception());
        }
        return true;
    }
};

QObject* TheDispatcher(QCoreApplication* app)
{
    static Dispatcher* dispatcher = [app] {
        auto* d = new Dispatcher;
        d->moveToThread(app->thread());
        return d;
    }();
    return dispatcher;
}

std::mutex g_handlerLock;
UiErrorHandler g_handler;

} // namespace

void SetUiErrorHandler(UiErrorHandler handler)
{
    std::lock_guard guard(g_handlerLock);
    g_handler = std::move(handler);
}

void ReportUiError(std::exception_ptr error)
{
    UiErrorHandler handler;
    {
        std::lock_guard guard(g_handlerLock);
        handler = g_handler;
    }
    if (handler) {
        try {
            handler(error);
            return;
        } catch (...) {
            // The handler itself failed: the warning below still tells.
        }
    }
    qWarning().noquote() << "Unhandled error on the UI thread:" << ErrorText(error);
}

void AcceptPostedWork() { g_handover.fetch_add(0, std::memory_order_acquire); }

void PostToUiThread(std::function<void()> work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QObject* dispatcher = TheDispatcher(app);
    auto* event = new WorkEvent(std::move(work));
#if defined(__SANITIZE_THREAD__)
    // Qt guards its event queue with a futex-based lock that thread checkers
    // cannot see; under one, posting under a lock of ours makes posts from
    // several threads visibly ordered. Elsewhere Qt's own lock is enough, and
    // a second one only makes posting threads wait for each other's wake-up
    // of the UI thread.
    static std::mutex postLock;
    std::lock_guard guard(postLock);
#endif
    g_handover.fetch_add(1, std::memory_order_acq_rel);
    QCoreApplication::postEvent(dispatcher, event);
}

} // namespace Tarnfetch::Core
