// Failure evidence: how the worker's failures are filed into the engine's four
// slots, and whether the failures so far still permit a clean source-loss result.
#include "capture/capture_engine.h"
#include "capture/engine_thread.h"
#include "native/status.h"
#include "platform/dispatch.h"

namespace vl::capture {
namespace {

// The stage counts as much as the code: a source change reported outside the running stage is
// filed as a non-source failure and raises the veto.
bool isSourceChange(const CaptureFailureSnapshot& s) {
    return s.code == kVLStatusSourceChanged && s.stage == kRunningStage;
}

bool isReaderUnderrun(std::int32_t code, std::int32_t stage) {
    return code == kVLStatusReaderUnderrun && stage == kRunningStage;
}

// A reader underrun with nothing else wrong: frames flowed, none were lost.
bool isCleanReaderUnderrun(const CaptureFailureSnapshot& s) {
    return s.isValid() && isReaderUnderrun(s.code, s.stage) && s.packetOrdinal != 0 && s.capturedFrames != 0 &&
           s.acceptedFrames != 0 && s.droppedFrames == 0 && s.discontinuities == 0 && s.integrityFaults == 0u;
}

}  // namespace

// Files one worker record under three rules: the last native failure follows every call, the first
// non-source failure is written once, and the latest failure is derived from both. Filing the same
// latched record again leaves the slots as they are, so callers may poll repeatedly.
void CaptureEngine::retainFailure(const VLAudioWorkerFailure& r) {
    debugRequireMainThread();
    CaptureFailureSnapshot s;
    s.code = r.code;
    s.stage = r.stage;
    s.packetOrdinal = r.packetOrdinal;
    s.capturedFrames = r.capturedFrames;
    s.acceptedFrames = r.acceptedFrames;
    s.droppedFrames = r.droppedFrames;
    s.discontinuities = r.discontinuities;
    s.startupExcludedFrames = r.startupExcludedFrames;
    s.packetAgeMS = r.packetAgeMS;
    s.sendMS = r.sendMS;
    s.dspMS = r.dspMS;
    s.bridgeMS = r.bridgeMS;
    s.sendStartMS = r.sendStartMS;
    s.startDurationMS = r.startDurationMS;
    s.sampleRate = r.sampleRate;
    s.startupFreshWaitMS = r.startupFreshWaitMS;
    s.currentWorkerGapMS = r.currentWorkerGapMS;
    s.maxWorkerGapMS = r.maxWorkerGapMS;
    s.transportFrames = r.transportFrames;
    if (r.arrivalTimesValid != 0) {
        s.queueWaitMS = r.queueWaitMS;
        s.newestArrivalAgeMS = r.newestArrivalAgeMS;
        s.sourceAgeAtArrivalMS = r.sourceAgeAtArrivalMS;
    }
    s.integrityFaults = r.integrityFaults;
    if (sourceFormat) s.channelCount = sourceFormat->channelCount;

    // The first reader underrun is judged against the slots as they were.
    if (firstReaderUnderrunSnapshot) {
        // A record that differs from the kept underrun disqualifies it, be it a source change or a
        // second underrun; the same record filed again does not.
        if (s != *firstReaderUnderrunSnapshot) readerUnderrunRetirementDisqualified = true;
    } else if (sourceCheckedHelperMode() && reportedReady_ && !latestFailureSnapshot && !lastNativeFailureSnapshot &&
               !firstNonSourceFailureSnapshot && !nonroutineRecoveryVeto_ && isCleanReaderUnderrun(s)) {
        firstReaderUnderrunSnapshot = s;
    }
    lastNativeFailureSnapshot = s;
    if (!isSourceChange(s) && !firstNonSourceFailureSnapshot) {
        firstNonSourceFailureSnapshot = s;
        veto(NativeStopFault::priorFailure);
    }
    // The first non-source failure masks later ones: after an underrun and then a source change,
    // this slot shows the underrun while the last native failure shows the change.
    latestFailureSnapshot = firstNonSourceFailureSnapshot ? *firstNonSourceFailureSnapshot : s;

    lastFailureCode = s.code;
    failureStage = s.stage;
    failedPacketOrdinal = s.packetOrdinal;
    failedPacketAgeMS = s.packetAgeMS;
    failedSendMS = s.sendMS;
    failedDSPMS = s.dspMS;
    failedBridgeMS = s.bridgeMS;
    failedSendStartMS = s.sendStartMS;
}

bool CaptureEngine::readerUnderrunFailureAllowed() const {
    debugRequireMainThread();
    if (readerUnderrunRetirementDisqualified || !firstReaderUnderrunSnapshot) return false;
    const CaptureFailureSnapshot& first = *firstReaderUnderrunSnapshot;
    if (firstNonSourceFailureSnapshot != first || lastNativeFailureSnapshot != first || latestFailureSnapshot != first) {
        return false;
    }
    // retainFailure raised priorFailure when it filed the underrun, so that value is expected
    // here; no veto or a different one means the history is not the underrun alone.
    return nonroutineRecoveryVeto_ == NativeStopFault::priorFailure &&
           helperSourceState_ == HelperSourceState::current && !helperPendingControl_ && !helperAwaitingSelection_ &&
           !helperUncertainRequest_ && !firstWorkerStopFailure_ && !firstTransportStopFailure_;
}

bool CaptureEngine::sourceLossFailureAllowed(bool readerUnderrunContext) const {
    debugRequireMainThread();
    // Without a non-source failure, an empty history or a source change permits the clean result.
    // Otherwise the kept underrun is the sole exception, and the caller must ask for it.
    if (!firstNonSourceFailureSnapshot) return !latestFailureSnapshot || isSourceChange(*latestFailureSnapshot);
    return readerUnderrunContext && readerUnderrunFailureAllowed();
}

std::optional<CaptureFailureSnapshot> CaptureEngine::observeReaderUnderrunBeforeConfirmedSourceLoss() {
    platform::requireMainThread();
    const bool eligible =
        sourceCheckedHelperMode() && helperSourceState_ == HelperSourceState::current && !helperRetired_ &&
        reportedReady_ && !failureReported_ && !shutdownFailure && !nonroutineRecoveryVeto_ && !helperPendingControl_ &&
        !helperAwaitingSelection_ && !helperUncertainRequest_ && !firstWorkerStopFailure_ &&
        !firstTransportStopFailure_ && !latestFailureSnapshot && !lastNativeFailureSnapshot &&
        !firstNonSourceFailureSnapshot && hardware_ != nullptr && ring_ != nullptr && outputContext_ != nullptr &&
        audioWorker_ != nullptr;
    if (!eligible) return std::nullopt;
    VLAudioWorkerFailure latched{};
    if (vl_audio_worker_failure(audioWorker_, &latched) != 1 || !isReaderUnderrun(latched.code, latched.stage)) {
        return std::nullopt;
    }
    // The record is filed before the verdict. An underrun with 3 dropped frames still fills the
    // slots and raises the veto, but is not kept as the first underrun, so the next line returns
    // nothing.
    retainFailure(latched);
    if (!readerUnderrunFailureAllowed() || !firstReaderUnderrunSnapshot) return std::nullopt;
    // Supervision reports no worker failure once this is set.
    failureReported_ = true;
    return firstReaderUnderrunSnapshot;
}

}  // namespace vl::capture
