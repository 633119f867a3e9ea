#include "core/engine/RunSettings.h"

namespace Tarnfetch::Core {
namespace {

// A text of its own: no buffer shared with the live settings (Qt's
// copy-on-write checks are not made for two threads).
QString Own(const Text& text)
{
    if (!text) return {};
    return QString(text->constData(), text->size());
}

} // namespace

RunSettings RunSettings::From(const AppSettings& live)
{
    return RunSettings{
        .DownloadFolder = Own(live.DownloadFolder),
        .DirectWrite = live.DirectWrite,
        .TemporaryFolder = Own(live.TemporaryFolder),
        .SmartConnections = live.SmartConnections,
        .Connections = live.Connections,
        .SpeedLimitKBps = live.SpeedLimitKBps,
        .MediaQuality = Own(live.MediaQuality),
        .CookiesFromBrowser = Own(live.CookiesFromBrowser),
    };
}

} // namespace Tarnfetch::Core
