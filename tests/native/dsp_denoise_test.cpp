// Spectral-subtraction denoiser: delay, attenuation, noise learning and profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "native/dsp.h"

namespace {

// Drives the denoiser through its C functions and checks the samples and status values that come
// back. A test lists blocks as configs, has this wrapper build and own a pipeline from them,
// optionally starts learning, installs a profile or queues a live parameter, then pushes synthetic
// signals through it. Delay and learning state carry over from one call to the next, so the order
// of calls within a test matters, and a test that needs a clean start builds a new wrapper.
// Learning, profiles and offsets are addressed by slot, the block's index in the config list.
// Output lags input by 512 frames, so sample-by-sample comparisons with the input shift by that
// amount.
struct Pipeline {
    VLDSPPipeline* p = nullptr;
    // EXPECT is used because GoogleTest's fatal ASSERT macros return from the function and do not
    // compile in a constructor. If creation fails, the text written to the message buffer is
    // printed, p stays null and the test body still runs.
    Pipeline(std::vector<VLDSPBlockConfigV1> configs, std::uint32_t channels = 1) {
        char message[128];
        p = VLDSPCreateChannelsV1(configs.data(), static_cast<std::uint32_t>(configs.size()), channels, message,
                                  sizeof message, 48000.0f);
        EXPECT_NE(p, nullptr) << message;
    }
    ~Pipeline() { VLDSPDestroy(p); }
    // The destructor frees p, so a copied wrapper would destroy the same pipeline twice.
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // The C call counts frames, not samples, so the interleaved length is divided by the channel
    // count: 8192 floats on two channels are 4096 frames. The input length must be a multiple of
    // the channel count, or the remainder is not processed and stays zero in the result.
    std::vector<float> run(const std::vector<float>& in) {
        std::vector<float> out(in.size());
        VLDSPProcess(p, in.data(), out.data(), static_cast<std::uint32_t>(in.size() / VLDSPChannels(p)));
        return out;
    }
};

// The returned config only points at the caller's parameter array, so that array must outlive the
// pipeline's construction. Passing nullptr with a count of 0 sets no parameter and leaves the
// block on its defaults.
VLDSPBlockConfigV1 denoise(const VLDSPParameterValue* params, std::uint32_t count, std::int32_t enabled = 1) {
    return {1, kVLDSPKindDenoise, enabled, count, params};
}

// White Gaussian noise whose RMS is about sigma, so 0.01 stands for -40 dBFS. The fixed seed makes
// runs repeatable, and two calls with the same arguments return the same samples. The standard
// leaves the algorithm of normal_distribution open, so another library may give other values;
// bounds should allow for that.
std::vector<float> noise(std::size_t n, double sigma, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0.0, sigma);
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(d(rng));
    return v;
}

// Covers the half-open range from..to, which must not be empty because the sum is divided by its
// length. Samples are squared in double so that long sums of small values keep their precision.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(to - from));
}

// With 512-sample windows every 256 samples, 560 windows end at 512 + 559 * 256 = 143616 frames.
// One further hop of 256 gives 143872, so learning completes wherever the window grid starts
// within a hop.
constexpr std::size_t kLearnFrames = 143872;  // enough input for 560 windows

VLDSPNoiseProfileV1 validProfile() {
    VLDSPNoiseProfileV1 p{};
    p.version = 1;
    p.sampleRate = 48000;
    p.fftSize = 512;
    p.hopSize = 256;
    p.windowCount = 560;
    p.sampleFrames = 143616;
    p.rmsPower = 1e-4;
    for (float& v : p.powers) v = 0.0256f;
    return p;
}

// With a reduction of 0 dB nothing may be subtracted even though the threshold of -20 dBFS lies
// close to the signal level. What remains is the windowing and overlap, which must rebuild the
// input to within rounding.
TEST(DspDenoise, NoReductionIsAPure512SampleDelay) {
    const VLDSPParameterValue params[] = {{4, -20.0}, {9, 0.0}};
    Pipeline chain({denoise(params, 2)});
    EXPECT_EQ(VLDSPLatencyFrames(chain.p), 512u);
    std::vector<float> in = noise(8192, 0.2, 7);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += 0.3f * std::sin(0.05f * float(i));
    const std::vector<float> out = chain.run(in);
    // The first 512 outputs come before any delayed input has arrived, so they must be silent.
    for (std::size_t i = 0; i < 512; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-7) << i;
    for (std::size_t i = 512; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - 512], 2e-6) << i;
}

TEST(DspDenoise, WhiteNoiseIsAttenuatedUpToTheReduction) {
    // Threshold -40 dBFS: noise 10 dB below it loses about the full reduction;
    // noise at it (bin powers spread around the estimate) loses a good part of it.
    struct Case {
        double reduction;
        double sigma;
        double most, least;  // attenuation bounds in dB
    } cases[] = {
        {6.0, 0.01 / std::sqrt(10.0), 6.2, 5.5},
        {12.0, 0.01 / std::sqrt(10.0), 12.2, 11.0},
        {20.0, 0.01 / std::sqrt(10.0), 20.2, 18.5},
        {12.0, 0.01, 12.2, 6.0},
        {20.0, 0.01, 20.2, 8.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reduction);
        SCOPED_TRACE(c.sigma);
        const VLDSPParameterValue params[] = {{4, -40.0}, {9, c.reduction}};
        Pipeline chain({denoise(params, 2)});
        const std::vector<float> in = noise(48000, c.sigma);
        const std::vector<float> out = chain.run(in);
        // Skips the first 9600 output samples so that start-up does not count, and takes the input
        // range 512 samples earlier so that both levels describe the same stretch of noise.
        const double db = 20 * std::log10(rms(out, 9600, 48000) / rms(in, 9600 - 512, 48000 - 512));
        EXPECT_LE(-db, c.most);
        EXPECT_GE(-db, c.least);
    }
    // A signal far above the estimated noise passes nearly unchanged.
    const VLDSPParameterValue params[] = {{4, -80.0}, {9, 30.0}};
    // The noise is at -20 dBFS, 60 dB above the threshold, so even a permitted reduction of 30 dB
    // may change the level by no more than 0.1 dB.
    Pipeline chain({denoise(params, 2)});
    const std::vector<float> in = noise(48000, 0.1);
    const std::vector<float> out = chain.run(in);
    EXPECT_NEAR(20 * std::log10(rms(out, 9600, 48000) / rms(in, 9600 - 512, 48000 - 512)), 0.0, 0.1);
}

// Learning sits behind a gain block in slot 1 and runs over two channels of different loudness,
// which shows that the result is the average power of the channels. The input is fed in two pieces
// to show that windows continue across calls.
TEST(DspDenoise, LearningMeasuresTheNoisePower) {
    const double sigma1 = 0.01;
    const double sigma2 = 0.02;
    Pipeline chain({{1, kVLDSPKindGain, 1, 0, nullptr}, denoise(nullptr, 0)}, 2);
    ASSERT_EQ(VLDSPBeginNoiseLearning(chain.p, 1), 0);
    const std::vector<float> a = noise(kLearnFrames, sigma1, 3);
    const std::vector<float> b = noise(kLearnFrames, sigma2, 4);
    std::vector<float> in(2 * kLearnFrames);
    for (std::size_t i = 0; i < kLearnFrames; ++i) {
        in[2 * i] = a[i];
        in[2 * i + 1] = b[i];
    }
    VLNoiseLearningStatus status{};
    VLDSPNoiseProfileV1 profile{};
    profile.version = 77;
    // A call with zero frames and no output buffer must not advance learning; the exact count of
    // 100000 frames below would expose it.
    VLDSPProcess(chain.p, in.data(), nullptr, 0);
    std::vector<float> out(in.size());
    VLDSPProcess(chain.p, in.data(), out.data(), 100000);
    ASSERT_EQ(VLDSPReadNoiseLearning(chain.p, 1, &status, &profile), 0);
    EXPECT_EQ(status.state, 1u);
    EXPECT_EQ(status.reason, 0u);
    EXPECT_EQ(status.sampleFrames, 100000u);
    // The first window needs 512 frames and each later one 256 more: 99488 / 256 rounds down to
    // 388, plus the first makes 389.
    EXPECT_EQ(status.windowCount, (100000u - 512u) / 256u + 1u);
    EXPECT_EQ(profile.version, 0u);  // no profile before completion

    // The buffer is interleaved, so frame 100000 starts at float 200000.
    VLDSPProcess(chain.p, in.data() + 200000, out.data(), kLearnFrames - 100000);
    ASSERT_EQ(VLDSPReadNoiseLearning(chain.p, 1, &status, &profile), 0);
    EXPECT_EQ(status.state, 2u);
    EXPECT_EQ(status.reason, 0u);
    EXPECT_EQ(status.windowCount, 560u);
    // Learning ends with its 560th window, no earlier than frame 143616. The upper limit is 255
    // frames later, less than one hop, as the window grid need not start at the frame where
    // learning began.
    EXPECT_GE(status.sampleFrames, 143616u);
    EXPECT_LE(status.sampleFrames, 143871u);
    const double meanSquare = (sigma1 * sigma1 + sigma2 * sigma2) / 2;
    EXPECT_NEAR(status.rmsPower, meanSquare, meanSquare * 0.03);
    ASSERT_EQ(VLDSPNoiseProfileValid(&profile), 1);
    EXPECT_EQ(profile.sampleFrames, status.sampleFrames);
    EXPECT_EQ(profile.rmsPower, status.rmsPower);
    double mean = 0;
    for (int k = 1; k < 256; ++k) {
        // Mean squares of 1e-4 and 4e-4 average to 2.5e-4, so each bin should hold about 0.064. A
        // single bin still scatters after 560 windows and gets 25 percent of room; the mean over
        // 255 bins is much steadier and gets 3 percent.
        EXPECT_NEAR(profile.powers[k], 256 * meanSquare, 256 * meanSquare * 0.25) << k;
        mean += profile.powers[k];
    }
    EXPECT_NEAR(mean / 255, 256 * meanSquare, 256 * meanSquare * 0.03);
    // Learning stops at 560 windows; the audio is unaffected by it.
    VLDSPProcess(chain.p, in.data(), out.data(), 1000);
    ASSERT_EQ(VLDSPReadNoiseLearning(chain.p, 1, &status, nullptr), 0);
    EXPECT_EQ(status.windowCount, 560u);
    // Installing the learned profile is accepted.
    EXPECT_EQ(VLDSPSetNoiseProfile(chain.p, 1, &profile), 0);
    // Cancelling also discards a finished result: the status goes back to state 0 with no windows.
    VLDSPCancelNoiseLearning(chain.p, 1);
    ASSERT_EQ(VLDSPReadNoiseLearning(chain.p, 1, &status, &profile), 0);
    EXPECT_EQ(status.state, 0u);
    EXPECT_EQ(status.windowCount, 0u);
}

// Two kinds of failure are covered. A full-scale or NaN sample ends learning at once, before 560
// windows, while silence and excessive level are only judged on the finished measurement. The
// constant 0.5 has a mean square of 0.25, above the 0.1 that a valid profile may have.
TEST(DspDenoise, LearningFailures) {
    struct Case {
        const char* what;
        std::vector<float> input;
        std::uint32_t state;
        std::uint32_t reason;
        bool complete;
    };
    std::vector<float> clipped = noise(kLearnFrames, 0.01);
    clipped[1000] = 1.0f;
    std::vector<float> nanUpstream = noise(kLearnFrames, 0.01);
    // The NaN enters ahead of the gain block in slot 0, so the denoiser meets it in its own input.
    nanUpstream[2000] = std::nanf("");
    const std::vector<Case> cases = {
        {"clipping", clipped, 3, 1, false},
        {"silence", std::vector<float>(kLearnFrames, 0.0f), 3, 2, true},
        {"NaN upstream", nanUpstream, 3, 1, false},
        {"too loud", std::vector<float>(kLearnFrames, 0.5f), 3, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline chain({{1, kVLDSPKindGain, 1, 0, nullptr}, denoise(nullptr, 0)});
        ASSERT_EQ(VLDSPBeginNoiseLearning(chain.p, 1), 0);
        chain.run(c.input);
        VLNoiseLearningStatus status{};
        VLDSPNoiseProfileV1 profile{};
        ASSERT_EQ(VLDSPReadNoiseLearning(chain.p, 1, &status, &profile), 0);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.reason, c.reason);
        EXPECT_EQ(status.windowCount == 560u, c.complete);
        EXPECT_EQ(profile.version, 0u);
    }
    // A channel that failed stops counting: the channels disagree and the read is refused.
    Pipeline stereo({denoise(nullptr, 0)}, 2);
    ASSERT_EQ(VLDSPBeginNoiseLearning(stereo.p, 0), 0);
    std::vector<float> in(2 * 4096, 0.001f);
    // Puts a negative full-scale sample at frame 100 of the second channel only. The first channel
    // goes on learning, so the two no longer report the same progress.
    in[2 * 100 + 1] = -1.0f;
    stereo.run(in);
    VLNoiseLearningStatus status{};
    EXPECT_EQ(VLDSPReadNoiseLearning(stereo.p, 0, &status, nullptr), -1);
    // Begin restarts every channel.
    ASSERT_EQ(VLDSPBeginNoiseLearning(stereo.p, 0), 0);
    ASSERT_EQ(VLDSPReadNoiseLearning(stereo.p, 0, &status, nullptr), 0);
    EXPECT_EQ(status.state, 1u);
    EXPECT_EQ(status.sampleFrames, 0u);
    EXPECT_EQ(status.rmsPower, 0.0);
}

TEST(DspDenoise, ProfileValidityAtItsBounds) {
    struct Case {
        const char* what;
        void (*change)(VLDSPNoiseProfileV1&);
        std::int32_t valid;
    };
    // Each row alters one aspect of a fresh valid profile, and most limits are tested on both
    // sides. Limits are inclusive: 262,144 passes and 262,145 fails, both exact as floats.
    // Negative zero counts as zero and not as a negative power, but at least one bin must be
    // positive.
    const Case cases[] = {
        {"baseline", [](VLDSPNoiseProfileV1&) {}, 1},
        {"all powers zero", [](VLDSPNoiseProfileV1& p) { for (float& v : p.powers) v = 0.0f; }, 0},
        {"one positive power among zeros", [](VLDSPNoiseProfileV1& p) { for (float& v : p.powers) v = -0.0f; p.powers[9] = 1e-9f; }, 1},
        {"power 262,144", [](VLDSPNoiseProfileV1& p) { p.powers[3] = 262144.0f; }, 1},
        {"power 262,145", [](VLDSPNoiseProfileV1& p) { p.powers[3] = 262145.0f; }, 0},
        {"negative power", [](VLDSPNoiseProfileV1& p) { p.powers[0] = -1e-6f; }, 0},
        {"NaN power", [](VLDSPNoiseProfileV1& p) { p.powers[256] = std::nanf(""); }, 0},
        {"rmsPower 0.2", [](VLDSPNoiseProfileV1& p) { p.rmsPower = 0.2; }, 0},
        {"rmsPower 0.1", [](VLDSPNoiseProfileV1& p) { p.rmsPower = 0.1; }, 1},
        {"rmsPower 1e-10", [](VLDSPNoiseProfileV1& p) { p.rmsPower = 1e-10; }, 1},
        {"rmsPower 9e-11", [](VLDSPNoiseProfileV1& p) { p.rmsPower = 9e-11; }, 0},
        {"rmsPower NaN", [](VLDSPNoiseProfileV1& p) { p.rmsPower = std::nan(""); }, 0},
        {"sampleFrames 143,871", [](VLDSPNoiseProfileV1& p) { p.sampleFrames = 143871; }, 1},
        {"sampleFrames 143,872", [](VLDSPNoiseProfileV1& p) { p.sampleFrames = 143872; }, 0},
        {"sampleFrames 143,615", [](VLDSPNoiseProfileV1& p) { p.sampleFrames = 143615; }, 0},
        {"version 2", [](VLDSPNoiseProfileV1& p) { p.version = 2; }, 0},
        {"sample rate 44,100", [](VLDSPNoiseProfileV1& p) { p.sampleRate = 44100; }, 0},
        {"fft 1024", [](VLDSPNoiseProfileV1& p) { p.fftSize = 1024; }, 0},
        {"hop 512", [](VLDSPNoiseProfileV1& p) { p.hopSize = 512; }, 0},
        {"559 windows", [](VLDSPNoiseProfileV1& p) { p.windowCount = 559; }, 0},
    };
    Pipeline chain({denoise(nullptr, 0)}, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VLDSPNoiseProfileV1 p = validProfile();
        c.change(p);
        EXPECT_EQ(VLDSPNoiseProfileValid(&p), c.valid);
        // Installing must apply the same rules as the validity check, so the two answers are
        // compared for each row.
        EXPECT_EQ(VLDSPSetNoiseProfile(chain.p, 0, &p), c.valid ? 0 : -1);
    }
    EXPECT_EQ(VLDSPNoiseProfileValid(nullptr), 0);
}

// Slot 0 holds another kind, slot 1 a disabled denoiser, and slot 3 lies past the end of the three
// blocks. Only slot 2 may be operated on, so a disabled denoiser is treated like a missing one.
TEST(DspDenoise, OperationsRefuseSlotsWithoutADenoiser) {
    Pipeline chain({{1, kVLDSPKindGain, 1, 0, nullptr}, denoise(nullptr, 0, 0), denoise(nullptr, 0)}, 2);
    const VLDSPNoiseProfileV1 profile = validProfile();
    VLNoiseLearningStatus status{};
    for (std::uint32_t slot : {0u, 1u, 3u}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(VLDSPBeginNoiseLearning(chain.p, slot), -1);
        EXPECT_EQ(VLDSPReadNoiseLearning(chain.p, slot, &status, nullptr), -1);
        EXPECT_EQ(VLDSPSetNoiseProfile(chain.p, slot, &profile), -1);
        EXPECT_EQ(VLDSPSetNoiseProfile(chain.p, slot, nullptr), -1);
        EXPECT_EQ(VLDSPSetNoiseReferenceOffset(chain.p, slot, 0.0), -1);
        VLDSPCancelNoiseLearning(chain.p, slot);
    }
    EXPECT_EQ(VLDSPBeginNoiseLearning(nullptr, 2), -1);
    // The status pointer is required even for a good slot, whereas the profile pointer may be
    // null.
    EXPECT_EQ(VLDSPReadNoiseLearning(chain.p, 2, nullptr, nullptr), -1);
    EXPECT_EQ(VLDSPReadNoiseLearning(chain.p, 2, &status, nullptr), 0);
    VLDSPCancelNoiseLearning(nullptr, 2);
    struct Offset {
        double db;
        std::int32_t result;
    } offsets[] = {{-90.0, 0}, {90.0, 0}, {90.5, -1}, {-90.5, -1}, {std::nan(""), -1}, {INFINITY, -1}, {3.0, 0}};
    for (const Offset& o : offsets) EXPECT_EQ(VLDSPSetNoiseReferenceOffset(chain.p, 2, o.db), o.result) << o.db;
}

TEST(DspDenoise, ReferenceOffsetScalesAnInstalledProfile) {
    const VLDSPParameterValue manual[] = {{4, -40.0}, {9, 20.0}};  // noise power 0.0256 per bin
    const std::vector<float> in = noise(24000, 0.01);
    Pipeline reference({denoise(manual, 2)});
    const std::vector<float> expected = reference.run(in);

    // A profile 10 dB below the manual level, raised 10 dB by the offset.
    VLDSPNoiseProfileV1 profile = validProfile();
    for (float& v : profile.powers) v = 0.00256f;
    Pipeline learned({denoise(manual, 2)});
    ASSERT_EQ(VLDSPSetNoiseProfile(learned.p, 0, &profile), 0);
    ASSERT_EQ(VLDSPSetNoiseReferenceOffset(learned.p, 0, 10.0), 0);
    const std::vector<float> out = learned.run(in);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-6) << i;

    // Without the offset the profile subtracts much less.
    Pipeline unscaled({denoise(manual, 2)});
    ASSERT_EQ(VLDSPSetNoiseProfile(unscaled.p, 0, &profile), 0);
    const std::vector<float> weaker = unscaled.run(in);
    EXPECT_GT(rms(weaker, 4800, 24000), 1.5 * rms(expected, 4800, 24000));

    // Manual mode ignores the offset; clearing the profile returns to manual mode.
    Pipeline cleared({denoise(manual, 2)});
    ASSERT_EQ(VLDSPSetNoiseProfile(cleared.p, 0, &profile), 0);
    // The offset is set while the profile is still installed and is not reset afterwards, so an
    // exact match with the manual output shows that it has no effect without a profile.
    ASSERT_EQ(VLDSPSetNoiseReferenceOffset(cleared.p, 0, 30.0), 0);
    ASSERT_EQ(VLDSPSetNoiseProfile(cleared.p, 0, nullptr), 0);
    EXPECT_EQ(cleared.run(in), expected);
}

// The exact comparison at the end needs the reset to clear all audio history: anything left from
// the second run would show up in the first 512 outputs. It also shows that a reset abandons
// learning in progress.
TEST(DspDenoise, ResetRestartsTheDelayAndLearning) {
    Pipeline chain({denoise(nullptr, 0)});
    const std::vector<float> in = noise(4096, 0.05);
    const std::vector<float> first = chain.run(in);
    ASSERT_EQ(VLDSPBeginNoiseLearning(chain.p, 0), 0);
    chain.run(in);
    VLDSPReset(chain.p);
    VLNoiseLearningStatus status{};
    ASSERT_EQ(VLDSPReadNoiseLearning(chain.p, 0, &status, nullptr), 0);
    EXPECT_EQ(status.state, 0u);
    EXPECT_EQ(status.sampleFrames, 0u);
    EXPECT_EQ(chain.run(in), first);
}

TEST(DspDenoise, LiveThresholdAndReductionApplyAtOnce) {
    const VLDSPParameterValue params[] = {{4, -40.0}, {9, 30.0}};
    Pipeline chain({denoise(params, 2)});
    const std::vector<float> in = noise(48000, 0.01);
    // Queued before any audio, the new reduction must hold from the first window. A gradual change
    // from 30 dB would attenuate the early samples and miss the 2e-6 tolerance.
    ASSERT_EQ(VLDSPQueueParameter(chain.p, 0, 3, 9, 0.0), 0);
    const std::vector<float> out = chain.run(in);
    for (std::size_t i = 512; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - 512], 2e-6) << i;
    ASSERT_EQ(VLDSPQueueParameter(chain.p, 0, 3, 9, 30.0), 0);
    ASSERT_EQ(VLDSPQueueParameter(chain.p, 0, 3, 4, -10.0), 0);  // far above the noise
    const std::vector<float> quiet = chain.run(in);
    // Noise 30 dB under the new threshold should lose nearly the full 30 dB; at least 25 dB is
    // required. No shift by 512 is needed, since only the levels of steady noise are compared.
    EXPECT_LT(rms(quiet, 9600, 48000), rms(in, 9600, 48000) * std::pow(10.0, -25.0 / 20.0));
}

}  // namespace
