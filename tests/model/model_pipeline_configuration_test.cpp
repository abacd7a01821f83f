/*
 * Checks saved pipeline settings end to end: the catalog facts behind each block kind, the exact
 * JSON of a configuration and its filter nodes, and how loading and saving behave against an
 * in-memory store. Decoding is strict and throws JsonError for a missing required key or a wrong
 * type. load() builds on it: a text that fails to decode gives the defaults, and one that decodes
 * has its block list and output name repaired while other fields pass through as stored. Several
 * tests compare the stored text before and after, because neither load() nor a failed save() may
 * change it.
 */
#include "model/filter_catalog.h"
#include "model/pipeline_configuration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace vl {
namespace {

using platform::InMemoryKeyValueStore;
using platform::StoredValue;

// Compared byte for byte, so key order and spacing count. It is also the text that the decode
// cases edit, and the sign that load() fell back to defaults. Unset fields such as outputID and
// outputVolume have no key here.
const char* const kDefaultJson =
    R"({"inputUID":"","outputName":"Stenvo Microphone","matchSource":true,"notifyChanges":false,)"
    R"("automaticDefaultInput":false,"blocks":[{"kind":"denoise","enabled":false,"value":12},)"
    R"({"kind":"delay","enabled":true,"value":0}]})";

// A complete mono profile for the denoise node of the round trip. 1.5f and -70 are exact in
// binary, so comparing them afterwards does not depend on rounding.
LearnedNoiseProfile profile() {
    LearnedNoiseProfile p;
    p.sourceUID = "mic";
    p.upstreamFingerprint = std::string(64, '0');
    p.powers.assign(257, 1.5f);
    p.measuredInputDBFS = -70;
    p.sampleFrames = 143616;
    p.windowCount = 560;
    return p;
}

// ASSERT_TRUE requires a function that returns void. On failure it leaves only this helper, and
// the calling test goes on with whatever the store held before.
void store(InMemoryKeyValueStore& s, std::string_view text) {
    ASSERT_TRUE(s.write(PipelineConfiguration::kStoreKey, StoredValue::data(StoredValue::Data(text.begin(), text.end()))));
}

// The marker keeps "no data under the key" apart from data that is present but empty.
std::string storedText(const InMemoryKeyValueStore& s) {
    const auto data = s.readData(PipelineConfiguration::kStoreKey);
    return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

TEST(BlockKind, RawValuesAndCatalogFacts) {
    EXPECT_EQ(blockKindFromRawValue("highPass"), BlockKind::highPass);
    // Matching is exact: other case, a trailing space and the empty string are all refused.
    for (const char* bad : {"HighPass", "highpass", "HIGHPASS", "highPass ", ""}) EXPECT_FALSE(blockKindFromRawValue(bad)) << bad;

    struct Row {
        BlockKind kind;
        const char* raw;
        std::int32_t catalogID;
        const char* title;
        const char* unit;
        double defaultValue;
        ClosedRange range;
    };
    // Rows follow the order of kAllBlockKinds, not the catalog IDs, which run 3, 2, 1, 5, 4 here.
    // Raw names are saved as "kind" and IDs as "typeID", so changing either would alter how
    // existing settings are read.
    const Row rows[] = {
        {BlockKind::denoise, "denoise", 3, "Denoise (experimental)", "dB", 12, {0, 30}},
        {BlockKind::highPass, "highPass", 2, "High pass", "Hz", 100, {20, 10000}},
        {BlockKind::gain, "gain", 1, "Gain", "dB", 0, {-60, 24}},
        {BlockKind::limiter, "limiter", 5, "Hard peak ceiling", "dBFS", -1, {-24, 0}},
        {BlockKind::delay, "delay", 4, "Delay", "ms", 0, {0, 2000}},
    };
    // Must stop the test on a mismatch, since the loop indexes rows by the size of the other list
    // and could run past its end.
    ASSERT_EQ(std::size(rows), kAllBlockKinds.size());
    for (std::size_t i = 0; i < kAllBlockKinds.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(kAllBlockKinds[i], r.kind);
        EXPECT_STREQ(blockKindRawValue(r.kind), r.raw);
        EXPECT_EQ(blockKindCatalogID(r.kind), r.catalogID);
        EXPECT_EQ(blockKindTitle(r.kind), r.title);
        EXPECT_EQ(blockKindUnit(r.kind), r.unit);
        EXPECT_EQ(blockKindDefaultValue(r.kind), r.defaultValue);
        EXPECT_EQ(blockKindRange(r.kind), r.range) << r.raw;
    }
}

TEST(PipelineConfiguration, DefaultsAndTheirJson) {
    const PipelineConfiguration config;
    EXPECT_EQ(*encodeJSON(config), kDefaultJson);
    // An unset volume counts as full volume, 1.0.
    EXPECT_EQ(config.effectiveOutputVolume(), 1.0);
    PipelineConfiguration quiet;
    quiet.outputVolume = 0.25;
    EXPECT_EQ(quiet.effectiveOutputVolume(), 0.25);
    quiet.outputVolume = 3.0;  // not clamped
    EXPECT_EQ(quiet.effectiveOutputVolume(), 3.0);
}

// Sets fields away from their defaults, so that one dropped by the encoder or the decoder would
// show up after the trip.
TEST(PipelineConfiguration, FullRoundTrip) {
    PipelineConfiguration config;
    config.measuredSourceFormat = MeasuredSourceFormat{"mic", 48000, 1, {1}, "0000000000000001"};
    // Given in lower case on purpose: the encoded text below has it in upper case.
    config.outputID = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    config.inputUID = "mic";
    config.outputName = "Desk \"mic\"";
    config.matchSource = false;
    config.outputVolume = 0.5;
    config.notifyChanges = true;
    // The default is a present false, so only a reset removes the key from the text.
    config.automaticDefaultInput.reset();
    FilterNode gain = FilterCatalogAdapter::makeNode(1);
    gain.parameters["gainDB"] = -3.5;
    FilterNode denoise = FilterCatalogAdapter::makeNode(3);
    denoise.enabled = false;
    denoise.noiseProfile = profile();
    denoise.noiseReference = LearnedNoiseReference{1, 2.5};
    config.filterNodes = std::vector<FilterNode>{gain, denoise};
    config.blocks = {ProcessingBlock{BlockKind::limiter, false, -2}};

    const auto text = encodeJSON(config);
    ASSERT_TRUE(text);
    // A prefix check: the measured format is written before all other keys.
    EXPECT_EQ(text->rfind(R"({"measuredSourceFormat":{"sourceUID":"mic",)", 0), 0u);
    // The match stops at the opening quote of the node's id, because makeNode() sets it and the
    // test does not fix its value.
    EXPECT_NE(text->find(R"("outputID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","inputUID":"mic",)"
                         R"("outputName":"Desk \"mic\"","matchSource":false,"outputVolume":0.5,"notifyChanges":true,)"
                         R"("filterNodes":[{"id":")"),
              std::string::npos);
    // The double brace closes the node right after its parameters, which proves that a node
    // without a noise profile or reference writes no key for them.
    EXPECT_NE(text->find(R"("typeID":1,"enabled":true,"parameters":{"gainDB":-3.5}})"), std::string::npos);
    EXPECT_EQ(text->find("automaticDefaultInput"), std::string::npos);
    EXPECT_NE(text->find(R"("noiseReference":{"version":1,"offsetDB":2.5}}],"blocks":[{"kind":"limiter")"),
              std::string::npos);

    const auto back = decodeJSON<PipelineConfiguration>(*text);
    EXPECT_EQ(back.measuredSourceFormat, config.measuredSourceFormat);
    EXPECT_EQ(back.outputID, config.outputID);
    EXPECT_EQ(back.outputName, config.outputName);
    EXPECT_EQ(back.matchSource, false);
    EXPECT_EQ(back.outputVolume, 0.5);
    EXPECT_EQ(back.notifyChanges, true);
    EXPECT_FALSE(back.automaticDefaultInput);
    EXPECT_EQ(back.filterNodes, config.filterNodes);
    EXPECT_EQ(back.blocks, config.blocks);
    // Encoding the decoded copy must give the same text, which also covers fields not compared one
    // by one above.
    EXPECT_EQ(*encodeJSON(back), *text);

    config.outputVolume = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encodeJSON(config));
    // The infinite volume has to go first; otherwise it would still make the encoding fail and
    // hide whether a NaN deep inside a node's parameters is noticed.
    config.outputVolume.reset();
    (*config.filterNodes)[0].parameters["gainDB"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(encodeJSON(config));
}

TEST(PipelineConfiguration, DecodeRules) {
    // Optional keys missing decode as absent, whatever the field's default.
    const auto minimal = decodeJSON<PipelineConfiguration>(
        R"({"inputUID":"a","outputName":"b","matchSource":true,"notifyChanges":false,"blocks":[],"unknown":[1]})");
    EXPECT_FALSE(minimal.automaticDefaultInput);
    EXPECT_FALSE(minimal.filterNodes);
    EXPECT_TRUE(minimal.blocks.empty());
    // An explicit null reads the same as a missing key for optional fields.
    const auto nulls = decodeJSON<PipelineConfiguration>(
        R"({"inputUID":"a","outputName":"b","matchSource":true,"notifyChanges":false,"blocks":[],)"
        R"("outputID":null,"filterNodes":null,"automaticDefaultInput":null})");
    EXPECT_FALSE(nulls.outputID);
    EXPECT_FALSE(nulls.filterNodes);

    const std::string base = kDefaultJson;
    // The required keys. Each is removed from an otherwise good text, so the error can come only
    // from its absence.
    for (const char* key : {"inputUID", "outputName", "matchSource", "notifyChanges", "blocks"}) {
        auto obj = platform::parseJson(base);
        obj.erase(key);
        EXPECT_THROW(decodeJSON<PipelineConfiguration>(*platform::writeJson(obj)), JsonError) << key;
    }
    // Nodes without blocks do not decode.
    EXPECT_THROW(decodeJSON<PipelineConfiguration>(
                     R"({"inputUID":"","outputName":"x","matchSource":true,"notifyChanges":false,"filterNodes":[]})"),
                 JsonError);

    struct Case {
        const char* what;
        const char* replaceFrom;
        const char* replaceTo;
        bool decodes;
    };
    // Each row swaps one piece of the default text. Rows that replace "inputUID" put a new key in
    // front and then repeat "inputUID", so nothing is lost. "value":0} occurs just once, in the
    // delay block, since the denoise block has 12.
    const Case cases[] = {
        {"wrong type", R"("matchSource":true)", R"("matchSource":1)", false},
        {"unknown kind", R"("kind":"delay")", R"("kind":"Delay")", false},
        {"block value as text", R"("value":0})", R"("value":"0"})", false},
        {"bad output id", R"("inputUID")", R"("outputID":"not-a-uuid","inputUID")", false},
        {"lower-case output id", R"("inputUID")", R"("outputID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","inputUID")", true},
        {"volume as integer", R"("inputUID")", R"("outputVolume":1,"inputUID")", true},
    };
    for (const auto& c : cases) {
        std::string text = base;
        // If the default text changes so that a piece is no longer found, find() returns npos and
        // replace() throws std::out_of_range, so a stale row cannot pass unnoticed.
        text.replace(text.find(c.replaceFrom), std::strlen(c.replaceFrom), c.replaceTo);
        if (c.decodes)
            EXPECT_NO_THROW(decodeJSON<PipelineConfiguration>(text)) << c.what;
        else
            EXPECT_THROW(decodeJSON<PipelineConfiguration>(text), JsonError) << c.what;
    }
}

TEST(FilterNode, DecodeRules) {
    const auto node = decodeJSON<FilterNode>(
        R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","typeID":42,"enabled":false,"parameters":{"x":1e300}})");
    EXPECT_EQ(node.id.string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(node.typeID, 42);  // catalog validity is a separate step
    EXPECT_FALSE(node.enabled);
    // Far outside any filter's range, yet kept: decoding does not clamp parameters.
    EXPECT_EQ(node.parameters.at("x"), 1e300);
    EXPECT_FALSE(node.noiseProfile);

    struct Case {
        const char* what;
        const char* json;
        bool decodes;
    };
    // A UUID needs its hyphens. 2147483648 is 2^31, one past the largest Int32, and 1.5 is not
    // whole, whereas 5.0 is accepted as 5. A bad nested profile or reference fails the whole node
    // instead of being dropped.
    const Case cases[] = {
        {"id not a UUID", R"({"id":"E621E1F8C36C495A93FC0C247A3E6E5F","typeID":1,"enabled":true,"parameters":{}})", false},
        {"typeID above Int32", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":2147483648,"enabled":true,"parameters":{}})", false},
        {"typeID fractional", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":1.5,"enabled":true,"parameters":{}})", false},
        {"typeID 5.0 is whole", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":5.0,"enabled":true,"parameters":{}})", true},
        {"parameters an array", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":1,"enabled":true,"parameters":[]})", false},
        {"parameter value text", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":1,"enabled":true,"parameters":{"gainDB":"1"}})", false},
        {"no parameters", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":1,"enabled":true})", false},
        {"no enabled", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":1,"parameters":{}})", false},
        {"bad profile", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":3,"enabled":true,"parameters":{},"noiseProfile":{"version":1}})", false},
        {"bad reference", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":3,"enabled":true,"parameters":{},"noiseReference":{"offsetDB":1}})", false},
    };
    for (const auto& c : cases) {
        if (c.decodes)
            EXPECT_NO_THROW(decodeJSON<FilterNode>(c.json)) << c.what;
        else
            EXPECT_THROW(decodeJSON<FilterNode>(c.json), JsonError) << c.what;
    }
    // Index 3 is the "typeID 5.0 is whole" row, so rows added or moved above it would break this
    // line.
    EXPECT_EQ(decodeJSON<FilterNode>(cases[3].json).typeID, 5);
}

TEST(PipelineConfiguration, LoadRepairs) {
    auto blocksJson = [](const std::string& blocks, const std::string& name = "Mic") {
        return R"({"inputUID":"u","outputName":")" + name +
               R"(","matchSource":true,"notifyChanges":false,"blocks":[)" + blocks + "]}";
    };
    auto block = [](const char* kind, const char* value) {
        return std::string(R"({"kind":")") + kind + R"(","enabled":true,"value":)" + value + "}";
    };
    struct Case {
        const char* what;
        std::string stored;
        std::vector<double> expectedValues;
    };
    std::string thirteen;
    // Gains 0 to 12 all lie within -60 to 24, so clamping cannot change them, and the missing 12
    // in the result shows that the last block was cut, not the first.
    for (int i = 0; i < 13; ++i) thirteen += (i ? "," : "") + block("gain", std::to_string(i).c_str());
    // A value out of range moves to the nearest end of its kind's range instead of causing a
    // fallback to the defaults. An empty list is a legal choice and does not bring the default
    // blocks back.
    const Case cases[] = {
        {"13 blocks keep the first 12", blocksJson(thirteen), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"an empty list stays empty", blocksJson(""), {}},
        {"gain 100 -> 24", blocksJson(block("gain", "100")), {24}},
        {"gain -100 -> -60", blocksJson(block("gain", "-100")), {-60}},
        {"delay 2500 -> 2000", blocksJson(block("delay", "2500")), {2000}},
        {"denoise 50 -> 30 (reduction range)", blocksJson(block("denoise", "50")), {30}},
        {"limiter 3 -> 0", blocksJson(block("limiter", "3")), {0}},
        {"highPass 5 -> 20", blocksJson(block("highPass", "5")), {20}},
        {"in range kept", blocksJson(block("gain", "-6.5")), {-6.5}},
    };
    // Values are compared in order, so reordered blocks would fail as well.
    for (const auto& c : cases) {
        InMemoryKeyValueStore s;
        store(s, c.stored);
        const auto config = PipelineConfiguration::load(s);
        std::vector<double> values;
        for (const auto& b : config.blocks) values.push_back(b.value);
        EXPECT_EQ(values, c.expectedValues) << c.what;
        EXPECT_EQ(storedText(s), c.stored) << "load never rewrites the store: " << c.what;
    }

    struct NameCase {
        std::string stored;
        std::string loaded;
    };
    // Four bytes in UTF-8 and two units in UTF-16. Eighty of them survive whole, so the limit of
    // 80 counts neither bytes nor UTF-16 units.
    const std::string emoji = "\xF0\x9F\x8E\xA4";  // U+1F3A4
    std::string eightyEmoji, hundred, eighty;
    for (int i = 0; i < 80; ++i) eightyEmoji += emoji;
    // Cycles through the alphabet, so that a cut at the wrong place or from the wrong end gives a
    // different string.
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
    eighty = hundred.substr(0, 80);
    const NameCase names[] = {
        {R"(  \n\t \r\n )", "Stenvo Microphone"},
        {"", "Stenvo Microphone"},
        {R"( \u2028 Desk mic\u00a0 )", "Desk mic"},
        {"  " + hundred + "  ", eighty},
        {eightyEmoji, eightyEmoji},
        {"e\\u0301" + eighty, "e\xCC\x81" + eighty.substr(0, 79)},  // a cluster counts once
    };
    for (const auto& n : names) {
        InMemoryKeyValueStore s;
        store(s, blocksJson("", n.stored));
        EXPECT_EQ(PipelineConfiguration::load(s).outputName, n.loaded) << n.stored;
    }
}

TEST(PipelineConfiguration, LoadFallsBackToDefaults) {
    const std::string full =
        R"({"inputUID":"u","outputName":"n","matchSource":true,"notifyChanges":false,"blocks":[]})";
    // Not JSON at all, an array at the top, an object without keys, and a wrong type. The loop
    // below adds texts that lack one required key each.
    std::vector<std::string> stored = {"not json", "[]", "{}", R"({"blocks":7})"};
    for (const char* key : {"inputUID", "outputName", "matchSource", "notifyChanges", "blocks"}) {
        auto obj = platform::parseJson(full);
        obj.erase(key);
        stored.push_back(*platform::writeJson(obj));
    }
    for (const auto& text : stored) {
        InMemoryKeyValueStore s;
        store(s, text);
        // No part of a broken text is salvaged: inputUID "u" is readable in several of these, yet
        // the result equals the full defaults.
        EXPECT_EQ(*encodeJSON(PipelineConfiguration::load(s)), kDefaultJson) << text;
        EXPECT_EQ(storedText(s), text);
    }
    InMemoryKeyValueStore empty;
    EXPECT_EQ(*encodeJSON(PipelineConfiguration::load(empty)), kDefaultJson);
    InMemoryKeyValueStore notData;
    // The same JSON that would load as data is ignored when it is stored as a text value, because
    // the configuration is read only as data.
    ASSERT_TRUE(notData.write(PipelineConfiguration::kStoreKey, StoredValue::text(full)));
    EXPECT_EQ(*encodeJSON(PipelineConfiguration::load(notData)), kDefaultJson);
}

TEST(PipelineConfiguration, LoadLeavesOtherFieldsUnchecked) {
    InMemoryKeyValueStore s;
    // The same gain of 100 appears in a node and in a block. Only the block is clamped, to 24; the
    // node keeps 100 and the volume keeps 7, so code that uses them must do its own range checks.
    store(s, R"({"inputUID":"u","outputName":"n","matchSource":false,"notifyChanges":true,"outputVolume":7,)"
             R"("filterNodes":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","typeID":1,"enabled":true,)"
             R"("parameters":{"gainDB":100}}],"blocks":[{"kind":"gain","enabled":false,"value":100}]})");
    const auto config = PipelineConfiguration::load(s);
    EXPECT_EQ(config.outputVolume, 7);
    ASSERT_TRUE(config.filterNodes);
    EXPECT_EQ(config.filterNodes->at(0).parameters.at("gainDB"), 100);
    EXPECT_EQ(config.blocks.at(0).value, 24);
    EXPECT_FALSE(config.blocks.at(0).enabled);
    EXPECT_FALSE(config.matchSource);
    EXPECT_TRUE(config.notifyChanges);
    // A configuration with present, empty nodes runs no filters, whatever its blocks.
    PipelineConfiguration emptyChain;
    // The default blocks stay in place, including an enabled delay, so the empty result shows that
    // present nodes take priority over blocks.
    emptyChain.filterNodes = std::vector<FilterNode>{};
    EXPECT_TRUE(FilterCatalogAdapter::nodes(emptyChain).empty());
}

TEST(PipelineConfiguration, SaveReportsFailures) {
    InMemoryKeyValueStore s;
    PipelineConfiguration config;
    config.outputName = "Podcast";
    ASSERT_TRUE(config.save(s));
    EXPECT_EQ(PipelineConfiguration::load(s).outputName, "Podcast");
    const std::string saved = storedText(s);

    // NaN cannot be encoded, so this save fails before there is anything to write.
    PipelineConfiguration broken;
    broken.outputVolume = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(broken.save(s));  // reported, and the stored value is untouched
    EXPECT_EQ(storedText(s), saved);

    // From here on the store refuses writes. The configuration is the one saved successfully
    // above, so the failure comes from the store and not from the encoding.
    s.setWriteHook([](std::string_view, std::optional<StoredValue>&) { return InMemoryKeyValueStore::Fault::refuse; });
    EXPECT_FALSE(config.save(s));
    EXPECT_EQ(storedText(s), saved);
}

}  // namespace
}  // namespace vl
