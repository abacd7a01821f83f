#pragma once
// Time-constraint scheduling for the calling thread: a period, a computation budget
// and a constraint (deadline), in host ticks. The system engine asks for
// SCHED_DEADLINE (runtime = computation, deadline = constraint, period = period)
// and, where that is refused, SCHED_FIFO; the read-back answers what the thread
// actually runs under. Where neither is permitted (no CAP_SYS_NICE and no
// real-time priority limit) the thread stays on the ordinary scheduler and the
// policy is kept as bookkeeping, so the read-back answers the request; any other
// refusal fails with the system's errno.
//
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

// The system engine (SCHED_DEADLINE, then SCHED_FIFO).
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
