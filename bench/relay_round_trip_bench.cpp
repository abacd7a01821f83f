// Live control through the helper executable on a running session (simulated 48 kHz
// stereo input, the simulated driver process, high pass, gain and denoiser): the
// `parameter` round trip from the request written to its "accepted" read (goal: median
// under 30 ms, set by the 10 ms poll and the worker's period), and the `noiseStatus`
// round trip, which bounds the main thread's blocking read (goal: median under 15 ms,
// bound 250 ms).
//
// Counters (ms): median and p99 of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "helper/app_session.h"
#include "model/pipeline_configuration.h"
#include "native/dsp.h"
#include "platform/sha256.h"
#include "protocol/helper_live_control.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/wire_json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vl::HelperOperation;

constexpr const char* kGainNode = "00000000-0000-4000-8000-000000000401";
constexpr const char* kDenoiseNode = "00000000-0000-4000-8000-000000000402";

vl::HelperIdentity benchIdentity() {
    vl::HelperIdentity id;
    id.outputID = *vl::platform::Uuid::parse("5B1D0C2E-7A4F-4E3B-9C1D-2E3F4A5B6C7D");
    id.sourceUID = "bench-relay-input";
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
    vl::FilterNode hp, gain, denoise;
    hp.typeID = kVLDSPKindHighPass;
    gain.typeID = kVLDSPKindGain;
    gain.id = *vl::platform::Uuid::parse(kGainNode);
    denoise.typeID = kVLDSPKindDenoise;
    denoise.id = *vl::platform::Uuid::parse(kDenoiseNode);
    c.filterNodes = std::vector<vl::FilterNode>{hp, gain, denoise};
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

// Reads until the "accepted" (or any refusal) for request r; false on anything else.
bool awaitAccepted(vl::helper::AppSession& app, std::uint64_t r, std::uint64_t& epoch) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && !app.ended()) {
        auto e = app.next(50ms);
        if (!e) continue;
        if (e->operation == HelperOperation::driverEpoch && e->driverEpoch) epoch = *e->driverEpoch;
        if (e->operation == HelperOperation::fault) return false;
        if (e->operation != HelperOperation::controlResult || e->requestID != r) continue;
        const auto phase = vl::decodeRecord<vl::HelperControlReplyBody>(*e->body).phase;
        if (phase == vl::HelperControlPhase::accepted) return true;
        if (phase != vl::HelperControlPhase::submitted) return false;
    }
    return false;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

vl::Bytes bytes(const std::string& s) { return vl::Bytes(s.begin(), s.end()); }

void BM_LiveControlRoundTrips(benchmark::State& state) {
    constexpr int kRounds = 200;
    std::vector<double> parameter;
    std::vector<double> noise;
    for (auto _ : state) {
        vl::helper::AppSessionOptions o;
        o.inputs = "uid=bench-relay-input,rate=48000,streams=2i";
        o.identity = benchIdentity();
        o.quietOutput = true;
        std::string why;
        auto app = vl::helper::AppSession::spawn(o, &why);
        if (!app) {
            state.SkipWithError(why.c_str());
            return;
        }
        const std::string id = app->script("device bench-relay-input").value_or("");
        if (id.rfind("ok ", 0) != 0) {
            state.SkipWithError("the simulated input is missing");
            return;
        }
        app->identity().sourceObjectID = static_cast<std::uint32_t>(std::stoul(id.substr(3)));
        std::uint64_t epoch = 0;
        app->send(HelperOperation::start, startBody(app->identity()));
        // The driver epoch comes before ready.
        for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && !app->ended();) {
            auto e = app->next(50ms);
            if (!e) continue;
            if (e->operation == HelperOperation::driverEpoch && e->driverEpoch) epoch = *e->driverEpoch;
            if (e->operation == HelperOperation::measurement && e->body) {
                const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*e->body);
                vl::HelperGrantBody g;
                g.nonce = m.nonce;
                g.bytes = m.requiredBytes;
                g.configurationDigest = m.configurationDigest;
                app->send(HelperOperation::grant, vl::encodeRecord(g));
            }
            if (e->operation == HelperOperation::ready) break;
        }
        for (int i = 0; i < kRounds; ++i) {
            const auto sent = Clock::now();
            const auto r = app->send(HelperOperation::parameter,
                                     bytes(std::string(R"({"nodeID":")") + kGainNode + R"(","key":"gainDB","value":)" +
                                           std::to_string(i % 12) + "}"),
                                     epoch);
            if (!awaitAccepted(*app, r, epoch)) {
                state.SkipWithError("a parameter was not accepted");
                return;
            }
            parameter.push_back(millis(Clock::now() - sent));
            const auto asked = Clock::now();
            const auto s = app->send(HelperOperation::noiseStatus,
                                     bytes(std::string(R"({"nodeID":")") + kDenoiseNode + R"("})"), epoch);
            if (!awaitAccepted(*app, s, epoch)) {
                state.SkipWithError("a noise status was not answered");
                return;
            }
            noise.push_back(millis(Clock::now() - asked));
        }
        app->send(HelperOperation::stop);
        Clock::time_point final;
        (void)awaitEvent(*app, HelperOperation::final, final);
        app->send(HelperOperation::finalAck);
        (void)app->wait(5s);
    }
    state.counters["parameter_median_ms"] = percentile(parameter, 0.5);
    state.counters["parameter_p99_ms"] = percentile(parameter, 0.99);
    state.counters["noise_status_median_ms"] = percentile(noise, 0.5);
    state.counters["noise_status_p99_ms"] = percentile(noise, 0.99);
}

BENCHMARK(BM_LiveControlRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
