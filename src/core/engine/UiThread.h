#pragma once

// The way other threads reach the UI thread (the Qt main thread): post work
// to it, or call it and wait within a bound for the answer. Nothing posted
// there swallows an exception: what escapes posted work goes to the one
// application-level handler.

#include "core/model/Errors.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace Tarnfetch::Core {

// Runs work on the UI thread, in posting order; any thread may call it. The
// work and everything it holds is freed on the UI thread too. Dropped when
// there is no application object. An exception that escapes work goes to
// the UI error handler.
void PostToUiThread(std::function<void()> work);
// For code that sees posted events before they reach their receiver (an
// application-wide event filter): takes over what the posting threads wrote.
void AcceptPostedWork();

// Receives what escapes work posted to the UI thread, on that thread. The
// application shows it; until it sets one, the failure is logged.
using UiErrorHandler = std::function<void(std::exception_ptr)>;
void SetUiErrorHandler(UiErrorHandler handler);
void ReportUiError(std::exception_ptr error);

namespace UiCallDetail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct State {
    std::mutex Lock;
    // Not condition_variable_any: that one wakes its waiter while holding a
    // lock of its own, which the waiter must then wait for.
    std::condition_variable Changed;
    bool Done = false;
    std::optional<Stored<T>> Value;
    std::exception_ptr Failure;

    void Finish(std::optional<Stored<T>> value, std::exception_ptr failure)
    {
        {
            std::lock_guard guard(Lock);
            if (Done) return;
            Done = true;
            Value = std::move(value);
            Failure = std::move(failure);
        }
        Changed.notify_all();
    }
};

} // namespace UiCallDetail

// The answer to one call onto the UI thread, given once (later answers are
// ignored) from the UI thread or any other.
template <typename T>
class UiReply {
public:
    explicit UiReply(std::shared_ptr<UiCallDetail::State<T>> state) : m_state(std::move(state)) {}

    template <typename U = T>
        requires(!std::is_void_v<U>)
    void Set(U value) const
    {
        m_state->Finish(std::move(value), nullptr);
    }
    template <typename U = T>
        requires std::is_void_v<U>
    void Set() const
    {
        m_state->Finish(std::monostate{}, nullptr);
    }
    void Fail(std::exception_ptr failure) const { m_state->Finish(std::nullopt, std::move(failure)); }

private:
    std::shared_ptr<UiCallDetail::State<T>> m_state;
};

// Calls work on the UI thread and blocks this thread (never the UI thread)
// until work has answered through its reply, then returns the value or
// rethrows the failure. Throws OperationCanceled when token fires first, and
// TimeoutError(timeoutMessage) when bound passes first. An exception that
// escapes work becomes the answer.
template <typename T>
T CallOnUiThread(std::function<void(UiReply<T>)> work, std::chrono::milliseconds bound, std::stop_token token,
                 const QString& timeoutMessage)
{
    auto state = std::make_shared<UiCallDetail::State<T>>();
    PostToUiThread([state, work = std::move(work)] {
        try {
            work(UiReply<T>(state));
        } catch (...) {
            state->Finish(std::nullopt, std::current_exception());
        }
    });
    // A stop wakes the wait; taking the lock first keeps that wake from
    // slipping in between the wait's check and its sleep.
    std::stop_callback wake(token, [&state] {
        { std::lock_guard guard(state->Lock); }
        state->Changed.notify_all();
    });
    std::unique_lock lock(state->Lock);
    if (!state->Changed.wait_for(lock, bound, [&] { return state->Done || token.stop_requested(); }) ||
        !state->Done) {
        if (token.stop_requested()) throw OperationCanceled();
        throw TimeoutError(timeoutMessage);
    }
    if (state->Failure) std::rethrow_exception(state->Failure);
    if constexpr (!std::is_void_v<T>) return std::move(*state->Value);
}

// The same for work that answers with its return value.
template <typename F>
auto CallOnUiThread(F work, std::chrono::milliseconds bound, std::stop_token token, const QString& timeoutMessage)
    -> std::invoke_result_t<F>
{
    using T = std::invoke_result_t<F>;
    std::function<void(UiReply<T>)> answer = [work = std::move(work)](UiReply<T> reply) mutable {
        if constexpr (std::is_void_v<T>) {
            work();
            reply.Set();
        } else {
            reply.Set(work());
        }
    };
    return CallOnUiThread<T>(std::move(answer), bound, std::move(token), timeoutMessage);
}

} // namespace Tarnfetch::Core
