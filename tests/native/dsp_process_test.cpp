// Measured behaviour of every block kind, live parameter ramps, reset, taps,
// integrity counting, the mixer, and the allocation guarantees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "native/dsp.h"
#include "tests/support/alloc_counter.h"

namespace {

using Params = std::vector<VLDSPParameterValue>;

// Builds small chains of processing blocks, feeds them known signals and compares the output with
// values worked out by hand. A test lists blocks as kind, parameters and an enabled flag; Chain
// turns the list into a pipeline, owns it and runs buffers through it. Filter, delay, ramp and
// detector state persists between runs, so many tests first settle a chain, then queue a live
// change and look at the next run. Tests of null handling, taps, mixing and memory call the C
// functions directly, because they need arguments or allocation counting that the wrapper does not
// offer.
struct Block {
    // Numbers as the tests use them: 0 passes audio through, 1 gain, 2 high pass, 3 denoiser, 4
    // delay, 5 ceiling, 6 low pass, 7 equalizer, 8 compressor, 9 gate, 10 inversion.
    std::int32_t kind;
    // Pairs of id and value. The tests use 1 for gain in dB, 2 for a frequency in Hz, 4 for a
    // threshold in dBFS, 5 for the compressor ratio, 8 for its makeup gain, 10 for a delay in
    // milliseconds and 11 for a ceiling in dB. Id 9 is the denoiser's reduction or the attenuation
    // of a closed gate; 12 and 13 are the gate's hysteresis in dB and hold in milliseconds.
    Params params;
    std::int32_t enabled = 1;
};

// Owns a pipeline built from blocks.
class Chain {
public:
    // Lets tests write nested braces directly; it copies the list into a vector and hands over to
    // the constructor below.
    Chain(std::initializer_list<Block> blocks, std::uint32_t channels = 1)
        : Chain(std::vector<Block>(blocks), channels) {}
    // The configs point into the parameter vectors of the given blocks, so the blocks must stay
    // alive and unchanged until creation returns. The loop variable is a reference for that
    // reason: a copy would leave dangling pointers behind.
    Chain(const std::vector<Block>& blocks, std::uint32_t channels = 1) {
        std::vector<VLDSPBlockConfigV1> configs;
        for (const Block& b : blocks) {
            configs.push_back({1, b.kind, b.enabled, static_cast<std::uint32_t>(b.params.size()),
                               b.params.empty() ? nullptr : b.params.data()});
        }
        char message[128];
        p_ = VLDSPCreateChannelsV1(configs.data(), static_cast<std::uint32_t>(configs.size()), channels, message,
                                   sizeof message, 48000.0f);
        EXPECT_NE(p_, nullptr) << message;
    }
    ~Chain() { VLDSPDestroy(p_); }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    VLDSPPipeline* get() const { return p_; }
    // Returns as many samples as it is given, with the tail of a delay left inside the pipeline
    // for the next call. The input length must be a multiple of the channel count.
    std::vector<float> run(const std::vector<float>& in) {
        std::vector<float> out(in.size());
        VLDSPProcess(p_, in.data(), out.data(), static_cast<std::uint32_t>(in.size() / VLDSPChannels(p_)));
        return out;
    }

private:
    VLDSPPipeline* p_ = nullptr;
};

// Phase starts at zero on each call, so feeding two results in a row puts a jump at the seam
// unless the first holds whole cycles.
std::vector<float> sine(double hz, std::size_t n, double amplitude = 0.5) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / 48000.0));
    return v;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(to - from));
}

// Steady-state gain in dB of a one-channel chain at a frequency.
double gainAt(const std::vector<Block>& blocks, double hz) {
    // A fresh chain per measurement keeps earlier signals out. The first 0.8 seconds are left for
    // filters to settle; the last 9600 samples hold whole cycles of the frequencies used here, for
    // example 10 cycles at 50 Hz, so the RMS values are not skewed by a partial cycle.
    Chain chain(blocks);
    const std::vector<float> in = sine(hz, 48000);
    const std::vector<float> out = chain.run(in);
    return 20 * std::log10(rms(out, 38400, 48000) / rms(in, 38400, 48000));
}

// The value -3.0103 dB is 10 * log10(0.5), half power at the cutoff. One decade into the stop band
// the loss must exceed 35 dB, which a first-order slope of 20 dB per decade could not reach.
TEST(DspFilters, LowAndHighPassAreThreeDecibelsDownAtCutoff) {
    const Block low{6, {{2, 1000.0}}};
    const Block high{2, {{2, 1000.0}}};
    EXPECT_NEAR(gainAt({low}, 1000), -3.0103, 0.02);
    EXPECT_NEAR(gainAt({high}, 1000), -3.0103, 0.02);
    EXPECT_NEAR(gainAt({low}, 100), 0.0, 0.05);
    EXPECT_LT(gainAt({low}, 10000), -35.0);
    EXPECT_NEAR(gainAt({high}, 10000), 0.0, 0.05);
    EXPECT_LT(gainAt({high}, 100), -35.0);
}

TEST(DspFilters, EqualizerReachesItsGainAtTheCentre) {
    EXPECT_NEAR(gainAt({{7, {{2, 1000.0}, {1, 12.0}, {3, 1.0}}}}, 1000), 12.0, 0.05);
    EXPECT_NEAR(gainAt({{7, {{2, 1000.0}, {1, -9.0}, {3, 4.0}}}}, 1000), -9.0, 0.05);
    // Far below the centre the boost must have faded to nothing, so the block shapes a band and
    // not the overall level.
    EXPECT_NEAR(gainAt({{7, {{2, 1000.0}, {1, 12.0}, {3, 4.0}}}}, 50), 0.0, 0.1);
}

TEST(DspFilters, SimpleKindsPerSample) {
    const std::vector<float> in{0.5f, -0.25f, 0.9f, -0.9f};
    Chain gain({{1, {{1, -6.0}}}});
    const float g = std::pow(10.0f, -6.0f / 20.0f);
    // Exact equality works because the expected values use the same single-precision factor;
    // computing g in double could differ in the last bit.
    EXPECT_EQ(gain.run(in), (std::vector<float>{0.5f * g, -0.25f * g, 0.9f * g, -0.9f * g}));
    Chain invert({{10, {}}});
    EXPECT_EQ(invert.run(in), (std::vector<float>{-0.5f, 0.25f, -0.9f, 0.9f}));
    Chain ceiling({{5, {{11, -6.0}}}});
    const float c = std::pow(10.0f, -6.0f / 20.0f);
    // The ceiling is about 0.5012, so 0.5 passes untouched while 0.9 and -0.9 are held at plus and
    // minus that value.
    EXPECT_EQ(ceiling.run(in), (std::vector<float>{0.5f, -0.25f, c, -c}));
    Chain delay({{4, {{10, 1.0 / 24.0}}}});  // two samples
    EXPECT_EQ(delay.run(in), (std::vector<float>{0.0f, 0.0f, 0.5f, -0.25f}));
    // The last two samples of the first run come out first here, which shows that the delay line
    // survives between calls.
    EXPECT_EQ(delay.run(in), (std::vector<float>{0.9f, -0.9f, 0.5f, -0.25f}));
    // A disabled delay must not add its 1000 ms, and a disabled inverter must not flip the sign.
    // The kind 0 block is enabled and still changes nothing.
    Chain disabled({{10, {}, 0}, {4, {{10, 1000.0}}, 0}, {0, {}}});
    EXPECT_EQ(disabled.run(in), in);
}

// A live gain change takes 480 samples, 10 ms at 48 kHz, and the first sample after queueing
// already moves one step. Going from 1 to 0.501187 the step is about -0.00104, so sample 0 is
// about 0.99896 and sample 479 lands on the target.
TEST(DspLive, GainRampReachesItsTargetAtSample480) {
    Chain chain({{1, {}}});
    std::vector<float> ones(1000, 1.0f);
    // Settles the chain at its default of unity gain, so the ramp below starts from exactly 1.
    EXPECT_EQ(chain.run(ones)[999], 1.0f);
    ASSERT_EQ(VLDSPQueueParameter(chain.get(), 0, 1, 1, -6.0), 0);
    const std::vector<float> out = chain.run(ones);
    const double target = std::pow(10.0, -6.0 / 20.0);
    EXPECT_NEAR(out[0], 1.0 + (target - 1.0) / 480, 1e-6);
    // Halfway the gain is about 0.7506. A ramp that was linear in decibels would be at -3 dB,
    // about 0.708, and fail here.
    EXPECT_NEAR(out[239], 1.0 + (target - 1.0) * 240 / 480, 1e-6);  // linear in amplitude
    EXPECT_GT(out[478], static_cast<float>(target));
    EXPECT_NEAR(out[479], 0.501187, 1e-6);
    EXPECT_FLOAT_EQ(out[479], static_cast<float>(target));
    EXPECT_FLOAT_EQ(out[999], static_cast<float>(target));
}

TEST(DspLive, CreatedGainsHoldWithoutARamp) {
    // A created gain, ceiling or closed gate gain is used from the first sample on.
    std::vector<float> ones(600, 1.0f);
    Chain gain({{1, {{1, -12.0}}}});
    EXPECT_FLOAT_EQ(gain.run(ones)[0], std::pow(10.0f, -12.0f / 20.0f));
    Chain ceiling({{5, {{11, -12.0}}}});
    EXPECT_FLOAT_EQ(ceiling.run(ones)[599], std::pow(10.0f, -12.0f / 20.0f));
    // With the opening level at 0 dBFS, an input of 0.5 never opens the gate. The attenuation of
    // 20 dB is a factor of 0.1, so the output is 0.05.
    Chain gate({{9, {{4, 0.0}, {9, 20.0}, {6, 0.1}, {7, 5.0}}}});
    std::vector<float> quiet(2000, 0.5f);
    EXPECT_NEAR(gate.run(quiet)[1999], 0.05, 1e-6);  // closed at -20 dB, not unity
}

// The two directions differ on purpose: if a lower ceiling were ramped in, samples above the new
// limit would pass for up to 480 samples. Raising it can be gradual, from about 0.2512 towards 1
// in steps of about 0.00156.
TEST(DspLive, CeilingDropsAtOnceAndRisesOverARamp) {
    Chain chain({{5, {{11, -6.0}}}});
    std::vector<float> ones(600, 1.0f);
    chain.run(ones);
    ASSERT_EQ(VLDSPQueueParameter(chain.get(), 0, 5, 11, -12.0), 0);
    std::vector<float> out = chain.run(ones);
    EXPECT_FLOAT_EQ(out[0], std::pow(10.0f, -12.0f / 20.0f));
    ASSERT_EQ(VLDSPQueueParameter(chain.get(), 0, 5, 11, 0.0), 0);
    out = chain.run(ones);
    const double low = std::pow(10.0, -12.0 / 20.0);
    EXPECT_NEAR(out[0], low + (1.0 - low) / 480, 1e-6);
    EXPECT_LT(out[478], 1.0f);
    // The ramp must end on exactly 1, without rounding left over from its 480 steps.
    EXPECT_EQ(out[479], 1.0f);
}

TEST(DspLive, FrequencyRampMovesTheCutoff) {
    Chain chain({{6, {{2, 1000.0}}}});
    // Settles the filter at its old cutoff, where this tone loses 3 dB. After the change the
    // cutoff is three octaves above the tone, which must then pass at full level.
    chain.run(sine(1000, 4800));
    ASSERT_EQ(VLDSPQueueParameter(chain.get(), 0, 6, 2, 8000.0), 0);
    const std::vector<float> in = sine(1000, 48000);
    const std::vector<float> out = chain.run(in);
    EXPECT_NEAR(20 * std::log10(rms(out, 38400, 48000) / rms(in, 38400, 48000)), 0.0, 0.05);
}

TEST(DspLive, ResetFinishesRampsAtTheirTargets) {
    Chain chain({{1, {{1, -6.0}}}, {2, {{2, 1000.0}}}, {4, {{10, 1.0}}}});
    ASSERT_EQ(VLDSPQueueParameter(chain.get(), 0, 1, 1, -12.0), 0);
    ASSERT_EQ(VLDSPQueueParameter(chain.get(), 1, 2, 2, 2000.0), 0);
    // Stops 100 samples into the 480-sample ramps, so the reset has unfinished ramps to deal with.
    // Each bad sample counts once, although three blocks handle it. Any NaN left in the filter or
    // delay afterwards would spoil the measurement below.
    chain.run(std::vector<float>(100, std::nanf("")));  // mid-ramp, with integrity failures
    EXPECT_EQ(VLDSPIntegrityFailures(chain.get()), 100u);
    VLDSPReset(chain.get());
    EXPECT_EQ(VLDSPIntegrityFailures(chain.get()), 0u);
    // The high pass now sits at 2 kHz and the gain at -12 dB: -3 dB - 12 dB at 2 kHz.
    const std::vector<float> in = sine(2000, 48000);
    const std::vector<float> out = chain.run(in);
    EXPECT_NEAR(20 * std::log10(rms(out, 38400, 48000) / rms(in, 38400, 48000)), -15.0103, 0.03);

    // Reset without any live change keeps the created values.
    Chain fresh({{1, {{1, -6.0}}}, {6, {{2, 1000.0}}}});
    VLDSPReset(fresh.get());
    const std::vector<float> freshOut = fresh.run(sine(1000, 48000));
    EXPECT_NEAR(20 * std::log10(rms(freshOut, 38400, 48000) / rms(sine(1000, 48000), 38400, 48000)), -9.0309,
                0.03);
}

TEST(DspLive, ResetClearsDelayAndFilterState) {
    Chain chain({{4, {{10, 1.0}}}});  // 48 samples
    // Fills the 48-sample delay line completely. Without the reset, the silent run that follows
    // would return these 0.75 values.
    chain.run(std::vector<float>(48, 0.75f));
    VLDSPReset(chain.get());
    EXPECT_EQ(chain.run(std::vector<float>(48, 0.0f)), std::vector<float>(48, 0.0f));
}

TEST(DspDynamics, CompressorStaticCurve) {
    // Threshold -20 dBFS, ratio 4: above it, the output level rises 1 dB per 4 dB.
    for (double level : {-40.0, -20.0, -12.0, -6.0, 0.0}) {
        SCOPED_TRACE(level);
        Chain chain({{8, {{4, -20.0}, {5, 4.0}, {6, 0.1}, {7, 5.0}, {8, 0.0}}}});
        const float a = static_cast<float>(std::pow(10.0, level / 20.0));
        const std::vector<float> out = chain.run(std::vector<float>(48000, a));
        // At -12 dBFS the input is 8 dB over the threshold, so 2 dB remain and the output is -18
        // dBFS; at 0 dBFS it is -15. At or below the threshold the level is unchanged.
        const double expected = level > -20.0 ? -20.0 + (level + 20.0) / 4.0 : level;
        EXPECT_NEAR(20 * std::log10(out.back()), expected, 0.01);
    }
    for (double level : {-40.0, -6.0, 0.0}) {
        // A ratio of 1 must not alter the signal, even though each level tried is above the
        // threshold of -60 dBFS. The check covers the whole run, so start-up may not change the
        // level either.
        Chain identity({{8, {{4, -60.0}, {5, 1.0}}}});
        const float a = static_cast<float>(std::pow(10.0, level / 20.0));
        const std::vector<float> out = identity.run(std::vector<float>(4800, a));
        for (float v : out) ASSERT_FLOAT_EQ(v, a);
    }
    Chain makeup({{8, {{4, 0.0}, {8, 6.0}}}});
    // The input at about -12 dBFS stays under the threshold, so only the makeup gain acts: 6 dB is
    // a factor of 10^0.3, giving about 0.4988.
    EXPECT_NEAR(makeup.run(std::vector<float>(10, 0.25f))[9], 0.25 * std::pow(10.0, 0.3), 1e-6);
}

TEST(DspDynamics, CompressorLiveThresholdRamps) {
    Chain chain({{8, {{4, 0.0}, {5, 20.0}, {6, 0.1}}}});
    chain.run(std::vector<float>(4800, 0.5f));
    ASSERT_EQ(VLDSPQueueParameter(chain.get(), 0, 8, 4, -20.0), 0);
    const std::vector<float> out = chain.run(std::vector<float>(4800, 0.5f));
    // The jump of 20 dB must not be heard at once: after one of 480 steps the output is still
    // close to its old level.
    EXPECT_NEAR(out[0], 0.5, 0.01);
    // The input is at -6.02 dBFS, 13.98 dB above the new threshold. Divided by the ratio of 20
    // that leaves 0.70 dB, so the output settles near -19.30 dBFS, and does so by the end of the
    // ramp.
    const double expected = -20.0 + (20 * std::log10(0.5) + 20.0) / 20.0;
    EXPECT_NEAR(20 * std::log10(out[479]), expected, 0.01);
    EXPECT_NEAR(20 * std::log10(out[4799]), expected, 0.01);
}

TEST(DspDynamics, GateHoldAndHysteresisTimeline) {
    // Opens at 0.1 (-20 dBFS), closes below 0.05 (-26 dBFS), holds 48 samples,
    // closed gain -40 dB.
    Chain chain({{9, {{4, -20.0}, {12, 6.0}, {6, 0.1}, {13, 1.0}, {7, 5.0}, {9, 40.0}}}});
    const double closed = 0.01;
    // The release of 5 ms is 240 samples, and this is the matching one-pole factor per sample,
    // about 0.99584.
    const double release = std::exp(-1.0 / 240.0);
    std::vector<float> in;
    in.insert(in.end(), 500, 0.07f);  // between the levels while closed: stays closed
    in.insert(in.end(), 500, 0.2f);   // opens
    in.insert(in.end(), 2000, 0.07f); // between the levels while open: stays open
    in.insert(in.end(), 600, 0.01f);  // below: hold, then release
    const std::vector<float> out = chain.run(in);
    // Dividing output by input gives the gate's gain. The same 0.07 yields 0.01 here and 1 at
    // sample 2999, because between the two levels the gate keeps whichever state it was in.
    EXPECT_NEAR(out[499] / 0.07, closed, 1e-6);
    EXPECT_NEAR(out[999] / 0.2, 1.0, 1e-6);
    EXPECT_NEAR(out[2999] / 0.07, 1.0, 1e-6);
    // The first sample under the closing level follows 500 + 500 + 2000 samples. The 1 ms hold
    // then keeps the gain at 1 for 48 samples.
    const std::size_t fall = 3000;
    for (std::size_t i = fall; i < fall + 48; ++i) ASSERT_NEAR(out[i] / 0.01, 1.0, 1e-6) << i;
    // The first release step moves the gain from 1 towards 0.01, to about 0.99588; the next line
    // applies the same step again and expects about 0.99178.
    EXPECT_NEAR(out[fall + 48] / 0.01, release * 1.0 + (1 - release) * closed, 1e-6);
    EXPECT_NEAR(out[fall + 49] / 0.01, release * (release + (1 - release) * closed) + (1 - release) * closed, 1e-6);
    // After 552 release steps the gain is about 0.01 + 0.99 * exp(-552 / 240), or 0.11, well on
    // its way to closed.
    EXPECT_LT(out[fall + 599] / 0.01, 0.2);
}

// Each block here keeps state per channel, so any state shared between channels would make the
// stereo run differ from separate mono runs. The comparisons are exact, which requires the same
// arithmetic in the same order for either channel count.
TEST(DspChannels, ChannelsAreIndependentAndInPlaceMatches) {
    const std::vector<Block> blocks{{2, {{2, 300.0}}}, {8, {}}, {3, {}}, {4, {{10, 3.0}}}, {9, {}}};
    Chain mono(blocks);
    Chain stereo(blocks, 2);
    const std::vector<float> left = sine(440, 4096, 0.3);
    std::vector<float> right(4096);
    // A repeatable, noise-like sequence between -0.05 and 0.05, unlike the left channel, so that a
    // mix-up of channels cannot go unnoticed.
    for (std::size_t i = 0; i < right.size(); ++i) right[i] = float(((i * 7919) % 1000) / 1000.0 - 0.5) * 0.1f;
    std::vector<float> inter(8192);
    for (std::size_t i = 0; i < 4096; ++i) {
        inter[2 * i] = left[i];
        inter[2 * i + 1] = right[i];
    }
    const std::vector<float> monoOut = mono.run(left);
    std::vector<float> inPlace = inter;
    // Input and output may be the same buffer; inter is kept unchanged for the comparison with
    // separate buffers.
    VLDSPProcess(stereo.get(), inPlace.data(), inPlace.data(), 4096);
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(inPlace[2 * i], monoOut[i]) << i;

    // A new chain is needed because the first one still holds filter, delay and gate state from
    // its run.
    Chain other(blocks, 2);
    const std::vector<float> outOfPlace = other.run(inter);
    EXPECT_EQ(outOfPlace, inPlace);
    Chain monoRight(blocks);
    const std::vector<float> rightOut = monoRight.run(right);
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(inPlace[2 * i + 1], rightOut[i]) << i;
}

TEST(DspProcess, NullArgumentsZeroTheWholeOutput) {
    Chain chain({{1, {}}}, 4);
    std::vector<float> out(40, 1.0f);
    VLDSPProcess(chain.get(), nullptr, out.data(), 10);
    // The length to clear is frames times channels: 10 frames on 4 channels are 40 samples.
    EXPECT_EQ(out, std::vector<float>(40, 0.0f));
    std::vector<float> out2(12, 1.0f);
    // Without a pipeline there is no channel count to read, so only as many samples as frames are
    // cleared. The eleventh value must keep its 1.
    VLDSPProcess(nullptr, out2.data(), out2.data(), 10);
    EXPECT_EQ(std::vector<float>(out2.begin(), out2.begin() + 10), std::vector<float>(10, 0.0f));
    EXPECT_EQ(out2[10], 1.0f);
    VLDSPProcess(chain.get(), out.data(), nullptr, 10);  // nothing to write: no crash
}

TEST(DspProcess, NonFiniteSamplesBecomeZeroAndAreCounted) {
    Chain chain({{1, {{1, 24.0}}}, {1, {{1, 24.0}}}}, 2);
    const float inf = std::numeric_limits<float>::infinity();
    // Interleaved as two channels: NaN, infinity and minus infinity arrive from outside, while
    // 3e38 is finite and leaves the float range only when the first gain multiplies it by about
    // 15.8.
    std::vector<float> in{std::nanf(""), 0.5f, inf, -inf, 0.25f, 3e38f};
    std::vector<float> out(6);
    VLDSPProcess(chain.get(), in.data(), out.data(), 3);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[5], 0.0f);  // overflowed to infinity inside the chain
    EXPECT_FLOAT_EQ(out[1], 0.5f * std::pow(10.0f, 48.0f / 20.0f));
    // Three bad inputs and one overflow make four. The good sample beside the NaN in the same
    // frame is still amplified normally, by 48 dB.
    EXPECT_EQ(VLDSPIntegrityFailures(chain.get()), 4u);
    EXPECT_EQ(VLDSPIntegrityFailures(nullptr), 0u);
}

TEST(DspProbe, TapsHoldEachSlotsOutput) {
    Chain chain({{1, {{1, -6.0}}}, {10, {}, 0}, {10, {}}}, 2);
    const std::uint32_t frames = 4;
    const std::uint32_t stride = 6;
    std::vector<float> in{0.5f, 0.25f, -0.5f, 1.0f, 0.125f, 0.0f, 1.5f, -1.0f};
    std::vector<float> out(8);
    // There is one plane for the input and one after each of the three slots, so four in all. The
    // value 99 marks places that must not be written.
    std::vector<float> taps(4 * stride * 2, 99.0f);
    VLDSPProcessProbed(chain.get(), in.data(), out.data(), frames, taps.data(), stride);
    const float g = std::pow(10.0f, -6.0f / 20.0f);
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            const float x = in[f * 2 + c];
            // Planes are stride frames apart and interleaved inside. Plane 2, frame 1, channel 0
            // is at (2 * 6 + 1) * 2 = 26. Plane 0 is the input, and plane n + 1 is the output of
            // slot n.
            const auto at = [&](std::uint32_t plane) { return taps[(plane * stride + f) * 2 + c]; };
            EXPECT_EQ(at(0), x);
            EXPECT_EQ(at(1), x * g);
            EXPECT_EQ(at(2), at(1));  // disabled slot
            EXPECT_EQ(at(3), -x * g);
            EXPECT_EQ(out[f * 2 + c], at(3));
        }
    }
    EXPECT_EQ(taps[(0 * stride + 5) * 2], 99.0f);  // beyond frames: untouched

    // Out-of-range stride processes like the plain call and writes no taps.
    Chain plain({{1, {{1, -6.0}}}, {10, {}, 0}, {10, {}}}, 2);
    std::vector<float> big(1024 * 2, 0.25f);
    std::vector<float> outProbed(big.size());
    std::vector<float> outPlain(big.size());
    std::vector<float> untouched(4 * 2048 * 2, 7.0f);
    Chain probed({{1, {{1, -6.0}}}, {10, {}, 0}, {10, {}}}, 2);
    // A stride of 1000 cannot hold 1024 frames, so planes would overlap. The audio must still be
    // processed, and the tap buffer stays as it was.
    VLDSPProcessProbed(probed.get(), big.data(), outProbed.data(), 1024, untouched.data(), 1000);
    VLDSPProcess(plain.get(), big.data(), outPlain.data(), 1024);
    EXPECT_EQ(outProbed, outPlain);
    EXPECT_EQ(untouched, std::vector<float>(4 * 2048 * 2, 7.0f));
}

TEST(DspLive, QueueRefusalsAndAllowedParameters) {
    // Slot 4 is a disabled gain, and the seven blocks end at slot 6, so slot 7 is past the end.
    Chain chain({{1, {}}, {7, {}}, {4, {}}, {8, {}}, {1, {}, 0}, {3, {}}, {9, {}}}, 3);
    // A change is accepted only if the slot exists, is enabled and holds the stated kind, and if
    // that kind takes the id live with a value in range. For example, asking for kind 2 at slot 0
    // is refused because a gain sits there.
    struct Case {
        std::uint32_t slot, kind, id;
        double value;
        std::int32_t result;
    } cases[] = {
        {0, 1, 1, -6.0, 0},   {0, 1, 1, 24.5, -1},  {0, 1, 2, 100.0, -1}, {0, 2, 2, 100.0, -1},
        {1, 7, 2, 500.0, -1}, {2, 4, 10, 5.0, -1},  {3, 8, 5, 2.0, 0},    {3, 8, 7, 1.0, -1},
        {4, 1, 1, 0.0, -1},   {5, 3, 9, 20.0, 0},   {5, 3, 4, -30.0, 0},  {6, 9, 13, 100.0, 0},
        {7, 1, 1, 0.0, -1},   {0, 1, 0, 0.0, -1},   {0, 1, 1, std::nan(""), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VLDSPQueueParameter(chain.get(), c.slot, c.kind, c.id, c.value), c.result)
            << c.slot << " " << c.kind << " " << c.id << " " << c.value;
    }
    EXPECT_EQ(VLDSPQueueParameter(nullptr, 0, 1, 1, 0.0), -1);

    // The same rules for id and value, asked without a pipeline. Gain accepts -60 itself and
    // refuses -60.5. Delay, equalizer, pass-through and inversion refuse the changes tried here,
    // as does the unknown kind 11.
    struct Allowed {
        std::uint32_t kind, id;
        double value;
        std::int32_t allowed;
    } allowed[] = {
        {1, 1, 24.0, 1},   {1, 1, -60.0, 1},  {1, 1, -60.5, 0},  {2, 2, 10000.0, 1}, {2, 2, 10001.0, 0},
        {6, 2, 20000.0, 1}, {3, 4, -10.0, 1}, {3, 9, 30.0, 1},   {5, 11, 0.0, 1},    {8, 6, 0.1, 1},
        {9, 9, 100.0, 1},  {4, 10, 1.0, 0},   {7, 1, 0.0, 0},    {0, 1, 0.0, 0},     {10, 1, 0.0, 0},
        {1, 0, 0.0, 0},    {1, 1, INFINITY, 0}, {11, 1, 0.0, 0},
    };
    for (const Allowed& a : allowed) {
        EXPECT_EQ(VLDSPLiveParameterAllowed(a.kind, a.id, a.value), a.allowed) << a.kind << " " << a.id;
    }
}

TEST(DspMix, SumsWithGainsAndRefusesBadSources) {
    std::vector<float> a{1.0f, std::numeric_limits<float>::infinity(), 0.5f};
    std::vector<float> b{0.5f, 0.25f, std::nanf("")};
    std::vector<float> out(3, 9.0f);
    VLDSPMixSource sources[] = {{a.data(), 16.0f, 3}, {b.data(), -2.0f, 3}};
    ASSERT_EQ(VLDSPMixMono48K(sources, 2, out.data(), 3), 0);
    // Sample 0 is 1 * 16 + 0.5 * -2 = 15. A non-finite source sample counts as zero and leaves the
    // other source audible, which gives -0.5 and 8. Negative gains are accepted, and so is 16
    // itself.
    EXPECT_EQ(out, (std::vector<float>{15.0f, -0.5f, 8.0f}));

    std::vector<float> huge{3e38f, 3e38f};
    VLDSPMixSource loud[] = {{huge.data(), 16.0f, 2}, {huge.data(), 16.0f, 2}};
    ASSERT_EQ(VLDSPMixMono48K(loud, 2, out.data(), 2), 0);
    // The sum is far beyond the float range and must be held at the largest finite value, so that
    // the mixer never hands infinity on to later processing.
    EXPECT_EQ(out[0], std::numeric_limits<float>::max());

    VLDSPMixSource tooLoud[] = {{a.data(), 16.0001f, 3}};
    EXPECT_EQ(VLDSPMixMono48K(tooLoud, 1, out.data(), 3), -1);
    VLDSPMixSource nanGain[] = {{a.data(), std::nanf(""), 3}};
    EXPECT_EQ(VLDSPMixMono48K(nanGain, 1, out.data(), 3), -1);
    VLDSPMixSource wrongFrames[] = {{a.data(), 1.0f, 2}};
    EXPECT_EQ(VLDSPMixMono48K(wrongFrames, 1, out.data(), 3), -1);
    // The source covers elements 1 and 2 of the output buffer and the mix writes 0 and 1. They
    // share element 1, which could be overwritten before it is read.
    VLDSPMixSource overlapping[] = {{out.data() + 1, 1.0f, 2}};
    EXPECT_EQ(VLDSPMixMono48K(overlapping, 1, out.data(), 2), -1);
    VLDSPMixSource missing[] = {{nullptr, 1.0f, 3}};
    EXPECT_EQ(VLDSPMixMono48K(missing, 1, out.data(), 3), -1);
    // One byte past a float boundary. The pointer may only be checked and refused; reading or
    // writing through it would be undefined behaviour.
    const auto* misaligned = reinterpret_cast<float*>(reinterpret_cast<char*>(out.data()) + 1);
    EXPECT_EQ(VLDSPMixMono48K(sources, 2, const_cast<float*>(misaligned), 2), -1);
    VLDSPMixSource nine[9] = {};
    EXPECT_EQ(VLDSPMixMono48K(nine, 9, out.data(), 0), -1);
    EXPECT_EQ(VLDSPMixMono48K(sources, 2, nullptr, 3), -1);
    // The lengths agree and the gain is plain, so the refusal can only come from the frame count
    // of 4097.
    std::vector<float> long4097(4097);
    VLDSPMixSource longSource[] = {{long4097.data(), 1.0f, 4097}};
    std::vector<float> longOut(4097);
    EXPECT_EQ(VLDSPMixMono48K(longSource, 1, longOut.data(), 4097), -1);
    // An empty mix with no frames succeeds, even with null pointers. Asking for frames without a
    // source is an error and does not produce silence.
    EXPECT_EQ(VLDSPMixMono48K(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(VLDSPMixMono48K(nullptr, 0, out.data(), 0), 0);
    EXPECT_EQ(VLDSPMixMono48K(nullptr, 0, out.data(), 3), -1);  // frames without sources
}

// A chain of twelve blocks that includes each kind from 0 to 10. The allocation test below
// addresses slots 0, 1, 3, 5 and 8 by number and ignores the results of those calls, so reordering
// the list would quietly make it exercise less.
std::vector<Block> maximalChain() {
    return {
        {2, {{2, 80.0}}},
        {3, {{4, -60.0}, {9, 12.0}}},
        {7, {{2, 3000.0}, {1, 4.0}, {3, 2.0}}},
        {8, {{4, -24.0}, {5, 4.0}}},
        {1, {{1, -3.0}}},
        {9, {{4, -50.0}}},
        {4, {{10, 20.0}}},
        {6, {{2, 15000.0}}},
        {3, {{4, -70.0}, {9, 6.0}}},
        {10, {}},
        {0, {}},
        {5, {{11, -1.0}}},
    };
}

TEST(DspMemory, CreatedPipelinesStayWithinTheEstimate) {
    // Covers an empty chain, the mixed chain, long delays with some blocks disabled, and sixteen
    // blocks made up of fifteen denoisers and one long delay. The estimate has to hold for each of
    // them at 1, 2 and 8 channels.
    const std::vector<std::vector<Block>> chains = {
        {},
        maximalChain(),
        {{4, {{10, 2000.0}}}, {3, {}}, {3, {}, 0}, {4, {{10, 2000.0}}, 0}},
        {{3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}},
         {3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}, {4, {{10, 2000.0}}}},
    };
    for (const auto& blocks : chains) {
        for (std::uint32_t channels : {1u, 2u, 8u}) {
            std::vector<VLDSPBlockConfigV1> configs;
            for (const Block& b : blocks) {
                configs.push_back({1, b.kind, b.enabled, static_cast<std::uint32_t>(b.params.size()),
                                   b.params.empty() ? nullptr : b.params.data()});
            }
            const auto count = static_cast<std::uint32_t>(configs.size());
            const std::int64_t estimate = VLDSPEstimatedBytesV1(configs.data(), count, channels, 48000.0f);
            ASSERT_GT(estimate, 0);
            vltest::resetAllocationCounts();
            // Counting is on only around the create call, so neither the vectors above nor
            // GoogleTest's own allocations are included. Chain is not used here because its
            // constructor also builds a config vector.
            vltest::armAllocationCounting();
            VLDSPPipeline* p = VLDSPCreateChannelsV1(configs.data(), count, channels, nullptr, 0, 48000.0f);
            vltest::disarmAllocationCounting();
            ASSERT_NE(p, nullptr);
            const std::uint64_t bytes = vltest::countedAllocatedBytes();
            const std::uint64_t allocations = vltest::countedAllocations();
            EXPECT_GT(bytes, 0u);
            // The estimate is an upper bound, so it may exceed what was really allocated but must
            // not fall short of it.
            EXPECT_LE(bytes, static_cast<std::uint64_t>(estimate)) << count << " blocks, " << channels << " channels";
            vltest::resetAllocationCounts();
            vltest::armAllocationCounting();
            VLDSPDestroy(p);
            vltest::disarmAllocationCounting();
            // Counts are reset before destruction, so this compares the frees made there with the
            // allocations made by creation. A leak would make the number smaller, an extra free
            // larger.
            EXPECT_EQ(vltest::countedDeallocations(), allocations);  // everything released once
        }
    }
}

TEST(DspMemory, ProcessingAndLiveCallsAllocateNothing) {
    Chain chain(maximalChain(), 8);
    const std::uint32_t frames = 512;
    std::vector<float> in(frames * 8);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.01f * float(i));
    std::vector<float> out(in.size());
    // Thirteen planes for twelve slots, at a stride of 2048 frames and 8 channels. The buffer is
    // allocated ahead of the counter, like the others.
    std::vector<float> taps(13 * 2048 * 8);
    VLNoiseLearningStatus status{};
    VLDSPNoiseProfileV1 profile{};
    // From here to the final check nothing may allocate, so anything new the loop needs must be
    // prepared above this line.
    vltest::ScopedAllocationCount counter;
    for (int round = 0; round < 40; ++round) {
        // The value changes each round, so a new ramp starts each time and the ramp code runs in
        // all 40 rounds.
        VLDSPQueueParameter(chain.get(), 0, 2, 2, 80.0 + round);
        VLDSPQueueParameter(chain.get(), 3, 8, 4, -24.0 + round % 3);
        VLDSPQueueParameter(chain.get(), 5, 9, 9, 60.0 + round % 5);
        // Learning runs from round 2 until the reset at the end of round 30, so the allocation
        // check covers processing with and without it.
        if (round == 2) VLDSPBeginNoiseLearning(chain.get(), 1);
        VLDSPProcessProbed(chain.get(), in.data(), out.data(), frames, taps.data(), 2048);
        // Runs in place, so the processed audio becomes the input of the next round.
        VLDSPProcess(chain.get(), in.data(), in.data(), frames);
        VLDSPReadNoiseLearning(chain.get(), 1, &status, &profile);
        VLDSPSetNoiseReferenceOffset(chain.get(), 8, 3.0);
        VLDSPIntegrityFailures(chain.get());
        if (round == 30) VLDSPReset(chain.get());
    }
    EXPECT_EQ(counter.allocations(), 0u);
}

}  // namespace
