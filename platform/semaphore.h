#pragma once
// Counting semaphore for waking real-time threads: a POSIX unnamed semaphore.
// post() is async-signal- and real-time-safe; timed waits run on the monotonic
// clock so that wall-clock changes do not stretch or cut them.
#include <semaphore.h>

#include <cstdint>

namespace vl::platform {

class Semaphore {
public:
    // Starts at `initial`; valid() is false when the system refused the semaphore.
    explicit Semaphore(unsigned initial = 0) noexcept;
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool valid() const noexcept { return valid_; }
    // Returns 0 or an errno value.
    int post() noexcept;
    // Waits until the count can be taken. Returns 0 or an errno value.
    int wait() noexcept;
    // Waits at most `timeoutNanos` on the monotonic clock. Returns 0 when the count
    // was taken, ETIMEDOUT when the time ran out, or another errno value.
    int waitFor(std::uint64_t timeoutNanos) noexcept;
    // Takes the count without waiting: 0, or EAGAIN when it is zero.
    int tryWait() noexcept;

private:
    sem_t sem_;
    bool valid_ = false;
};

}  // namespace vl::platform
