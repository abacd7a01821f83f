/*
 * Replaces the global operator new and delete with versions that count calls made by armed
 * threads. Every form ends in countedAlloc or countedFree, which look up the calling thread's id
 * in a fixed table of atomic slots, where 0 marks a free slot. Arming goes by id, so one thread
 * can arm another. The totals are shared by all armed threads, so callers reset them or take
 * differences.
 */
#include "tests/support/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace {

constexpr int kMaxArmed = 16;
// Zero before any constructor runs, so allocations made during static initialisation already find
// a valid, empty table.
std::atomic<pid_t> gArmed[kMaxArmed];
std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gDeallocations{0};
std::atomic<std::uint64_t> gAllocatedBytes{0};
std::atomic<int> gArmedCount{0};
// Saves a gettid() system call on each allocation while some thread is armed.
thread_local pid_t tCachedTid = 0;

pid_t currentTid() {
    if (tCachedTid == 0) tCachedTid = static_cast<pid_t>(::gettid());
    return tCachedTid;
}

bool currentThreadArmed() {
    // Arming fills the slot before it raises this count with release order, so a thread that sees
    // the count here also sees the slot.
    if (gArmedCount.load(std::memory_order_acquire) == 0) return false;
    const pid_t tid = currentTid();
    for (auto& slot : gArmed) {
        if (slot.load(std::memory_order_relaxed) == tid) return true;
    }
    return false;
}

// Returns null on failure and leaves throwing to the callers. Nothing in here may itself use
// operator new, or it would recurse.
void* countedAlloc(std::size_t size, std::size_t align) {
    if (currentThreadArmed()) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
        gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which the throwing forms would take for a failure. The byte total
    // has already recorded the real size, 0.
    if (size == 0) size = 1;
    void* p = nullptr;
    if (align > alignof(std::max_align_t)) {
        // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 =
        // 128.
        size = (size + align - 1) / align * align;
        p = std::aligned_alloc(align, size);
    } else {
        p = std::malloc(size);
    }
    return p;
}

void countedFree(void* p) {
    if (p == nullptr) return;
    if (currentThreadArmed()) gDeallocations.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace vltest {

void armAllocationCountingFor(pid_t tid) {
    for (auto& slot : gArmed) {
        // Set afresh for each slot, because a failed exchange overwrites it with the slot's value.
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, tid)) {
            gArmedCount.fetch_add(1, std::memory_order_release);
            return;
        }
    }
    std::abort();  // more armed threads than slots: a broken test
}

// Frees one slot. An id that was never armed changes nothing.
void disarmAllocationCountingFor(pid_t tid) {
    for (auto& slot : gArmed) {
        pid_t expected = tid;
        if (slot.compare_exchange_strong(expected, 0)) {
            gArmedCount.fetch_sub(1, std::memory_order_release);
            return;
        }
    }
}

void armAllocationCounting() { armAllocationCountingFor(currentTid()); }
void disarmAllocationCounting() { disarmAllocationCountingFor(currentTid()); }
std::uint64_t countedAllocations() { return gAllocations.load(); }
std::uint64_t countedDeallocations() { return gDeallocations.load(); }
std::uint64_t countedAllocatedBytes() { return gAllocatedBytes.load(); }
void resetAllocationCounts() {
    gAllocations.store(0);
    gAllocatedBytes.store(0);
    gDeallocations.store(0);
}

// Takes the starting total, then arms. The total must not be reset during the object's lifetime,
// or the unsigned difference would wrap.
ScopedAllocationCount::ScopedAllocationCount() : start_(countedAllocations()) { armAllocationCounting(); }
ScopedAllocationCount::~ScopedAllocationCount() { disarmAllocationCounting(); }
std::uint64_t ScopedAllocationCount::allocations() const { return countedAllocations() - start_; }

}  // namespace vltest

void* operator new(std::size_t n) {
    void* p = countedAlloc(n, 0);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    void* p = countedAlloc(n, static_cast<std::size_t>(a));
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return countedAlloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return countedAlloc(n, static_cast<std::size_t>(a));
}
// malloc and aligned_alloc memory both go back through free(), so the size and alignment arguments
// can be ignored.
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }
