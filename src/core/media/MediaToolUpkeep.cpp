/*
 * Runs the fetching and updating of the video tools in a background pass, one at a time. Start
 * decides under m_mutex whether a pass is needed and launches its thread; Pass does the slow work
 * with the mutex released, on copies of the stamps. New stamps are merged into m_known by Apply,
 * then posted to the UI thread. The mutex guards the stamps, the applier and m_running, and m_idle
 * wakes WaitIdle when a pass ends.
 */
#include "core/media/MediaToolUpkeep.h"

#include "core/engine/EngineContext.h"
#include "core/engine/UiThread.h"
#include "core/model/Errors.h"

namespace Tarnfetch::Core {
namespace {

// An absent stamp and a "never" stamp both lose to the other argument; when neither is real, b or
// a comes back as it is. Ticks are compared in UTC, so stamps kept in different zones still order
// correctly.
std::optional<DateTime> Later(const std::optional<DateTime>& a, const std::optional<DateTime>& b)
{
    if (!a || a->IsNever()) return b;
    if (!b || b->IsNever()) return a;
    return a->ToUtc().Ticks >= b->ToUtc().Ticks ? a : b;
}

} // namespace

MediaToolUpkeep::MediaToolUpkeep(const HttpClient& client, std::function<DateTime()> utcNow)
    : m_client(client), m_utcNow(std::move(utcNow))
{
}

MediaToolUpkeep::~MediaToolUpkeep()
{
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
}

MediaToolUpkeep& MediaToolUpkeep::Of(EngineContext& engine)
{
    // Two threads may ask first at the same time; the lock lets just one of them create the
    // object.
    std::lock_guard guard(engine.m_upkeepMutex);
    if (!engine.m_toolUpkeep) {
        const auto clock = engine.Clock.UtcNow;
        engine.m_toolUpkeep = std::make_shared<MediaToolUpkeep>(
            engine.Client, clock ? clock : std::function<DateTime()>([] { return DateTime::UtcNow(); }));
    }
    return *engine.m_toolUpkeep;
}

void MediaToolUpkeep::Attach(const ToolStamps& known, Applier apply)
{
    std::lock_guard guard(m_mutex);
    m_known.YtDlpCheckedUtc = Later(m_known.YtDlpCheckedUtc, known.YtDlpCheckedUtc);
    m_known.ToolsLastUpdatedUtc = Later(m_known.ToolsLastUpdatedUtc, known.ToolsLastUpdatedUtc);
    m_apply = std::move(apply);
}

void MediaToolUpkeep::Start(bool fetchMissing)
{
    std::lock_guard guard(m_mutex);
    if (m_running) return;
    if (!fetchMissing) {
        // Most runs find nothing due: no thread for them.
        const DateTime now = m_utcNow();
        if (!MediaTools::YtDlpUpdateDue(m_known, m_failed, now) && !MediaTools::ToolsUpdateDue(m_known, m_failed, now))
            return;
    }
    m_running = true;
    // The last pass's thread has ended (m_running was false); join it before its successor.
    if (m_thread.joinable()) m_thread.join();
    m_thread = std::jthread([this, fetchMissing](std::stop_token token) {
        // An exception leaving a thread's function would end the program, and m_running must be
        // cleared however the pass ends.
        try {
            Pass(fetchMissing, token);
        } catch (...) {
            // A tool that is still missing is fetched again by the next run that needs it.
        }
        {
            // This must stay the thread's last use of m_mutex: once m_running is false, Start may
            // join this thread while holding that mutex.
            std::lock_guard done(m_mutex);
            m_running = false;
        }
        m_idle.notify_all();
    });
}

void MediaToolUpkeep::Pass(bool fetchMissing, std::stop_token token)
{
    if (!MediaTools::Supported()) return;
    if (fetchMissing && MediaTools::EnsureAsync(m_client, {}, token)) NoteFetched();
    ToolStamps known, failed;
    {
        // Copied after NoteFetched, so tools fetched a moment ago carry their new stamp into the
        // update check.
        std::lock_guard guard(m_mutex);
        known = m_known;
        failed = m_failed;
    }
    const ToolUpdate done = MediaTools::UpdateIfDueAsync(m_client, known, token, failed, m_utcNow);
    const DateTime now = m_utcNow();
    {
        std::lock_guard guard(m_mutex);
        if (done.YtDlpFailed) m_failed.YtDlpCheckedUtc = now;
        if (done.ToolsFailed) m_failed.ToolsLastUpdatedUtc = now;
    }
    if (done.Stamped.YtDlpCheckedUtc || done.Stamped.ToolsLastUpdatedUtc) Apply(done.Stamped);
}

void MediaToolUpkeep::NoteFetched()
{
    {
        std::lock_guard guard(m_mutex);
        // An existing stamp stays: replacing one lost tool does not make the others current.
        if (m_known.ToolsLastUpdatedUtc && !m_known.ToolsLastUpdatedUtc->IsNever()) return;
    }
    Apply(ToolStamps{std::nullopt, m_utcNow()});
}

void MediaToolUpkeep::Apply(const ToolStamps& stamps)
{
    // The posted task holds copies and not this object, so it may run after the upkeep is gone.
    Applier apply;
    {
        std::lock_guard guard(m_mutex);
        m_known.YtDlpCheckedUtc = Later(m_known.YtDlpCheckedUtc, stamps.YtDlpCheckedUtc);
        m_known.ToolsLastUpdatedUtc = Later(m_known.ToolsLastUpdatedUtc, stamps.ToolsLastUpdatedUtc);
        apply = m_apply;
    }
    // Workers never write the settings: the UI thread does.
    if (apply) PostToUiThread([apply, stamps] { apply(stamps); });
}

bool MediaToolUpkeep::WaitIdle(std::chrono::milliseconds bound)
{
    std::unique_lock guard(m_mutex);
    return m_idle.wait_for(guard, bound, [this] { return !m_running; });
}

bool MediaToolUpkeep::Running() const
{
    std::lock_guard guard(m_mutex);
    return m_running;
}

ToolStamps MediaToolUpkeep::Stamps() const
{
    std::lock_guard guard(m_mutex);
    return m_known;
}

ToolStamps MediaToolUpkeep::Failures() const
{
    std::lock_guard guard(m_mutex);
    return m_failed;
}

} // namespace Tarnfetch::Core
