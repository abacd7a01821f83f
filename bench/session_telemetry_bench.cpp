// The main thread's cost of one telemetry tick of a helper session: a real graph on a
// simulated 8-channel 96 kHz input with 12 stages, the watched stage's channels,
// spectrum and peaks, the frame composed, encoded and offered to the endpoint (an app
// thread drains the other end of the socket).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "capture/capture_engine.h"
#include "helper/helper_engine_process.h"
#include "native/dsp.h"
#include "platform/dispatch.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_driver.h"

namespace {

// Each iteration times one meterTick call on a session put together in this process: the engine,
// identity and selected stage are assigned to it directly. Setup runs the event loop twice, first
// until the engine reports ready or failed, then until the selected stage has both a spectrum and
// peaks. The endpoint holds one end of a socket pair while a thread empties the other, and the
// growth of meterSequence counts the frames. Teardown releases the session, then the endpoint,
// ends the thread, stops the engine and removes the device last.
constexpr std::uint32_t kChannels = 8;
constexpr std::size_t kStages = 12;
constexpr const char* kInputUID = "session-bench-input";

vl::Uuid nodeID(std::size_t i) {
    char text[40];
    // The index plus one is zero-padded to the 12 digits of the last UUID group, so index 5 ends
    // in 000000000006. The 36 characters and the terminator fit in the 40 bytes.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zu", i + 1);
    return *vl::Uuid::parse(text);
}

void BM_SessionTelemetryTick(benchmark::State& state) {
    std::string error;
    auto driver = vl::platform::SimDriver::launch({}, &error);
    if (!driver) {
        state.SkipWithError(("no simulated driver: " + error).c_str());
        return;
    }
    vl::platform::SimDeviceConfig device;
    device.uid = kInputUID;
    device.name = "Bench Input";
    device.sampleRate = 96000.0;
    vl::platform::SimStreamConfig stream;
    stream.channels = kChannels;
    device.streams = {stream};
    const auto deviceID = vl::platform::SimDevices::instance().add(device);

    vl::PipelineConfiguration config;
    config.outputID = vl::platform::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e60");
    config.inputUID = kInputUID;
    config.outputName = "Bench Microphone";
    config.matchSource = true;
    std::vector<vl::FilterNode> nodes(kStages);
    for (std::size_t i = 0; i < kStages; ++i) {
        nodes[i].typeID = kVLDSPKindGain;
        nodes[i].id = nodeID(i);
    }
    config.filterNodes = nodes;

    auto engine = std::make_shared<vl::capture::CaptureEngine>([](std::uint64_t bytes) { return bytes; });
    int ready = 0;
    int failed = 0;
    // Both callbacks write to locals by reference, so the engine must not call them once this
    // function has returned.
    engine->ready = [&] { ++ready; };
    engine->failed = [&](const std::string&, bool) { ++failed; };
    engine->start(vl::capture::InputDevice{deviceID, kInputUID, "Bench Input", true}, config);
    // A failure also ends the wait, so a graph that cannot start does not use up the 20 seconds.
    vl::platform::runUntil([&] { return ready > 0 || failed > 0; }, std::chrono::seconds(20));

    int fds[2];
    // The socket pair is made only if the engine is ready, so the early return has no descriptors
    // to close.
    if (ready == 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("the graph did not become ready");
        engine->stop(true);
        return;
    }
    std::atomic<bool> draining{true};
    std::thread app([&] {
        std::uint8_t buffer[65536];
        while (draining.load()) {
            if (::recv(fds[1], buffer, sizeof buffer, 0) <= 0) break;
        }
    });
    auto endpoint = vl::helper::HelperEndpoint::create(fds[0], [](std::int32_t) {});
    auto session = vl::helper::HelperEngineProcess::create(endpoint);
    {
        std::lock_guard<std::mutex> guard(session->conditionLock);
        vl::HelperIdentity id;
        id.outputID = *config.outputID;
        id.sourceUID = kInputUID;
        id.sourceObjectID = deviceID;
        id.generation = 1;
        id.configRevision = 1;
        id.helperEpoch = *vl::Uuid::parse("1C9E4A7B-3F2D-4B8E-A6C5-7E9F0D1B2A3C");
        session->identity = id;
        session->startRequest = 1;
    }
    session->engine = engine;
    session->deliveryReady = true;
    session->supportsStageMeters = true;
    session->monitoringVisible = true;
    vl::HelperSelectionBody selection;
    // The sixth of the twelve stages. The engine is given the same id below, so the session's
    // acknowledged selection and the engine's measured stage agree.
    selection.nodeID = nodeID(5);
    selection.selectionEpoch = 3;
    session->acknowledgedSelection = selection;
    engine->setSignalSelection(nodeID(5));
    engine->setSignalMonitoringVisible(true);
    // Waiting here lets the first timed tick already find a spectrum and peaks to put in its
    // frame.
    vl::platform::runUntil(
        [&] { return engine->timedStageSpectrum(nodeID(5)).hostTicks.has_value() && engine->stagePeaks(nodeID(5)); },
        std::chrono::seconds(20));

    std::uint64_t frames = 0;
    for (auto _ : state) {
        // A tick that leaves the sequence unchanged adds nothing to the count.
        const std::uint64_t before = session->meterSequence;
        session->meterTick();
        frames += session->meterSequence - before;
        state.PauseTiming();
        // Let the endpoint write the frame out before the next tick offers another.
        for (;;) {
            // The output is fully written once the offset reaches its size. A closed endpoint must
            // also end the loop, since its offset might never get there.
            const auto snap = endpoint->snapshot();
            if (snap.closed || snap.outputBytes == snap.offset) break;
            std::this_thread::yield();
        }
        state.ResumeTiming();
    }
    state.counters["accepted"] = static_cast<double>(frames);
    // Without a single frame the timings would only describe ticks that delivered nothing, so they
    // are reported as an error.
    if (frames == 0) state.SkipWithError("no frame was accepted");

    // The thread reads this flag only between receives. One already blocked in recv is woken by
    // the shutdown below, which is why that comes before the join.
    draining = false;
    session.reset();
    endpoint.reset();
    ::shutdown(fds[1], SHUT_RDWR);
    app.join();
    ::close(fds[0]);
    ::close(fds[1]);
    engine->stop(true);
    engine.reset();
    // Runs what is still pending on the event loop while the device is registered.
    vl::platform::runPending();
    vl::platform::SimDevices::instance().remove(deviceID);
}
BENCHMARK(BM_SessionTelemetryTick)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
