#pragma once
// Keeps memory a real-time thread touches resident, so that the thread takes no page
// fault on it: every page is touched, then locked with mlock where the system allows
// (RLIMIT_MEMLOCK, or the capability to lock without limit). A refused lock is an
// outcome, not an error: the pages stay touched and the caller carries on.
//
// Threads: keepResident may be called from any thread, for memory no other thread
// writes yet. keepStackResident acts on the calling thread's own stack; call it at
// the start of the real-time thread, before its loop.
#include <cstddef>

namespace vl::platform {

// How deep a real-time thread's stack is touched and locked below its entry frame.
inline constexpr std::size_t kRealtimeStackDepth = 256 * 1024;

struct Residency {
    std::size_t touched = 0;  // bytes touched (whole pages)
    std::size_t locked = 0;   // bytes locked (0 where mlock was refused)
};

// Touches every page of [p, p + bytes) and locks the pages. Null or 0 bytes: nothing.
Residency keepResident(void* p, std::size_t bytes) noexcept;

// Touches `depth` bytes of the calling thread's stack below the caller's frame and
// locks them. The locked pages stay locked until the thread's stack is unmapped.
Residency keepStackResident(std::size_t depth = kRealtimeStackDepth) noexcept;

}  // namespace vl::platform
