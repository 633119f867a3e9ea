/*
 * Checks calls that another thread makes onto the UI thread: what comes back as a value, a
 * failure, a time-out or a cancellation. The test's own thread plays the UI thread, so it has to
 * serve the event loop while a helper thread makes the blocking call; otherwise the work would
 * never run. The last test covers work that is posted without waiting, whose exception goes to a
 * handler instead.
 */
#include "core/engine/UiThread.h"

#include "core/model/Errors.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Tarnfetch::Testing {
namespace {

using namespace Tarnfetch::Core;
using namespace std::chrono_literals;

// What a call onto the UI thread ended with, seen from the calling thread.
struct Outcome {
    // Stays 0 when the call throws.
    int Value = 0;
    QString Failure;
    bool Canceled = false;
    bool TimedOut = false;
};

// Runs call on a thread of its own while this (the UI) thread serves the event loop.
Outcome CallFromAnotherThread(const std::function<int()>& call)
{
    Outcome outcome;
    std::atomic<bool> done{false};
    std::jthread caller([&] {
        // An exception leaving a thread's function would end the program, so each expected kind is
        // turned into fields of the outcome here.
        try {
            outcome.Value = call();
        } catch (const OperationCanceled&) {
            outcome.Canceled = true;
        } catch (const TimeoutError& e) {
            outcome.TimedOut = true;
            outcome.Failure = e.Message();
        } catch (const Error& e) {
            outcome.Failure = e.Message();
        }
        // Set last, so the outcome is complete once the waiting thread sees the flag.
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    return outcome;
}

TEST(UiThreadCalls, AnswerWithTheUiThreadsValueOrFailure)
{
    const QString late = QStringLiteral("No answer in time.");
    QThread* ranOn = nullptr;
    Outcome value = CallFromAnotherThread([&] {
        return CallOnUiThread(
            [&] {
                ranOn = QThread::currentThread();
                return 42;
            },
            10s, {}, late);
    });
    EXPECT_EQ(value.Value, 42);
    EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());

    Outcome thrown = CallFromAnotherThread([&] {
        // The return type is spelled out because a lambda that only throws would otherwise return
        // void, not int.
        return CallOnUiThread([]() -> int { throw IoError(QStringLiteral("The disk is full.")); }, 10s, {}, late);
    });
    EXPECT_EQ(thrown.Failure, QStringLiteral("The disk is full."));

    // An answer given later, from yet another thread.
    std::jthread answerer;
    // The work returns before the answer exists. The reply is copied into the answering thread,
    // and that thread is held outside the work, since a local jthread would be joined before the
    // work could return.
    Outcome later = CallFromAnotherThread([&] {
        std::function<void(UiReply<int>)> work = [&](UiReply<int> reply) {
            answerer = std::jthread([reply] { reply.Set(7); });
        };
        return CallOnUiThread<int>(std::move(work), 10s, {}, late);
    });
    EXPECT_EQ(later.Value, 7);

    // Never answered: the bound ends the wait; a fired token ends it too.
    Outcome silent = CallFromAnotherThread([&] {
        // The work runs but drops its reply unanswered, so only the 50 ms bound can end the call.
        std::function<void(UiReply<int>)> work = [](UiReply<int>) {};
        return CallOnUiThread<int>(std::move(work), 50ms, {}, late);
    });
    EXPECT_TRUE(silent.TimedOut);
    EXPECT_EQ(silent.Failure, late);
    std::stop_source stopped;
    stopped.request_stop();
    Outcome canceled = CallFromAnotherThread([&] {
        std::function<void(UiReply<int>)> work = [](UiReply<int>) {};
        return CallOnUiThread<int>(std::move(work), 10s, stopped.get_token(), late);
    });
    EXPECT_TRUE(canceled.Canceled);
    // Fired while the caller waits: the stop wakes it, long before the bound.
    std::stop_source laterStop;
    Outcome stoppedWhileWaiting = CallFromAnotherThread([&] {
        // The stop comes from inside the work, on the UI thread, while the caller is already
        // blocked.
        std::function<void(UiReply<int>)> work = [&](UiReply<int>) { laterStop.request_stop(); };
        return CallOnUiThread<int>(std::move(work), 30s, laterStop.get_token(), late);
    });
    EXPECT_TRUE(stoppedWhileWaiting.Canceled);
    EXPECT_FALSE(stoppedWhileWaiting.TimedOut);
}

TEST(UiThreadCalls, PostedWorkHandsItsFailureToTheHandler)
{
    std::exception_ptr seen;
    SetUiErrorHandler([&](std::exception_ptr error) { seen = error; });
    PostToUiThread([] { throw IoError(QStringLiteral("broken")); });
    // The posted work runs only when this thread serves its event loop, which the wait does.
    EXPECT_TRUE(WaitUntil([&] { return seen != nullptr; }));
    // The handler refers to a local variable, so it is taken out before the test returns.
    SetUiErrorHandler({});
    try {
        // Rethrowing shows that the failure kept its own type on the way to the handler, not just
        // its message.
        std::rethrow_exception(seen);
    } catch (const IoError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("broken"));
    } catch (...) {
        ADD_FAILURE() << "another failure reached the handler";
    }
}

} // namespace
} // namespace Tarnfetch::Testing
