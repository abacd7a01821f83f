// Cost of the library editor on a library at the 2 MiB stored limit: 32 pipelines
// of 12 denoise filters, each with a learned noise profile. Goals: a validated
// commit under 150 ms, one tracked change under 50 ms; the tracked duplicate of
// the largest pipeline is reported.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "library/pipeline_library_controller.h"
#include "model/filter_catalog.h"

namespace {

using vl::PipelineLibrary;
using vl::PipelineLibraryController;

vl::LearnedNoiseProfile profile(std::size_t seed, std::size_t uidBytes) {
    vl::LearnedNoiseProfile p;
    p.sourceUID.assign(uidBytes, 'u');
    p.upstreamFingerprint.assign(64, 'a');
    p.powers.resize(vl::LearnedNoiseProfile::kPowerCount);
    // Values with many digits, as learned powers have.
    for (std::size_t i = 0; i < p.powers.size(); ++i)
        p.powers[i] = 1.0e-5f * static_cast<float>(1 + (seed * 7919 + i * 104729) % 99991) / 9.9991f;
    p.measuredInputDBFS = -60;
    p.sampleFrames = 143616;
    p.windowCount = 560;
    return p;
}

PipelineLibrary library(std::size_t pipelines, std::size_t uidBytes) {
    PipelineLibrary lib;
    for (std::size_t n = 0; n < pipelines; ++n) {
        vl::ConfiguredInput input{vl::Uuid::random(), "usb-" + std::to_string(n), "Input " + std::to_string(n)};
        vl::PipelineDocument p;
        p.id = vl::Uuid::random();
        p.name = "Pipeline " + std::to_string(n);
        p.inputIDs = {input.id};
        for (std::size_t f = 0; f < PipelineLibrary::maxFilters; ++f) {
            vl::FilterNode node = vl::FilterCatalogAdapter::makeNode(vl::FilterCatalogAdapter::kDenoiseTypeID);
            node.noiseProfile = profile(n * 100 + f, uidBytes);
            p.filters.push_back(node);
        }
        p.output = vl::PipelineOutput{.id = vl::Uuid::random(), .name = "Mic " + std::to_string(n), .matchSource = true};
        p.enabledIntent = true;
        p.connectOrderedPath();
        lib.inputs.push_back(input);
        lib.pipelines.push_back(p);
    }
    lib.selectedPipelineID = lib.pipelines.front().id;
    return lib;
}

// The full library, its profile UIDs sized to bring it just under 2 MiB. Valid
// profiles (UIDs of at most 1,024 bytes) only reach about 1.8 MB, so the UIDs are
// longer than a learned profile's; neither the stored format nor the validator
// looks at them.
PipelineLibrary fullLibrary(std::size_t pipelines = PipelineLibrary::maxPipelines) {
    const std::size_t one = library(pipelines, 1).encoded().size();
    const std::size_t two = library(pipelines, 2).encoded().size();
    const std::size_t perByte = two - one;
    const std::size_t room = PipelineLibrary::kMaximumEncodedBytes - one - 64;
    return library(pipelines, 1 + room / perByte);
}

void BM_CommitValidatedLibrary(benchmark::State& state) {
    const PipelineLibrary lib = fullLibrary();
    PipelineLibraryController controller(lib);
    const PipelineLibrary current = controller.library();
    for (auto _ : state) {
        try {
            controller.commitValidatedLibrary(lib, current);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(lib.encoded().size());
}
BENCHMARK(BM_CommitValidatedLibrary)->Unit(benchmark::kMillisecond);

void BM_TrackedChange(benchmark::State& state) {
    PipelineLibraryController controller(fullLibrary());
    controller.enableHelperRevisionTracking();
    const vl::Uuid node = controller.selected()->filters.front().id;
    double x = 0;
    for (auto _ : state) controller.setPosition(node, x = x == 0 ? 1 : 0, 0);
}
BENCHMARK(BM_TrackedChange)->Unit(benchmark::kMillisecond);

void BM_DuplicateTracked(benchmark::State& state) {
    // 31 pipelines at full size, so that one more fits.
    PipelineLibraryController controller(fullLibrary(PipelineLibrary::maxPipelines - 1));
    controller.enableHelperRevisionTracking();
    for (auto _ : state) {
        controller.duplicate();
        state.PauseTiming();
        controller.removePipeline();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DuplicateTracked)->Unit(benchmark::kMillisecond);

}  // namespace
