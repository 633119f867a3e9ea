#include "core/engine/http/BlockCache.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace Tarnfetch::Core {

BlockCache::BlockCache(std::size_t blockBytes, std::size_t count, std::size_t keep) : m_keep(keep)
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    m_block = (std::max<std::size_t>(blockBytes, 1) + page - 1) / page * page;
    if (count == 0) return;
    // Address space only: pages are made when written, and the system may
    // refuse memory at that time rather than now.
    void* base = ::mmap(nullptr, m_block * count, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (base == MAP_FAILED) return;
    // A huge page would make one small write cost 2 MiB.
    ::madvise(base, m_block * count, MADV_NOHUGEPAGE);
    m_base = static_cast<char*>(base);
    m_end = m_base + m_block * count;
    m_slots = count;
    m_warm.reserve(count);
    m_cold.reserve(count);
}

BlockCache::~BlockCache()
{
    if (m_base) ::munmap(m_base, m_block * m_slots);
}

BlockCache& BlockCache::Transfers()
{
    // A handful of transfers at a time is the usual load; past the slots
    // buffers come from the heap as before.
    static BlockCache* cache = new BlockCache(TransferBlockBytes, 32, 6);
    return *cache;
}

void* BlockCache::Take()
{
    std::lock_guard lock(m_mutex);
    std::size_t slot;
    if (!m_warm.empty()) {
        slot = m_warm.back();
        m_warm.pop_back();
    } else if (!m_cold.empty()) {
        slot = m_cold.back();
        m_cold.pop_back();
    } else if (m_fresh < m_slots) {
        slot = m_fresh++;
    } else {
        return nullptr;
    }
    return m_base + slot * m_block;
}

void BlockCache::Give(void* p)
{
    const std::size_t slot = std::size_t(static_cast<char*>(p) - m_base) / m_block;
    std::lock_guard lock(m_mutex);
    m_warm.push_back(slot);
    CoolLocked(m_keep);
}

void BlockCache::Cool()
{
    std::lock_guard lock(m_mutex);
    CoolLocked(0);
}

bool BlockCache::HasWarm() const
{
    std::lock_guard lock(m_mutex);
    return !m_warm.empty();
}

void BlockCache::CoolLocked(std::size_t keep)
{
    // The oldest go first; their slots read as zeros when used again.
    while (m_warm.size() > keep) {
        const std::size_t slot = m_warm.front();
        m_warm.erase(m_warm.begin());
        ::madvise(m_base + slot * m_block, m_block, MADV_DONTNEED);
        m_cold.push_back(slot);
    }
}

std::size_t BlockCache::InUse() const
{
    std::lock_guard lock(m_mutex);
    return m_fresh - m_warm.size() - m_cold.size();
}

void* BlockCache::Malloc(std::size_t n)
{
    if (n >= LeastBlockBytes && n <= m_block)
        if (void* p = Take()) return p;
    return std::malloc(n);
}

void BlockCache::Free(void* p)
{
    if (Owns(p)) Give(p);
    else std::free(p);
}

void* BlockCache::Realloc(void* p, std::size_t n)
{
    // What grows by realloc (curl's copy of a paused body) is the heap's:
    // kept for reuse, its pages would stay in memory long after the pause.
    if (!Owns(p)) return std::realloc(p, n);
    if (n <= m_block) return p;
    void* q = std::malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, m_block);
    Give(p);
    return q;
}

void* BlockCache::Calloc(std::size_t count, std::size_t n) { return std::calloc(count, n); }

char* BlockCache::Strdup(const char* s) { return ::strdup(s); }

BlockBuffer::BlockBuffer(BlockBuffer&& o) noexcept
    : m_cache(o.m_cache), m_data(std::exchange(o.m_data, nullptr)), m_size(std::exchange(o.m_size, 0)),
      m_room(std::exchange(o.m_room, 0))
{
}

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& o) noexcept
{
    if (this != &o) {
        Clear();
        m_cache = o.m_cache;
        m_data = std::exchange(o.m_data, nullptr);
        m_size = std::exchange(o.m_size, 0);
        m_room = std::exchange(o.m_room, 0);
    }
    return *this;
}

bool BlockBuffer::Reserve(std::size_t n) { return n <= m_room || Grow(n, n); }

bool BlockBuffer::Append(const char* data, std::size_t n)
{
    if (n > m_room - m_size) {
        if (n > SIZE_MAX - m_size) return false;
        const std::size_t need = m_size + n;
        if (!Grow(need, std::max(need, m_room * 2))) return false;
    }
    if (n > 0) std::memcpy(m_data + m_size, data, n);
    m_size += n;
    return true;
}

bool BlockBuffer::Grow(std::size_t need, std::size_t wanted)
{
    char* next = nullptr;
    std::size_t room = 0;
    const bool inBlock = m_data && m_cache->Owns(m_data);
    if (!inBlock && need >= BlockCache::LeastBlockBytes && need <= m_cache->BlockBytes()) {
        next = static_cast<char*>(m_cache->Take());
        room = m_cache->BlockBytes();
    }
    if (!next) {
        room = wanted;
        if (!inBlock) {
            // The heap's own growth, which may extend the room in place.
            next = static_cast<char*>(std::realloc(m_data, room));
            if (!next) return false;
            m_data = next;
            m_room = room;
            return true;
        }
        next = static_cast<char*>(std::malloc(room));
        if (!next) return false;
    }
    if (m_size > 0) std::memcpy(next, m_data, m_size);
    if (inBlock) m_cache->Give(m_data);
    else std::free(m_data);
    m_data = next;
    m_room = room;
    return true;
}

void BlockBuffer::Clear()
{
    if (m_data) {
        if (m_cache->Owns(m_data)) m_cache->Give(m_data);
        else std::free(m_data);
    }
    m_data = nullptr;
    m_size = 0;
    m_room = 0;
}

} // namespace Tarnfetch::Core
