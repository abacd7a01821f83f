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

// Cycle times read with the timer's wobble (the earliest reading of the warm-up is the
// estimate's start), now and then a cycle late or not at all,
// still give buffers whose host times follow within the engine's two frames, close to
// the true times. Frames lost (the clock moves on without them) show after
// kResyncCycles cycles as a jump in both times.
TEST(CaptureRepackager, HostTimesFollowTheGraphClockThroughWobbleAndLateReadingsAndJumpAtLostFrames) {
    constexpr double kRate = 48000;
    constexpr std::int64_t kStart = 9'000'000'000;
    constexpr std::int64_t kLossAt = 600, kLost = 480;  // cycle, frames
    constexpr std::uint32_t kQuantum = 200;             // buffers straddle cycles
    CaptureRepackager r;
    r.configure(1, 256, kRate);
    std::uint32_t seed = 12345;
    std::uint64_t position = 0;  // the graph's frames, lost ones included
    struct Stamp {
        double firstValue, sampleTime, host;
    };
    std::vector<Stamp> stamps;
    std::size_t broken = 0;
    for (std::int64_t k = 0; k < 1200; ++k) {
        if (k == kLossAt) position += kLost;
        seed = seed * 1664525u + 1013904223u;
        const double wobble = (static_cast<double>(seed >> 8) / (1u << 24) - 0.5) * 160'000;  // +-80 us
        // Frame f carries f (lost frames never arrive).
        std::vector<float> data(kQuantum);
        for (std::uint32_t i = 0; i < kQuantum; ++i) data[i] = static_cast<float>(position + i);
        const double end = kStart + (position + kQuantum) * 1e9 / kRate;
        std::int64_t read = static_cast<std::int64_t>(end + wobble);
        if (k % 97 == 50) read += static_cast<std::int64_t>(kQuantum * 1e9 / kRate);  // the next cycle's time
        if (k % 89 == 40) read = CaptureRepackager::kNoCycleTime;
        r.push(data.data(), kQuantum, read, 0, [&](const float* buffer, double sampleTime, std::uint64_t host) {
            // The frames of a buffer follow one another, but for the one open when frames
            // were lost (the loss is known only later).
            std::uint32_t breaks = 0;
            for (std::uint32_t i = 1; i < 256; ++i) breaks += buffer[i] != buffer[i - 1] + 1 ? 1 : 0;
            if (breaks != 0) ++broken;
            stamps.push_back({buffer[0], sampleTime, static_cast<double>(host)});
        });
        position += kQuantum;
    }
    // Between the loss and its discovery the stamps still run on without the lost frames.
    const double lossFrom = kLossAt * kQuantum + kLost;
    const double lossUntil = lossFrom + (CaptureRepackager::kResyncCycles + 1) * kQuantum;
    const double twoFrames = 2 * 1e9 / kRate;
    std::size_t jumps = 0;
    for (std::size_t k = 1; k < stamps.size(); ++k) {
        const Stamp& s = stamps[k];
        const double frames = s.sampleTime - stamps[k - 1].sampleTime;
        if (frames != 256) {
            ++jumps;
            EXPECT_GT(frames, 256 + kLost / 2) << "buffer " << k;
        } else {
            EXPECT_NEAR(s.host - stamps[k - 1].host, frames * 1e9 / kRate, twoFrames) << "buffer " << k;
        }
        // Elsewhere both times say where the buffer's frames are (the frames found lost
        // are counted from the clock's readings, to a few frames).
        if (k > 100 && (s.firstValue < lossFrom - 256 || s.firstValue > lossUntil)) {
            EXPECT_NEAR(s.sampleTime + CaptureRepackager::kWarmUpCycles * kQuantum, s.firstValue, 4) << "buffer " << k;
            EXPECT_NEAR(s.host, kStart + s.firstValue * 1e9 / kRate, 30'000) << "buffer " << k;
        }
    }
    EXPECT_EQ(jumps, 1u);
    EXPECT_LE(broken, 1u);
    EXPECT_EQ(r.resyncs(), 1u);
    EXPECT_NEAR(static_cast<double>(r.lostFrames()), kLost, 4);
}

}  // namespace
