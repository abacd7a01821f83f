/*
 * Checks how the adapter describes the engine's filters, builds default nodes, validates them and
 * converts between older single-value blocks and nodes, and which parameters count as live.
 * Several tests walk the list from definitions() and compare it with tables written out here, so a
 * catalog edit has to be repeated in those tables. Validation reports through a thrown
 * PipelineEditError, which a helper turns into text so that acceptance and the exact sentence are
 * compared alike. Nodes are copied or changed step by step to show which rule answers first.
 */
#include "model/filter_catalog.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

namespace vl {
namespace {

// Empty text means validate() returned without throwing. Only PipelineEditError is caught, so
// another exception type escapes and fails the test instead of passing for a message.
std::string validationMessage(const FilterNode& node) {
    try {
        FilterCatalogAdapter::validate(node);
    } catch (const PipelineEditError& e) {
        return e.message;
    }
    return "";
}

// The level is the one value that varies, because the adjustment rule adds the reference's offset
// to it.
LearnedNoiseProfile profileAt(double level) {
    LearnedNoiseProfile p;
    p.sourceUID = "mic";
    p.upstreamFingerprint = std::string(64, '0');
    p.powers.assign(257, 1.0f);
    p.measuredInputDBFS = level;
    p.sampleFrames = 143616;
    p.windowCount = 560;
    return p;
}

TEST(FilterCatalogAdapter, DefinitionsMirrorTheEngineCatalog) {
    const auto defs = FilterCatalogAdapter::definitions();
    ASSERT_EQ(defs.size(), 11u);
    std::size_t parameters = 0;
    const char* identifiers[] = {"bypass", "gain", "highPass", "denoise", "delay", "peakCeiling",
                                 "lowPass", "parametricEQ", "compressor", "noiseGate", "polarityInvert"};
    for (std::size_t i = 0; i < defs.size(); ++i) {
        // A filter's id is also its position in the list. Inserting a filter anywhere but at the
        // end would shift the later ids, and nodes refer to their filter by that number.
        EXPECT_EQ(defs[i].id, static_cast<std::int32_t>(i));
        EXPECT_EQ(defs[i].identifier, identifiers[i]);
        parameters += defs[i].parameters.size();
    }
    // Gain, both cutoffs, delay and ceiling give 5, denoise 2, the equalizer 3, the compressor 5
    // and the gate 6, which makes 21. Bypass and polarity invert have none.
    EXPECT_EQ(parameters, 21u);

    const auto denoise = FilterCatalogAdapter::definition(3);
    ASSERT_TRUE(denoise);
    EXPECT_EQ(denoise->name, "Denoise (experimental)");
    EXPECT_EQ(denoise->category, "Cleanup");
    EXPECT_EQ(denoise->summary, "Learned-profile or manual spectral subtraction.");
    EXPECT_EQ(denoise->fixedLatencyFrames, 512u);
    EXPECT_EQ(denoise->flags, 9u);
    ASSERT_EQ(denoise->parameters.size(), 2u);
    // The four numbers at the end are default, minimum, maximum and step. The default of 12 comes
    // back in makeNode(3), and 0 and 30 in the range message.
    EXPECT_EQ(denoise->parameters[1], (FilterParameterDefinition{9, "reductionDB", "Maximum reduction", "dB", 12, 0, 30, 0.1}));
    EXPECT_EQ(FilterCatalogAdapter::definition(7)->parameters[2].unit, "");
    // Looking up an id outside 0 to 10 gives an empty optional, whereas makeNode() throws for the
    // same ids.
    EXPECT_FALSE(FilterCatalogAdapter::definition(11));
    EXPECT_FALSE(FilterCatalogAdapter::definition(-1));
}

TEST(FilterCatalogAdapter, MakeNode) {
    const FilterNode denoise = FilterCatalogAdapter::makeNode(3);
    EXPECT_EQ(denoise.typeID, 3);
    EXPECT_TRUE(denoise.enabled);
    // Comparing the whole map proves that each parameter of the type is filled with its default
    // and that nothing else is added.
    EXPECT_EQ(denoise.parameters, (std::map<std::string, double>{{"thresholdDB", -50}, {"reductionDB", 12}}));
    EXPECT_FALSE(denoise.noiseProfile);
    EXPECT_FALSE(denoise.noiseReference);
    EXPECT_NE(FilterCatalogAdapter::makeNode(3).id, denoise.id);
    EXPECT_TRUE(FilterCatalogAdapter::makeNode(10).parameters.empty());
    for (std::int32_t type : {11, -1, 42}) {
        try {
            FilterCatalogAdapter::makeNode(type);
            // Reached only when makeNode() did not throw. Without it, a call that accepted an
            // unknown type would pass unnoticed.
            ADD_FAILURE() << type;
        } catch (const PipelineEditError& e) {
            EXPECT_EQ(e.message, "Unknown filter type " + std::to_string(type) + ".");
        }
    }
}

// Every parameter of the catalog, pushed out of range, gives its own sentence;
// a default node of every type validates.
TEST(FilterCatalogAdapter, RangeMessagesForTheWholeCatalog) {
    // The key needs the type as well as the identifier, since equal identifiers can have different
    // limits: frequencyHz ends at 10000 for type 2 and at 20000 for type 6. The unit follows the
    // upper bound after a space, so Q, which has no unit, ends in "18.0 .".
    const std::map<std::pair<int, std::string>, std::string> expected = {
        {{1, "gainDB"}, "Gain must be between -60.0 and 24.0 dB."},
        {{2, "frequencyHz"}, "Cutoff must be between 20.0 and 10000.0 Hz."},
        {{3, "thresholdDB"}, "Estimated input noise RMS must be between -100.0 and -10.0 dBFS."},
        {{3, "reductionDB"}, "Maximum reduction must be between 0.0 and 30.0 dB."},
        {{4, "delayMS"}, "Delay must be between 0.0 and 2000.0 ms."},
        {{5, "ceilingDB"}, "Sample peak ceiling must be between -24.0 and 0.0 dBFS."},
        {{6, "frequencyHz"}, "Cutoff must be between 20.0 and 20000.0 Hz."},
        {{7, "frequencyHz"}, "Center frequency must be between 20.0 and 20000.0 Hz."},
        {{7, "gainDB"}, "Gain must be between -24.0 and 24.0 dB."},
        {{7, "q"}, "Q must be between 0.1 and 18.0 ."},
        {{8, "thresholdDB"}, "Threshold must be between -60.0 and 0.0 dBFS."},
        {{8, "ratio"}, "Ratio must be between 1.0 and 20.0 :1."},
        {{8, "attackMS"}, "Attack must be between 0.1 and 200.0 ms."},
        {{8, "releaseMS"}, "Release must be between 5.0 and 2000.0 ms."},
        {{8, "makeupDB"}, "Makeup gain must be between -24.0 and 24.0 dB."},
        {{9, "thresholdDB"}, "Open threshold must be between -100.0 and 0.0 dBFS."},
        {{9, "hysteresisDB"}, "Close hysteresis must be between 0.0 and 24.0 dB."},
        {{9, "attackMS"}, "Attack must be between 0.1 and 200.0 ms."},
        {{9, "holdMS"}, "Hold must be between 0.0 and 2000.0 ms."},
        {{9, "releaseMS"}, "Release must be between 5.0 and 2000.0 ms."},
        {{9, "reductionDB"}, "Closed attenuation must be between 0.0 and 100.0 dB."},
    };
    // The lookup below catches a catalog parameter without an expected sentence. This count
    // catches the reverse, a sentence whose parameter is no longer in the catalog.
    std::size_t seen = 0;
    for (const auto& def : FilterCatalogAdapter::definitions()) {
        FilterNode node = FilterCatalogAdapter::makeNode(def.id);
        EXPECT_EQ(validationMessage(node), "") << def.identifier;
        // A node with no parameters at all also passes, so a missing value is not an error; only
        // values that are present get a range check.
        EXPECT_EQ(validationMessage(FilterNode{Uuid::random(), def.id, false, {}, {}, {}}), "") << def.identifier;
        for (const auto& p : def.parameters) {
            const auto it = expected.find({def.id, p.identifier});
            ASSERT_NE(it, expected.end()) << def.identifier << "." << p.identifier;
            ++seen;
            // One step beyond each end is the nearest wrong value, such as 30.1 and -0.1 for the
            // maximum reduction. NaN needs its own case because it compares false with both
            // bounds, so a plain "below minimum or above maximum" test would accept it.
            for (double bad : {p.maximum + p.step, p.minimum - p.step, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
                // Each bad value goes into a fresh copy, so one parameter alone is wrong and the
                // message can only be about that one.
                FilterNode changed = node;
                changed.parameters[p.identifier] = bad;
                EXPECT_EQ(validationMessage(changed), it->second) << bad;
                changed.enabled = false;  // disabled nodes are checked the same way
                EXPECT_EQ(validationMessage(changed), it->second);
            }
            // Both limits belong to the allowed range.
            for (double edge : {p.minimum, p.maximum}) {
                FilterNode changed = node;
                changed.parameters[p.identifier] = edge;
                EXPECT_EQ(validationMessage(changed), "");
            }
        }
        FilterNode extra = node;
        extra.parameters["gainDb"] = 0;  // keys are exact
        EXPECT_EQ(validationMessage(extra), def.name + " contains an unknown parameter.");
    }
    EXPECT_EQ(seen, expected.size());

    FilterNode gain = FilterCatalogAdapter::makeNode(1);
    gain.parameters["gainDB"] = 24.5;
    EXPECT_EQ(validationMessage(gain), "Gain must be between -60.0 and 24.0 dB.");
    gain.parameters["gainDB"] = 24;
    EXPECT_EQ(validationMessage(gain), "");
    EXPECT_EQ(validationMessage(FilterNode{Uuid::random(), 11, true, {}, {}, {}}),
              "Unknown filter type 11; its saved data has been retained.");
}

TEST(FilterCatalogAdapter, ValidationOrderAndNoiseAdjustment) {
    const std::string adjustment = "The learned noise adjustment is invalid. Saved data has been preserved.";
    FilterNode denoise = FilterCatalogAdapter::makeNode(3);
    // The reference holds a version and an offset to the profile's measured level, so it is
    // rejected when there is no profile to apply it to.
    denoise.noiseReference = LearnedNoiseReference{1, -30};
    EXPECT_EQ(validationMessage(denoise), adjustment);  // no profile

    // The sum of measured level and offset must lie within -100 to -10, the same limits as
    // thresholdDB. Here -70 - 30 = -100 passes and -70 - 35 = -105 fails; -70 + 60 = -10 passes
    // and -70 + 60.5 = -9.5 fails.
    denoise.noiseProfile = profileAt(-70);
    EXPECT_EQ(validationMessage(denoise), "");  // -100 exactly
    denoise.noiseReference->offsetDB = -35;
    EXPECT_EQ(validationMessage(denoise), adjustment);  // -105
    denoise.noiseReference->offsetDB = 60;
    EXPECT_EQ(validationMessage(denoise), "");  // -10 exactly
    denoise.noiseReference->offsetDB = 60.5;
    EXPECT_EQ(validationMessage(denoise), adjustment);
    // The offset of 0 would give a valid -70, so the version number 2 alone causes the rejection.
    denoise.noiseReference = LearnedNoiseReference{2, 0};
    EXPECT_EQ(validationMessage(denoise), adjustment);  // invalid reference
    denoise.noiseReference = LearnedNoiseReference{1, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(validationMessage(denoise), adjustment);

    // Without a reference the profile itself is not checked here.
    denoise.noiseReference.reset();
    denoise.noiseProfile->windowCount = 0;
    EXPECT_EQ(validationMessage(denoise), "");

    FilterNode gain = FilterCatalogAdapter::makeNode(1);
    // The sum would be -50 and in range, so the rejection shows that a reference is refused on a
    // node that is not a denoiser.
    gain.noiseProfile = profileAt(-50);
    gain.noiseReference = LearnedNoiseReference{1, 0};
    EXPECT_EQ(validationMessage(gain), adjustment);

    // Order: unknown type, adjustment, unknown key, range.
    gain.parameters["gainDB"] = 99;
    gain.parameters["bogus"] = 0;
    EXPECT_EQ(validationMessage(gain), adjustment);
    gain.noiseReference.reset();
    EXPECT_EQ(validationMessage(gain), "Gain contains an unknown parameter.");
    gain.parameters.erase("bogus");
    EXPECT_EQ(validationMessage(gain), "Gain must be between -60.0 and 24.0 dB.");
    gain.typeID = 99;
    // The reference is put back so that the unknown type has an adjustment error to take
    // precedence over.
    gain.noiseReference = LearnedNoiseReference{1, 0};
    EXPECT_EQ(validationMessage(gain), "Unknown filter type 99; its saved data has been retained.");
}

TEST(FilterCatalogAdapter, RangeBoundText) {
    // Whole numbers keep one decimal, negative zero keeps its sign, and very small values use a
    // two-digit exponent. Fingerprints spell numbers differently: there 12 is written without
    // ".0".
    const std::pair<double, const char*> cases[] = {
        {24, "24.0"}, {10000, "10000.0"}, {0.1, "0.1"}, {-60, "-60.0"}, {0, "0.0"},
        {-0.0, "-0.0"}, {2.5, "2.5"}, {1e-5, "1e-05"}, {20000, "20000.0"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(rangeBoundText(value), text) << value;
}

TEST(FilterCatalogAdapter, LegacyValueParameters) {
    // An old block carries a single value, so each kind names the one parameter that receives it.
    // For denoise, which has two, that is the reduction.
    const std::pair<BlockKind, const char*> expected[] = {
        {BlockKind::denoise, "reductionDB"}, {BlockKind::highPass, "frequencyHz"}, {BlockKind::gain, "gainDB"},
        {BlockKind::limiter, "ceilingDB"},   {BlockKind::delay, "delayMS"},
    };
    for (const auto& [kind, identifier] : expected) {
        const auto p = FilterCatalogAdapter::legacyValueParameter(kind);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->identifier, identifier);
    }
}

TEST(FilterCatalogAdapter, LegacyBlocksBecomeNodesWithStableIds) {
    PipelineConfiguration config;
    config.blocks = {ProcessingBlock{BlockKind::gain, true, 6}, ProcessingBlock{BlockKind::delay, false, 10},
                     ProcessingBlock{BlockKind::denoise, true, 99}};
    const auto nodes = FilterCatalogAdapter::nodes(config);
    ASSERT_EQ(nodes.size(), 3u);
    // The last group of the id counts the block's position. Random ids would make two conversions
    // of the same configuration unequal, which the repeated call below checks.
    EXPECT_EQ(nodes[0].id.string(), "00000000-0000-0000-0001-000000000000");
    EXPECT_EQ(nodes[1].id.string(), "00000000-0000-0000-0001-000000000001");
    EXPECT_EQ(nodes[2].id.string(), "00000000-0000-0000-0001-000000000002");
    EXPECT_EQ(nodes[0].typeID, 1);
    EXPECT_EQ(nodes[0].parameters, (std::map<std::string, double>{{"gainDB", 6}}));
    EXPECT_EQ(nodes[1].parameters, (std::map<std::string, double>{{"delayMS", 10}}));
    EXPECT_FALSE(nodes[1].enabled);
    // The value lands on the reduction; the threshold keeps its default; nothing is checked here.
    EXPECT_EQ(nodes[2].parameters, (std::map<std::string, double>{{"thresholdDB", -50}, {"reductionDB", 99}}));
    EXPECT_EQ(FilterCatalogAdapter::nodes(config), nodes);  // the same ids every time

    // Once filterNodes is set it is returned as it stands, and the blocks still present in the
    // configuration are ignored.
    config.filterNodes = std::vector<FilterNode>{FilterCatalogAdapter::makeNode(7)};
    EXPECT_EQ(FilterCatalogAdapter::nodes(config), *config.filterNodes);

    FilterNode gainWithout = FilterCatalogAdapter::makeNode(1);
    gainWithout.parameters.clear();
    gainWithout.enabled = false;
    FilterNode denoise = FilterCatalogAdapter::makeNode(3);
    denoise.parameters["reductionDB"] = 7;
    // Five nodes become two blocks: the low-pass, the bypass and the unknown type 42 have no block
    // kind and are dropped. The others keep their order and enabled state, and the missing gainDB
    // reads as 0.
    const auto blocks = FilterCatalogAdapter::legacyBlocks(
        {FilterCatalogAdapter::makeNode(6), gainWithout, FilterCatalogAdapter::makeNode(0), denoise,
         FilterNode{Uuid::random(), 42, true, {}, {}, {}}});
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (ProcessingBlock{BlockKind::gain, false, 0}));
    EXPECT_EQ(blocks[1], (ProcessingBlock{BlockKind::denoise, true, 7}));
}

TEST(LiveParameterSupport, Table) {
    // Types missing here have no live parameter. That includes delay and the parametric equalizer,
    // although the catalog gives them parameters.
    const std::map<int, std::set<std::string>> live = {
        {1, {"gainDB"}},
        {2, {"frequencyHz"}},
        {3, {"thresholdDB", "reductionDB"}},
        {5, {"ceilingDB"}},
        {6, {"frequencyHz"}},
        {8, {"thresholdDB", "ratio", "attackMS", "releaseMS", "makeupDB"}},
        {9, {"thresholdDB", "hysteresisDB", "attackMS", "holdMS", "releaseMS", "reductionDB"}},
    };
    // Every type is tried with the identifiers of all types, plus a wrongly capitalized and an
    // unknown one, so a match on the key alone would fail.
    std::set<std::string> allKeys = {"GainDB", "unknown"};
    for (const auto& def : FilterCatalogAdapter::definitions())
        for (const auto& p : def.parameters) allKeys.insert(p.identifier);
    for (int type = -1; type <= 11; ++type) {
        FilterNode node{Uuid::random(), type, true, {}, {}, {}};
        for (const auto& key : allKeys) {
            // The count comes first because at() throws for a type that is not in the table.
            const bool expected = live.count(type) && live.at(type).count(key);
            EXPECT_EQ(LiveParameterSupport::supports(node, key), expected) << type << " " << key;
            // A disabled node supports no live change, even for listed keys. The flag is restored
            // afterwards because the next key uses the same node.
            node.enabled = false;
            EXPECT_FALSE(LiveParameterSupport::supports(node, key));
            node.enabled = true;
        }
    }
}

}  // namespace
}  // namespace vl
