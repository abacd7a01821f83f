// Supervision rules on their own: the worker-failure sentences and flags, and the
// delivery watchdog's limit on an injected clock.
#include <gtest/gtest.h>

#include "capture/capture_engine.h"
#include "platform/host_clock.h"

using vl::capture::AudioDeliveryWatchdog;

namespace {

// Checks two parts of supervision without starting an engine: the sentence and flag derived from a
// worker's code and stage, and the watchdog's decision whether the last send is too old. The first
// runs through a table in which codes without a sentence of their own fall back to one quoting
// code and stage; the flag is independent of that, since -70101 and -12345 share the fallback but
// differ in it. The second passes in both clock reads as callables.
TEST(EngineSupervision, WorkerFailureSentencesAndFlags) {
    struct Row {
        std::int32_t code, stage;
        const char* message;
        bool sourceMayBeMissing;
    };
    const Row rows[] = {
        {-70002, 8, "The microphone capture timeline has a discontinuity. Processing stopped to protect recording "
                    "integrity.", false},
        {-70101, 8, "Native audio processing stopped (-70101, stage 8).", true},
        {-70111, 8, "The virtual microphone reported missing audio while a client was reading. Processing stopped to "
                    "protect recording integrity.", true},
        {-70112, 14, "The microphone stopped delivering audio. Check the input before retrying.", false},
        {-12345, 3, "Native audio processing stopped (-12345, stage 3).", false},
        {-70001, 9, "Audio delivery missed its deadline. This microphone is unavailable. Choose Retry to restart.", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(vl::capture::workerFailureMessage(r.code, r.stage), r.message);
        EXPECT_EQ(vl::capture::workerFailureSourceMayBeMissing(r.code, r.stage), r.sourceMayBeMissing) << r.code;
    }
}

TEST(EngineSupervision, WatchdogLimitOnTheInjectedClock) {
    const std::uint64_t limit = vl::platform::secondsToHostTicks(0.25);
    // The clock starts high so that subtracting the limit for `last` does not wrap below zero.
    vl::platform::TestHostClock clock(10'000'000'000ull);
    const std::uint64_t last = clock.now() - limit;
    const auto now = [] { return vl::platform::hostTicksNow(); };
    EXPECT_EQ(AudioDeliveryWatchdog::stalledTicks(true, limit, now, [&] { return last; }), std::nullopt)
        << "exactly the limit is no stall";
    // One tick older than the limit is a stall, and the result is the whole age, limit + 1, not
    // the excess of 1.
    EXPECT_EQ(AudioDeliveryWatchdog::stalledTicks(true, limit, now, [&] { return last - 1; }), limit + 1);
    EXPECT_EQ(AudioDeliveryWatchdog::stalledTicks(true, limit, now, [] { return std::uint64_t{0}; }), std::nullopt)
        << "nothing sent yet";
    // In unsigned arithmetic now - (now + 1) would wrap to a huge age, so a later send must be
    // ruled out first.
    EXPECT_EQ(AudioDeliveryWatchdog::stalledTicks(true, limit, now, [&] { return clock.now() + 1; }), std::nullopt)
        << "a send from the future";
    int reads = 0;
    const auto counted = [&] {
        ++reads;
        return clock.now();
    };
    // A last send at tick 1 would count as a stall if it were read.
    EXPECT_EQ(AudioDeliveryWatchdog::stalledTicks(false, limit, counted, [&] {
                  ++reads;
                  return std::uint64_t{1};
              }),
              std::nullopt);
    EXPECT_EQ(reads, 0) << "before ready neither clock is read";
}

}  // namespace
