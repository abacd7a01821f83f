// Catalog rows, configuration validation messages, creation and the estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "native/dsp.h"

namespace {

// Checks the filter catalog against tables written out by hand, then checks how configurations are
// validated, built and measured. The tables hold the expected rows, and the tests walk them by
// index, so their order is part of what is tested. One small helper builds the block
// configurations for validation, creation and the size estimate, which must agree on what they
// accept. The last test covers the older record format, which has its own messages and its own
// rule for disabled blocks.
struct KindRow {
    const char* identifier;
    const char* name;
    const char* category;
    std::uint32_t parameters;
    std::uint32_t latency;
    std::uint32_t flags;
    const char* summary;
};

// The position in this table is the kind number, so a row inserted in the middle would shift the
// kinds after it.
const KindRow kKinds[] = {
    {"bypass", "Bypass", "Utility", 0, 0, 0, "Pass finite samples unchanged."},
    {"gain", "Gain", "Level", 1, 0, 0, "Constant level adjustment."},
    {"highPass", "High pass", "Tone", 1, 0, 4, "Second-order Butterworth high pass."},
    {"denoise", "Denoise (experimental)", "Cleanup", 2, 512, 9, "Learned-profile or manual spectral subtraction."},
    {"delay", "Delay", "Timing", 1, 0, 2, "Pure sample delay with no dry blend or feedback."},
    {"peakCeiling", "Hard peak ceiling", "Level", 1, 0, 8, "Instantaneous sample clamp."},
    {"lowPass", "Low pass", "Tone", 1, 0, 4, "Second-order Butterworth low pass."},
    {"parametricEQ", "Parametric EQ", "Tone", 3, 0, 4, "One peaking EQ band; compose bands as separate blocks."},
    {"compressor", "Compressor", "Level", 5, 0, 8, "Feed-forward peak-envelope hard-knee compression."},
    {"noiseGate", "Noise gate", "Cleanup", 6, 0, 8, "Threshold gate with hysteresis, hold and smoothed gain."},
    {"polarityInvert", "Polarity invert", "Utility", 0, 0, 0, "Multiply samples by minus one."},
};

// Here kind chooses the filter and id is the parameter number used in configurations. The same id
// can belong to several kinds with other limits: id 2 reaches 10,000 Hz for kind 2 but 20,000 Hz
// for kind 6.
struct ParamRow {
    std::uint32_t kind;
    std::uint32_t id;
    const char* identifier;
    const char* name;
    const char* unit;
    double def, min, max, step;
};

// Rows of one kind must stay together and in catalog order, because the test derives the row index
// from their position. The order does not follow the ids: kind 7 lists 2, 1, 3.
const ParamRow kParams[] = {
    {1, 1, "gainDB", "Gain", "dB", 0, -60, 24, 0.5},
    {2, 2, "frequencyHz", "Cutoff", "Hz", 100, 20, 10000, 1},
    {3, 4, "thresholdDB", "Estimated input noise RMS", "dBFS", -50, -100, -10, 0.1},
    {3, 9, "reductionDB", "Maximum reduction", "dB", 12, 0, 30, 0.1},
    {4, 10, "delayMS", "Delay", "ms", 0, 0, 2000, 1},
    {5, 11, "ceilingDB", "Sample peak ceiling", "dBFS", -1, -24, 0, 0.5},
    {6, 2, "frequencyHz", "Cutoff", "Hz", 12000, 20, 20000, 1},
    {7, 2, "frequencyHz", "Center frequency", "Hz", 1000, 20, 20000, 1},
    {7, 1, "gainDB", "Gain", "dB", 0, -24, 24, 0.5},
    {7, 3, "q", "Q", "", 1, 0.1, 18, 0.1},
    {8, 4, "thresholdDB", "Threshold", "dBFS", -18, -60, 0, 1},
    {8, 5, "ratio", "Ratio", ":1", 4, 1, 20, 0.1},
    {8, 6, "attackMS", "Attack", "ms", 10, 0.1, 200, 0.1},
    {8, 7, "releaseMS", "Release", "ms", 100, 5, 2000, 1},
    {8, 8, "makeupDB", "Makeup gain", "dB", 0, -24, 24, 0.5},
    {9, 4, "thresholdDB", "Open threshold", "dBFS", -45, -100, 0, 1},
    {9, 12, "hysteresisDB", "Close hysteresis", "dB", 6, 0, 24, 1},
    {9, 6, "attackMS", "Attack", "ms", 5, 0.1, 200, 0.1},
    {9, 13, "holdMS", "Hold", "ms", 50, 0, 2000, 1},
    {9, 7, "releaseMS", "Release", "ms", 100, 5, 2000, 1},
    {9, 9, "reductionDB", "Closed attenuation", "dB", 80, 0, 100, 1},
};

TEST(DspCatalog, KindsMatchTheGoldenTable) {
    ASSERT_EQ(VLDSPCatalogCount(), 11u);
    for (std::uint32_t k = 0; k < 11; ++k) {
        SCOPED_TRACE(k);
        const VLDSPCatalogRow* row = VLDSPCatalogEntry(k);
        ASSERT_NE(row, nullptr);
        // The two lookups must return the same pointer, not just rows with equal contents.
        EXPECT_EQ(VLDSPFilter(k), row);
        EXPECT_EQ(row->kind, static_cast<std::int32_t>(k));
        EXPECT_STREQ(row->identifier, kKinds[k].identifier);
        EXPECT_STREQ(row->name, kKinds[k].name);
        EXPECT_STREQ(row->category, kKinds[k].category);
        EXPECT_STREQ(row->summary, kKinds[k].summary);
        // Notes are only required to be non-empty here; the exact text is checked below for kinds
        // 3 and 10.
        EXPECT_GT(std::strlen(row->notes), 0u);
        EXPECT_EQ(row->parameterCount, kKinds[k].parameters);
        EXPECT_EQ(row->fixedLatencyFrames, kKinds[k].latency);
        EXPECT_EQ(row->flags, kKinds[k].flags);
        EXPECT_EQ(row->reserved, 0u);
    }
    EXPECT_STREQ(VLDSPCatalogEntry(3)->notes,
                 "Learn measures this filter's input noise spectrum; manual mode assumes white noise. Can distort "
                 "speech or produce musical noise. Not a gate or a full noise-removal processor.");
    EXPECT_STREQ(VLDSPCatalogEntry(10)->notes, "Polarity reversal, not an adjustable phase rotation.");
    // With 11 kinds, 10 is the last valid index. The largest 32-bit value checks the far end of
    // the range as well.
    EXPECT_EQ(VLDSPCatalogEntry(11), nullptr);
    EXPECT_EQ(VLDSPFilter(0xFFFFFFFFu), nullptr);
}

TEST(DspCatalog, ParameterRowsMatchTheGoldenTable) {
    std::uint32_t row = 0;
    std::uint32_t previousKind = 0;
    for (const ParamRow& expected : kParams) {
        // The row index restarts whenever the kind changes, so the three entries of kind 7 are
        // looked up as rows 0, 1 and 2.
        if (expected.kind != previousKind) row = 0;
        previousKind = expected.kind;
        SCOPED_TRACE(std::string(expected.identifier) + " of kind " + std::to_string(expected.kind));
        const VLDSPParameterRow* p = VLDSPParameterAt(expected.kind, row++);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->parameterID, expected.id);
        EXPECT_STREQ(p->identifier, expected.identifier);
        EXPECT_STREQ(p->name, expected.name);
        EXPECT_STREQ(p->unit, expected.unit);
        EXPECT_EQ(p->present, 1u);
        // Exact comparison of doubles works because the expected limits and steps are written as
        // the same decimal values as in the catalog, with no arithmetic in between.
        EXPECT_EQ(p->defaultValue, expected.def);
        EXPECT_EQ(p->minimum, expected.min);
        EXPECT_EQ(p->maximum, expected.max);
        EXPECT_EQ(p->step, expected.step);
    }
    // Asking for the row just past the end must give null. For kind 9, which has six parameters,
    // that is row 6, so an extra catalog row would be noticed here.
    for (std::uint32_t k = 0; k < 11; ++k) EXPECT_EQ(VLDSPParameterAt(k, VLDSPCatalogEntry(k)->parameterCount), nullptr);
    EXPECT_EQ(VLDSPParameterAt(0, 0), nullptr);
    EXPECT_EQ(VLDSPParameterAt(10, 0), nullptr);
    EXPECT_EQ(VLDSPParameterAt(11, 0), nullptr);
}

// The result points into params and copies nothing, so a non-empty vector must outlive the
// configuration. Passing {} is fine even though it is a temporary, because an empty list gives a
// null pointer and a count of zero.
VLDSPBlockConfigV1 block(std::int32_t kind, const std::vector<VLDSPParameterValue>& params, std::int32_t enabled = 1) {
    return {1, kind, enabled, static_cast<std::uint32_t>(params.size()), params.empty() ? nullptr : params.data()};
}

// The count is stored apart from the vector so that a case can claim a block while passing a null
// pointer. The separate flag is needed because data() of an empty vector may or may not be null.
struct ValidationCase {
    const char* what;
    std::vector<VLDSPBlockConfigV1> configs;
    std::uint32_t count;
    bool nullConfigs;
    float sampleRate;
    const char* message;  // null: valid
};

TEST(DspValidation, EachRuleHasItsMessage) {
    // The parameter vectors are static because the configurations below keep pointers into them.
    static const std::vector<VLDSPParameterValue> gain{{1, -6.0}};
    static const std::vector<VLDSPParameterValue> gainAsFrequency{{2, 100.0}};
    static const std::vector<VLDSPParameterValue> ratioTwice{{5, 2.0}, {5, 3.0}};
    static const std::vector<VLDSPParameterValue> anyParam{{1, 0.0}};
    static const std::vector<VLDSPParameterValue> idAbove13{{14, 0.0}};
    static const std::vector<VLDSPParameterValue> gainHigh{{1, 24.5}};
    static const std::vector<VLDSPParameterValue> gainNaN{{1, std::nan("")}};
    static const std::vector<VLDSPParameterValue> hpEdges{{2, 20.0}};
    static const std::vector<VLDSPParameterValue> delayMax{{10, 2000.0}};
    // Each bad configuration starts from a valid gain block and changes one field, so only one
    // rule can be the cause of the refusal.
    VLDSPBlockConfigV1 badVersion = block(1, gain);
    badVersion.version = 2;
    VLDSPBlockConfigV1 badEnabled = block(1, gain);
    badEnabled.enabled = 2;
    VLDSPBlockConfigV1 nullParams{1, 1, 1, 1, nullptr};
    // Claims 17 parameters while the array holds two, so the count must be refused before the
    // values are read.
    VLDSPBlockConfigV1 tooManyParams{1, 8, 1, 17, ratioTwice.data()};
    // Cases with a message break one rule each, since validation reports a single message. Some
    // sit just past a limit: 17 blocks against 16, gain 24.5 against a maximum of 24, kind 11 when
    // the last is 10.
    const std::vector<ValidationCase> cases = {
        {"empty chain", {}, 0, true, 48000.0f, nullptr},
        {"valid blocks", {block(1, gain), block(2, hpEdges), block(4, delayMax)}, 3, false, 48000.0f, nullptr},
        {"44.1 kHz", {}, 0, true, 44100.0f, "Only 48000 Hz mono is supported."},
        {"17 blocks", std::vector<VLDSPBlockConfigV1>(17, block(0, {})), 17, false, 48000.0f,
         "Expected at most 16 blocks and a valid configuration pointer."},
        {"null configs", {}, 1, true, 48000.0f, "Expected at most 16 blocks and a valid configuration pointer."},
        {"version 2", {badVersion}, 1, false, 48000.0f, "Invalid configuration version, filter kind or enabled flag."},
        {"kind 11", {block(11, {})}, 1, false, 48000.0f, "Invalid configuration version, filter kind or enabled flag."},
        {"kind -1", {block(-1, {})}, 1, false, 48000.0f, "Invalid configuration version, filter kind or enabled flag."},
        {"enabled 2", {badEnabled}, 1, false, 48000.0f, "Invalid configuration version, filter kind or enabled flag."},
        {"null parameters", {nullParams}, 1, false, 48000.0f, "Invalid bounded parameter array."},
        {"17 parameters", {tooManyParams}, 1, false, 48000.0f, "Invalid bounded parameter array."},
        {"gain given frequency", {block(1, gainAsFrequency)}, 1, false, 48000.0f,
         "Unknown or duplicate filter parameter."},
        {"ratio twice", {block(8, ratioTwice)}, 1, false, 48000.0f, "Unknown or duplicate filter parameter."},
        {"polarity with a parameter", {block(10, anyParam)}, 1, false, 48000.0f,
         "Unknown or duplicate filter parameter."},
        {"id above 13", {block(1, idAbove13)}, 1, false, 48000.0f, "Unknown or duplicate filter parameter."},
        {"gain above range", {block(1, gainHigh)}, 1, false, 48000.0f, "Filter parameter outside supported range."},
        {"NaN value", {block(1, gainNaN)}, 1, false, 48000.0f, "Filter parameter outside supported range."},
        {"disabled block out of range", {block(1, gainHigh, 0)}, 1, false, 48000.0f,
         "Filter parameter outside supported range."},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.what);
        const VLDSPBlockConfigV1* configs = c.nullConfigs ? nullptr : c.configs.data();
        char message[128];
        // Filling the buffer with 'x' leaves no terminator in it, so the string check passes only
        // if the call wrote one. This matters for valid input too, where an empty message is
        // expected.
        std::memset(message, 'x', sizeof message);
        const std::int32_t result = VLDSPValidateV1(configs, c.count, message, sizeof message, c.sampleRate);
        // A case without a message is valid and expects 0; the others expect -1.
        EXPECT_EQ(result, c.message ? -1 : 0);
        EXPECT_STREQ(message, c.message ? c.message : "");
        // Creation reports the same message and the estimate refuses the same input.
        std::memset(message, 'x', sizeof message);
        VLDSPPipeline* p = VLDSPCreateChannelsV1(configs, c.count, 2, message, sizeof message, c.sampleRate);
        EXPECT_EQ(p == nullptr, c.message != nullptr);
        EXPECT_STREQ(message, c.message ? c.message : "");
        // In the refused cases p is null here, so this also relies on destroying null being
        // allowed.
        VLDSPDestroy(p);
        // The estimate has no message buffer and signals refusal with a negative number, so only
        // its sign is compared.
        EXPECT_EQ(VLDSPEstimatedBytesV1(configs, c.count, 2, c.sampleRate) < 0, c.message != nullptr);
        // Null or empty message buffers never suppress validation.
        EXPECT_EQ(VLDSPValidateV1(configs, c.count, nullptr, 64, c.sampleRate), result);
        EXPECT_EQ(VLDSPValidateV1(configs, c.count, message, 0, c.sampleRate), result);
    }
}

TEST(DspValidation, MessagesAreTruncatedLikeSnprintf) {
    char message[8];
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(VLDSPValidateV1(nullptr, 0, message, sizeof message, 44100.0f), -1);
    // Eight bytes hold seven characters and the terminator, which cuts the message after "Only
    // 48".
    EXPECT_STREQ(message, "Only 48");
    char one[1] = {'x'};
    EXPECT_EQ(VLDSPValidateV1(nullptr, 0, one, 1, 44100.0f), -1);
    // A buffer of one byte has room for the terminator alone.
    EXPECT_EQ(one[0], '\0');

    // The channel message carries an en dash (3 bytes of UTF-8).
    char full[64];
    EXPECT_EQ(VLDSPCreateChannelsV1(nullptr, 0, 9, full, sizeof full, 48000.0f), nullptr);
    // The literal is split before the 8 because a hex escape takes in as many hex digits as
    // follow, and would read \x938 as one value.
    EXPECT_STREQ(full, "Expected 1\xE2\x80\x93" "8 source channels; no mono fallback.");
    EXPECT_EQ(VLDSPCreateChannelsV1(nullptr, 0, 0, full, sizeof full, 48000.0f), nullptr);
    EXPECT_STREQ(full, "Expected 1\xE2\x80\x93" "8 source channels; no mono fallback.");
    char shortBuf[12];
    EXPECT_EQ(VLDSPCreateChannelsV1(nullptr, 0, 9, shortBuf, sizeof shortBuf, 48000.0f), nullptr);
    // Truncation counts bytes, not characters. Twelve bytes leave room for 11: the ten of
    // "Expected 1" and the first of the dash's three, so the text ends inside a character.
    EXPECT_STREQ(shortBuf, "Expected 1\xE2");
}

TEST(DspCreate, LatencyChannelsAndBlockCount) {
    const std::vector<VLDSPParameterValue> delay2s{{10, 2000.0}};
    const std::vector<VLDSPParameterValue> delay0{{10, 0.0}};
    const std::vector<VLDSPParameterValue> delayHalf{{10, 0.0104}};  // 0.4992 samples rounds to 0
    const std::vector<VLDSPParameterValue> delayRound{{10, 0.0105}};  // 0.504 samples rounds to 1
    struct Case {
        std::vector<VLDSPBlockConfigV1> blocks;
        std::uint32_t latency;
    } cases[] = {
        {{}, 0},
        {{block(4, delay0)}, 0},
        {{block(4, delay2s)}, 96000},
        {{block(4, delay2s, 0)}, 0},
        {{block(3, {})}, 512},
        {{block(3, {}), block(1, {}), block(3, {})}, 1024},
        {{block(4, delayHalf), block(4, delayRound)}, 1},
    };
    for (const Case& c : cases) {
        char message[64];
        VLDSPPipeline* p = VLDSPCreateChannelsV1(c.blocks.data(), static_cast<std::uint32_t>(c.blocks.size()), 3,
                                                 message, sizeof message, 48000.0f);
        ASSERT_NE(p, nullptr) << message;
        EXPECT_EQ(VLDSPLatencyFrames(p), c.latency);
        EXPECT_EQ(VLDSPChannels(p), 3u);
        EXPECT_EQ(VLDSPBlockCount(p), c.blocks.size());
        VLDSPDestroy(p);
    }
    // The getters accept a null pipeline and answer zero, and destroying null does nothing.
    EXPECT_EQ(VLDSPChannels(nullptr), 0u);
    EXPECT_EQ(VLDSPLatencyFrames(nullptr), 0u);
    EXPECT_EQ(VLDSPBlockCount(nullptr), 0u);
    VLDSPDestroy(nullptr);
}

TEST(DspCreate, SixteenBlocksEightChannels) {
    std::vector<VLDSPBlockConfigV1> blocks;
    // The remainder runs through kinds 0 to 10 and then 0 to 4, so each kind appears at least once
    // in a chain of the maximum length. No parameters are passed, which is valid for every kind.
    for (std::int32_t i = 0; i < 16; ++i) blocks.push_back(block(i % 11, {}));
    char message[64];
    VLDSPPipeline* p = VLDSPCreateChannelsV1(blocks.data(), 16, 8, message, sizeof message, 48000.0f);
    ASSERT_NE(p, nullptr) << message;
    EXPECT_EQ(VLDSPChannels(p), 8u);
    EXPECT_EQ(VLDSPBlockCount(p), 16u);
    VLDSPDestroy(p);
    // The same blocks go through the creation call that takes no channel count, which must build
    // one channel. The first pipeline is destroyed before its pointer is reused.
    p = VLDSPCreateV1(blocks.data(), 16, message, sizeof message, 48000.0f);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(VLDSPChannels(p), 1u);
    VLDSPDestroy(p);
}

TEST(DspEstimate, MatchesTheWorkedFigures) {
    const std::vector<VLDSPParameterValue> delay2s{{10, 2000.0}};
    const VLDSPBlockConfigV1 denoise = block(3, {});
    // The cost of one channel is multiplied by the channel count: 2,312 + 344 + 16 + 20,552 =
    // 23,224 bytes, twice that for two channels. The next check states the total as a plain
    // number.
    EXPECT_EQ(VLDSPEstimatedBytesV1(&denoise, 1, 2, 48000.0f), 2 * (2312 + 344 + 16 + 20552));
    EXPECT_EQ(VLDSPEstimatedBytesV1(&denoise, 1, 2, 48000.0f), 46448);
    const VLDSPBlockConfigV1 delay = block(4, delay2s);
    // The last term is the delay's sample storage: 2,000 ms at 48 kHz is 96,000 samples of four
    // bytes, or 384,000 bytes.
    EXPECT_EQ(VLDSPEstimatedBytesV1(&delay, 1, 1, 48000.0f), 2312 + 344 + 8 + 384000);
    const VLDSPBlockConfigV1 disabledDelay = block(4, delay2s, 0);
    // Disabling the delay removes its sample storage from the estimate, but the block's other
    // costs remain.
    EXPECT_EQ(VLDSPEstimatedBytesV1(&disabledDelay, 1, 1, 48000.0f), 2312 + 344 + 8);
    // An empty chain still costs something per channel: 8 * 2,376 = 19,008 bytes.
    EXPECT_EQ(VLDSPEstimatedBytesV1(nullptr, 0, 8, 48000.0f), 8 * (2312 + 64));
    // Zero and nine lie just outside the accepted 1 to 8 channels and must give -1, not a size.
    EXPECT_EQ(VLDSPEstimatedBytesV1(nullptr, 0, 0, 48000.0f), -1);
    EXPECT_EQ(VLDSPEstimatedBytesV1(nullptr, 0, 9, 48000.0f), -1);
}

TEST(DspCreate, OlderRecordsBuildKindsZeroToFive) {
    char message[80];
    // These records hold kind, enabled flag and two values in place of a parameter list. The
    // second value matters for denoise, where it is the reduction in dB.
    const VLDSPBlockConfig ok[] = {{0, 1, 0, 0}, {1, 1, -6, 0}, {2, 1, 80, 0}, {3, 1, -60, 10}, {4, 1, 10, 0}, {5, 1, -3, 0}};
    VLDSPPipeline* p = VLDSPCreate(ok, 6, message, sizeof message, 48000.0f);
    ASSERT_NE(p, nullptr) << message;
    // Denoise adds 512 frames and the 10 ms delay adds 10 * 48 = 480.
    EXPECT_EQ(VLDSPLatencyFrames(p), 512u + 480u);
    EXPECT_EQ(VLDSPBlockCount(p), 6u);
    EXPECT_EQ(VLDSPChannels(p), 1u);
    VLDSPDestroy(p);

    struct Case {
        VLDSPBlockConfig block;
        float rate;
        const char* message;
    } cases[] = {
        {{6, 1, 0, 0}, 48000.0f, "Invalid block kind or enabled flag."},
        {{1, 3, 0, 0}, 48000.0f, "Invalid block kind or enabled flag."},
        {{1, 1, 25, 0}, 48000.0f, "Block parameter outside supported range."},
        {{3, 1, -50, 31}, 48000.0f, "Block parameter outside supported range."},
        {{4, 1, 2001, 0}, 48000.0f, "Block parameter outside supported range."},
        {{5, 1, 0.5f, 0}, 48000.0f, "Block parameter outside supported range."},
        {{1, 0, 25, 0}, 48000.0f, nullptr},  // a disabled block's value is not checked
        {{0, 1, 0, 0}, 96000.0f, "Only 48000 Hz mono is supported."},
    };
    for (const Case& c : cases) {
        p = VLDSPCreate(&c.block, 1, message, sizeof message, c.rate);
        EXPECT_EQ(p == nullptr, c.message != nullptr);
        // The buffer still holds the previous refusal when the valid case runs, so an empty string
        // here shows that successful creation clears it.
        EXPECT_STREQ(message, c.message ? c.message : "");
        VLDSPDestroy(p);
    }
    // A count of one with a null pointer must be refused before any record is read.
    EXPECT_EQ(VLDSPCreate(nullptr, 1, message, sizeof message, 48000.0f), nullptr);
    EXPECT_STREQ(message, "Expected at most 16 blocks and a valid configuration pointer.");
}

}  // namespace
