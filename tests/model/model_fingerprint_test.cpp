/*
 * Checks the SHA-256 fingerprint of the filters ahead of a chain position, and the rule that a
 * learned noise profile is usable only while its stored fingerprint equals the current one.
 * Expected values are JSON texts spelled out by hand and hashed, so a change in key order, number
 * format or omitted keys shows up at once. Such a change would also stop stored profiles from
 * matching. The two functions depend on each other: whether an upstream denoiser's profile is
 * usable decides what that denoiser adds to the fingerprint behind it.
 */
#include "model/filter_catalog.h"
#include "model/noise_profile_context.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/sha256.h"

namespace vl {
namespace {

// sha256("[]") and sha256("[{\"kind\":1,\"parameters\":{\"gainDB\":0}}]"), computed independently.
const std::string kEmptyChain = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
const std::string kDefaultGainAlone = "aa1b9089123fc6aaed6addb42c6e4882520e746cdcc9103418ea0645f607dadd";

const char* const kUID = "usb/mic";

MeasuredSourceFormat mono(const char* uid = kUID) { return {uid, 48000, 1, {1}, "0000000000000001"}; }

// The nodes at index 0 up to, but not including, before are the ones described. A negative
// position means none, and one past the end means the whole chain.
std::string fp(const std::vector<FilterNode>& nodes, std::int64_t before,
               const std::optional<MeasuredSourceFormat>& format = mono(), std::string_view uid = kUID) {
    return NoiseProfileContext::fingerprint(uid, nodes, before, format);
}

// Parameters stay empty unless given, so the fingerprint has to take them from the catalog
// defaults. The random id differs on every call, and equal hashes therefore also show that ids are
// not part of the text.
FilterNode node(std::int32_t type, std::map<std::string, double> parameters = {}, bool enabled = true) {
    return FilterNode{Uuid::random(), type, enabled, std::move(parameters), {}, {}};
}

LearnedNoiseProfile profileFor(const std::string& upstream, const char* uid = kUID) {
    LearnedNoiseProfile p;
    p.sourceUID = uid;
    p.upstreamFingerprint = upstream;
    p.powers.assign(257, 0.5f);
    // These values test that powers are written as floats. Widened to double first, 0.1f would be
    // spelled 0.10000000149011612 instead of 0.1.
    p.powers[0] = 0.1f;
    p.powers[1] = 1e-7f;
    p.measuredInputDBFS = -62.5;
    // The counts agree with the 512-sample window and 256-sample hop in the expected texts: 512 +
    // 559 * 256 = 143616 frames for 560 windows.
    p.sampleFrames = 143616;
    p.windowCount = 560;
    return p;
}

FilterNode denoiseWith(const LearnedNoiseProfile& p, std::optional<LearnedNoiseReference> ref = std::nullopt) {
    FilterNode n = node(3);
    n.noiseProfile = p;
    n.noiseReference = ref;
    return n;
}

// The powers of profileFor() as the canonical writer spells them.
std::string powersText() {
    std::string s = "[0.1,1e-07";
    // Starts at 2 because the first two powers are already in the text, which gives 257 entries in
    // all.
    for (int i = 2; i < 257; ++i) s += ",0.5";
    return s + "]";
}

TEST(NoiseProfileContext, WorkedGoldenTexts) {
    // Ties the hash function to a value computed elsewhere, since the later tests use the same
    // function to build their expectations.
    EXPECT_EQ(platform::sha256Hex("[]"), kEmptyChain);
    for (const auto& format : {std::optional<MeasuredSourceFormat>(mono()), std::optional<MeasuredSourceFormat>()}) {
        for (const char* uid : {"usb/mic", "other"}) {
            EXPECT_EQ(fp({}, 0, format, uid), kEmptyChain);
            EXPECT_EQ(fp({node(1)}, 0, format, uid), kEmptyChain);
            EXPECT_EQ(fp({node(1)}, -5, format, uid), kEmptyChain);
            // Disabled nodes and bypass leave no entry behind, so three such nodes hash like an
            // empty chain.
            EXPECT_EQ(fp({node(1, {}, false), node(0), node(8, {}, false)}, 3, format, uid), kEmptyChain);
        }
    }
    EXPECT_EQ(fp({node(1)}, 1), kDefaultGainAlone);
    EXPECT_EQ(fp({node(1, {{"gainDB", 0}})}, 99), kDefaultGainAlone);  // before beyond the chain
    // The node at index 1 is the position itself or lies behind it, so the high-pass does not
    // count.
    EXPECT_EQ(fp({node(1), node(2)}, 1), kDefaultGainAlone);
}

TEST(NoiseProfileContext, NumberSpellings) {
    // Numbers use the shortest digits that read back to the same double, without ".0" for whole
    // values. The exponent form starts between 0.0001 and 1e-05, and negative zero stays distinct
    // from zero.
    const std::pair<double, const char*> cases[] = {
        {12.0, "12"},          {0.5, "0.5"},       {-62.5, "-62.5"},     {1e-5, "1e-05"},
        {2.5e-10, "2.5e-10"},  {0.0001, "0.0001"}, {262144, "262144"},   {-0.0, "-0"},
        {0.1, "0.1"},          {1.0 / 3, "0.3333333333333333"},          {-60, "-60"},
        {123456.75, "123456.75"},
    };
    for (const auto& [value, text] : cases) {
        const std::string expected = std::string(R"([{"kind":1,"parameters":{"gainDB":)") + text + "}}]";
        EXPECT_EQ(fp({node(1, {{"gainDB", value}})}, 1), platform::sha256Hex(expected)) << text;
    }
    // Keys of every level are sorted; parameters come from the catalog, extra keys dropped.
    const std::string compressor =
        R"([{"kind":8,"parameters":{"attackMS":10,"makeupDB":0,"ratio":4,"releaseMS":100,"thresholdDB":-18}}])";
    EXPECT_EQ(fp({node(8, {{"zzz", 1}})}, 1), platform::sha256Hex(compressor));
    EXPECT_EQ(fp({node(10)}, 1), platform::sha256Hex(R"([{"kind":10,"parameters":{}}])"));
    // A type outside the catalog still gets an entry, but with no definition to list its
    // parameters even "x" is dropped.
    EXPECT_EQ(fp({node(77, {{"x", 1}})}, 1), platform::sha256Hex(R"([{"kind":77,"parameters":{}}])"));
}

TEST(NoiseProfileContext, UpstreamDenoiserWithUsableProfile) {
    // A source UID with "/" and a version 2 profile: nested keys sorted, "/" escaped.
    LearnedNoiseProfile p = profileFor(kEmptyChain);
    p.version = 2;
    p.channelCount = 1;
    p.layoutFingerprint = "0000000000000001";
    const std::vector<FilterNode> chain = {denoiseWith(p, LearnedNoiseReference{1, -3}), node(1)};
    // The parameters hold no thresholdDB: with a usable profile the manual threshold is replaced
    // by the profile and left out of the text.
    const std::string expected =
        R"([{"kind":3,"parameters":{"reductionDB":12},"profile":{"channelCount":1,"fftSize":512,"hopSize":256,)"
        R"("layoutFingerprint":"0000000000000001","measuredInputDBFS":-62.5,"powers":)" +
        powersText() +
        R"(,"sampleFrames":143616,"sampleRate":48000,"sourceUID":"usb\/mic","upstreamFingerprint":")" + kEmptyChain +
        R"(","version":2,"windowCount":560},"reference":{"offsetDB":-3,"version":1}}])";
    EXPECT_EQ(fp(chain, 1), platform::sha256Hex(expected));
    // Nothing lies ahead of index 0, so the profile has to carry the fingerprint of the empty
    // chain.
    EXPECT_EQ(NoiseProfileContext::usableProfile(kUID, chain, 0, mono()), p);

    // Without a reference the key is left out.
    const std::vector<FilterNode> noRef = {denoiseWith(profileFor(kEmptyChain))};
    // A version 1 profile also leaves out channelCount and layoutFingerprint, which the version 2
    // text above contains.
    const std::string expectedNoRef =
        R"([{"kind":3,"parameters":{"reductionDB":12},"profile":{"fftSize":512,"hopSize":256,"measuredInputDBFS":-62.5,)"
        R"("powers":)" + powersText() +
        R"(,"sampleFrames":143616,"sampleRate":48000,"sourceUID":"usb\/mic","upstreamFingerprint":")" + kEmptyChain +
        R"(","version":1,"windowCount":560}}])";
    EXPECT_EQ(fp(noRef, 1), platform::sha256Hex(expectedNoRef));

    // A profile learned on another device does not match: threshold stays, no profile.
    const std::vector<FilterNode> foreign = {denoiseWith(profileFor(kEmptyChain, "other"))};
    EXPECT_EQ(fp(foreign, 1), platform::sha256Hex(R"([{"kind":3,"parameters":{"reductionDB":12,"thresholdDB":-50}}])"));
    EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, foreign, 0, mono()));
    // Nor without a format, or with a stereo format for a version 1 profile.
    EXPECT_EQ(fp(noRef, 1, std::nullopt), fp(foreign, 1));
}

TEST(NoiseProfileContext, TwoDenoisersInARow) {
    FilterNode first = denoiseWith(profileFor(kEmptyChain), LearnedNoiseReference{1, 2});
    // The order matters: the second profile must store the fingerprint behind the complete first
    // denoiser, including its profile and reference.
    const std::string behindFirst = fp({first}, 1);
    FilterNode second = denoiseWith(profileFor(behindFirst));
    std::vector<FilterNode> chain = {first, second, node(1)};
    ASSERT_TRUE(NoiseProfileContext::usableProfile(kUID, chain, 0, mono()));
    ASSERT_TRUE(NoiseProfileContext::usableProfile(kUID, chain, 1, mono()));
    const std::string behindBoth = fp(chain, 2);

    // The first denoiser's threshold does not reach downstream fingerprints.
    chain[0].parameters["thresholdDB"] = -80;
    EXPECT_EQ(fp(chain, 2), behindBoth);
    EXPECT_TRUE(NoiseProfileContext::usableProfile(kUID, chain, 1, mono()));
    // Its reduction, reference or profile do.
    for (int change = 0; change < 3; ++change) {
        std::vector<FilterNode> changed = chain;
        if (change == 0) changed[0].parameters["reductionDB"] = 20;
        if (change == 1) changed[0].noiseReference->offsetDB = 3;
        if (change == 2) changed[0].noiseProfile->powers[5] = 0.75f;
        EXPECT_NE(fp(changed, 2), behindBoth) << change;
        // The second profile still stores the old fingerprint, so changing what the first denoiser
        // contributes makes it unusable.
        EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, changed, 1, mono())) << change;
    }
    // When the first profile stops matching, the first contributes its threshold
    // instead, and the second profile no longer fits.
    std::vector<FilterNode> broken = chain;
    broken[0].noiseProfile->sourceUID = "other";
    EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, broken, 1, mono()));
    const std::string firstAlone = R"({"kind":3,"parameters":{"reductionDB":12,"thresholdDB":-80}})";
    EXPECT_EQ(fp(broken, 1), platform::sha256Hex("[" + firstAlone + "]"));
}

TEST(NoiseProfileContext, WhatChangesTheFingerprint) {
    const std::vector<FilterNode> base = {node(1, {{"gainDB", -6}}), node(2), node(7), node(8), node(9), node(4),
                                          node(5), node(6), node(10)};
    // Position 100 lies beyond the nine nodes, so all of them count.
    const std::string reference = fp(base, 100);

    std::vector<FilterNode> same = base;
    for (auto& n : same) n.id = Uuid::random();
    same[1].parameters["frequencyHz"] = 100;  // the default, given explicitly
    same[2].parameters["unlisted"] = 5;
    same[3].enabled = false;
    EXPECT_NE(fp(same, 100), reference);  // disabled: left out
    same[3].enabled = true;
    EXPECT_EQ(fp(same, 100), reference);

    // The last node is left out because type 10 has no parameters to change.
    for (std::size_t i = 0; i + 1 < base.size(); ++i) {
        const auto def = FilterCatalogAdapter::definition(base[i].typeID);
        for (const auto& p : def->parameters) {
            std::vector<FilterNode> changed = base;
            // Moves the value to the maximum, or to the minimum when the default already is the
            // maximum; otherwise nothing would change and the hashes would be equal.
            changed[i].parameters[p.identifier] = p.defaultValue == p.maximum ? p.minimum : p.maximum;
            EXPECT_NE(fp(changed, 100), reference) << def->identifier << "." << p.identifier;
        }
    }
    std::vector<FilterNode> withBypass = base;
    // Bypass is skipped in the middle of the chain too, whatever parameters it carries.
    withBypass.insert(withBypass.begin() + 2, node(0, {{"anything", 1}}));
    EXPECT_EQ(fp(withBypass, 100), reference);
}

TEST(NoiseProfileContext, UnwritableValuesMatchNothing) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        const std::vector<FilterNode> chain = {node(1, {{"gainDB", bad}}), denoiseWith(profileFor(kEmptyChain))};
        // JSON has no spelling for NaN or infinity, so one such value upstream leaves the whole
        // fingerprint empty rather than hashing a partial text.
        EXPECT_EQ(fp(chain, 1), "");
        EXPECT_EQ(fp(chain, 2), "");
        EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, chain, 1, mono()));
    }
    // An unknown parameter key that is NaN is dropped, so it does not matter.
    EXPECT_EQ(fp({node(1, {{"x", std::numeric_limits<double>::quiet_NaN()}})}, 1), kDefaultGainAlone);
}

TEST(NoiseProfileContext, UsableProfileRule) {
    FilterNode denoise = denoiseWith(profileFor(kDefaultGainAlone));
    std::vector<FilterNode> chain = {node(1), denoise};
    EXPECT_TRUE(NoiseProfileContext::usableProfile(kUID, chain, 1, mono()));
    // Index 2 is just past the two nodes. Positions outside the chain answer with no profile
    // instead of being an error.
    EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, chain, 2, mono()));
    EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, chain, -1, mono()));
    EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, chain, 0, mono()));  // a gain node
    // The format names the same device as the request, so only the profile's own source UID
    // disagrees.
    EXPECT_FALSE(NoiseProfileContext::usableProfile("other", chain, 1, mono("other")));
    EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, chain, 1, std::nullopt));
    auto stereo = mono();
    stereo.channelCount = 2;
    // Changed together with the channel count so that the format stays consistent, with one buffer
    // holding two channels.
    stereo.bufferChannels = {2};
    EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, chain, 1, stereo));
    chain[1].enabled = false;  // not consulted here
    EXPECT_TRUE(NoiseProfileContext::usableProfile(kUID, chain, 1, mono()));
    chain[0].parameters["gainDB"] = 1;  // upstream change: the profile stops matching
    EXPECT_FALSE(NoiseProfileContext::usableProfile(kUID, chain, 1, mono()));
    chain[0].enabled = false;  // a disabled upstream node is inaudible
    // With the gain disabled the chain ahead counts as empty, so the stored fingerprint has to be
    // the empty chain's, and the gain of 1 no longer matters.
    chain[1].noiseProfile->upstreamFingerprint = kEmptyChain;
    EXPECT_TRUE(NoiseProfileContext::usableProfile(kUID, chain, 1, mono()));
}

}  // namespace
}  // namespace vl
