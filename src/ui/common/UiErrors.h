#pragma once

// Failures that reach the UI thread unhandled: shown in the one "Error"
// dialog; while it is open, further ones go to stderr so that a failing
// timer cannot stack dialogs.

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <utility>

class QWidget;

namespace Tarnfetch {

class UiErrors {
public:
    // The window that owns the "Error" dialog (the main window once it exists).
    static void SetOwner(QWidget* owner);
    static void Report(const QString& message);
    static void Report(const std::exception_ptr& error);
    // How many reports went to stderr because a dialog was open; for tests.
    static int Deferred();

    // Runs work, reporting what it throws.
    template <typename F>
    static void Guard(F&& work) noexcept
    {
        try {
            std::forward<F>(work)();
        } catch (...) {
            Report(std::current_exception());
        }
    }

    // Lets a task run on by itself; its failure is reported.
    static void Spawn(QCoro::Task<> task);
};

} // namespace Tarnfetch
