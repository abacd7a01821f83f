// Part of the driver program only (the _main suffix keeps it out of the platform library).
#include "platform/sim/sim_driver_counters.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, Clang through __has_feature below. Either way
// only the lock counting drops out; the operator new replacements stay.
#define VL_SIM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VL_SIM_SANITIZED 1
#endif
#endif

namespace {

// Set per thread, so calls from unarmed threads pass through uncounted. It is
// constant-initialised, so the allocator can test it without allocating.
thread_local bool tArmed = false;
std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gLocks{0};

// Returns null on failure, which the nothrow forms pass on and allocateOrThrow turns into
// bad_alloc. An alignment of 0 means the default one and takes the malloc path.
void* allocate(std::size_t size, std::size_t align) noexcept {
    if (tArmed) gAllocations.fetch_add(1, std::memory_order_relaxed);
    // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
    // null and would look like a failure.
    if (size == 0) size = 1;
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64
    // = 128.
    if (align > alignof(std::max_align_t)) return std::aligned_alloc(align, (size + align - 1) / align * align);
    return std::malloc(size);
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // Shares the counter with allocate(), so a new and its delete on an armed thread add 2.
    // Deleting null adds nothing.
    if (tArmed) gAllocations.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

void* allocateOrThrow(std::size_t size, std::size_t align) {
    void* p = allocate(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace vl::platform {

// A flag, not a depth: the first destructor to run on a thread disarms it. readerLoop() creates
// its count after its ReaderState, so neither the allocation nor the release of that state is
// counted.
SimDriverThreadCount::SimDriverThreadCount() noexcept { tArmed = true; }
SimDriverThreadCount::~SimDriverThreadCount() { tArmed = false; }

std::uint64_t simDriverCountedAllocations() noexcept { return gAllocations.load(); }

std::int64_t simDriverCountedLocks() noexcept {
#ifdef VL_SIM_SANITIZED
    // query() leaves out "readerLocks" when this is negative.
    return -1;
#else
    return static_cast<std::int64_t>(gLocks.load());
#endif
}

}  // namespace vl::platform

void* operator new(std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
// free() takes blocks from both malloc and aligned_alloc, so every delete form can ignore size and
// alignment.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#ifndef VL_SIM_SANITIZED
// The sanitizers interpose these calls themselves; elsewhere this program's
// definitions come first and count the calls of armed threads.
namespace {
// RTLD_NEXT finds the definition after this program's own; calling the function by name would
// recurse. Threads racing on an empty slot look up and store the same address.
template <typename Fn>
Fn next(const char* name, std::atomic<Fn>& slot) {
    Fn f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_release);
    }
    return f;
}
using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
std::atomic<MutexFn> gLock{nullptr}, gTryLock{nullptr};
std::atomic<RwFn> gRead{nullptr}, gWrite{nullptr};
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    if (tArmed) gLocks.fetch_add(1);
    return next("pthread_mutex_lock", gLock)(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
    // Counted before the outcome is known, so a try on a busy mutex adds one too.
    if (tArmed) gLocks.fetch_add(1);
    return next("pthread_mutex_trylock", gTryLock)(m);
}
extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    if (tArmed) gLocks.fetch_add(1);
    return next("pthread_rwlock_rdlock", gRead)(l);
}
extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    if (tArmed) gLocks.fetch_add(1);
    return next("pthread_rwlock_wrlock", gWrite)(l);
}
#endif
