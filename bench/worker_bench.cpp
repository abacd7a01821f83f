// Audio worker cost and mailbox latency.
//
// BM_WorkerMaximalChain8ch: 10 ms blocks (441 frames at 44.1 kHz, 8 channels)
// through the worker with a 12-block maximal chain, graph and block meters, both
// spectra and the real send path into the simulated driver's shared region. The
// blocks are paced on the host clock (each pushed once it has been "recorded"),
// so a run of 400 takes 4 s. Counters, per 10 ms of
// audio: dsp_ms (pop to the send, from the worker's own figures: conversion, DSP,
// volume), send_ms (pop to the send's return), wall_ms (push to the worker's
// statistics showing the block, wake-up included), and the same as shares of real
// time (10 ms).
//
// BM_MailboxRoundTrip: one blocking selection command, posted to an idle running
// worker, until its result is back; median and 99th percentile in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "bench/bench_output.h"
#include "native/audio_worker.h"
#include "native/audio_worker_internal.h"
#include "native/capture_ring.h"
#include "native/signal_meter.h"
#include "native/spectrum_analyzer.h"
#include "platform/host_clock.h"
#include "platform/thread_policy.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::vector<VLDSPParameterValue>> kParams = {
    {{2, 80.0}}, {{4, -60.0}, {9, 12.0}}, {{2, 3000.0}, {1, 4.0}, {3, 2.0}}, {{4, -24.0}, {5, 4.0}},
    {{1, -3.0}}, {{4, -50.0}},            {{10, 20.0}},                      {{2, 15000.0}},
    {{4, -70.0}, {9, 6.0}}, {},           {{2, 200.0}, {1, -3.0}, {3, 0.7}}, {{11, -1.0}},
};
constexpr std::int32_t kKinds[12] = {2, 3, 7, 8, 1, 9, 4, 6, 3, 10, 7, 5};

struct Graph {
    std::uint32_t channels = 8;
    double rate = 44100.0;
    VLCaptureRing* ring = nullptr;
    VLDSPPipeline* pipeline = nullptr;
    VLSignalMeter* meters[13] = {};
    VLSpectrumAnalyzer* spectra[2] = {};
    VLAudioProcessingWorker* worker = nullptr;
    int hardwareStandIn = 0;

    bool make(std::uint32_t blockCount, VLOutputContext* output, std::uint32_t transportFrames) {
        ring = vl_capture_ring_create_channels(1 << 16, channels, 1e9 / rate);
        std::vector<VLDSPBlockConfigV1> blocks;
        for (std::uint32_t k = 0; k < blockCount; ++k)
            blocks.push_back({1, kKinds[k], 1, static_cast<std::uint32_t>(kParams[k].size()),
                              kParams[k].empty() ? nullptr : kParams[k].data()});
        pipeline = VLDSPCreateChannelsV1(blocks.data(), blockCount, channels, nullptr, 0, 48000.0f);
        if (ring == nullptr || pipeline == nullptr) return false;
        VLAudioWorkerConfig c{};
        c.ring = ring;
        c.hardware = reinterpret_cast<VLHardwareCapture*>(&hardwareStandIn);
        c.pipeline = pipeline;
        c.output = output;
        c.transportFrames = transportFrames;
        c.periodFrames = 441;
        c.blockCount = blockCount;
        c.channelCount = channels;
        c.sampleRate = rate;
        for (std::uint32_t k = 0; k < 13; ++k) meters[k] = vl_signal_meter_create();
        c.graphMeter = meters[12];
        for (std::uint32_t k = 0; k < blockCount; ++k) {
            c.blockKinds[k] = kKinds[k];
            c.blockEnabled[k] = 1;
            c.blockMeters[k] = meters[k];
        }
        for (auto& s : spectra) {
            s = vl_spectrum_create();
            vl_spectrum_configure_channels(s, channels);
            vl_spectrum_set_enabled(s, 1);
        }
        c.outputSpectrum = spectra[0];
        c.selectedSpectrum = spectra[1];
        if (output != nullptr) {
            VLOutputStats stats{};
            vl_output_get_stats(output, &stats);
            c.baselineStats = stats.stats;
        }
        worker = vl_audio_worker_create(&c, nullptr);
        if (worker == nullptr) return false;
        // Nothing reaches the hardware capture: a healthy status stands in.
        VLAudioWorkerTestHooks hooks{};
        hooks.hardwareStatus = [](void*) { return 0; };
        vl_audio_worker_set_test_hooks(worker, &hooks);
        return vl_audio_worker_start(worker) == 0;
    }

    ~Graph() {
        vl_audio_worker_stop(worker);
        vl_audio_worker_destroy(worker);
        for (auto* m : meters) vl_signal_meter_destroy(m);
        for (auto* s : spectra) vl_spectrum_destroy(s);
        vl_capture_ring_destroy(ring);
        VLDSPDestroy(pipeline);
    }
};

void BM_WorkerMaximalChain8ch(benchmark::State& state) {
    vl::platform::TestThreadPolicy policy;  // the machine may not permit a real-time policy
    constexpr std::uint32_t kTransport = 8192;
    BenchOutput output("0b0e0c0d-0000-4000-8000-000000000107", kTransport);
    if (!output.ok()) {
        state.SkipWithError(output.error().c_str());
        return;
    }
    VLOutputContext* ctx = output.context();
    {
        Graph g;
        if (!g.make(12, ctx, kTransport)) {
            state.SkipWithError("worker set-up failed");
            return;
        }
        vl_audio_worker_selection(g.worker, 3);
        constexpr std::uint32_t kBlock = 441;
        std::vector<float> input(kBlock * g.channels);
        const std::uint64_t t0 = vl::platform::hostTicksNow();
        vl_audio_worker_started(g.worker, t0);
        std::uint64_t pushed = 0, phase = 0;
        double dspMS = 0, sendMS = 0, wallMS = 0, wallTotal = 0;
        std::uint64_t blocks = 0;
        auto push = [&]() -> bool {
            for (std::uint32_t f = 0; f < kBlock; ++f, ++phase)
                for (std::uint32_t c = 0; c < g.channels; ++c)
                    input[f * g.channels + c] =
                        ((phase / 22050) % 2 == 0 ? 0.25f : 0.0f) * std::sin(0.06f * static_cast<float>(phase) + c) +
                        0.001f * static_cast<float>((phase * 7919 + c * 104729) % 1000) / 1000.0f;
            const std::uint64_t stamp = t0 + static_cast<std::uint64_t>(static_cast<double>(pushed) * 1e9 / g.rate);
            const std::uint64_t due = stamp + static_cast<std::uint64_t>(kBlock * 1e9 / g.rate);
            for (std::uint64_t now = vl::platform::hostTicksNow(); now < due; now = vl::platform::hostTicksNow())
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
            const Clock::time_point begin = Clock::now();
            vl_capture_ring_push(g.ring, input.data(), kBlock, stamp);
            pushed += kBlock;
            vl_audio_worker_wake(g.worker);
            VLAudioWorkerStats s{};
            do {
                vl_audio_worker_stats(g.worker, &s);
            } while (s.capturedFrames < pushed && s.failed == 0);  // published after the batch
            wallMS = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            return s.failed == 0;
        };
        for (int i = 0; i < 50; ++i) push();  // the converter, ramps and fit settle
        for (auto _ : state) {
            if (!push()) {
                state.SkipWithError("the worker failed");
                break;
            }
            // Read once the worker is idle: the figures of the block just sent.
            dspMS += g.worker->dspMS;
            sendMS += g.worker->sendMS;
            state.SetIterationTime(wallMS / 1000.0);
            wallTotal += wallMS;
            ++blocks;
        }
        if (blocks > 0) {
            const double n = static_cast<double>(blocks);
            state.counters["dsp_ms"] = dspMS / n;
            state.counters["send_ms"] = sendMS / n;
            state.counters["dsp_share"] = dspMS / n / 10.0;
            state.counters["send_share"] = sendMS / n / 10.0;
            state.counters["wall_ms"] = wallTotal / n;
            state.counters["wall_share"] = wallTotal / n / 10.0;
            VLAudioWorkerStats s{};
            vl_audio_worker_stats(g.worker, &s);
            state.counters["delivered_frames"] = static_cast<double>(s.deliveredFrames);
        }
    }  // the worker stops before the output goes
}
BENCHMARK(BM_WorkerMaximalChain8ch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);

void BM_MailboxRoundTrip(benchmark::State& state) {
    vl::platform::TestThreadPolicy policy;
    Graph g;
    g.channels = 2;
    if (!g.make(4, nullptr, 1280)) {
        state.SkipWithError("worker set-up failed");
        return;
    }
    std::vector<double> us;
    us.reserve(100000);
    std::int32_t selected = 0;
    for (auto _ : state) {
        const Clock::time_point begin = Clock::now();
        const std::int32_t r = vl_audio_worker_selection(g.worker, selected);
        const double t = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        if (r != 0) {
            state.SkipWithError("command failed");
            break;
        }
        us.push_back(t);
        state.SetIterationTime(t / 1e6);
        selected = (selected + 1) % 4;
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}
BENCHMARK(BM_MailboxRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

}  // namespace
