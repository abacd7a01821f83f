/*
 * Checks three linked things: the helper projection of a pipeline, the revision numbers that
 * follow it, and the receipts that tie saved bytes to one revision. helperProjection turns a
 * pipeline and the inputs it lists into JSON text, and the controller takes a new number from one
 * shared rising clock for each pipeline whose projection a change alters.
 * HelperSavedOnReceipt::verify compares saved bytes with the live library and records revision and
 * digest, which matches later checks again. Tracking has to be enabled first, because before that
 * there is neither a revision nor a receipt.
 */
#include <gtest/gtest.h>

#include <limits>

#include "library/pipeline_library_controller.h"
#include "platform/sha256.h"
#include "tests/library/library_fixture.h"

namespace vl {
namespace {

using namespace vl::testing;
using C = PipelineLibraryController;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const Uuid kA = pipelineID(0), kB = pipelineID(1), kC = pipelineID(2);

// A lists input 0 and has one filter, B lists input 1, C lists an id that no
// configured input has (so it never has a projection). A is selected.
PipelineLibrary threePipelines() {
    PipelineLibrary lib;
    lib.inputs = {input(0), input(1)};
    lib.pipelines = {pipeline(0, {inputID(0)}, 1), pipeline(1, {inputID(1)}), pipeline(2, {numbered(0xABC, 0)})};
    lib.selectedPipelineID = kA;
    lib.presets = {FilterPreset{numbered(kPreset, 0), "Loud", 1, {{"gainDB", 6}}}};
    return lib;
}

// Unwraps the optional, so use it just for pipelines that have a projection. Refusals are tested
// on helperProjection directly.
std::string projection(const PipelineLibrary& lib, const Uuid& id) { return *C::helperProjection(id, lib); }

TEST(LibraryHelperProjection, FormAndLimits) {
    PipelineLibrary lib = threePipelines();
    // Set so that the search for measuredSourceFormat below has something to miss: the measured
    // format must stay out of the text.
    lib.pipelines[0].measuredSourceFormat = MeasuredSourceFormat{.sourceUID = "uid-0", .sampleRate = 48000,
                                                                 .channelCount = 1, .bufferChannels = {1},
                                                                 .layoutFingerprint = ""};
    const std::string a = projection(lib, kA);
    EXPECT_EQ(a.rfind(R"({"automaticDefaultInput":false,"document":{"bypass":false,"connections":[)", 0), 0u);
    EXPECT_EQ(a.find("measuredSourceFormat"), std::string::npos);
    EXPECT_NE(a.find(R"("inputs":[{"deviceUID":"uid-0","id":"0000001A-0000-0000-0000-000000000000","name":"Input 0"}])"),
              std::string::npos);
    EXPECT_EQ(a.find("uid-1"), std::string::npos);  // an input it does not list
    // 22 is the length of the expected tail: 15 for the quoted key, 1 for the colon, 5 for false
    // and 1 for the brace.
    EXPECT_EQ(a.substr(a.size() - 22), R"("notifyChanges":false})");
    EXPECT_EQ(*C::helperProjection(kB, lib), projection(lib, kB));  // deterministic

    EXPECT_FALSE(C::helperProjection(kC, lib));               // input id without configured input
    EXPECT_FALSE(C::helperProjection(numbered(9, 9), lib));   // no such pipeline
    PipelineLibrary nan = lib;
    // NaN has no JSON form, so the whole projection is refused rather than written without the
    // parameter.
    nan.pipelines[0].filters[0].parameters["gainDB"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(C::helperProjection(kA, nan));
    PipelineLibrary none = lib;
    // An empty input list still projects, with an empty array. That differs from kC, which lists
    // an id that cannot be resolved.
    none.pipelines[1].inputIDs.clear();
    EXPECT_NE(projection(none, kB).find(R"("inputs":[])"), std::string::npos);

    // Exactly 2 MiB is accepted, one byte more is not.
    PipelineLibrary big = lib;
    // With an empty name, base is the size of everything else. Each 'n' adds one byte, as it needs
    // no JSON escape, so base + (limit - base) lands exactly on the limit.
    big.pipelines[1].name.clear();
    const std::size_t base = projection(big, kB).size();
    big.pipelines[1].name.assign(C::kMaximumProjectionBytes - base, 'n');
    EXPECT_EQ(projection(big, kB).size(), C::kMaximumProjectionBytes);
    big.pipelines[1].name += 'n';
    EXPECT_FALSE(C::helperProjection(kB, big));
}

// One change, applied to the same controller after the steps before it, and the state expected
// then. clock is also the number expected for C, which takes the last one handed out in each step.
struct Step {
    std::string name;
    std::function<void(C&)> call;
    std::optional<std::uint64_t> a, b;  // helperRevision afterwards
    std::uint64_t clock;
};

TEST(LibraryHelperRevisions, ChangesRaiseExactlyTheChangedProjections) {
    C c(threePipelines());
    EXPECT_FALSE(c.helperRevision(kA));  // tracking off
    // A change made while tracking is off leaves no revisions behind.
    c.setOptions(false, false);
    EXPECT_TRUE(c.helperRevisions().empty());

    c.enableHelperRevisionTracking();
    c.enableHelperRevisionTracking();  // once only
    // Enabling numbers the pipelines in library order. Had the second call numbered them again,
    // the map would hold 4, 5 and 6.
    EXPECT_EQ(c.helperRevisions(), (std::map<Uuid, std::uint64_t>{{kA, 1}, {kB, 2}, {kC, 3}}));
    const auto renamePreset = [](C& c) {
        PipelineLibrary next = c.library();
        next.presets[0].name = "Quiet";
        c.setLibrary(next);
    };
    const auto measureB = [](C& c) {
        PipelineLibrary next = c.library();
        next.pipelines[1].measuredSourceFormat = MeasuredSourceFormat{
            .sourceUID = "uid-1", .sampleRate = 44100, .channelCount = 2, .bufferChannels = {2}, .layoutFingerprint = ""};
        c.setLibrary(next);
    };
    // The option step shows the counting: automaticDefaultInput is in both projections, so A takes
    // 9, B 10 and C 11, then the second step raises C alone to 12. Restoring the position gives A
    // 17, not the 13 it had with the same content, because a revision does not come back with old
    // content.
    const Uuid node = filterID(0, 0);
    // C has no projection: every change gives it a new revision, which helperRevision never shows.
    const std::vector<Step> steps = {
        {"enabled", [](C&) {}, 1, 2, 3},
        {"selection", [](C& c) { c.select(kB); }, 1, 2, 4},
        {"selection back", [](C& c) { c.select(kA); }, 1, 2, 5},
        {"canvas position of A", [node](C& c) { c.setPosition(node, 10, 10); }, 6, 2, 7},
        {"a preset", renamePreset, 6, 2, 8},
        {"automaticDefaultInput (two steps)", [](C& c) { c.setOptions(true, false); }, 9, 10, 12},
        {"rename input 0, listed by A", [](C& c) { c.configureInput("uid-0", "Renamed"); }, 13, 10, 14},
        {"position moved", [node](C& c) { c.setPosition(node, 20, 20); }, 15, 10, 16},
        {"position restored", [node](C& c) { c.setPosition(node, 10, 10); }, 17, 10, 18},
        {"pipeline order", [](C& c) { c.movePipeline(1); }, 17, 10, 19},
        {"measured format of B", measureB, 17, 10, 20},
        {"select B", [](C& c) { c.select(kB); }, 17, 10, 21},
        {"remove B (three steps)", [](C& c) { c.removePipeline(); }, 17, std::nullopt, 25},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.call(c);
        EXPECT_EQ(c.helperRevision(kA), s.a);
        EXPECT_EQ(c.helperRevision(kB), s.b);
        EXPECT_FALSE(c.helperRevision(kC));
        // C keeps an entry in the map although helperRevision hides it; at() would throw if the
        // entry were gone.
        EXPECT_EQ(c.helperRevisions().at(kC), s.clock);
        EXPECT_EQ(c.helperRevisionClock(), s.clock);
    }
    EXPECT_EQ(c.helperRevisions().count(kB), 0u);
    EXPECT_FALSE(c.helperTrackingExhausted());
}

TEST(LibraryHelperRevisions, ExhaustedClock) {
    // At enabling: the first pipeline takes the last revision, the second exhausts.
    C two(twoPipelines());
    // The start value is set before enabling, since enabling hands out numbers at once. From kMax
    // - 1, pipeline 0 gets kMax and nothing is left for pipeline 1.
    two.setHelperRevisionClockForTesting(kMax - 1);
    two.enableHelperRevisionTracking();
    EXPECT_TRUE(two.helperTrackingExhausted());
    EXPECT_EQ(two.helperRevisions(), (std::map<Uuid, std::uint64_t>{{pipelineID(0), kMax}}));
    // After exhaustion a pipeline reports no revision, even if its number is still in the map.
    EXPECT_FALSE(two.helperRevision(pipelineID(0)));

    // At a change: the last revision is handed out, the next change exhausts for good.
    PipelineLibrary lib = twoPipelines();
    // With a single pipeline each change needs one number: enabling takes kMax - 1, the first
    // setPosition takes kMax, and the second finds none left.
    lib.pipelines.pop_back();
    C one(lib);
    one.setHelperRevisionClockForTesting(kMax - 2);
    one.enableHelperRevisionTracking();
    one.setPosition(filterID(0, 0), 1, 1);
    EXPECT_EQ(one.helperRevision(pipelineID(0)), kMax);
    EXPECT_FALSE(one.helperTrackingExhausted());
    one.setPosition(filterID(0, 0), 2, 2);
    EXPECT_TRUE(one.helperTrackingExhausted());
    // The clock stays at its maximum. Wrapping to 0 would let numbers repeat that were already
    // handed out.
    EXPECT_EQ(one.helperRevisionClock(), kMax);
    EXPECT_FALSE(one.helperRevision(pipelineID(0)));
    one.select(pipelineID(0));  // a change that raises nothing
    EXPECT_TRUE(one.helperTrackingExhausted());
    EXPECT_FALSE(one.helperRevision(pipelineID(0)));
}

// Gives the JSON bytes of the two-pipeline fixture after an optional edit; nullptr leaves the
// fixture as it is. The edit must keep the library writable, because the result of encodeJSON is
// unwrapped unchecked.
platform::Bytes saved(const std::function<void(PipelineLibrary&)>& change) {
    PipelineLibrary lib = twoPipelines();
    if (change) change(lib);
    const std::string text = *encodeJSON(lib);
    return platform::Bytes(text.begin(), text.end());
}

TEST(LibraryHelperSavedOnReceipt, Verify) {
    struct Case {
        std::string name;
        platform::Bytes bytes;
        // Runs on the controller after tracking is enabled and before verify. It is null where the
        // difference lies in the bytes alone.
        std::function<void(C&)> prepare;
        bool record;
    };
    // Changes the live side while the bytes still hold the enabled intent, the reverse of the
    // "saved pipeline disabled" case.
    const auto disableCurrent = [](C& c) { c.edit([](PipelineDocument& p) { p.enabledIntent = false; }); };
    const std::vector<Case> cases = {
        {"equal", saved(nullptr), nullptr, true},
        {"only the measured format differs",
         saved([](PipelineLibrary& l) {
             l.pipelines[0].measuredSourceFormat = MeasuredSourceFormat{
                 .sourceUID = "uid-0", .sampleRate = 48000, .channelCount = 1, .bufferChannels = {1}, .layoutFingerprint = ""};
         }),
         nullptr, true},
        {"an unlisted input, the selection and presets differ",
         saved([](PipelineLibrary& l) {
             // Pipeline 0 does not list input 1, and its projection holds neither selection nor
             // presets, so the bytes still count as saved for it.
             l.inputs[1].name = "Other";
             l.selectedPipelineID = pipelineID(1);
             l.presets.clear();
         }),
         nullptr, true},
        {"not a library", platform::Bytes{'{', '}'}, nullptr, false},
        {"invalid bytes", platform::Bytes{0xFF, 0x00}, nullptr, false},
        {"saved pipeline disabled", saved([](PipelineLibrary& l) { l.pipelines[0].enabledIntent = false; }), nullptr,
         false},
        {"saved intent absent", saved([](PipelineLibrary& l) { l.pipelines[0].enabledIntent.reset(); }), nullptr,
         false},
        {"current pipeline disabled", saved(nullptr), disableCurrent, false},
        {"pipeline name differs", saved([](PipelineLibrary& l) { l.pipelines[0].name = "Other"; }), nullptr, false},
        {"listed input differs", saved([](PipelineLibrary& l) { l.inputs[0].deviceUID = "other"; }), nullptr, false},
        {"an option differs", saved([](PipelineLibrary& l) { l.notifyChanges = true; }), nullptr, false},
        {"pipeline missing from saved", saved([](PipelineLibrary& l) {
             // The selection moves along because decode refuses a library whose selected pipeline
             // is absent. The bytes are then a valid library that lacks just pipeline 0.
             l.pipelines.erase(l.pipelines.begin());
             l.selectedPipelineID = pipelineID(1);
         }),
         nullptr, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        C c(twoPipelines());
        c.enableHelperRevisionTracking();
        if (k.prepare) k.prepare(c);
        const std::optional<HelperSavedOnReceipt> r = HelperSavedOnReceipt::verify(k.bytes, c, pipelineID(0));
        // Must stop the test on a mismatch, since r is dereferenced below.
        ASSERT_EQ(r.has_value(), k.record);
        if (!r) continue;
        EXPECT_EQ(r->pipelineID, pipelineID(0));
        EXPECT_EQ(r->revision, *c.helperRevision(pipelineID(0)));
        EXPECT_EQ(r->projectionDigest, platform::sha256(projection(c.library(), pipelineID(0))));
        EXPECT_TRUE(r->matches(c));
    }

    // Equal bytes are not enough: an untracked controller has no revision to record.
    C untracked(twoPipelines());
    EXPECT_FALSE(HelperSavedOnReceipt::verify(saved(nullptr), untracked, pipelineID(0)));
}

TEST(LibraryHelperSavedOnReceipt, Matches) {
    C c(twoPipelines());
    c.enableHelperRevisionTracking();
    const HelperSavedOnReceipt r = *HelperSavedOnReceipt::verify(saved(nullptr), c, pipelineID(0));

    c.setOutputVolume(0.5, pipelineID(1));  // another pipeline
    c.select(pipelineID(1));
    EXPECT_TRUE(r.matches(c));

    // A change later undone still ends the match: the revision moved on.
    c.select(pipelineID(0));
    c.toggleFilter(filterID(0, 0));
    EXPECT_FALSE(r.matches(c));
    c.toggleFilter(filterID(0, 0));
    // Pipeline 1 keeps its changed volume, so the expected library carries it too. The rest is
    // back at the fixture's values.
    PipelineLibrary undone = twoPipelines();
    undone.pipelines[1].output.volume = 0.5;
    EXPECT_EQ(c.library(), undone);
    EXPECT_FALSE(r.matches(c));

    // Another digest, revision or pipeline: no match.
    C fresh(twoPipelines());
    fresh.enableHelperRevisionTracking();
    const HelperSavedOnReceipt ok = *HelperSavedOnReceipt::verify(saved(nullptr), fresh, pipelineID(0));
    EXPECT_TRUE(ok.matches(fresh));
    // Each line alters one field of ok, which matches as it stands, so a matches that ignored that
    // field would fail here.
    EXPECT_FALSE(HelperSavedOnReceipt(pipelineID(0), ok.revision, platform::Sha256Digest{}).matches(fresh));
    EXPECT_FALSE(HelperSavedOnReceipt(pipelineID(0), ok.revision + 1, ok.projectionDigest).matches(fresh));
    EXPECT_FALSE(HelperSavedOnReceipt(pipelineID(7), ok.revision, ok.projectionDigest).matches(fresh));
}

}  // namespace
}  // namespace vl
