#pragma once

// The video tools' upkeep: fetching missing tools and keeping them current
// (yt-dlp's own update once a day, FFmpeg and Deno every 30 days) on a
// thread of its own. One per engine context, so the window, the headless
// driver and the web interface share it through their manager.
//
// A download never waits for an update check: runs use the installed tools
// at once and only ask for a pass in the background. A failed check is
// remembered here and tried again a day later.
//
// Threads: Attach on the UI thread; Start and NoteFetched from any thread.
// New stamps reach the settings only on the UI thread, through the applier
// handed to Attach.

#include "core/media/MediaTools.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Tarnfetch::Core {

class EngineContext;

class MediaToolUpkeep {
public:
    // Sets and saves stamps in the settings; called on the UI thread.
    using Applier = std::function<void(const ToolStamps&)>;

    MediaToolUpkeep(const HttpClient& client, std::function<DateTime()> utcNow);
    // Stops a running pass (its tool run is killed, its fetch cancelled) and waits for it.
    ~MediaToolUpkeep();
    MediaToolUpkeep(const MediaToolUpkeep&) = delete;
    MediaToolUpkeep& operator=(const MediaToolUpkeep&) = delete;

    // The context's upkeep, made on first use; it ends with the context.
    static MediaToolUpkeep& Of(EngineContext& engine);

    // The settings' stamps as the UI thread sees them, and where new ones go.
    // Stamps this upkeep set later than those are kept.
    void Attach(const ToolStamps& known, Applier apply);
    // A background pass unless one runs: the missing tools when fetchMissing,
    // then the due updates. Never blocks.
    void Start(bool fetchMissing);
    // The tools were just fetched for the first time: they count as current.
    void NoteFetched();
    // Waits until no pass runs; false when the bound passes first.
    bool WaitIdle(std::chrono::milliseconds bound);
    bool Running() const;
    // The stamps as this upkeep knows them, and when checks last failed.
    ToolStamps Stamps() const;
    ToolStamps Failures() const;

private:
    void Pass(bool fetchMissing, std::stop_token token);
    void Apply(const ToolStamps& stamps);

    const HttpClient& m_client;
    const std::function<DateTime()> m_utcNow;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    ToolStamps m_known;
    ToolStamps m_failed;
    Applier m_apply;
    bool m_running = false;
    std::jthread m_thread;
};

} // namespace Tarnfetch::Core
