#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "native/driver_bridge.h"
#include "tests/native/timeline_interpolate_reference.h"

using vl::TimelineWriter;

namespace {

constexpr float kSentinel = -12345.0f;

// A writer whose history holds the given columns; interpolation reads nothing else.
struct Interpolation {
    std::vector<std::uint8_t> ring = std::vector<std::uint8_t>(32768 * 40, 0);
    std::unique_ptr<TimelineWriter> w;
    explicit Interpolation(std::uint32_t channels) {
        w = std::make_unique<TimelineWriter>(ring.data(), channels);
    }

    // Interpolates at x both ways and requires the same result, bit for bit, for every
    // channel written (a failure leaves the same channels written).
    void expectSame(double x) const {
        float fast[8], plain[8];
        std::fill(std::begin(fast), std::end(fast), kSentinel);
        std::fill(std::begin(plain), std::end(plain), kSentinel);
        const bool ok = w->interpolate(x, fast);
        const bool want = vl::interpolateReference(w->history, TimelineWriter::kernel(), w->channels, x, plain);
        ASSERT_EQ(ok, want) << "x " << x;
        ASSERT_EQ(std::memcmp(fast, plain, sizeof fast), 0) << "x " << x << ", channel 0: " << fast[0] << " vs " << plain[0];
    }
};

// Fills the session's channels of the history; the other columns stay as a writer leaves them (zero).
void fillHistory(TimelineWriter& w, std::mt19937_64& rng, float scale) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& frame : w.history)
        for (std::uint32_t c = 0; c < w.channels; ++c) frame[c] = scale * u(rng);
}

TEST(TimelineInterpolation, MatchesThePlainFormulaBitForBit) {
    std::mt19937_64 rng(34);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::uint32_t channels = 1; channels <= 8; ++channels) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        Interpolation it(channels);
        for (float scale : {1.0f, 1e-30f, 1e30f}) {
            fillHistory(*it.w, rng, scale);
            // Random positions, near and far.
            for (int n = 0; n < 400; ++n) it.expectSame(1e6 * unit(rng));
            for (int n = 0; n < 100; ++n) it.expectSame(4.0e15 * unit(rng));
            // Every phase, and the blend's ends within a phase.
            for (std::uint32_t phase = 0; phase < TimelineWriter::kPhases; phase += 37) {
                const double base = 5000.0 + phase / 1024.0;
                for (double mu : {0.0, 1e-9, 0.5, 1.0 - 1e-9}) it.expectSame(base + mu / 1024.0);
            }
            // Windows that wrap round the history ring's ends, from either side.
            for (double fl : {62.0, 63.0, 64.0, 255.0 + 63.0, 256.0 + 63.0, 257.0 + 63.0, 192.0, 191.0, 1e9 * 256 + 63})
                for (double frac : {0.25, 0.999, 1e-7}) it.expectSame(fl + frac);
            // Positions at and within 1e-8 of an integer copy the frame.
            for (double x : {300.0, 300.0 + 5e-9, 300.0 - 5e-9, 300.0 + 2e-8, 0.5, 2.5})
                it.expectSame(x);
        }
    }
}

// A float output hides most of a double sum's last bits. Here each channel's samples
// are tuned so that its sum nearly cancels: what is left is of the order of the
// sum's own rounding, so any change of order, rounding or fusion changes the output.
TEST(TimelineInterpolation, NearlyCancellingSumsMatchBitForBit) {
    std::mt19937_64 rng(341);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto* kernel = TimelineWriter::kernel();
    for (std::uint32_t channels = 1; channels <= 8; ++channels) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        Interpolation it(channels);
        for (int n = 0; n < 200; ++n) {
            fillHistory(*it.w, rng, 1.0f);
            const double x = 1000.0 + 1e5 * unit(rng);
            const vl::InterpolationPoint at = vl::interpolationPoint(x);
            const auto frame = [&](std::uint32_t tap) {
                return it.w->history[static_cast<std::uint64_t>(at.first + tap) % TimelineWriter::kHistory];
            };
            for (std::uint32_t c = 0; c < channels; ++c) {
                // Two central taps take up the sum: the first coarsely, the second (from
                // zero, so it holds the small remainder exactly) finely.
                frame(64)[c] = 0.0f;
                const double coarse = vl::interpolationSum(it.w->history, kernel, at, c);
                frame(63)[c] -= static_cast<float>(coarse / vl::interpolationCoefficient(kernel, at, 63));
                const double fine = vl::interpolationSum(it.w->history, kernel, at, c);
                frame(64)[c] = static_cast<float>(-fine / vl::interpolationCoefficient(kernel, at, 64));
            }
            it.expectSame(x);
        }
    }
}

// The writer interpolates a few output frames together: each must come out as it
// would alone, whatever the other frames' positions and where their windows wrap.
TEST(TimelineInterpolation, BatchedFramesMatchThePlainFormula) {
    std::mt19937_64 rng(342);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::uint32_t channels = 1; channels <= 8; ++channels) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        Interpolation it(channels);
        fillHistory(*it.w, rng, 1.0f);
        for (int n = 0; n < 300; ++n) {
            // Consecutive output frames at a step near 1, as the writer produces them,
            // starting anywhere in the ring; now and then a position on a frame.
            const std::uint32_t count = 1 + static_cast<std::uint32_t>(unit(rng) * TimelineWriter::kBatch);
            double x[TimelineWriter::kBatch];
            const double step = 0.998 + 0.004 * unit(rng);
            x[0] = 2000.0 + 512.0 * unit(rng);
            for (std::uint32_t j = 1; j < count; ++j) x[j] = x[j - 1] + step;
            if (n % 7 == 0) x[count / 2] = std::floor(x[count / 2]);
            float batch[TimelineWriter::kBatch][8];
            ASSERT_EQ(it.w->interpolateBatch(x, count, batch), count);
            for (std::uint32_t j = 0; j < count; ++j) {
                float plain[8];
                ASSERT_TRUE(vl::interpolateReference(it.w->history, TimelineWriter::kernel(), channels, x[j], plain));
                ASSERT_EQ(std::memcmp(batch[j], plain, channels * sizeof(float)), 0) << "x " << x[j];
            }
        }
    }
}

TEST(TimelineInterpolation, SumsBeyondTheFloatRangeFailAtTheSameChannel) {
    for (std::uint32_t channels : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        Interpolation it(channels);
        // x = 1000.37: taps 0..127 read frames 937..1064 with kernel phase 378.
        const float* row = TimelineWriter::kernel()[378];
        for (std::uint32_t i = 0; i < TimelineWriter::kTaps; ++i) {
            float* frame = it.w->history[(937 + i) % TimelineWriter::kHistory];
            for (std::uint32_t c = 0; c < channels; ++c) frame[c] = 0.1f * static_cast<float>(c + 1);
            // The last channel's samples follow the kernel's signs at 3e38: its sum
            // exceeds the float range while the channels before it are written first.
            frame[channels - 1] = row[i] < 0 ? -3.0e38f : 3.0e38f;
        }
        it.expectSame(1000.37);
        float out[8];
        EXPECT_FALSE(it.w->interpolate(1000.37, out));
        // A non-finite sample fails too.
        it.w->history[(1000 - 63 + 10) % 256][0] = std::numeric_limits<float>::infinity();
        it.expectSame(1000.37);
    }
}

}  // namespace
