#pragma once
// Counts the pthread mutex and rwlock acquisitions made by armed threads, so a test can
// prove a real-time path takes no lock. Interposes pthread_mutex_lock, _trylock and
// pthread_rwlock_rdlock, _wrlock: include this header in exactly one source file of a
// test executable. Under a sanitizer (which interposes these itself) nothing is counted
// and lockCountingWorks() is false.
//
// Thread note: armLockCounting/disarmLockCounting act on the calling thread only;
// countedLocks may be read from any thread.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VL_LOCKS_UNCOUNTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VL_LOCKS_UNCOUNTED 1
#endif
#endif

namespace vltest {

inline thread_local bool tCountLocks = false;
inline std::atomic<std::uint64_t> gCountedLocks{0};

inline void armLockCounting() { tCountLocks = true; }
inline void disarmLockCounting() { tCountLocks = false; }
inline std::uint64_t countedLocks() { return gCountedLocks.load(); }
#ifdef VL_LOCKS_UNCOUNTED
inline constexpr bool lockCountingWorks() { return false; }
#else
inline constexpr bool lockCountingWorks() { return true; }
#endif

}  // namespace vltest

#ifndef VL_LOCKS_UNCOUNTED
namespace vltest::lock_interposer {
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
inline std::atomic<MutexFn> gLock{nullptr}, gTryLock{nullptr};
inline std::atomic<RwFn> gRead{nullptr}, gWrite{nullptr};
inline void count() {
    if (tCountLocks) gCountedLocks.fetch_add(1);
}
}  // namespace vltest::lock_interposer

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    vltest::lock_interposer::count();
    return vltest::lock_interposer::next("pthread_mutex_lock", vltest::lock_interposer::gLock)(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
    vltest::lock_interposer::count();
    return vltest::lock_interposer::next("pthread_mutex_trylock", vltest::lock_interposer::gTryLock)(m);
}
extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    vltest::lock_interposer::count();
    return vltest::lock_interposer::next("pthread_rwlock_rdlock", vltest::lock_interposer::gRead)(l);
}
extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    vltest::lock_interposer::count();
    return vltest::lock_interposer::next("pthread_rwlock_wrlock", vltest::lock_interposer::gWrite)(l);
}
#endif
