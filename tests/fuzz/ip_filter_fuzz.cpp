// Block-list text: parsing never crashes, every range is ordered, and the
// merged table is sorted with a gap between neighbours.
#include "core/torrent/IpFilter.h"

#include <cstdint>
#include <cstdlib>

using namespace Tarnfetch::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    std::vector<IpFilter::IpRange> list = IpFilter::ParseText(text);
    for (const auto& r : list)
        if (r.Start > r.End) std::abort();
    const auto merged = IpFilter::MergeRanges(list);
    for (size_t i = 1; i < merged.size(); ++i)
        if (quint64(merged[i].Start) <= quint64(merged[i - 1].End) + 1) std::abort();
    return 0;
}
