/*
 * Checks how captured blocks are placed on the driver's frame timeline, from the interpolation
 * kernel up to the whole path through a driver process. TimelineWriter takes a block and its
 * position, estimates the clock ratio from the first 8,192 frames and then writes stamped records
 * into a ring, 65 frames later than the input position. The middle tests run it alone on a ring in
 * a Bench; the drift test sends blocks through an output and compares the received audio with a
 * computed sine. A writer that fails once stays failed, so a fresh one is made for each case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/native/transport_fixture.h"

using namespace vltest;
using vl::TimelineWriter;

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(TimelineKernel, EveryPhaseSumsToOneAndPhaseZeroPeaksAtTheCentre) {
    const auto* k = TimelineWriter::kernel();
    // The table has kPhases + 1 rows, so the loop includes the last index; row 1024 is read again
    // at the end of this test.
    for (std::uint32_t r = 0; r <= TimelineWriter::kPhases; ++r) {
        double sum = 0;
        for (std::uint32_t j = 0; j < TimelineWriter::kTaps; ++j) sum += k[r][j];
        // Allows one float rounding error of about 6e-8 for each of 128 terms, about 7.7e-6 in
        // all.
        ASSERT_NEAR(sum, 1.0, 128 * 6e-8) << "phase " << r;
    }
    for (std::uint32_t j = 0; j < TimelineWriter::kTaps; ++j) {
        if (j != 63) {
            EXPECT_LT(std::fabs(k[0][j]), k[0][63]) << j;
        }
    }
    EXPECT_NEAR(k[0][63], 1.0f, 1e-6);
    // The last phase is the first shifted by one tap.
    for (std::uint32_t j = 1; j < TimelineWriter::kTaps; ++j) EXPECT_NEAR(k[1024][j], k[0][j - 1], 1e-6);
}

// A writer over a plain ring whose stamps start at a marker value.
struct Bench {
    // 32,768 slots of 40 bytes: an 8-byte stamp holding the frame number, followed by the samples,
    // one float per channel.
    std::vector<std::uint8_t> ring = std::vector<std::uint8_t>(32768 * 40, 0);
    std::unique_ptr<TimelineWriter> w;
    explicit Bench(std::uint32_t channels) {
        for (std::uint32_t s = 0; s < 32768; ++s) {
            // 7 is not the empty stamp -1, so a slot reads as empty only if the writer stored that
            // itself.
            const std::int64_t marker = 7;
            std::memcpy(ring.data() + s * 40, &marker, 8);
        }
        w = std::make_unique<TimelineWriter>(ring.data(), channels);
    }
    std::int64_t stamp(std::uint32_t slot) const {
        std::int64_t v;
        // Copied rather than read through a cast pointer, because the ring is plain bytes.
        std::memcpy(&v, ring.data() + slot * 40, 8);
        return v;
    }
    bool allStampsEmpty() const {
        for (std::uint32_t s = 0; s < 32768; ++s)
            if (stamp(s) != -1) return false;
        return true;
    }
};

TEST(TimelineWriterTest, DiscontinuityLimitsResetTheRing) {
    // For 100 frames the ratio limit decides: 98 - 0.1 = 97.9 and 102 + 0.1 = 102.1. For 2,048
    // frames it would allow about 2,006.9 to 2,089.1, so the 16-frame limit is the tighter one,
    // giving 2,032 to 2,064. The tiny offsets keep rounding from deciding a case.
    struct Case {
        std::uint32_t frames;
        double advance;
        bool passes;
    };
    // Advances within 0.98..1.02 of the previous block (+-0.1) and within 16 frames of
    // the prediction pass; anything beyond resets.
    for (const Case c : {Case{100, 102.1 - 1e-9, true}, Case{100, 102.1 + 1e-6, false}, Case{100, 97.9 + 1e-9, true},
                         Case{100, 97.9 - 1e-6, false}, Case{100, 0.0, false}, Case{100, -3.0, false},
                         Case{2048, 2048 + 16.0, true}, Case{2048, 2048 + 16.001, false},
                         Case{2048, 2048 - 16.0, true}, Case{2048, 2048 - 16.001, false}}) {
        SCOPED_TRACE(::testing::Message() << c.frames << " frames advanced by " << c.advance);
        Bench b(1);
        const std::vector<float> block(c.frames, 0.1f);
        ASSERT_TRUE(b.w->push(block.data(), c.frames, 1000.0));
        EXPECT_EQ(b.w->push(block.data(), c.frames, 1000.0 + c.advance), c.passes);
        if (!c.passes) {
            EXPECT_EQ(b.w->status, vl::kVLStatusDiscontinuity);
            EXPECT_TRUE(b.allStampsEmpty());
            EXPECT_EQ(b.w->firstWritten, -1);
            // The writer stays failed.
            EXPECT_FALSE(b.w->push(block.data(), c.frames, 1000.0 + 2 * c.frames));
        }
    }
}

TEST(TimelineWriterTest, RefusesBadBlocksAndLatchesNonFiniteInput) {
    const std::vector<float> block(64, 0.1f);
    // The end of the range is 2^52 less the block's 64 frames and the 65 of delay: that position
    // passes in the next loop, and one frame more is refused here. -1e-300 shows that the sign
    // counts, however small the value.
    for (double pos : {-1.0, -1e-300, std::nan(""), static_cast<double>(INFINITY), 4503599627370496.0 - 64 - 65 + 1}) {
        Bench b(1);
        EXPECT_FALSE(b.w->push(block.data(), 64, pos)) << pos;
        EXPECT_EQ(b.w->status, vl::kVLStatusDiscontinuity);
    }
    // Negative zero equals zero and passes, as does the smallest positive double.
    for (double pos : {0.0, -0.0, 4.9e-324, 4503599627370496.0 - 64 - 65}) {
        Bench b(1);
        EXPECT_TRUE(b.w->push(block.data(), 64, pos)) << pos;
    }
    Bench b(2);
    EXPECT_FALSE(b.w->push(block.data(), 0, 0.0));
    Bench c(2);
    EXPECT_FALSE(c.w->push(nullptr, 16, 0.0));
    Bench d(2);
    std::vector<float> bad(64, 0.0f);
    bad[9] = -INFINITY;
    EXPECT_FALSE(d.w->push(bad.data(), 32, 0.0));
    EXPECT_EQ(d.w->status, vl::kVLStatusIntegrity);
    // The next block is sound, yet the status stays kVLStatusIntegrity and does not turn into a
    // discontinuity.
    EXPECT_FALSE(d.w->push(block.data(), 32, 32.0));
    EXPECT_EQ(d.w->status, vl::kVLStatusIntegrity);
}

TEST(TimelineWriterTest, EqualClocksLockAndDelayBy65Frames) {
    Bench b(2);
    const double p0 = 5000.0;
    std::uint64_t input = 0;
    const auto signal = [](double i) { return 0.5 * std::sin(2 * kPi * 1000.0 * i / 48000.0); };
    // 24 blocks of 1,024 are 24,576 frames, fewer than the ring's 32,768 slots, so no record is
    // overwritten before it is checked.
    for (int k = 0; k < 24; ++k) {
        std::vector<float> block(2 * 1024);
        for (std::uint32_t i = 0; i < 1024; ++i)
            block[2 * i] = block[2 * i + 1] = static_cast<float>(signal(static_cast<double>(input + i)));
        ASSERT_TRUE(b.w->push(block.data(), 1024, p0 + static_cast<double>(input))) << k;
        // True for the first eight blocks: until 8,192 frames are in, there is no clock fit to
        // place them with.
        if (input + 1024 <= 8192) {
            EXPECT_EQ(b.w->firstWritten, -1) << "nothing before the clock fit";
        }
        input += 1024;
    }
    ASSERT_TRUE(b.w->locked);
    EXPECT_NEAR(b.w->ratio, 1.0, 1e-9);
    ASSERT_GE(b.w->lastWritten, b.w->firstWritten);
    // Driver frame n carries the input whose driver position is n - 65.
    for (std::int64_t n = b.w->firstWritten; n <= b.w->lastWritten; n += 97) {
        // The mask takes the frame number modulo 32,768. The stamp check below proves that the
        // slot holds this very frame and not one from another turn.
        const std::uint8_t* rec = b.ring.data() + (n & 0x7FFF) * 40;
        std::int64_t stamp;
        float s0, s1;
        std::memcpy(&stamp, rec, 8);
        std::memcpy(&s0, rec + 8, 4);
        std::memcpy(&s1, rec + 12, 4);
        ASSERT_EQ(stamp, n);
        // Frame n therefore shows input sample n - 65 - p0, counted from the first pushed sample.
        EXPECT_NEAR(s0, signal(static_cast<double>(n) - 65.0 - p0), 1e-4) << n;
        EXPECT_EQ(s0, s1);
    }
}

// The simulated driver receives a sine whose capture clock runs `ppm` away from the
// host clock; cross-correlation finds where the driver timeline placed it.
class TimelineDriftTest : public TransportTest, public ::testing::WithParamInterface<double> {};

TEST_P(TimelineDriftTest, DriverReceivesTheSignal65FramesLate) {
    const double ppm = GetParam();
    // More than the 96 x 1,024 = 98,304 frames pushed, so nothing received is dropped.
    behave("keepAudio", 131072);
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(1), 0);
    const auto attach = static_cast<std::uint64_t>(queryNumber("attachHostTime"));
    vl::platform::TestHostClock clock(vl::platform::monotonicTicks());
    const std::uint64_t t0 = clock.now();
    // At +500 ppm the capture clock runs at 48,024 Hz and a frame lasts about 20,822.92 ns instead
    // of 20,833.33.
    const double nsPerFrame = 1e9 / (48000.0 * (1.0 + ppm * 1e-6));
    const double hz = 997.0;
    const std::uint32_t frames = 1024;
    std::uint64_t pushed = 0;
    for (int k = 0; k < 96; ++k) {
        std::vector<float> block(frames);
        for (std::uint32_t i = 0; i < frames; ++i)
            block[i] = static_cast<float>(0.5 * std::sin(2 * kPi * hz * static_cast<double>(pushed + i) / 48000.0));
        const std::uint64_t capture = t0 + static_cast<std::uint64_t>(std::llround(static_cast<double>(pushed) * nsPerFrame));
        clock.set(capture + 500'000);
        ASSERT_EQ(vl_output_send(ctx_, block.data(), frames, frames, capture), 0) << k;
        pushed += frames;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Keeps the writer from overrunning the ring while the driver reads in real time; the
        // comparison is signed, so a negative answer simply counts as behind.
        while (queryNumber("framesReceived") + 20000 < static_cast<std::int64_t>(pushed)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<float> got = driver_->received(0);
    const std::int64_t first = queryNumber("firstFrame");
    // Also guards the subtraction of 30,000 below, which would wrap on a shorter recording.
    ASSERT_GT(got.size(), 40000u);
    EXPECT_EQ(queryNumber("overruns"), 0);

    // Input index i sits at driver position p0 + i * r.
    const double p0 = static_cast<double>(t0 - attach) * 48000.0 / 1e9;
    // Driver frames per input frame: about 0.9995 at +500 ppm, as the faster capture clock packs
    // more samples into the same time.
    const double r = nsPerFrame * 48000.0 / 1e9;
    // Judges the last 30,000 frames alone, leaving the time in which the clock fit settles out of
    // the measurement.
    const std::size_t from = got.size() - 30000;
    // Gives the sample expected at got[k] if the signal came `lag` frames later than the 65
    // intended, by mapping the driver frame back to an input index.
    auto expected = [&](std::size_t k, double lag) {
        const double n = static_cast<double>(first) + static_cast<double>(k);
        const double i = (n - 65.0 - lag - p0) / r;
        return 0.5 * std::sin(2 * kPi * hz * i / 48000.0);
    };
    double bestLag = 0, best = -1e300;
    // One period of 997 Hz is about 48.1 frames, so the range of 10 either way stays within half a
    // period and holds a single correlation peak.
    for (double lag = -10.0; lag <= 10.0; lag += 0.01) {
        double c = 0;
        for (std::size_t k = from; k < got.size(); k += 3) c += got[k] * expected(k, lag);
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    EXPECT_NEAR(bestLag, 0.0, 0.25) << "ppm " << ppm;
    double err = 0;
    // Correlation ignores amplitude, so the samples are compared directly as well, at the intended
    // delay and not at the best one found.
    for (std::size_t k = from; k < got.size(); ++k) err = std::max(err, std::fabs(got[k] - expected(k, 0.0)));
    EXPECT_LT(err, 0.02);
}

// Equal clocks, then a capture clock that runs fast and one that runs slow, so a drift correction
// with the wrong sign would show.
INSTANTIATE_TEST_SUITE_P(Drift, TimelineDriftTest, ::testing::Values(0.0, 500.0, -500.0));

}  // namespace
