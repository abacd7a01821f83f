/*
 * Reads time through one process-wide hook: hostTicksNow() calls the installed function, or falls
 * back to CLOCK_MONOTONIC when there is none. Either way a reading of 0 becomes 1. The conversions
 * go through double, so tick counts above 2^53 may be rounded.
 */
#include "platform/host_clock.h"

#include <time.h>

#include <cstdint>

namespace vl::platform {
namespace {

struct ClockHook {
    std::atomic<HostClockFn> fn{nullptr};
    std::atomic<void*> context{nullptr};
};
ClockHook gHook;

}  // namespace

std::uint64_t monotonicTicks() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t t = static_cast<std::uint64_t>(ts.tv_sec) * kHostTicksPerSecond +
                            static_cast<std::uint64_t>(ts.tv_nsec);
    return t == 0 ? 1 : t;
}

std::uint64_t hostTicksNow() {
    HostClockFn fn = gHook.fn.load(std::memory_order_acquire);
    if (fn != nullptr) {
        const std::uint64_t t = fn(gHook.context.load(std::memory_order_acquire));
        return t == 0 ? 1 : t;
    }
    return monotonicTicks();
}

HostTimebase hostTimebase() { return {}; }

double hostTicksToSeconds(std::uint64_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(kHostTicksPerSecond);
}

std::uint64_t secondsToHostTicks(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(seconds > 0)) return 0;
    const double ticks = seconds * static_cast<double>(kHostTicksPerSecond);
    // 2^64 is the first double beyond the tick range.
    if (ticks >= 18446744073709551616.0) return UINT64_MAX;
    // Truncates toward zero: 2.75 ticks become 2.
    return static_cast<std::uint64_t>(ticks);
}

void setHostClockForTesting(HostClockFn fn, void* context) {
    // The context is stored first: a reader whose acquire load sees the new fn then also sees this
    // context, or a later one.
    gHook.context.store(context, std::memory_order_release);
    gHook.fn.store(fn, std::memory_order_release);
}

TestHostClock::TestHostClock(std::uint64_t start) : now_(start) {
    setHostClockForTesting([](void* ctx) { return static_cast<TestHostClock*>(ctx)->now(); }, this);
}

TestHostClock::~TestHostClock() { setHostClockForTesting(nullptr, nullptr); }

}  // namespace vl::platform
