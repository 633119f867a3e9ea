#pragma once

// Waits for a task in a nested event loop and hands back its result or
// rethrows its failure. For programs without a window and for tests; the
// UI thread of the application awaits instead. (QCoro's own waitFor never
// returns when the task fails.)

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>

namespace Tarnfetch::Core {

namespace BlockOnDetail {

template <typename T>
QCoro::Task<> Capture(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& failure, bool& done,
                      QEventLoop& loop)
{
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    done = true;
    // A task that ended before the loop ran leaves nothing to wake.
    if (loop.isRunning()) loop.quit();
}

inline QCoro::Task<> CaptureVoid(QCoro::Task<> task, std::exception_ptr& failure, bool& done, QEventLoop& loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    done = true;
    if (loop.isRunning()) loop.quit();
}

} // namespace BlockOnDetail

template <typename T>
T BlockOn(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::exception_ptr failure;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        BlockOnDetail::CaptureVoid(std::move(task), failure, done, loop);
        if (!done) loop.exec();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> value;
        BlockOnDetail::Capture(std::move(task), value, failure, done, loop);
        if (!done) loop.exec();
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }
}

} // namespace Tarnfetch::Core
