/*
 * Builds matching helper output, a fault envelope and a final body, for five kinds of failure.
 * Each family function makes the fault body from a snapshot or diagnostic, then fills
 * HelperFinalSessionFacts with evidence of the same failure and lets helperAssembleFinalBody
 * produce the final body. The two halves repeat the same codes, stages and counts, so a change to
 * one has to be made in the other. The facts and evidence functions return fresh values, so a
 * caller can alter a field and assemble again.
 */
#pragma once
// What the helper sends for each of the five classified failures (its fault
// envelope and final body), built with the helper-side builders. Shared by the
// classifier tests and the evidence fuzz target.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sha256.h"
#include "protocol/helper_evidence_classifiers.h"
#include "tests/support/protocol_fixture.h"

namespace vltest::evidence {

using namespace vl;
using vltest::bytesOf;
using vltest::encodedBytes;

constexpr std::uint64_t kDriverEpoch = 0x5EED;
constexpr std::uint64_t kReaderEpoch = 0xFACE;

// The 57 comes back in preCapture's catalog and in kStop; change them together.
inline const HelperIdentity kIdentity = vltest::sessionIdentity(57);

inline Bytes configuration() { return bytesOf(R"({"outputID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","filterNodes":[]})"); }
inline Bytes digestOf(const Bytes& b) {
    auto d = platform::sha256(std::span<const std::uint8_t>(b.data(), b.size()));
    return Bytes(d.begin(), d.end());
}
// Hash of the exact text above, so even a change of spacing there changes the digest in the bodies
// that carry it.
inline const Bytes kDigest = digestOf(configuration());

inline CaptureFailureSnapshot runningSnapshot(std::int32_t code, std::int32_t stage) {
    CaptureFailureSnapshot s;
    s.code = code;
    s.stage = stage;
    s.packetOrdinal = 480;
    s.capturedFrames = 230'400;
    s.acceptedFrames = 230'400;
    s.packetAgeMS = 1.25;
    s.sendMS = 0.5;
    s.dspMS = 0.25;
    s.bridgeMS = 0.125;
    s.sendStartMS = 4'800;
    s.startDurationMS = 35;
    s.sampleRate = 48'000;
    s.startupFreshWaitMS = 12;
    s.currentWorkerGapMS = 10;
    s.maxWorkerGapMS = 11.5;
    s.transportFrames = 480;
    s.queueWaitMS = 0.75;
    s.newestArrivalAgeMS = 1;
    s.sourceAgeAtArrivalMS = -0.5;
    s.integrityFaults = 0;
    s.channelCount = 2;
    return s;
}

// A start that never delivered: packet and frame counts keep their defaults, and the start
// duration of 4,990.5 ms lies just under the 5,000 ms send start.
inline CaptureFailureSnapshot startupSnapshot() {
    CaptureFailureSnapshot s;
    s.code = -70106;
    s.stage = 18;
    s.sendStartMS = 5'000;
    s.startDurationMS = 4'990.5;
    s.sampleRate = 44'100;
    s.transportFrames = 480;
    s.integrityFaults = 0;
    return s;
}

// The stop, destroy and listener steps all report 0, so the caller's captureStatus is the one
// status that can carry a failure code.
inline HelperHardwareTeardown fullTeardown(std::int32_t captureStatus) {
    HelperHardwareTeardown h;
    h.attemptedMask = 7;
    h.historicalAttemptedMask = 7;
    h.stopStatus = h.destroyStatus = h.listenerStatus = 0;
    h.captureStatus = captureStatus;
    return h;
}

// Callers pass no driver epoch for the failures before capture and at startup; the later ones
// carry one.
inline HelperEnvelope faultEnvelope(const HelperFailureBody& body, std::optional<std::uint64_t> driverEpoch,
                             std::uint64_t sequence) {
    return HelperEnvelope(1, kIdentity, driverEpoch, 1, HelperOperation::fault, encodedBytes(body), sequence);
}

// One family's helper-side output: its fault envelope and final body.
struct Family {
    HelperEnvelope fault;
    Bytes final;
};

inline Family preCapture() {
    HelperSourceObservationSnapshot catalog{true, true, {{57, std::string("Other"), true, true}}};
    auto diagnostic = helperObserveSource(kIdentity, catalog);
    auto body = helperPreCaptureFailureBody(kDigest, diagnostic);
    HelperFinalSessionFacts facts;  // no capture engine was ever made
    // The body is dereferenced unchecked here and in the other families, so the facts must be ones
    // the assembler accepts.
    return {faultEnvelope(body, std::nullopt, 1), encodedBytes(*helperAssembleFinalBody(facts).body)};
}

inline Family sameSource() {
    // Code -70101 and stage 8 must match in the snapshot and the worker stop faults; the teardown
    // repeats the code.
    const auto s = runningSnapshot(-70101, 8);
    auto body = helperSameSourceFailureBody("The microphone was revalidated after a device change.", s, kDigest);
    HelperFinalSessionFacts facts;
    auto& e = facts.engine.emplace();
    e.latestFailureSnapshot = s;
    e.lastNativeFailureSnapshot = s;
    e.hardwareTeardown = fullTeardown(-70101);
    e.workerStopFaults = HelperWorkerStopFaultEvidence{1, 0, -70101, 8, 0, 0};
    e.workerWasCreated = true;
    e.sameSourceRetirementIntact = true;
    facts.sameSourceFaultReported = true;
    return {faultEnvelope(*body, kDriverEpoch, 5), encodedBytes(*helperAssembleFinalBody(facts).body)};
}

// The worker was created and its stop faults repeat the snapshot's code and stage, -70106 and 18.
inline HelperFinalSessionFacts startupFacts() {
    HelperFinalSessionFacts facts;
    auto& e = facts.engine.emplace();
    e.latestFailureSnapshot = startupSnapshot();
    e.hardwareTeardown = fullTeardown(0);
    e.workerStopFaults = HelperWorkerStopFaultEvidence{1, 0, -70106, 18, 0, 0};
    e.workerWasCreated = true;
    return facts;
}

inline Family startupTimeout() {
    auto body = helperOrdinaryFailureBody("Audio did not start in time.", -1, 0, startupSnapshot(), std::nullopt);
    return {faultEnvelope(body, std::nullopt, 2), encodedBytes(*helperAssembleFinalBody(startupFacts()).body)};
}

// Both frame totals are 235,200: the snapshot's 230,400 plus 4,800, or 100 ms at 48 kHz. The
// values are positional, so they must follow the struct's field order.
inline HelperDeliveredWatchdogStopEvidence cleanStop() {
    return {1, 230'400 + 4'800, 230'400 + 4'800, 0, 0, 0, 0, 0, 0, true, 0, 0, 0};
}

// The capture engine's record of a delivery-watchdog stop: the watchdog is the
// engine's own failure, so no native worker failure was latched.
inline HelperFinalSessionFacts watchdogFacts() {
    HelperFinalSessionFacts facts;
    auto& e = facts.engine.emplace();
    e.latestFailureSnapshot = runningSnapshot(-70113, 21);
    e.hardwareTeardown = fullTeardown(0);
    e.workerStopFaults = HelperWorkerStopFaultEvidence{};
    e.workerWasCreated = true;
    e.watchdogStopEvidence = cleanStop();
    return facts;
}

// The snapshot in the fault must equal the one in watchdogFacts(), code -70113 and stage 21
// included.
inline Family deliveredWatchdog() {
    auto body = helperOrdinaryFailureBody("Audio delivery stalled.", 0, 0, runningSnapshot(-70113, 21), std::nullopt);
    return {faultEnvelope(body, kDriverEpoch, 9), encodedBytes(*helperAssembleFinalBody(watchdogFacts()).body)};
}

// Two observations of one reader, so both carry kReaderEpoch. The missing frames grow from 960 to
// 1,440, a further 480 or 10 ms at 48 kHz, as a counter marked monotonic must.
inline HelperSourceLossReaderUnderrunEvidence underrunEvidence() {
    HelperSourceLossReaderUnderrunEvidence r;
    r.version = 2;
    r.driverObservationVersion = r.driverObservationSource = 1;
    r.driverObservationEpoch = kReaderEpoch;
    r.capturedInputFrames = 230'400;
    r.acceptedOutputFrames = 230'400;
    r.driverCountersMonotonic = true;
    r.driverMissingOutputFrames = 960;
    r.retainedDriverObservationVersion = r.retainedDriverObservationSource = 1;
    r.retainedDriverObservationEpoch = kReaderEpoch;
    r.retainedDriverAttached = 1;
    r.retainedDriverCountersMonotonic = true;
    r.retainedDriverMissingOutputFrames = 1'440;
    return r;
}

inline const HelperSourceLossStop kStop{57, std::nullopt, 12, 3, std::nullopt};

inline Family readerUnderrun() {
    const auto s = runningSnapshot(-70111, 8);
    auto body = helperOrdinaryFailureBody("The virtual microphone ran short after the source was lost.", 0, 0, s,
                                          std::nullopt);
    HelperFinalSessionFacts facts;
    auto& e = facts.engine.emplace();
    e.latestFailureSnapshot = s;
    e.lastNativeFailureSnapshot = s;
    HelperHardwareTeardown h;  // retired for the source loss: nothing attempted, registration kept
    // Differs from the -70111 in the snapshot and the worker stop faults: the teardown keeps its
    // own status.
    h.captureStatus = -70101;
    h.registrationRetained = true;
    e.hardwareTeardown = h;
    e.workerStopFaults = HelperWorkerStopFaultEvidence{1, 0, -70111, 8, 0, 0};
    e.workerWasCreated = true;
    e.readerUnderrunEvidence = underrunEvidence();
    facts.sourceLossAccepted = facts.driverRetained = true;
    facts.stopCarriedBody = true;
    // The recorded and the bound epoch are the same, and both match the one in underrunEvidence().
    facts.recordedReaderUnderrunEpoch = facts.boundReaderEpoch = kReaderEpoch;
    // Assembled before the envelope is built, because the fault's driver epoch is taken from this
    // result and not from kDriverEpoch.
    auto assembled = helperAssembleFinalBody(facts);
    return {faultEnvelope(body, assembled.readerUnderrunDriverEpoch, 7), encodedBytes(*assembled.body)};
}

}  // namespace vltest::evidence
