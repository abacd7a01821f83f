// Capture ring, sample-rate converter and spectrum analyzer costs.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <time.h>

#include <cstdint>
#include <random>
#include <vector>

#include "native/capture_ring.h"
#include "native/realtime_converter.h"
#include "native/spectrum_analyzer.h"
#include "platform/resampler.h"

namespace {

// Feeds seeded noise through the native audio components and reports the cost of their calls. Each
// benchmark creates its objects and noise buffers before the timed loop, reuses them in it, and
// destroys the native objects afterwards. Conversion is measured three ways: the wrapper alone,
// libsoxr alone, and both in one loop, with a shared set-up function giving the two libsoxr runs
// equal settings. Sample values lie in [-0.5, 0.5) and follow from the seed, so the converter
// runs, which share seed 2, get identical input for a given channel count.
std::vector<float> noise(std::size_t samples, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(samples);
    for (float& x : v) x = d(rng);
    return v;
}

// Time per frame (all 8 channels) of one push plus one pop, in 512-frame blocks.
void BM_RingPushPop8ch(benchmark::State& state) {
    constexpr std::uint32_t kChannels = 8, kBlock = 512;
    VLCaptureRing* ring = vl_capture_ring_create_channels(32'768, kChannels, 1e9 / 48'000);
    const std::vector<float> in = noise(kBlock * kChannels, 1);
    std::vector<float> out(kBlock * kChannels);
    std::uint64_t host = 1'000'000, frames = 0;
    for (auto _ : state) {
        vl_capture_ring_push(ring, in.data(), kBlock, host);
        // One block lasts 512 * 1e9 / 48,000 = 10,666,666.67 ns; the cast drops the fraction, so
        // the stamps advance 10,666,666 ns a block.
        host += static_cast<std::uint64_t>(kBlock * 1e9 / 48'000);
        std::uint64_t t = 0, a = 0;
        benchmark::DoNotOptimize(vl_capture_ring_pop_timed(ring, out.data(), kBlock, &t, &a));
        frames += kBlock;
    }
    // A rate counter divides its value by the elapsed seconds, and kInvert flips the result to
    // time per unit. Scaling frames by 1e-9 turns that into nanoseconds: 512 frames in 1 µs give
    // about 1.95.
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(frames) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    vl_capture_ring_destroy(ring);
}
BENCHMARK(BM_RingPushPop8ch);

constexpr std::uint32_t kConverterBlock = 512;

// libsoxr set up as the converter's engine sets it up.
soxr_t rawSoxr(double rate, std::uint32_t channels) {
    const auto& settings = vl::platform::kResamplerSettings;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // The recipe fills in a complete specification first; the passband end must be set after it,
    // or the recipe's own value would stand.
    soxr_quality_spec_t quality = soxr_quality_spec(settings.recipe, 0);
    quality.passband_end = settings.passbandEnd;
    // One thread keeps libsoxr's work on the calling thread, which the per-thread CPU clock in
    // BM_ConverterOverhead depends on.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // Minimum and large sizes get the same base-2 logarithm, which leaves libsoxr no range of
    // transform sizes to choose from.
    runtime.log2_min_dft_size = settings.log2DftSize;
    runtime.log2_large_dft_size = settings.log2DftSize;
    soxr_error_t error = nullptr;
    return soxr_create(rate, 48'000, channels, &error, &io, &quality, &runtime);
}

// Cost is spread over output samples, not input: 128 frames of 2 channels made in 1 µs report
// about 3.9 ns. At 192 kHz, four input frames are paid for by each output frame.
void reportPerFrameChannel(benchmark::State& state, std::uint64_t outputFrames, std::uint32_t channels) {
    state.counters["ns_per_frame_channel"] = benchmark::Counter(
        static_cast<double>(outputFrames) * channels * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The converter wrapper: 512-frame blocks of noise at the source rate.
void BM_Converter(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const auto channels = static_cast<std::uint32_t>(state.range(1));
    std::int32_t status = 0;
    VLRealtimeConverter* c = vl_realtime_converter_create_channels(channels, &status, rate);
    if (c == nullptr) {
        state.SkipWithError("converter creation failed");
        return;
    }
    const std::vector<float> in = noise(kConverterBlock * channels, 2);
    // Room for 2,048 frames is ample: 512 input frames become about 557 at 44.1 kHz and 128 at 192
    // kHz.
    std::vector<float> out(2'048 * channels);
    std::uint64_t produced = 0;
    for (auto _ : state) {
        std::uint32_t n = 0;
        vl_realtime_converter_process(c, in.data(), kConverterBlock, out.data(), 2'048, &n);
        // Sums the reported count, since a resampler's output per call can vary while its filter
        // fills or when the ratio is fractional.
        produced += n;
        benchmark::DoNotOptimize(out.data());
    }
    reportPerFrameChannel(state, produced, channels);
    // 48 frames make one millisecond at the 48 kHz output rate, so a latency of 480 frames would
    // read as 10 ms.
    state.counters["latency_ms"] = vl_realtime_converter_latency_frames(c) / 48.0;
    vl_realtime_converter_destroy(c);
}
BENCHMARK(BM_Converter)->Args({44'100, 2})->Args({192'000, 2})->Args({44'100, 8})->Args({192'000, 8});

// libsoxr alone, configured as the converter configures it, on the same data.
void BM_RawSoxr(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const auto channels = static_cast<std::uint32_t>(state.range(1));
    soxr_t s = rawSoxr(rate, channels);
    const std::vector<float> in = noise(kConverterBlock * channels, 2);
    std::vector<float> out(4'096 * channels);
    std::uint64_t produced = 0;
    for (auto _ : state) {
        std::size_t idone = 0, odone = 0;
        soxr_process(s, in.data(), kConverterBlock, &idone, out.data(), 4'096, &odone);
        produced += odone;
        benchmark::DoNotOptimize(out.data());
    }
    reportPerFrameChannel(state, produced, channels);
    soxr_delete(s);
}
BENCHMARK(BM_RawSoxr)->Args({44'100, 2})->Args({192'000, 2})->Args({44'100, 8})->Args({192'000, 8});

double threadSeconds() {
    timespec ts{};
    // Counts only CPU time spent by the calling thread, so time waiting to be scheduled is left
    // out. Only differences between two readings are meaningful.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The wrapper and libsoxr alone on the same blocks, alternating within one loop
// and timed by this thread's CPU clock, so that a loaded machine skews both alike.
void BM_ConverterOverhead(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const auto channels = static_cast<std::uint32_t>(state.range(1));
    std::int32_t status = 0;
    VLRealtimeConverter* c = vl_realtime_converter_create_channels(channels, &status, rate);
    soxr_t s = rawSoxr(rate, channels);
    const std::vector<float> in = noise(kConverterBlock * channels, 2);
    std::vector<float> out(4'096 * channels);
    double wrapperTime = 0, rawTime = 0;
    std::uint64_t wrapperFrames = 0, rawFrames = 0;
    for (auto _ : state) {
        double t0 = threadSeconds();
        std::uint32_t n = 0;
        vl_realtime_converter_process(c, in.data(), kConverterBlock, out.data(), 2'048, &n);
        // This reading ends the wrapper's interval and starts libsoxr's, so three clock reads
        // cover both calls.
        double t1 = threadSeconds();
        std::size_t idone = 0, odone = 0;
        soxr_process(s, in.data(), kConverterBlock, &idone, out.data(), 4'096, &odone);
        double t2 = threadSeconds();
        benchmark::DoNotOptimize(out.data());
        wrapperTime += t1 - t0;
        rawTime += t2 - t1;
        wrapperFrames += n;
        rawFrames += odone;
    }
    // Each side is divided by its own output count, as the two may have delivered different
    // totals. For example, 1 ms over 10,000 stereo frames is 50 ns.
    const double wrapperNs = wrapperTime * 1e9 / (static_cast<double>(wrapperFrames) * channels);
    const double rawNs = rawTime * 1e9 / (static_cast<double>(rawFrames) * channels);
    state.counters["wrapper_ns"] = wrapperNs;
    state.counters["soxr_ns"] = rawNs;
    // A ratio of 1.2 means the wrapper costs 20% more than libsoxr alone.
    state.counters["ratio"] = wrapperNs / rawNs;
    soxr_delete(s);
    vl_realtime_converter_destroy(c);
}
BENCHMARK(BM_ConverterOverhead)->Args({44'100, 2})->Args({192'000, 2})->Args({44'100, 8})->Args({192'000, 8});

// One analyze call at 8 channels as the capture engine makes it: 100 ms of new
// frames (4,800) and a spectrum of the newest 4,096.
void BM_SpectrumAnalyze8ch(benchmark::State& state) {
    constexpr std::uint32_t kChannels = 8, kFrames = 4'800;
    VLSpectrumAnalyzer* a = vl_spectrum_create();
    vl_spectrum_configure_channels(a, kChannels);
    const std::vector<float> pre = noise(kFrames * kChannels, 3), post = noise(kFrames * kChannels, 4);
    std::uint64_t host = 1'000'000;
    // Ten pushes of 480 frames make up the 4,800, each stamped 10 ms after the last. The stamp is
    // captured by reference, so time runs on across calls instead of restarting.
    auto feed = [&] {
        for (std::uint32_t at = 0; at < kFrames; at += 480) {
            vl_spectrum_push(a, pre.data() + at * kChannels, post.data() + at * kChannels, 480, host);
            host += 10'000'000;
        }
    };
    // One untimed feed and analysis keep any first-call cost out of the measurement.
    feed();
    vl_spectrum_analyze(a);
    for (auto _ : state) {
        // Feeding is excluded from the time, yet must happen in each iteration so that the
        // analysis has new frames to work on.
        state.PauseTiming();
        feed();
        state.ResumeTiming();
        vl_spectrum_analyze(a);
    }
    vl_spectrum_destroy(a);
}
BENCHMARK(BM_SpectrumAnalyze8ch)->Unit(benchmark::kMicrosecond);

}  // namespace
