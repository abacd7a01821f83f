// The PipeWire driver's region reader: frames taken by host time, the graph clock's
// drift absorbed by stretching (never a dropped or repeated frame), underruns counted
// once the output feeds, silence where a frame is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/pipewire/region_reader.h"
#include "platform/sim/driver_region.h"
#include "tests/support/fake_region.h"

namespace {

using vl::platform::GraphCycle;
using vl::platform::RegionReader;
namespace region = vl::platform::driver_region;

constexpr std::uint64_t kAttach = 1'000'000'000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kQuantum = 256;
// Frames carry their number modulo kWrap (exact in a float) on channel 0, and offset by
// half of it on channel 1, which reads correctly where channel 0 interpolates across
// its wrap, and the other way round.
constexpr double kWrap = 4096.0;

// Drives a reader as a graph whose clock runs `ppm` off the host clock would, with a
// writer that publishes every frame as soon as it is due on the host clock.
struct Graph {
    vltest::FakeRegion region{kChannels, kAttach};
    RegionReader reader{region.base(), kChannels};
    double hostNanos = kAttach;
    std::int64_t written = 0;   // frames published so far
    std::int64_t writeUntil = INT64_MAX;  // the writer stops here
    std::vector<float> out;     // channel 0 of every frame read
    std::vector<float> shifted; // channel 1

    void publishDue() {
        const auto due = static_cast<std::int64_t>((hostNanos - kAttach) * region::kRegionRate / 1e9);
        for (; written <= due && written < writeUntil; ++written) {
            const auto n = static_cast<double>(written);
            const float frame[kChannels] = {static_cast<float>(std::fmod(n, kWrap)),
                                            static_cast<float>(std::fmod(n + kWrap / 2, kWrap))};
            region.write(written, frame);
        }
    }
    // `frames`: the frames each cycle asks for (host time still advances by a quantum).
    void cycles(int count, double ppm, double rateDiff = 1.0, std::uint32_t frames = kQuantum) {
        std::vector<float> buffer(static_cast<std::size_t>(frames) * kChannels);
        for (int i = 0; i < count; ++i) {
            publishDue();
            reader.read({static_cast<std::uint64_t>(hostNanos), kQuantum, rateDiff}, buffer.data(), frames);
            for (std::uint32_t f = 0; f < frames; ++f) {
                out.push_back(buffer[f * kChannels]);
                shifted.push_back(buffer[f * kChannels + 1]);
            }
            hostNanos += kQuantum * 1e9 / (region::kRegionRate * (1.0 + ppm * 1e-6));
        }
    }
    // Where host time says the cursor should be at the next cycle, modulo kWrap.
    double dueCursor() const {
        return std::fmod((hostNanos - kAttach) * region::kRegionRate / 1e9 - static_cast<double>(reader.lagFrames()),
                         kWrap);
    }
};

double wrapped(double d) { return d - kWrap * std::round(d / kWrap); }

TEST(RegionReader, DriftIsAbsorbedByStretchingNeverByDroppingOrRepeatingFrames) {
    struct Case {
        double ppm;
        bool rateDiffKnown;  // the graph's clock reports its rate difference
    };
    for (const Case c : {Case{0, false}, Case{+120, false}, Case{-120, false}, Case{+120, true}, Case{-500, true}}) {
        SCOPED_TRACE(::testing::Message() << "ppm " << c.ppm << (c.rateDiffKnown ? " with rate_diff" : ""));
        Graph g;
        // A minute of graph time.
        g.cycles(60 * 48000 / kQuantum, c.ppm, c.rateDiffKnown ? 1.0 + c.ppm * 1e-6 : 1.0);
        EXPECT_EQ(g.reader.underrunFrames(), 0);
        EXPECT_EQ(g.reader.resyncs(), 0);
        // From the first frame the writer published, each frame read advances by the
        // reader's ratio: a dropped frame would step by 2, a repeated one by 0.
        std::size_t first = 0;
        while (first < g.out.size() && g.shifted[first] < kWrap / 2) ++first;
        ASSERT_LT(first + 2, g.out.size());
        double worst = 0;
        for (std::size_t i = first + 1; i < g.out.size(); ++i) {
            // At most one channel interpolates across its wrap at a time.
            worst = std::max(worst, std::min(std::fabs(wrapped(g.out[i] - g.out[i - 1]) - 1.0),
                                             std::fabs(wrapped(g.shifted[i] - g.shifted[i - 1]) - 1.0)));
        }
        EXPECT_LE(worst, RegionReader::kMaxStretch + 1e-3);
        // And the cursor still follows host time at the stated lag after a minute.
        const double next = g.out.back() + g.reader.step();
        EXPECT_LT(std::fabs(wrapped(g.dueCursor() - next)), 4.0) << "step " << g.reader.step();
        EXPECT_EQ(g.reader.lagFrames(), 1280 + kQuantum + RegionReader::kReadMarginFrames);
    }
}

TEST(RegionReader, MissingFramesReadAsSilenceAndCountAsUnderrunsOnlyOnceTheOutputFeeds) {
    Graph g;
    // Nothing written yet: silence, no underrun, the output does not feed.
    g.writeUntil = 0;
    g.cycles(50, 0);
    EXPECT_EQ(g.reader.underrunFrames(), 0);
    EXPECT_EQ(region::ld<std::uint64_t>(g.region.base(), region::kOffReaderFeeding), 0u);
    for (float v : g.out) ASSERT_EQ(v, 0.0f);

    // The writer runs, then stops: every frame read past its last one is an underrun,
    // published in the region's underrun word, and silence.
    g.writeUntil = INT64_MAX;
    g.cycles(50, 0);
    EXPECT_EQ(region::ld<std::uint64_t>(g.region.base(), region::kOffReaderFeeding), 1u);
    EXPECT_EQ(g.reader.underrunFrames(), 0);
    const std::int64_t lastWritten = g.written;
    g.writeUntil = lastWritten;
    g.out.clear();
    g.cycles(50, 0);
    EXPECT_GT(g.reader.underrunFrames(), 50 * kQuantum - 4000);
    EXPECT_EQ(region::ld<std::uint64_t>(g.region.base(), region::kOffUnderrun),
              static_cast<std::uint64_t>(g.reader.underrunFrames()));
    EXPECT_EQ(g.out.back(), 0.0f);
}

// While the graph settles, before the helper's first frame, a cycle asks for more than
// a quantum (as a node's first cycle after a quantum change does): the output still
// starts at host time's pace, not stretching to catch up with a cursor that ran ahead.
TEST(RegionReader, CyclesBeforeTheOutputFeedsLeaveTheCursorOnHostTime) {
    Graph g;
    g.writeUntil = 0;
    g.cycles(3, 0, 1.0, 4 * kQuantum);
    g.writeUntil = INT64_MAX;
    g.cycles(200, 0, 1.0, kQuantum);
    std::size_t first = 0;
    while (first < g.out.size() && g.shifted[first] < kWrap / 2) ++first;
    ASSERT_LT(first + 2, g.out.size());
    for (std::size_t i = first + 1; i < g.out.size(); ++i) {
        const double step = std::min(std::fabs(wrapped(g.out[i] - g.out[i - 1]) - 1.0),
                                     std::fabs(wrapped(g.shifted[i] - g.shifted[i - 1]) - 1.0));
        ASSERT_LT(step, 1e-4) << "frame " << i << " of " << g.out.size();
    }
    EXPECT_EQ(g.reader.resyncs(), 0);
}

TEST(RegionReader, AnInactiveOutputIsNotReadAndAStalledGraphResyncsOnce) {
    Graph g;
    g.cycles(100, 0);
    g.region.setActive(false);
    g.out.clear();
    g.cycles(100, 0);
    EXPECT_EQ(g.reader.underrunFrames(), 0);
    for (float v : g.out) ASSERT_EQ(v, 0.0f);
    g.region.setActive(true);
    g.cycles(100, 0);
    EXPECT_EQ(g.reader.underrunFrames(), 0);
    EXPECT_EQ(g.reader.resyncs(), 0);
    // The graph stalls for half a second: the cursor is placed anew, once.
    g.hostNanos += 0.5e9;
    g.cycles(100, 0);
    EXPECT_EQ(g.reader.resyncs(), 1);
    EXPECT_EQ(g.reader.underrunFrames(), 0);
}

}  // namespace
