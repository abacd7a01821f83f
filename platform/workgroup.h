#pragma once
// Work interval: the bookkeeping of a real-time thread's periodic work, standing
// where an audio workgroup stands. One thread at a time joins it; each cycle of
// work opens an interval with its start and deadline and closes it when done.
// Nothing here allocates or locks, so every call is safe on the real-time thread.
//
// Failure rules (errno values):
//   join:   EINVAL when cancelled, EALREADY when this thread already joined,
//           EBUSY when another thread is joined.
//   leave:  EINVAL unless the calling thread joined with this token.
//   start:  EPERM unless the calling thread is joined, EINVAL when start > deadline
//           or start is 0, EALREADY while an interval is open.
//   finish: EPERM unless the calling thread is joined, EINVAL when no interval is open.
// Tests can make the next calls of an operation fail with a chosen errno.
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace vl::platform {

class WorkInterval {
public:
    enum class Op { Join, Start, Finish };

    explicit WorkInterval(const char* name) noexcept;
    WorkInterval(const WorkInterval&) = delete;
    WorkInterval& operator=(const WorkInterval&) = delete;

    const char* name() const noexcept { return name_; }
    // 0 with a join token, or an errno value.
    int join(std::uint64_t* token) noexcept;
    int leave(std::uint64_t token) noexcept;
    int start(std::uint64_t startTicks, std::uint64_t deadlineTicks) noexcept;
    int finish() noexcept;
    // No further joins.
    void cancel() noexcept { cancelled_.store(true); }

    bool joined() const noexcept { return member_.load() != 0; }
    bool open() const noexcept { return open_.load(); }
    std::uint64_t cycles() const noexcept { return cycles_.load(); }
    std::uint64_t deadline() const noexcept { return deadline_.load(); }

    // Fault injection for tests: the next `count` calls of `op` (-1: all) fail
    // with `error` without effect, on every work interval of the process.
    static void failForTesting(Op op, int error, int count = -1) noexcept;
    static void clearFailuresForTesting() noexcept;

private:
    char name_[64] = {};
    std::atomic<pid_t> member_{0};
    std::atomic<std::uint64_t> token_{0};
    std::atomic<bool> open_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint64_t> start_{0}, deadline_{0}, cycles_{0};
};

}  // namespace vl::platform
