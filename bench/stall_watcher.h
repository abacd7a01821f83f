#pragma once
// A stall watcher for the session benchmarks: one thread pinned to each core the
// process may use, on SCHED_FIFO above every audio thread of the helper, the simulated
// devices and the driver, sleeping to absolute CLOCK_MONOTONIC deadlines every
// millisecond and recording each wake-up late by 2 ms or more with its time. A fault
// that came shortly after a long late wake-up is one the machine explains: every
// thread on that core stood still. Shorter stalls are kept too, so that a fault the
// rule leaves unexplained still shows how much time the cores lost just before it. Where real-time scheduling is not permitted the
// watcher does not run, says so, and explains nothing.
//
//   StallWatcher watcher;
//   if (!watcher.start(&why)) print(why);          // refused: nothing runs
//   ... watcher.explains(faultTime) ...            // after stop(): a >= 10 ms stall in the 150 ms before
//   watcher.stop();
//   print(watcher.summary());
//
// Threads: start, stop, explains and summary from one controlling thread; the
// watcher's threads touch only their own preallocated records (no allocation, no
// lock, no blocking call but the sleep).
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl::bench {

class StallWatcher {
public:
    using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
    static constexpr int kPriority = 95;      // above the audio threads (FIFO min+2 and below ~80)
    static constexpr std::chrono::nanoseconds kPeriod = std::chrono::milliseconds(1);
    static constexpr double kRecordedMS = 2;
    static constexpr double kThresholdsMS[3] = {5, 10, 15};
    static constexpr double kExplainingMS = 10;
    static constexpr std::chrono::milliseconds kExplainingWindow{150};

    // Records up to `capacity` late wake-ups per core (more are counted, not kept).
    explicit StallWatcher(std::size_t capacity = 65536);
    ~StallWatcher();
    StallWatcher(const StallWatcher&) = delete;
    StallWatcher& operator=(const StallWatcher&) = delete;

    // One thread per allowed core; false, nothing running and the reason in `why`
    // when a thread could not be started, pinned or given its real-time priority.
    bool start(std::string* why);
    void stop();
    bool ran() const { return ran_; }

    // A late wake-up of at least 10 ms on any core in the 150 ms before `at`; none
    // when the watcher did not run (it explains nothing then).
    std::optional<bool> explains(Clock::time_point at) const;
    // What the cores lost in the same window: on the core that lost most, the sum of
    // its wake-ups' lateness (each late by 2 ms or more) and how many there were.
    struct Lost {
        double ms = 0;
        int wakeups = 0;
        int cpu = -1;
    };
    std::optional<Lost> lostBefore(Clock::time_point at) const;
    // The counts per threshold, the worst per core and each wake-up late by 10 ms or
    // more with its time since `origin`, in lines.
    std::vector<std::string> summary(Clock::time_point origin) const;

private:
    struct Late {
        std::int64_t atNS = 0;    // CLOCK_MONOTONIC, the wake-up
        std::int64_t lateNS = 0;  // behind its deadline
    };
    struct Core {
        int cpu = 0;
        pthread_t thread{};
        bool joinable = false;
        std::vector<Late> records;               // sized before the thread starts
        std::atomic<std::size_t> count{0};       // records written
        std::atomic<std::uint64_t> overflow{0};  // late wake-ups not kept
        std::atomic<std::uint64_t> wakeups{0};
        std::atomic<std::int64_t> worstNS{0};
        std::atomic<int> state{0};               // 0 starting, 1 running, -1 refused
        int error = 0;
        const char* step = "";
        StallWatcher* owner = nullptr;
    };
    static void* run(void* core);
    void watch(Core& core);

    std::size_t capacity_;
    std::vector<std::unique_ptr<Core>> cores_;
    std::atomic<bool> stopping_{false};
    bool ran_ = false;
};

}  // namespace vl::bench
