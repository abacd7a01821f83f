// Ticketed control on a started graph (simulated stereo input, the simulated driver
// process, a chain of gain, denoiser, high pass and denoiser): the time from a
// parameter submit to the poll that reports it accepted, polling as fast as the main
// thread can (the session polls every 10 ms; this measures the engine's share).
//
// Counters (ms): median, p99, max of submit-to-accepted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "model/filter_catalog.h"
#include "native/dsp.h"
#include "platform/dispatch.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_driver.h"
#include "platform/thread_policy.h"

namespace {

using namespace vl::platform;
using Result = vl::capture::HelperControlResult;

// Only one request is in flight at a time: each is submitted and polled to its result before the
// next. The samples are kept apart from the library's own timing so that percentiles can be taken
// from them.
void BM_SubmitToAcceptedPoll(benchmark::State& state) {
    TestThreadPolicy policy;
    std::string error;
    auto driver = SimDriver::launch({}, &error);
    if (!driver) {
        state.SkipWithError(error.c_str());
        return;
    }
    SimDeviceConfig device;
    device.uid = "bench-control-input";
    device.name = "Bench Input";
    SimStreamConfig stream;
    stream.channels = 2;
    device.streams = {stream};
    // The device is registered before the engine starts, since start() takes its ID, and is
    // removed only after the engine's scope has ended.
    const AudioObjectID dev = SimDevices::instance().add(device);

    vl::PipelineConfiguration config;
    config.outputID = Uuid::parse("0b0e0c0d-0000-4000-8000-000000000120");
    config.inputUID = device.uid;
    config.outputName = "Bench Microphone";
    // The list is kept beside the configuration because the loop addresses the gain node by
    // nodes[0].id; gain must stay first.
    std::vector<vl::FilterNode> nodes;
    for (std::int32_t kind : {kVLDSPKindGain, kVLDSPKindDenoise, kVLDSPKindHighPass, kVLDSPKindDenoise}) {
        nodes.push_back(vl::FilterCatalogAdapter::makeNode(kind));
    }
    config.filterNodes = nodes;

    std::vector<double> ms;
    {
        vl::capture::CaptureEngine engine([](std::uint64_t bytes) { return bytes; });
        bool ready = false;
        bool failed = false;
        engine.ready = [&] { ready = true; };
        engine.failed = [&](const std::string&, bool) { failed = true; };
        engine.start(vl::capture::InputDevice{dev, device.uid, device.name, true}, config);
        // The wait ends at whichever callback comes first, or after 20 seconds. Short-circuiting
        // means helper control is enabled only on a graph that is ready and has not failed.
        if (!runUntil([&] { return ready || failed; }, std::chrono::seconds(20)) || failed ||
            !engine.enableHelperControl()) {
            state.SkipWithError("the graph did not become ready");
        } else {
            std::uint64_t request = 0;
            for (auto _ : state) {
                ++request;
                // Request 1 sends 0 dB, request 2 sends -6 dB and so on, so each submit changes
                // the value set by the one before.
                const double gain = (request % 2 == 0) ? -6.0 : 0.0;
                const auto t0 = std::chrono::steady_clock::now();
                Result r = engine.helperSubmitParameter(request, nodes[0].id, "gainDB", gain);
                std::optional<Result> polled;
                // Polls without a pause, so no sleep interval is added to the figure. If the
                // submit itself is turned down, the loop is skipped, polled stays empty and the
                // check below ends the run.
                while (r.kind == Result::Kind::submitted && !(polled = engine.helperPollControl())) {
                }
                const auto t1 = std::chrono::steady_clock::now();
                // The comparison includes the request number, so a result that belongs to another
                // request also counts as a failure.
                if (!polled || *polled != Result::accepted(request)) {
                    state.SkipWithError("a control was not accepted");
                    break;
                }
                ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        }
        // Reached on the failed start as well, so the engine is stopped before it is destroyed.
        engine.stop(true);
    }
    SimDevices::instance().remove(dev);
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        // With the full 1,000 samples the median is index 500 and the 99th percentile index 990,
        // which leaves nine larger or equal samples above it.
        state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        state.counters["max_ms"] = ms.back();
    }
}
// The fixed count keeps the percentiles comparable between runs, as the library would otherwise
// choose the number of samples.
BENCHMARK(BM_SubmitToAcceptedPoll)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
