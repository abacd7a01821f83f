// Whole sessions through the helper executable on a simulated 48 kHz stereo input and
// the simulated driver process: the time from `start` to `ready` (the app answering
// the measurement at once) and from `stop` to `final` (the stop watchdog allows 2 s;
// the goal is under 500 ms). Each iteration spawns one helper.
//
// Counters (ms): median and max of each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "native/dsp.h"
#include "session_bench_support.h"

namespace {

using namespace std::chrono_literals;
using vl::HelperOperation;
using namespace vl::bench;

void BM_SessionStartToReadyAndStopToFinal(benchmark::State& state) {
    std::vector<double> toReady;
    std::vector<double> toFinal;
    for (auto _ : state) {
        std::string why;
        auto app = spawnBenchSession("bench-session-input", "rate=48000,streams=2i", &why);
        if (!app) {
            state.SkipWithError(why.c_str());
            return;
        }
        vl::FilterNode hp, ceiling;
        hp.typeID = kVLDSPKindHighPass;
        ceiling.typeID = kVLDSPKindPeakCeiling;
        const auto started = BenchClock::now();
        app->send(HelperOperation::start, benchStartBody(app->identity(), {hp, ceiling}));
        BenchEvents events(*app);
        BenchClock::time_point ready;
        std::string seen = "no ready: ";
        if (!events.await(HelperOperation::ready, &ready, &seen)) {
            state.SkipWithError(seen.c_str());
            return;
        }
        toReady.push_back(millis(ready - started));
        const auto stopped = BenchClock::now();
        app->send(HelperOperation::stop);
        BenchClock::time_point final;
        if (!events.await(HelperOperation::final, &final)) {
            state.SkipWithError("no final");
            return;
        }
        toFinal.push_back(millis(final - stopped));
        app->send(HelperOperation::finalAck);
        (void)app->wait(5s);
    }
    state.counters["start_to_ready_median_ms"] = percentile(toReady, 0.5);
    state.counters["start_to_ready_max_ms"] = maximum(toReady);
    state.counters["stop_to_final_median_ms"] = percentile(toFinal, 0.5);
    state.counters["stop_to_final_max_ms"] = maximum(toFinal);
}

BENCHMARK(BM_SessionStartToReadyAndStopToFinal)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
