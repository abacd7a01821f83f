// The engine's own path latency, on the injected host clock (so the figures are
// exact whatever the machine's load). A simulated stereo device with 10 ms
// buffers plays one impulse per buffer, each at a different place in it; the
// capture, the ring, the worker (empty chain, or one denoiser) and the send into
// the simulated driver's shared region carry it. The device runs one buffer at a
// time, each through the worker before the next, the clock standing at the
// buffer's end.
//
// Counters (ms, from the end of the device buffer that holds the impulse):
//   written_mean / written_max: until the send that writes it into the region
//     (0 when it leaves in the buffer's own batch, one buffer later when the
//     converter still holds it);
//   readable_mean / readable_max: until the driver may read it (its capture time
//     plus the transport and the 65-frame writer delay);
//   converter_ms: the converter's latency; transport: the transport size selected.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "native/driver_bridge.h"
#include "native/audio_worker.h"
#include "native/capture_ring.h"
#include "native/dsp.h"
#include "native/hardware_capture.h"
#include "native/hardware_format.h"
#include "platform/host_clock.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_driver.h"
#include "platform/thread_policy.h"

namespace {

using namespace vl::platform;

constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kImpulsePlaces = 8;  // places of the impulse within a buffer, in turn
constexpr std::uint32_t kLoopBuffers = kImpulsePlaces;
constexpr std::uint32_t kWriterDelayFrames = 65;
constexpr double kSeconds = 2.0;

// Every send: when it happened (injected clock), its capture time and its samples.
struct Sends {
    VLOutputContext* output = nullptr;
    std::vector<float> samples;       // 48 kHz frames, interleaved
    std::vector<std::uint64_t> sentAt;  // per frame
    std::vector<std::uint64_t> stamp;   // per frame: capture time
    std::size_t frames = 0;
};

std::int32_t recordSend(void* context, const float* samples, std::uint32_t frames, std::uint32_t count,
                        std::uint64_t capture) {
    auto* s = static_cast<Sends*>(context);
    const std::int32_t st = vl_output_send(s->output, samples, frames, count, capture);
    if (st != 0) return st;
    const std::uint64_t now = hostTicksNow();
    for (std::uint32_t k = 0; k < frames && s->frames < s->sentAt.size(); ++k, ++s->frames) {
        s->samples[s->frames * kChannels] = samples[k * kChannels];
        s->sentAt[s->frames] = now;
        s->stamp[s->frames] = capture + static_cast<std::uint64_t>(std::llround(k * 1e9 / 48'000.0));
    }
    return 0;
}

bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void BM_EnginePathLatency(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const bool denoiser = state.range(1) != 0;
    // The input's safety offset, which the transport selection adds to its requirement.
    const auto safety = static_cast<std::uint32_t>(state.range(2));
    const auto buffer = static_cast<std::uint32_t>(std::lround(rate / 100.0));  // 10 ms
    TestThreadPolicy policy;
    std::string error;
    auto driver = SimDriver::launch({}, &error);
    if (!driver) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::uint32_t transport = 0;
    std::int32_t st = vl_hardware_capture_select_transport(buffer, 0, safety, &transport, rate);
    VLOutputContext* ctx = vl_output_create(vl_driver_find(), "0b0e0c0d-0000-4000-8000-000000000117", &st);
    if (ctx == nullptr || vl_output_configure(ctx, "Bench", 1, 0, 1, transport, 1.0, kChannels, 0) != 0) {
        state.SkipWithError("output set-up failed");
        return;
    }
    VLOutputStats baseline{};
    vl_output_get_stats(ctx, &baseline);

    // The looped signal: buffer j holds one impulse at place j of kImpulsePlaces.
    SimDeviceConfig device;
    device.sampleRate = rate;
    device.bufferFrames = buffer;
    device.safetyFrames = safety;
    device.manualClock = true;
    device.signal.assign(static_cast<std::size_t>(buffer) * kLoopBuffers * kChannels, 0.0f);
    std::vector<std::uint32_t> place(kLoopBuffers);
    for (std::uint32_t j = 0; j < kLoopBuffers; ++j) {
        place[j] = (2 * j + 1) * buffer / (2 * kImpulsePlaces);
        for (std::uint32_t c = 0; c < kChannels; ++c)
            device.signal[(static_cast<std::size_t>(j) * buffer + place[j]) * kChannels + c] = 0.5f;
    }
    const AudioObjectID dev = SimDevices::instance().add(device);
    TestHostClock clock(monotonicTicks());

    VLCaptureRing* ring = vl_capture_ring_create_channels(1 << 15, kChannels, 1e9 / rate);
    VLHardwareCapture* capture = vl_hardware_capture_create(dev, ring, transport, &st, rate);
    const VLDSPParameterValue quiet[] = {{kVLDSPParamThresholdDB, -90.0}};
    const VLDSPBlockConfigV1 chain[] = {{1, kVLDSPKindDenoise, 1, 1, quiet}};
    VLDSPPipeline* pipeline =
        VLDSPCreateChannelsV1(denoiser ? chain : nullptr, denoiser ? 1 : 0, kChannels, nullptr, 0, 48000.0f);
    Sends sends;
    sends.output = ctx;
    const std::size_t capacity = static_cast<std::size_t>(48'000 * (kSeconds + 1));
    sends.samples.assign(capacity * kChannels, 0.0f);
    sends.sentAt.assign(capacity, 0);
    sends.stamp.assign(capacity, 0);

    VLAudioProcessingWorker* worker = nullptr;
    if (capture != nullptr && pipeline != nullptr) {
        VLAudioWorkerConfig config{};
        config.ring = ring;
        config.hardware = capture;
        config.pipeline = pipeline;
        config.output = ctx;
        config.transportFrames = transport;
        config.periodFrames = buffer;
        config.blockCount = denoiser ? 1 : 0;
        config.blockKinds[0] = kVLDSPKindDenoise;
        config.blockEnabled[0] = 1;
        config.channelCount = kChannels;
        config.sampleRate = rate;
        config.baselineStats = baseline.stats;
        worker = vl_audio_worker_create(&config, &st);
    }
    if (worker == nullptr) {
        state.SkipWithError("worker set-up failed");
    } else {
        VLAudioWorkerTestHooks hooks{};
        hooks.context = &sends;
        hooks.send = recordSend;
        vl_audio_worker_set_test_hooks(worker, &hooks);
        vl_audio_worker_start(worker);
        vl_capture_ring_set_wake(ring, vl_audio_worker_wake, worker);
        vl_hardware_capture_start(capture);
        const std::uint64_t anchor = clock.now();
        vl_audio_worker_started(worker, anchor);
        auto stats = [&] {
            VLAudioWorkerStats s{};
            vl_audio_worker_stats(worker, &s);
            return s;
        };
        const auto cycles = static_cast<std::uint64_t>(kSeconds * 100);
        const double tick = 1e9 / rate;
        bool ok = true;
        for (auto _ : state) {
            for (std::uint64_t n = 1; n <= cycles && ok; ++n) {
                clock.set(anchor + static_cast<std::uint64_t>(std::llround(static_cast<double>(n * buffer) * tick)));
                ok = SimDevices::instance().step(dev, 1) && waitFor([&] {
                         const VLAudioWorkerStats s = stats();
                         return s.capturedFrames + s.startupExcludedFrames >= n * buffer || s.failed != 0;
                     }) && stats().failed == 0;
            }
        }
        if (!ok) state.SkipWithError("the worker failed or stalled");
        vl_audio_worker_stop(worker);

        // Each impulse (after the first loop, once the path has settled): the
        // loudest output frame near its capture time.
        const double delayFrames = denoiser ? kVLDSPDenoiseLatencyFrames : 0.0;
        std::vector<double> written, readable;
        for (std::uint64_t b = kLoopBuffers; b + 3 < cycles; ++b) {
            const std::uint64_t m = b * buffer + place[b % kLoopBuffers];
            const double impulse = static_cast<double>(anchor) + static_cast<double>(m) * tick +
                                   delayFrames * 1e9 / 48'000.0;
            const double end = static_cast<double>(anchor) + static_cast<double>((b + 1) * buffer) * tick;
            std::size_t best = sends.frames;
            float peak = 0.0f;
            for (std::size_t k = 0; k < sends.frames; ++k) {
                if (std::fabs(static_cast<double>(sends.stamp[k]) - impulse) > 1e6) continue;  // 1 ms
                if (std::fabs(sends.samples[k * kChannels]) > peak) {
                    peak = std::fabs(sends.samples[k * kChannels]);
                    best = k;
                }
            }
            if (best == sends.frames) continue;
            written.push_back((static_cast<double>(sends.sentAt[best]) - end) / 1e6);
            readable.push_back((static_cast<double>(sends.stamp[best]) +
                                (transport + kWriterDelayFrames) * 1e9 / 48'000.0 - end) /
                               1e6);
        }
        if (!written.empty()) {
            auto mean = [](const std::vector<double>& v) {
                double s = 0;
                for (double x : v) s += x;
                return s / static_cast<double>(v.size());
            };
            state.counters["written_mean"] = mean(written);
            state.counters["written_max"] = *std::max_element(written.begin(), written.end());
            state.counters["readable_mean"] = mean(readable);
            state.counters["readable_max"] = *std::max_element(readable.begin(), readable.end());
            state.counters["impulses"] = static_cast<double>(written.size());
        } else {
            state.SkipWithError("no impulse found in the output");
        }
        state.counters["converter_ms"] = vl_audio_worker_converter_latency_frames(worker) / 48.0;
        state.counters["transport"] = transport;
        vl_audio_worker_destroy(worker);
    }
    if (capture != nullptr) {
        vl_hardware_capture_stop(capture);
        vl_hardware_capture_destroy(capture);
    }
    SimDevices::instance().reset();
    vl_capture_ring_destroy(ring);
    VLDSPDestroy(pipeline);
    vl_output_destroy(ctx);
}
BENCHMARK(BM_EnginePathLatency)
    ->ArgNames({"rate", "denoiser", "safety"})
    ->Args({44'100, 0, 0})
    ->Args({48'000, 0, 0})
    ->Args({44'100, 1, 0})
    ->Args({48'000, 1, 0})
    // What a safety offset on the input costs end to end (frames at 44.1 kHz).
    ->Args({44'100, 0, 256})
    ->Args({44'100, 0, 512})
    ->Args({44'100, 0, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
