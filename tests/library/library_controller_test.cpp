/*
 * Runs PipelineLibraryController's edits on small libraries built for each case and compares the
 * library before and after. Most tests pass a table to runEditCases: a row holds a label, a
 * function that builds the starting library, the action, the expected message (empty where the
 * edit should go through), in many rows a number, and a check of the result or nullptr. Limits are
 * tested from both sides, such as 32 inputs reached and 32 inputs exceeded. A selection that names
 * no pipeline recurs because the operations treat it differently: some fall back to the first
 * pipeline, some refuse, and some do nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "library/pipeline_library_controller.h"
#include "platform/unicode.h"
#include "tests/library/library_fixture.h"

namespace vl {
namespace {

using namespace vl::testing;
using C = PipelineLibraryController;

// INT64_MIN has no positive counterpart in 64 bits, so negating it to get a step count would
// overflow. The move cases use both extremes to pin that such distances leave the library as it
// was.
constexpr std::int64_t kMinDistance = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxDistance = std::numeric_limits<std::int64_t>::max();

// The inputs are configured in the library but not tied to a pipeline here; rows that need a
// pipeline to use one set inputIDs themselves. The first pipeline is selected, so count must be at
// least 1 for the selection to name something.
PipelineLibrary withPipelines(std::size_t count, std::size_t inputs) {
    PipelineLibrary lib;
    for (std::size_t i = 0; i < inputs; ++i) lib.inputs.push_back(input(i));
    for (std::size_t i = 0; i < count; ++i) lib.pipelines.push_back(pipeline(i, {}));
    lib.selectedPipelineID = pipelineID(0);
    return lib;
}

std::vector<Uuid> pipelineOrder(const PipelineLibrary& lib) {
    std::vector<Uuid> out;
    for (const PipelineDocument& p : lib.pipelines) out.push_back(p.id);
    return out;
}

// Create and duplicate append their result, so the back element is the new pipeline. The library
// must not be empty, and the returned reference lives only as long as the library passed in.
const PipelineDocument& last(const PipelineLibrary& lib) { return lib.pipelines.back(); }

// A flag is two code points that count as one character, so flags(78) is 78 characters, 156 code
// points and 624 bytes. A limit counted in bytes or code points would therefore cut at a different
// place than one counted in characters.
std::string flags(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "\U0001F1EB\U0001F1F7";  // one flag, 8 bytes
    return out;
}

// With a dangling selection the first pipeline stands in; only a library without pipelines gives
// no result. Each controller is a temporary that dies at the end of its statement, so the result
// is read at once.
TEST(LibraryController, SelectedFallsBackAndIsNoneForAnEmptyLibrary) {
    EXPECT_EQ(C(twoPipelines()).selected()->id, pipelineID(0));
    EXPECT_EQ(C(danglingSelection()).selected()->id, pipelineID(0));
    EXPECT_FALSE(C(emptyLibrary()).selected());
}

// The plain setter stores even an empty library, while select accepts only the id of a pipeline
// that exists. Options belong to the library, not to a pipeline, so they can be set when there are
// none.
TEST(LibraryController, SetterSelectAndOptions) {
    runEditCases({
        {"setter takes any value", twoPipelines, [](C& c) { c.setLibrary(emptyLibrary()); }, "", 1,
         [](auto&, auto& after) { EXPECT_EQ(after, emptyLibrary()); }},
        {"select", twoPipelines, [](C& c) { c.select(pipelineID(1)); }, "", 1,
         [](auto&, auto& after) { EXPECT_EQ(after.selectedPipelineID, pipelineID(1)); }},
        {"select unknown", twoPipelines, [](C& c) { c.select(pipelineID(7)); }, C::kMissingPipelineMessage},
        {"select in empty library", emptyLibrary, [](C& c) { c.select(pipelineID(0)); }, C::kMissingPipelineMessage},
        {"options: two changes", twoPipelines, [](C& c) { c.setOptions(true, true); }, "", 2,
         [](auto&, auto& after) {
             EXPECT_TRUE(after.automaticDefaultInput);
             EXPECT_TRUE(after.notifyChanges);
         }},
        {"options on empty library", emptyLibrary, [](C& c) { c.setOptions(false, true); }, "", 2,
         [](auto&, auto& after) { EXPECT_TRUE(after.notifyChanges); }},
    });
}

// Unlike selected(), edit does not fall back to the first pipeline: a dangling selection is
// refused with the same message as an empty library.
TEST(LibraryController, Edit) {
    const auto rename = [](C& c) { c.edit([](PipelineDocument& p) { p.name = "Renamed"; }); };
    runEditCases({
        {"changes the selected pipeline", twoPipelines, rename, "", 1,
         [](auto& before, auto& after) {
             EXPECT_EQ(after.pipelines[0].name, "Renamed");
             // Compares the whole neighbour, so an edit that leaked into the pipeline that is not
             // selected would show up here.
             EXPECT_EQ(after.pipelines[1], before.pipelines[1]);
         }},
        {"callback error passes through", twoPipelines,
         [](C& c) {
             // The name is changed before the throw, so this is an edit that fails halfway. The
             // exception's own text, "No.", must reach the caller unaltered.
             c.edit([](PipelineDocument& p) {
                 p.name = "half done";
                 throw PipelineEditError("No.");
             });
         },
         "No."},
        {"dangling selection", danglingSelection, rename, C::kMissingPipelineMessage},
        {"empty library", emptyLibrary, rename, C::kMissingPipelineMessage},
    });
}

// A new pipeline is appended and selected, and it takes a copy of the first configured input if
// there is one. The row with 32 pipelines and 32 inputs breaks both limits, so its message fixes
// the order of the checks. With 31 pipelines there is room for one more, but the copied input
// would be the 33rd. A dangling selection does not matter, since nothing is read from the selected
// pipeline.
TEST(LibraryController, Create) {
    runEditCases({
        {"without inputs", [] { return withPipelines(1, 0); }, [](C& c) { c.create(); }, "", 2,
         [](auto&, auto& after) {
             const PipelineDocument& p = last(after);
             EXPECT_EQ(after.selectedPipelineID, p.id);
             EXPECT_EQ(p.name, "New microphone");
             EXPECT_EQ(p.output.name, "New microphone");
             EXPECT_TRUE(p.output.matchSource);
             EXPECT_EQ(p.output.volume, 1.0);
             // The optional must hold false; an optional without a value would compare unequal, so
             // "not set" and "off" stay distinct.
             EXPECT_EQ(p.enabledIntent, std::optional<bool>(false));
             EXPECT_TRUE(p.inputIDs.empty() && p.filters.empty() && p.connections.empty());
             EXPECT_FALSE(p.positions || p.measuredSourceFormat || p.bypass);
             EXPECT_TRUE(after.inputs.empty());
         }},
        {"copies the first input", twoPipelines, [](C& c) { c.create(); }, "", 3,
         [](auto& before, auto& after) {
             // Stops the case if no input was added; otherwise back() would return an old input
             // and the checks below would mislead.
             ASSERT_EQ(after.inputs.size(), 3u);
             const ConfiguredInput& copy = after.inputs.back();
             // The copy has its own id but the same device UID, so two configured inputs may name
             // one device. Changing the new pipeline's input then leaves the original input alone.
             EXPECT_NE(copy.id, before.inputs[0].id);
             EXPECT_EQ(copy.deviceUID, before.inputs[0].deviceUID);
             EXPECT_EQ(copy.name, before.inputs[0].name);
             const PipelineDocument& p = last(after);
             EXPECT_EQ(p.inputIDs, std::vector<Uuid>{copy.id});
             // Without filters the path is a single link, from the copied input straight to the
             // output's first port.
             ASSERT_EQ(p.connections.size(), 1u);
             EXPECT_EQ(p.connections[0].source.nodeID, copy.id);
             EXPECT_EQ(p.connections[0].destination.nodeID, p.output.id);
             EXPECT_EQ(p.connections[0].destination.port, "in0");
         }},
        {"32 pipelines, checked before inputs", [] { return withPipelines(32, 32); }, [](C& c) { c.create(); },
         C::kPipelineLimitMessage},
        {"31 pipelines and 32 inputs", [] { return withPipelines(31, 32); }, [](C& c) { c.create(); },
         C::kSourceLimitMessage},
        {"empty library", emptyLibrary, [](C& c) { c.create(); }, "", 3,
         [](auto&, auto& after) { EXPECT_EQ(after.selectedPipelineID, last(after).id); }},
        {"dangling selection", danglingSelection, [](C& c) { c.create(); }, "", 3,
         [](auto&, auto& after) { EXPECT_EQ(after.selectedPipelineID, last(after).id); }},
    });
}

// The library of the duplicate cases: pipeline 0 lists inputs 0 and 1, has
// positions, and two filters that share one id.
PipelineLibrary duplicateSource() {
    PipelineLibrary lib = twoPipelines();
    PipelineDocument& p = lib.pipelines[0];
    p.inputIDs = {inputID(0), inputID(1)};
    // Must follow the assignment of inputIDs, because the links are built from the ids the
    // pipeline lists at that moment.
    p.connectOrderedPath();
    // Positions are keyed by node id as text. A copy gets new node ids, so these keys would match
    // none of its nodes.
    p.positions = {{{p.output.id.string(), CanvasPosition{1, 2}}}};
    p.bypass = true;
    p.measuredSourceFormat = MeasuredSourceFormat{.sourceUID = "uid-0", .sampleRate = 48000, .channelCount = 1, .bufferChannels = {1}, .layoutFingerprint = ""};
    return lib;
}

// A duplicate gets new ids for the pipeline, output, inputs, filters and links, and its links are
// rewritten from old ids to new ones. Settings such as bypass, filter parameters and the measured
// format carry over, while the enabled intent is reset to false and positions are dropped.
TEST(LibraryController, Duplicate) {
    runEditCases({
        {"copies with new identities", duplicateSource, [](C& c) { c.duplicate(); }, "", 4,
         [](auto& before, auto& after) {
             const PipelineDocument& src = before.pipelines[0];
             const PipelineDocument& copy = last(after);
             EXPECT_EQ(after.selectedPipelineID, copy.id);
             EXPECT_NE(copy.id, src.id);
             EXPECT_EQ(copy.name, "Pipeline 0 copy");
             EXPECT_EQ(copy.output.name, "Pipeline 0 copy");
             EXPECT_NE(copy.output.id, src.output.id);
             EXPECT_EQ(copy.enabledIntent, std::optional<bool>(false));
             EXPECT_FALSE(copy.positions);
             EXPECT_TRUE(copy.bypass);
             EXPECT_EQ(copy.measuredSourceFormat, src.measuredSourceFormat);
             // Inputs are copied, never shared.
             ASSERT_EQ(after.inputs.size(), 4u);
             // The source library has two inputs, so the copies sit at indexes 2 and 3, in the
             // order in which the pipeline listed the originals.
             EXPECT_EQ(copy.inputIDs, (std::vector<Uuid>{after.inputs[2].id, after.inputs[3].id}));
             EXPECT_EQ(after.inputs[2].deviceUID, "uid-0");
             EXPECT_EQ(after.inputs[3].deviceUID, "uid-1");
             // Connections follow the new identities, ports unchanged.
             ASSERT_EQ(copy.connections.size(), src.connections.size());
             // Links are compared by index, so the copy must keep their order; the size check
             // above keeps src.connections[i] in range.
             for (std::size_t i = 0; i < copy.connections.size(); ++i) {
                 EXPECT_NE(copy.connections[i].id, src.connections[i].id);
                 EXPECT_EQ(copy.connections[i].destination.port, src.connections[i].destination.port);
             }
             // Follows the copied path at its ends: the first link runs from the first new input
             // to the first new filter, and the last one ends at the new output.
             EXPECT_EQ(copy.connections[0].source.nodeID, copy.inputIDs[0]);
             EXPECT_EQ(copy.connections[0].destination.nodeID, copy.filters[0].id);
             EXPECT_EQ(copy.connections.back().destination.nodeID, copy.output.id);
             for (std::size_t i = 0; i < copy.filters.size(); ++i) {
                 EXPECT_NE(copy.filters[i].id, src.filters[i].id);
                 EXPECT_EQ(copy.filters[i].parameters, src.filters[i].parameters);
             }
         }},
        {"78 flags and \" copy\" cut to 80 characters",
         [] {
             PipelineLibrary lib = twoPipelines();
             // The suffix " copy" has 5 characters, so the full name would have 78 + 5 = 83.
             // Cutting at 80 leaves two of them, the space and the "c".
             lib.pipelines[0].name = flags(78);
             return lib;
         },
         [](C& c) { c.duplicate(); }, "", 3,
         [](auto&, auto& after) {
             EXPECT_EQ(last(after).name, flags(78) + " c");
             EXPECT_EQ(platform::graphemeCount(last(after).name), 80u);
             EXPECT_EQ(last(after).output.name, last(after).name);
         }},
        {"invalid stored name is repaired",
         [] {
             PipelineLibrary lib = twoPipelines();
             // The byte FF cannot occur in UTF-8. Duplicate replaces it with U+FFFD (EF BF BD) and
             // goes on, whereas configureInput and assignSource refuse a name that is not UTF-8.
             lib.pipelines[0].name = "Bad\xFF";
             return lib;
         },
         [](C& c) { c.duplicate(); }, "", 3,
         [](auto&, auto& after) { EXPECT_EQ(last(after).name, "Bad\xEF\xBF\xBD copy"); }},
        {"duplicate filter ids map to the later copy",
         [] {
             PipelineLibrary lib = twoPipelines();
             // Filters 0 and 2 now share an id, so a lookup from old to new ids can hold only one
             // of their two new ids. connectOrderedPath runs afterwards so that the links use the
             // shared id as well.
             lib.pipelines[0].filters[2].id = lib.pipelines[0].filters[0].id;
             lib.pipelines[0].connectOrderedPath();
             return lib;
         },
         [](C& c) { c.duplicate(); }, "", 3,
         [](auto&, auto& after) {
             const PipelineDocument& copy = last(after);
             // The filters themselves still get separate ids, so the copy no longer has the clash
             // that its source had.
             EXPECT_NE(copy.filters[0].id, copy.filters[2].id);
             // Every link that named the shared id now names the last filter's new id.
             EXPECT_EQ(copy.connections[0].destination.nodeID, copy.filters[2].id);
             // With one input and three filters the path has four links, and link 3 leaves the
             // last filter. Link 0 was meant for filter 0 but shares its old id, so both resolve
             // to filter 2.
             EXPECT_EQ(copy.connections[3].source.nodeID, copy.filters[2].id);
         }},
        {"a dropped input id",
         [] {
             PipelineLibrary lib = twoPipelines();
             // The first listed id belongs to no configured input, so there is nothing to copy for
             // it. Only input 0 is copied, and the library grows from two inputs to three.
             lib.pipelines[0].inputIDs = {numbered(0xABC, 0), inputID(0)};
             lib.pipelines[0].connectOrderedPath();
             return lib;
         },
         [](C& c) { c.duplicate(); }, "", 3,
         [](auto&, auto& after) {
             const PipelineDocument& copy = last(after);
             EXPECT_EQ(copy.inputIDs, std::vector<Uuid>{after.inputs.back().id});
             // An id without a copy has no new id to map to. The copy's inputIDs omit it, yet the
             // link keeps the old one.
             EXPECT_EQ(copy.connections[0].source.nodeID, numbered(0xABC, 0));  // left as it was
         }},
        {"input limit counted on listed ids",
         [] {
             // 31 inputs plus 2 listed ids make 33, which is refused even though one id is not
             // configured and only one copy would be made. The next row has 31 + 1 = 32 and
             // passes, so the limit itself is allowed.
             PipelineLibrary lib = withPipelines(2, 31);
             lib.pipelines[0].inputIDs = {inputID(0), numbered(0xABC, 0)};
             return lib;
         },
         [](C& c) { c.duplicate(); }, C::kSourceLimitMessage},
        {"listed ids plus inputs exactly 32",
         [] {
             PipelineLibrary lib = withPipelines(2, 31);
             lib.pipelines[0].inputIDs = {inputID(0)};
             return lib;
         },
         [](C& c) { c.duplicate(); }, "", 3, nullptr},
        {"32 pipelines", [] { return withPipelines(32, 0); }, [](C& c) { c.duplicate(); }, C::kPipelineLimitMessage},
        {"empty library", emptyLibrary, [](C& c) { c.duplicate(); }, C::kMissingPipelineMessage},
        {"dangling selection copies the first", danglingSelection, [](C& c) { c.duplicate(); }, "", 3,
         [](auto&, auto& after) { EXPECT_EQ(last(after).name, "Pipeline 0 copy"); }},
    });
}

// Removing needs at least two pipelines, and an empty library gets that same message rather than
// the one for a missing pipeline. With a dangling selection, remove acts on the first pipeline but
// move does nothing. A move past either end is no error: the expected message is empty and the
// library stays equal.
TEST(LibraryController, RemoveAndMovePipeline) {
    const auto three = [] {
        PipelineLibrary lib = withPipelines(3, 0);
        lib.selectedPipelineID = pipelineID(0);
        return lib;
    };
    // The distance is captured by value because the returned action runs after this call has
    // ended.
    const auto move = [](std::int64_t d) { return [d](C& c) { c.movePipeline(d); }; };
    const auto unchanged = [](auto& before, auto& after) { EXPECT_EQ(after, before); };
    const auto selectLast = [three] {
        PipelineLibrary lib = three();
        lib.selectedPipelineID = pipelineID(2);
        return lib;
    };
    runEditCases({
        {"remove leaves one and its inputs",
         [] {
             PipelineLibrary lib = twoPipelines();
             // Removing a pipeline clears out inputs that no remaining pipeline lists, not just
             // those of the removed one: input 5 was never used and must go too.
             lib.inputs.push_back(input(5));  // configured, used by nobody
             lib.selectedPipelineID = pipelineID(1);
             return lib;
         },
         [](C& c) { c.removePipeline(); }, "", 3,
         [](auto&, auto& after) {
             EXPECT_EQ(pipelineOrder(after), std::vector<Uuid>{pipelineID(0)});
             // The removed pipeline was the selected one, so the selection has to move to the one
             // that is left.
             EXPECT_EQ(after.selectedPipelineID, pipelineID(0));
             EXPECT_EQ(after.inputs, std::vector<ConfiguredInput>{input(0)});
         }},
        {"remove the last one", [] { return withPipelines(1, 0); }, [](C& c) { c.removePipeline(); },
         C::kKeepOnePipelineMessage},
        {"remove in empty library", emptyLibrary, [](C& c) { c.removePipeline(); }, C::kKeepOnePipelineMessage},
        {"remove with dangling selection removes the first", danglingSelection, [](C& c) { c.removePipeline(); }, "",
         3, [](auto&, auto& after) { EXPECT_EQ(pipelineOrder(after), std::vector<Uuid>{pipelineID(1)}); }},
        {"move +2 swaps, not shifts", three, move(2), "", 1,
         [](auto&, auto& after) {
             // From 0, 1, 2 a swap of the ends gives 2, 1, 0. Shifting pipeline 0 along two places
             // would give 1, 2, 0 instead.
             EXPECT_EQ(pipelineOrder(after), (std::vector<Uuid>{pipelineID(2), pipelineID(1), pipelineID(0)}));
             // The selection is held by id, so it follows the moved pipeline to its new index.
             EXPECT_EQ(after.selectedPipelineID, pipelineID(0));
         }},
        {"move -1 on the first", three, move(-1), "", 0, unchanged},
        {"move +1 on the last", selectLast, move(1), "", 0, unchanged},
        {"move -2 from the last", selectLast, move(-2), "", 1,
         [](auto&, auto& after) { EXPECT_EQ(after.pipelines[0].id, pipelineID(2)); }},
        {"move INT64_MIN", selectLast, move(kMinDistance), "", 0, unchanged},
        {"move INT64_MAX", three, move(kMaxDistance), "", 0, unchanged},
        {"move with dangling selection", danglingSelection, move(1), "", 0, unchanged},
        {"move in empty library", emptyLibrary, move(1), "", 0, unchanged},
    });
}

// An input is looked up by UID: a match is renamed, otherwise a new input is added. A name that is
// too long is cut to 120 characters, but a UID over 1,024 bytes is refused. The text checks apply
// to renames as well: "uid-0" is already configured, and a bad name for it is still rejected.
TEST(LibraryController, ConfigureInput) {
    // Both strings show the same word, but the first ends in one code point and the second in "e"
    // plus a combining accent. Their bytes differ, so a plain std::string comparison would not
    // match them.
    const std::string precomposed = "caf\u00E9";
    const std::string decomposed = "cafe\u0301";
    // At 32 inputs a rename still works because it adds nothing; only a UID that is not yet
    // configured runs into the limit.
    const auto full = [] { return withPipelines(1, 32); };
    runEditCases({
        {"adds an input", twoPipelines, [](C& c) { c.configureInput("new-uid", "New"); }, "", 1,
         [](auto& before, auto& after) {
             ASSERT_EQ(after.inputs.size(), 3u);
             EXPECT_EQ(after.inputs[2].deviceUID, "new-uid");
             EXPECT_EQ(after.inputs[2].name, "New");
             EXPECT_EQ(after.pipelines, before.pipelines);
         }},
        {"renames a configured UID even at the limit", full, [](C& c) { c.configureInput("uid-4", "Four"); }, "", 1,
         [](auto&, auto& after) {
             EXPECT_EQ(after.inputs.size(), 32u);
             EXPECT_EQ(after.inputs[4].name, "Four");
         }},
        {"decomposed UID finds the precomposed one",
         [precomposed] {
             PipelineLibrary lib = twoPipelines();
             lib.inputs[1].deviceUID = precomposed;
             return lib;
         },
         [decomposed](C& c) { c.configureInput(decomposed, "Caf"); }, "", 1,
         [precomposed](auto&, auto& after) {
             // A bytewise lookup would miss the match and add a third input.
             ASSERT_EQ(after.inputs.size(), 2u);
             EXPECT_EQ(after.inputs[1].name, "Caf");
             // The stored spelling of the UID stays; the call changes only the name, although it
             // passed the other spelling.
             EXPECT_EQ(after.inputs[1].deviceUID, precomposed);
         }},
        {"name cut to 120 characters", twoPipelines,
         [](C& c) { c.configureInput("new-uid", std::string(130, 'n')); }, "", 1,
         [](auto&, auto& after) { EXPECT_EQ(after.inputs.back().name, std::string(120, 'n')); }},
        {"1,024-byte UID", twoPipelines, [](C& c) { c.configureInput(std::string(1024, 'u'), "U"); }, "", 1, nullptr},
        {"new UID at the limit", full, [](C& c) { c.configureInput("uid-99", "X"); }, C::kInputLimitMessage},
        {"empty UID", twoPipelines, [](C& c) { c.configureInput("", "X"); }, C::kInvalidInputIdentityMessage},
        {"1,025-byte UID", twoPipelines, [](C& c) { c.configureInput(std::string(1025, 'u'), "X"); },
         C::kInvalidInputIdentityMessage},
        {"UID not UTF-8", twoPipelines, [](C& c) { c.configureInput("uid-\xC3", "X"); },
         C::kInvalidInputIdentityMessage},
        {"name not UTF-8", twoPipelines, [](C& c) { c.configureInput("uid-0", "\xFF"); },
         C::kInvalidInputIdentityMessage},
        {"empty library", emptyLibrary, [](C& c) { c.configureInput("uid-0", "Zero"); }, "", 1, nullptr},
    });
}

// Turning an input on or off changes the selected pipeline's list and rebuilds its links. Where no
// selected pipeline is found, the call does nothing and reports no error, unlike edit and
// assignSource.
TEST(LibraryController, UseInput) {
    const auto unchanged = [](auto& before, auto& after) { EXPECT_EQ(after, before); };
    runEditCases({
        {"appends and reconnects", twoPipelines, [](C& c) { c.useInput(inputID(1), true); }, "", 1,
         [](auto&, auto& after) {
             const PipelineDocument& p = after.pipelines[0];
             EXPECT_EQ(p.inputIDs, (std::vector<Uuid>{inputID(0), inputID(1)}));
             EXPECT_EQ(p.connections.back().source.nodeID, inputID(1));
             // The second listed input arrives at its own port, "in1", beside the first one's
             // "in0".
             EXPECT_EQ(p.connections.back().destination.port, "in1");
         }},
        {"re-enabling moves it to the end",
         [] {
             PipelineLibrary lib = twoPipelines();
             // Input 0 is listed twice. Enabling it takes out both entries before adding one at
             // the end, so 0, 1, 0 becomes 1, 0; removing just the first would leave 1, 0, 0.
             lib.pipelines[0].inputIDs = {inputID(0), inputID(1), inputID(0)};
             return lib;
         },
         [](C& c) { c.useInput(inputID(0), true); }, "", 1,
         [](auto&, auto& after) {
             EXPECT_EQ(after.pipelines[0].inputIDs, (std::vector<Uuid>{inputID(1), inputID(0)}));
         }},
        {"disabling removes it, stays configured", twoPipelines, [](C& c) { c.useInput(inputID(0), false); }, "", 1,
         [](auto& before, auto& after) {
             EXPECT_TRUE(after.pipelines[0].inputIDs.empty());
             // The input stays in the library, ready to be enabled again; only removePipeline
             // clears unused inputs in these tests.
             EXPECT_EQ(after.inputs, before.inputs);
         }},
        {"dangling selection", danglingSelection, [](C& c) { c.useInput(inputID(1), true); }, "", 0, unchanged},
        {"empty library", emptyLibrary, [](C& c) { c.useInput(inputID(1), true); }, "", 0, unchanged},
    });
}

// Gives the selected pipeline a single source. Its first input is rewritten in place if it is
// configured and no other pipeline lists it; otherwise a new input is added. Bad text is refused
// with one message for both UID and name, including C0 80, an overlong form that UTF-8 forbids.
TEST(LibraryController, AssignSource) {
    const auto shared = [] {
        PipelineLibrary lib = twoPipelines();
        // Both pipelines now list input 0, so rewriting it in place would also change the source
        // of pipeline 1.
        lib.pipelines[1].inputIDs = {inputID(0)};
        return lib;
    };
    runEditCases({
        {"reuses the first input", twoPipelines, [](C& c) { c.assignSource("usb", std::string(125, 'm')); }, "", 3,
         [](auto&, auto& after) {
             ASSERT_EQ(after.inputs.size(), 2u);
             // The id survives while device and name change, so references to this input stay
             // valid.
             EXPECT_EQ(after.inputs[0].id, inputID(0));
             EXPECT_EQ(after.inputs[0].deviceUID, "usb");
             EXPECT_EQ(after.inputs[0].name, std::string(120, 'm'));
             EXPECT_EQ(after.pipelines[0].inputIDs, std::vector<Uuid>{inputID(0)});
         }},
        {"further inputs are dropped from the pipeline",
         [] {
             PipelineLibrary lib = twoPipelines();
             lib.pipelines[0].inputIDs = {inputID(0), inputID(1)};
             return lib;
         },
         [](C& c) { c.assignSource("usb", "USB"); }, "", 3,
         [](auto&, auto& after) {
             EXPECT_EQ(after.pipelines[0].inputIDs, std::vector<Uuid>{inputID(0)});
             // Input 1 leaves the pipeline but stays configured.
             EXPECT_EQ(after.inputs.size(), 2u);
         }},
        {"shared first input: a new one", shared, [](C& c) { c.assignSource("usb", "USB"); }, "", 2,
         [](auto& before, auto& after) {
             ASSERT_EQ(after.inputs.size(), 3u);
             // The shared input is untouched, so pipeline 1 keeps its source; only pipeline 0
             // turns to the new input.
             EXPECT_EQ(after.inputs[0], before.inputs[0]);
             EXPECT_EQ(after.pipelines[0].inputIDs, std::vector<Uuid>{after.inputs[2].id});
             EXPECT_EQ(after.inputs[2].deviceUID, "usb");
             EXPECT_EQ(after.pipelines[0].connections[0].source.nodeID, after.inputs[2].id);
         }},
        {"no inputs: a new one",
         [] {
             PipelineLibrary lib = twoPipelines();
             lib.pipelines[0].inputIDs.clear();
             return lib;
         },
         [](C& c) { c.assignSource("usb", "USB"); }, "", 2,
         [](auto&, auto& after) { EXPECT_EQ(after.pipelines[0].inputIDs, std::vector<Uuid>{after.inputs[2].id}); }},
        {"first id not configured: a new one",
         [] {
             PipelineLibrary lib = twoPipelines();
             // The pipeline does list an id, but there is no configured input behind it to
             // rewrite, so this ends like the case with no inputs.
             lib.pipelines[0].inputIDs = {numbered(0xABC, 0)};
             return lib;
         },
         [](C& c) { c.assignSource("usb", "USB"); }, "", 2, nullptr},
        {"new input beyond the limit",
         [] {
             PipelineLibrary lib = withPipelines(2, 32);
             lib.pipelines[0].inputIDs = {inputID(0)};
             // Sharing input 0 rules out rewriting it, and a new input would be the 33rd. If only
             // pipeline 0 listed it, the limit would not come into play.
             lib.pipelines[1].inputIDs = {inputID(0)};
             return lib;
         },
         [](C& c) { c.assignSource("usb", "USB"); }, C::kSourceLimitMessage},
        {"empty UID", twoPipelines, [](C& c) { c.assignSource("", "USB"); }, C::kChooseMicrophoneMessage},
        {"1,025-byte UID", twoPipelines, [](C& c) { c.assignSource(std::string(1025, 'u'), "USB"); },
         C::kChooseMicrophoneMessage},
        {"name not UTF-8", twoPipelines, [](C& c) { c.assignSource("usb", "\xC0\x80"); }, C::kChooseMicrophoneMessage},
        {"dangling selection", danglingSelection, [](C& c) { c.assignSource("usb", "USB"); },
         C::kMissingPipelineMessage},
        {"empty library", emptyLibrary, [](C& c) { c.assignSource("usb", "USB"); }, C::kMissingPipelineMessage},
    });
}

// A commit passes the new library together with the one the caller started from, and is refused if
// the latter no longer equals the current library. It is stricter than setLibrary, which takes a
// library as given: here a selection of a pipeline that does not exist is rejected.
TEST(LibraryController, CommitValidatedLibrary) {
    // Builds an action that changes a copy of the current library and commits it with the
    // unchanged current one as the expected value. Rows made this way therefore pass the
    // concurrency check and test what comes after it.
    const auto commit = [](std::function<void(PipelineLibrary&)> change) {
        return [change](C& c) {
            PipelineLibrary next = c.library();
            change(next);
            c.commitValidatedLibrary(next, c.library());
        };
    };
    runEditCases({
        {"stores the decoded value", twoPipelines,
         commit([](PipelineLibrary& next) { next.pipelines[1].output.volume = -0.0; }), "", 1,
         [](auto&, auto& after) {
             // -0 reads back as 0: what is kept is what decode gave.
             EXPECT_FALSE(std::signbit(after.pipelines[1].output.volume));
         }},
        {"stale expected library", twoPipelines,
         [](C& c) {
             PipelineLibrary expected = c.library();
             // Only the expected library is altered, and the one to store equals the current one.
             // The refusal thus comes from the mismatch alone.
             expected.presets[0].name = "Quiet";
             c.commitValidatedLibrary(c.library(), expected);
         },
         C::kConcurrentChangeMessage},
        {"two issues in one pipeline", twoPipelines,
         commit([](PipelineLibrary& next) {
             next.pipelines[0].name = "";
             // 100 lies above the upper bound of 24.0 dB. Together with the empty name this gives
             // two issues, which must come back in one message, joined by a line break, with the
             // name first.
             next.pipelines[0].filters[1].parameters["gainDB"] = 100;
         }),
         "Give the pipeline a name of 1\u201380 characters.\nGain must be between -60.0 and 24.0 dB."},
        {"decode refuses", twoPipelines,
         commit([](PipelineLibrary& next) { next.selectedPipelineID = pipelineID(9); }),
         PipelineLibrary::kIdentitiesMessage},
        {"too large", twoPipelines,
         commit([](PipelineLibrary& next) { next.presets[0].name = std::string(PipelineLibrary::kMaximumEncodedBytes, 'x'); }),
         PipelineLibrary::kTooLargeMessage},
        {"from an empty library", emptyLibrary,
         [](C& c) { c.commitValidatedLibrary(twoPipelines(), emptyLibrary()); }, "", 1,
         [](auto&, auto& after) { EXPECT_EQ(after, twoPipelines()); }},
    });
}

}  // namespace
}  // namespace vl
