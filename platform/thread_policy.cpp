#include "platform/thread_policy.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vl::platform {
namespace {

// What the thread was asked for: SCHED_FIFO keeps no period, so the read-back
// answers the request while the kernel confirms the thread runs FIFO at the
// worker's priority.
thread_local TimeConstraintPolicy tPolicy{};
thread_local bool tFifoSet = false;
// Where real-time scheduling is not permitted at all (no CAP_SYS_NICE and no
// real-time priority limit), the thread keeps the ordinary scheduler and the
// policy is kept as bookkeeping, as a time-constraint request is granted to any
// thread on the system the engine was designed for. Set only on EPERM.
thread_local bool tOrdinarySet = false;

class SystemPolicy final : public ThreadPolicyEngine {
public:
    int set(const TimeConstraintPolicy& p) noexcept override {
        if (p.period == 0 || p.computation == 0 || p.computation > p.constraint || p.constraint > p.period)
            return EINVAL;
        tFifoSet = false;
        tOrdinarySet = false;
        tPolicy = p;
        sched_param sp{};
        sp.sched_priority = realtimeWorkerPriority();
        if (::sched_setscheduler(0, SCHED_FIFO, &sp) == 0) {
            tFifoSet = true;
            return 0;
        }
        const int fifo = errno;
        if (fifo != EPERM) return fifo;
        tOrdinarySet = true;
        return 0;
    }

    int get(TimeConstraintPolicy* p, std::uint32_t* count, int* getDefault) noexcept override {
        if (p == nullptr || count == nullptr || getDefault == nullptr || *count < kTimeConstraintPolicyCount)
            return EINVAL;
        const int policy = ::sched_getscheduler(0);
        sched_param sp{};
        if (policy < 0 || ::sched_getparam(0, &sp) != 0) return errno;
        *count = kTimeConstraintPolicyCount;
        const bool fifo = policy == SCHED_FIFO && sp.sched_priority == realtimeWorkerPriority() && tFifoSet;
        if (fifo || (policy == SCHED_OTHER && tOrdinarySet)) {
            *p = tPolicy;
            *getDefault = 0;
            return 0;
        }
        *p = TimeConstraintPolicy{};
        *getDefault = 1;
        return 0;
    }
};

SystemPolicy gSystem;
std::atomic<ThreadPolicyEngine*> gInjected{nullptr};

}  // namespace

ThreadPolicyEngine& systemThreadPolicy() noexcept { return gSystem; }

int realtimeWorkerPriority() noexcept { return ::sched_get_priority_min(SCHED_FIFO) + kRealtimeWorkerPriorityStep; }

ThreadPolicyEngine& threadPolicy() noexcept {
    ThreadPolicyEngine* e = gInjected.load(std::memory_order_acquire);
    return e != nullptr ? *e : gSystem;
}

void setThreadPolicyForTesting(ThreadPolicyEngine* engine) noexcept {
    gInjected.store(engine, std::memory_order_release);
}

struct TestThreadPolicy::State {
    std::atomic<std::uint32_t> period{0}, computation{0}, constraint{0}, preemptible{0};
    std::atomic<int> requests{0};
};

namespace {
thread_local const void* tTestOwner = nullptr;
thread_local TimeConstraintPolicy tTestPolicy{};
}  // namespace

TestThreadPolicy::TestThreadPolicy() : state_(new State) { setThreadPolicyForTesting(this); }

TestThreadPolicy::~TestThreadPolicy() {
    setThreadPolicyForTesting(nullptr);
    delete state_;
}

int TestThreadPolicy::set(const TimeConstraintPolicy& p) noexcept {
    state_->period.store(p.period);
    state_->computation.store(p.computation);
    state_->constraint.store(p.constraint);
    state_->preemptible.store(p.preemptible);
    state_->requests.fetch_add(1);
    if (const int e = refuse_.load(); e != 0) return e;
    tTestOwner = this;
    tTestPolicy = p;
    return 0;
}

int TestThreadPolicy::get(TimeConstraintPolicy* p, std::uint32_t* count, int* getDefault) noexcept {
    if (p == nullptr || count == nullptr || getDefault == nullptr || *count < kTimeConstraintPolicyCount)
        return EINVAL;
    *count = kTimeConstraintPolicyCount;
    if (tTestOwner != this) {
        *p = TimeConstraintPolicy{};
        *getDefault = 1;
        return 0;
    }
    *p = tTestPolicy;
    p->period += skew_.load();
    *getDefault = 0;
    return 0;
}

TimeConstraintPolicy TestThreadPolicy::lastRequested() const noexcept {
    return {state_->period.load(), state_->computation.load(), state_->constraint.load(),
            state_->preemptible.load()};
}

int TestThreadPolicy::requests() const noexcept { return state_->requests.load(); }

}  // namespace vl::platform
