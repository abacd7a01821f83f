/*
 * Wraps an unnamed POSIX semaphore, private to the process, and returns 0 or an errno value. If
 * initialisation failed, each call returns EINVAL without touching it.
 */
#include "platform/semaphore.h"

#include <cerrno>
#include <ctime>

namespace vl::platform {

Semaphore::Semaphore(unsigned initial) noexcept { valid_ = ::sem_init(&sem_, 0, initial) == 0; }

Semaphore::~Semaphore() {
    if (valid_) ::sem_destroy(&sem_);
}

int Semaphore::post() noexcept {
    if (!valid_) return EINVAL;
    return ::sem_post(&sem_) == 0 ? 0 : errno;
}

int Semaphore::wait() noexcept {
    if (!valid_) return EINVAL;
    while (::sem_wait(&sem_) != 0) {
        // A signal handler can interrupt the wait without a post, so only EINTR retries.
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Uses an absolute monotonic deadline, so retries after signals do not lengthen the wait; expiry
// returns ETIMEDOUT.
int Semaphore::waitFor(std::uint64_t timeoutNanos) noexcept {
    if (!valid_) return EINVAL;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    constexpr std::uint64_t kNanos = 1'000'000'000ull;
    // Cap far-future waits so the seconds field cannot overflow.
    if (timeoutNanos > kNanos * 86'400ull * 365ull) timeoutNanos = kNanos * 86'400ull * 365ull;
    // Carries into seconds: 0.7 s plus 1.5 s gives 1.2e9 ns, so tv_sec gains 2 and tv_nsec is
    // 200,000,000.
    std::uint64_t nsec = static_cast<std::uint64_t>(deadline.tv_nsec) + timeoutNanos % kNanos;
    deadline.tv_sec += static_cast<time_t>(timeoutNanos / kNanos + nsec / kNanos);
    deadline.tv_nsec = static_cast<long>(nsec % kNanos);
    while (::sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Returns EAGAIN when the count is zero.
int Semaphore::tryWait() noexcept {
    if (!valid_) return EINVAL;
    while (::sem_trywait(&sem_) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace vl::platform
