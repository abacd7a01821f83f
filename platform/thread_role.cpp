/*
 * Each thread holds a mark, which scopes save, replace and put back, and an anchor byte whose
 * address serves as its token.
 */
#include "platform/thread_role.h"

#include <cstdio>
#include <cstdlib>

namespace vl::platform {

namespace {

// Constant-initialised, so reading them never runs a thread-local constructor.
thread_local ThreadKind tKind = ThreadKind::control;
thread_local char tTokenAnchor = 0;

}  // namespace

ThreadKind currentThreadKind() noexcept { return tKind; }

ScopedThreadKind::ScopedThreadKind(ThreadKind kind) noexcept : previous_(tKind) { tKind = kind; }

ScopedThreadKind::~ScopedThreadKind() { tKind = previous_; }

// No two live threads share this address, but a new thread may get that of an ended one.
std::uintptr_t currentThreadToken() noexcept { return reinterpret_cast<std::uintptr_t>(&tTokenAnchor); }

void threadRuleBroken(const char* call, const char* rule) noexcept {
    std::fprintf(stderr, "thread rule broken: %s: %s\n", call != nullptr ? call : "?", rule);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vl::platform
