#include "platform/main_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace vl::platform {

void stopProcess() noexcept { std::abort(); }

bool isMainThread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void requireMainThread() noexcept {
    if (!isMainThread()) stopProcess();
}

}  // namespace vl::platform
