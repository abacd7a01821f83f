// Encoding the largest telemetry frame (12 stages, 8 channels, spectrum and 300
// peaks), which the helper builds on its main thread ten times a second, and the
// reader's decode and check of it.
#include <benchmark/benchmark.h>

#include "protocol/helper_telemetry.h"
#include "tests/support/telemetry_fixture.h"

namespace {

void BM_EncodeMaximalFrame(benchmark::State& state) {
    const vl::MeterFrame frame = vltest::maximalMeterFrame(8);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = vl::TelemetryCodec::encode(frame);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["limit"] = static_cast<double>(vl::TelemetryCodec::meterPayloadLimit);
}
BENCHMARK(BM_EncodeMaximalFrame)->Unit(benchmark::kMicrosecond);

// Building the wire records from readings, as the meter tick does, then encoding.
void BM_BuildAndEncodeMaximalFrame(benchmark::State& state) {
    for (auto _ : state) {
        auto frame = vltest::maximalMeterFrame(8);
        auto bytes = vl::TelemetryCodec::encode(frame);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_BuildAndEncodeMaximalFrame)->Unit(benchmark::kMicrosecond);

void BM_EncodeProgressTickFrame(benchmark::State& state) {
    const vl::MeterFrame frame = vltest::progressTickFrame(8);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = vl::TelemetryCodec::encode(frame);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeProgressTickFrame)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndValidateMaximalFrame(benchmark::State& state) {
    const vl::Bytes bytes = vl::TelemetryCodec::encode(vltest::maximalMeterFrame(8));
    for (auto _ : state) {
        auto frame = vl::TelemetryCodec::decode<vl::MeterFrame>(bytes);
        bool ok = frame.valid(8);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_DecodeAndValidateMaximalFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
