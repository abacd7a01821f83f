#pragma once
// Libraries with fixed identities for the editor's tests, and a runner for
// tables of editing calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "library/pipeline_library_controller.h"
#include "model/filter_catalog.h"

namespace vl::testing {

inline Uuid numbered(unsigned group, std::size_t n) {
    char text[64];
    std::snprintf(text, sizeof text, "%08X-0000-0000-0000-%012zu", group, n);
    return *Uuid::parse(text);
}

// Identity groups.
constexpr unsigned kInput = 0x1A, kPipeline = 0xD0C, kOutput = 0x0C7, kFilter = 0xF11, kPreset = 0x9E,
                   kConnection = 0xC0;

inline Uuid inputID(std::size_t n) { return numbered(kInput, n); }
inline Uuid pipelineID(std::size_t n) { return numbered(kPipeline, n); }
inline Uuid filterID(std::size_t pipeline, std::size_t n) { return numbered(kFilter, pipeline * 100 + n); }

inline ConfiguredInput input(std::size_t n) {
    return ConfiguredInput{inputID(n), "uid-" + std::to_string(n), "Input " + std::to_string(n)};
}

// Pipeline n listing `inputs`, with `filters` gain filters (type 1), enabled.
inline PipelineDocument pipeline(std::size_t n, std::vector<Uuid> inputs, std::size_t filters = 0) {
    PipelineDocument d;
    d.id = pipelineID(n);
    d.name = "Pipeline " + std::to_string(n);
    d.inputIDs = std::move(inputs);
    for (std::size_t i = 0; i < filters; ++i) {
        FilterNode gain = FilterCatalogAdapter::makeNode(1);
        gain.id = filterID(n, i);
        d.filters.push_back(gain);
    }
    d.output = PipelineOutput{.id = numbered(kOutput, n), .name = "Mic " + std::to_string(n), .matchSource = true};
    d.enabledIntent = true;
    d.connectOrderedPath();
    for (std::size_t i = 0; i < d.connections.size(); ++i) d.connections[i].id = numbered(kConnection, n * 100 + i);
    return d;
}

// Two inputs, two pipelines (0 lists input 0 and has three filters, 1 lists
// input 1), pipeline 0 selected, one gain preset.
inline PipelineLibrary twoPipelines() {
    PipelineLibrary lib;
    lib.inputs = {input(0), input(1)};
    lib.pipelines = {pipeline(0, {inputID(0)}, 3), pipeline(1, {inputID(1)})};
    lib.selectedPipelineID = pipelineID(0);
    lib.presets = {FilterPreset{numbered(kPreset, 0), "Loud", 1, {{"gainDB", 6}}}};
    return lib;
}

inline PipelineLibrary emptyLibrary() {
    PipelineLibrary lib = twoPipelines();
    lib.pipelines.clear();
    return lib;
}

inline PipelineLibrary danglingSelection() {
    PipelineLibrary lib = twoPipelines();
    lib.selectedPipelineID = numbered(0xDEAD, 0);
    return lib;
}

// The message of the PipelineEditError that `call` throws, or "" when it returns.
inline std::string failureOf(const std::function<void()>& call) {
    try {
        call();
        return "";
    } catch (const PipelineEditError& e) {
        return e.message;
    }
}

struct EditCase {
    using Check = std::function<void(const PipelineLibrary& before, const PipelineLibrary& after)>;
    EditCase(std::string name, std::function<PipelineLibrary()> start,
             std::function<void(PipelineLibraryController&)> call, std::string failure, std::uint64_t changes = 0,
             Check check = nullptr)
        : name(std::move(name)), start(std::move(start)), call(std::move(call)), failure(std::move(failure)),
          changes(changes), check(std::move(check)) {}

    std::string name;
    std::function<PipelineLibrary()> start;
    std::function<void(PipelineLibraryController&)> call;
    std::string failure;        // empty: the call succeeds
    std::uint64_t changes = 0;  // hook runs of a successful call
    Check check;
};

// Runs each case on a tracking controller. A failing call must leave the
// library, the revision fields and the change count as they were.
inline void runEditCases(const std::vector<EditCase>& cases) {
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineLibraryController controller(c.start());
        controller.enableHelperRevisionTracking();
        const PipelineLibrary before = controller.library();
        const auto revisions = controller.helperRevisions();
        const std::uint64_t clock = controller.helperRevisionClock();
        const std::uint64_t changes = controller.changeCount();

        EXPECT_EQ(failureOf([&] { c.call(controller); }), c.failure);
        if (!c.failure.empty()) {
            EXPECT_EQ(controller.library(), before);
            EXPECT_EQ(controller.helperRevisions(), revisions);
            EXPECT_EQ(controller.helperRevisionClock(), clock);
            EXPECT_FALSE(controller.helperTrackingExhausted());
            EXPECT_EQ(controller.changeCount(), changes);
            continue;
        }
        EXPECT_EQ(controller.changeCount() - changes, c.changes);
        if (c.check) c.check(before, controller.library());
    }
}

}  // namespace vl::testing
