// A stand-in for DownloadItem::LogError until the item's own implementation
// lands. It is weak, so the real definition wins as soon as it is linked in.

#include "core/model/DownloadItem.h"

namespace Tarnfetch::Core {

__attribute__((weak)) void DownloadItem::LogError(const QString& context, const QString& message)
{
    std::lock_guard lock(Lock);
    if (!Record.ErrorLog) Record.ErrorLog = QList<QString>{};
    Record.ErrorLog->append(context + QStringLiteral(": ") + message);
}

} // namespace Tarnfetch::Core
