/*
 * Lets one thread at a time claim a work interval and bracket its cycles, using atomics. The
 * thread id in member_ decides who may act: join claims it, start and finish check it, leave gives
 * it up. The order is join, then start and finish in turn, then leave.
 */
#include "platform/workgroup.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vl::platform {
namespace {

struct Fault {
    std::atomic<int> error{0};
    std::atomic<int> count{0};
};
// Indexed by WorkInterval::Op, so the size must match that enum.
Fault gFaults[3];
std::atomic<std::uint64_t> gTokens{0};

pid_t self() noexcept {
    thread_local pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return tid;
}

// 0, or the injected error when a fault of this kind is armed.
int injected(WorkInterval::Op op) noexcept {
    Fault& f = gFaults[static_cast<int>(op)];
    const int error = f.error.load(std::memory_order_acquire);
    if (error == 0) return 0;
    int n = f.count.load(std::memory_order_acquire);
    for (;;) {
        if (n == 0) return 0;
        if (n < 0) return error;
        // A failed exchange reloads n, so two threads cannot both take the last counted failure.
        if (f.count.compare_exchange_weak(n, n - 1)) return error;
    }
}

}  // namespace

WorkInterval::WorkInterval(const char* name) noexcept {
    std::snprintf(name_, sizeof name_, "%s", name != nullptr ? name : "");
}

int WorkInterval::join(std::uint64_t* token) noexcept {
    if (token == nullptr) return EINVAL;
    if (const int e = injected(Op::Join); e != 0) return e;
    if (cancelled_.load()) return EINVAL;
    const pid_t me = self();
    pid_t expected = 0;
    // On failure the exchange puts the current member into expected, which tells a repeated join
    // from another thread's.
    if (!member_.compare_exchange_strong(expected, me)) return expected == me ? EALREADY : EBUSY;
    // Adding 1 keeps 0 out of the tokens, since leave refuses 0.
    const std::uint64_t t = gTokens.fetch_add(1) + 1;
    token_.store(t);
    *token = t;
    return 0;
}

int WorkInterval::leave(std::uint64_t token) noexcept {
    if (member_.load() != self() || token == 0 || token_.load() != token) return EINVAL;
    // An interval still open is closed without counting a cycle. member_ is cleared last, so
    // nobody can join while the old state is being wiped.
    open_.store(false);
    token_.store(0);
    member_.store(0);
    return 0;
}

int WorkInterval::start(std::uint64_t startTicks, std::uint64_t deadlineTicks) noexcept {
    if (const int e = injected(Op::Start); e != 0) return e;
    if (member_.load() != self()) return EPERM;
    if (startTicks == 0 || startTicks > deadlineTicks) return EINVAL;
    if (open_.load()) return EALREADY;
    start_.store(startTicks);
    deadline_.store(deadlineTicks);
    open_.store(true);
    return 0;
}

int WorkInterval::finish() noexcept {
    if (const int e = injected(Op::Finish); e != 0) return e;
    if (member_.load() != self()) return EPERM;
    if (!open_.load()) return EINVAL;
    open_.store(false);
    cycles_.fetch_add(1);
    return 0;
}

void WorkInterval::failForTesting(Op op, int error, int count) noexcept {
    Fault& f = gFaults[static_cast<int>(op)];
    // The count goes in first because injected() reads the error first: whoever sees the new error
    // also sees its count.
    f.count.store(count, std::memory_order_release);
    f.error.store(error, std::memory_order_release);
}

void WorkInterval::clearFailuresForTesting() noexcept {
    for (Fault& f : gFaults) {
        f.error.store(0);
        f.count.store(0);
    }
}

}  // namespace vl::platform
