// Whole sessions through the helper executable on a simulated 48 kHz stereo input and
// the simulated driver process: the time from `start` to `ready` (the app answering
// the measurement at once) and from `stop` to `final` (the stop watchdog allows 2 s;
// the goal is under 500 ms). Each iteration spawns one helper.
//
// Counters (ms): median and max of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "helper/app_session.h"
#include "model/pipeline_configuration.h"
#include "native/dsp.h"
#include "platform/sha256.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/wire_json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vl::HelperOperation;

vl::HelperIdentity benchIdentity() {
    vl::HelperIdentity id;
    id.outputID = *vl::platform::Uuid::parse("5B1D0C2E-7A4F-4E3B-9C1D-2E3F4A5B6C7D");
    id.sourceUID = "bench-session-input";
    id.generation = 1;
    id.configRevision = 1;
    id.helperEpoch = *vl::platform::Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D");
    return id;
}

vl::Bytes startBody(const vl::HelperIdentity& id) {
    vl::PipelineConfiguration c;
    c.outputID = id.outputID;
    c.inputUID = id.sourceUID;
    c.outputName = "Bench Microphone";
    vl::FilterNode hp, ceiling;
    hp.typeID = kVLDSPKindHighPass;
    ceiling.typeID = kVLDSPKindPeakCeiling;
    c.filterNodes = std::vector<vl::FilterNode>{hp, ceiling};
    vl::HelperStartBody body;
    body.configuration = *vl::encodeRecord(c);
    const auto digest = vl::platform::sha256(body.configuration);
    body.configurationDigest.assign(digest.begin(), digest.end());
    return *vl::encodeRecord(body);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads events until one of `op` arrives, answering a measurement with its grant.
bool awaitEvent(vl::helper::AppSession& app, HelperOperation op, Clock::time_point& at, std::string* seen = nullptr) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !app.ended()) {
        auto e = app.next(50ms);
        if (!e) continue;
        if (seen) *seen += std::string(vl::helperOperationRawValue(e->operation)) + " ";
        if (e->operation == HelperOperation::fault) {
            if (seen && e->body) *seen += std::string(e->body->begin(), e->body->end());
            return false;
        }
        if (e->operation == HelperOperation::measurement && e->body) {
            const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*e->body);
            vl::HelperGrantBody g;
            g.nonce = m.nonce;
            g.bytes = m.requiredBytes;
            g.configurationDigest = m.configurationDigest;
            app.send(HelperOperation::grant, vl::encodeRecord(g));
        }
        if (e->operation == op) {
            at = Clock::now();
            return true;
        }
    }
    return false;
}

void BM_SessionStartToReadyAndStopToFinal(benchmark::State& state) {
    std::vector<double> toReady;
    std::vector<double> toFinal;
    for (auto _ : state) {
        vl::helper::AppSessionOptions o;
        o.inputs = "uid=bench-session-input,rate=48000,streams=2i";
        o.identity = benchIdentity();
        o.quietOutput = true;
        std::string why;
        auto app = vl::helper::AppSession::spawn(o, &why);
        if (!app) {
            state.SkipWithError(why.c_str());
            return;
        }
        const std::string id = app->script("device bench-session-input").value_or("");
        if (id.rfind("ok ", 0) != 0) {
            state.SkipWithError("the simulated input is missing");
            return;
        }
        app->identity().sourceObjectID = static_cast<std::uint32_t>(std::stoul(id.substr(3)));
        const auto started = Clock::now();
        app->send(HelperOperation::start, startBody(app->identity()));
        Clock::time_point ready;
        std::string seen = "no ready: ";
        if (!awaitEvent(*app, HelperOperation::ready, ready, &seen)) {
            state.SkipWithError(seen.c_str());
            return;
        }
        toReady.push_back(millis(ready - started));
        const auto stopped = Clock::now();
        app->send(HelperOperation::stop);
        Clock::time_point final;
        if (!awaitEvent(*app, HelperOperation::final, final)) {
            state.SkipWithError("no final");
            return;
        }
        toFinal.push_back(millis(final - stopped));
        app->send(HelperOperation::finalAck);
        (void)app->wait(5s);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto maximum = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    state.counters["start_to_ready_median_ms"] = median(toReady);
    state.counters["start_to_ready_max_ms"] = maximum(toReady);
    state.counters["stop_to_final_median_ms"] = median(toFinal);
    state.counters["stop_to_final_max_ms"] = maximum(toFinal);
}

BENCHMARK(BM_SessionStartToReadyAndStopToFinal)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
