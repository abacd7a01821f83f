/*
 * Table-driven tests for the filter, canvas position, output volume and preset edits of
 * PipelineLibraryController. A row holds a name, a function that builds the starting library, one
 * controller call, the expected failure message ("" for success), the expected number of change
 * hook runs and a check on the library before and after. runEditCases gives each row a fresh
 * controller, so rows share no state and their order does not matter. Rows that expect a message
 * leave out the count and the check, because the runner then requires library, revisions and
 * change count to be as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "library/pipeline_library_controller.h"
#include "tests/library/library_fixture.h"

namespace vl {
namespace {

using namespace vl::testing;
using C = PipelineLibraryController;

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares false with every bound, so a range test of the form "below minimum or above
// maximum" would let it through. The rows that use it pin that it is caught.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Goes by index, not by selection, and returns a reference into lib. The library needs at least
// one pipeline, so checks on emptyLibrary compare whole libraries instead.
const PipelineDocument& first(const PipelineLibrary& lib) { return lib.pipelines[0]; }
// Ids in pipeline 0: f(0) to f(2) exist in twoPipelines, f(9) is the delay node of
// withDelayFilter, and f(7) stands for a filter that is not there.
Uuid f(std::size_t n) { return filterID(0, n); }
// Order of the stored filter list. chain() reads the connections instead, so a move has to get
// both right.
std::vector<Uuid> filterOrder(const PipelineLibrary& lib) {
    std::vector<Uuid> out;
    for (const FilterNode& node : first(lib).filters) out.push_back(node.id);
    return out;
}
// The chain of the first pipeline as node ids, input to output.
std::vector<Uuid> chain(const PipelineLibrary& lib) {
    // Connections ending at a port other than "in" or "in0" are skipped, so a node with several
    // inputs is listed once. The order is that of the connection vector; nothing here follows
    // sources to destinations. Three filters give f(0), f(1), f(2), output.
    std::vector<Uuid> out;
    for (const PipelineConnection& c : first(lib).connections)
        if (c.destination.port == "in" || c.destination.port == "in0") out.push_back(c.destination.nodeID);
    return out;
}

// The replacement keeps the id of pipeline 0, so the selection still finds it. Its filters are
// f(0) to f(11), the count at which addFilter refuses another.
PipelineLibrary twelveFilters() {
    PipelineLibrary lib = twoPipelines();
    lib.pipelines[0] = pipeline(0, {inputID(0)}, 12);
    return lib;
}

// Positions are keyed by the id's string form. f(2) has no entry, so a filter without a position
// is present too.
PipelineLibrary withPositions() {
    PipelineLibrary lib = twoPipelines();
    lib.pipelines[0].positions = {{{f(0).string(), CanvasPosition{1, 1}}, {f(1).string(), CanvasPosition{2, 2}}}};
    return lib;
}

// Counts the "Loud" preset already in the library: withPresets(63) adds numbers 1 to 62, all named
// "P". Saving one more "P" on top of them therefore also shows that equal names are accepted.
PipelineLibrary withPresets(std::size_t count) {
    PipelineLibrary lib = twoPipelines();
    for (std::size_t i = lib.presets.size(); i < count; ++i)
        lib.presets.push_back(FilterPreset{numbered(kPreset, i), "P", 1, {}});
    return lib;
}

// Preset numbers for the rows below: 0 is the gain preset with 6 dB, 1 holds a gain of 100 that is
// out of range, 2 has no parameters. f(0) gets a gain of -3 so that a saved preset can be seen to
// carry the filter's own value.
PipelineLibrary withDelayFilter() {
    PipelineLibrary lib = twoPipelines();
    FilterNode delay = FilterCatalogAdapter::makeNode(4);
    delay.id = f(9);
    lib.pipelines[0].filters.push_back(delay);
    lib.pipelines[0].filters[0].parameters["gainDB"] = -3;
    lib.presets.push_back(FilterPreset{numbered(kPreset, 1), "Far off", 1, {{"gainDB", 100}}});
    lib.presets.push_back(FilterPreset{numbered(kPreset, 2), "Empty", 1, {}});
    return lib;
}

// For calls that succeed without effect. The change count beside it tells the two kinds apart: 1
// when an equal library was written back, 0 when the call returned before writing.
const auto unchanged = [](const PipelineLibrary& before, const PipelineLibrary& after) { EXPECT_EQ(after, before); };

// Type 999 appears twice to fix the order of the tests: with 12 filters the limit is reported,
// with three the unknown type.
TEST(LibraryFilterEdits, AddFilter) {
    runEditCases({
        {"appends and reconnects", twoPipelines, [](C& c) { c.addFilter(2); }, "", 1,
         [](auto&, auto& after) {
             // The controller picks the new node's id, so it is read from the end of the list and
             // then used in the expected chain.
             const FilterNode& added = first(after).filters.back();
             EXPECT_EQ(first(after).filters.size(), 4u);
             EXPECT_EQ(added.typeID, 2);
             EXPECT_TRUE(added.enabled);
             EXPECT_EQ(added.parameters, FilterCatalogAdapter::makeNode(2).parameters);
             // The new filter must sit between the old last filter and the output, not merely be
             // in the list.
             EXPECT_EQ(chain(after), (std::vector<Uuid>{f(0), f(1), f(2), added.id, first(after).output.id}));
         }},
        {"12 filters, before the type", twelveFilters, [](C& c) { c.addFilter(999); }, C::kFilterLimitMessage},
        {"unknown type", twoPipelines, [](C& c) { c.addFilter(999); }, "Unknown filter type 999."},
        {"empty library", emptyLibrary, [](C& c) { c.addFilter(1); }, C::kMissingPipelineMessage},
        {"dangling selection", danglingSelection, [](C& c) { c.addFilter(1); }, C::kMissingPipelineMessage},
    });
}

// The value 30 lies above the limit of 24 dB, and NaN gets the same message. Both a selection that
// matches nothing and an empty library report the missing pipeline, not the missing filter.
TEST(LibraryFilterEdits, UpdateParameter) {
    runEditCases({
        {"sets one value, connections kept", twoPipelines, [](C& c) { c.updateParameter(f(1), "gainDB", -6); }, "", 1,
         [](auto& before, auto& after) {
             EXPECT_EQ(first(after).filters[1].parameters.at("gainDB"), -6);
             // A changed value does not alter the order of the filters, so the path must come
             // through as it was.
             EXPECT_EQ(first(after).connections, first(before).connections);
         }},
        {"out of range", twoPipelines, [](C& c) { c.updateParameter(f(1), "gainDB", 30); },
         "Gain must be between -60.0 and 24.0 dB."},
        {"not finite", twoPipelines, [](C& c) { c.updateParameter(f(1), "gainDB", kNaN); },
         "Gain must be between -60.0 and 24.0 dB."},
        {"unknown key", twoPipelines, [](C& c) { c.updateParameter(f(1), "volume", 1); },
         "Gain contains an unknown parameter."},
        {"missing filter", twoPipelines, [](C& c) { c.updateParameter(f(7), "gainDB", 1); },
         C::kMissingFilterMessage},
        {"dangling selection", danglingSelection, [](C& c) { c.updateParameter(f(1), "gainDB", 1); },
         C::kMissingPipelineMessage},
        {"empty library", emptyLibrary, [](C& c) { c.updateParameter(f(1), "gainDB", 1); },
         C::kMissingPipelineMessage},
    });
}

TEST(LibraryFilterEdits, MoveRemoveToggle) {
    // Moves filter n by the signed offset d. A move swaps two places and does not shift those
    // between: -2 on f(2) gives f(2), f(1), f(0), where shifting would give f(2), f(0), f(1). The
    // captures are copies because the returned call outlives n and d.
    const auto move = [](std::size_t n, std::int64_t d) { return [n, d](C& c) { c.moveFilter(f(n), d); }; };
    runEditCases({
        {"+1 on the second of three", twoPipelines, move(1, 1), "", 1,
         [](auto&, auto& after) {
             EXPECT_EQ(filterOrder(after), (std::vector<Uuid>{f(0), f(2), f(1)}));
             EXPECT_EQ(chain(after), (std::vector<Uuid>{f(0), f(2), f(1), first(after).output.id}));
         }},
        {"-2 on the last swaps with the first", twoPipelines, move(2, -2), "", 1,
         [](auto&, auto& after) { EXPECT_EQ(filterOrder(after), (std::vector<Uuid>{f(2), f(1), f(0)})); }},
        // Outside the list: the unchanged copy is still written back once.
        {"+1 on the last", twoPipelines, move(2, 1), "", 1, unchanged},
        {"-1 on the first", twoPipelines, move(0, -1), "", 1, unchanged},
        {"INT64_MAX", twoPipelines, move(0, std::numeric_limits<std::int64_t>::max()), "", 1, unchanged},
        {"INT64_MIN", twoPipelines, move(2, std::numeric_limits<std::int64_t>::min()), "", 1, unchanged},
        {"missing filter", twoPipelines, move(7, 1), "", 1, unchanged},
        {"move, dangling selection", danglingSelection, move(0, 1), "", 0, unchanged},
        {"remove drops its position only", withPositions, [](C& c) { c.removeFilter(f(0)); }, "", 1,
         [](auto&, auto& after) {
             EXPECT_EQ(filterOrder(after), (std::vector<Uuid>{f(1), f(2)}));
             // Compares the whole map, so the entry of f(0) must be gone, that of f(1) kept, and
             // none made up for f(2).
             EXPECT_EQ(*first(after).positions,
                       (std::map<std::string, CanvasPosition>{{f(1).string(), CanvasPosition{2, 2}}}));
             EXPECT_EQ(chain(after), (std::vector<Uuid>{f(1), f(2), first(after).output.id}));
         }},
        {"remove a missing filter still reconnects",
         [] {
             // Takes the last connection off the stored path, so that a path rebuilt by the call
             // can be told from one left alone.
             PipelineLibrary lib = twoPipelines();
             lib.pipelines[0].connections.pop_back();
             return lib;
         },
         [](C& c) { c.removeFilter(f(7)); }, "", 1,
         [](auto&, auto& after) {
             EXPECT_EQ(chain(after), (std::vector<Uuid>{f(0), f(1), f(2), first(after).output.id}));
         }},
        {"remove, empty library", emptyLibrary, [](C& c) { c.removeFilter(f(0)); }, "", 0, unchanged},
        {"toggle", twoPipelines, [](C& c) { c.toggleFilter(f(1)); }, "", 1,
         [](auto& before, auto& after) {
             // The fixture's filters start enabled, so one toggle must switch this one off. It
             // stays in the path, as the next check shows.
             EXPECT_FALSE(first(after).filters[1].enabled);
             EXPECT_EQ(first(after).connections, first(before).connections);
         }},
        {"toggle a missing filter", twoPipelines, [](C& c) { c.toggleFilter(f(7)); }, "", 1, unchanged},
        {"toggle, dangling selection", danglingSelection, [](C& c) { c.toggleFilter(f(0)); }, "", 0, unchanged},
    });
}

TEST(LibraryFilterEdits, SetPosition) {
    // Coordinates that are not finite are ignored without a message and without a change, unlike a
    // NaN given to updateParameter, which throws.
    const auto at = [](Uuid id, double x, double y) { return [=](C& c) { c.setPosition(id, x, y); }; };
    runEditCases({
        {"clamped to the canvas", twoPipelines, at(f(0), -5, 5000), "", 1,
         [](auto&, auto& after) {
             // Each coordinate is clamped by itself: -5 becomes 0 and 5000 becomes 4000.
             EXPECT_EQ(*first(after).positions,
                       (std::map<std::string, CanvasPosition>{{f(0).string(), CanvasPosition{0, 4000}}}));
         }},
        {"replaces an entry", withPositions, at(f(1), 7, 8), "", 1,
         [](auto&, auto& after) { EXPECT_EQ(first(after).positions->at(f(1).string()), (CanvasPosition{7, 8})); }},
        {"id of no node is stored", twoPipelines, at(numbered(0xABC, 0), 1, 1), "", 1,
         [](auto&, auto& after) { EXPECT_EQ(first(after).positions->count(numbered(0xABC, 0).string()), 1u); }},
        {"infinite x", twoPipelines, at(f(0), kInf, 1), "", 0, unchanged},
        {"NaN y", twoPipelines, at(f(0), 1, kNaN), "", 0, unchanged},
        {"dangling selection", danglingSelection, at(f(0), 1, 1), "", 0, unchanged},
    });
    // The stored format refuses the unknown key when the library is next committed.
    PipelineLibraryController c(twoPipelines());
    c.setPosition(numbered(0xABC, 0), 1, 1);
    // Passes the same library as both arguments, so the refusal can come only from the position
    // stored above.
    EXPECT_EQ(failureOf([&] { c.commitValidatedLibrary(c.library(), c.library()); }), PipelineLibrary::kCanvasMessage);
}

TEST(LibraryFilterEdits, SetOutputVolume) {
    // Without an id the selected pipeline is meant. That is why the same volume of 0.5 fails on a
    // dangling selection but succeeds there once pipeline 0 is named.
    const auto volume = [](double v, std::optional<Uuid> id = std::nullopt) {
        return [=](C& c) { c.setOutputVolume(v, id); };
    };
    // The value 0.00001 is 20 * log10(0.00001) = -100 dB, below the -96 dB floor, and is stored as
    // 0. One message covers both a volume out of range and a pipeline that cannot be found.
    runEditCases({
        {"selected pipeline, single precision", twoPipelines, volume(0.1), "", 1,
         [](auto&, auto& after) { EXPECT_EQ(first(after).output.volume, static_cast<double>(0.1f)); }},
        {"another pipeline", twoPipelines, volume(0.5, pipelineID(1)), "", 1,
         [](auto& before, auto& after) {
             // 0.5 is exact in single precision, so it can be compared directly, while 0.1 above
             // must go through 0.1f.
             EXPECT_EQ(after.pipelines[1].output.volume, 0.5);
             EXPECT_EQ(first(after), first(before));
         }},
        {"-96 dB and below is 0", twoPipelines, volume(0.00001), "", 1,
         [](auto&, auto& after) { EXPECT_EQ(first(after).output.volume, 0.0); }},
        {"-0 accepted", twoPipelines, volume(-0.0), "", 1,
         [](auto&, auto& after) { EXPECT_EQ(first(after).output.volume, 0.0); }},
        {"any pipeline, dangling selection", danglingSelection, volume(0.5, pipelineID(0)), "", 1, nullptr},
        {"1.5", twoPipelines, volume(1.5), C::kOutputVolumeMessage},
        {"-0.1", twoPipelines, volume(-0.1), C::kOutputVolumeMessage},
        {"NaN", twoPipelines, volume(kNaN), C::kOutputVolumeMessage},
        {"unknown pipeline", twoPipelines, volume(0.5, pipelineID(7)), C::kOutputVolumeMessage},
        {"no id, dangling selection", danglingSelection, volume(0.5), C::kOutputVolumeMessage},
        {"empty library", emptyLibrary, volume(0.5), C::kOutputVolumeMessage},
    });
}

TEST(LibraryFilterEdits, Presets) {
    const auto save = [](Uuid id, std::string name) { return [=](C& c) { c.savePreset(id, name); }; };
    const auto apply = [](std::size_t preset, Uuid filter) {
        return [=](C& c) { c.applyPreset(numbered(kPreset, preset), filter); };
    };
    // Each refused save gives the same message, whether the name, the filter or the preset limit
    // is the cause. A name of nothing but blanks is refused, and U+3000 counts as a blank; a name
    // with other characters keeps its leading blanks.
    runEditCases({
        {"save keeps leading blanks", withDelayFilter, save(f(0), "  Warm"), "", 1,
         [](auto&, auto& after) {
             const FilterPreset& p = after.presets.back();
             EXPECT_EQ(p.name, "  Warm");
             EXPECT_EQ(p.typeID, 1);
             // The preset takes the current value of f(0), set to -3 by withDelayFilter.
             EXPECT_EQ(p.parameters, (std::map<std::string, double>{{"gainDB", -3}}));
         }},
        {"save cuts to 80 characters", twoPipelines, save(f(0), std::string(90, 'p')), "", 1,
         [](auto&, auto& after) { EXPECT_EQ(after.presets.back().name, std::string(80, 'p')); }},
        {"save 63 presets", [] { return withPresets(63); }, save(f(0), "P"), "", 1, nullptr},
        {"save at 64 presets", [] { return withPresets(64); }, save(f(0), "P"), C::kPresetNameMessage},
        {"save a missing filter", twoPipelines, save(f(7), "P"), C::kPresetNameMessage},
        {"save with blanks", twoPipelines, save(f(0), " \t\n\u3000"), C::kPresetNameMessage},
        {"save with invalid UTF-8", twoPipelines, save(f(0), "P\xFF"), C::kPresetNameMessage},
        {"save, empty library", emptyLibrary, save(f(0), "P"), C::kPresetNameMessage},
        {"apply replaces all parameters", withDelayFilter, apply(2, f(0)), "", 1,
         [](auto&, auto& after) {
             const FilterNode& node = first(after).filters[0];
             // f(0) held a gain of -3 and preset 2 is empty, so an empty map shows that parameters
             // are replaced, not merged. Id and enabled state belong to the node and stay.
             EXPECT_TRUE(node.parameters.empty());
             EXPECT_EQ(node.id, f(0));
             EXPECT_TRUE(node.enabled);
         }},
        {"apply onto another type", withDelayFilter, apply(0, f(9)), C::kPresetTypeMessage},
        {"apply onto a missing filter", withDelayFilter, apply(0, f(7)), C::kPresetTypeMessage},
        {"apply out-of-range values", withDelayFilter, apply(1, f(0)), "Gain must be between -60.0 and 24.0 dB."},
        {"apply a missing preset", withDelayFilter, apply(9, f(0)), C::kMissingPresetMessage},
        {"apply, dangling selection", danglingSelection, apply(0, f(0)), C::kMissingPipelineMessage},
    });
}

}  // namespace
}  // namespace vl
