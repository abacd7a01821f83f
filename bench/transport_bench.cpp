// Send path cost: one 2,048-frame block of 8 (or 2) channels through vl_output_send (checks,
// clock fit, 128-tap resampling and publication into the shared ring of a configured
// output whose driver is the simulated driver process).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/bench_output.h"
#include "native/driver_bridge.h"
#include "platform/host_clock.h"

namespace {

void sendPath(benchmark::State& state, std::uint32_t channels) {
    constexpr std::uint32_t kTransport = 1280;
    BenchOutput output("0b0e0c0d-0000-4000-8000-000000000008", kTransport, channels);
    if (!output.ok()) {
        state.SkipWithError(output.error().c_str());
        return;
    }
    VLOutputContext* ctx = output.context();
    constexpr std::uint32_t kFrames = 2048;
    std::vector<float> block(kFrames * channels);
    for (std::uint32_t i = 0; i < kFrames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c) block[i * channels + c] = static_cast<float>(0.3 * std::sin(0.01 * i + c));
    vl::platform::TestHostClock clock(vl::platform::monotonicTicks());
    const std::uint64_t t0 = clock.now();
    std::uint64_t pushed = 0;
    auto push = [&] {
        const std::uint64_t capture = t0 + static_cast<std::uint64_t>(static_cast<double>(pushed) * 1e9 / 48000.0);
        clock.set(capture + 1'000'000);
        const std::int32_t r = vl_output_send(ctx, block.data(), kFrames, kFrames * channels, capture);
        pushed += kFrames;
        return r;
    };
    // Lock the clock fit first: the steady state is what the worker pays.
    for (int i = 0; i < 8; ++i) push();
    for (auto _ : state) {
        if (push() != 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Share of one transport period (1,280 frames = 26.67 ms) one push takes.
    state.counters["period_share"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (kTransport / 48000.0), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_SendPath8ch2048(benchmark::State& state) { sendPath(state, 8); }
void BM_SendPath2ch2048(benchmark::State& state) { sendPath(state, 2); }

BENCHMARK(BM_SendPath8ch2048)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendPath2ch2048)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
