// Live control through the helper executable on a running session (simulated 48 kHz
// stereo input, the simulated driver process, high pass, gain and denoiser): the
// `parameter` round trip from the request written to its "accepted" read (goal: median
// under 30 ms, set by the 10 ms poll and the worker's period), and the `noiseStatus`
// round trip, which bounds the main thread's blocking read (goal: median under 15 ms,
// bound 250 ms).
//
// Counters (ms): median and p99 of each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "native/dsp.h"
#include "protocol/helper_live_control.h"
#include "session_bench_support.h"

namespace {

using namespace std::chrono_literals;
using vl::HelperOperation;
using namespace vl::bench;

constexpr const char* kGainNode = "00000000-0000-4000-8000-000000000401";
constexpr const char* kDenoiseNode = "00000000-0000-4000-8000-000000000402";

std::vector<vl::FilterNode> relayChain() {
    vl::FilterNode hp, gain, denoise;
    hp.typeID = kVLDSPKindHighPass;
    gain.typeID = kVLDSPKindGain;
    gain.id = *vl::platform::Uuid::parse(kGainNode);
    denoise.typeID = kVLDSPKindDenoise;
    denoise.id = *vl::platform::Uuid::parse(kDenoiseNode);
    return {hp, gain, denoise};
}

// Reads until the "accepted" (or any refusal) for request r; false on anything else.
bool awaitAccepted(vl::helper::AppSession& app, BenchEvents& events, std::uint64_t r) {
    const auto deadline = BenchClock::now() + 5s;
    while (BenchClock::now() < deadline && !app.ended()) {
        auto e = events.next();
        if (!e) continue;
        if (e->operation == HelperOperation::fault) return false;
        if (e->operation != HelperOperation::controlResult || e->requestID != r) continue;
        const auto phase = vl::decodeRecord<vl::HelperControlReplyBody>(*e->body).phase;
        if (phase == vl::HelperControlPhase::accepted) return true;
        if (phase != vl::HelperControlPhase::submitted) return false;
    }
    return false;
}

vl::Bytes bytes(const std::string& s) { return vl::Bytes(s.begin(), s.end()); }

void BM_LiveControlRoundTrips(benchmark::State& state) {
    constexpr int kRounds = 200;
    std::vector<double> parameter;
    std::vector<double> noise;
    for (auto _ : state) {
        std::string why;
        auto app = spawnBenchSession("bench-relay-input", "rate=48000,streams=2i", &why);
        if (!app) {
            state.SkipWithError(why.c_str());
            return;
        }
        app->send(HelperOperation::start, benchStartBody(app->identity(), relayChain()));
        BenchEvents events(*app);
        BenchClock::time_point ready;
        std::string seen = "no ready: ";
        if (!events.await(HelperOperation::ready, &ready, &seen)) {
            state.SkipWithError(seen.c_str());
            return;
        }
        for (int i = 0; i < kRounds; ++i) {
            const auto sent = BenchClock::now();
            const auto r = app->send(HelperOperation::parameter,
                                     bytes(std::string(R"({"nodeID":")") + kGainNode + R"(","key":"gainDB","value":)" +
                                           std::to_string(i % 12) + "}"),
                                     events.epoch());
            if (!awaitAccepted(*app, events, r)) {
                state.SkipWithError("a parameter was not accepted");
                return;
            }
            parameter.push_back(millis(BenchClock::now() - sent));
            const auto asked = BenchClock::now();
            const auto s = app->send(HelperOperation::noiseStatus,
                                     bytes(std::string(R"({"nodeID":")") + kDenoiseNode + R"("})"), events.epoch());
            if (!awaitAccepted(*app, events, s)) {
                state.SkipWithError("a noise status was not answered");
                return;
            }
            noise.push_back(millis(BenchClock::now() - asked));
        }
        app->send(HelperOperation::stop);
        BenchClock::time_point final;
        (void)events.await(HelperOperation::final, &final);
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
