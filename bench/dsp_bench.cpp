// DSP pipeline throughput, of the block chain and of the per-sample reference
// chain it must match. Counters: ns_per_frame is the time for one frame of all
// channels; realtime_share is processing time per second of 48 kHz audio
// (0.05 = 5% of one core).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "native/dsp.h"
#include "native/dsp_kernels.h"

namespace {

using Params = std::vector<VLDSPParameterValue>;

// Owns its parameters as pairs of parameter ID and value. make() passes pointers into this vector,
// so a description has to outlive the creation call.
struct BlockDesc {
    std::int32_t kind;
    Params params;
};

// Returns null when creation fails, which run() checks. On success the caller owns the pipeline
// and releases it with VLDSPDestroy.
VLDSPPipeline* make(const std::vector<BlockDesc>& blocks, std::uint32_t channels) {
    std::vector<VLDSPBlockConfigV1> configs;
    // Iterating by reference matters: a copy of b would die at the end of each pass and leave its
    // config pointing at freed parameters.
    for (const BlockDesc& b : blocks) {
        configs.push_back({1, b.kind, 1, static_cast<std::uint32_t>(b.params.size()),
                           b.params.empty() ? nullptr : b.params.data()});
    }
    return VLDSPCreateChannelsV1(configs.data(), static_cast<std::uint32_t>(configs.size()), channels, nullptr, 0,
                                 48000.0f);
}

// Speech-like level: a -12 dBFS tone that comes and goes over -40 dBFS noise.
std::vector<float> signal(std::uint32_t frames, std::uint32_t channels) {
    // The fixed seed gives the block and reference runs the same input.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> v(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t f = 0; f < frames; ++f) {
        // Integer division switches the tone every 4,800 frames, or 100 ms: frame 4,799 is still
        // on, frame 4,800 is off.
        const float envelope = (f / 4800) % 2 == 0 ? 0.25f : 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Adding the channel number as a phase in radians keeps the channels from being copies
            // of each other.
            v[f * channels + c] = envelope * std::sin(0.06f * float(f) + float(c)) + noise(rng);
        }
    }
    return v;
}

void run(benchmark::State& state, const std::vector<BlockDesc>& blocks, std::uint32_t channels,
         bool reference = false) {
    VLDSPPipeline* p = make(blocks, channels);
    if (p == nullptr) {
        state.SkipWithError("pipeline creation failed");
        return;
    }
    constexpr std::uint32_t kFrames = 480;  // 10 ms
    constexpr std::uint32_t kStride = 2048;
    const std::uint32_t periods = 100;
    // 100 periods of 480 frames make one second, or five whole on/off cycles. The jump from period
    // 99 back to 0 therefore falls where the tone starts again after a silent stretch.
    const std::vector<float> input = signal(kFrames * periods, channels);
    std::vector<float> output(static_cast<std::size_t>(kFrames) * channels);
    // One tap area for each block plus one more, each kStride frames long although only 480 are
    // processed. The stereo typical chain needs 5 * 2048 * 2 = 20,480 floats.
    std::vector<float> taps(static_cast<std::size_t>(blocks.size() + 1) * kStride * channels);
    std::uint32_t period = 0;
    for (auto _ : state) {
        const float* in = input.data() + static_cast<std::size_t>(period) * kFrames * channels;
        if (reference) {
            vl::dsp::applyPendingAll(*p);
            vl::dsp::processReference(*p, in, output.data(), kFrames, taps.data(), kStride);
        } else {
            VLDSPProcessProbed(p, in, output.data(), kFrames, taps.data(), kStride);
        }
        benchmark::DoNotOptimize(output.data());
        period = (period + 1) % periods;
    }
    const double frames = static_cast<double>(state.iterations()) * kFrames;
    // A rate that is inverted is elapsed time divided by the value. For 480,000 frames in 0.048 s
    // this gives 0.048 / 0.00048 = 100 ns per frame, and the share below is 0.048 / 10 = 0.0048.
    state.counters["ns_per_frame"] = benchmark::Counter(frames / 1e9, benchmark::Counter::kIsRate |
                                                                          benchmark::Counter::kInvert);
    state.counters["realtime_share"] =
        benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (VLDSPIntegrityFailures(p) != 0) state.SkipWithError("integrity failures");
    VLDSPDestroy(p);
}

const std::vector<BlockDesc> kTypical = {
    {2, {{2, 80.0}}}, {3, {{4, -50.0}, {9, 12.0}}}, {8, {{4, -18.0}, {5, 4.0}}}, {5, {{11, -1.0}}}};

void BM_StereoTypicalChain(benchmark::State& state) { run(state, kTypical, 2); }
void BM_StereoTypicalChainReference(benchmark::State& state) { run(state, kTypical, 2, true); }

// Twelve blocks that use kinds 1 to 10 at least once, with 3 and 7 repeated under other settings.
// Kind 10 has no parameters and so takes the null pointer branch in make().
const std::vector<BlockDesc> kMaximal = {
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
    {7, {{2, 200.0}, {1, -3.0}, {3, 0.7}}},
    {5, {{11, -1.0}}},
};

void BM_EightChannelMaximalChain(benchmark::State& state) { run(state, kMaximal, 8); }
void BM_EightChannelMaximalChainReference(benchmark::State& state) { run(state, kMaximal, 8, true); }

}  // namespace

BENCHMARK(BM_StereoTypicalChain);
BENCHMARK(BM_StereoTypicalChainReference);
BENCHMARK(BM_EightChannelMaximalChain);
BENCHMARK(BM_EightChannelMaximalChainReference);
