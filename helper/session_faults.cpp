// Fault reporting: the general fault, the pre-capture source fault, the same-source
// revalidation fault, the engine's failure callback and the reader-epoch binding.
// Everything runs on the main thread; the condition lock is held only while the
// fields the gate writes are read, never across an engine call, a device read or a send.
#include <limits>

#include "helper/helper_engine_process.h"
#include "platform/microphone_authorization.h"
#include "protocol/helper_evidence_classifiers.h"

namespace vl::helper {

namespace {

constexpr std::int32_t kReaderUnderrunCode = -70111;
constexpr std::int32_t kSourceChangedCode = -70101;
constexpr std::int32_t kSourceStage = capture::kRunningStage;
constexpr std::uint32_t kEvidenceVersion = 1;

// Gives nullopt both when there is no engine and when the engine recorded no rejection, so the
// fault body simply goes out without one in either case.
std::optional<HelperConfigRejection> configRejectionOf(const capture::CaptureEngine* engine) {
    if (engine == nullptr || !engine->helperConfigRejection) return std::nullopt;
    const VLConfigPropertyEvidenceV1& e = *engine->helperConfigRejection;
    return HelperConfigRejection{e.version,          e.propertyAttempted, e.localFieldsPresent, e.served,
                                 e.attachedAtReturn, e.cleanupAttempted,  e.propertyStatus,     e.cleanupStatus};
}

// The snapshot a reader underrun leaves: valid, -70111 at stage 8, with packets,
// captured and accepted frames, and no drop, discontinuity or integrity fault.
bool isReaderUnderrunSnapshot(const CaptureFailureSnapshot& s) {
    // The integrity count is optional in the snapshot. It has to be present and zero, so an
    // unknown count does not qualify.
    return s.isValid() && s.code == kReaderUnderrunCode && s.stage == kSourceStage && s.packetOrdinal != 0 &&
           s.capturedFrames != 0 && s.acceptedFrames != 0 && s.droppedFrames == 0 && s.discontinuities == 0 &&
           s.integrityFaults && *s.integrityFaults == 0;
}

// Stricter than the snapshot test above: late packets and missing frames disqualify the stream as
// well.
bool cleanCounters(const SignalStreamCounters& c) {
    return c.droppedFrames == 0 && c.discontinuities == 0 && c.integrityFaults == 0 && c.latePackets == 0 &&
           c.missingFrames == 0;
}

}  // namespace

// Sends the plain fault event for a request. It does not refuse a second call, but only the first
// can bind the reader epoch. The code and stage passed in are fallbacks, used when the engine
// holds no failure snapshot.
void HelperEngineProcess::report(const HelperEnvelope& envelope, const std::string& sentence, std::int32_t code,
                                 std::int32_t stage) {
    platform::requireMainThread();
    // Read before the flag is set on the next line; afterwards a first fault could no longer be
    // told from a repeated one.
    const bool firstFault = !hasReportedFault;
    hasReportedFault = true;
    // With the fault flag set, sendMeter returns early, so the timer has nothing left to do.
    if (meterTimer) meterTimer->cancel();
    meterTimer.reset();

    const capture::CaptureEngine* current = engine.get();
    const std::optional<CaptureFailureSnapshot> snapshot =
        current != nullptr ? current->latestFailureSnapshot : std::nullopt;

    std::optional<std::uint64_t> driverEpoch;
    bool bound = false;
    // The epoch of the first ready is claimed only for an underrun of the start request itself,
    // when the engine's latest snapshot equals the native one and no configuration was rejected.
    // boundReaderEpoch must then agree that the ready binding still holds.
    if (firstFault && envelope.requestID == startRequest && current != nullptr && snapshot &&
        isReaderUnderrunSnapshot(*snapshot) && current->lastNativeFailureSnapshot == snapshot &&
        !current->helperConfigRejection) {
        if (const auto epoch = boundReaderEpoch(envelope.identity, *current)) {
            driverEpoch = epoch;
            readerUnderrunFaultEpoch = epoch;
            bound = true;
        }
    }
    // Without a bound reader the event carries the epoch the volume state reports now, or none
    // when there is no such state. readerUnderrunFaultEpoch stays untouched on this path.
    if (!bound && current != nullptr) {
        if (const auto state = current->outputVolumeState()) driverEpoch = state->epoch;
    }

    HelperFailureBody body;
    body.message = helperFaultMessage(sentence);
    // Code and stage come from the same source, so they cannot disagree with the attached
    // snapshot. Called with code -70101 while the snapshot says -70111, the event carries -70111
    // and the snapshot's stage.
    body.code = snapshot ? snapshot->code : code;
    body.stage = snapshot ? snapshot->stage : stage;
    if (snapshot) body.snapshot = helperEncodeSnapshot(*snapshot);
    body.configRejection = configRejectionOf(current);

    sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, envelope.identity, driverEpoch, envelope.requestID,
                             HelperOperation::fault, encodeRecord(body)));
}

// Has three outcomes: a stale call or one made after a grant returns silently, a current call
// whose evidence does not hold together ends in peerLost, and the rest send one fault without a
// driver epoch.
void HelperEngineProcess::reportPreCaptureSourceUnavailable(const HelperEnvelope& envelope,
                                                            const Bytes& configurationDigest,
                                                            const HelperSourceResolutionDiagnostic& sourceResolution) {
    platform::requireMainThread();
    bool granted = false;
    {
        // Only the comparison and the copy of the grant's presence happen under the lock. It is
        // released before the digest, peerLost and the send.
        std::lock_guard<std::mutex> guard(conditionLock);
        const bool stale = state_ == HelperSessionState::cancelled ||
                           state_ == HelperSessionState::awaitingAcknowledgement ||
                           state_ == HelperSessionState::poisoned || !identity || !(*identity == envelope.identity) ||
                           startRequest != envelope.requestID || configDigest != configurationDigest ||
                           awaitingNonce.has_value();
        if (stale) return;
        granted = grant.has_value();
    }
    if (granted) return;

    const auto digest = HelperPreCaptureSourceUnavailableEvidence::startDigest(envelope);
    // The fault states that nothing was captured, so the session must still be untouched: no
    // engine, no source binding, no earlier fault and the event sequence still at 1. The
    // diagnostic has to name the envelope's own source object, and the digest derived from the
    // start envelope has to equal the one passed in.
    const bool provable = !engine && !localSourceBinding && !hasReportedFault && nextEventSequence == 1 &&
                          sourceResolution.isValid() &&
                          sourceResolution.expectedObjectID == envelope.identity.sourceObjectID && digest &&
                          *digest == configurationDigest;
    if (!provable) {
        peerLost();
        return;
    }
    // Set before encoding, so the session counts as faulted even when encoding fails and the call
    // ends in peerLost.
    hasReportedFault = true;
    const HelperFailureBody body = helperPreCaptureFailureBody(configurationDigest, sourceResolution);
    auto json = encodeRecord(body);
    if (!json) {
        peerLost();
        return;
    }
    sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, envelope.identity, std::nullopt, envelope.requestID,
                             HelperOperation::fault, std::move(json)));
}

// Tries to send the stronger fault, which also proves that the source is still the same device.
// The fault flags are set only after the last check, so a false result leaves engineFailed free to
// send the plain fault through report.
bool HelperEngineProcess::reportSameSourceRevalidation(const HelperEnvelope& envelope, const std::string& sentence,
                                                       const std::shared_ptr<capture::CaptureEngine>& current) {
    platform::requireMainThread();
    // Phase 1: the facts of the failure.
    if (!current || engine != current || hasReportedFault || sameSourceRevalidationReported || !deliveryReady ||
        envelope.identity.isAbsentOutput())
        return false;
    capture::CaptureEngine& e = *current;
    if (e.shutdownFailure || e.helperConfigRejection || e.lastFailureCode != kSourceChangedCode ||
        e.failureStage != kSourceStage)
        return false;
    // The latest snapshot is known to be present here, so equality also proves that the native one
    // is.
    if (!e.latestFailureSnapshot || e.latestFailureSnapshot != e.lastNativeFailureSnapshot) return false;
    // Copied by value because the engine may record another failure during phase 2; phase 3
    // compares against this copy.
    const CaptureFailureSnapshot s = *e.latestFailureSnapshot;
    const auto enrollment = e.authenticatedDriverEnrollment();
    if (!enrollment || !enrollment->isSupported()) return false;
    // The volume state and the enrollment must name the same nonzero driver epoch. That epoch is
    // the one the event carries at the end.
    const auto volume = e.outputVolumeState();
    if (!volume || volume->epoch == 0 || volume->epoch != enrollment->driverEpoch) return false;
    if (!captureAuthorized()) return false;
    const auto digest = HelperPreCaptureSourceUnavailableEvidence::startDigest(envelope);
    if (!digest || *digest != configDigest || !sameSourceRevalidationIdle()) return false;
    // Kept for phase 3: if the last parent request has moved on by then, the session did something
    // else meanwhile and the proof is dropped.
    std::uint64_t parentRequest = 0;
    if (!sessionStillFor(envelope, *digest, parentRequest)) return false;

    // Phase 2: the source itself, read twice around the engine's own revalidation.
    const auto before = currentDevice(envelope.identity);
    if (!before) return false;
    // These counters are the baseline for phase 3. Frames must have been both captured and
    // delivered, so a stream that never ran cannot pass.
    const SignalStreamCounters counters = e.signalCounters();
    if (counters.capturedFrames == 0 || counters.deliveredFrames == 0 || !cleanCounters(counters)) return false;
    // A callback set on the session takes the place of the engine's own revalidation; both get the
    // device as read before.
    const bool revalidated = sourceRevalidation ? sourceRevalidation(e, *before)
                                                : e.revalidateHelperSourceAfterListenerFault(*before);
    if (!revalidated) return false;
    const auto after = currentDevice(envelope.identity);
    // The object id and the UID bytes must both match, so an id that now belongs to another device
    // is refused.
    if (!after || after->id != before->id || !helperUIDBytesEqual(after->uid, before->uid)) return false;

    // Phase 3: nothing changed meanwhile.
    if (engine != current || hasReportedFault || sameSourceRevalidationReported || !deliveryReady ||
        e.shutdownFailure || e.helperConfigRejection)
        return false;
    // Both are compared with the copy, not with each other: a new failure that updated the two
    // alike would otherwise go unnoticed.
    if (e.latestFailureSnapshot != s || e.lastNativeFailureSnapshot != s) return false;
    if (e.authenticatedDriverEnrollment() != enrollment) return false;
    const auto volumeNow = e.outputVolumeState();
    if (!volumeNow || volumeNow->epoch != volume->epoch) return false;
    if (!captureAuthorized() || !sameSourceRevalidationIdle()) return false;
    // Counts may grow or stand still but not fall. With 48000 captured frames before, 48480 now
    // passes and 480 fails, as it would after the counters restarted.
    const SignalStreamCounters later = e.signalCounters();
    if (later.capturedFrames < counters.capturedFrames || later.deliveredFrames < counters.deliveredFrames ||
        !cleanCounters(later))
        return false;
    std::uint64_t parentRequestNow = 0;
    if (!sessionStillFor(envelope, *digest, parentRequestNow) || parentRequestNow != parentRequest) return false;

    // Sending: only what the app's own check reads back as this very snapshot.
    const auto snapshotJSON = helperEncodeSnapshot(s);
    if (!snapshotJSON) return false;
    HelperFailureBody body;
    body.message = helperFaultMessage(sentence);
    body.code = s.code;
    body.stage = s.stage;
    body.snapshot = snapshotJSON;
    body.sameSourceRevalidation = HelperSameSourceRevalidation{kEvidenceVersion, *digest};
    auto json = encodeRecord(body);
    if (!json) return false;
    // The sequence number is filled in only so that the self-check sees a numbered event; it is
    // removed again before the event goes to sendEvent.
    HelperEnvelope event(HelperEnvelope::currentVersion, envelope.identity, volume->epoch, envelope.requestID,
                         HelperOperation::fault, std::move(json), nextEventSequence);
    const auto checked = sameSourceSelfCheck ? sameSourceSelfCheck(event, *digest)
                                             : HelperSameSourceRevalidationEvidence::failure(event, *digest);
    if (!checked || !(*checked == s)) return false;

    // From here on the fault counts as reported. The second flag also silences
    // engineOutputVolumeChanged, so no epoch or volume event follows from there.
    hasReportedFault = true;
    sameSourceRevalidationReported = true;
    if (meterTimer) meterTimer->cancel();
    meterTimer.reset();
    event.eventSequence.reset();
    sendEvent(std::move(event));
    return true;
}

// Checks under one lock that the session still serves this start, with no nonce awaited and no
// grant given. The parent request is written before the identity is compared, so the caller may
// use it only when the result is true.
bool HelperEngineProcess::sessionStillFor(const HelperEnvelope& envelope, const Bytes& digest,
                                          std::uint64_t& parentRequest) const {
    std::lock_guard<std::mutex> guard(conditionLock);
    if (state_ == HelperSessionState::cancelled || state_ == HelperSessionState::awaitingAcknowledgement ||
        state_ == HelperSessionState::poisoned)
        return false;
    parentRequest = lastParentRequest;
    return identity && *identity == envelope.identity && startRequest == envelope.requestID &&
           configDigest == digest && !awaitingNonce && !grant;
}

void HelperEngineProcess::engineFailed(const std::string& message, bool) {
    platform::requireMainThread();
    // The local reference keeps the failed engine alive through both calls, even if the member is
    // replaced meanwhile.
    const std::shared_ptr<capture::CaptureEngine> failedEngine = engine;
    // The start envelope itself when the start kept it (its body proves the digest);
    // otherwise its identity and request id, which is all a plain fault needs.
    const auto start = validatedStartMessage ? validatedStartMessage : startEventEnvelope();
    if (!failedEngine || !start) return;
    // Has to come before report, which sets hasReportedFault and would make this attempt refuse at
    // once.
    if (reportSameSourceRevalidation(*start, message, failedEngine)) return;
    report(*start, message, failedEngine->lastFailureCode, failedEngine->failureStage);
}

// Rebuilds a start envelope without a body from the identity and request id, both read under one
// lock so that they belong together. A request id of 0 means there is no start to answer.
std::optional<HelperEnvelope> HelperEngineProcess::startEventEnvelope() const {
    std::lock_guard<std::mutex> guard(conditionLock);
    if (!identity || startRequest == 0) return std::nullopt;
    return HelperEnvelope(HelperEnvelope::currentVersion, *identity, std::nullopt, startRequest,
                          HelperOperation::start, std::nullopt);
}

// Gives the epoch of the first ready only while that binding still describes this engine, identity
// and configuration. The engine is compared by address, and an epoch of 0 counts as unbound.
std::optional<std::uint64_t> HelperEngineProcess::boundReaderEpoch(const HelperIdentity& forIdentity,
                                                                   const capture::CaptureEngine& current) const {
    if (readerReadyBindingInvalid || !deliveryReady || engine.get() != &current || !readerReadyBinding)
        return std::nullopt;
    const HelperReaderReadyBinding& b = *readerReadyBinding;
    if (b.engine != static_cast<const void*>(&current) || !(b.identity == forIdentity) || b.configDigest != configDigest || b.driverEpoch == 0)
        return std::nullopt;
    return b.driverEpoch;
}

// True when no control, selection or paired recording work is under way. A session without a
// mailbox counts as idle; an existing one must also have released its recording references.
bool HelperEngineProcess::sameSourceRevalidationIdle() const {
    const bool mailboxIdle = !nativeMailbox || (!nativeMailbox->hasPendingWork() && !nativeMailbox->isQuarantined() &&
                                                 !nativeMailbox->recordingHeld() &&
                                                 nativeMailbox->allRecordingReferencesReleased());
    return !pendingControl && !pendingSelection && !pairedTake && !pairedStop && !awaitingSelectionPermission &&
           !controlRetired && !pairedAttachSubmitted && !pairedFinishStarted && mailboxIdle;
}

// Uses the session's own callback when one is set and otherwise asks the platform. The
// revalidation calls it in phases 1 and 3, so a permission withdrawn in between is noticed.
bool HelperEngineProcess::captureAuthorized() const {
    if (audioCaptureAuthorized) return audioCaptureAuthorized();
    return platform::microphoneAuthorizationStatus() == platform::MicrophoneAuthorizationStatus::authorized;
}

}  // namespace vl::helper
