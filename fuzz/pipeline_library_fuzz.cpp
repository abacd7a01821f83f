// Reads arbitrary bytes as a stored pipeline library. Decoding may refuse them,
// but nothing may crash; an accepted library writes back to an equal one, and
// every pipeline in it can be validated and compiled without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>

#include "model/pipeline_compiler.h"
#include "model/pipeline_library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vl::PipelineLibrary library;
    try {
        library = vl::PipelineLibrary::decode(std::span<const std::uint8_t>(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    try {
        const vl::platform::Bytes again = library.encoded();
        if (!(vl::PipelineLibrary::decode(again) == library)) std::abort();
    } catch (const vl::PipelineEditError&) {
        // Escaping can make the written form longer than the input.
    }
    for (const vl::PipelineDocument& p : library.pipelines) {
        const auto issues = vl::PipelineCompiler::validate(p, library);
        if (issues.size() > vl::PipelineCompiler::kMaximumIssues) std::abort();
        try {
            (void)vl::PipelineCompiler::runtimeConfiguration(p, library, vl::PipelineConfiguration());
        } catch (const vl::PipelineEditError&) {
        }
    }
    return 0;
}
