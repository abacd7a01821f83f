/*
 * Pins down which evidence records count as valid and how they are written as JSON. Most tests
 * start from a record that passes, change one thing and expect the verdict to flip, so a failure
 * points at one rule. Fixture builders supply the passing records, and roundTrip sends records
 * through the encoder, the strict and canonical check and the decoder. The last test covers the
 * step above the records, where facts about a session are assembled into the final body. There the
 * same facts object is changed step by step, so the order of the statements matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "platform/os_status.h"
#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_final_evidence.h"
#include "protocol/helper_stop_evidence.h"
#include "tests/support/protocol_fixture.h"

using namespace vl;
using vltest::encodedBytes;
using vltest::textOf;
namespace Fl = HelperSourceResolutionFlags;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kNope = platform::kAudioIllegalOperationError;
constexpr std::int32_t kBadDevice = platform::kAudioBadDeviceError;
constexpr std::int32_t kBadObject = platform::kAudioBadObjectError;

// Returns the decoded copy, and the caller compares it with the original. The strict and canonical
// check has to be an EXPECT, because GoogleTest's ASSERT macros need a function that returns void,
// so decoding still runs after a failed check.
template <class T>
T roundTrip(const T& value) {
    const Bytes data = encodedBytes(value);
    EXPECT_TRUE(vltest::passesStrictAndCanonical<T>(data)) << textOf(data);
    return helperDecodeBytes<T>(data);
}

// Passing baseline for uncertain source loss: mask 7 attempted, nothing rejected, bad-device
// statuses for stop and destroy and a bad-object status for the listener. UncertainSourceLoss
// shows that these values hold only in this combination.
HelperUncertainSourceLossEvidence certainLoss() {
    return {1, 7, 0, true, true, true, kBadDevice, kBadDevice, kBadObject};
}

// Passing baseline for a reader underrun. The numbers agree with each other: 48,000 captured
// frames less 47,520 accepted leaves the 480 missing. The two parameters must match: status 0 goes
// with attached 1, and -70003 goes with attached 0.
HelperSourceLossReaderUnderrunEvidence underrun(std::int32_t retainedStatus = 0, std::uint32_t attached = 1) {
    HelperSourceLossReaderUnderrunEvidence r;
    r.version = 2;
    r.driverObservationVersion = 1;
    r.driverObservationSource = 1;
    r.driverObservationEpoch = 77;
    r.capturedInputFrames = 48'000;
    r.acceptedOutputFrames = 47'520;
    r.driverCountersMonotonic = true;
    r.driverMissingOutputFrames = 480;
    r.retainedDriverObservationVersion = 1;
    r.retainedDriverObservationSource = 1;
    // Must equal driverObservationEpoch above; 78 against 77 is refused.
    r.retainedDriverObservationEpoch = 77;
    r.retainedDriverAttached = attached;
    r.retainedDriverStatsStatus = retainedStatus;
    r.retainedDriverCountersMonotonic = true;
    // May be equal to or above the first missing count, but not below it: 479 against 480 fails.
    r.retainedDriverMissingOutputFrames = 480;
    return r;
}

}  // namespace

// Absent optional fields leave no key behind, not even a null, and the keys keep a fixed order
// because the text is compared exactly.
TEST(EvidenceRecords, FaultBodyWithoutEvidenceHasThreeKeys) {
    HelperFailureBody body{"Audio stopped.", -70106, 18, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(textOf(encodedBytes(body)), R"({"message":"Audio stopped.","code":-70106,"stage":18})");
    // Fills every optional part and puts code and stage at the two ends of the 32-bit range, so
    // the round trip covers the widest body.
    HelperFailureBody full{vltest::awkwardText(),
                           std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(),
                           Bytes{'{', '}'},
                           HelperConfigRejection{1, 1, 1, 0, 0, 1, kNope, 0},
                           HelperPreCaptureSourceUnavailable{1, Bytes(32, 7), HelperSourceResolutionDiagnostic{1, 3, 23, 57, std::nullopt, 0}},
                           HelperSameSourceRevalidation{1, Bytes(32, 9)}};
    EXPECT_EQ(roundTrip(full), full);
    // 2147483648 is one above the largest 32-bit signed value, so the decoder must throw rather
    // than wrap it to a negative code.
    EXPECT_THROW(helperDecodeBytes<HelperFailureBody>(vltest::bytesOf(R"({"message":"x","code":2147483648,"stage":1})")),
                 platform::JsonError);
    // A snapshot is carried as bytes, and the string "*" does not decode to any.
    EXPECT_THROW(helperDecodeBytes<HelperFailureBody>(vltest::bytesOf(R"({"message":"x","code":1,"stage":1,"snapshot":"*"})")),
                 platform::JsonError);
}

// The first two rows pass and each later row spoils one value of the first. The fourth to sixth
// values may be 0 or 1 but not 2, the status after them must not be 0, and the last value must be
// 0.
TEST(EvidenceRecords, ConfigRejectionObservation) {
    struct Case {
        HelperConfigRejection r;
        bool valid;
    } cases[] = {
        {{1, 1, 1, 0, 0, 0, kNope, 0}, true},
        {{1, 1, 1, 1, 1, 1, -70004, 0}, true},
        {{1, 1, 1, 2, 0, 0, kNope, 0}, false},
        {{1, 1, 1, 0, 2, 0, kNope, 0}, false},
        {{1, 1, 1, 0, 0, 2, kNope, 0}, false},
        {{1, 1, 1, 0, 0, 0, 0, 0}, false},
        {{1, 1, 1, 0, 0, 0, kNope, -1}, false},
        {{2, 1, 1, 0, 0, 0, kNope, 0}, false},
        {{1, 0, 1, 0, 0, 0, kNope, 0}, false},
        {{1, 1, 0, 0, 0, 0, kNope, 0}, false},
    };
    // GoogleTest evaluates the streamed text only when the check fails, so the record is encoded
    // just for the failure message.
    for (const auto& c : cases) EXPECT_EQ(c.r.validObservation(), c.valid) << textOf(encodedBytes(c.r));
}

// Reason, flags, local object and match count have to tell one story. Flags are a sum of bits: 23
// is 1 + 2 + 4 + 16, a complete inventory where the expected object is present and alive but its
// UID does not match, which fits reason 3 with no match.
TEST(EvidenceRecords, SourceResolutionDiagnostics) {
    struct Case {
        std::uint32_t reason, flags;
        // Set in the valid rows with exactly one match and empty in the valid rows with none or
        // several. An object ID of 0 is refused even with one match.
        std::optional<std::uint32_t> local;
        std::uint32_t matches;
        bool valid;
    } cases[] = {
        {5, 15, 57u, 1, true},
        {5, 31, 57u, 1, false},  // expectedAlive without localAlive
        {6, 63, 57u, 1, true},
        {6, 127, 57u, 1, false},  // localEligible: no failure at all
        {3, 23, std::nullopt, 0, true},
        {3, 31, std::nullopt, 0, false},  // expectedUIDMatches without a match
        {4, 3, std::nullopt, 2, true},
        {4, 3, 58u, 2, false},
        {5, 7, 58u, 1, true},   // the single match is another object
        {5, 15, 58u, 1, false},  // rule 9: a matching expected object must be the local one
        {1, 2, std::nullopt, 0, false},
        {1, 0, std::nullopt, 0, true},
        {2, 1, std::nullopt, 0, true},
        {2, 3, std::nullopt, 0, false},
        {3, 3, 57u, 1, false},
        {1, 128, std::nullopt, 0, false},
        {1, 0, std::nullopt, 3, false},
        {0, 0, std::nullopt, 0, false},
        {7, 3, std::nullopt, 0, false},
        {5, 3 | Fl::localEligible, 57u, 1, false},
        {5, 3, 0u, 1, false},
    };
    // The expected object is 57 throughout, so a local value of 57 means the match is that object
    // and 58 means it is another one.
    for (const auto& c : cases) {
        HelperSourceResolutionDiagnostic d{1, c.reason, c.flags, 57, c.local, c.matches};
        EXPECT_EQ(d.isValid(), c.valid) << c.reason << " flags " << c.flags;
    }
    // Apart from the expected ID of 0 this equals the valid row with reason 1 and no flags, so the
    // ID alone causes the refusal. The next record does the same for the version.
    HelperSourceResolutionDiagnostic zeroExpected{1, 1, 0, 0, std::nullopt, 0};
    EXPECT_FALSE(zeroExpected.isValid());
    HelperSourceResolutionDiagnostic version2{2, 1, 0, 57, std::nullopt, 0};
    EXPECT_FALSE(version2.isValid());
    // Reasons run from 1 to 6; the numbers just outside give an empty optional instead of an enum
    // value.
    EXPECT_FALSE(helperSourceResolutionReason(0));
    EXPECT_FALSE(helperSourceResolutionReason(7));
    EXPECT_EQ(helperSourceResolutionReason(6), HelperSourceResolutionReason::ineligible);
}

// One match that is the expected object: its UID matches by definition, so the
// flag must be set; a match elsewhere must leave it clear.
TEST(EvidenceRecords, SingleMatchAgreesWithExpectedUIDFlag) {
    // Bits shared by the rows where the expected object was seen in a complete inventory. The last
    // two rows leave out expectedPresent, which is possible only if the match is another object.
    constexpr std::uint32_t kBase = Fl::idsComplete | Fl::complete | Fl::expectedPresent;
    struct Case {
        std::uint32_t reason, flags, local;
        bool valid;
    } cases[] = {
        {5, kBase, 57, false},                                 // the match is the expected object, flag clear
        {5, kBase, 58, true},                                  // the match is another object
        {5, kBase | Fl::expectedUIDMatches, 57, true},
        {5, kBase | Fl::expectedUIDMatches, 58, false},
        {6, kBase | Fl::expectedAlive | Fl::localAlive, 57, false},
        {6, kBase | Fl::expectedAlive | Fl::localAlive | Fl::expectedUIDMatches, 57, true},
        {6, Fl::idsComplete | Fl::complete | Fl::localAlive, 57, false},  // expected object not even present
        {6, Fl::idsComplete | Fl::complete | Fl::localAlive, 58, true},
    };
    for (const auto& c : cases) {
        const HelperSourceResolutionDiagnostic d{1, c.reason, c.flags, 57, c.local, 1};
        EXPECT_EQ(d.isValid(), c.valid) << "reason " << c.reason << " flags " << c.flags << " local " << c.local;
    }
}

// Feeds device lists to the builder and checks both the reason and the exact flags. Completeness
// is judged before the devices: the first row holds a perfectly usable device and still yields
// idsIncomplete.
TEST(EvidenceRecords, SourceObservationBuildsValidDiagnostics) {
    const auto id = vltest::sessionIdentity(57);
    using D = HelperSourceObservationDevice;
    // UIDs are compared exactly, without Unicode normalisation. The last row appends a combining
    // accent to this text and is therefore reported as missing.
    const std::string uid = id.sourceUID;
    struct Case {
        const char* name;
        HelperSourceObservationSnapshot snapshot;
        std::optional<HelperSourceResolutionReason> reason;
        // Not compared in the "usable" row, because no diagnostic is built there.
        std::uint32_t flags;
    } cases[] = {
        {"ids incomplete", {false, false, {D{57, uid, true, true}}}, HelperSourceResolutionReason::idsIncomplete,
         Fl::expectedPresent | Fl::expectedUIDMatches | Fl::expectedAlive | Fl::localAlive | Fl::localEligible},
        {"inventory incomplete", {true, false, {D{57, std::nullopt, std::nullopt, false}}},
         HelperSourceResolutionReason::inventoryIncomplete, Fl::idsComplete | Fl::expectedPresent},
        {"missing", {true, true, {D{57, "Other", true, true}}}, HelperSourceResolutionReason::uidMissing,
         Fl::idsComplete | Fl::complete | Fl::expectedPresent | Fl::expectedAlive},
        {"ambiguous", {true, true, {D{57, uid, true, true}, D{60, uid, true, true}, D{61, uid, true, true}}},
         HelperSourceResolutionReason::uidAmbiguous,
         Fl::idsComplete | Fl::complete | Fl::expectedPresent | Fl::expectedUIDMatches | Fl::expectedAlive},
        {"not alive", {true, true, {D{57, uid, false, false}}}, HelperSourceResolutionReason::notAlive,
         Fl::idsComplete | Fl::complete | Fl::expectedPresent | Fl::expectedUIDMatches},
        {"no liveness entry", {true, true, {D{58, uid, std::nullopt, false}}}, HelperSourceResolutionReason::notAlive,
         Fl::idsComplete | Fl::complete},
        {"ineligible", {true, true, {D{57, uid, true, false}}}, HelperSourceResolutionReason::ineligible,
         Fl::idsComplete | Fl::complete | Fl::expectedPresent | Fl::expectedUIDMatches | Fl::expectedAlive | Fl::localAlive},
        {"moved to another object", {true, true, {D{58, uid, true, false}}}, HelperSourceResolutionReason::ineligible,
         Fl::idsComplete | Fl::complete | Fl::localAlive},
        {"usable", {true, true, {D{57, uid, true, true}}}, std::nullopt, 0},
        {"decomposed UID is another device", {true, true, {D{57, uid + "\xCC\x81", true, true}}},
         HelperSourceResolutionReason::uidMissing, Fl::idsComplete | Fl::complete | Fl::expectedPresent | Fl::expectedAlive},
    };
    for (const auto& c : cases) {
        const auto d = helperObserveSource(id, c.snapshot);
        // This must be an ASSERT: it guarantees that c.reason holds a value wherever d does, and
        // the lines below dereference both.
        ASSERT_EQ(d.has_value(), c.reason.has_value()) << c.name;
        if (!d) continue;
        EXPECT_EQ(d->reason, static_cast<std::uint32_t>(*c.reason)) << c.name;
        EXPECT_EQ(d->flags, c.flags) << c.name;
        // Stays the identity's own object even when the UID was found on object 58.
        EXPECT_EQ(d->expectedObjectID, 57u);
        EXPECT_TRUE(d->isValid()) << c.name;
    }
    // A dead device still listed as eligible: the builder reports what it saw,
    // and the diagnostic fails its own rules (the session then poisons instead
    // of sending a contradictory fault).
    HelperSourceObservationSnapshot deadEligible{true, true, {D{57, uid, false, true}}};
    auto d = helperObserveSource(id, deadEligible);
    ASSERT_TRUE(d);
    // Lack of liveness decides the reason whether or not the device is listed as eligible; the
    // "not alive" row gives the same reason with eligible false.
    EXPECT_EQ(d->reason, 5u);
    EXPECT_FALSE(d->isValid());
}

// The byte field must be exactly 32 long, so 31 and 33 are both tried. The extra parentheses
// around each record stop the macro from splitting its arguments at the commas inside the braces.
TEST(EvidenceRecords, PreCaptureAndSameSourceRecords) {
    EXPECT_TRUE((HelperPreCaptureSourceUnavailable{1, Bytes(32, 1), std::nullopt}.isValid()));
    EXPECT_FALSE((HelperPreCaptureSourceUnavailable{1, Bytes(31, 1), std::nullopt}.isValid()));
    EXPECT_FALSE((HelperPreCaptureSourceUnavailable{1, Bytes(33, 1), std::nullopt}.isValid()));
    EXPECT_FALSE((HelperPreCaptureSourceUnavailable{2, Bytes(32, 1), std::nullopt}.isValid()));
    // An invalid nested diagnostic makes the whole record invalid. Reason 1 with flags 2 is one of
    // the refused rows in SourceResolutionDiagnostics.
    EXPECT_FALSE((HelperPreCaptureSourceUnavailable{1, Bytes(32, 1), HelperSourceResolutionDiagnostic{1, 1, 2, 57, {}, 0}}.isValid()));
    EXPECT_TRUE((HelperSameSourceRevalidation{1, Bytes(32, 1)}.isValid()));
    EXPECT_FALSE((HelperSameSourceRevalidation{1, Bytes(31, 1)}.isValid()));
    EXPECT_FALSE((HelperSameSourceRevalidation{0, Bytes(32, 1)}.isValid()));
}

// Validity and failure are separate questions: a record can be well formed and still report a
// failure. The masks say which steps were attempted, and the optional statuses must match them.
TEST(EvidenceRecords, HardwareTeardown) {
    auto base = [] {
        HelperHardwareTeardown h;
        // Mask 3 covers stop and destroy, so exactly those two statuses are set below. Bit 4
        // belongs to the listener and appears only in the historical mask.
        h.attemptedMask = 3;
        h.historicalAttemptedMask = 7;
        h.stopStatus = 0;
        h.destroyStatus = 0;
        return h;
    };
    EXPECT_TRUE(base().isValid());
    EXPECT_FALSE(base().hasFailure());
    auto notHistorical = base();
    // Each step attempted now must also be in the history: 3 contains bit 2, which 1 lacks.
    notHistorical.historicalAttemptedMask = 1;
    EXPECT_FALSE(notHistorical.isValid());
    auto extraListener = base();
    // A status for a step that attemptedMask does not name is refused, even when it is 0.
    extraListener.listenerStatus = 0;
    EXPECT_FALSE(extraListener.isValid());
    auto missingStop = base();
    missingStop.stopStatus.reset();
    EXPECT_FALSE(missingStop.isValid());
    auto mask8 = base();
    // 15 adds bit 8, which lies outside the three known steps.
    mask8.historicalAttemptedMask = 15;
    EXPECT_FALSE(mask8.isValid());
    auto listener = base();
    // An unexpected listener status needs the listener bit in the history. 3 lacks bit 4 and
    // fails, and 7 below has it and passes.
    listener.historicalAttemptedMask = 3;
    listener.firstUnexpectedListener = kBadObject;
    EXPECT_FALSE(listener.isValid());
    listener.historicalAttemptedMask = 7;
    EXPECT_TRUE(listener.isValid());
    EXPECT_TRUE(listener.hasFailure());
    // Each change is a failure on its own and leaves the record valid, so the fault can still be
    // reported.
    for (auto change : std::vector<std::function<void(HelperHardwareTeardown&)>>{
             [](auto& h) { h.stopStatus = -1; }, [](auto& h) { h.captureStatus = -70101; },
             [](auto& h) { h.callbackStatus = 1; }, [](auto& h) { h.unexpectedError = true; },
             [](auto& h) { h.identityConflict = true; }, [](auto& h) { h.registrationRetained = true; }}) {
        auto h = base();
        change(h);
        EXPECT_TRUE(h.isValid());
        EXPECT_TRUE(h.hasFailure());
    }
    EXPECT_EQ(roundTrip(listener), listener);

    // The status fields here exist only to carry an error. Success is shown by leaving them out,
    // so a present 0 is invalid.
    HelperTeardownEvidence t{0, std::nullopt, std::nullopt};
    EXPECT_FALSE(t.isValid());
    t.workerStatus = -70004;
    t.hardware = base();
    EXPECT_TRUE(t.isValid());
    EXPECT_TRUE(t.hasFailure());
    EXPECT_FALSE((HelperTeardownEvidence{{}, {}, {}}.hasFailure()));
    EXPECT_TRUE((HelperTeardownEvidence{{}, {}, {}}.isValid()));
    EXPECT_FALSE((HelperTeardownEvidence{{}, 0, {}}.isValid()));
    // With nothing to report the record is an empty object, the same text that FinalBodyAssembly
    // expects under "teardown".
    EXPECT_EQ(textOf(encodedBytes(HelperTeardownEvidence{})), "{}");
}

// permitsConfirmedSourceLoss is narrower than isValid. It holds for the all-zero record and for a
// single fault with -70101 and 8, while a second fault, another number in the fourth place or a
// later fault code rules it out.
TEST(EvidenceRecords, WorkerStopFaults) {
    struct Case {
        HelperWorkerStopFaultEvidence w;
        // The fourth value is accepted up to 64 and refused at 65. It must be 0 when no fault is
        // counted, and a counted fault needs a code other than 0.
        bool valid, permits;
    } cases[] = {
        {{1, 0, -70101, 8, 0, 0}, true, true},
        {{1, 0, -70101, 9, 0, 0}, true, false},
        {{2, 0, -70101, 8, 0, 0}, true, false},
        {{1, 1, -70101, 8, -70001, 3}, true, false},
        {{0, 0, 0, 0, 0, 0}, true, true},
        {{0, 0, 0, 5, 0, 0}, false, false},
        {{1, 0, -70101, 65, 0, 0}, false, false},
        {{1, 0, -70101, 64, 0, 0}, true, false},
        {{1, 0, 0, 8, 0, 0}, false, false},
        {{0, 1, 0, 0, 0, 0}, false, false},
        {{1, 0, -70111, 8, 0, 0}, true, false},  // only the engine's reader-underrun context takes this
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.w.isValid(), c.valid) << textOf(encodedBytes(c.w));
        EXPECT_EQ(c.w.permitsConfirmedSourceLoss(), c.permits) << textOf(encodedBytes(c.w));
    }
}

// The record is all or nothing: every one of these single changes to certainLoss makes it invalid,
// including a swap of one device error for the other.
TEST(EvidenceRecords, UncertainSourceLoss) {
    EXPECT_TRUE(certainLoss().isValid());
    for (auto change : std::vector<std::function<void(HelperUncertainSourceLossEvidence&)>>{
             [](auto& e) { e.historicalAttemptedMask = 3; }, [](auto& e) { e.rejectedMask = 1; },
             [](auto& e) { e.callbacksDrained = false; }, [](auto& e) { e.registrationRetained = false; },
             [](auto& e) { e.possibleLateAdmissionFault = false; }, [](auto& e) { e.firstListenerStatus = kBadDevice; },
             [](auto& e) { e.firstStopStatus = kBadObject; }, [](auto& e) { e.firstDestroyStatus = 0; },
             [](auto& e) { e.version = 2; }}) {
        // A fresh copy each time, so that no change hides behind an earlier one.
        auto e = certainLoss();
        change(e);
        EXPECT_FALSE(e.isValid());
    }
    EXPECT_EQ(roundTrip(certainLoss()), certainLoss());
}

// Fault-free means version 1, a zero driver status, monotonic counters and zero in each of the
// eight fault counters. The two frame totals are not judged.
TEST(EvidenceRecords, DeliveredWatchdogStop) {
    HelperDeliveredWatchdogStopEvidence w{1, 0, 0, 0, 0, 0, 0, 0, 0, true, 0, 0, 0};
    EXPECT_TRUE(w.faultFree());
    EXPECT_TRUE(w.isValid());  // the capture engine's name for the same test
    auto notReady = w;
    notReady.driverStatsStatus = -70003;
    EXPECT_FALSE(notReady.faultFree());
    auto v2 = w;
    v2.version = 2;
    EXPECT_FALSE(v2.faultFree());
    auto notMonotonic = w;
    notMonotonic.driverCountersMonotonic = false;
    EXPECT_FALSE(notMonotonic.faultFree());
    // Equality must take the boolean into account, or the round-trip comparison below could miss a
    // lost flag.
    EXPECT_NE(notMonotonic, w);
    // The braced list gives all entries one pointer-to-member type, so a counter of another type
    // would not compile here.
    for (auto field : {&HelperDeliveredWatchdogStopEvidence::droppedFrames, &HelperDeliveredWatchdogStopEvidence::discontinuities,
                       &HelperDeliveredWatchdogStopEvidence::integrityFaults, &HelperDeliveredWatchdogStopEvidence::ringDroppedFrames,
                       &HelperDeliveredWatchdogStopEvidence::ringDiscontinuities, &HelperDeliveredWatchdogStopEvidence::driverLatePackets,
                       &HelperDeliveredWatchdogStopEvidence::driverMissingFrames, &HelperDeliveredWatchdogStopEvidence::driverIntegrityFaults}) {
        auto e = w;
        e.*field = 1;
        EXPECT_FALSE(e.faultFree());
    }
    // Totals at the 64-bit maximum are still no fault, and they must survive JSON exactly, which a
    // detour through a double would not allow.
    auto big = w;
    big.capturedFrames = kU64Max;
    big.acceptedFrames = kU64Max;
    EXPECT_TRUE(big.faultFree());
    EXPECT_EQ(roundTrip(big), big);
}

// The retained observation has to continue the first one: same source and epoch, counters still
// monotonic, and a missing count that has not gone down.
TEST(EvidenceRecords, ReaderUnderrun) {
    EXPECT_TRUE(underrun(0, 1).isValid());
    EXPECT_TRUE(underrun(-70003, 0).isValid());
    EXPECT_FALSE(underrun(0, 0).isValid());
    EXPECT_FALSE(underrun(-70003, 1).isValid());
    // -70003 is accepted for a detached driver, but -70004 is not.
    EXPECT_FALSE(underrun(-70004, 0).isValid());
    auto oneShort = underrun();
    oneShort.retainedDriverMissingOutputFrames = oneShort.driverMissingOutputFrames - 1;
    EXPECT_FALSE(oneShort.isValid());
    auto v1 = underrun();
    v1.version = 1;
    EXPECT_FALSE(v1.isValid());
    // One change sets both missing counts to 0. They still agree with each other, so it is the
    // zero itself that is refused: without missing frames there is no underrun.
    for (auto change : std::vector<std::function<void(HelperSourceLossReaderUnderrunEvidence&)>>{
             [](auto& r) { r.retainedDriverLifecycleError = -1; }, [](auto& r) { r.retainedDriverActive = 1; },
             [](auto& r) { r.driverObservationEpoch = 0; }, [](auto& r) { r.capturedInputFrames = 0; },
             [](auto& r) { r.driverStatsStatus = 1; }, [](auto& r) { r.driverCountersMonotonic = false; },
             [](auto& r) { r.driverMissingOutputFrames = 0; r.retainedDriverMissingOutputFrames = 0; },
             [](auto& r) { r.retainedDriverObservationEpoch = 78; }, [](auto& r) { r.retainedDriverCountersMonotonic = false; },
             [](auto& r) { r.ringDroppedFrames = 1; }, [](auto& r) { r.retainedDriverIntegrityFaults = 1; },
             [](auto& r) { r.driverLatePackets = 1; }, [](auto& r) { r.retainedDriverObservationSource = 2; }}) {
        auto r = underrun();
        change(r);
        EXPECT_FALSE(r.isValid());
    }
    auto max = underrun();
    // Both epochs move together, since they must stay equal. The retained missing count may grow
    // alone, here from 480 up to the maximum.
    max.driverObservationEpoch = max.retainedDriverObservationEpoch = kU64Max;
    max.retainedDriverMissingOutputFrames = kU64Max;
    EXPECT_TRUE(max.isValid());
    const Bytes data = encodedBytes(max);
    // More keys than the 15 fields that underrun assigns, so fields left at their defaults are
    // written as well.
    EXPECT_EQ(platform::parseJson(std::span<const std::uint8_t>(data.data(), data.size())).size(), 27u);
    EXPECT_EQ(roundTrip(max), max);
}

// Each block builds facts, assembles them and checks what the body claims. An empty body in the
// result means that the facts contradict each other and nothing may be sent.
TEST(EvidenceRecords, FinalBodyAssembly) {
    // A plain stop of a session that never made a capture engine.
    HelperFinalSessionFacts none;
    auto plain = helperAssembleFinalBody(none);
    ASSERT_TRUE(plain.body);
    // workerWasCreated is written even when false, while sourceAbsent appears only once it is
    // true.
    EXPECT_EQ(textOf(encodedBytes(*plain.body)), R"({"shutdownConfirmed":true,"teardown":{},"workerWasCreated":false})");
    none.sourceAbsent = true;
    EXPECT_EQ(textOf(encodedBytes(*helperAssembleFinalBody(none).body)),
              R"({"shutdownConfirmed":true,"teardown":{},"workerWasCreated":false,"sourceAbsent":true})");

    // A retained driver never comes with a confirmed shutdown.
    HelperFinalSessionFacts retained;
    // An engine left empty stands for a session that never made one, as in the block above.
    retained.engine.emplace();
    retained.engine->workerWasCreated = true;
    retained.sourceLossAccepted = true;
    retained.driverRetained = true;
    auto r = helperAssembleFinalBody(retained);
    // Compared with a filled optional because a plain truth test would only show that the field is
    // present.
    EXPECT_EQ(r.body->sourceLossDriverRetained, std::optional<bool>(true));
    EXPECT_FALSE(r.body->shutdownConfirmed);

    // A paired take that still exists: nothing released, no outcome counts.
    retained.pairedTakeExists = true;
    // The evidence itself is valid, so its absence from the body below is due to the paired take
    // alone.
    retained.engine->uncertainSourceLoss = certainLoss();
    auto take = helperAssembleFinalBody(retained);
    EXPECT_FALSE(take.body->sourceLossAccepted);
    EXPECT_FALSE(take.body->sourceLossDriverRetained);
    EXPECT_FALSE(take.body->uncertainSourceLoss);
    EXPECT_FALSE(take.body->shutdownConfirmed);

    // Reader-underrun evidence goes out only with matching reader epochs.
    HelperFinalSessionFacts loss = retained;
    // The copied facts still had the paired take, which would suppress the loss fields.
    loss.pairedTakeExists = false;
    loss.stopCarriedBody = true;
    loss.engine->readerUnderrunEvidence = underrun();
    // Three epochs must agree: the one inside the evidence, which underrun sets to 77, the
    // recorded one and the one bound to the reader.
    loss.recordedReaderUnderrunEpoch = 77;
    loss.boundReaderEpoch = 77;
    auto attached = helperAssembleFinalBody(loss);
    ASSERT_TRUE(attached.body);
    EXPECT_EQ(attached.body->sourceLossReaderUnderrun, underrun());
    EXPECT_EQ(attached.readerUnderrunDriverEpoch, 77u);
    loss.boundReaderEpoch = 78;
    EXPECT_FALSE(helperAssembleFinalBody(loss).body);  // the session poisons instead
    // Restored so that the missing recorded epoch is the only reason for the next refusal.
    loss.boundReaderEpoch = 77;
    loss.recordedReaderUnderrunEpoch.reset();
    EXPECT_FALSE(helperAssembleFinalBody(loss).body);
    loss.stopCarriedBody = false;  // a stop without body does not ask for it
    auto withoutBody = helperAssembleFinalBody(loss);
    ASSERT_TRUE(withoutBody.body);
    EXPECT_FALSE(withoutBody.body->sourceLossReaderUnderrun);

    // A cancelled admission with a code-0 snapshot reports no first failure.
    HelperFinalSessionFacts cancelled;
    cancelled.engine.emplace();
    cancelled.engine->latestFailureSnapshot = CaptureFailureSnapshot{};
    cancelled.cancelledDuringAdmission = true;
    EXPECT_FALSE(helperAssembleFinalBody(cancelled).body->firstFailure);
    // The same snapshot is reported once the cancellation is gone, so a code of 0 alone does not
    // suppress it.
    cancelled.cancelledDuringAdmission = false;
    EXPECT_TRUE(helperAssembleFinalBody(cancelled).body->firstFailure);

    // A snapshot that cannot be written is left out, the body is not.
    HelperFinalSessionFacts unwritable;
    unwritable.engine.emplace();
    CaptureFailureSnapshot nan;
    // NaN has no JSON form, so this snapshot cannot be encoded.
    nan.sendMS = std::numeric_limits<double>::quiet_NaN();
    unwritable.engine->lastNativeFailureSnapshot = nan;
    auto u = helperAssembleFinalBody(unwritable);
    ASSERT_TRUE(u.body);
    EXPECT_FALSE(u.body->finalFailure);

    // A same-source fault needs the engine to confirm its retirement.
    HelperFinalSessionFacts sameSource;
    sameSource.engine.emplace();
    sameSource.sameSourceFaultReported = true;
    EXPECT_FALSE(helperAssembleFinalBody(sameSource).body->shutdownConfirmed);
    sameSource.engine->sameSourceRetirementIntact = true;
    EXPECT_TRUE(helperAssembleFinalBody(sameSource).body->shutdownConfirmed);
    // A shutdown failure outweighs an intact retirement.
    sameSource.engine->shutdownFailure = true;
    EXPECT_FALSE(helperAssembleFinalBody(sameSource).body->shutdownConfirmed);
}
