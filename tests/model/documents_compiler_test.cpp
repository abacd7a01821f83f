/*
 * Checks how PipelineCompiler judges a pipeline document and turns it into a runtime
 * configuration. validate returns messages in a fixed order, and runtimeConfiguration throws them
 * joined, or refuses graphs that are valid but cannot be run yet. Most tests take the valid
 * Fixture, break one or more parts and compare the complete message list, so an extra or reordered
 * message fails too. After inputs or filters change, connectOrderedPath has to run again, or the
 * old links add messages of their own. The last test feeds in documents adapted from a legacy
 * configuration.
 */
#include "model/filter_catalog.h"
#include "model/filter_runtime.h"
#include "model/pipeline_compiler.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <string>

namespace vl {
namespace {

Uuid uuid(const char* text) { return *Uuid::parse(text); }
// Builds a readable id from a group and a number: numbered(0x1A, 1) is
// 0000001A-0000-0000-0000-000000000001. n is printed in decimal, so it must fit twelve digits for
// the text to parse.
Uuid numbered(unsigned group, std::size_t n) {
    char text[64];  // room for any group and n, so -O2 sees no truncation
    std::snprintf(text, sizeof text, "%08X-0000-0000-0000-%012zu", group, n);
    return uuid(text);
}

// The messages are compared word for word. The expected lists below keep the order of these
// constants, with messages about a filter's type or parameters falling between kConnIds and
// kEndpoint.
const char* const kName = "Give the pipeline a name of 1\u201380 characters.";
const char* const kMicName = "Use a single-line microphone name of 1\u201380 characters and at most 200 UTF-8 bytes.";
const char* const kVolume = "Output volume must be between 0 and 1.";
const char* const kNoInput = "Select at least one configured input.";
const char* const kSize = "The pipeline exceeds the supported node or connection limit.";
const char* const kInputRef = "An input reference is missing or duplicated.";
const char* const kNodeIds = "Node identities must be unique.";
const char* const kConnIds = "Connection identities must be unique.";
const char* const kEndpoint = "A connection uses an absent node, wrong direction or unsupported port.";
const char* const kFanIn = "An input port has more than one source.";
const char* const kCycle = "Audio connections contain a cycle.";
const char* const kInputOpen = "A configured pipeline input is disconnected.";
const char* const kFilterOpen = "A filter must have one connected input and output.";
const char* const kOutputOpen = "The output has a disconnected input port.";

constexpr auto kIn = PipelineEndpointKind::input;
constexpr auto kFilter = PipelineEndpointKind::filter;
constexpr auto kOutput = PipelineEndpointKind::output;
// The default type is the one the compiler accepts, so a test has to name another type to get an
// endpoint refused for it.
PipelineEndpoint ep(PipelineEndpointKind kind, const Uuid& id, std::string port,
                    AudioPortType type = AudioPortType::monoFloat48k) {
    return {kind, id, std::move(port), type};
}

// A library with two inputs (the second without a device) and one valid
// pipeline: input 0 -> gain -> denoise (disabled) -> output.
struct Fixture {
    PipelineLibrary library;
    // These accessors return references into the library's vectors. Adding a pipeline, input or
    // filter can leave an earlier reference dangling, so tests that go on editing copy the ids
    // first.
    PipelineDocument& doc() { return library.pipelines[0]; }
    const Uuid& input() { return library.inputs[0].id; }
    const Uuid& filter(std::size_t i) { return doc().filters[i].id; }
    const Uuid& output() { return doc().output.id; }

    Fixture() {
        library.inputs = {{numbered(0x1A, 0), "usb-mic", "USB"}, {numbered(0x1A, 1), "", "Spare"}};
        PipelineDocument d;
        d.id = numbered(0xD0C, 0);
        d.name = "Podcast";
        d.inputIDs = {library.inputs[0].id};
        FilterNode gain = FilterCatalogAdapter::makeNode(1);
        gain.parameters["gainDB"] = 6;
        FilterNode denoise = FilterCatalogAdapter::makeNode(3);
        // One disabled filter lets the compile tests tell a node's own switch from the effect of
        // bypass.
        denoise.enabled = false;
        d.filters = {gain, denoise};
        d.output = PipelineOutput{.id = numbered(0x0C7, 0), .name = "Desk mic", .matchSource = false, .volume = 0.5};
        // Runs after inputs, filters and output are set, because the links are built from their
        // ids.
        d.connectOrderedPath();
        library.pipelines = {d};
        library.selectedPipelineID = d.id;
        // Both flags are on so that the compile test can see them come from the library; the base
        // configuration it passes in has one off and the other absent.
        library.notifyChanges = true;
        library.automaticDefaultInput = true;
    }

    // Keeps the messages in the order validate reports them, which the tests rely on.
    std::vector<std::string> issues() {
        std::vector<std::string> out;
        for (const auto& i : PipelineCompiler::validate(doc(), library)) out.push_back(i.message);
        return out;
    }
    // Returns the message of the refusal or a marker for success, so both outcomes compare as
    // strings. An exception of another type passes through and fails the test.
    std::string compileFailure() {
        try {
            PipelineCompiler::runtimeConfiguration(doc(), library, PipelineConfiguration());
            return "<compiled>";
        } catch (const PipelineEditError& e) {
            return e.message;
        }
    }
};

using Issues = std::vector<std::string>;

// Lets two configurations be compared in full through their JSON text.
std::string text(const PipelineConfiguration& c) { return encodeJSON(c).value_or("<unwritable>"); }

TEST(PipelineCompilerValidate, OrderedPathIsAcceptable) {
    Fixture f;
    EXPECT_EQ(f.issues(), Issues{});
}

TEST(PipelineCompilerValidate, NameAndVolumeChecksComeFirst) {
    Fixture f;
    // A name of white space alone counts as empty, and a line break makes the microphone name
    // invalid.
    f.doc().name = " \t";
    f.doc().output.name = "Desk\nmic";
    f.doc().output.volume = 1.5;
    // With no inputs listed there is no input to report as disconnected, but the output is still
    // reported open, as is each of the two filters.
    f.doc().inputIDs.clear();
    f.doc().connections.clear();
    EXPECT_EQ(f.issues(), (Issues{kName, kMicName, kVolume, kNoInput, kFilterOpen, kFilterOpen, kOutputOpen}));

    Fixture longName;
    // One character over the limit of 80.
    longName.doc().name = std::string(81, 'x');
    EXPECT_EQ(longName.issues(), Issues{kName});
}

TEST(PipelineCompilerValidate, ConnectionChecks) {
    struct Case {
        const char* what;
        std::vector<std::pair<PipelineEndpoint, PipelineEndpoint>> links;  // with no filters
        Issues expected;
    };
    Fixture f;
    // Keeps the gain filter alone, so each case needs just two links for a complete path. The ids
    // are copied below because the document is edited in the loop.
    f.doc().filters.resize(1);
    const Uuid in = f.input(), flt = f.filter(0), out = f.output();
    // A refused link is dropped before the later checks. In "output as a source" the second link
    // also aims at the filter's in port, yet there is no kFanIn; the filter merely lacks an
    // output. Accepted links do count: two links into one port give kFanIn, and kFilterOpen as
    // well, because two inputs are not one. A filter feeding itself has one input and one output,
    // so kCycle stands alone.
    const Case cases[] = {
        {"stereo endpoint",
         {{ep(kIn, in, "out", AudioPortType::stereoFloat48k), ep(kOutput, out, "in0")}},
         {kEndpoint, kInputOpen, kFilterOpen, kOutputOpen}},
        {"output as a source",
         {{ep(kIn, in, "out"), ep(kFilter, flt, "in")}, {ep(kOutput, out, "in0"), ep(kFilter, flt, "in")}},
         {kEndpoint, kFilterOpen, kOutputOpen}},
        {"filter's in port as a source",
         {{ep(kIn, in, "out"), ep(kFilter, flt, "in")}, {ep(kFilter, flt, "in"), ep(kOutput, out, "in0")}},
         {kEndpoint, kFilterOpen, kOutputOpen}},
        {"output port beyond the inputs",
         {{ep(kIn, in, "out"), ep(kFilter, flt, "in")}, {ep(kFilter, flt, "out"), ep(kOutput, out, "in1")}},
         {kEndpoint, kFilterOpen, kOutputOpen}},
        {"output port with a leading zero",
         {{ep(kIn, in, "out"), ep(kFilter, flt, "in")}, {ep(kFilter, flt, "out"), ep(kOutput, out, "in00")}},
         {kEndpoint, kFilterOpen, kOutputOpen}},
        {"two sources into one filter port",
         {{ep(kIn, in, "out"), ep(kFilter, flt, "in")},
          {ep(kIn, in, "out"), ep(kFilter, flt, "in")},
          {ep(kFilter, flt, "out"), ep(kOutput, out, "in0")}},
         {kFanIn, kFilterOpen}},
        {"filter feeding itself",
         {{ep(kIn, in, "out"), ep(kOutput, out, "in0")}, {ep(kFilter, flt, "out"), ep(kFilter, flt, "in")}},
         {kCycle}},
    };
    for (const Case& c : cases) {
        // The fixture is shared by the cases, so the links of the previous case must go first.
        f.doc().connections.clear();
        for (std::size_t i = 0; i < c.links.size(); ++i)
            f.doc().connections.push_back({numbered(0xC0, i), c.links[i].first, c.links[i].second});
        EXPECT_EQ(f.issues(), c.expected) << c.what;
    }
}

TEST(PipelineCompilerValidate, IdentityAndCatalogChecks) {
    Fixture twice;
    // One repeated input breaks two rules: the reference is duplicated, and so is the node
    // identity. The path is rebuilt so that no open port joins the list.
    twice.doc().inputIDs.push_back(twice.input());
    twice.doc().connectOrderedPath();
    EXPECT_EQ(twice.issues(), (Issues{kInputRef, kNodeIds}));

    Fixture conn;
    conn.doc().connections[1].id = conn.doc().connections[0].id;
    EXPECT_EQ(conn.issues(), Issues{kConnIds});

    // A filter the catalog rejects reports between the identity and connection checks.
    Fixture unknown;
    unknown.doc().filters[0].typeID = 42;
    unknown.doc().filters[1].parameters["reductionDB"] = 31;
    // Refusing the last link leaves the second filter without an output and the output without a
    // source, hence one kFilterOpen and one kOutputOpen. The first filter stays connected,
    // although its type is unknown.
    unknown.doc().connections.back().destination.port = "in7";
    unknown.doc().connections[0].id = unknown.doc().connections[1].id;
    EXPECT_EQ(unknown.issues(), (Issues{kConnIds, "Unknown filter type 42; its saved data has been retained.",
                                        "Maximum reduction must be between 0.0 and 30.0 dB.", kEndpoint,
                                        kFilterOpen, kOutputOpen}));

    Fixture many;
    // One filter over the limit of 12. The added copies share the first filter's id, so kNodeIds
    // appears too, once for the whole document; the open filters are reported one by one.
    many.doc().filters.resize(13, many.doc().filters[0]);
    many.doc().connections.clear();
    Issues expected{kSize, kNodeIds, kInputOpen};
    expected.insert(expected.end(), 13, kFilterOpen);
    expected.push_back(kOutputOpen);
    EXPECT_EQ(many.issues(), expected);
}

TEST(PipelineCompilerValidate, StopsAtThirtyTwoIssues) {
    Fixture f;
    f.doc().inputIDs.clear();
    // None of the 40 ids is configured in the library. That gives kNoInput and kInputRef once
    // each, then kInputOpen per id until the list is full: 2 + 30 = 32, so ten inputs and both
    // filters go unreported.
    for (std::size_t i = 0; i < 40; ++i) f.doc().inputIDs.push_back(numbered(0x77, i));
    f.doc().connectOrderedPath();
    f.doc().connections.clear();
    const Issues got = f.issues();
    // Has to stop the test on a mismatch, because the lines below index into the list.
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], kNoInput);
    EXPECT_EQ(got[1], kInputRef);
    for (std::size_t i = 2; i < 32; ++i) EXPECT_EQ(got[i], kInputOpen) << i;
}

TEST(PipelineCompilerValidate, CycleIsReportedPerClosingEdge) {
    // in -> F0 -> F1 -> F0 (back), F1 -> out: entered from the input once.
    Fixture f;
    const Uuid in = f.input(), a = f.filter(0), b = f.filter(1), out = f.output();
    f.doc().connections = {{numbered(0xC0, 0), ep(kIn, in, "out"), ep(kFilter, a, "in")},
                           {numbered(0xC0, 1), ep(kFilter, a, "out"), ep(kFilter, b, "in")},
                           {numbered(0xC0, 2), ep(kFilter, b, "out"), ep(kFilter, a, "in")},
                           {numbered(0xC0, 3), ep(kFilter, b, "out"), ep(kOutput, out, "in0")}};
    // The first filter is fed by the input and by the second filter, hence kFanIn and its
    // kFilterOpen. The second filter has two outgoing links, which gives the other kFilterOpen.
    EXPECT_EQ(f.issues(), (Issues{kFanIn, kCycle, kFilterOpen, kFilterOpen}));
}

// A chain of many filters is searched without recursion: validate runs on a
// thread whose stack is far too small for one frame per node.
TEST(PipelineCompilerValidate, LongChainNeedsNoDeepStack) {
    // On a 64 KiB stack this leaves about 21 bytes per filter, far less than a recursive call
    // needs. The count is also over the filter limit, so kSize is expected, and the graph must
    // still be searched after it.
    constexpr std::size_t kFilters = 3000;
    Fixture f;
    const FilterNode gain = f.doc().filters[0];
    f.doc().filters.clear();
    for (std::size_t i = 0; i < kFilters; ++i) {
        f.doc().filters.push_back(gain);
        // Copies of one node would share its id and add kNodeIds to the result.
        f.doc().filters.back().id = numbered(0xF, i);
    }
    f.doc().connectOrderedPath();
    // Close the chain into a cycle as well: the last filter feeds the first.
    f.doc().connections.push_back(
        {numbered(0xC0, 0), ep(kFilter, f.filter(kFilters - 1), "out"), ep(kFilter, f.filter(0), "in")});

    // Carries the fixture into the thread and the messages back out. It lives on this stack, so
    // the thread must be joined before the test returns.
    struct Job {
        Fixture* f;
        Issues issues;
    } job{&f, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      j->issues = j->f->issues();
                      return nullptr;
                  },
                  &job),
              0);
    // Joining comes before job.issues is read, since the thread writes it.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // The closing link doubles the first filter's input and the last filter's output.
    EXPECT_EQ(job.issues, (Issues{kSize, kFanIn, kCycle, kFilterOpen, kFilterOpen}));
}

TEST(PipelineCompilerCompile, BuildsEveryFieldFromDocumentAndLibrary) {
    Fixture f;
    f.doc().measuredSourceFormat = MeasuredSourceFormat{"usb-mic", 44100, 1, {1}, "0000000000000001"};
    // A base configuration whose values differ from the document and library. The result must
    // equal the one built from a default base, which shows that none of these values leaks
    // through.
    PipelineConfiguration odd;
    odd.inputUID = "other";
    odd.outputName = "Old";
    odd.outputVolume = 0.1;
    odd.notifyChanges = false;
    odd.automaticDefaultInput = std::nullopt;
    odd.measuredSourceFormat = MeasuredSourceFormat{"x", 48000, 2, {2}, "0000000000000002"};
    odd.outputID = numbered(0xBAD, 0);
    odd.filterNodes = std::vector<FilterNode>{FilterCatalogAdapter::makeNode(4)};
    odd.blocks = {};

    const PipelineConfiguration c = PipelineCompiler::runtimeConfiguration(f.doc(), f.library, PipelineConfiguration());
    EXPECT_EQ(text(c), text(PipelineCompiler::runtimeConfiguration(f.doc(), f.library, odd)));
    EXPECT_EQ(c.measuredSourceFormat, f.doc().measuredSourceFormat);
    EXPECT_EQ(c.outputID, f.output());
    EXPECT_EQ(c.inputUID, "usb-mic");
    EXPECT_EQ(c.outputName, "Desk mic");
    EXPECT_FALSE(c.matchSource);
    EXPECT_EQ(c.outputVolume, 0.5);
    EXPECT_TRUE(c.notifyChanges);
    EXPECT_EQ(c.automaticDefaultInput, true);
    EXPECT_EQ(c.filterNodes, f.doc().filters);
    // The disabled denoise filter still gets a block, marked as off, so blocks and filters line up
    // one to one. Its 12 comes from the catalog's default, as the fixture sets no value.
    EXPECT_EQ(c.blocks, (std::vector<ProcessingBlock>{{BlockKind::gain, true, 6}, {BlockKind::denoise, false, 12}}));

    // The compiled configuration reads back through the runtime configuration's decoder.
    const auto decoded = decodeJSON<PipelineConfiguration>(text(c));
    EXPECT_EQ(text(decoded), text(c));

    // ... and builds a two-block DSP chain once the estimate is accepted.
    std::uint64_t estimated = 0;
    // The callback receives the memory estimate during the call, before the handle comes back, so
    // estimated can be checked right after.
    DSPPipelineHandle dsp = FilterRuntimeAdapter::createProcessor(decoded, 1, decoded.measuredSourceFormat,
                                                                  [&](std::uint64_t bytes) { estimated = bytes; });
    EXPECT_NE(dsp.get(), nullptr);
    EXPECT_GT(estimated, 0u);
}

TEST(PipelineCompilerCompile, BypassDisablesNodesButNotBlocks) {
    Fixture f;
    // Bypass switches off the copied nodes in filterNodes, while blocks keep each filter's own
    // switch: gain stays true although its node is off.
    f.doc().bypass = true;
    const PipelineConfiguration c = PipelineCompiler::runtimeConfiguration(f.doc(), f.library, PipelineConfiguration());
    ASSERT_EQ(c.filterNodes->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        FilterNode expected = f.doc().filters[i];
        expected.enabled = false;
        EXPECT_EQ((*c.filterNodes)[i], expected);
    }
    EXPECT_EQ(c.blocks, (std::vector<ProcessingBlock>{{BlockKind::gain, true, 6}, {BlockKind::denoise, false, 12}}));
    EXPECT_TRUE(f.doc().filters[0].enabled);  // the document is untouched
}

TEST(PipelineCompilerCompile, Refusals) {
    Fixture dupOutputs;
    // The copy gets a new pipeline id but keeps the output id, which is the clash being tested.
    PipelineDocument second = dupOutputs.doc();
    second.id = numbered(0xD0C, 1);
    dupOutputs.library.pipelines.push_back(second);
    dupOutputs.doc().name = "";  // output identities are judged before validation
    EXPECT_EQ(dupOutputs.compileFailure(), "Microphone output identities must be unique. Saved data has been preserved.");

    Fixture twoIssues;
    twoIssues.doc().name = "";
    twoIssues.doc().output.volume = -1;
    // Several issues become one message with a line break between them, in the order of validate.
    EXPECT_EQ(twoIssues.compileFailure(), std::string(kName) + "\n" + kVolume);

    Fixture twoInputs;
    twoInputs.doc().inputIDs.push_back(twoInputs.library.inputs[1].id);
    twoInputs.doc().connectOrderedPath();
    // Shows that the document itself is valid, so the refusal below comes from the compile step.
    // The second input has no device either, but the number of inputs is judged first.
    ASSERT_EQ(twoInputs.issues(), Issues{});
    EXPECT_EQ(twoInputs.compileFailure(),
              "This pipeline is saved, but simultaneous capture and mixing of multiple inputs is not implemented. "
              "Choose one input to run it.");

    Fixture reordered;
    // The graph is the same and only the order of the stored links differs. Compiling expects them
    // in the order of the path, so a valid document is still refused.
    std::swap(reordered.doc().connections[0], reordered.doc().connections[2]);
    ASSERT_EQ(reordered.issues(), Issues{});
    EXPECT_EQ(reordered.compileFailure(),
              "This graph is saved, but the current runtime supports one ordered filter path. "
              "Reconnect the ordered path to run it.");

    Fixture freshIds;  // connection ids are not compared
    for (auto& c : freshIds.doc().connections) c.id = Uuid::random();
    EXPECT_EQ(freshIds.compileFailure(), "<compiled>");

    Fixture noDevice;
    // The spare input is configured, but has no device to capture from.
    noDevice.doc().inputIDs = {noDevice.library.inputs[1].id};
    noDevice.doc().connectOrderedPath();
    EXPECT_EQ(noDevice.compileFailure(), "Choose a physical microphone for this configured input.");
}

// What adapting a legacy configuration cannot refuse, the compiler reports.
TEST(PipelineCompilerCompile, AdaptedLegacyValuesBecomeIssues) {
    PipelineConfiguration legacy;
    legacy.inputUID = "usb-mic";
    // 201 characters break both the 80-character and the 200-byte limit, yet give one message.
    legacy.outputName = std::string(201, 'm');
    legacy.outputVolume = 1.5;
    legacy.filterNodes = std::vector<FilterNode>(13, FilterCatalogAdapter::makeNode(1));
    // The vector holds 13 copies of one node. Without separate ids, kNodeIds would show up as
    // well.
    for (std::size_t i = 0; i < 13; ++i) (*legacy.filterNodes)[i].id = numbered(0xF, i);
    const PipelineLibrary lib = PipelineLibrary::adapting(legacy);
    std::vector<std::string> messages;
    for (const auto& i : PipelineCompiler::validate(lib.pipelines[0], lib)) messages.push_back(i.message);
    EXPECT_EQ(messages, (Issues{kMicName, kVolume, kSize}));
    EXPECT_THROW(PipelineLibrary::decode(lib.encoded()), platform::JsonError);  // the volume

    // With a volume that can be read, decoding gets as far as the limits and refuses the 13
    // filters there, with a different exception type.
    legacy.outputVolume = 1;
    legacy.outputName = "Desk";
    const PipelineLibrary ok = PipelineLibrary::adapting(legacy);
    try {
        PipelineLibrary::decode(ok.encoded());
        ADD_FAILURE() << "13 filters decoded";
    } catch (const PipelineEditError& e) {
        EXPECT_EQ(e.message, "The library exceeds supported limits.");
    }
    // Twelve filters are the most allowed, so the same configuration now survives encoding,
    // decoding and compiling with its nodes unchanged.
    legacy.filterNodes->resize(12);
    const PipelineLibrary fits = PipelineLibrary::adapting(legacy);
    const PipelineConfiguration c =
        PipelineCompiler::runtimeConfiguration(fits.pipelines[0], PipelineLibrary::decode(fits.encoded()), legacy);
    EXPECT_EQ(c.filterNodes, legacy.filterNodes);
    EXPECT_EQ(c.inputUID, "usb-mic");
}

}  // namespace
}  // namespace vl
