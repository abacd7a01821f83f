#pragma once
// Thread rules checked in debug builds (whenever NDEBUG is not defined). A broken
// rule prints the call and the rule to standard error and aborts; with NDEBUG the
// checks compile to nothing.
//
// Two kinds of check:
// - Thread kinds: a thread marks what it is (an audio worker's real-time thread,
//   or a thread inside a capture IOProc or capture listener) for as long as it is
//   that; a call that must not run there (it blocks, allocates, does file I/O or
//   waits for that very thread) checks the mark.
// - Exclusive roles: one side of a single-producer single-consumer structure, or
//   a single-writer state, admits one thread at a time. The first call records
//   the calling thread in the role's word and the last one leaving clears it, so
//   the role may move to another thread between calls (a capture restarted on a
//   new I/O thread) but two threads inside at once are caught.
//
// Threads: everything here may be called from any thread; the checks take no
// lock, allocate nothing and make no system call unless a rule is broken, so
// real-time paths use them. Loads and stores are relaxed: the checks must not add
// ordering that would hide a real race from the thread sanitizer.
#include <atomic>
#include <cstdint>

namespace vl::platform {

enum class ThreadKind : std::uint8_t {
    control = 0,      // any ordinary thread: main, control, analysis, take queue, tests
    realtimeWorker,   // an audio worker's processing thread
    captureCallback,  // inside a capture IOProc or a capture property listener
};

// What the calling thread is marked as (control unless marked).
ThreadKind currentThreadKind() noexcept;

// Marks the calling thread for the scope's life; scopes nest.
class ScopedThreadKind {
public:
    explicit ScopedThreadKind(ThreadKind kind) noexcept;
    ~ScopedThreadKind();
    ScopedThreadKind(const ScopedThreadKind&) = delete;
    ScopedThreadKind& operator=(const ScopedThreadKind&) = delete;

private:
    ThreadKind previous_;
};

// A non-zero number that identifies the calling thread among live threads.
std::uintptr_t currentThreadToken() noexcept;

// Prints "thread rule broken: <call>: <rule>" and aborts.
[[noreturn]] void threadRuleBroken(const char* call, const char* rule) noexcept;

// Debug check: the caller is an ordinary thread, neither an audio worker's
// real-time thread nor inside a capture callback.
inline void requireControlThread([[maybe_unused]] const char* call) noexcept {
#ifndef NDEBUG
    if (currentThreadKind() != ThreadKind::control) {
        threadRuleBroken(call, "control threads only (not the real-time worker, not a capture callback)");
    }
#endif
}

// Debug check: the caller is not an audio worker's real-time thread.
inline void requireNotRealtimeWorker([[maybe_unused]] const char* call) noexcept {
#ifndef NDEBUG
    if (currentThreadKind() == ThreadKind::realtimeWorker) threadRuleBroken(call, "never on the real-time worker");
#endif
}

// One thread at a time inside the calls of a role (see the file note).
class ExclusiveRole {
public:
    // Holds the role for the calling thread during one call; a nested call on the
    // same thread passes through.
    class Scope {
    public:
        Scope([[maybe_unused]] ExclusiveRole& role, [[maybe_unused]] const char* call) noexcept {
#ifndef NDEBUG
            const std::uintptr_t me = currentThreadToken();
            const std::uintptr_t inside = role.occupant_.load(std::memory_order_relaxed);
            if (inside == me) return;
            if (inside != 0) threadRuleBroken(call, "another thread is inside the same single-thread role");
            role.occupant_.store(me, std::memory_order_relaxed);
            role_ = &role;
#endif
        }
        ~Scope() {
#ifndef NDEBUG
            if (role_ != nullptr) role_->occupant_.store(0, std::memory_order_relaxed);
#endif
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
#ifndef NDEBUG
        ExclusiveRole* role_ = nullptr;
#endif
    };

    // Debug check before the owner is destroyed: no other thread is inside.
    void requireIdle([[maybe_unused]] const char* call) const noexcept {
#ifndef NDEBUG
        const std::uintptr_t inside = occupant_.load(std::memory_order_relaxed);
        if (inside != 0 && inside != currentThreadToken()) {
            threadRuleBroken(call, "destroyed while another thread is inside its single-thread role");
        }
#endif
    }

private:
    [[maybe_unused]] std::atomic<std::uintptr_t> occupant_{0};  // unused with NDEBUG
};

}  // namespace vl::platform
