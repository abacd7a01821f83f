#pragma once
// Host ticks: nanoseconds of the monotonic clock (timebase 1/1), never 0. The same
// clock serves the helper, the simulated devices and the simulated driver. Tests
// may replace the clock process-wide.
#include <atomic>
#include <cstdint>

namespace vl::platform {

struct HostTimebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

std::uint64_t hostTicksNow();
HostTimebase hostTimebase();
constexpr std::uint64_t kHostTicksPerSecond = 1'000'000'000ull;

// Host ticks to seconds and back (the timebase is 1/1: a tick is a nanosecond).
// Seconds that are negative or not a number give 0 ticks; more than the ticks can
// hold gives the largest tick count.
double hostTicksToSeconds(std::uint64_t ticks);
std::uint64_t secondsToHostTicks(double seconds);

// Ticks of the real monotonic clock, whatever is injected.
std::uint64_t monotonicTicks();

using HostClockFn = std::uint64_t (*)(void* context);
// Replaces the clock (nullptr restores the monotonic clock). Not for production paths.
void setHostClockForTesting(HostClockFn fn, void* context);

// A manual clock for tests: installs itself on construction, restores on destruction.
class TestHostClock {
public:
    explicit TestHostClock(std::uint64_t start = 1'000'000'000ull);
    ~TestHostClock();
    TestHostClock(const TestHostClock&) = delete;
    TestHostClock& operator=(const TestHostClock&) = delete;
    void set(std::uint64_t ticks) { now_.store(ticks, std::memory_order_release); }
    void advance(std::uint64_t ticks) { now_.fetch_add(ticks, std::memory_order_acq_rel); }
    std::uint64_t now() const { return now_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> now_;
};

}  // namespace vl::platform
