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
            r.push(data.data(), n, cycleEnd, c.delay, [&](const float* buffer, double sampleTime, std::uint64_t host) {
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

// Cycle times read with the timer's wobble, now and then a cycle late or not at all,
// and from some cycle on a whole cycle apart from the frames for good, still give
// buffers whose frames follow one another and whose host times follow within the
// engine's two frames, close to the true times (up to whole cycles). A clock that jumps
// by a part of a cycle is followed after kResyncCycles cycles, with one jump.
TEST(CaptureRepackager, HostTimesFollowTheGraphClockThroughWobbleLateReadingsAndAShiftAndJumpWithIt) {
    constexpr double kRate = 48000;
    constexpr std::int64_t kStart = 9'000'000'000;
    constexpr std::uint32_t kQuantum = 200;  // buffers straddle cycles
    constexpr double kCycle = kQuantum * 1e9 / kRate;
    constexpr std::int64_t kShiftFrom = 300, kJumpAt = 900;
    constexpr double kJump = 1.4 * kCycle;
    CaptureRepackager r;
    r.configure(1, 256, kRate);
    std::uint32_t seed = 12345;
    struct Stamp {
        double firstValue, sampleTime, host;
    };
    std::vector<Stamp> stamps;
    for (std::int64_t k = 0; k < 1200; ++k) {
        seed = seed * 1664525u + 1013904223u;
        const double wobble = (static_cast<double>(seed >> 8) / (1u << 24) - 0.5) * 160'000;  // +-80 us
        const std::uint64_t position = static_cast<std::uint64_t>(k) * kQuantum;
        std::vector<float> data(kQuantum);
        for (std::uint32_t i = 0; i < kQuantum; ++i) data[i] = static_cast<float>(position + i);
        double end = kStart + (position + kQuantum) * 1e9 / kRate + wobble;
        if (k >= kShiftFrom) end += kCycle;  // read a cycle later from now on
        if (k >= kJumpAt) end += kJump;
        if (k % 97 == 50) end += kCycle;  // now and then the next cycle's time
        const std::int64_t read = k % 89 == 40 ? CaptureRepackager::kNoCycleTime : static_cast<std::int64_t>(end);
        r.push(data.data(), kQuantum, read, 0, [&](const float* buffer, double sampleTime, std::uint64_t host) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                ASSERT_EQ(buffer[i], buffer[0] + static_cast<float>(i)) << "the frames of a buffer follow one another";
            }
            stamps.push_back({buffer[0], sampleTime, static_cast<double>(host)});
        });
    }
    const double warmUp = CaptureRepackager::kWarmUpCycles * kQuantum;
    const double twoFrames = 2 * 1e9 / kRate;
    std::size_t jumps = 0;
    for (std::size_t k = 1; k < stamps.size(); ++k) {
        const Stamp& s = stamps[k];
        const double frames = s.sampleTime - stamps[k - 1].sampleTime;
        const double dh = s.host - stamps[k - 1].host;
        if (std::fabs(dh - frames * 1e9 / kRate) > twoFrames) {
            ++jumps;
            // The jump comes with the clock's, as its part of a cycle.
            EXPECT_GE(s.firstValue, kJumpAt * kQuantum) << "buffer " << k;
            EXPECT_LE(s.firstValue, (kJumpAt + CaptureRepackager::kResyncCycles + 2) * kQuantum) << "buffer " << k;
            EXPECT_NEAR(std::remainder(dh - frames * 1e9 / kRate - kJump, kCycle), 0, 100'000) << "buffer " << k;
        }
        // Sample time counts the frames delivered (they all were); away from the jump, the
        // host time is the true one, up to whole cycles.
        EXPECT_EQ(s.sampleTime + warmUp, s.firstValue) << "buffer " << k;
        const double truth = kStart + s.firstValue * 1e9 / kRate + (s.firstValue >= kJumpAt * kQuantum ? kJump : 0);
        if (k > 100 && (s.firstValue < kJumpAt * kQuantum || s.firstValue > (kJumpAt + 20) * kQuantum)) {
            EXPECT_NEAR(std::remainder(s.host - truth, kCycle), 0, 30'000) << "buffer " << k;
        }
    }
    EXPECT_EQ(jumps, 1u);
    EXPECT_EQ(r.resyncs(), 1u);
}

}  // namespace
