#include "platform/main_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace vl::platform {

bool isMainThread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void stopUnlessMainThread() noexcept {
    if (!isMainThread()) std::abort();
}

}  // namespace vl::platform
