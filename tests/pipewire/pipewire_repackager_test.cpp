// The capture's repackaging: whatever quantum the graph runs, the IOProc gets buffers of
// exactly 256 frames whose frames follow one another, each stamped with its first
// frame's sample time (the graph's position) and host time; a missed cycle drops the
// buffer it broke.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/pipewire/capture_repackager.h"

namespace {

struct Cycle {
    std::uint32_t frames;
    std::uint32_t missedBefore = 0;  // frames of cycles the capture missed before this one
};

TEST(CaptureRepackager, AnyQuantaBecomeWholeBuffersStampedWithTheirFirstFrame) {
    struct Case {
        const char* name;
        std::vector<Cycle> cycles;
        std::int64_t delay;
        double rate;
    };
    const Case cases[] = {
        {"the asked quantum", {{256}, {256}, {256}, {256}}, 0, 48000},
        {"a larger quantum", {{1024}, {1024}}, 0, 48000},
        {"a quantum that does not divide", {{300}, {300}, {300}, {300}, {300}}, 64, 48000},
        {"a smaller quantum", {{128}, {128}, {128}, {128}, {128}}, 0, 44100},
        {"a quantum that changes", {{1024}, {256}, {100}, {700}, {48}}, 512, 48000},
        {"missed cycles", {{256}, {128}, {256, 256}, {128}, {300, 512}, {300}, {256, 1024}}, 0, 48000},
    };
    constexpr std::uint32_t kChannels = 2;
    constexpr std::int64_t kStart = 5'000'000'000;
    constexpr std::uint64_t kOrigin = 1000;  // the graph's position at the first cycle
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffers expected: every whole 256 frames of each run of cycles without a miss.
        std::vector<std::uint64_t> expected;
        std::uint64_t position = kOrigin, runStart = kOrigin;
        for (const Cycle& cycle : c.cycles) {
            if (cycle.missedBefore != 0) {
                for (std::uint64_t s = runStart; s + 256 <= position; s += 256) expected.push_back(s);
                position += cycle.missedBefore;
                runStart = position;
            }
            position += cycle.frames;
        }
        for (std::uint64_t s = runStart; s + 256 <= position; s += 256) expected.push_back(s);

        vl::pw::CaptureRepackager r;
        r.configure(kChannels, 256, c.rate);
        std::vector<std::uint64_t> got;
        position = kOrigin;
        for (const Cycle& cycle : c.cycles) {
            position += cycle.missedBefore;
            // Frame at position p carries p - kOrigin on channel 0 and its negation on channel 1.
            std::vector<float> data(static_cast<std::size_t>(cycle.frames) * kChannels);
            for (std::uint32_t i = 0; i < cycle.frames; ++i) {
                data[i * kChannels] = static_cast<float>(position - kOrigin + i);
                data[i * kChannels + 1] = -static_cast<float>(position - kOrigin + i);
            }
            const auto cycleEnd =
                kStart + static_cast<std::int64_t>(std::llround((position - kOrigin + cycle.frames) * 1e9 / c.rate));
            r.push(data.data(), cycle.frames, cycleEnd, c.delay, position,
                   [&](const float* buffer, double sampleTime, std::uint64_t host) {
                       got.push_back(static_cast<std::uint64_t>(sampleTime) + kOrigin);
                       for (std::uint32_t i = 0; i < 256; ++i) {
                           ASSERT_EQ(buffer[i * kChannels], static_cast<float>(sampleTime + i)) << "frame " << i;
                           ASSERT_EQ(buffer[i * kChannels + 1], -static_cast<float>(sampleTime + i)) << "frame " << i;
                       }
                       const double firstFrameTime = kStart + (sampleTime - c.delay) * 1e9 / c.rate;
                       EXPECT_NEAR(static_cast<double>(host), firstFrameTime, 2.0);
                   });
            position += cycle.frames;
        }
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
