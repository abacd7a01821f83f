/*
 * Checks the stored form of a PipelineLibrary and the adapting of a legacy configuration to it.
 * decode looks at size first, then JSON syntax and field values, then version, limits, identities
 * and canvas keys, and stops at the first failure. The tests edit a small valid library and
 * compare the one message that comes back, so an edit has to get past the earlier checks to show a
 * later one. The last test pins the fixed ids and names that adapting hands out.
 */
#include "model/filter_catalog.h"
#include "model/pipeline_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>

namespace vl {
namespace {

using platform::JsonError;

Uuid uuid(const char* text) { return *Uuid::parse(text); }
// The same group and number give the same id on each run, and different numbers keep ids apart:
// numbered(0xD0C, 3) is 00000D0C-0000-0000-0000-000000000003.
Uuid numbered(unsigned group, std::size_t n) {
    char text[64];  // room for any group and n, so -O2 sees no truncation
    std::snprintf(text, sizeof text, "%08X-0000-0000-0000-%012zu", group, n);
    return uuid(text);
}

// Derives the pipeline, filter and output ids from n, so pipelines with different n can share a
// library without a clash. The links are built last because they refer to those ids.
PipelineDocument pipeline(std::size_t n, const Uuid& input) {
    PipelineDocument d;
    d.id = numbered(0xD0C, n);
    d.name = "Pipeline";
    d.inputIDs = {input};
    FilterNode gain = FilterCatalogAdapter::makeNode(1);
    gain.id = numbered(0xF11, n);
    d.filters = {gain};
    d.output = PipelineOutput{.id = numbered(0x0C7, n), .matchSource = true};
    d.connectOrderedPath();
    return d;
}

// The valid starting point of the tests, with one input, one pipeline and one preset. The limit
// tests below count on having exactly one of each.
PipelineLibrary library() {
    PipelineLibrary lib;
    lib.inputs = {ConfiguredInput{numbered(0x1A, 0), "usb-mic", "USB"}};
    lib.pipelines = {pipeline(0, lib.inputs[0].id)};
    lib.selectedPipelineID = lib.pipelines[0].id;
    lib.presets = {FilterPreset{numbered(0x9E, 0), "Loud", 1, {{"gainDB", 6}}}};
    lib.automaticDefaultInput = true;
    return lib;
}

// Goes through encoded(), which throws for a library that is too large; use it for libraries
// expected to be writable.
std::string text(const PipelineLibrary& lib) {
    const platform::Bytes b = lib.encoded();
    return std::string(b.begin(), b.end());
}

// The message of the PipelineEditError that decode throws, or a marker.
std::string decodeFailure(std::string_view bytes) {
    // A PipelineEditError gives its own message, while a JsonError becomes a marker, so the tests
    // depend on its type and not on its wording.
    try {
        PipelineLibrary::decode(bytes);
        return "<decoded>";
    } catch (const PipelineEditError& e) {
        return e.message;
    } catch (const JsonError&) {
        return "<json error>";
    }
}
// The result of encodeJSON is unwrapped, so the library must be writable as JSON; an infinite
// volume, for instance, is not.
std::string decodeFailure(const PipelineLibrary& lib) {
    // Encoded without encoded()'s own checks, so oversize or odd values reach decode.
    return decodeFailure(*encodeJSON(lib));
}

TEST(PipelineLibraryFormat, EncodeDecodeRoundTrip) {
    const PipelineLibrary lib = library();
    const std::string t = text(lib);
    // The order of the keys is part of the stored form. The prefix, the middle piece and the tail
    // pin it without spelling out the whole text.
    EXPECT_EQ(t.rfind(R"({"version":1,"inputs":[{"id":"0000001A-)", 0), 0u);
    EXPECT_NE(t.find(R"(],"selectedPipelineID":"00000D0C-0000-0000-0000-000000000000","presets":[)"),
              std::string::npos);
    const std::string tail = R"(],"automaticDefaultInput":true,"notifyChanges":false})";
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    EXPECT_EQ(PipelineLibrary::decode(lib.encoded()), lib);
}

TEST(PipelineLibraryFormat, SizeLimitIsCheckedBeforeParsing) {
    PipelineLibrary lib = library();
    // Each added 'n' takes one byte in JSON, so filling up with limit - base characters gives a
    // library of exactly 2 * 1024 * 1024 = 2097152 bytes.
    const std::size_t base = text(lib).size();
    lib.inputs[0].name += std::string(PipelineLibrary::kMaximumEncodedBytes - base, 'n');
    const platform::Bytes exact = lib.encoded();
    ASSERT_EQ(exact.size(), 2097152u);
    // A name of about two million characters is accepted: decoding limits the total size, not the
    // length of an input's name.
    EXPECT_EQ(PipelineLibrary::decode(exact), lib);

    lib.inputs[0].name += 'n';
    try {
        (void)lib.encoded();
        ADD_FAILURE() << "encoded a library over 2 MiB";
    } catch (const PipelineEditError& e) {
        EXPECT_EQ(e.message, "The pipeline library is too large (maximum 2 MiB).");
    }
    // The same library is refused on reading too, so a file written by other means meets the limit
    // as well.
    EXPECT_EQ(decodeFailure(*encodeJSON(lib)), "The pipeline library is too large (maximum 2 MiB).");
    // Malformed bytes of that size fail on size, not on syntax.
    EXPECT_EQ(decodeFailure(std::string(2097153, '{')), "The pipeline library is too large (maximum 2 MiB).");
    // At exactly the limit the size check passes and the parser runs, which is why the error
    // changes.
    EXPECT_EQ(decodeFailure(std::string(2097152, '{')), "<json error>");
}

TEST(PipelineLibraryFormat, JsonErrorsPassThrough) {
    EXPECT_EQ(decodeFailure("{}"), "<json error>");
    PipelineLibrary lib = library();
    lib.pipelines[0].output.volume = 1.5;  // the output reader refuses it
    EXPECT_EQ(decodeFailure(lib), "<json error>");
    // Infinity has no JSON form, so this fails on writing and never reaches decode.
    lib.pipelines[0].output.volume = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)lib.encoded(), JsonError);
}

TEST(PipelineLibraryFormat, ChecksRunInOrder) {
    const std::string version = "This library version is not supported. The saved data has been preserved.";
    const std::string limits = "The library exceeds supported limits.";
    const std::string identities = "The library has duplicate or disconnected identities.";
    const std::string canvas = "Canvas positions contain unknown node identities. Saved data has been preserved.";

    // One library collects faults of several kinds, and the message shows which check comes first.
    // A fault is repaired only when the next check is to be seen.
    PipelineLibrary lib = library();
    lib.version = 2;
    EXPECT_EQ(decodeFailure(lib), version);
    // Adds 39 pipelines to the one already there; 40 is over the limit of 32.
    for (std::size_t i = 1; i < 40; ++i) lib.pipelines.push_back(pipeline(i, lib.inputs[0].id));
    EXPECT_EQ(decodeFailure(lib), version);  // version before limits
    lib.version = 1;
    EXPECT_EQ(decodeFailure(lib), limits);
    lib.pipelines[1].id = lib.pipelines[0].id;
    EXPECT_EQ(decodeFailure(lib), limits);  // limits before identities
    // Back to two pipelines, within the limits but with the same id, so the identity check is
    // reached at last.
    lib.pipelines.resize(2);
    EXPECT_EQ(decodeFailure(lib), identities);
    lib.pipelines[1].positions = std::map<std::string, CanvasPosition>{{"unknown", {1, 1}}};
    EXPECT_EQ(decodeFailure(lib), identities);  // identities before canvas keys
    // With the ids distinct again, the unknown canvas key is the one fault left.
    lib.pipelines[1].id = numbered(0xD0C, 1);
    EXPECT_EQ(decodeFailure(lib), canvas);
}

TEST(PipelineLibraryFormat, Limits) {
    const std::string limits = "The library exceeds supported limits.";
    using Edit = std::function<void(PipelineLibrary&)>;
    // These helpers return an edit that the loop applies to a fresh library, so the cases do not
    // affect each other.
    const auto pipelines = [](std::size_t n) {
        return [n](PipelineLibrary& l) {
            l.pipelines.clear();
            for (std::size_t i = 0; i < n; ++i) l.pipelines.push_back(pipeline(i, l.inputs[0].id));
            // The old selection went with the cleared pipelines and would fail the identity check.
            // With zero pipelines it stays dangling, but the limits are reported first.
            if (n) l.selectedPipelineID = l.pipelines[0].id;
        };
    };
    const auto inputs = [](std::size_t n) {
        return [n](PipelineLibrary& l) {
            // Starts at 1 because library() already holds one input, so the total is n. Presets
            // and filters count the same way.
            for (std::size_t i = 1; i < n; ++i) l.inputs.push_back({numbered(0x1A, i), "", "In"});
        };
    };
    const auto presets = [](std::size_t n) {
        return [n](PipelineLibrary& l) {
            for (std::size_t i = 1; i < n; ++i) l.presets.push_back({numbered(0x9E, i), "P", 1, {}});
        };
    };
    const auto position = [](double x, double y) {
        return [x, y](PipelineLibrary& l) {
            // The key is the output's own id, so the coordinates alone decide the outcome. Both 0
            // and 4000 are allowed, while 4000.5 and -1 are not.
            l.pipelines[0].positions = std::map<std::string, CanvasPosition>{{l.pipelines[0].output.id.string(), {x, y}}};
        };
    };
    const auto filters = [](std::size_t n) {
        return [n](PipelineLibrary& l) {
            auto& p = l.pipelines[0];
            // The links are left as they were, so the added filters are unconnected. Decoding
            // accepts that at 12 filters; judging the graph is left to the compiler.
            for (std::size_t i = 1; i < n; ++i) p.filters.push_back(FilterCatalogAdapter::makeNode(1));
        };
    };
    struct Case {
        const char* what;
        Edit edit;
        bool passes;
    } cases[] = {
        {"32 pipelines", pipelines(32), true},
        {"0 pipelines", pipelines(0), false},
        {"33 pipelines", pipelines(33), false},
        {"32 inputs", inputs(32), true},
        {"33 inputs", inputs(33), false},
        {"64 presets", presets(64), true},
        {"65 presets", presets(65), false},
        {"position 4000,0", position(4000, 0), true},
        {"position 4000.5,10", position(4000.5, 10), false},
        {"position -1,10", position(-1, 10), false},
        {"47 unknown positions",
         [](PipelineLibrary& l) {
             l.pipelines[0].positions.emplace();
             // The keys are unknown as well, yet the limits message is expected: the number of
             // positions is judged before their names.
             for (int i = 0; i < 47; ++i) (*l.pipelines[0].positions)["k" + std::to_string(i)] = {1, 1};
         },
         false},
        {"12 filters", filters(12), true},
        {"13 filters", filters(13), false},
        {"32 input references", [](PipelineLibrary& l) { l.pipelines[0].inputIDs.resize(32, numbered(9, 9)); }, true},
        {"33 input references", [](PipelineLibrary& l) { l.pipelines[0].inputIDs.resize(33, numbered(9, 9)); }, false},
        {"64 connections",
         [](PipelineLibrary& l) { l.pipelines[0].connections.resize(64, l.pipelines[0].connections[0]); }, true},
        {"65 connections",
         [](PipelineLibrary& l) { l.pipelines[0].connections.resize(65, l.pipelines[0].connections[0]); }, false},
        {"33 parameters",
         [](PipelineLibrary& l) {
             for (int i = 0; i < 33; ++i) l.pipelines[0].filters[0].parameters["p" + std::to_string(i)] = 0;
         },
         false},
    };
    for (const Case& c : cases) {
        // Edits are made on a new copy, since a case that breaks the library would spoil those
        // after it.
        PipelineLibrary lib = library();
        c.edit(lib);
        EXPECT_EQ(decodeFailure(lib), c.passes ? "<decoded>" : limits) << c.what;
    }
}

TEST(PipelineLibraryFormat, Identities) {
    const std::string identities = "The library has duplicate or disconnected identities.";
    PipelineLibrary base = library();
    // A second pipeline, input and preset are needed so that each edit below has something to
    // collide with.
    base.pipelines.push_back(pipeline(1, base.inputs[0].id));
    base.inputs.push_back({numbered(0x1A, 1), "", "Other"});
    base.presets.push_back({numbered(0x9E, 1), "Other", 1, {}});

    // Shared filter ids across pipelines and unknown input references are not decode's concern.
    PipelineLibrary lenient = base;
    lenient.pipelines[1].filters[0].id = lenient.pipelines[0].filters[0].id;
    lenient.pipelines[1].inputIDs = {numbered(0x77, 7)};
    EXPECT_EQ(decodeFailure(lenient), "<decoded>");

    using Edit = std::function<void(PipelineLibrary&)>;
    // Each edit breaks one rule: unique ids for inputs, pipelines, outputs and presets, and a
    // selected pipeline that exists.
    const Edit edits[] = {
        [](PipelineLibrary& l) { l.inputs[1].id = l.inputs[0].id; },
        [](PipelineLibrary& l) { l.pipelines[1].id = l.pipelines[0].id; },
        [](PipelineLibrary& l) { l.pipelines[1].output.id = l.pipelines[0].output.id; },
        [](PipelineLibrary& l) { l.selectedPipelineID = numbered(0x55, 5); },
        [](PipelineLibrary& l) { l.presets[1].id = l.presets[0].id; },
    };
    for (const Edit& edit : edits) {
        PipelineLibrary lib = base;
        edit(lib);
        EXPECT_EQ(decodeFailure(lib), identities);
    }
}

TEST(PipelineLibraryFormat, CanvasKeysAreUpperCaseNodeIds) {
    PipelineLibrary lib = library();
    auto& p = lib.pipelines[0];
    // Inputs, filters and the output may each have a position, stored under the id's text form.
    p.positions = std::map<std::string, CanvasPosition>{
        {p.inputIDs[0].string(), {10, 10}}, {p.filters[0].id.string(), {20, 10}}, {p.output.id.string(), {30, 10}}};
    EXPECT_EQ(PipelineLibrary::decode(lib.encoded()), lib);

    (*p.positions)[p.output.id.lowerString()] = {40, 10};
    EXPECT_EQ(decodeFailure(lib), "Canvas positions contain unknown node identities. Saved data has been preserved.");
}

TEST(PipelineLibraryAdapting, LegacyConfigurationWithFixedIds) {
    PipelineConfiguration c;
    c.inputUID = "";
    c.outputName = "Desk";
    c.matchSource = false;
    c.outputVolume = 0.25;
    c.notifyChanges = true;
    c.automaticDefaultInput = std::nullopt;
    // Adapting ignores this id and gives the output its own fixed one, as the comparison of
    // p.output below shows.
    c.outputID = numbered(0xABC, 1);
    FilterNode gain = FilterCatalogAdapter::makeNode(1), highPass = FilterCatalogAdapter::makeNode(2);
    c.filterNodes = std::vector<FilterNode>{gain, highPass};

    const PipelineLibrary lib = PipelineLibrary::adapting(c);
    // Repeated adapting must give equal libraries, which random ids would break.
    EXPECT_EQ(lib, PipelineLibrary::adapting(c));  // deterministic
    EXPECT_EQ(lib.version, 1);
    ASSERT_EQ(lib.inputs.size(), 1u);
    EXPECT_EQ(lib.inputs[0], (ConfiguredInput{uuid("00000000-0000-0000-0000-000000000001"), "", "Choose microphone"}));
    ASSERT_EQ(lib.pipelines.size(), 1u);
    const PipelineDocument& p = lib.pipelines[0];
    EXPECT_EQ(p.id, uuid("00000000-0000-0000-0000-000000000002"));
    EXPECT_EQ(lib.selectedPipelineID, p.id);
    EXPECT_EQ(p.name, "My microphone");
    EXPECT_EQ(p.output, (PipelineOutput{uuid("00000000-0000-0000-0000-000000000003"), "Desk", false, 0.25}));
    EXPECT_EQ(p.filters, *c.filterNodes);
    EXPECT_FALSE(p.bypass);
    // The optional parts that a legacy configuration says nothing about stay absent, rather than
    // being filled with defaults.
    EXPECT_FALSE(p.measuredSourceFormat || p.enabledIntent || p.positions);
    EXPECT_TRUE(lib.presets.empty());
    // An absent automaticDefaultInput becomes false.
    EXPECT_FALSE(lib.automaticDefaultInput);
    EXPECT_TRUE(lib.notifyChanges);

    // Two filters make three links: input to gain, gain to high pass, high pass to output. Their
    // ids count up from 0 in a group of their own, apart from the ids of the nodes.
    ASSERT_EQ(p.connections.size(), 3u);
    const char* ids[] = {"00000000-0000-0000-0002-000000000000", "00000000-0000-0000-0002-000000000001",
                         "00000000-0000-0000-0002-000000000002"};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.connections[i].id, uuid(ids[i]));
    EXPECT_EQ(p.connections[0].source.nodeID, lib.inputs[0].id);
    EXPECT_EQ(p.connections[0].destination.nodeID, gain.id);
    EXPECT_EQ(p.connections[1].destination.nodeID, highPass.id);
    EXPECT_EQ(p.connections[2].destination.port, "in0");

    // What adapting builds also passes the checks of decode and comes back equal, so it can be
    // stored and loaded like any other library.
    EXPECT_EQ(PipelineLibrary::decode(lib.encoded()), lib);

    // Legacy blocks become nodes with fixed ids; a chosen input is "Saved microphone".
    PipelineConfiguration legacy;
    // No filterNodes are set here, so the two filters found below are made from the
    // configuration's default blocks, with the block's index as the last part of the id.
    legacy.inputUID = "usb";
    legacy.automaticDefaultInput = true;
    const PipelineLibrary fromBlocks = PipelineLibrary::adapting(legacy);
    EXPECT_EQ(fromBlocks.inputs[0].name, "Saved microphone");
    EXPECT_EQ(fromBlocks.pipelines[0].output.volume, 1.0);
    EXPECT_TRUE(fromBlocks.automaticDefaultInput);
    ASSERT_EQ(fromBlocks.pipelines[0].filters.size(), 2u);
    EXPECT_EQ(fromBlocks.pipelines[0].filters[1].id, uuid("00000000-0000-0000-0001-000000000001"));
    EXPECT_EQ(fromBlocks, PipelineLibrary::adapting(legacy));
}

}  // namespace
}  // namespace vl
