/*
 * Pins the rules for a learned noise profile from capture to use: which values are valid, when a
 * profile fits the current input, how it becomes the C record for the engine, and its exact JSON
 * text. Small helpers build a known good profile, format or capture, and the tests vary these, so
 * that a failure points to the rule just touched. A capture passes a looser check than a profile,
 * so some captures are accepted here although a profile with the same numbers is refused. Decoding
 * is separate from validity: it looks at keys and types, and a decoded value can still fail
 * isValid().
 */
#include "model/noise_learning.h"
#include "model/noise_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vl {
namespace {

// NaN compares false with every number, so a range check that only asks "too low or too high?"
// would let it through. The cases using it prove that it is caught.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 64 lower-case hex digits. The validity cases refuse upper case and 63 digits, so the shared
// value has to keep this shape.
const std::string kFingerprint(64, 'a');

// The numbers depend on each other: 560 windows of 512 samples, each starting 256 after the last,
// need 512 + 559 * 256 = 143616 frames, and a 512-point transform has 512 / 2 + 1 = 257 power
// bins. Version, rate, transform size and hop keep their defaults, so the tests built on this pin
// those too.
LearnedNoiseProfile monoProfile() {
    LearnedNoiseProfile p;
    p.sourceUID = "BuiltInMic";
    p.upstreamFingerprint = kFingerprint;
    p.powers.assign(257, 0.25f);
    p.measuredInputDBFS = -62.5;
    p.sampleFrames = 143616;
    p.windowCount = 560;
    return p;
}

// Version 2 needs a channel count and a 16-digit layout fingerprint. The layout equals the default
// argument of format(), so format(2) fits this profile.
LearnedNoiseProfile stereoProfile() {
    LearnedNoiseProfile p = monoProfile();
    p.version = 2;
    p.channelCount = 2;
    p.layoutFingerprint = "00000000000000ab";
    return p;
}

// The channel count goes in twice, as the total and as the only entry of the list after it, so the
// two agree.
MeasuredSourceFormat format(std::int64_t channels, const char* layout = "00000000000000ab") {
    return {"BuiltInMic", 48000, channels, {channels}, layout};
}

TEST(LearnedNoiseProfile, Validity) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; constants such
        // as kNaN live at namespace scope and need no capture.
        void (*change)(LearnedNoiseProfile&);
        bool valid;
    };
    // Limits are tried on both sides. Frames may run from 143616 to 143871, which is 255 more;
    // with 256 more, a 561st window would be complete. 262144 is 512 * 512, and 262144.03f is
    // stored as 262144.03125, the next float above it. -0.0f passes since it equals 0, while
    // -1e-30f is refused however small it is. One nonzero bin is enough, but 257 zeros are not.
    const Case cases[] = {
        {"as made", [](LearnedNoiseProfile&) {}, true},
        {"level -10", [](LearnedNoiseProfile& p) { p.measuredInputDBFS = -10; }, true},
        {"level -100", [](LearnedNoiseProfile& p) { p.measuredInputDBFS = -100; }, true},
        {"level -9.99", [](LearnedNoiseProfile& p) { p.measuredInputDBFS = -9.99; }, false},
        {"level NaN", [](LearnedNoiseProfile& p) { p.measuredInputDBFS = kNaN; }, false},
        {"frames 143615", [](LearnedNoiseProfile& p) { p.sampleFrames = 143615; }, false},
        {"frames 143871", [](LearnedNoiseProfile& p) { p.sampleFrames = 143871; }, true},
        {"frames 143872", [](LearnedNoiseProfile& p) { p.sampleFrames = 143872; }, false},
        {"windows 559", [](LearnedNoiseProfile& p) { p.windowCount = 559; }, false},
        {"all powers 0", [](LearnedNoiseProfile& p) { p.powers.assign(257, 0.0f); }, false},
        {"one power 262144", [](LearnedNoiseProfile& p) { p.powers.assign(257, 0.0f); p.powers[3] = 262144.0f; }, true},
        {"a power above 262144", [](LearnedNoiseProfile& p) { p.powers[3] = 262144.03f; }, false},
        {"a power -0", [](LearnedNoiseProfile& p) { p.powers[0] = -0.0f; }, true},
        {"a negative power", [](LearnedNoiseProfile& p) { p.powers[0] = -1e-30f; }, false},
        {"a NaN power", [](LearnedNoiseProfile& p) { p.powers[0] = std::nanf(""); }, false},
        {"a subnormal power", [](LearnedNoiseProfile& p) { p.powers[0] = 1e-45f; }, true},
        {"256 powers", [](LearnedNoiseProfile& p) { p.powers.pop_back(); }, false},
        {"upper-case fingerprint", [](LearnedNoiseProfile& p) { p.upstreamFingerprint = std::string(64, 'A'); }, false},
        {"63-digit fingerprint", [](LearnedNoiseProfile& p) { p.upstreamFingerprint.pop_back(); }, false},
        {"empty UID", [](LearnedNoiseProfile& p) { p.sourceUID.clear(); }, false},
        {"UID 1025 bytes", [](LearnedNoiseProfile& p) { p.sourceUID.assign(1025, 'x'); }, false},
        {"rate 44100", [](LearnedNoiseProfile& p) { p.sampleRate = 44100; }, false},
        {"fft 1024", [](LearnedNoiseProfile& p) { p.fftSize = 1024; }, false},
        {"hop 128", [](LearnedNoiseProfile& p) { p.hopSize = 128; }, false},
        {"version 3", [](LearnedNoiseProfile& p) { p.version = 3; }, false},
        {"version 1 ignores layout", [](LearnedNoiseProfile& p) { p.channelCount = 0; p.layoutFingerprint = "?"; }, true},
        {"version 2 complete", [](LearnedNoiseProfile& p) { p = stereoProfile(); }, true},
        {"version 2 channels 0", [](LearnedNoiseProfile& p) { p = stereoProfile(); p.channelCount = 0; }, false},
        {"version 2 channels 9", [](LearnedNoiseProfile& p) { p = stereoProfile(); p.channelCount = 9; }, false},
        {"version 2 no layout", [](LearnedNoiseProfile& p) { p = stereoProfile(); p.layoutFingerprint.reset(); }, false},
        {"version 2 15-digit layout", [](LearnedNoiseProfile& p) { p = stereoProfile(); p.layoutFingerprint = "0000000000000ab"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh profile for each case keeps one change from leaking into the next.
        LearnedNoiseProfile p = monoProfile();
        c.change(p);
        EXPECT_EQ(p.isValid(), c.valid) << c.what;
    }
}

// A match needs a valid profile, an equal UID and fingerprint, and a valid measured format whose
// channels fit. Each refusal spoils one of these and leaves the others right.
TEST(LearnedNoiseProfile, Matching) {
    const auto mono = monoProfile();
    EXPECT_TRUE(mono.matches("BuiltInMic", kFingerprint, format(1)));
    EXPECT_FALSE(mono.matches("BuiltInMic", kFingerprint, format(2)));  // version 1 needs one channel
    EXPECT_FALSE(mono.matches("BuiltInMic", kFingerprint, std::nullopt));
    EXPECT_FALSE(mono.matches("OtherMic", kFingerprint, format(1)));
    EXPECT_FALSE(mono.matches("BuiltInMic", std::string(64, 'b'), format(1)));
    EXPECT_FALSE(mono.matches("BuiltInMic", "", format(1)));
    // The UID arrives twice, as an argument and inside the format, and both must agree with the
    // profile. Here just the one in the format differs.
    auto otherSource = format(1);
    otherSource.sourceUID = "OtherMic";
    EXPECT_FALSE(mono.matches("BuiltInMic", kFingerprint, otherSource));
    // UID and channel count still agree, so the refusal comes from the rate alone.
    auto invalidFormat = format(1);
    invalidFormat.sampleRate = 8000;
    EXPECT_FALSE(mono.matches("BuiltInMic", kFingerprint, invalidFormat));

    const auto stereo = stereoProfile();
    EXPECT_TRUE(stereo.matches("BuiltInMic", kFingerprint, format(2)));
    EXPECT_FALSE(stereo.matches("BuiltInMic", kFingerprint, format(2, "00000000000000ac")));  // layout changed
    EXPECT_FALSE(stereo.matches("BuiltInMic", kFingerprint, format(2, "00000000000000AB")));  // case matters
    EXPECT_FALSE(stereo.matches("BuiltInMic", kFingerprint, format(1)));

    // UIDs compare as Unicode text: canonically equivalent spellings match.
    auto composed = monoProfile();
    // C3 A9 is U+00E9 in UTF-8; the other spelling is a plain e followed by the combining accent
    // U+0301, CC 81. The bytes differ, so a byte comparison would refuse the same microphone.
    composed.sourceUID = "Mic\xC3\xA9";
    auto decomposedFormat = format(1);
    decomposedFormat.sourceUID = "Mice\xCC\x81";
    EXPECT_TRUE(composed.matches("Mice\xCC\x81", kFingerprint, decomposedFormat));

    // The arguments are the ones that fit an intact profile, so windowCount alone makes this fail:
    // matches() also checks the profile itself.
    auto invalid = monoProfile();
    invalid.windowCount = 1;
    EXPECT_FALSE(invalid.matches("BuiltInMic", kFingerprint, format(1)));
}

TEST(LearnedNoiseProfile, EngineRecord) {
    auto p = stereoProfile();
    p.powers[0] = 7.5f;
    p.powers[256] = 262144.0f;
    p.measuredInputDBFS = -40;
    p.sampleFrames = 143700;
    const VLDSPNoiseProfileV1 r = p.cValue();
    EXPECT_EQ(r.version, 1u);  // for either profile version
    EXPECT_EQ(r.sampleRate, 48000u);
    EXPECT_EQ(r.fftSize, 512u);
    EXPECT_EQ(r.hopSize, 256u);
    EXPECT_EQ(r.windowCount, 560u);
    EXPECT_EQ(r.sampleFrames, 143700u);
    // The level turns from decibels into a linear power: 10^(-40 / 10) = 1e-4. The tolerance
    // allows for rounding in that conversion.
    EXPECT_NEAR(r.rmsPower, 1e-4, 1e-18);
    EXPECT_EQ(r.powers[0], 7.5f);
    EXPECT_EQ(r.powers[1], 0.25f);
    EXPECT_EQ(r.powers[256], 262144.0f);
    EXPECT_EQ(VLDSPNoiseProfileValid(&r), 1);

    p.powers.resize(10);  // a short array leaves the rest 0
    const VLDSPNoiseProfileV1 s = p.cValue();
    EXPECT_EQ(s.powers[9], 0.25f);
    EXPECT_EQ(s.powers[10], 0.0f);
    EXPECT_EQ(s.powers[256], 0.0f);
}

// The text is compared literally, so key order, the escaped slash and the way numbers are written
// all belong to the format.
TEST(LearnedNoiseProfile, JsonForm) {
    auto p = stereoProfile();
    p.sourceUID = "usb/mic";
    p.powers.assign(257, 0.0f);
    // As a double, 0.1f is about 0.100000001490116. The text holds 0.1 instead, a short form that
    // still reads back as the same float.
    p.powers[0] = 0.1f;
    p.powers[1] = 1e-7f;
    p.powers[2] = 12.0f;
    const auto text = encodeJSON(p);
    ASSERT_TRUE(text);
    // With position 0, rfind tests only the start of the string, so this is a prefix check that
    // spares spelling out the long run of zeros.
    EXPECT_EQ(text->rfind(R"({"version":2,"sampleRate":48000,"fftSize":512,"hopSize":256,"sourceUID":"usb\/mic",)"
                          R"("upstreamFingerprint":")" + kFingerprint + R"(","powers":[0.1,1e-07,12,0,)", 0),
              0u);
    // The leading 0] is the last of the powers, which ties the remaining keys to the end of the
    // array.
    EXPECT_NE(text->find(R"(0],"measuredInputDBFS":-62.5,"sampleFrames":143616,"windowCount":560,)"
                         R"("channelCount":2,"layoutFingerprint":"00000000000000ab"})"),
              std::string::npos);
    const auto back = decodeJSON<LearnedNoiseProfile>(*text);
    EXPECT_EQ(back, p);
    EXPECT_EQ(back.powers[0], 0.1f);  // the same 32-bit value

    auto obj = platform::parseJson(*text);
    // Both keys are optional when decoding. The result is a version 2 profile without its layout,
    // which isValid() refuses, so callers must check validity after a decode.
    obj.erase("layoutFingerprint");
    obj.erase("channelCount");
    EXPECT_NO_THROW(decodeJSON<LearnedNoiseProfile>(*platform::writeJson(obj)));
    for (const char* key : {"version", "sampleRate", "fftSize", "hopSize", "sourceUID", "upstreamFingerprint", "powers",
                            "measuredInputDBFS", "sampleFrames", "windowCount"}) {
        // Parsed anew for each key, so that exactly one is missing.
        auto missing = platform::parseJson(*text);
        missing.erase(key);
        EXPECT_THROW(decodeJSON<LearnedNoiseProfile>(*platform::writeJson(missing)), JsonError) << key;
    }
    auto bad = platform::parseJson(*text);
    // 2^32, one more than an unsigned 32-bit count can hold. It has to fail rather than wrap to 0.
    bad["sampleFrames"] = 4294967296LL;
    EXPECT_THROW(decodeJSON<LearnedNoiseProfile>(*platform::writeJson(bad)), JsonError);
    bad = platform::parseJson(*text);
    bad["powers"][0] = 1e39;  // beyond the float range
    EXPECT_THROW(decodeJSON<LearnedNoiseProfile>(*platform::writeJson(bad)), JsonError);
    bad = platform::parseJson(*text);
    bad["powers"][0] = "1";
    EXPECT_THROW(decodeJSON<LearnedNoiseProfile>(*platform::writeJson(bad)), JsonError);

    // JSON has no NaN, so encoding gives no text, and callers must test the result before they use
    // it.
    p.measuredInputDBFS = kNaN;
    EXPECT_FALSE(encodeJSON(p));
}

TEST(LearnedNoiseReference, ValidityAndJson) {
    // The offset may reach 90 dB either way, both ends included, and version 2 is refused even
    // with an offset of 0.
    EXPECT_TRUE((LearnedNoiseReference{1, 90}).isValid());
    EXPECT_TRUE((LearnedNoiseReference{1, -90}).isValid());
    EXPECT_FALSE((LearnedNoiseReference{1, 90.5}).isValid());
    EXPECT_FALSE((LearnedNoiseReference{1, kNaN}).isValid());
    EXPECT_FALSE((LearnedNoiseReference{2, 0}).isValid());
    const LearnedNoiseReference r{1, -3.5};
    EXPECT_EQ(*encodeJSON(r), R"({"version":1,"offsetDB":-3.5})");
    // Key order is free and an unknown key is skipped, but the next two decodes show that neither
    // real key may be missing.
    EXPECT_EQ(decodeJSON<LearnedNoiseReference>(R"({"offsetDB":-3.5,"version":1,"x":0})"), r);
    EXPECT_THROW(decodeJSON<LearnedNoiseReference>(R"({"version":1})"), JsonError);
    EXPECT_THROW(decodeJSON<LearnedNoiseReference>(R"({"offsetDB":1})"), JsonError);
}

// Holds all that status 2 demands: powers, a level, and the full frame and window counts. The
// cases below damage one part of it at a time.
NoiseLearningCapture finished() {
    NoiseLearningCapture c;
    c.status = 2;
    c.progress = 1.0;
    c.measuredInputDBFS = -55;
    c.powers = std::vector<float>(257, 0.5f);
    c.sampleFrames = 143616;
    c.windowCount = 560;
    return c;
}

TEST(NoiseLearningCapture, WireValidity) {
    struct Case {
        const char* what;
        NoiseLearningCapture (*make)();
        bool valid;
    };
    // Powers and status 2 go together: status 2 without them fails, and so does status 1 with
    // them. The minimum counts bind only a finished capture, while the maxima also hold at status
    // 0. All-zero powers and -5 dBFS pass here but fail LearnedNoiseProfile::isValid(), so this
    // check alone does not make a usable profile. Failure text is limited to 512 bytes and must be
    // UTF-8; a lone C3 opens a two-byte sequence that never ends.
    const Case cases[] = {
        {"empty", [] { return NoiseLearningCapture{}; }, true},
        {"finished", [] { return finished(); }, true},
        {"finished, all powers 0", [] { auto c = finished(); c.powers->assign(257, 0.0f); return c; }, true},
        {"finished at -5 dBFS", [] { auto c = finished(); c.measuredInputDBFS = -5; return c; }, true},
        {"status 2 without powers", [] { auto c = finished(); c.powers.reset(); return c; }, false},
        {"powers with status 1", [] { auto c = finished(); c.status = 1; return c; }, false},
        {"powers without level", [] { auto c = finished(); c.measuredInputDBFS.reset(); return c; }, false},
        {"256 powers", [] { auto c = finished(); c.powers->pop_back(); return c; }, false},
        {"a power too large", [] { auto c = finished(); (*c.powers)[0] = 262145.0f; return c; }, false},
        {"finished with 143615 frames", [] { auto c = finished(); c.sampleFrames = 143615; return c; }, false},
        {"finished with 559 windows", [] { auto c = finished(); c.windowCount = 559; return c; }, false},
        {"learning with 143615 frames", [] { NoiseLearningCapture c; c.status = 1; c.sampleFrames = 143615; return c; }, true},
        {"frames 143872", [] { NoiseLearningCapture c; c.sampleFrames = 143872; return c; }, false},
        {"windows 561", [] { NoiseLearningCapture c; c.windowCount = 561; return c; }, false},
        {"progress 1.0000001", [] { NoiseLearningCapture c; c.progress = 1.0000001; return c; }, false},
        {"progress -0.0", [] { NoiseLearningCapture c; c.progress = -0.0; return c; }, true},
        {"progress NaN", [] { NoiseLearningCapture c; c.progress = kNaN; return c; }, false},
        {"progress negative", [] { NoiseLearningCapture c; c.progress = -1e-9; return c; }, false},
        {"status -1", [] { NoiseLearningCapture c; c.status = -1; return c; }, false},
        {"status 4", [] { NoiseLearningCapture c; c.status = 4; return c; }, false},
        {"failure 512 bytes", [] { NoiseLearningCapture c; c.status = 3; c.failure.assign(512, 'x'); return c; }, true},
        {"failure 513 bytes", [] { NoiseLearningCapture c; c.status = 3; c.failure.assign(513, 'x'); return c; }, false},
        {"failure not UTF-8", [] { NoiseLearningCapture c; c.failure = "\xc3"; return c; }, false},
        {"level infinite", [] { NoiseLearningCapture c; c.measuredInputDBFS = -INFINITY; return c; }, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.make().helperWireValid(), c.valid) << c.what;
}

TEST(NoiseLearningCapture, JsonFormAndTexts) {
    // Absent optional fields are left out rather than written as null, so neither the level nor
    // the powers appear.
    EXPECT_EQ(*encodeJSON(NoiseLearningCapture{}),
              R"({"status":0,"progress":0,"sampleFrames":0,"windowCount":0,"failure":""})");
    const auto c = finished();
    const auto text = encodeJSON(c);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind(R"({"status":2,"progress":1,"measuredInputDBFS":-55,"powers":[0.5,)", 0), 0u);
    EXPECT_EQ(decodeJSON<NoiseLearningCapture>(*text), c);
    // The level and the powers are not in this list because a capture may lack them. The failure
    // text is required even when it is empty.
    for (const char* key : {"status", "progress", "sampleFrames", "windowCount", "failure"}) {
        auto obj = platform::parseJson(*text);
        obj.erase(key);
        EXPECT_THROW(decodeJSON<NoiseLearningCapture>(*platform::writeJson(obj)), JsonError) << key;
    }
    EXPECT_STREQ(noiseLearningFailureText(1),
                 "Signal too loud or invalid for reliable learning. Keep quiet and try again.");
    EXPECT_STREQ(noiseLearningFailureText(2),
                 "Signal too quiet for reliable learning. Check the microphone and try again.");
    // Codes without a message give an empty string, not a null pointer.
    EXPECT_STREQ(noiseLearningFailureText(0), "");
    EXPECT_STREQ(noiseLearningFailureText(7), "");

    EXPECT_EQ(noiseLearningPhaseFromRawValue("learned"), NoiseLearningPhase::learned);
    // Raw values match only in their exact case.
    EXPECT_FALSE(noiseLearningPhaseFromRawValue("Learned"));
    EXPECT_STREQ(noiseLearningPhaseRawValue(NoiseLearningPhase::failed), "failed");
}

}  // namespace
}  // namespace vl
