/*
 * Tests three caches that each hold the latest telemetry record from one sender: which offers they
 * take, when a held record counts as too old, and what empties them. Small helpers build the
 * records and pass them through the codec before a cache sees them. The current time is an
 * argument, in host ticks for meter and spectrum and in seconds for peaks, so no test depends on a
 * clock. Spectrum and peaks caches are tied to a selected node and epoch from construction on,
 * while the meter cache is asked for a node and epoch only when stages are read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/latest_meter.h"
#include "control/latest_peaks.h"
#include "control/latest_spectrum.h"
#include "tests/control/client_fixture.h"

using namespace vltest;
using vl::LatestMeter;
using vl::LatestPeaks;
using vl::LatestSpectrum;
using vl::MeterFrame;
using vl::MeterPairWire;
using vl::MeterWire;
using vl::PeaksWire;
using vl::SignalLevel;
using vl::SignalStatus;
using vl::SpectrumWire;
using vl::StageMeterWire;
namespace TelemetryCodec = vl::TelemetryCodec;

namespace {

// With these two values a reading is current up to tick 11,000 and stale from 11,001. The usual
// offer time of 10,500 lies halfway.
constexpr std::uint64_t kObserved = 10'000;
constexpr std::uint64_t kAge = 1'000;

// Each record is written by the landed constructors and read back through the
// codec, as the app receives it.
template <class T>
T arrive(const T& record) {
    return TelemetryCodec::decode<T>(TelemetryCodec::encode(record));
}

MeterWire receiving() { return MeterWire(SignalLevel(0.1, 0.5, 0.0)); }
MeterWire silent() { return MeterWire(SignalLevel(0.0, 0.0, 0.0)); }
// The negative level is what makes this reading a fault, and a fault must keep its status at
// whatever age it is read.
MeterWire fault() { return MeterWire(SignalLevel(-1.0, 0.0, 0.0)); }
MeterWire starting() { return MeterWire(SignalLevel(SignalStatus::starting)); }
// What a live reading looks like after it has gone stale: the status remains and the numbers are
// gone.
const MeterWire kStale("stale", std::nullopt, std::nullopt, std::nullopt, false);

// The input can go stale and the output, a fault, cannot, so one frame shows both behaviours.
MeterFrame frame(std::uint64_t sequence, std::uint64_t ticks = kObserved) {
    MeterFrame f;
    f.sequence = sequence;
    f.observedHostTicks = ticks;
    f.input = receiving();
    f.output = fault();
    return arrive(f);
}

MeterFrame frameWithChannels(std::uint64_t sequence, int channels) {
    MeterFrame f = frame(sequence);
    // Creates the list even for zero channels, since an empty list is not the same as an absent
    // one.
    f.channels.emplace();
    for (int c = 0; c < channels; ++c) f.channels->push_back(MeterPairWire{kObserved, silent(), receiving()});
    return arrive(f);
}

vl::SignalSpectrum signalSpectrum(std::uint64_t sequence, std::int64_t channels) {
    vl::SignalSpectrum s;
    s.status = SignalStatus::receiving;
    // Fills the three lists to the same length, binCount. The first bin is 180, -40 and -50, the
    // second 360, -40.25 and -50.25.
    for (std::size_t i = 0; i < SpectrumWire::binCount; ++i) {
        s.frequencies.push_back(180.0f * static_cast<float>(i + 1));
        s.inputDBFS.push_back(-40.0f - static_cast<float>(i) * 0.25f);
        s.outputDBFS.push_back(-50.0f - static_cast<float>(i) * 0.25f);
    }
    s.sequence = sequence;
    s.channelCount = channels;
    return s;
}

SpectrumWire spectrum(std::optional<Uuid> node, std::uint64_t epoch, std::uint64_t sequence,
                      std::uint64_t ticks = kObserved, std::int64_t channels = 2) {
    return arrive(SpectrumWire(signalSpectrum(sequence, channels), node, epoch, ticks));
}

// End time and ordinal are set separately, so a test can offer a later end time with an older
// ordinal.
PeaksWire peaks(Uuid node, std::uint64_t epoch, double endTime, std::uint64_t binOrdinal, std::int64_t channels = 2) {
    vl::SignalPeakHistory h;
    h.endTime = endTime;
    h.binOrdinal = binOrdinal;
    h.channelCount = channels;
    h.input = {0.5f, -1.0f, 0.25f};
    h.output = {0.4f, -1.0f, 0.2f};
    return arrive(PeaksWire(h, node, epoch));
}

// Two channels; stage kNode watched (selection epoch 7, per-channel levels),
// stage kOtherNode without; the watched stage's spectrum and peaks.
MeterFrame monitoringFrame(std::uint64_t sequence) {
    MeterFrame f = frameWithChannels(sequence, 2);
    StageMeterWire watched;
    watched.nodeID = kNode;
    watched.levels = MeterPairWire{kObserved, receiving(), receiving()};
    // The mix matters: once too old, receiving and silent must both turn stale while the fault in
    // the second channel stays.
    watched.channels = std::vector<MeterPairWire>{{kObserved, receiving(), silent()}, {kObserved, fault(), receiving()}};
    watched.selectionEpoch = 7;
    StageMeterWire plain;
    plain.nodeID = kOtherNode;
    plain.levels = MeterPairWire{kObserved, silent(), receiving()};
    f.stages = std::vector<StageMeterWire>{watched, plain};
    // The spectrum has a sequence of its own, 3, whatever the frame's sequence is.
    f.spectrum = SpectrumWire(signalSpectrum(3, 2), kNode, 7, kObserved);
    f.peaks = PeaksWire(vl::SignalPeakHistory{0.25, 9, 2, {0.5f}, {0.25f}}, kNode, 7);
    return arrive(f);
}

TEST(LatestMeter, OfferRefusesWhatDoesNotQualify) {
    ControlFence otherFence = validFence();
    otherFence.driverEpoch += 1;
    ControlFence equivalentUID = validFence();
    // The accent is written as "e" plus a combining mark. The case below expects a refusal, so
    // looking the same is not enough for a fence to match.
    equivalentUID.sourceUID = "AppleUSBAudioEngine:Cafe\xCC\x81:1";
    MeterFrame sequenceZero = frame(1);
    // Set after the round trip, so the zero reaches the cache without passing through the codec.
    sequenceZero.sequence = 0;
    struct Case {
        const char* what;
        std::uint64_t maximumAge;
        MeterFrame frame;
        std::int32_t pid;
        ControlFence fence;
        std::uint64_t now;
        bool accepted;
    };
    // Each refused case departs from the first one in a single respect, so a wrong answer points
    // at one check.
    const Case cases[] = {
        {"a valid frame", kAge, frame(1), kPeerPID, validFence(), 10'500, true},
        {"now at tick 0", kAge, frame(1), kPeerPID, validFence(), 0, false},
        {"now at the largest tick", kAge, frame(1), kPeerPID, validFence(), kU64Max, false},
        {"a cache with age limit 0", 0, frame(1), kPeerPID, validFence(), 10'500, false},
        {"another process", kAge, frame(1), kPeerPID + 1, validFence(), 10'500, false},
        {"another fence", kAge, frame(1), kPeerPID, otherFence, 10'500, false},
        {"an equivalent source UID", kAge, frame(1), kPeerPID, equivalentUID, 10'500, false},
        {"sequence 0", kAge, sequenceZero, kPeerPID, validFence(), 10'500, false},
    };
    for (const auto& c : cases) {
        // A new cache for each case, because the cases reuse sequence 1 and a shared cache would
        // refuse it after the first acceptance. The cache expects 2 channels, yet the first frame
        // lists none and is still taken.
        LatestMeter meter(validFence(), c.maximumAge, 2);
        EXPECT_EQ(meter.offer(c.frame, c.pid, c.fence, c.now), c.accepted) << c.what;
        EXPECT_EQ(meter.latest().has_value(), c.accepted) << c.what;
    }
}

TEST(LatestMeter, SequencesMustRise) {
    LatestMeter meter(validFence(), kAge, std::nullopt);
    // The steps share one cache: 5 is stored, a second 5 and a 4 bounce off it, and 6 replaces it.
    const std::pair<std::uint64_t, bool> steps[] = {{5, true}, {5, false}, {4, false}, {6, true}};
    for (const auto& [sequence, accepted] : steps)
        EXPECT_EQ(meter.offer(frame(sequence), kPeerPID, validFence(), 10'500), accepted) << sequence;
    EXPECT_EQ(meter.latest()->sequence, 6u);
}

TEST(LatestMeter, ChannelCountMustBeTheMeasuredOne) {
    struct Case {
        std::optional<int> declared;
        std::optional<std::int64_t> measured;
        bool accepted;
    };
    // A frame that lists channels needs a measured count equal to its own, so 2 against 1 and 2
    // against unknown are both refused. A frame without a list passes in either case.
    const Case cases[] = {
        {2, 1, false}, {2, std::nullopt, false}, {2, 2, true}, {std::nullopt, 1, true}, {std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        LatestMeter meter(validFence(), kAge, c.measured);
        const MeterFrame f = c.declared ? frameWithChannels(1, *c.declared) : frame(1);
        EXPECT_EQ(meter.offer(f, kPeerPID, validFence(), 10'500), c.accepted)
            << c.declared.value_or(0) << " against " << c.measured.value_or(0);
    }
}

TEST(LatestMeter, ProjectionTurnsOldOrFutureLiveReadingsStale) {
    MeterFrame f = frameWithChannels(1, 2);
    (*f.channels)[1].observedHostTicks = kObserved + 500;  // each pair keeps its own ticks
    f = arrive(f);
    LatestMeter meter(validFence(), kAge, 2);
    ASSERT_TRUE(meter.offer(f, kPeerPID, validFence(), 10'500));
    struct Case {
        std::uint64_t at;
        MeterWire input;
        MeterWire firstChannelInput;
        MeterWire secondChannelOutput;
    };
    // The frame and its first channel were observed at 10,000 and last until 11,000; the second
    // channel, observed at 10,500, lasts until 11,500. So 11,001 ages only the former and 11,501
    // ages both. Tick 9,999 lies before both observations, which also counts as stale.
    const Case cases[] = {
        {11'000, receiving(), silent(), receiving()},  // exactly the age limit: still current
        {11'001, kStale, kStale, receiving()},
        {9'999, kStale, kStale, kStale},                // from the future
        {11'501, kStale, kStale, kStale},
    };
    for (const auto& c : cases) {
        const auto whole = meter.projectedWhole(c.at);
        ASSERT_TRUE(whole) << c.at;
        EXPECT_EQ(whole->sequence, 1u);
        // Projection changes the readings but keeps the ticks they were observed at.
        EXPECT_EQ(whole->observedHostTicks, kObserved);
        EXPECT_EQ(whole->input, c.input) << c.at;
        EXPECT_EQ(whole->output, fault()) << "a fault is never projected, at " << c.at;
        ASSERT_TRUE(whole->channels);
        EXPECT_EQ((*whole->channels)[0].input, c.firstChannelInput) << c.at;
        EXPECT_EQ((*whole->channels)[1].output, c.secondChannelOutput) << c.at;
        EXPECT_EQ((*whole->channels)[1].observedHostTicks, kObserved + 500);
    }
    // At these two ticks there is no projection at all, not even a stale one.
    for (std::uint64_t at : {std::uint64_t{0}, kU64Max}) {
        EXPECT_FALSE(meter.projectedWhole(at)) << at;
        EXPECT_FALSE(meter.projected(at)) << at;
    }
}

TEST(LatestMeter, ReadingsObservedAtNoTimeAreNeverProjected) {
    MeterFrame f = frame(1, 0);
    f.input = starting();
    f.output = starting();
    LatestMeter meter(validFence(), kAge, std::nullopt);
    // Taken although 10,500 ticks from 0 is far more than kAge: offer does not refuse this frame
    // for its age.
    ASSERT_TRUE(meter.offer(arrive(f), kPeerPID, validFence(), 10'500));
    // Ages of 1 and of a million million ticks, one well inside the limit and one far beyond it,
    // must both leave the starting status alone.
    for (std::uint64_t at : {std::uint64_t{1}, std::uint64_t{1'000'000'000'000}}) {
        const auto whole = meter.projectedWhole(at);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->input, starting());
        EXPECT_EQ(whole->output, starting());
    }
}

TEST(LatestMeter, ProjectedKeepsStagesSpectrumAndPeaksWholeDropsThem) {
    const MeterFrame f = monitoringFrame(1);
    LatestMeter meter(validFence(), kAge, 2);
    ASSERT_TRUE(meter.offer(f, kPeerPID, validFence(), 10'500));

    // One tick past the limit, so both kinds of projection have to rewrite the live readings.
    const auto whole = meter.projectedWhole(11'001);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->stages);
    EXPECT_FALSE(whole->spectrum);
    EXPECT_FALSE(whole->peaks);

    const auto full = meter.projected(11'001);
    ASSERT_TRUE(full && full->stages && full->stages->size() == 2);
    // Both projections must agree on the parts they share.
    EXPECT_EQ(full->input, whole->input);
    EXPECT_EQ(full->channels, whole->channels);
    const StageMeterWire& watched = (*full->stages)[0];
    EXPECT_EQ(watched.nodeID, kNode);
    EXPECT_EQ(watched.selectionEpoch, 7u);
    EXPECT_EQ(watched.levels, (MeterPairWire{kObserved, kStale, kStale}));
    // All four readings are too old, yet the fault in the second channel survives.
    EXPECT_EQ(watched.channels,
              (std::vector<MeterPairWire>{{kObserved, kStale, kStale}, {kObserved, fault(), kStale}}));
    EXPECT_FALSE((*full->stages)[1].channels);
    EXPECT_FALSE((*full->stages)[1].selectionEpoch);
    // Spectrum and peaks are copied untouched, however old.
    ASSERT_TRUE(full->spectrum && full->peaks);
    // Comparing the encoded forms covers everything the codec writes without naming the fields.
    EXPECT_EQ(TelemetryCodec::encode(*full->spectrum), TelemetryCodec::encode(*f.spectrum));
    EXPECT_EQ(TelemetryCodec::encode(*full->peaks), TelemetryCodec::encode(*f.peaks));
    // While current, the projection is the cached frame itself.
    EXPECT_EQ(TelemetryCodec::encode(*meter.projected(11'000)), TelemetryCodec::encode(f));
}

TEST(LatestMeter, StageReadersFollowNodeAndSelectionEpoch) {
    LatestMeter meter(validFence(), kAge, 2);
    EXPECT_FALSE(meter.stageSignal(kNode, 10'500)) << "nothing cached";
    ASSERT_TRUE(meter.offer(monitoringFrame(1), kPeerPID, validFence(), 10'500));

    const auto live = meter.stageSignal(kNode, 10'500);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->input.status, SignalStatus::receiving);
    EXPECT_DOUBLE_EQ(live->input.peakDBFS, receiving().peak.value());
    // A stage that is too old still gives a value, with status stale. Only an unknown node, an
    // unusable time or an empty cache gives none, as the checks around this one show.
    EXPECT_EQ(meter.stageSignal(kNode, 11'001)->input.status, SignalStatus::stale);
    EXPECT_EQ(meter.stageSignal(kOtherNode, 10'500)->input.status, SignalStatus::silent) << "no epoch needed";
    EXPECT_FALSE(meter.stageSignal(fixedUuid(0x01), 10'500));
    EXPECT_FALSE(meter.stageSignal(kNode, 0));

    const auto channels = meter.stageChannelLevels(kNode, 7, 10'500);
    // An assertion, because the lines below index the list.
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].output.status, SignalStatus::silent);
    EXPECT_EQ(channels[1].input.status, SignalStatus::fault);
    // This channel's output was receiving; one tick before its observation it must read as stale.
    EXPECT_EQ(meter.stageChannelLevels(kNode, 7, 9'999)[1].output.status, SignalStatus::stale);
    EXPECT_TRUE(meter.stageChannelLevels(kNode, 8, 10'500).empty()) << "another selection epoch";
    EXPECT_TRUE(meter.stageChannelLevels(kOtherNode, 7, 10'500).empty()) << "a stage without an epoch";
    EXPECT_TRUE(meter.stageChannelLevels(fixedUuid(0x01), 7, 10'500).empty());
    EXPECT_TRUE(meter.stageChannelLevels(kNode, 7, 0).empty());

    // A frame without stages has nothing to show.
    LatestMeter plain(validFence(), kAge, std::nullopt);
    ASSERT_TRUE(plain.offer(frame(1), kPeerPID, validFence(), 10'500));
    EXPECT_FALSE(plain.stageSignal(kNode, 10'500));
    EXPECT_TRUE(plain.stageChannelLevels(kNode, 7, 10'500).empty());
}

TEST(LatestSpectrum, OfferChecksSenderSelectionFreshnessAndSequence) {
    // Epoch 0 is refused at construction, just as select refuses it later.
    EXPECT_EQ(errorOf([] { LatestSpectrum s(validFence(), kNode, 0); }), vl::ControlError::Kind::invalid);
    ControlFence otherFence = validFence();
    otherFence.sourceObjectID += 1;
    // One cache serves all steps, so their order matters. The refused records with sequence 6 must
    // leave the stored 5 in place, or the last step, also a 6, would fail.
    LatestSpectrum cache(validFence(), kNode, 3);
    struct Step {
        const char* what;
        SpectrumWire record;
        std::int32_t pid;
        ControlFence fence;
        std::uint64_t now;
        bool accepted;
    };
    // The age limit is 1,000 ticks: at 10,500 a record from 9,500 still passes and one from 9,000
    // does not. The record offered at the largest tick is just one tick old, so it is that time
    // itself that gets refused.
    const Step steps[] = {
        {"sequence 5", spectrum(kNode, 3, 5), kPeerPID, validFence(), 10'500, true},
        {"the same sequence", spectrum(kNode, 3, 5), kPeerPID, validFence(), 10'500, false},
        {"an older sequence", spectrum(kNode, 3, 4), kPeerPID, validFence(), 10'500, false},
        {"another node", spectrum(kOtherNode, 3, 6), kPeerPID, validFence(), 10'500, false},
        {"no node", spectrum(std::nullopt, 3, 6), kPeerPID, validFence(), 10'500, false},
        {"another epoch", spectrum(kNode, 4, 6), kPeerPID, validFence(), 10'500, false},
        {"too old", spectrum(kNode, 3, 6, 9'000), kPeerPID, validFence(), 10'500, false},
        {"from the future", spectrum(kNode, 3, 6, 10'501), kPeerPID, validFence(), 10'500, false},
        {"another process", spectrum(kNode, 3, 6), kPeerPID + 1, validFence(), 10'500, false},
        {"another fence", spectrum(kNode, 3, 6), kPeerPID, otherFence, 10'500, false},
        {"now at tick 0", spectrum(kNode, 3, 6), kPeerPID, validFence(), 0, false},
        {"now at the largest tick", spectrum(kNode, 3, 6, kU64Max - 1), kPeerPID, validFence(), kU64Max, false},
        {"sequence 6, exactly the age limit old", spectrum(kNode, 3, 6, 9'500), kPeerPID, validFence(), 10'500, true},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(cache.offer(s.record, s.pid, s.fence, s.now, kAge), s.accepted) << s.what;
    }
    EXPECT_EQ(cache.latest()->sequence, 6u);
}

TEST(LatestSpectrum, FreshnessAndSelection) {
    LatestSpectrum cache(validFence(), kNode, 3);
    EXPECT_FALSE(cache.fresh(10'500, kAge));
    ASSERT_TRUE(cache.offer(spectrum(kNode, 3, 5), kPeerPID, validFence(), 10'500, kAge));
    // Observed at 10,000 and read at 11,000, so exactly at the limit. Being too old only hides the
    // record from fresh; latest still returns it.
    const auto shown = cache.fresh(11'000, kAge);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->sequence, 5u);
    EXPECT_EQ(shown->channelCount, 2);
    EXPECT_FALSE(cache.fresh(11'001, kAge)) << "grown too old";
    EXPECT_FALSE(cache.fresh(kU64Max, kAge));
    EXPECT_TRUE(cache.latest()) << "but still cached";

    // A selection needs a higher epoch than the current one. A refused select must change neither
    // the node nor the cached record.
    EXPECT_FALSE(cache.select(kOtherNode, 3)) << "equal epoch";
    EXPECT_EQ(cache.selectedNode(), kNode);
    EXPECT_TRUE(cache.latest());
    EXPECT_FALSE(cache.select(kOtherNode, 0));
    // Selecting no node is valid, and from then on only records without a node match.
    EXPECT_TRUE(cache.select(std::nullopt, 4));
    EXPECT_FALSE(cache.latest()) << "emptied by the new selection";
    EXPECT_EQ(cache.selectionEpoch(), 4u);
    EXPECT_FALSE(cache.offer(spectrum(kNode, 4, 6), kPeerPID, validFence(), 10'500, kAge)) << "a node, none selected";
    EXPECT_FALSE(cache.offer(spectrum(std::nullopt, 3, 6), kPeerPID, validFence(), 10'500, kAge)) << "old epoch";
    // Sequence 1 is lower than the 5 cached earlier, so the new selection must also have forgotten
    // the last sequence.
    EXPECT_TRUE(cache.offer(spectrum(std::nullopt, 4, 1), kPeerPID, validFence(), 10'500, kAge))
        << "sequences start again with the selection";
}

TEST(LatestPeaks, OfferChecksSenderSelectionFreshnessAndOrdinal) {
    EXPECT_EQ(errorOf([] { LatestPeaks p(validFence(), kNode, 0); }), vl::ControlError::Kind::invalid);
    LatestPeaks cache(validFence(), kNode, 3);
    struct Step {
        const char* what;
        PeaksWire record;
        std::int32_t pid;
        double now;
        bool accepted;
    };
    // Ages are in seconds with a limit of 0.5, so 0.4 passes and 0.6 does not. Several refused
    // steps use ordinal 11, and the last step shows that they did not use it up.
    const Step steps[] = {
        {"0.4 s old, ordinal 10", peaks(kNode, 3, 99.6, 10), kPeerPID, 100.0, true},
        {"the same ordinal", peaks(kNode, 3, 99.7, 10), kPeerPID, 100.0, false},
        {"an older ordinal", peaks(kNode, 3, 99.7, 9), kPeerPID, 100.0, false},
        {"0.6 s old", peaks(kNode, 3, 99.4, 11), kPeerPID, 100.0, false},
        {"from the future", peaks(kNode, 3, 100.1, 11), kPeerPID, 100.0, false},
        {"another node", peaks(kOtherNode, 3, 99.7, 11), kPeerPID, 100.0, false},
        {"another epoch", peaks(kNode, 4, 99.7, 11), kPeerPID, 100.0, false},
        {"another process", peaks(kNode, 3, 99.7, 11), kPeerPID + 1, 100.0, false},
        {"NaN time", peaks(kNode, 3, 99.7, 11), kPeerPID, kNaN, false},
        {"negative time", peaks(kNode, 3, 99.7, 11), kPeerPID, -1.0, false},
        {"infinite time", peaks(kNode, 3, 99.7, 11), kPeerPID, kInfinity, false},
        {"ordinal 11, just now", peaks(kNode, 3, 100.0, 11), kPeerPID, 100.0, true},
    };
    for (const auto& s : steps) EXPECT_EQ(cache.offer(s.record, s.pid, validFence(), s.now), s.accepted) << s.what;
    ControlFence otherFence = validFence();
    otherFence.helperEpoch = fixedUuid(0x99);
    // Ordinal 12 and an age of 0.1 s would qualify, which leaves the fence as the reason for the
    // refusal.
    EXPECT_FALSE(cache.offer(peaks(kNode, 3, 100.1, 12), kPeerPID, otherFence, 100.2));
    EXPECT_EQ(cache.latest()->binOrdinal, 11u);
}

TEST(LatestPeaks, FreshnessAndSelection) {
    LatestPeaks cache(validFence(), kNode, 3);
    ASSERT_TRUE(cache.offer(peaks(kNode, 3, 50.0, 10), kPeerPID, validFence(), 50.1));
    // 50.0 and 50.5 are exact in binary, so the age is exactly 0.5 s with no rounding, and the
    // limit itself still counts as fresh.
    const auto shown = cache.fresh(50.5);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->binOrdinal, 10u);
    EXPECT_EQ(shown->input, (std::vector<float>{0.5f, -1.0f, 0.25f}));
    EXPECT_FALSE(cache.fresh(50.500001)) << "more than 0.5 s past its end";
    EXPECT_FALSE(cache.fresh(49.9)) << "before its end";
    // Every ordered comparison with NaN is false, so a test for "too old" alone would let it
    // through.
    EXPECT_FALSE(cache.fresh(kNaN));
    EXPECT_TRUE(cache.latest()) << "still cached";

    EXPECT_FALSE(cache.select(kOtherNode, 3));
    EXPECT_TRUE(cache.latest());
    // The epoch may skip values, here from 3 to 5; it only has to rise.
    EXPECT_TRUE(cache.select(kOtherNode, 5));
    EXPECT_FALSE(cache.latest());
    EXPECT_EQ(cache.selectedNode(), kOtherNode);
    EXPECT_FALSE(cache.offer(peaks(kNode, 5, 50.0, 11), kPeerPID, validFence(), 50.1));
    // Ordinal 1 after a cached 10 shows that ordinals, too, start again with a new selection.
    EXPECT_TRUE(cache.offer(peaks(kOtherNode, 5, 50.0, 1), kPeerPID, validFence(), 50.1));
}

TEST(TelemetryCaches, RetireEndsEveryCacheForGood) {
    LatestMeter meter(validFence(), kAge, 2);
    LatestSpectrum spectra(validFence(), kNode, 3);
    LatestPeaks peakCache(validFence(), kNode, 3);
    // All three caches are filled first, so that finding them empty later is the work of retire.
    ASSERT_TRUE(meter.offer(monitoringFrame(1), kPeerPID, validFence(), 10'500));
    ASSERT_TRUE(spectra.offer(spectrum(kNode, 3, 5), kPeerPID, validFence(), 10'500, kAge));
    ASSERT_TRUE(peakCache.offer(peaks(kNode, 3, 50.0, 10), kPeerPID, validFence(), 50.1));

    meter.retire();
    spectra.retire();
    peakCache.retire();

    EXPECT_FALSE(meter.latest());
    // Sequence 2 would be accepted by a cache still in use, so the refusal comes from the
    // retirement.
    EXPECT_FALSE(meter.offer(monitoringFrame(2), kPeerPID, validFence(), 10'500));
    EXPECT_FALSE(meter.projected(10'500));
    EXPECT_FALSE(meter.projectedWhole(10'500));
    EXPECT_FALSE(meter.stageSignal(kNode, 10'500));
    EXPECT_TRUE(meter.stageChannelLevels(kNode, 7, 10'500).empty());

    EXPECT_FALSE(spectra.offer(spectrum(kNode, 3, 6), kPeerPID, validFence(), 10'500, kAge));
    EXPECT_FALSE(spectra.fresh(10'500, kAge));
    // A higher epoch would normally be taken. After retire it is refused, and the epoch stays at
    // 3.
    EXPECT_FALSE(spectra.select(kNode, 4));
    EXPECT_EQ(spectra.selectionEpoch(), 3u);

    // Ordinal 11 follows the 10 accepted above and is just as recent, so here too only the
    // retirement stands in its way.
    EXPECT_FALSE(peakCache.offer(peaks(kNode, 3, 50.0, 11), kPeerPID, validFence(), 50.1));
    EXPECT_FALSE(peakCache.fresh(50.1));
    EXPECT_FALSE(peakCache.select(kNode, 4));
}

}  // namespace
