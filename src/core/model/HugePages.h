#pragma once

// Large blocks that are filled once and kept (a long download list and what
// is made from it) are asked for in huge pages: on some machines the first
// touch of each small page costs more than filling it.

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace Tarnfetch::Core::HugePages {

inline constexpr std::size_t Size = std::size_t(2) << 20;

// Advises the whole huge pages inside [data, data + size) before they are
// first touched; a block smaller than two of them is left as it is. Only
// advice: where huge pages are off nothing changes.
inline void Advise(void* data, std::size_t size)
{
    if (!data || size < 2 * Size) return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + Size - 1) & ~std::uintptr_t(Size - 1);
    const std::uintptr_t end = (at + size) & ~std::uintptr_t(Size - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace Tarnfetch::Core::HugePages
