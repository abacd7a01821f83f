// The stop for a source loss the session has confirmed: is it the engine's own
// source, which kind of loss, and may it be accepted as a clean one.
#include <string>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "capture/engine_thread.h"
#include "platform/dispatch.h"
#include "platform/unicode.h"

namespace vl::capture {
namespace {


const char* dispositionName(NativeStopDisposition d) {
    switch (d) {
        case NativeStopDisposition::fullyStopped: return "fullyStopped";
        case NativeStopDisposition::localDeliveryDetachedHALRetained: return "localDeliveryDetachedHALRetained";
        case NativeStopDisposition::refused: return "refused";
    }
    // A value outside the three named ones falls through to here and reads as refused.
    return "refused";
}

// Relies on the order of NativeStopFault: priorFailure and what follows it raise a veto after a
// stop, so moving an enumerator changes the policy.
bool atLeastPriorFailure(NativeStopFault f) {
    return static_cast<int>(f) >= static_cast<int>(NativeStopFault::priorFailure);
}

}  // namespace

std::string CaptureEngine::detachmentText(const NativeSourceLossResult& r) const {
    const VLHardwareTeardown& h = r.hardware;
    return std::string("App delivery detached: ") + (r.localDeliveryDetached ? "true" : "false") +
           "; HAL registration retained: " + (h.registrationRetained != 0 ? "true" : "false") +
           ". Raw stop/destroy/listener: " + dec(h.stopStatus) + "/" + dec(h.destroyStatus) + "/" +
           dec(h.listenerStatus) + "; first: " + dec(h.firstStopStatus) + "/" + dec(h.firstDestroyStatus) + "/" +
           dec(h.firstListenerStatus) + "; first unexpected: " + dec(h.firstUnexpectedStopStatus) + "/" +
           dec(h.firstUnexpectedDestroyStatus) + "/" + dec(h.firstUnexpectedListenerStatus) +
           "; worker/transport: " + optionalStatus(firstWorkerStopFailure_) + "/" +
           optionalStatus(firstTransportStopFailure_) + "; capture/callback: " + dec(h.captureStatus) + "/" +
           dec(h.callbackStatus) + "; disposition: " + dispositionName(r.disposition) + ".";
}

// Files the worker's failure, decides whether the loss concerns this engine, then hands the
// verdict to stopOwnedGraph as flags. The failure has to be filed before the flags are worked out,
// since they read the slots. A precondition that fails returns before anything is filed or
// stopped.
NativeSourceLossResult CaptureEngine::stopForConfirmedSourceLoss(const std::string& sourceUID,
                                                                 std::optional<std::uint32_t> sourceObjectID,
                                                                 NativeSourceLossKind kind,
                                                                 bool retainDriverForHelperExit,
                                                                 bool readerUnderrunPhysicalLoss,
                                                                 std::uint64_t readerUnderrunDriverEpoch) {
    debugRequireMainThread();
    using K = NativeSourceLossKind::Case;
    // A missing ID is neither a match nor foreign. With active object 41 and kind absent, a call
    // without an ID still leads to an expected stop but does not confirm the absence; 41 confirms
    // it, and 57 takes the foreign path.
    const bool objectMatch = sourceObjectID && activeHardwareDeviceID_ && *sourceObjectID == *activeHardwareDeviceID_;
    const auto unknownEvidence = [this](bool detached) {
        NativeSourceLossResult r;
        r.disposition = NativeStopDisposition::refused;
        r.failure = NativeStopFault::unknownEvidence;
        r.localDeliveryDetached = detached;
        // Read when the lambda is called, so a call after stopOwnedGraph picks up the teardown
        // record as it stands then.
        r.hardware = hardwareTeardown_;
        r.hardwareEvidenceAvailable = hardwareEvidenceAvailable_;
        return r;
    };
    // 1. Preconditions of a logical replacement and of a retained driver.
    if ((kind.kind == K::logicalReplacement &&
         !(sourceCheckedHelperMode() && retainDriverForHelperExit && outputContext_ != nullptr && objectMatch)) ||
        (retainDriverForHelperExit && !(helperControlMode_ && outputContext_ != nullptr && objectMatch))) {
        return unknownEvidence(false);
    }
    if (audioWorker_ != nullptr) {
        VLAudioWorkerFailure latched{};
        if (vl_audio_worker_failure(audioWorker_, &latched) == 1) retainFailure(latched);
    }
    if (kind.kind == K::identityConflict) {
        // Handled before the ownership test, so neither the UID nor the object ID can divert it.
        // The driver is released even if the caller asked to retain it.
        OwnedGraphStop o;
        o.releaseDriver = true;
        o.expectedSourceLoss = true;
        o.identityConflict = true;
        const NativeSourceLossResult r = stopOwnedGraph(o);
        lastSourceLossResult = r;
        veto(NativeStopFault::identityConflict);
        return r;
    }
    // 4. Ownership. Canonically equivalent UIDs are the same source here; the flags
    // below that need the very same bytes compare bytes.
    const bool foreignUID = !platform::canonicallyEqual(sourceUID, activeSourceUID_) &&
                            (!sourceFormat || !platform::canonicallyEqual(sourceUID, sourceFormat->sourceUID));
    const bool foreignObject = sourceObjectID && activeHardwareDeviceID_ && *sourceObjectID != *activeHardwareDeviceID_;
    // An empty UID is treated like a foreign one. The graph is still stopped with its driver to be
    // released, even if retention was asked for, but not as an expected loss, and the caller gets
    // a refusal.
    if (sourceUID.empty() || foreignUID || foreignObject) {
        OwnedGraphStop o;
        o.releaseDriver = true;
        (void)stopOwnedGraph(o);
        // Taken from the members after the stop, since the result of the stop is dropped.
        const bool detached = hardware_ == nullptr && audioWorker_ == nullptr && ring_ == nullptr && dsp_ == nullptr;
        const NativeSourceLossResult r = unknownEvidence(detached);
        lastSourceLossResult = r;
        return r;
    }
    // 5. Flags.
    bool confirmedAbsent = false;
    switch (kind.kind) {
        // A superseding object must have a new ID: 41 replaced by 57 confirms the old one absent,
        // 41 by 41 does not. objectMatch comes first because it guarantees that the ID is there to
        // read.
        case K::superseded: confirmedAbsent = objectMatch && kind.newObjectID != *sourceObjectID; break;
        case K::absent:
        case K::logicalReplacement: confirmedAbsent = objectMatch; break;
        default: confirmedAbsent = false; break;
    }
    const bool byteEqualUID = sourceUID == activeSourceUID_;
    // Absence and logical replacement may rest on an underrun; a driver epoch of 0 rules it out.
    const bool underrunContext = (kind.kind == K::absent || kind.kind == K::logicalReplacement) &&
                                 readerUnderrunDriverEpoch != 0 && readerUnderrunPhysicalLoss && objectMatch &&
                                 retainDriverForHelperExit && sourceCheckedHelperMode() && hardware_ != nullptr &&
                                 audioWorker_ != nullptr && ring_ != nullptr && byteEqualUID;
    // Filing an underrun raises a veto by itself, so the veto is overlooked when that underrun is
    // the whole history. A hardware teardown fault is tolerated even with a shutdown failure; with
    // no teardown fault, a shutdown failure blocks.
    const bool priorAllowed =
        (!nonroutineRecoveryVeto_ || (underrunContext && readerUnderrunFailureAllowed())) &&
        sourceLossFailureAllowed(underrunContext) &&
        (teardownFault_ == NativeStopFault::hardware || (teardownFault_ == NativeStopFault::none && !shutdownFailure));
    const bool incidentAbsence = kind.kind == K::absent && confirmedAbsent && byteEqualUID;

    OwnedGraphStop o;
    o.releaseDriver = !retainDriverForHelperExit;
    o.expectedSourceLoss = true;
    o.priorFailureAllowed = priorAllowed;
    o.confirmedAbsent = confirmedAbsent;
    o.retainDriverForHelperExit = retainDriverForHelperExit;
    o.incidentAbsence = incidentAbsence;
    o.readerUnderrunContext = underrunContext;
    o.readerUnderrunDriverEpoch = readerUnderrunDriverEpoch;
    const NativeSourceLossResult r = stopOwnedGraph(o);
    lastSourceLossResult = r;
    if (atLeastPriorFailure(r.failure)) veto(r.failure);
    // With a shutdown failure recorded, the existing diagnostics text is kept.
    if (!shutdownFailure) diagnostics = detachmentText(r) + failureLines();
    return r;
}

}  // namespace vl::capture
