#pragma once

// Room for the many items a start makes at once: one block of memory, asked
// for in huge pages, handed out in order. Made one by one, ten thousand items
// cost as much in first-touch page faults as the rest of the start. The block
// goes when the last item made in it does; an item removed earlier leaves its
// room unused until then.

#include "core/model/HugePages.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include <sys/mman.h>

namespace Tarnfetch::Core {

class ItemArena {
public:
    explicit ItemArena(std::size_t bytes)
    {
        if (bytes < 2 * HugePages::Size) return;
        // Whole huge pages, so that the last one is advised too.
        bytes = (bytes + HugePages::Size - 1) & ~(HugePages::Size - 1);
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return;
        HugePages::Advise(block, bytes);
        m_begin = static_cast<char*>(block);
        m_next = m_begin;
        m_end = m_begin + bytes;
    }
    ~ItemArena()
    {
        if (m_begin) ::munmap(m_begin, std::size_t(m_end - m_begin));
    }
    ItemArena(const ItemArena&) = delete;
    ItemArena& operator=(const ItemArena&) = delete;

    // Null once the block is used up (or there is none). Threads may take
    // room side by side.
    void* Take(std::size_t size, std::size_t align)
    {
        if (!m_begin) return nullptr;
        char* next = m_next.load(std::memory_order_relaxed);
        for (;;) {
            const auto at = (reinterpret_cast<std::uintptr_t>(next) + align - 1) & ~std::uintptr_t(align - 1);
            if (at + size > reinterpret_cast<std::uintptr_t>(m_end)) return nullptr;
            if (m_next.compare_exchange_weak(next, reinterpret_cast<char*>(at + size), std::memory_order_relaxed))
                return reinterpret_cast<void*>(at);
        }
    }
    bool Holds(const void* p) const { return p >= m_begin && p < m_end; }
    // The room not yet taken, for a use that ends before the next Take.
    std::span<char> Free() const { return {m_next.load(), m_end}; }
    // Gives back the whole huge pages past the room taken: the block may
    // have served a larger use first. Before the objects reach other threads.
    void Trim()
    {
        if (!m_begin) return;
        const auto keep = (reinterpret_cast<std::uintptr_t>(m_next.load()) + HugePages::Size - 1)
            & ~std::uintptr_t(HugePages::Size - 1);
        const auto end = reinterpret_cast<std::uintptr_t>(m_end);
        if (keep >= end) return;
        ::munmap(reinterpret_cast<void*>(keep), end - keep);
        if (keep == reinterpret_cast<std::uintptr_t>(m_begin)) m_begin = m_end = m_next = nullptr;
        else m_end = reinterpret_cast<char*>(keep);
    }

private:
    char* m_begin = nullptr;
    std::atomic<char*> m_next = nullptr;
    char* m_end = nullptr;
};

// For std::allocate_shared: each object made keeps the arena alive. Giving
// room back, from any thread, only drops the object's hold on the arena.
template <typename T>
class ItemArenaAllocator {
public:
    using value_type = T;

    explicit ItemArenaAllocator(std::shared_ptr<ItemArena> arena) : m_arena(std::move(arena)) {}
    template <typename U>
    ItemArenaAllocator(const ItemArenaAllocator<U>& other) : m_arena(other.m_arena)
    {
    }

    T* allocate(std::size_t n)
    {
        if (void* p = m_arena->Take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    }
    void deallocate(T* p, std::size_t)
    {
        // Unsized: clang before 19 offers the sized form only with -fsized-deallocation.
        if (!m_arena->Holds(p)) ::operator delete(p, std::align_val_t(alignof(T)));
    }

    template <typename U>
    bool operator==(const ItemArenaAllocator<U>& other) const
    {
        return m_arena == other.m_arena;
    }

private:
    template <typename U>
    friend class ItemArenaAllocator;
    std::shared_ptr<ItemArena> m_arena;
};

} // namespace Tarnfetch::Core
