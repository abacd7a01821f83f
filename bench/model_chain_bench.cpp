// Cost of the model's configuration-time work (never on the audio thread): the
// upstream fingerprint, catalog validation of a full chain, and building a native
// pipeline from a configuration.
#include <benchmark/benchmark.h>

#include <vector>

#include "model/filter_catalog.h"
#include "model/filter_runtime.h"
#include "model/noise_profile_context.h"

namespace {

// Shared by the profiles, the fingerprints and the processor, so the layout fingerprint and the
// two channels agree wherever they are compared.
const vl::MeasuredSourceFormat kFormat{"mic", 48000, 2, {2}, "00000000000000ab"};

vl::LearnedNoiseProfile profile(const std::string& upstream) {
    vl::LearnedNoiseProfile p;
    p.version = 2;
    p.channelCount = 2;
    p.layoutFingerprint = kFormat.layoutFingerprint;
    p.sourceUID = "mic";
    p.upstreamFingerprint = upstream;
    p.powers.assign(257, 0.37f);
    p.measuredInputDBFS = -60;
    p.sampleFrames = 143616;
    p.windowCount = 560;
    return p;
}

// Twelve filters with two denoisers whose profiles match their positions.
std::vector<vl::FilterNode> chain() {
    std::vector<vl::FilterNode> nodes;
    // Counting from zero, type 3 stands at positions 2 and 5, the two indexes given a profile
    // below; reordering this list means changing those indexes too.
    for (std::int32_t type : {1, 2, 3, 7, 8, 3, 9, 6, 5, 4, 10, 1}) nodes.push_back(vl::FilterCatalogAdapter::makeNode(type));
    // Ascending order matters: when the fingerprint for position 5 is taken, node 2 already
    // carries its profile, as it does in the finished chain.
    for (std::size_t i : {2u, 5u}) {
        nodes[i].noiseProfile = profile(vl::NoiseProfileContext::fingerprint("mic", nodes, static_cast<std::int64_t>(i), kFormat));
    }
    return nodes;
}

void BM_Fingerprint(benchmark::State& state) {
    const auto nodes = chain();
    // Position 12 is one past the last node, so the whole chain lies upstream of it.
    for (auto _ : state) benchmark::DoNotOptimize(vl::NoiseProfileContext::fingerprint("mic", nodes, 12, kFormat));
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMicrosecond);

void BM_ValidateChain(benchmark::State& state) {
    const auto nodes = chain();
    // One iteration validates twelve nodes, so the reported time is per chain, not per filter.
    for (auto _ : state)
        for (const auto& n : nodes) vl::FilterCatalogAdapter::validate(n);
}
BENCHMARK(BM_ValidateChain)->Unit(benchmark::kMicrosecond);

void BM_CreateProcessor(benchmark::State& state) {
    vl::PipelineConfiguration config;
    config.inputUID = "mic";
    config.filterNodes = chain();
    // The configuration is built once, outside the timing; dsp goes out of scope on each pass, so
    // its destruction is timed along with its creation.
    for (auto _ : state) {
        auto dsp = vl::FilterRuntimeAdapter::createProcessor(config, 2, kFormat, [](std::uint64_t) {});
        benchmark::DoNotOptimize(dsp.get());
    }
}
BENCHMARK(BM_CreateProcessor)->Unit(benchmark::kMicrosecond);

}  // namespace
