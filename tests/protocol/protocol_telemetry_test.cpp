/*
 * Telemetry records are followed from in-memory signal values to JSON and back. Building a record
 * from a level, spectrum or peak history converts and checks its numbers; TelemetryCodec then
 * enforces byte limits without judging content, so a reader has to call level, values, value or
 * valid on what it decoded. Broken rules surface as ControlError of kind invalid or as false from
 * valid, malformed JSON as platform::JsonError. Frame tests start from a plain valid frame and add
 * optional parts whose nodes, epochs and channel counts must agree. supervisorSummary joins strict
 * reading and validation in one call on raw bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "protocol/helper_telemetry.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/telemetry_fixture.h"

using namespace vl;
using vltest::bytesOf;
using vltest::textOf;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const Uuid kNodeA = vltest::telemetryNode(1);
const Uuid kNodeB = vltest::telemetryNode(2);

// True only for a ControlError of kind invalid. A normal return and a ControlError of another kind
// both give false, and exceptions of unrelated types are not caught and fail the test. Callers
// negate the result to ask whether something was accepted.
bool throwsInvalid(const std::function<void()>& f) {
    try {
        f();
        return false;
    } catch (const ControlError& e) {
        return e.kind() == ControlError::Kind::invalid;
    }
}

SignalLevel levelOf(SignalStatus status, double rms, double peak, double held, bool clipping) {
    SignalLevel l(status);
    l.rmsDBFS = rms;
    l.peakDBFS = peak;
    l.heldPeakDBFS = held;
    l.clipping = clipping;
    return l;
}

// Derives a record that fits the level rules: receiving(-6) has an RMS of -9, a peak of -6 and no
// clipping, while a peak of 0 or more sets clipping, which the reader demands.
MeterWire receiving(double peak) { return MeterWire("receiving", peak - 3, peak, std::nullopt, peak >= 0); }
MeterWire status(const char* s) { return MeterWire(s, std::nullopt, std::nullopt, std::nullopt, false); }

MeterFrame plainFrame() {
    MeterFrame f;
    f.sequence = 1;
    f.observedHostTicks = 100;
    f.input = receiving(-6);
    f.output = receiving(-7);
    return f;
}

// Yields 128 bins in steps of 187.5, the last at 128 x 187.5 = 24000, the highest frequency
// accepted. The status follows the level, silent at -120 or below, so that it agrees with the
// check made on reading.
SignalSpectrum spectrumOf(float level) {
    SignalSpectrum s;
    s.status = level > -120.0f ? SignalStatus::receiving : SignalStatus::silent;
    for (int i = 0; i < 128; ++i) {
        s.frequencies.push_back(187.5f * static_cast<float>(i + 1));
        s.inputDBFS.push_back(level);
        s.outputDBFS.push_back(level);
    }
    s.sequence = 9;
    s.channelCount = 2;
    return s;
}

SignalPeakHistory historyOf(std::size_t count) {
    SignalPeakHistory h;
    h.endTime = 10.0;
    h.binOrdinal = 5;
    h.channelCount = 2;
    h.input.assign(count, 0.25f);
    h.output.assign(count, 0.5f);
    return h;
}

}  // namespace

TEST(Telemetry, MeterWireFromLevel) {
    // JSON has no infinity, so a level of minus infinity is written as an absent field and comes
    // back from level as minus infinity.
    const MeterWire quiet(levelOf(SignalStatus::silent, -kInf, -kInf, -kInf, false));
    EXPECT_FALSE(quiet.rms);
    EXPECT_FALSE(quiet.peak);
    EXPECT_EQ(textOf(TelemetryCodec::encode(quiet)), R"({"status":"silent","clipping":false})");
    EXPECT_EQ(quiet.level().rmsDBFS, -kInf);

    // The limits of -1000 and 1000 are inclusive; the loop below goes 0.0001 beyond them. Positive
    // infinity is an error there, unlike the negative one, which stands for an absent value.
    const MeterWire edge(levelOf(SignalStatus::receiving, -1000, 1000, -1000, true));
    EXPECT_EQ(edge.rms, -1000.0);
    EXPECT_EQ(edge.peak, 1000.0);
    for (double bad : {1000.0001, -1000.0001, kInf, std::nan("")})
        EXPECT_TRUE(throwsInvalid([&] { MeterWire w(levelOf(SignalStatus::receiving, -3, bad, -3, false)); })) << bad;
    // The writer does not judge status against values; the reader does.
    EXPECT_NO_THROW(MeterWire(levelOf(SignalStatus::stale, -3, -3, -3, true)));
}

TEST(Telemetry, RecordsRoundTripWithAwkwardText) {
    // The codec carries the status as free text and does not check it against known names. The
    // empty channel list must stay distinct from an absent one, and the largest 64-bit integers
    // must come back exactly.
    StageMeterWire stage{kNodeA,
                         MeterPairWire{~std::uint64_t(0), MeterWire(vltest::awkwardText(), -1000.0, 1000.0, -0.0, true),
                                       MeterWire("stale", std::nullopt, std::nullopt, std::nullopt, false)},
                         std::vector<MeterPairWire>{}, ~std::uint64_t(0)};
    const Bytes data = TelemetryCodec::encode(stage);
    EXPECT_TRUE(vltest::passesStrictAndCanonical<StageMeterWire>(data)) << textOf(data);
    const auto back = TelemetryCodec::decode<StageMeterWire>(data);
    EXPECT_EQ(back.nodeID, stage.nodeID);
    EXPECT_EQ(back.levels, stage.levels);
    EXPECT_EQ(back.channels, stage.channels);
    EXPECT_EQ(back.selectionEpoch, stage.selectionEpoch);
}

TEST(Telemetry, LevelRules) {
    // A receiving level needs a peak, and a peak of 0 needs clipping set. A silent level may keep
    // RMS and held peak but neither a peak nor clipping. A stale level carries no number and no
    // clipping. Status names are case-sensitive, so Receiving is unknown.
    struct Case {
        const char* name;
        MeterWire wire;
        bool ok;
    } cases[] = {
        {"receiving -0.5 no clip", MeterWire("receiving", std::nullopt, -0.5, std::nullopt, false), true},
        {"receiving 0 no clip", MeterWire("receiving", std::nullopt, 0.0, std::nullopt, false), false},
        {"receiving 0 clip", MeterWire("receiving", std::nullopt, 0.0, std::nullopt, true), true},
        {"receiving no peak", MeterWire("receiving", -3.0, std::nullopt, std::nullopt, false), false},
        {"silent rms only", MeterWire("silent", -80.0, std::nullopt, -70.0, false), true},
        {"silent with peak", MeterWire("silent", std::nullopt, -80.0, std::nullopt, false), false},
        {"silent clipping", MeterWire("silent", std::nullopt, std::nullopt, std::nullopt, true), false},
        {"stale plain", status("stale"), true},
        {"stale rms", MeterWire("stale", -3.0, std::nullopt, std::nullopt, false), false},
        {"stale held", MeterWire("stale", std::nullopt, std::nullopt, -3.0, false), false},
        {"stale clipping", MeterWire("stale", std::nullopt, std::nullopt, std::nullopt, true), false},
        {"unknown status", status("Receiving"), false},
        {"value beyond 1000", MeterWire("receiving", std::nullopt, -1000.5, std::nullopt, false), false},
    };
    for (const auto& c : cases) EXPECT_EQ(!throwsInvalid([&] { c.wire.level(); }), c.ok) << c.name;
}

TEST(Telemetry, AnalysisVectorIsLittleEndianFloats) {
    const AnalysisVector v({1.0f, -2.5f}, 2);
    ASSERT_EQ(v.bytes.size(), 8u);
    EXPECT_EQ(v.bytes[0], 0x00);
    EXPECT_EQ(v.bytes[3], 0x3F);  // 1.0f = 0x3F800000, least significant byte first
    EXPECT_EQ(v.bytes[2], 0x80);
    EXPECT_EQ(textOf(TelemetryCodec::encode(v)), R"({"bytes":"AACAPwAAIMA="})");
    EXPECT_EQ(v.values(2), (std::vector<float>{1.0f, -2.5f}));
    // The second constructor argument and the argument of values are upper limits on the count,
    // not exact sizes: 512 / 4 = 128 floats pass a limit of 128, 516 / 4 = 129 do not, and an
    // empty vector passes a limit of 1. Six bytes are refused because they are no multiple of
    // four.
    EXPECT_TRUE(throwsInvalid([] { AnalysisVector({1, 2, 3}, 2); }));
    EXPECT_TRUE(throwsInvalid([] { AnalysisVector({NAN}, 2); }));
    EXPECT_TRUE(throwsInvalid([] { AnalysisVector(Bytes(6, 0)).values(128); }));
    EXPECT_EQ(AnalysisVector(Bytes(512, 0)).values(128).size(), 128u);
    EXPECT_TRUE(throwsInvalid([] { AnalysisVector(Bytes(516, 0)).values(128); }));
    EXPECT_TRUE(AnalysisVector(Bytes()).values(1).empty());
    // Holds positive infinity as raw bytes, so the demand for finite numbers is tested on data as
    // it arrives and not only on floats given to the constructor.
    Bytes inf = {0x00, 0x00, 0x80, 0x7F};
    EXPECT_TRUE(throwsInvalid([&] { AnalysisVector(inf).values(1); }));
}

TEST(Telemetry, SpectrumRules) {
    EXPECT_NO_THROW(SpectrumWire(spectrumOf(-120.0f), kNodeA, 1, 50));
    const SpectrumWire silent(spectrumOf(-120.0f), kNodeA, 1, 50);
    EXPECT_EQ(silent.status, "silent");
    const SpectrumWire loud(spectrumOf(-119.99f), std::nullopt, 1, 50);
    EXPECT_EQ(loud.status, "receiving");

    // A record claiming the wrong status is refused by the reader.
    auto lying = silent;
    lying.status = "receiving";
    EXPECT_TRUE(throwsInvalid([&] { lying.values(50, 1); }));

    // The record was made at 50 ticks. With a second argument of 1 it is readable at 50 and 51,
    // but not at 49 or 52; a second argument of 0 is refused even at 50.
    EXPECT_NO_THROW(silent.values(50, 1));
    EXPECT_NO_THROW(silent.values(51, 1));
    EXPECT_TRUE(throwsInvalid([&] { silent.values(49, 1); }));
    EXPECT_TRUE(throwsInvalid([&] { silent.values(52, 1); }));
    EXPECT_TRUE(throwsInvalid([&] { silent.values(50, 0); }));

    // Reports whether a spectrum with changed frequencies is accepted. They must lie above 0,
    // reach 24000 at most and rise strictly, since a repeated neighbour is refused.
    auto withFrequencies = [](std::function<void(std::vector<float>&)> change) {
        auto s = spectrumOf(-50.0f);
        change(s.frequencies);
        return !throwsInvalid([&] { SpectrumWire(s, std::nullopt, 1, 50); });
    };
    EXPECT_TRUE(withFrequencies([](auto& f) { f[127] = 24'000.0f; }));
    EXPECT_FALSE(withFrequencies([](auto& f) { f[127] = 24'000.1f; }));
    EXPECT_FALSE(withFrequencies([](auto& f) { f[0] = 0.0f; }));
    EXPECT_FALSE(withFrequencies([](auto& f) { f[6] = f[5]; }));

    struct Case {
        const char* name;
        std::function<void(SignalSpectrum&, std::uint64_t&, std::uint64_t&)> change;
    } refusals[] = {
        {"epoch 0", [](auto&, auto& epoch, auto&) { epoch = 0; }},
        {"ticks 0", [](auto&, auto&, auto& ticks) { ticks = 0; }},
        {"sequence 0", [](auto& s, auto&, auto&) { s.sequence = 0; }},
        {"channels 9", [](auto& s, auto&, auto&) { s.channelCount = 9; }},
        {"channels 0", [](auto& s, auto&, auto&) { s.channelCount = 0; }},
        {"stale", [](auto& s, auto&, auto&) { s.status = SignalStatus::stale; }},
        {"window", [](auto& s, auto&, auto&) { s.windowFrames = 2048; }},
        {"rate", [](auto& s, auto&, auto&) { s.sampleRate = 44'100; }},
        {"127 bins", [](auto& s, auto&, auto&) { s.inputDBFS.pop_back(); }},
        {"NaN level", [](auto& s, auto&, auto&) { s.outputDBFS[3] = NAN; }},
        {"level beyond 1000", [](auto& s, auto&, auto&) { s.outputDBFS[3] = 1000.5f; }},
    };
    for (const auto& c : refusals) {
        auto s = spectrumOf(-50.0f);
        std::uint64_t epoch = 1, ticks = 50;
        c.change(s, epoch, ticks);
        EXPECT_TRUE(throwsInvalid([&] { SpectrumWire(s, kNodeA, epoch, ticks); })) << c.name;
    }
}

TEST(Telemetry, PeakRules) {
    const PeaksWire p(historyOf(300), kNodeA, 3);
    // The history ends at 10.0 and may be read from that moment up to 0.5 later, both ends
    // included. NaN deserves its own check, because comparisons with it are false and a plain
    // range test can let it through.
    EXPECT_EQ(p.value(10.5).input.size(), 300u);
    EXPECT_NO_THROW(p.value(10.0));
    EXPECT_TRUE(throwsInvalid([&] { p.value(10.5000001); }));
    EXPECT_TRUE(throwsInvalid([&] { p.value(9.999); }));
    EXPECT_TRUE(throwsInvalid([&] { p.value(NAN); }));
    EXPECT_TRUE(throwsInvalid([] { PeaksWire(historyOf(301), kNodeA, 3); }));
    EXPECT_TRUE(throwsInvalid([] { PeaksWire(historyOf(0), kNodeA, 3); }));
    EXPECT_TRUE(throwsInvalid([] { PeaksWire(historyOf(1), kNodeA, 0); }));
    auto h = historyOf(2);
    // Exactly -1 is accepted although -0.5 is not, so it acts as a special value and not as the
    // lower end of a range.
    h.input[0] = -1.0f;
    EXPECT_NO_THROW(PeaksWire(h, kNodeA, 3));
    h.input[0] = -0.5f;
    EXPECT_TRUE(throwsInvalid([&] { PeaksWire(h, kNodeA, 3); }));
    h = historyOf(2);
    h.output.pop_back();
    EXPECT_TRUE(throwsInvalid([&] { PeaksWire(h, kNodeA, 3); }));
    h = historyOf(2);
    h.endTime = 0;
    EXPECT_TRUE(throwsInvalid([&] { PeaksWire(h, kNodeA, 3); }));
    // 301 values arriving on the wire are refused by the reader.
    auto wire = PeaksWire(historyOf(300), kNodeA, 3);
    // The vector gets its own limit of 301 so that its constructor succeeds and value has to
    // refuse the count. Replacing both vectors rules out unequal lengths as the cause.
    wire.input = AnalysisVector(std::vector<float>(301, 0.0f), 301);
    wire.output = wire.input;
    EXPECT_TRUE(throwsInvalid([&] { wire.value(10.0); }));
}

TEST(Telemetry, FrameValidity) {
    // Builds a frame whose levels carry no numbers, so statuses and ticks alone decide. A starting
    // status must be on both sides and goes with 0 ticks.
    auto withStatuses = [](const char* in, const char* out, std::uint64_t ticks) {
        auto f = plainFrame();
        f.input = status(in);
        f.output = status(out);
        f.observedHostTicks = ticks;
        return f.valid(std::nullopt);
    };
    EXPECT_TRUE(plainFrame().valid(std::nullopt));
    EXPECT_TRUE(withStatuses("starting", "starting", 0));
    EXPECT_FALSE(withStatuses("starting", "stale", 0));
    EXPECT_FALSE(withStatuses("starting", "starting", 5));
    EXPECT_FALSE(withStatuses("stale", "starting", 5));
    EXPECT_TRUE(withStatuses("stale", "fault", 5));
    for (const char* refused : {"off", "unavailable", "sleeping"}) EXPECT_FALSE(withStatuses(refused, "stale", 5));
    auto zeroSequence = plainFrame();
    zeroSequence.sequence = 0;
    EXPECT_FALSE(zeroSequence.valid(std::nullopt));

    // Declared channels need the measured count.
    auto channels = plainFrame();
    // The argument of valid is the measured channel count. Two declared channels pass with 2 and
    // fail with 3 or without a count, and an empty list is refused even with 0.
    channels.channels = std::vector<MeterPairWire>(2, MeterPairWire{100, receiving(-6), receiving(-9)});
    EXPECT_TRUE(channels.valid(2));
    EXPECT_FALSE(channels.valid(std::nullopt));
    EXPECT_FALSE(channels.valid(3));
    auto empty = plainFrame();
    empty.channels = std::vector<MeterPairWire>{};
    EXPECT_FALSE(empty.valid(0));
    auto badPair = channels;
    (*badPair.channels)[1].observedHostTicks = 0;
    EXPECT_FALSE(badPair.valid(2));
    EXPECT_TRUE(plainFrame().valid(5));  // declares nothing: any measured count passes

    // Stages: at most 12, distinct nodes, selection epoch exactly with channels.
    auto staged = [](int count) {
        auto f = plainFrame();
        std::vector<StageMeterWire> stages;
        for (int i = 0; i < count; ++i)
            stages.push_back(StageMeterWire{vltest::telemetryNode(static_cast<std::uint8_t>(i)),
                                            MeterPairWire{7, receiving(-6), receiving(-8)}, std::nullopt, std::nullopt});
        f.stages = stages;
        return f;
    };
    EXPECT_TRUE(staged(12).valid(std::nullopt));
    EXPECT_FALSE(staged(13).valid(std::nullopt));
    auto duplicate = staged(3);
    (*duplicate.stages)[2].nodeID = (*duplicate.stages)[0].nodeID;
    EXPECT_FALSE(duplicate.valid(std::nullopt));
    auto epochOnly = staged(3);
    (*epochOnly.stages)[1].selectionEpoch = 4;
    EXPECT_FALSE(epochOnly.valid(std::nullopt));
    auto watched = staged(3);
    (*watched.stages)[1].channels = std::vector<MeterPairWire>(2, MeterPairWire{7, receiving(-6), receiving(-8)});
    (*watched.stages)[1].selectionEpoch = 4;
    EXPECT_TRUE(watched.valid(2));
    // The frame has no channel list of its own, so the 2 comes from the watched stage.
    EXPECT_EQ(watched.declaredChannelCount(), 2);
    auto zeroEpoch = watched;
    (*zeroEpoch.stages)[1].selectionEpoch = 0;
    EXPECT_FALSE(zeroEpoch.valid(2));
    auto twoWatched = watched;
    (*twoWatched.stages)[2].channels = (*watched.stages)[1].channels;
    (*twoWatched.stages)[2].selectionEpoch = 4;
    EXPECT_FALSE(twoWatched.valid(2));  // a frame watches one stage
}

TEST(Telemetry, SelectionMatchingAcrossSpectrumAndPeaks) {
    // Combines a spectrum at epoch 4 and 100 ticks, the frame's own tick count, with peaks of a
    // given node and epoch. Both describe one selection, so node and epoch have to agree; a
    // spectrum without a node does not match peaks with one, yet is valid alone.
    auto frame = [](std::optional<Uuid> spectrumNode, Uuid peaksNode, std::uint64_t peaksEpoch) {
        auto f = plainFrame();
        f.spectrum = SpectrumWire(spectrumOf(-50.0f), spectrumNode, 4, 100);
        f.peaks = PeaksWire(historyOf(10), peaksNode, peaksEpoch);
        return f;
    };
    EXPECT_TRUE(frame(kNodeA, kNodeA, 4).valid(2));
    EXPECT_FALSE(frame(kNodeA, kNodeB, 4).valid(2));
    EXPECT_FALSE(frame(kNodeA, kNodeA, 5).valid(2));
    EXPECT_FALSE(frame(std::nullopt, kNodeA, 4).valid(2));
    EXPECT_FALSE(frame(kNodeA, kNodeA, 4).valid(1));  // channel count differs from the measured one
    auto spectrumOnly = plainFrame();
    spectrumOnly.spectrum = SpectrumWire(spectrumOf(-50.0f), std::nullopt, 4, 100);
    EXPECT_TRUE(spectrumOnly.valid(2));
    EXPECT_FALSE(spectrumOnly.valid(std::nullopt));
}

TEST(Telemetry, MaximalFrameFitsAndRoundTrips) {
    const MeterFrame frame = vltest::maximalMeterFrame(8);
    ASSERT_TRUE(frame.valid(8));
    const Bytes data = TelemetryCodec::encode(frame);
    EXPECT_LE(data.size(), TelemetryCodec::meterPayloadLimit);
    EXPECT_TRUE(vltest::passesStrictAndCanonical<MeterFrame>(data));

    const MeterFrame back = TelemetryCodec::decode<MeterFrame>(data);
    EXPECT_TRUE(back.valid(8));
    EXPECT_EQ(back.sequence, frame.sequence);
    EXPECT_EQ(back.channels, frame.channels);
    ASSERT_TRUE(back.stages);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ((*back.stages)[i].nodeID, (*frame.stages)[i].nodeID);
        EXPECT_EQ((*back.stages)[i].levels, (*frame.stages)[i].levels);
        EXPECT_EQ((*back.stages)[i].channels, (*frame.stages)[i].channels);
        EXPECT_EQ((*back.stages)[i].selectionEpoch, (*frame.stages)[i].selectionEpoch);
    }
    EXPECT_EQ(back.spectrum->frequencies, frame.spectrum->frequencies);
    EXPECT_EQ(back.peaks->output, frame.peaks->output);
    EXPECT_EQ(back.peaks->endTime, frame.peaks->endTime);
    // Encoding the decoded frame must give identical bytes, which also covers fields not compared
    // one by one above.
    EXPECT_EQ(TelemetryCodec::encode(back), data);

    auto summary = MeterFrame::supervisorSummary(data);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->sequence, frame.sequence);
    EXPECT_EQ(summary->channelCount, 8);

    const Bytes tick = TelemetryCodec::encode(vltest::progressTickFrame(8));
    EXPECT_LE(tick.size(), TelemetryCodec::payloadLimit);
    EXPECT_TRUE(vltest::progressTickFrame(8).valid(8));
}

TEST(Telemetry, CodecLimits) {
    // A frame padded (through a long status string) to an exact size.
    auto frameOfSize = [](std::size_t size) {
        auto f = plainFrame();
        // Measures the frame with an empty status, then adds one s per missing byte; plain ASCII
        // needs no escaping, so the result is exactly size bytes. size must not be smaller than
        // the base.
        f.input.status.clear();
        const std::size_t base = TelemetryCodec::encode(f).size();
        f.input.status.assign(size - base, 's');
        return f;
    };
    EXPECT_EQ(TelemetryCodec::encode(frameOfSize(24'576)).size(), 24'576u);
    EXPECT_TRUE(throwsInvalid([&] { TelemetryCodec::encode(frameOfSize(24'577)); }));
    const MeterWire wide(std::string(4'096 - 40, 'x'), std::nullopt, std::nullopt, std::nullopt, false);
    // Without its status text the record takes 30 bytes, so 4056 characters give 4086. The next
    // record adds 4097 - 4086 = 11 more and lands one byte over the limit.
    const auto wideSize = TelemetryCodec::encode(wide).size();
    EXPECT_LE(wideSize, 4'096u);
    const MeterWire wider(std::string(4'096 - 40 + (4'097 - wideSize), 'x'), std::nullopt, std::nullopt, std::nullopt,
                          false);
    EXPECT_TRUE(throwsInvalid([&] { TelemetryCodec::encode(wider); }));
    EXPECT_THROW(TelemetryCodec::encode(MeterWire("receiving", NAN, -1.0, std::nullopt, false)), platform::JsonError);

    EXPECT_TRUE(throwsInvalid([] { TelemetryCodec::decode<MeterFrame>(Bytes()); }));
    EXPECT_TRUE(throwsInvalid([] { TelemetryCodec::decode<MeterWire>(Bytes(4'097, ' ')); }));
    // 24576 spaces pass the size limit and fail in the parser, hence JsonError; one more byte is
    // stopped by the limit, hence ControlError.
    EXPECT_THROW(TelemetryCodec::decode<MeterFrame>(Bytes(24'576, ' ')), platform::JsonError);
    EXPECT_TRUE(throwsInvalid([] { TelemetryCodec::decode<MeterFrame>(Bytes(24'577, ' ')); }));
    // Decoding is plain: unknown keys are ignored and nothing is judged.
    auto odd = TelemetryCodec::decode<MeterFrame>(bytesOf(
        R"({"zz":1,"output":{"status":"off","clipping":true},"input":{"status":"x","clipping":false},"observedHostTicks":0,"sequence":0})"));
    EXPECT_EQ(odd.input.status, "x");
    EXPECT_FALSE(odd.valid(std::nullopt));
}

TEST(Telemetry, SupervisorSummaryIsStrict) {
    const Bytes plain = TelemetryCodec::encode(plainFrame());
    auto s = MeterFrame::supervisorSummary(plain);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sequence, 1u);
    EXPECT_FALSE(s->channelCount);

    std::string extra = textOf(plain);
    // Inserts right after the opening brace, so the object stays well-formed. The plain decoder
    // would ignore the unknown key; the summary refuses it.
    extra.insert(1, R"("extra":1,)");
    EXPECT_FALSE(MeterFrame::supervisorSummary(bytesOf(extra)));
    EXPECT_FALSE(MeterFrame::supervisorSummary(bytesOf(R"({"sequence":1,"observedHostTicks":100,"input":{"status":"stale","clipping":false}})")));
    std::string duplicate = textOf(plain);
    // Now sequence occurs twice, first as 2 and then as 1; the summary refuses instead of choosing
    // one.
    duplicate.insert(1, R"("sequence":2,)");
    EXPECT_FALSE(MeterFrame::supervisorSummary(bytesOf(duplicate)));
    EXPECT_FALSE(MeterFrame::supervisorSummary(Bytes()));
    auto invalid = plainFrame();
    // encode does not validate, so it produces bytes for this frame; the summary is empty because
    // a valid frame needs a nonzero sequence.
    invalid.sequence = 0;
    EXPECT_FALSE(MeterFrame::supervisorSummary(TelemetryCodec::encode(invalid)));
}
