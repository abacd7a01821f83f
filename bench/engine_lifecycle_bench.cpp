// The capture engine's life cycle on simulated devices with the simulated driver
// process: start to ready (stereo 48 kHz, 512-frame buffers), a clean stop of a
// running stereo graph, and one heartbeat tick of a running graph.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "capture/capture_engine.h"
#include "native/dsp.h"
#include "platform/dispatch.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_driver.h"

namespace vl::capture {
// The heartbeat is private; the benchmark reaches it as the tests do.
struct CaptureEngineLifecycleTestAccess {
    static void heartbeat(CaptureEngine& e) { e.heartbeat(); }
};
}  // namespace vl::capture

namespace {

struct Rig {
    std::unique_ptr<vl::platform::SimDriver> driver = vl::platform::SimDriver::launch();
    vl::platform::AudioObjectID device = 0;
    vl::PipelineConfiguration config;

    Rig() {
        vl::platform::SimDeviceConfig c;
        c.uid = "bench-lifecycle-input";
        c.sampleRate = 48000;
        c.bufferFrames = 512;
        device = vl::platform::SimDevices::instance().add(c);
        config.outputID = vl::platform::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f");
        config.inputUID = c.uid;
        vl::FilterNode hp, gain, ceiling;
        hp.typeID = kVLDSPKindHighPass;
        gain.typeID = kVLDSPKindGain;
        ceiling.typeID = kVLDSPKindPeakCeiling;
        config.filterNodes = std::vector<vl::FilterNode>{hp, gain, ceiling};
    }
    ~Rig() { vl::platform::SimDevices::instance().remove(device); }

    vl::capture::InputDevice input() const { return {device, "bench-lifecycle-input", "Bench Input", true}; }

    // Starts and waits for ready; false when it did not come.
    bool startToReady(vl::capture::CaptureEngine& engine) {
        bool ready = false;
        engine.ready = [&] { ready = true; };
        engine.start(input(), config);
        return vl::platform::runUntil([&] { return ready; }, std::chrono::seconds(10));
    }
};

void BM_StartToReady(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        vl::capture::CaptureEngine engine([](std::uint64_t b) { return b; });
        const bool ready = rig.startToReady(engine);
        state.PauseTiming();
        engine.stop(true);
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("no ready");
            break;
        }
    }
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CleanStop(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        state.PauseTiming();
        vl::capture::CaptureEngine engine([](std::uint64_t b) { return b; });
        if (!rig.startToReady(engine)) {
            engine.stop(true);
            state.SkipWithError("no ready");
            break;
        }
        state.ResumeTiming();
        engine.stop(true);
    }
}
BENCHMARK(BM_CleanStop)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HeartbeatTick(benchmark::State& state) {
    Rig rig;
    vl::capture::CaptureEngine engine([](std::uint64_t b) { return b; });
    if (!rig.startToReady(engine)) state.SkipWithError("no ready");
    for (auto _ : state) vl::capture::CaptureEngineLifecycleTestAccess::heartbeat(engine);
    engine.stop(true);
}
BENCHMARK(BM_HeartbeatTick)->Unit(benchmark::kMicrosecond);

}  // namespace
