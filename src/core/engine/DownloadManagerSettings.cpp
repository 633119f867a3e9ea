// Speed limits, the alternative-speed schedule and applying changed settings.

#include "core/engine/DownloadManager.h"

#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/L.h"

#include <algorithm>

namespace Tarnfetch::Core {

void DownloadManager::ApplySpeedLimits()
{
    m_engine->Limiter.SetBytesPerSecond(qint64(Settings.EffectiveDownloadLimitKBps()) * 1024);
    for (const auto& [kind, runner] : m_runners) runner->ApplySpeedLimits(Settings);
}

void DownloadManager::ToggleAltSpeed()
{
    Settings.AltSpeedEnabled = !Settings.AltSpeedEnabled;
    AppPaths::SaveSettings(Settings);
    ApplySpeedLimits();
}

bool DownloadManager::CheckAltSpeedSchedule()
{
    if (!Settings.AltSpeedScheduleEnabled) return false;
    const int hour = m_engine->Clock.LocalHour();
    const int start = std::clamp(Settings.AltSpeedStartHour, 0, 23);
    const int end = std::clamp(Settings.AltSpeedEndHour, 0, 23);
    bool inside = false;
    if (start < end) inside = start <= hour && hour < end;
    else if (end < start) inside = hour >= start || hour < end;
    if (Settings.AltSpeedEnabled == inside) return false;
    Settings.AltSpeedEnabled = inside;
    AppPaths::SaveSettings(Settings);
    ApplySpeedLimits();
    return true;
}

QCoro::Task<> DownloadManager::ApplySettingsAsync()
{
    // Speed limits with each kind's own settings (the torrent engine's among them).
    ApplySpeedLimits();
    emit SettingsApplied();
    const bool saved = AppPaths::SaveSettings(Settings);
    Schedule();
    // Everything is in force; only the file lags behind, and the user must know.
    if (!saved) throw IoError(L::T("The settings could not be saved."));
    co_return;
}

} // namespace Tarnfetch::Core
