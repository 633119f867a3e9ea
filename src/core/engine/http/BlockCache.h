#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace Tarnfetch::Core {

// Large buffers that come and go with every transfer (curl's receive buffer,
// a body read ahead of its sink), taken from blocks of one size that are
// mapped apart from the malloc arenas and kept for the next transfer. Freed
// into an arena, such a buffer lets glibc give the arena's top back to the
// system, and the next transfer faults the same pages in again, one by one.
// Thread-safe.
class BlockCache {
public:
    // Reserves address space for count blocks of blockBytes (rounded up to
    // whole pages); memory is used only where a block is written. Without
    // the address space every request goes to the heap. Up to keep
    // given-back blocks stay in memory for the transfers that follow, the
    // others are returned to the system at once.
    BlockCache(std::size_t blockBytes, std::size_t count, std::size_t keep);
    ~BlockCache();
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // The process's cache for HTTP transfers, never destroyed: curl frees
    // through it while the process exits.
    static BlockCache& Transfers();
    static constexpr std::size_t TransferBlockBytes = 1024 * 1024;
    // Smaller buffers come from the heap: they do not move an arena's top.
    static constexpr std::size_t LeastBlockBytes = 64 * 1024;

    std::size_t BlockBytes() const { return m_block; }
    // A block (the one given back last, still in memory, first), or nullptr
    // when every slot is in use.
    void* Take();
    bool Owns(const void* p) const
    {
        return m_base && static_cast<const char*>(p) >= m_base && static_cast<const char*>(p) < m_end;
    }
    void Give(void* p);
    // Blocks taken and not given back.
    std::size_t InUse() const;

    // Returns the kept blocks' memory to the system: no transfer follows soon.
    void Cool();
    bool HasWarm() const;

    // malloc, free, realloc, calloc and strdup, with a block for a malloc
    // of LeastBlockBytes to BlockBytes() while one is free (not for a realloc).
    void* Malloc(std::size_t n);
    void Free(void* p);
    void* Realloc(void* p, std::size_t n);
    static void* Calloc(std::size_t count, std::size_t n);
    static char* Strdup(const char* s);

private:
    void CoolLocked(std::size_t keep);

    char* m_base = nullptr;
    char* m_end = nullptr;
    std::size_t m_block = 0;
    std::size_t m_slots = 0;
    std::size_t m_keep = 0;
    mutable std::mutex m_mutex;
    std::vector<std::size_t> m_warm;  // given back, still in memory
    std::vector<std::size_t> m_cold;  // given back, returned to the system
    std::size_t m_fresh = 0;          // slots never used yet start here
};

// A growing byte buffer whose room is a cache's block when the bytes fit
// one, else the heap. Move-only.
class BlockBuffer {
public:
    explicit BlockBuffer(BlockCache& cache = BlockCache::Transfers()) : m_cache(&cache) {}
    ~BlockBuffer() { Clear(); }
    BlockBuffer(BlockBuffer&& o) noexcept;
    BlockBuffer& operator=(BlockBuffer&& o) noexcept;
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    // Room for n bytes in all; false, and nothing changed, when memory ran out.
    bool Reserve(std::size_t n);
    bool Append(const char* data, std::size_t n);
    const char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    bool Empty() const { return m_size == 0; }
    // Empties the buffer and lets its room go.
    void Clear();

private:
    bool Grow(std::size_t need, std::size_t wanted);

    BlockCache* m_cache;
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_room = 0;
};

} // namespace Tarnfetch::Core
