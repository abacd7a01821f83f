#include "platform/memory_residency.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace vl::platform {
namespace {

std::size_t pageSize() noexcept {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

}  // namespace

Residency keepResident(void* p, std::size_t bytes) noexcept {
    Residency r;
    if (p == nullptr || bytes == 0) return r;
    const std::size_t page = pageSize();
    const auto begin = reinterpret_cast<std::uintptr_t>(p) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes + page - 1) / page * page;
    // A write of the value read makes the page private and present (a read alone may
    // map the shared zero page); the bytes touched lie inside [p, p + bytes).
    auto* first = static_cast<volatile unsigned char*>(p);
    const auto last = reinterpret_cast<std::uintptr_t>(p) + bytes - 1;
    for (std::uintptr_t a = begin; a < end; a += page) {
        const std::uintptr_t at = a < reinterpret_cast<std::uintptr_t>(p) ? reinterpret_cast<std::uintptr_t>(p) : a;
        volatile unsigned char* b = first + (std::min(at, last) - reinterpret_cast<std::uintptr_t>(p));
        *b = *b;
    }
    r.touched = end - begin;
    // The system call itself: the sanitizers' mlock wrapper locks nothing and answers 0.
    if (::syscall(SYS_mlock, begin, end - begin) == 0) r.locked = end - begin;
    return r;
}

__attribute__((noinline)) Residency keepStackResident(std::size_t depth) noexcept {
    if (depth == 0) return {};
    auto* below = static_cast<unsigned char*>(__builtin_alloca(depth));
    // The compiler may not drop the touches: the region is written through volatile.
    return keepResident(below, depth);
}

}  // namespace vl::platform
