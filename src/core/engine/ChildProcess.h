#pragma once

// A running outside tool: started in a process group of its own, standard
// input the null device, standard output and error on pipes. The group is
// killed as a whole, so a tool's own children die with it. A small guard
// process leads the group and runs the tool; when this program ends in any
// way (also killed), the guard's lifeline pipe closes and it kills the group,
// so no tool outlives the program. Every descriptor of ours is close-on-exec;
// the tool gets only its three.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace Tarnfetch::Core {

class ChildProcess {
public:
    // Variables set (or replaced) on top of this process's environment.
    using Environment = QList<std::pair<QString, QString>>;

    // Throws IoError (errno of the failed step) when the program cannot start.
    static std::shared_ptr<ChildProcess> Start(const QString& program, const QStringList& arguments,
                                               const QString& workingFolder, const Environment& extra = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    qint64 Pid() const { return m_pid; }

    // One line of standard output without its line end; false at the end.
    bool ReadLine(QByteArray& line);
    // The rest of standard output; stops with an IoError past maxBytes.
    QByteArray ReadAllOutput(qint64 maxBytes = qint64(256) << 20);
    // Reads standard error to its end on a thread of its own, keeping the
    // last 256 KiB; ErrorText waits for that thread.
    void DrainErrorInBackground();
    QString ErrorText();
    // Reads standard output to its end on a thread of its own, keeping nothing.
    void DiscardOutputInBackground();

    // Waits for the exit; the code, or 128 + signal for a signal death.
    int WaitForExit();
    // Waits at most timeout; none when the process still runs.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

    // SIGKILL to the whole process group; never throws.
    void Kill();

private:
    ChildProcess() = default;
    bool Fill();

    qint64 m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    int m_pidfd = -1;
    // Our end of the guard's lifeline: it closes with this process.
    int m_lifeline = -1;
    std::mutex m_mutex;
    bool m_reaped = false;
    int m_code = -1;
    QByteArray m_buffer;
    qsizetype m_offset = 0;
    bool m_eof = false;
    std::thread m_errReader;
    std::thread m_outReader;
    QByteArray m_errText;
    bool m_errDone = false;
};

// Kills a process when a token fires, for as long as it lives; the kill runs
// on the thread that cancels.
class KillOnStop {
public:
    KillOnStop(std::stop_token token, std::shared_ptr<ChildProcess> process)
        : m_process(std::move(process)), m_callback(std::move(token), Killer{m_process.get()})
    {
    }

private:
    struct Killer {
        ChildProcess* Process;
        void operator()() const { Process->Kill(); }
    };
    std::shared_ptr<ChildProcess> m_process;
    std::stop_callback<Killer> m_callback;
};

// A stop source that fires when the linked token does or when the time is up.
class TimeLimit {
public:
    TimeLimit(std::stop_token linked, std::chrono::milliseconds limit);
    ~TimeLimit();
    std::stop_token Token() const { return m_source.get_token(); }
    // True when the time ran out (not the linked token).
    bool Expired() const { return m_expired.load(); }

private:
    std::stop_source m_source;
    std::atomic<bool> m_expired{false};
    std::stop_callback<std::function<void()>> m_link;
    std::jthread m_timer;
};

} // namespace Tarnfetch::Core
