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
// as a client links to it, a missed deadline): silence of their length goes out in their
// place, so the sample times and the stamps stay whole and on the graph's clock, without
// a jump the engine would fault on, without the slew its resampler would follow as a
// change of pitch, and without stamps left behind the frames. A callback that once read
// the next cycle's position fills nothing; a gap too long to fill is a real gap.
TEST(CaptureRepackager, CyclesTheGraphSkippedBecomeSilenceOnAWholeTimeline) {
    constexpr double kRate = 48000;
    constexpr std::uint32_t kQuantum = 256;
    constexpr double kPeriod = 1e9 / kRate;
    constexpr std::int64_t kStart = 3'000'000'000;
    struct Case {
        const char* name;
        std::int64_t skipped;  // graph frames skipped at cycle 300
        bool lateReading;      // cycle 200 reads the next cycle's position and time
        std::uint64_t silence, jumps;
    };
    const Case cases[] = {{"one cycle", 256, false, 256, 0},
                          {"two cycles", 512, false, 512, 0},
                          {"five cycles", 1280, false, 1280, 0},
                          {"none, one late reading", 0, true, 0, 0},
                          {"too long to fill", 48000, false, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRepackager r;
        r.configure(1, kQuantum, kRate);
        struct Stamp {
            double sampleTime, host;
            std::uint64_t zeros;
            std::int64_t value;  // the cycle of the first nonzero frame, -1: none
        };
        std::vector<Stamp> stamps;
        for (std::int64_t k = 0; k < 600; ++k) {
            const std::int64_t position = k * kQuantum + (k >= 300 ? c.skipped : 0);
            std::vector<float> data(kQuantum, static_cast<float>(k + 1));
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
            r.push(data.data(), kQuantum, clock, [&](const float* b, double sampleTime, std::uint64_t host) {
                Stamp st{sampleTime, static_cast<double>(host), 0, -1};
                for (std::uint32_t i = 0; i < kQuantum; ++i) {
                    if (b[i] == 0) {
                        ++st.zeros;
                    } else if (st.value < 0) {
                        st.value = static_cast<std::int64_t>(b[i]) - 1;
                    }
                }
                stamps.push_back(st);
            });
        }
        ASSERT_GT(stamps.size(), 500u);
        std::uint64_t zeros = 0, jumps = 0;
        for (std::size_t k = 0; k < stamps.size(); ++k) {
            zeros += stamps[k].zeros;
            // A buffer of the source's frames is stamped with the graph's time of them.
            if (stamps[k].zeros == 0 && (c.jumps == 0 || stamps[k].value < 300 || stamps[k].value > 310)) {
                const std::int64_t v = stamps[k].value;
                const double truth = kStart + static_cast<double>(v * kQuantum + (v >= 300 ? c.skipped : 0)) * kPeriod;
                // Right on the clock, but for the cycle after the gap (filled only once two readings agree).
                if (v != 300) {
                    EXPECT_NEAR(stamps[k].host, truth, 20'000) << "buffer " << k;
                }
            }
            if (k == 0) continue;
            const double frames = stamps[k].sampleTime - stamps[k - 1].sampleTime;
            const double step = stamps[k].host - stamps[k - 1].host - frames * kPeriod;
            if (frames != kQuantum || std::fabs(step) > 2 * kPeriod) ++jumps;
        }
        EXPECT_EQ(zeros, c.silence);
        EXPECT_EQ(r.filledFrames(), static_cast<std::int64_t>(c.silence));
        EXPECT_EQ(jumps, c.jumps);
        EXPECT_EQ(r.resyncs(), c.jumps);
    }
}

}  // namespace
