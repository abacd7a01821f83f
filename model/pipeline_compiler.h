#pragma once
// Judges one pipeline of the library against the runtime's rules and compiles an
// acceptable one into the helper's runtime configuration.
//
//   std::vector<vl::PipelineValidationIssue> issues = vl::PipelineCompiler::validate(doc, library);
//   // empty: acceptable; otherwise at most 32 issues in a fixed order
//   vl::PipelineConfiguration config =
//       vl::PipelineCompiler::runtimeConfiguration(doc, library, current);  // throws PipelineEditError
//
// Both are pure functions of their arguments. The cycle search keeps its own
// stack, so no document can exhaust the thread's stack.
#include <cstddef>
#include <string>
#include <vector>

#include "model/pipeline_configuration.h"
#include "model/pipeline_document.h"
#include "model/pipeline_library.h"

namespace vl {

struct PipelineValidationIssue {
    std::string message;

    bool operator==(const PipelineValidationIssue&) const = default;
};

struct PipelineCompiler {
    static constexpr std::size_t kMaximumIssues = 32;

    // Every problem of `document`, in check order, at most 32. Input references are
    // resolved against `library.inputs`. Never fails.
    static std::vector<PipelineValidationIssue> validate(const PipelineDocument& document,
                                                         const PipelineLibrary& library);

    // The runtime configuration of `document`: every field of the result is set from
    // the document and library, so nothing of `preserving` survives. Throws
    // PipelineEditError: duplicate output ids in the library, the validation
    // issues joined by line feeds, more than one input, connections that are not
    // the ordered path, or an input without a physical microphone.
    static PipelineConfiguration runtimeConfiguration(const PipelineDocument& document,
                                                      const PipelineLibrary& library,
                                                      const PipelineConfiguration& preserving);
};

}  // namespace vl
