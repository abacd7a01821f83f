/*
 * Checks the rules of the signal value types through their public functions: which values count as
 * valid, when two are equal, how they turn into JSON text and back, and how meter readings become
 * statuses and decibels. The validity tests are tables: a case starts from a fresh good value, a
 * function pointer changes it, and isValid() is compared with the expected answer. The JSON tests
 * compare exact text, so key order and number format are part of what they hold fixed. The tests
 * share no mutable state and can run in any order.
 */
#include "model/signal_values.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace vl {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares false with everything, so a range check written as "below the minimum or above the
// maximum" would let it through. The cases that use it catch that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A valid starting point: one buffer holds both channels, so the buffer counts add up to
// channelCount, and the fingerprint has exactly 16 hex digits.
MeasuredSourceFormat stereo() { return {"BuiltInMic", 48000, 2, {2}, "00000000000000ab"}; }

TEST(MeasuredSourceFormat, Validity) {
    struct Case {
        const char* what;
        // The lambdas below capture nothing, so they convert to plain function pointers. A case
        // that needed outside data would not compile here.
        void (*change)(MeasuredSourceFormat&);
        bool valid;
    };
    // Limits are tested on both sides: 44100 and 192000 pass, the next double outside each fails.
    // {2, 0} still adds up to two channels, so the sum alone cannot reject it, and {8, 1} adds up
    // to its 9 channels in the same way. A sign counts as one of the fingerprint's 16 characters:
    // plus and minus zero pass, minus a non-zero number fails.
    const Case cases[] = {
        {"as made", [](MeasuredSourceFormat&) {}, true},
        {"two buffers of two", [](MeasuredSourceFormat& f) { f.channelCount = 4; f.bufferChannels = {2, 2}; }, true},
        {"buffers short of the count", [](MeasuredSourceFormat& f) { f.channelCount = 4; f.bufferChannels = {2, 1}; }, false},
        {"nine buffers", [](MeasuredSourceFormat& f) { f.channelCount = 8; f.bufferChannels.assign(9, 1); }, false},
        {"a buffer of 0", [](MeasuredSourceFormat& f) { f.bufferChannels = {2, 0}; }, false},
        {"no buffers", [](MeasuredSourceFormat& f) { f.bufferChannels.clear(); }, false},
        {"9 channels", [](MeasuredSourceFormat& f) { f.channelCount = 9; f.bufferChannels = {8, 1}; }, false},
        {"rate 44100", [](MeasuredSourceFormat& f) { f.sampleRate = 44100; }, true},
        {"rate 192000", [](MeasuredSourceFormat& f) { f.sampleRate = 192000; }, true},
        {"rate below 44100", [](MeasuredSourceFormat& f) { f.sampleRate = std::nextafter(44100.0, 0.0); }, false},
        {"rate above 192000", [](MeasuredSourceFormat& f) { f.sampleRate = std::nextafter(192000.0, 1e9); }, false},
        {"rate NaN", [](MeasuredSourceFormat& f) { f.sampleRate = kNaN; }, false},
        {"empty UID", [](MeasuredSourceFormat& f) { f.sourceUID.clear(); }, false},
        {"UID of 1024 bytes", [](MeasuredSourceFormat& f) { f.sourceUID.assign(1024, 'u'); }, true},
        {"UID of 1025 bytes", [](MeasuredSourceFormat& f) { f.sourceUID.assign(1025, 'u'); }, false},
        {"UID not UTF-8", [](MeasuredSourceFormat& f) { f.sourceUID = "mic\xff"; }, false},
        {"upper-case fingerprint", [](MeasuredSourceFormat& f) { f.layoutFingerprint = "00000000000000AB"; }, true},
        {"15 digits", [](MeasuredSourceFormat& f) { f.layoutFingerprint = "0000000000000ab"; }, false},
        {"17 digits", [](MeasuredSourceFormat& f) { f.layoutFingerprint = "000000000000000ab"; }, false},
        {"leading 0x", [](MeasuredSourceFormat& f) { f.layoutFingerprint = "0x000000000000ab"; }, false},
        {"a space", [](MeasuredSourceFormat& f) { f.layoutFingerprint = " 00000000000000a"; }, false},
        {"non-hex", [](MeasuredSourceFormat& f) { f.layoutFingerprint = "00000000000000ag"; }, false},
        {"plus sign", [](MeasuredSourceFormat& f) { f.layoutFingerprint = "+0000000000000ab"; }, true},
        {"minus zero", [](MeasuredSourceFormat& f) { f.layoutFingerprint = "-000000000000000"; }, true},
        {"minus non-zero", [](MeasuredSourceFormat& f) { f.layoutFingerprint = "-00000000000000a"; }, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own copy, so one change cannot leak into the next.
        MeasuredSourceFormat f = stereo();
        c.change(f);
        EXPECT_EQ(f.isValid(), c.valid) << c.what;
    }
}

TEST(MeasuredSourceFormat, EqualityIsCanonicalForTexts) {
    MeasuredSourceFormat a = stereo(), b = stereo();
    // The two texts differ in bytes (5 against 6) but are canonically equivalent in Unicode, and
    // equality must treat them as the same UID.
    a.sourceUID = "Mic\xC3\xA9";     // precomposed e-acute
    b.sourceUID = "Mice\xCC\x81";    // e + combining acute
    EXPECT_EQ(a, b);
    // Both fingerprints are valid and denote the same number, yet equality compares their text.
    b.layoutFingerprint = "00000000000000AB";
    EXPECT_NE(a, b);  // case matters
    b = a;
    // The sum is still 2, so only the split into buffers differs, and that is enough to make the
    // values unequal.
    b.bufferChannels = {1, 1};
    EXPECT_NE(a, b);
}

TEST(MeasuredSourceFormat, JsonRoundTripAndRequiredKeys) {
    // The slash exercises the writer's escaping, 44100.5 shows that a fraction survives, and {2,
    // 1} shows that the buffer order is kept.
    MeasuredSourceFormat f{"usb/mic", 44100.5, 3, {2, 1}, "0123456789abcdef"};
    const auto text = encodeJSON(f);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"sourceUID":"usb\/mic","sampleRate":44100.5,"channelCount":3,"bufferChannels":[2,1],)"
                     R"("layoutFingerprint":"0123456789abcdef"})");
    EXPECT_EQ(decodeJSON<MeasuredSourceFormat>(*text), f);
    // Decoding checks types only; validity is a separate question.
    EXPECT_NO_THROW(decodeJSON<MeasuredSourceFormat>(
        R"({"sourceUID":"","sampleRate":1,"channelCount":99,"bufferChannels":[],"layoutFingerprint":"x","extra":1})"));
    for (const char* key : {"sourceUID", "sampleRate", "channelCount", "bufferChannels", "layoutFingerprint"}) {
        // Parsing again in each pass brings back the key erased in the pass before, so exactly one
        // key is missing at a time.
        auto obj = platform::parseJson(*text);
        obj.erase(key);
        EXPECT_THROW(decodeJSON<MeasuredSourceFormat>(*platform::writeJson(obj)), JsonError) << key;
    }
    // All keys are present here; only the quoted sampleRate is wrong. A number inside a string is
    // not converted.
    EXPECT_THROW(decodeJSON<MeasuredSourceFormat>(
                     R"({"sourceUID":"a","sampleRate":"48000","channelCount":1,"bufferChannels":[1],"layoutFingerprint":"x"})"),
                 JsonError);
}

TEST(SignalStatus, RawValuesAndTitles) {
    const std::pair<const char*, const char*> expected[] = {
        {"off", "Off"},           {"starting", "Waiting for audio"}, {"receiving", "Receiving audio"},
        {"silent", "Silence"},    {"stale", "No recent audio"},      {"unavailable", "Source unavailable"},
        {"fault", "Needs attention"}, {"sleeping", "Sleeping"}};
    for (const auto& [raw, title] : expected) {
        const auto s = signalStatusFromRawValue(raw);
        // Must be an ASSERT: the lines below dereference the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(s) << raw;
        EXPECT_STREQ(signalStatusRawValue(*s), raw);
        EXPECT_STREQ(signalStatusTitle(*s), title);
    }
    // Matching is exact. A title, a trailing space or an empty text gives no status rather than a
    // near match.
    EXPECT_FALSE(signalStatusFromRawValue("Off"));
    EXPECT_FALSE(signalStatusFromRawValue("receiving "));
    EXPECT_FALSE(signalStatusFromRawValue(""));
}

TEST(SignalLevel, FromMeterValues) {
    // The first two arguments are linear rms and peak. Zero has no finite logarithm, so its level
    // is minus infinity. A third argument of exactly 0.5 is still current.
    const SignalLevel silent(0, 0, 0.5);
    EXPECT_EQ(silent.status, SignalStatus::silent);
    EXPECT_EQ(silent.rmsDBFS, -kInf);
    EXPECT_EQ(silent.peakDBFS, -kInf);
    EXPECT_EQ(silent.heldPeakDBFS, -kInf);
    EXPECT_FALSE(silent.clipping);

    // The smallest double above 0.5 already turns the level stale, and so does a negative or NaN
    // third argument. Staleness wins over silence, since both meter values are 0 here.
    EXPECT_EQ(SignalLevel(0, 0, std::nextafter(0.5, 1.0)).status, SignalStatus::stale);
    EXPECT_EQ(SignalLevel(0, 0, -0.001).status, SignalStatus::stale);
    EXPECT_EQ(SignalLevel(0, 0, kNaN).status, SignalStatus::stale);

    // 20 * log10(0.5) is about -6.0206 dB, and a peak of 1.0 gives exactly 0 dB, which already
    // counts as clipping.
    const SignalLevel full(0.5, 1.0, 0.1);
    EXPECT_EQ(full.status, SignalStatus::receiving);
    EXPECT_EQ(full.peakDBFS, 0);
    EXPECT_NEAR(full.rmsDBFS, -6.0206, 1e-4);
    EXPECT_TRUE(full.clipping);

    // The fifth argument is a held peak converted on its own: 0.5 gives about -6.02 dB while the
    // current peak of 0.1 gives -20 dB.
    const SignalLevel held(0.1, 0.1, 0.1, false, 0.5);
    EXPECT_NEAR(held.heldPeakDBFS, -6.0206, 1e-4);
    EXPECT_NEAR(held.peakDBFS, -20, 1e-9);

    // Each entry has one reason to be a fault. The first also has a third argument of 9, which
    // would make it stale, so the fault check must come first. The levels fall back to minus
    // infinity instead of keeping the bad numbers.
    for (const SignalLevel& bad : {SignalLevel(-0.1, 0.5, 9), SignalLevel(0.1, kNaN, 0), SignalLevel(0.1, 0.1, 0, true),
                                   SignalLevel(0.1, 0.1, 0, false, -1.0), SignalLevel(kInf, 0.1, 0)}) {
        EXPECT_EQ(bad.status, SignalStatus::fault);
        EXPECT_EQ(bad.rmsDBFS, -kInf);
        EXPECT_FALSE(bad.clipping);
    }
}

TEST(SignalLevel, Normalized) {
    auto withRms = [](double db) {
        // Starting from a status alone and then setting rmsDBFS directly gives decibel values that
        // do not pass through the conversion from linear.
        SignalLevel l(SignalStatus::receiving);
        l.rmsDBFS = db;
        return l.normalized();
    };
    // The scale runs from -60 dB at 0 to 0 dB at 1: -30 gives (-30 + 60) / 60 = 0.5, and 3 would
    // give 1.05 but is cut to 1.
    EXPECT_EQ(withRms(-60), 0);
    EXPECT_EQ(withRms(-30), 0.5);
    EXPECT_EQ(withRms(3), 1);
    EXPECT_EQ(withRms(-kInf), 0);
    EXPECT_EQ(withRms(kNaN), 0);
    // While receiving, -10 dB would give about 0.83. A stale level shows 0 whatever its numbers
    // say.
    SignalLevel stale(SignalStatus::stale);
    stale.rmsDBFS = -10;
    EXPECT_EQ(stale.normalized(), 0);
}

TEST(SignalConstants, OffValues) {
    EXPECT_EQ(SignalLevels::off.input.status, SignalStatus::off);
    EXPECT_EQ(SignalLevels::off.output.heldPeakDBFS, -kInf);
    EXPECT_FALSE(SignalLevels::off.output.clipping);
    EXPECT_EQ(SignalSpectrum::off.status, SignalStatus::off);
    EXPECT_TRUE(SignalSpectrum::off.frequencies.empty());
    EXPECT_EQ(SignalSpectrum::off.windowFrames, 4096);
    EXPECT_EQ(SignalSpectrum::off.sampleRate, 48000);
    EXPECT_EQ(SignalSpectrum::off.channelCount, 1);
    EXPECT_EQ(SignalPeakHistory::binSeconds, 0.01);
    EXPECT_EQ(SignalPeakHistory::capacity, 300);
    SignalPeakHistory a{1.0, 2, 1, {0.5f, std::nanf("")}, {}};
    // Comparing the object with itself rules out a shortcut on equal addresses and a comparison of
    // raw bytes, both of which would answer "equal".
    EXPECT_NE(a, a);  // a NaN element is never equal
    EXPECT_STREQ(NoiseLearningPollText::notAccepted, "Microphone stopped before noise learning completed.");
    EXPECT_EQ(PipelineEditError("A sentence.").localizedDescription(), "A sentence.");
}

TEST(SignalStreamCounters, JsonRoundTripAndRanges) {
    // The largest 64-bit value, 2^64 - 1, cannot be held exactly by a double, so the round trip
    // fails if a counter passes through one.
    SignalStreamCounters c{std::numeric_limits<std::uint64_t>::max(), 2, 3, 4, 5, 6, 7, 8};
    const auto text = encodeJSON(c);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"capturedFrames":18446744073709551615,"deliveredFrames":2,"packets":3,"droppedFrames":4,)"
                     R"("discontinuities":5,"latePackets":6,"missingFrames":7,"integrityFaults":8})");
    EXPECT_EQ(decodeJSON<SignalStreamCounters>(*text), c);
    // Swaps the 11 characters of "packets":3 for another literal, so the reader can be given text
    // the writer would not produce. If the writer's form changed, find would fail and replace
    // would throw.
    auto with = [&](const char* packets) {
        std::string t = *text;
        t.replace(t.find("\"packets\":3"), 11, std::string("\"packets\":") + packets);
        return t;
    };
    EXPECT_THROW(decodeJSON<SignalStreamCounters>(with("-1")), JsonError);
    // This is 2^64, one above the largest counter. It must be refused, not wrapped to 0.
    EXPECT_THROW(decodeJSON<SignalStreamCounters>(with("18446744073709551616")), JsonError);
    EXPECT_THROW(decodeJSON<SignalStreamCounters>(with("3.5")), JsonError);
    EXPECT_THROW(decodeJSON<SignalStreamCounters>(with("null")), JsonError);
    // A whole number written with a fraction is taken (the platform reader's rule).
    EXPECT_EQ(decodeJSON<SignalStreamCounters>(with("5.0")).packets, 5u);
}

// A valid snapshot for the tests below to change. Fields not set here, queueWaitMS and
// channelCount among them, keep their defaults.
CaptureFailureSnapshot sampleSnapshot() {
    CaptureFailureSnapshot s;
    s.code = -70113;
    s.stage = 8;
    s.packetOrdinal = 12;
    s.capturedFrames = 48000;
    s.acceptedFrames = 47000;
    s.packetAgeMS = 1.5;
    s.sendMS = 0.25;
    s.sampleRate = 48000;
    s.transportFrames = 480;
    return s;
}

TEST(CaptureFailureSnapshot, Validity) {
    struct Case {
        const char* what;
        void (*change)(CaptureFailureSnapshot&);
        bool valid;
    };
    // L in the case names is 3.1536e10. The source age may go down to -L, while the other times
    // tested here must not be negative. Rate 0 is allowed, unlike in MeasuredSourceFormat, and a
    // channel count may be absent but not 0.
    const Case cases[] = {
        {"as made", [](CaptureFailureSnapshot&) {}, true},
        {"negative source age", [](CaptureFailureSnapshot& s) { s.sourceAgeAtArrivalMS = -5; }, true},
        {"source age below -L", [](CaptureFailureSnapshot& s) { s.sourceAgeAtArrivalMS = -3.2e10; }, false},
        {"negative queue wait", [](CaptureFailureSnapshot& s) { s.queueWaitMS = -5; }, false},
        {"queue wait at L", [](CaptureFailureSnapshot& s) { s.queueWaitMS = 3.1536e10; }, true},
        {"arrival age above L", [](CaptureFailureSnapshot& s) { s.newestArrivalAgeMS = 3.2e10; }, false},
        {"transport 8192", [](CaptureFailureSnapshot& s) { s.transportFrames = 8192; }, true},
        {"transport 8193", [](CaptureFailureSnapshot& s) { s.transportFrames = 8193; }, false},
        {"rate 0", [](CaptureFailureSnapshot& s) { s.sampleRate = 0; }, true},
        {"rate above 192000", [](CaptureFailureSnapshot& s) { s.sampleRate = 192001; }, false},
        {"NaN dsp time", [](CaptureFailureSnapshot& s) { s.dspMS = kNaN; }, false},
        {"negative gap", [](CaptureFailureSnapshot& s) { s.maxWorkerGapMS = -1; }, false},
        {"channels 0", [](CaptureFailureSnapshot& s) { s.channelCount = 0; }, false},
        {"channels 8", [](CaptureFailureSnapshot& s) { s.channelCount = 8; }, true},
    };
    for (const auto& c : cases) {
        CaptureFailureSnapshot s = sampleSnapshot();
        c.change(s);
        EXPECT_EQ(s.isValid(), c.valid) << c.what;
    }
}

TEST(CaptureFailureSnapshot, JsonForms) {
    CaptureFailureSnapshot s = sampleSnapshot();
    auto text = encodeJSON(s);
    ASSERT_TRUE(text);
    const auto obj = platform::parseJson(*text);
    EXPECT_EQ(obj.size(), 19u);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(text->rfind(R"({"code":-70113,"stage":8,"packetOrdinal":12,)", 0), 0u);
    EXPECT_EQ(decodeJSON<CaptureFailureSnapshot>(*text), s);

    s.queueWaitMS = 0.5;
    s.newestArrivalAgeMS = 1e-5;
    s.sourceAgeAtArrivalMS = -3;
    s.integrityFaults = 2;
    s.channelCount = 2;
    text = encodeJSON(s);
    ASSERT_TRUE(text);
    // The closing brace in the pattern pins these five keys to the end of the object, in this
    // order. It also fixes the number format: 1e-05 for a small value, -3 without a fraction.
    EXPECT_NE(text->find(R"("transportFrames":480,"queueWaitMS":0.5,"newestArrivalAgeMS":1e-05,)"
                         R"("sourceAgeAtArrivalMS":-3,"integrityFaults":2,"channelCount":2})"),
              std::string::npos);
    EXPECT_EQ(decodeJSON<CaptureFailureSnapshot>(*text), s);

    // JSON has no way to write infinity, so one such field leaves no text at all.
    s.sendMS = kInf;
    EXPECT_FALSE(encodeJSON(s));  // the whole encode fails

    auto obj2 = platform::parseJson(*encodeJSON(sampleSnapshot()));
    // 2^31 is one above the largest 32-bit signed integer.
    obj2["code"] = 2147483648LL;
    EXPECT_THROW(decodeJSON<CaptureFailureSnapshot>(*platform::writeJson(obj2)), JsonError);
    // Each fault is put right before the next is added, so every throw below has a single cause.
    // 4294967296 is 2^32, one above the 32-bit unsigned range.
    obj2["code"] = -1;
    obj2["transportFrames"] = 4294967296LL;
    EXPECT_THROW(decodeJSON<CaptureFailureSnapshot>(*platform::writeJson(obj2)), JsonError);
    obj2["transportFrames"] = 1;
    obj2["channelCount"] = "2";
    EXPECT_THROW(decodeJSON<CaptureFailureSnapshot>(*platform::writeJson(obj2)), JsonError);
    obj2["channelCount"] = nullptr;  // null reads as absent
    EXPECT_FALSE(decodeJSON<CaptureFailureSnapshot>(*platform::writeJson(obj2)).channelCount);
    // The decode just above succeeded, so the missing key is the only reason for this throw:
    // unlike channelCount, it is required.
    obj2.erase("maxWorkerGapMS");
    EXPECT_THROW(decodeJSON<CaptureFailureSnapshot>(*platform::writeJson(obj2)), JsonError);
}

TEST(CaptureFailureSnapshot, EqualityIsNumeric) {
    CaptureFailureSnapshot a = sampleSnapshot(), b = sampleSnapshot();
    // The two zeros differ in their sign bit but compare equal as numbers, so equality must not
    // compare bytes.
    a.dspMS = 0.0;
    b.dspMS = -0.0;
    EXPECT_EQ(a, b);
    a.dspMS = b.dspMS = kNaN;
    EXPECT_NE(a, b);
    a = b = sampleSnapshot();
    // An unset wait and a wait of 0 are different values.
    a.queueWaitMS = 0;
    EXPECT_NE(a, b);
}

TEST(OutputVolumeState, PackingAndValidity) {
    // The arguments are value, revision and epoch. 1.5e-5 lies below minimumScalar, so it is
    // stored as plain 0, which is valid.
    const auto tiny = OutputVolumeState::fromValue(1.5e-5, 1, 1);
    EXPECT_EQ(tiny.word & 0xFFFFFFFFu, 0u);
    EXPECT_EQ(tiny.value(), 0);
    EXPECT_TRUE(tiny.isValid());

    const auto negative = OutputVolumeState::fromValue(-0.1, 1, 1);
    // These are the bits of a float quiet NaN. An unusable value is stored as NaN, so isValid()
    // can still tell it from silence.
    EXPECT_EQ(negative.word & 0xFFFFFFFFu, 0x7FC00000u);
    EXPECT_FALSE(negative.isValid());
    for (double bad : {kNaN, kInf, 1.0000001})
        EXPECT_EQ(OutputVolumeState::fromValue(bad).word & 0xFFFFFFFFu, 0x7FC00000u);

    const auto half = OutputVolumeState::fromValue(0.5, 7, 9);
    EXPECT_EQ(half.epoch, 9u);
    EXPECT_EQ(half.revision(), 7u);
    EXPECT_EQ(half.value(), 0.5);
    // The revision fills the upper 32 bits and the float's bits the lower: 7 and 0.5 give
    // 0x73F000000. The epoch is kept outside the word.
    EXPECT_EQ(half.word, (7ull << 32) | std::bit_cast<std::uint32_t>(0.5f));
    EXPECT_TRUE(half.isValid());
    // Revision and epoch both start at 1; a 0 in either makes the state invalid even with a good
    // value.
    EXPECT_FALSE(OutputVolumeState::fromValue(0.5, 0, 1).isValid());
    EXPECT_FALSE(OutputVolumeState::fromValue(0.5, 1, 0).isValid());

    // A stored word with a value just above 0 but not above -96 dB is not valid.
    const OutputVolumeState low(1, (1ull << 32) | std::bit_cast<std::uint32_t>(1e-5f));
    EXPECT_FALSE(low.isValid());
    EXPECT_EQ(OutputVolumeState::minimumScalar, 1.584893192461114e-5);
    // This constructor takes the epoch first and then the packed word, an order unlike that of
    // fromValue.
    EXPECT_EQ(half, OutputVolumeState(9, half.word));
}

TEST(OutputVolumeState, Normalized) {
    EXPECT_EQ(OutputVolumeState::normalized(1.0), 1.0);
    EXPECT_FALSE(OutputVolumeState::normalized(1.0000001));
    EXPECT_EQ(OutputVolumeState::normalized(1e-5), 0.0);
    EXPECT_EQ(OutputVolumeState::normalized(-0.0), 0.0);
    // Even the tiniest negative number is refused, so the sign must be checked before small values
    // are turned into 0.
    EXPECT_FALSE(OutputVolumeState::normalized(-1e-300));
    EXPECT_FALSE(OutputVolumeState::normalized(kNaN));
    // The result has passed through a float, so 0.1 comes back as the double nearest to 0.1f, not
    // as 0.1 itself.
    EXPECT_EQ(OutputVolumeState::normalized(0.1), static_cast<double>(0.1f));
}

}  // namespace
}  // namespace vl
