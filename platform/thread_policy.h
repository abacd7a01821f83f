#pragma once
// Time-constraint scheduling for the calling thread: a period, a computation budget
// and a constraint (deadline), in host ticks. The system engine runs the thread
// SCHED_FIFO at the worker's priority: the computation is a hint, as it is on the
// system the engine was designed for, never a budget that stops the thread (a
// SCHED_DEADLINE runtime would throttle a cycle that needs more, such as two buffers
// after a late wake-up). The priority sits above the audio devices' I/O threads and
// the driver's reader, which feed the worker and drain it, and far below the top of
// the range, which is left to a stall watcher and the system's own threads. The
// read-back answers the request while the kernel confirms the thread runs FIFO at
// that priority. Where real-time scheduling is not permitted (no CAP_SYS_NICE and no
// real-time priority limit) the thread stays on the ordinary scheduler and the
// policy is kept as bookkeeping, so the read-back answers the request; any other
// refusal fails with the system's errno.
//
// Threads: set() and get() act on the calling thread; any thread may call them.
// Tests replace the engine process-wide with one of their own (an accepting one,
// one that refuses, one that reads back different values) so that each outcome is
// reproducible whatever the machine permits.
#include <atomic>
#include <cstdint>

namespace vl::platform {

struct TimeConstraintPolicy {
    std::uint32_t period = 0;       // host ticks
    std::uint32_t computation = 0;  // host ticks
    std::uint32_t constraint = 0;   // host ticks
    std::uint32_t preemptible = 1;
};
inline constexpr std::uint32_t kTimeConstraintPolicyCount = 4;  // words of the record

class ThreadPolicyEngine {
public:
    virtual ~ThreadPolicyEngine() = default;
    // Applies the policy to the calling thread: 0 or an errno value.
    virtual int set(const TimeConstraintPolicy& policy) noexcept = 0;
    // Reads the calling thread's policy. `count` is in/out (words wanted/written);
    // `getDefault` is in/out: 0 asks for the current policy and is set to 1 when the
    // thread runs under none (the answer is then the default). 0 or an errno value.
    virtual int get(TimeConstraintPolicy* policy, std::uint32_t* count, int* getDefault) noexcept = 0;
};

// The worker's SCHED_FIFO priority: the lowest plus this step. The simulated devices'
// I/O threads and the simulated driver's reader run two steps above the lowest.
inline constexpr int kRealtimeWorkerPriorityStep = 9;
int realtimeWorkerPriority() noexcept;

// The system engine (SCHED_FIFO at realtimeWorkerPriority()).
ThreadPolicyEngine& systemThreadPolicy() noexcept;
// The engine in force: the injected one, else the system engine.
ThreadPolicyEngine& threadPolicy() noexcept;
// Replaces the engine (nullptr restores the system engine). Tests only.
void setThreadPolicyForTesting(ThreadPolicyEngine* engine) noexcept;

// A test engine that accepts every policy and reads back what was set on the
// calling thread; `refuse` makes set() fail with that errno, `skew` adds to the
// period read back. Installs itself on construction, restores on destruction.
class TestThreadPolicy : public ThreadPolicyEngine {
public:
    TestThreadPolicy();
    ~TestThreadPolicy() override;
    TestThreadPolicy(const TestThreadPolicy&) = delete;
    TestThreadPolicy& operator=(const TestThreadPolicy&) = delete;

    int set(const TimeConstraintPolicy& policy) noexcept override;
    int get(TimeConstraintPolicy* policy, std::uint32_t* count, int* getDefault) noexcept override;

    void refuse(int error) noexcept { refuse_.store(error); }
    void skewReadBack(std::uint32_t ticks) noexcept { skew_.store(ticks); }
    // The last policy requested (from any thread) and how many requests came.
    TimeConstraintPolicy lastRequested() const noexcept;
    int requests() const noexcept;

private:
    struct State;
    State* state_;
    std::atomic<int> refuse_{0};
    std::atomic<std::uint32_t> skew_{0};
};

}  // namespace vl::platform
