#pragma once

// What the manager's tests share: a fixture with its own data and download
// folders, a hand-driven clock, and a scripted stand-in for the HTTP engine
// whose runs wait until the test tells each one how to end.

#include "app/DefaultRunners.h"
#include "core/engine/BlockOn.h"
#include "core/engine/DownloadManager.h"
#include "core/engine/WorkerRegistry.h"
#include "core/engine/storage/ListJournal.h"
#include "core/engine/WorkerRunner.h"
#include "core/engine/http/HttpRunner.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/JsonContext.h"
#include "core/web/WebUiServer.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace Tarnfetch::Testing {

using namespace Tarnfetch::Core;

// The list file alone, as another program reads it after a clean exit; a
// journal left beside it is a failure.
inline QList<DownloadRecord> ListAfterExit(const QString& listPath)
{
    EXPECT_FALSE(QFile::exists(ListJournal::PathFor(listPath))) << "a journal was left beside the list";
    QFile file(listPath);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << listPath.toStdString();
    return JsonContext::DeserializeDownloadRecords(file.readAll()).value_or(QList<DownloadRecord>{});
}

// A stand-in HTTP run: blocks until its outcome is set or its token fires
// (then it ends as cancelled); runs set to ignore cancellation block until
// Unblock.
class ScriptedEngine {
public:
    using Outcome = std::function<void(WorkerRun&)>;

    ~ScriptedEngine() { Unblock(); }

    std::function<void(WorkerRun&)> Body()
    {
        return [this](WorkerRun& run) { Run(run); };
    }

    void Finish(const DownloadItemPtr& item, Outcome outcome)
    {
        {
            std::lock_guard guard(m_lock);
            m_outcomes[item.get()] = std::move(outcome);
        }
        m_changed.notify_all();
    }
    void Succeed(const DownloadItemPtr& item)
    {
        Finish(item, [](WorkerRun&) {});
    }
    template <typename E>
    void Fail(const DownloadItemPtr& item, E error)
    {
        Finish(item, [error](WorkerRun&) { throw error; });
    }
    // The run of item keeps going after its cancellation, until Unblock.
    void IgnoreCancellation(const DownloadItemPtr& item)
    {
        std::lock_guard guard(m_lock);
        m_stubborn[item.get()] = true;
    }
    void Unblock()
    {
        {
            std::lock_guard guard(m_lock);
            m_unblocked = true;
        }
        m_changed.notify_all();
    }
    int Started() const { return m_started.load(); }
    // Settings each run saw, in start order.
    std::vector<std::shared_ptr<const RunSettings>> Seen() const
    {
        std::lock_guard guard(m_lock);
        return m_seen;
    }

private:
    void Run(WorkerRun& run)
    {
        const DownloadItem* key = run.Item.get();
        std::unique_lock lock(m_lock);
        m_seen.push_back(run.Settings);
        m_started.fetch_add(1);
        if (m_stubborn[key]) {
            m_changed.wait(lock, [&] { return m_unblocked; });
            throw OperationCanceled();
        }
        std::stop_token token = run.Token;
        m_changed.wait(lock, token, [&] { return m_outcomes.count(key) > 0; });
        if (!m_outcomes.count(key)) throw OperationCanceled();
        Outcome outcome = std::move(m_outcomes[key]);
        m_outcomes.erase(key);
        lock.unlock();
        outcome(run);
    }

    mutable std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::map<const DownloadItem*, Outcome> m_outcomes;
    std::map<const DownloadItem*, bool> m_stubborn;
    std::vector<std::shared_ptr<const RunSettings>> m_seen;
    bool m_unblocked = false;
    std::atomic<int> m_started{0};
};

// A clock the test moves by hand.
struct ManualClock {
    qint64 Ticks = 1'000'000;
    DateTime Utc = DateTime::FromUnixMilliseconds(1'700'000'000'000);
    int Hour = 12;

    EngineClock Get()
    {
        EngineClock c;
        c.Ticks = [this] { return Ticks; };
        c.Frequency = 1000;  // milliseconds
        c.UtcNow = [this] { return Utc; };
        c.LocalHour = [this] { return Hour; };
        return c;
    }
    void AdvanceMs(qint64 ms) { Ticks += ms; }
};

class ManagerTest : public TempHomeTest {
protected:
    ManagerTest()
    {
        AppPaths::ResetForTesting();
        Downloads = Env.MakeDir(QStringLiteral("Downloads"));
        Settings.DownloadFolder = Downloads;
    }
    ~ManagerTest() override
    {
        Engine.Unblock();
        if (Manager) {
            // Let every run end and its end arrive, so nothing is left posted for a later test.
            if (!Manager->ShuttingDown()) BlockOn(Manager->ShutdownAsync());
            WaitUntil([] { return WorkerRegistry::Instance().RunningCount() == 0; });
            QCoreApplication::processEvents();
            Manager->WaitForSaves(EventBound);
            WebUi.reset();
            Manager.reset();
        }
        AppPaths::ResetForTesting();
    }

    // The manager over the current data folder, with the scripted engine
    // unless the real one is asked for.
    DownloadManager& Make(bool realEngine = false)
    {
        RunnerTable runners = Runners;
        if (!realEngine)
            runners.Set(DownloadKind::Http,
                        [this](RunnerHost& host) { return std::make_unique<HttpRunner>(host, Engine.Body()); });
        if (MoreRunners) MoreRunners(runners);
        EngineOptions options = Options;
        options.Clock = Clock.Get();
        WebUi.reset();
        Manager = std::make_unique<DownloadManager>(Settings, std::move(runners), EngineContext::Make(options));
        WebUi = std::make_unique<WebUiServer>(*Manager);
        Manager->SetWorkerWaitBoundForTesting(std::chrono::milliseconds(300));
        return *Manager;
    }

    DownloadItemPtr Add(const QString& url, bool start = true, const QString& fileName = {})
    {
        LinkRequest request;
        request.Url = url;
        if (!fileName.isEmpty()) request.FileName = fileName;
        request.UseYtDlp = false;
        AddOptions options;
        options.Start = start;
        return BlockOn(Manager->AddAsync(request, options));
    }

    // The list as the next start loads it once every save has been written.
    QList<DownloadRecord> Saved()
    {
        EXPECT_TRUE(Manager->WaitForSaves(EventBound));
        try {
            return ListJournal::Read(AppPaths::DownloadsFile()).value_or(QList<DownloadRecord>{});
        } catch (...) {
            return {};
        }
    }

    void WriteList(const QByteArray& bytes)
    {
        QDir().mkpath(AppPaths::DataDir());
        QFile f(AppPaths::DownloadsFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    bool Ends(const DownloadItemPtr& item)
    {
        return WaitUntil([&] { return !item->Running.load(); });
    }

    AppSettings Settings;
    ManualClock Clock;
    // The engine's time-outs and steps for the next Make; the clock is Clock's.
    EngineOptions Options;
    // The runners for the next Make; HTTP is the scripted engine unless the real one is asked for.
    RunnerTable Runners = DefaultRunners();
    ScriptedEngine Engine;
    // Changes the runner table of the next Make (after the scripted HTTP engine).
    std::function<void(RunnerTable&)> MoreRunners;
    QString Downloads;
    std::unique_ptr<DownloadManager> Manager;
    // The web interface over Manager, as the program has one (off unless the settings turn it on).
    std::unique_ptr<WebUiServer> WebUi;
};

} // namespace Tarnfetch::Testing
