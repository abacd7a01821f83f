// The capture's repackaging: whatever quantum the graph runs, the IOProc gets buffers of
// exactly 256 frames whose frames follow one another, each stamped with its first
// frame's sample time and a host time that follows the graph's clock smoothly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/pipewire/capture_repackager.h"

namespace {

using vl::pw::CaptureRepackager;

TEST(CaptureRepackager, AnyQuantaBecomeWholeBuffersStampedWithTheirFirstFrame) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> quanta;
        std::int64_t delay;
        double rate;
    };
    const Case cases[] = {
        {"the asked quantum", {256, 256, 256, 256}, 0, 48000},
        {"a larger quantum", {1024, 1024}, 0, 48000},
        {"a quantum that does not divide", {300, 300, 300, 300, 300}, 64, 48000},
        {"a smaller quantum", {128, 128, 128, 128, 128}, 0, 44100},
        {"a quantum that changes", {1024, 256, 100, 700, 48}, 512, 48000},
    };
    constexpr std::uint32_t kChannels = 2;
    constexpr std::int64_t kStart = 5'000'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRepackager r;
        r.configure(kChannels, 256, c.rate);
        // The warm-up cycles deliver nothing: frames count from the first after them.
        std::vector<std::uint32_t> quanta(CaptureRepackager::kWarmUpCycles, 256);
        quanta.insert(quanta.end(), c.quanta.begin(), c.quanta.end());
        const std::uint64_t warmUp = CaptureRepackager::kWarmUpCycles * 256;
        std::uint64_t fed = 0, expected = warmUp;  // expected: the next buffer's first frame
        for (std::uint32_t n : quanta) {
            // Frame f carries f on channel 0 and -f on channel 1.
            std::vector<float> data(static_cast<std::size_t>(n) * kChannels);
            for (std::uint32_t i = 0; i < n; ++i) {
                data[i * kChannels] = static_cast<float>(fed + i);
                data[i * kChannels + 1] = -static_cast<float>(fed + i);
            }
            fed += n;
            const auto cycleEnd = kStart + static_cast<std::int64_t>(std::llround(fed * 1e9 / c.rate));
            r.push(data.data(), n, {.nsec = cycleEnd, .delay = c.delay}, [&](const float* buffer, double sampleTime, std::uint64_t host) {
                EXPECT_EQ(sampleTime, static_cast<double>(expected - warmUp));
                for (std::uint32_t i = 0; i < 256; ++i) {
                    ASSERT_EQ(buffer[i * kChannels], static_cast<float>(expected + i)) << "frame " << i;
                    ASSERT_EQ(buffer[i * kChannels + 1], -static_cast<float>(expected + i)) << "frame " << i;
                }
                const double firstFrameTime = kStart + (static_cast<double>(expected) - c.delay) * 1e9 / c.rate;
                EXPECT_NEAR(static_cast<double>(host), firstFrameTime, 2.0);
                expected += 256;
            });
        }
        // Every whole buffer was delivered; the rest waits for the next cycle.
        EXPECT_EQ(expected, warmUp + (fed - warmUp) / 256 * 256);
    }
}

// The graph's clock as a capture reads it: the timer's wobble, the callback's wake-up
// after the cycle began, readings missing, single stale readings (a quantum change
// carries the old quantum's time, a late callback the next cycle's), deliveries a cycle
// late for a few cycles then caught up, a graph clock that drifts from the monotonic
// one, a stale first reading and a real gap. The stamps stay continuous within the
// engine's two frames and close to the true times, never later than the frames were in
// hand; only the gap makes one jump, the size of the gap.
TEST(CaptureRepackager, HostTimesFollowTheGraphClockSmoothlyAndJumpOnlyWithARealGap) {
    constexpr double kRate = 48000;
    constexpr std::int64_t kStart = 9'000'000'000;
    constexpr std::uint32_t kQuantum = 200;  // buffers straddle cycles
    constexpr double kCycle = kQuantum * 1e9 / kRate;
    struct Case {
        const char* name;
        double rateDiff;     // the graph's clock against the monotonic one
        bool staleOutliers;  // now and then a reading a cycle late or an old quantum early
        bool staleStart;     // the first readings carry an old quantum's time
        bool lateRun;        // a few cycles delivered a cycle late, then caught up
        std::int64_t gapAt;  // from this cycle on the clock is `gap` cycles on (-1: never)
        double gap;
    };
    const Case cases[] = {
        {"wobble and missing readings", 1.0, false, false, false, -1, 0},
        {"single stale readings", 1.0, true, false, false, -1, 0},
        {"deliveries a cycle late, caught up", 1.0, true, false, true, -1, 0},
        {"a graph clock 0.2 % fast", 1.002, true, false, true, -1, 0},
        {"a stale start", 1.0, false, true, false, -1, 0},
        {"a source that skipped a cycle", 1.0, true, false, true, 300, 1},
        {"a real gap of part of a cycle", 1.0, true, false, true, 900, 1.4},
        {"a real gap of whole cycles", 1.0, true, false, true, 900, 3},
    };
    const double twoFrames = 2 * 1e9 / kRate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRepackager r;
        r.configure(1, 256, kRate);
        std::uint32_t seed = 12345;
        auto uniform = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<double>(seed >> 8) / (1u << 24);
        };
        struct Stamp {
            double firstValue, sampleTime, host, now;
        };
        std::vector<Stamp> stamps;
        const double gapNanos = c.gap * kCycle;
        // A gap of a cycle or two reads as deliveries that never catch up: followed slowly.
        const bool slewed = c.gap >= 1 && c.gap <= 2 && c.gap == std::round(c.gap);
        for (std::int64_t k = 0; k < 1200; ++k) {
            const std::uint64_t position = static_cast<std::uint64_t>(k) * kQuantum;
            std::vector<float> data(kQuantum);
            for (std::uint32_t i = 0; i < kQuantum; ++i) data[i] = static_cast<float>(position + i);
            // The true end of this cycle's frames on the monotonic clock.
            double end = kStart + (position + kQuantum) * 1e9 / (kRate * c.rateDiff);
            if (c.gapAt >= 0 && k >= c.gapAt) end += gapNanos;
            double now = end + 50'000 + uniform() * (k % 13 == 0 ? 3'000'000 : 400'000);
            double read = end + (uniform() - 0.5) * 160'000;  // +-80 us
            if (c.lateRun && k >= 600 && k < 606) {  // called in the next cycle, reading its time
                read += kCycle;
                now += kCycle;
            }
            if (c.staleOutliers && k % 97 == 50) read += kCycle;
            if (c.staleOutliers && k % 101 == 30) read -= 824 * 1e9 / kRate;
            if (c.staleStart && (k < 3 || k == CaptureRepackager::kWarmUpCycles - 1)) read -= 16e6;
            CaptureRepackager::Clock clock{.rateDiff = c.rateDiff, .now = static_cast<std::int64_t>(now)};
            if (k % 89 != 40) clock.nsec = static_cast<std::int64_t>(read);
            r.push(data.data(), kQuantum, clock, [&](const float* buffer, double sampleTime, std::uint64_t host) {
                for (std::uint32_t i = 0; i < 256; ++i) {
                    ASSERT_EQ(buffer[i], buffer[0] + static_cast<float>(i)) << "the frames of a buffer follow one another";
                }
                stamps.push_back({buffer[0], sampleTime, static_cast<double>(host), now});
            });
        }
        ASSERT_GT(stamps.size(), 800u);
        EXPECT_LE(stamps[0].firstValue, 16.0 * kQuantum) << "delivery starts within a few cycles";
        const double origin = stamps[0].firstValue - stamps[0].sampleTime;
        std::size_t jumps = 0;
        for (std::size_t k = 0; k < stamps.size(); ++k) {
            const Stamp& s = stamps[k];
            EXPECT_EQ(s.sampleTime + origin, s.firstValue) << "buffer " << k;
            EXPECT_LE(s.host, s.now) << "buffer " << k << " stamped later than its frames were in hand";
            const bool pastGap = c.gapAt >= 0 && s.firstValue >= c.gapAt * kQuantum;
            const double truth = kStart + s.firstValue * 1e9 / (kRate * c.rateDiff) + (pastGap ? gapNanos : 0);
            const bool nearGap = c.gapAt >= 0 && !slewed && s.firstValue >= c.gapAt * kQuantum - 512 &&
                                 s.firstValue < (c.gapAt + CaptureRepackager::kResyncCycles + 2) * kQuantum;
            if (slewed && pastGap) {
                // Behind by the skipped cycle at most, and catching up.
                EXPECT_LE(truth - s.host, gapNanos + 200'000) << "buffer " << k;
                if (k + 1 == stamps.size()) {
                    EXPECT_NEAR(s.host, truth, 1'000'000) << "the last buffer";
                }
            } else if (!nearGap) {
                EXPECT_NEAR(s.host, truth, 200'000) << "buffer " << k;
            }
            if (k == 0) continue;
            const double frames = s.sampleTime - stamps[k - 1].sampleTime;
            const double dh = s.host - stamps[k - 1].host;
            if (std::fabs(dh - frames * 1e9 / kRate) > twoFrames) {
                ++jumps;
                EXPECT_TRUE(nearGap) << "buffer " << k << " jumps " << dh - frames * 1e9 / kRate << " ns";
                EXPECT_NEAR(dh - frames * 1e9 / kRate, gapNanos, 200'000) << "buffer " << k;
            }
        }
        EXPECT_EQ(jumps, c.gapAt >= 0 && !slewed ? 1u : 0u);
        EXPECT_EQ(r.resyncs(), c.gapAt >= 0 && !slewed ? 1u : 0u);
    }
}

// Cycles the graph ran without the capture, told by its position (a graph reconfigured
// as a client links to it, a missed deadline): the frames continue, so do the stamps,
// without a jump the engine would fault on and without the 0.1 % slew its resampler
// would follow as a change of pitch; the time owed is paid at 100 ppm until the stamps
// are on the graph's clock again. A callback that once read the next cycle's position
// skips nothing.
TEST(CaptureRepackager, CyclesTheGraphSkippedAreOwedAndPaidSlowlyNeverJumpedOrSlewed) {
    constexpr double kRate = 48000;
    constexpr std::uint32_t kQuantum = 256;
    constexpr double kPeriod = 1e9 / kRate;
    constexpr std::int64_t kStart = 3'000'000'000;
    struct Case {
        const char* name;
        std::int64_t skipped;  // graph frames skipped at cycle 300
        bool lateReading;      // cycle 200 reads the next cycle's position and time
    };
    const Case cases[] = {
        {"one cycle", 256, false}, {"two cycles", 512, false}, {"five cycles", 1280, false}, {"none, one late reading", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRepackager r;
        r.configure(1, kQuantum, kRate);
        std::vector<std::pair<double, double>> stamps;  // sample time, host time
        // Long enough to pay five cycles at 100 ppm.
        const std::int64_t cycles = 300 + static_cast<std::int64_t>(c.skipped / CaptureRepackager::kSkipAbsorb / kQuantum) + 400;
        for (std::int64_t k = 0; k < cycles; ++k) {
            const std::int64_t position = k * kQuantum + (k >= 300 ? c.skipped : 0);
            std::vector<float> data(kQuantum, static_cast<float>(k));
            const double end = kStart + static_cast<double>(position + kQuantum) * kPeriod;
            CaptureRepackager::Clock clock{.nsec = static_cast<std::int64_t>(end),
                                           .now = static_cast<std::int64_t>(end + 100'000),
                                           .position = position,
                                           .positionRate = kRate};
            if (c.lateReading && k == 200) {
                clock.nsec += static_cast<std::int64_t>(kQuantum * kPeriod);
                clock.now += static_cast<std::int64_t>(kQuantum * kPeriod);
                clock.position += kQuantum;
            }
            r.push(data.data(), kQuantum, clock,
                   [&](const float*, double sampleTime, std::uint64_t host) { stamps.emplace_back(sampleTime, double(host)); });
        }
        ASSERT_GT(stamps.size(), 300u);
        for (std::size_t k = 1; k < stamps.size(); ++k) {
            const double frames = stamps[k].first - stamps[k - 1].first;
            ASSERT_EQ(frames, kQuantum) << "buffer " << k;
            const double step = stamps[k].second - stamps[k - 1].second - frames * kPeriod;
            // Paying 100 ppm of a buffer, and the rounding of two stamps.
            ASSERT_LE(std::fabs(step), CaptureRepackager::kSkipAbsorb * kQuantum * kPeriod + 2) << "buffer " << k;
        }
        EXPECT_EQ(r.resyncs(), 0u);
        EXPECT_EQ(r.skippedFrames(), c.skipped);
        EXPECT_NEAR(r.owedNanos(), 0.0, 1.0) << "the time the skipped cycles left owing was paid";
        // At the end the stamps are the graph's times again.
        const double last = stamps.back().first + CaptureRepackager::kWarmUpCycles * kQuantum;
        EXPECT_NEAR(stamps.back().second, kStart + (last + static_cast<double>(c.skipped)) * kPeriod, 20'000);
    }
}

}  // namespace
