// How retained worker failures fill the engine's four evidence slots, the veto and
// the two predicates that decide whether a clean source-loss result is still allowed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "native/status.h"
#include "tests/capture/engine_fixture.h"

using vl::CaptureFailureSnapshot;
using vl::capture::CaptureEngine;
using vl::capture::HelperSourceState;
using vl::capture::InputDevice;
using vl::capture::NativeStopFault;
using Access = vl::capture::CaptureEngineTestAccess;

namespace {

// A clean reader underrun: frames flowed and none were lost.
VLAudioWorkerFailure underrun() {
    // Value-initialised, so the loss counters and the flag for valid arrival times start at zero.
    // Other tests break one field at a time from this record, so a changed value here can alter
    // what they prove.
    VLAudioWorkerFailure f{};
    f.code = vl::kVLStatusReaderUnderrun;
    f.stage = vl::capture::kRunningStage;
    f.packetOrdinal = 40;
    f.capturedFrames = 48000;
    f.acceptedFrames = 47000;
    f.sampleRate = 48000;
    f.transportFrames = 1280;
    f.packetAgeMS = 1.5;
    f.sendMS = 0.25;
    return f;
}

// Differs from the underrun in its code alone, so any difference in the slots or the veto comes
// from how the code is classed.
VLAudioWorkerFailure sourceChange() {
    VLAudioWorkerFailure f = underrun();
    f.code = vl::kVLStatusSourceChanged;
    return f;
}

// The ordinal moves to 41 along with the code, so this record can be told from the underrun's 40
// in the mirrors too.
VLAudioWorkerFailure late() {
    VLAudioWorkerFailure f = underrun();
    f.code = vl::kVLStatusLate;
    f.packetOrdinal = 41;
    return f;
}

// The helper engine of a running session: grant and source callbacks, ticketed
// control, and a measured stereo source.
std::unique_ptr<CaptureEngine> helperEngine(bool ready) {
    // The first callback grants the full number of bytes asked for and the second reports the
    // source as current, so neither stands in the way of a retained underrun. The ready flag is
    // left to the caller because an underrun before ready must not fill the underrun slot.
    auto e = std::make_unique<CaptureEngine>([](std::uint64_t b) { return b; },
                                             [](const InputDevice&) { return HelperSourceState::current; });
    Access::setHelperControlMode(*e, true);
    Access::setReportedReady(*e, ready);
    // The channel count of a snapshot is taken from this format: 2 while it is set, and nullopt
    // once a test resets it.
    e->sourceFormat = vl::MeasuredSourceFormat{"mic", 48000, 2, {2}, "00000000000000ab"};
    return e;
}

// Names a failure by its position in the row: first is retained[0] and second is retained[1].
enum Slot { none, first, second };

TEST(EngineEvidence, RetainedFailureSequences) {
    struct Row {
        const char* name;
        bool ready;
        std::vector<VLAudioWorkerFailure> failures;
        // Which retained failure each slot holds.
        Slot readerUnderrun, firstNonSource, lastNative, latest;
        std::optional<NativeStopFault> veto;
        // Set when a different failure follows a retained underrun. Where the underrun slot stayed
        // empty the flag is false and the allowance is false as well, so a clear flag alone does
        // not grant the allowance.
        bool disqualified;
        bool readerUnderrunAllowed;
        bool sourceLossAllowed;          // without a reader-underrun context
        bool sourceLossAllowedInContext;
    };
    // Two rows tell lastNative and latest apart. After an underrun and then a late failure,
    // lastNative moves to the second while latest keeps the first. After a source change and then
    // an underrun, both move to the second, so a source change does not hold the latest slot
    // against a non-source failure. A source change alone also leaves the veto empty.
    const Row rows[] = {
        {"a clean underrun after ready", true, {underrun()}, first, first, first, first,
         NativeStopFault::priorFailure, false, true, false, true},
        {"the same failure twice", true, {underrun(), underrun()}, first, first, first, first,
         NativeStopFault::priorFailure, false, true, false, true},
        {"a different second failure", true, {underrun(), late()}, first, first, second, first,
         NativeStopFault::priorFailure, true, false, false, false},
        {"a source change only", true, {sourceChange()}, none, none, first, first, std::nullopt, false, false, true,
         true},
        {"an underrun before ready", false, {underrun()}, none, first, first, first, NativeStopFault::priorFailure,
         false, false, false, false},
        {"an underrun after another failure", true, {late(), underrun()}, none, first, second, first,
         NativeStopFault::priorFailure, false, false, false, false},
        {"an underrun after a source change", true, {sourceChange(), underrun()}, none, second, second, second,
         NativeStopFault::priorFailure, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto engine = helperEngine(row.ready);
        std::vector<CaptureFailureSnapshot> retained;
        for (const VLAudioWorkerFailure& f : row.failures) {
            Access::retainFailure(*engine, f);
            // The last-native slot follows each new failure, so copying it after every call
            // collects the expected snapshots without building them by hand.
            retained.push_back(*engine->lastNativeFailureSnapshot);
        }
        // A row that names second must list two failures, or this reads past the end of retained.
        auto slot = [&](Slot s) -> std::optional<CaptureFailureSnapshot> {
            if (s == none) return std::nullopt;
            return retained[s == first ? 0 : 1];
        };
        EXPECT_EQ(engine->firstReaderUnderrunSnapshot, slot(row.readerUnderrun));
        EXPECT_EQ(engine->firstNonSourceFailureSnapshot, slot(row.firstNonSource));
        EXPECT_EQ(engine->lastNativeFailureSnapshot, slot(row.lastNative));
        EXPECT_EQ(engine->latestFailureSnapshot, slot(row.latest));
        EXPECT_EQ(Access::veto(*engine), row.veto);
        EXPECT_EQ(engine->readerUnderrunRetirementDisqualified, row.disqualified);
        EXPECT_EQ(Access::readerUnderrunFailureAllowed(*engine), row.readerUnderrunAllowed);
        EXPECT_EQ(Access::sourceLossFailureAllowed(*engine, false), row.sourceLossAllowed);
        // The context matters for a lone clean underrun: refused without it, allowed with it. A
        // lone source change passes either way, and an underrun followed by a late failure passes
        // neither way.
        EXPECT_EQ(Access::sourceLossFailureAllowed(*engine, true), row.sourceLossAllowedInContext);
        // The mirrors follow the newest failure.
        EXPECT_EQ(engine->lastFailureCode, row.failures.back().code);
        EXPECT_EQ(engine->failureStage, row.failures.back().stage);
        // With an underrun and then a late failure this is 41, although the latest slot still
        // holds the underrun with ordinal 40.
        EXPECT_EQ(engine->failedPacketOrdinal, row.failures.back().packetOrdinal);
    }
}

TEST(EngineEvidence, UnderrunNeedsSourceCheckedHelperModeAndACleanRecord) {
    struct Row {
        const char* name;
        // Takes both the engine and the record, since one row changes the control mode and the
        // others change the failure.
        std::function<void(CaptureEngine&, VLAudioWorkerFailure&)> change;
    };
    // Each row breaks one condition and leaves the rest as in the clean case. For the timing row,
    // a year of 365 days is 3.1536e10 ms, so 4e10 ms, about 463 days, lies beyond it.
    const Row rows[] = {
        {"no ticketed control", [](CaptureEngine& e, VLAudioWorkerFailure&) { Access::setHelperControlMode(e, false); }},
        {"dropped frames", [](CaptureEngine&, VLAudioWorkerFailure& f) { f.droppedFrames = 1; }},
        {"a discontinuity", [](CaptureEngine&, VLAudioWorkerFailure& f) { f.discontinuities = 1; }},
        {"an integrity fault", [](CaptureEngine&, VLAudioWorkerFailure& f) { f.integrityFaults = 1; }},
        {"no packet yet", [](CaptureEngine&, VLAudioWorkerFailure& f) { f.packetOrdinal = 0; }},
        {"nothing accepted", [](CaptureEngine&, VLAudioWorkerFailure& f) { f.acceptedFrames = 0; }},
        {"another stage", [](CaptureEngine&, VLAudioWorkerFailure& f) { f.stage = 14; }},
        {"a timing past a year", [](CaptureEngine&, VLAudioWorkerFailure& f) { f.sendMS = 4e10; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh, ready engine for each row keeps earlier failures and the ready flag from being
        // the reason for an empty slot.
        auto engine = helperEngine(true);
        VLAudioWorkerFailure f = underrun();
        row.change(*engine, f);
        Access::retainFailure(*engine, f);
        EXPECT_EQ(engine->firstReaderUnderrunSnapshot, std::nullopt);
        EXPECT_FALSE(Access::readerUnderrunFailureAllowed(*engine));
    }
    // Without a source-currency callback the mode is not source-checked.
    CaptureEngine unchecked([](std::uint64_t b) { return b; });
    // Control mode and ready are both set, which leaves the absent callback to explain the empty
    // slot. The unset source format is not the reason: the allowance test below also leaves it
    // unset and its underrun is accepted.
    Access::setHelperControlMode(unchecked, true);
    Access::setReportedReady(unchecked, true);
    Access::retainFailure(unchecked, underrun());
    EXPECT_EQ(unchecked.firstReaderUnderrunSnapshot, std::nullopt);
}

TEST(EngineEvidence, SnapshotCopiesTheRecord) {
    auto engine = helperEngine(true);
    VLAudioWorkerFailure f = late();
    f.queueWaitMS = 2.0;
    f.newestArrivalAgeMS = 3.0;
    f.sourceAgeAtArrivalMS = 4.0;
    f.bridgeMS = 0.5;
    f.integrityFaults = 0;
    Access::retainFailure(*engine, f);
    CaptureFailureSnapshot s = *engine->lastNativeFailureSnapshot;
    // The arrival flag is still zero here, so the 2.0 set above is withheld as nullopt instead of
    // being passed on as a measurement.
    EXPECT_EQ(s.queueWaitMS, std::nullopt) << "timings not marked valid";
    EXPECT_EQ(s.integrityFaults, 0u);
    EXPECT_EQ(s.channelCount, 2);
    // The mirrors for bridge time and packet age do not depend on the arrival flag; 1.5 is the age
    // set in underrun().
    EXPECT_EQ(engine->failedBridgeMS, 0.5);
    EXPECT_EQ(engine->failedPacketAgeMS, 1.5);

    f.arrivalTimesValid = 1;
    // Dropping the format between two retentions on the same engine shows that the channel count
    // is read when a failure is retained.
    engine->sourceFormat.reset();
    Access::retainFailure(*engine, f);
    // s is a copy, so it has to be read again to see the second retention.
    s = *engine->lastNativeFailureSnapshot;
    EXPECT_EQ(s.queueWaitMS, 2.0);
    EXPECT_EQ(s.newestArrivalAgeMS, 3.0);
    EXPECT_EQ(s.sourceAgeAtArrivalMS, 4.0);
    EXPECT_EQ(s.channelCount, std::nullopt);
}

TEST(EngineEvidence, ReaderUnderrunAllowanceNeedsACurrentSourceAndNoLaterError) {
    auto engine = helperEngine(true);
    Access::retainFailure(*engine, underrun());
    // Proves that the allowance held beforehand, so the false below is caused by the later error
    // and not by the setup.
    ASSERT_TRUE(Access::readerUnderrunFailureAllowed(*engine));
    // Any engine error after the first reader underrun disqualifies it for good.
    (void)Access::failure(*engine, "Later.", 1);
    EXPECT_FALSE(Access::readerUnderrunFailureAllowed(*engine));

    // Captured by reference and declared before the engine, so it outlives the callback that reads
    // it. It is true from the start, yet the allowance holds after the underrun and ends only once
    // requireCurrentHelperSource has thrown.
    bool unavailable = true;
    // A source that stops being current ends the allowance.
    auto checked = std::make_unique<CaptureEngine>(
        [](std::uint64_t b) { return b; },
        [&](const InputDevice&) { return unavailable ? HelperSourceState::unavailable : HelperSourceState::current; });
    Access::setHelperControlMode(*checked, true);
    Access::setReportedReady(*checked, true);
    Access::retainFailure(*checked, underrun());
    ASSERT_TRUE(Access::readerUnderrunFailureAllowed(*checked));
    EXPECT_THROW(Access::requireCurrentHelperSource(*checked, InputDevice{1, "mic", "Mic", false}), vl::platform::Error);
    EXPECT_FALSE(Access::readerUnderrunFailureAllowed(*checked));
}

TEST(EngineEvidence, ObservationNeedsARunningHelperGraph) {
    auto engine = helperEngine(true);
    // An engine that was never started has no running graph: the call returns nothing and must not
    // mark a failure as reported.
    EXPECT_EQ(engine->observeReaderUnderrunBeforeConfirmedSourceLoss(), std::nullopt);
    EXPECT_FALSE(Access::failureReported(*engine));
    // The threadsafe style runs the death test in a freshly executed process, which suits a
    // statement that starts a thread. The engine is built inside that statement and then called
    // from another thread, which must end the process; the empty pattern accepts any error output.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto e = helperEngine(true);
            std::thread t([&] { (void)e->observeReaderUnderrunBeforeConfirmedSourceLoss(); });
            t.join();
        },
        "");
}

}  // namespace
