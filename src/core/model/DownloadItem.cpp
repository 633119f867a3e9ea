#include "core/model/DownloadItem.h"

namespace Tarnfetch::Core {

DownloadItem::DownloadItem(DownloadRecord record) : Record(std::move(record))
{
    Downloaded.store(Record.Downloaded);
}

} // namespace Tarnfetch::Core
