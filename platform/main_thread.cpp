#include "platform/main_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace vl::platform {

void stopProcess() noexcept { std::abort(); }

namespace {

// Each thread asks the system once; a thread's role never changes, except in a forked
// child, whose only thread (the one that forked) is its main thread.
constexpr signed char kUnknown = -1;
thread_local signed char cachedMain = kUnknown;

void forgetAfterFork() { cachedMain = kUnknown; }

const int forkHandlerInstalled = ::pthread_atfork(nullptr, nullptr, forgetAfterFork);

}  // namespace

bool isMainThread() noexcept {
    (void)forkHandlerInstalled;
    if (cachedMain == kUnknown) cachedMain = static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid() ? 1 : 0;
    return cachedMain == 1;
}

void requireMainThread() noexcept {
    if (!isMainThread()) stopProcess();
}

}  // namespace vl::platform
