// The capture engine's main-thread reads: the signal read-out of one telemetry tick
// (8 channels, 12 stages, the watched stage's channels, spectrum and peaks) and a
// device-catalog snapshot of 64 simulated devices.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "capture/device_catalog.h"
#include "capture/signal_readout.h"
#include "native/signal_meter.h"
#include "native/spectrum_analyzer.h"
#include "platform/host_clock.h"
#include "platform/sim/sim_devices.h"

namespace {

constexpr std::uint32_t kChannels = 8;
constexpr std::size_t kStages = 12;

// Feeds one 480-frame period of constant level, 0.5 in and 0.25 out, stamped with the given host
// time. One call is enough to give the meter a reading.
void meter(VLSignalMeter* m, std::uint64_t hostTime) {
    std::vector<float> in(kChannels * 480, 0.5f), out(kChannels * 480, 0.25f);
    vl_signal_meter_process_channels(m, in.data(), 480, out.data(), 480, kChannels, hostTime);
}

void BM_TelemetryTickReadout(benchmark::State& state) {
    // Every meter and spectrum push is stamped with this one time. The test clock is later set one
    // tick past it, so the readings stay one tick old however long the benchmark runs.
    const std::uint64_t now = vl::platform::hostTicksNow();
    VLSignalMeter* whole = vl_signal_meter_create();
    meter(whole, now);
    std::array<VLSignalMeter*, kStages> stages{};
    for (auto& s : stages) {
        s = vl_signal_meter_create();
        meter(s, now);
    }
    VLSpectrumAnalyzer* selected = vl_spectrum_create();
    vl_spectrum_configure_channels(selected, kChannels);
    std::vector<float> block(kChannels * 2048);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(0.5 * std::sin(0.05 * i));
    // Covers 144,000 frames in 71 blocks of 2,048, the last one running past the limit. Each block
    // is analysed as soon as it is pushed, so the timed loop only reads finished results.
    for (std::uint64_t f = 0; f < 300 * 480; f += 2048) {
        vl_spectrum_push(selected, block.data(), block.data(), 2048, now);
        vl_spectrum_analyze(selected);
    }
    // Keep every reading fresh for the run.
    vl::platform::TestHostClock clock(now + 1);
    for (auto _ : state) {
        auto levels = vl::capture::readTimedLevels(whole);
        auto channels = vl::capture::readTimedChannelLevels(whole, kChannels);
        std::array<vl::TimedReading<vl::SignalLevels>, kStages> stageLevels;
        for (std::size_t i = 0; i < kStages; ++i) stageLevels[i] = vl::capture::readTimedLevels(stages[i]);
        // Stage 0 stands for the watched stage, the only one whose separate channels are read.
        auto stageChannels = vl::capture::readTimedChannelLevels(stages[0], kChannels);
        auto spectrum = vl::capture::readTimedSpectrum(selected);
        auto peaks = vl::capture::readPeaks(selected);
        benchmark::DoNotOptimize(levels);
        benchmark::DoNotOptimize(channels.data());
        benchmark::DoNotOptimize(stageLevels.data());
        benchmark::DoNotOptimize(stageChannels.data());
        benchmark::DoNotOptimize(spectrum.value.frequencies.data());
        benchmark::DoNotOptimize(peaks);
        // Guards the figure: a spectrum that is no longer receiving, or missing peaks, would mean
        // the loop was not timing a live read-out.
        if (spectrum.value.status != vl::SignalStatus::receiving || !peaks) state.SkipWithError("stale reading");
    }
    vl_spectrum_destroy(selected);
    for (auto* s : stages) vl_signal_meter_destroy(s);
    vl_signal_meter_destroy(whole);
}
BENCHMARK(BM_TelemetryTickReadout)->Unit(benchmark::kMicrosecond);

// The device registry is shared by the whole process, so the 64 devices are added before the timed
// loop and removed after it, to keep them out of later benchmarks.
void BM_CatalogSnapshot64(benchmark::State& state) {
    auto& sim = vl::platform::SimDevices::instance();
    std::vector<vl::platform::AudioObjectID> ids;
    for (int i = 0; i < 64; ++i) {
        vl::platform::SimDeviceConfig c;
        c.uid = "bench-device-" + std::to_string(i);
        // Names count down while UIDs count up: device 0 is "Microphone 63" and device 63 is
        // "Microphone 0". Registration order is thus not name order.
        c.name = "Microphone " + std::to_string(63 - i);
        // Nothing here steps the devices, so they do not play buffers while the snapshots are
        // timed.
        c.manualClock = true;
        ids.push_back(sim.add(c));
    }
    std::size_t inputs = 0;
    for (auto _ : state) {
        const auto snapshot = vl::capture::DeviceCatalog::currentSnapshot();
        inputs = snapshot.inputs.size();
        benchmark::DoNotOptimize(snapshot.inputs.data());
    }
    // Reports the size of the last snapshot, which shows how many inputs the timing covers.
    state.counters["inputs"] = static_cast<double>(inputs);
    for (auto id : ids) sim.remove(id);
}
BENCHMARK(BM_CatalogSnapshot64)->Unit(benchmark::kMicrosecond);

}  // namespace
