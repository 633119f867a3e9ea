#pragma once

// What the host tests share: a first instance played by the test process,
// and runs of the real binary and the helper with captured stdio.

#include "core/model/Records.h"
#include "host/LaunchPipe.h"
#include "host/Program.h"
#include "platform/InstanceLock.h"
#include "platform/Spawn.h"
#include "support/TempHome.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Tarnfetch::Testing {

// Collects what a listener hands over, on any thread.
class LinkSink {
public:
    LaunchListener::Callback Callback()
    {
        return [this](QList<Core::LinkRequest> links) {
            std::lock_guard lock(m_mutex);
            m_lists.append(std::move(links));
            m_changed.notify_all();
        };
    }
    // Waits until count lists have arrived; false when they do not within the time.
    bool WaitFor(qsizetype count, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_lists.size() >= count; });
    }
    QList<QList<Core::LinkRequest>> Lists()
    {
        std::lock_guard lock(m_mutex);
        return m_lists;
    }
    // The links of each list as their Url texts.
    QList<QStringList> Urls();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<QList<Core::LinkRequest>> m_lists;
};

// The first instance: holds the lock in this user's runtime folder and
// listens on the launch socket.
class FirstInstance {
public:
    explicit FirstInstance(LaunchLimits limits = {});
    LinkSink Sink;
    Platform::InstanceLock Lock;
    std::unique_ptr<LaunchListener> Listener;
};

struct ProcessRun {
    int ExitCode = -1;
    QByteArray Stdout;
    QByteArray Stderr;
};

// Runs a program with input on a pipe as its stdin and its stdout and
// stderr captured apart; waits up to two minutes.
ProcessRun RunWithPipes(const QString& program, const QStringList& arguments, const QByteArray& input = {});

// Kills a child the test started when the test ends, passed or not.
class KillAtEnd {
public:
    explicit KillAtEnd(Platform::ChildProcess& child) : m_child(child) {}
    ~KillAtEnd()
    {
        m_child.Kill();
        m_child.WaitForExit(std::chrono::seconds(30));
    }

private:
    Platform::ChildProcess& m_child;
};

// Reads the child's captured output until it holds marker or ends.
bool WaitForOutput(Platform::ChildProcess& child, QByteArray& said, const QByteArray& marker);
inline bool WaitForReady(Platform::ChildProcess& child, QByteArray& said) { return WaitForOutput(child, said, "ready"); }

QString TarnfetchBinary();
QString HelperBinary();

} // namespace Tarnfetch::Testing
