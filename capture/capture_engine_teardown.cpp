// Ordered teardown of the native graph: worker, driver output and hardware capture
// are stopped in that order, then released one by one. A handle is dropped only once
// its release is confirmed; the first unconfirmed step ends the teardown and leaves
// one sentence in shutdownFailure, which keeps the storage reservation taken.
#include <algorithm>
#include <string>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "capture/engine_thread.h"
#include "native/capture_ring.h"
#include "native/signal_meter.h"
#include "native/spectrum_analyzer.h"
#include "native/status.h"
#include "platform/dispatch.h"
#include "platform/os_status.h"

namespace vl::capture {
namespace {

// Brings the capture engine to idle and reports how far its native handles were released.
// stopOwnedGraph settles pending helper requests, runs runReleaseSequence, then builds a
// NativeSourceLossResult from the handles and verdicts left behind. A step that returns false
// makes the sequence return at once, so later handles stay set for a retry. shutdownFailure and
// teardownFault_ describe the latest failure, while the nonroutine veto and the first-failure
// statuses are not cleared here and weigh on later stops too. Counters and evidence are read
// before the object that supplies them is destroyed, so the step order must be kept.
constexpr std::int32_t kBadDevice = platform::kAudioBadDeviceError;
constexpr std::int32_t kBadObject = platform::kAudioBadObjectError;
constexpr std::uint32_t kWatchdogEvidenceVersion = 1;

constexpr const char* kStoppedText = "Stopped. No microphone capture.";
constexpr const char* kNoDriverSessionText = "No active driver session.";
constexpr const char* kRegistrationCleanupText =
    "App audio delivery detached, but hardware registration cleanup remains unconfirmed. Retry Turn off before "
    "restarting.";
constexpr const char* kStopEvidenceMissingText = "Worker stop evidence is unavailable.";



// Supplies the word used by nonroutineFailureText. A value outside the listed enumerators falls
// through the switch and reads as "none".
const char* faultName(NativeStopFault f) {
    switch (f) {
        case NativeStopFault::none: return "none";
        case NativeStopFault::unconfirmed: return "unconfirmed";
        case NativeStopFault::unknownEvidence: return "unknownEvidence";
        case NativeStopFault::priorFailure: return "priorFailure";
        case NativeStopFault::hardware: return "hardware";
        case NativeStopFault::worker: return "worker";
        case NativeStopFault::transport: return "transport";
        case NativeStopFault::identityConflict: return "identityConflict";
    }
    return "none";
}

// Compares field by field, so padding bytes cannot make equal stats differ. A field added to
// VLDriverStats takes no part until it is added here.
bool driverStatsEqual(const VLDriverStats& a, const VLDriverStats& b) {
    return a.underrunFrames == b.underrunFrames && a.latePackets == b.latePackets &&
           a.integrityFaults == b.integrityFaults && a.ready == b.ready && a.transportFrames == b.transportFrames &&
           a.deviceLatencyFrames == b.deviceLatencyFrames && a.channelCount == b.channelCount;
}

// Analysers of engines released with their worker unconfirmed.
// Never destroyed: what it holds must stay reachable until the process is gone.
std::vector<CaptureEngine::RetainedAnalysis>& retainedList() {
    // Only the pointer is static. The vector is built on the first call, and no destructor runs on
    // it at process exit.
    static auto* list = new std::vector<CaptureEngine::RetainedAnalysis>;
    return *list;
}

}  // namespace

// The state one teardown carries between its steps.
struct CaptureEngine::TeardownPass {
    bool allowance = false;  // A: the failures so far permit a clean source-loss result
    // Set in a source-loss stop when the hardware reports an unexpected error, or a status other
    // than 0 and kBadDevice. It does not halt the release, but it rules out a clean result.
    bool hardwareAnomaly = false;  // H
    bool drainStop = false;        // S0: the worker was stopped before the hardware
    // Meaningful only with drainStop set; releaseWorkerSteps then reuses it instead of stopping
    // the worker a second time.
    std::int32_t firstWorkerStatus = 0;
    std::uint64_t startupExcluded = 0;
    double startupFreshWait = 0;
    std::optional<VLAudioWorkerStats> watchdogCounters;  // W
    // Set together with underrunObservation, and only after every cross-check in
    // observeReaderUnderrunForTeardown has passed.
    std::optional<VLAudioWorkerStats> underrunCounters;  // S
    std::optional<VLReaderUnderrunObservationV1> underrunObservation;  // O
    // Filled only with evidence that passed isValid, and published only if the whole teardown ends
    // as a clean source loss.
    std::optional<HelperSourceLossReaderUnderrunEvidence> keptUnderrunEvidence;
};

const std::vector<CaptureEngine::RetainedAnalysis>& CaptureEngine::retainedAnalysis() { return retainedList(); }

// Drops the result, so a caller learns of a failed release through shutdownFailure and
// diagnostics.
void CaptureEngine::stop(bool releaseDriver) {
    debugRequireMainThread();
    OwnedGraphStop options;
    options.releaseDriver = releaseDriver;
    (void)stopOwnedGraph(options);
}

// Worker and transport carry the first failing status, not the latest. Hardware keeps its default
// until a hardware call has filled hardwareTeardown_.
CaptureEngine::HelperTeardownEvidence CaptureEngine::helperTeardownEvidence() const {
    debugRequireMainThread();
    HelperTeardownEvidence e;
    e.worker = firstWorkerStopFailure_;
    e.transport = firstTransportStopFailure_;
    if (hardwareEvidenceAvailable_) e.hardware = hardwareTeardown_;
    return e;
}

// One recorded failure of any of these kinds is enough to make this false, even if a later stop
// released everything.
bool CaptureEngine::helperSameSourceRetirementIntact() const {
    debugRequireMainThread();
    return !nonroutineRecoveryVeto_ && !firstNonSourceFailureSnapshot && !firstWorkerStopFailure_ &&
           !firstTransportStopFailure_ && helperSourceState_ == HelperSourceState::current && !shutdownFailure;
}

// Keeps the first status: a stop failing with 5 and then a destroy failing with 7 leaves 5. It
// does not set shutdownFailure, so a caller that ends the pass must also call unconfirmed.
void CaptureEngine::recordWorkerStopFailure(std::int32_t status) {
    teardownFault_ = NativeStopFault::worker;
    veto(NativeStopFault::worker);
    if (!firstWorkerStopFailure_) firstWorkerStopFailure_ = status;
}

// A second call in the same pass replaces both the fault and the sentence, so the last unconfirmed
// step is the one reported.
void CaptureEngine::unconfirmed(NativeStopFault fault, const std::string& sentence) {
    teardownFault_ = fault;
    shutdownFailure = sentence;
    diagnostics = sentence;
}

// Hardware figures come from the record passed in, worker and transport figures from the engine's
// members, so the two may stem from different stops.
std::string CaptureEngine::retainedCaptureFaultText(const VLHardwareTeardown& r) const {
    return "App audio delivery is stopped; prior capture fault remains retained (stop/destroy/listener " +
           dec(r.stopStatus) + "/" + dec(r.destroyStatus) + "/" + dec(r.listenerStatus) + ", first " +
           dec(r.firstStopStatus) + "/" + dec(r.firstDestroyStatus) + "/" + dec(r.firstListenerStatus) +
           ", first unexpected " + dec(r.firstUnexpectedStopStatus) + "/" + dec(r.firstUnexpectedDestroyStatus) + "/" +
           dec(r.firstUnexpectedListenerStatus) + ", worker/transport " + optionalStatus(firstWorkerStopFailure_) +
           "/" + optionalStatus(firstTransportStopFailure_) + ", capture " + dec(r.captureStatus) + ", callback " +
           dec(r.callbackStatus) + ").";
}

// Reads the current hardwareTeardown_, unlike retainedCaptureFaultText, which is handed the record
// of an earlier result.
std::string CaptureEngine::nonroutineFailureText() const {
    const VLHardwareTeardown& r = hardwareTeardown_;
    return std::string("App audio delivery is stopped; prior nonroutine failure ") +
           faultName(nonroutineRecoveryVeto_.value_or(NativeStopFault::none)) +
           " remains retained. First unexpected HAL stop/destroy/listener: " + dec(r.firstUnexpectedStopStatus) + "/" +
           dec(r.firstUnexpectedDestroyStatus) + "/" + dec(r.firstUnexpectedListenerStatus) +
           "; capture/callback: " + dec(r.captureStatus) + "/" + dec(r.callbackStatus) +
           "; worker/transport: " + optionalStatus(firstWorkerStopFailure_) + "/" +
           optionalStatus(firstTransportStopFailure_) + ".";
}

// Each line begins with a newline so the text can be appended to any diagnostics sentence. With
// neither snapshot present it is empty.
std::string CaptureEngine::failureLines() const {
    std::string lines;
    if (firstNonSourceFailureSnapshot) {
        lines += "\nFirst non-source failure: code " + dec(firstNonSourceFailureSnapshot->code) + ", stage " +
                 dec(firstNonSourceFailureSnapshot->stage) + ".";
    }
    if (lastNativeFailureSnapshot) {
        lines += "\nNative failure: code " + dec(lastNativeFailureSnapshot->code) + ", stage " +
                 dec(lastNativeFailureSnapshot->stage) + ".";
    }
    return lines;
}

// Can run again after an unconfirmed pass: each release step tests its handle, so anything already
// dropped is skipped. From idle no transition is made, but the sequence still runs.
NativeSourceLossResult CaptureEngine::stopOwnedGraph(const OwnedGraphStop& o) {
    debugRequireMainThread();
    if (state_ != CaptureEngineState::idle && state_ != CaptureEngineState::stopping) {
        transition(CaptureEngineState::stopping);
    }
    // Cleared first so that evidence found after this call belongs to this stop and not to an
    // earlier one.
    helperWatchdogStopEvidence.reset();
    helperSourceLossReaderUnderrunEvidence.reset();
    if (helperControlMode_) {
        // A request still open when the graph goes down is moved to helperUncertainRequest_ rather
        // than forgotten. A pending control takes precedence over an awaited selection.
        if (helperPendingControl_) {
            helperUncertainRequest_ = helperPendingControl_->request;
            helperPendingControl_.reset();
        } else if (helperAwaitingSelection_) {
            helperUncertainRequest_ = helperAwaitingSelection_->request;
            helperAwaitingSelection_.reset();
        }
        // Applies in helper control mode even when no request was open.
        helperRetired_ = true;
    }
    publishVolumeForLifecycle();
    // Picks up a latched failure before the allowance is computed below, which judges the failures
    // retained so far. releaseWorkerSteps asks again after the stop, since the worker can still
    // fail while it winds down.
    if (audioWorker_ != nullptr) {
        VLAudioWorkerFailure latched{};
        if (vl_audio_worker_failure(audioWorker_, &latched) == 1) retainFailure(latched);
    }
    // Both timers go before the first handle is released.
    timer_.reset();
    analysisTimer_.reset();

    TeardownPass pass;
    pass.allowance = o.priorFailureAllowed && sourceLossFailureAllowed(o.readerUnderrunContext);
    if (outputContext_ != nullptr) {
        shutdownFailure.reset();
        teardownFault_ = NativeStopFault::none;
    }
    runReleaseSequence(o, pass);
    startupExcludedFrames = pass.startupExcluded;
    startupFreshWaitMS = pass.startupFreshWait;
    // The output context is left out on purpose of this test: it may be kept for helper exit and
    // is judged separately through outputKept and outputGone.
    const bool detached = hardware_ == nullptr && audioWorker_ == nullptr && ring_ == nullptr && dsp_ == nullptr;

    if (!shutdownFailure) {
        activeNodes_.clear();
        selectedSignalIndex_.reset();
        selectedSignalNode_.reset();
        activeSourceUID_.clear();
        // The min keeps the total from going below zero: with 100 reserved and 150 to return, 100
        // is subtracted. Zeroing reservationBytes_ makes a repeated stop return nothing.
        reservedAudioBytes_ -= std::min(reservedAudioBytes_, reservationBytes_);
        reservationBytes_ = 0;
        // hardwareAnomaly is set only for an expected source loss, so an ordinary stop with a
        // retained registration goes on to the texts below.
        if (pass.hardwareAnomaly && hardwareTeardown_.registrationRetained != 0) {
            unconfirmed(NativeStopFault::hardware, kRegistrationCleanupText);
        } else if (lastSourceLossResult && lastSourceLossResult->failure != NativeStopFault::none) {
            // lastSourceLossResult was stored before this call. The result of this stop is built
            // further down and only returned.
            diagnostics = retainedCaptureFaultText(lastSourceLossResult->hardware);
        } else if (nonroutineRecoveryVeto_) {
            diagnostics = nonroutineFailureText();
        } else {
            diagnostics = kStoppedText;
            statsSummary_ = kNoDriverSessionText;
        }
    }
    // Appended after success and failure alike. shutdownFailure keeps the bare sentence without
    // these lines.
    diagnostics += failureLines();

    // The state returns to idle even when a release was not confirmed, so idle alone does not mean
    // the handles are gone; check shutdownFailure.
    if (state_ == CaptureEngineState::stopping) transition(CaptureEngineState::idle);

    // Result.
    if (o.retainDriverForHelperExit && !helperWorkerStopEvidence) {
        // Keeping the driver for helper exit requires the worker's stop evidence. Without it the
        // source loss cannot count as clean, and the veto carries over to later stops.
        pass.allowance = false;
        veto(NativeStopFault::worker);
    }
    // outputGone means the output is in the state the caller asked for. When it is to be kept, a
    // held context with a nonzero plugin_ sets both flags, and a held context with plugin_ 0 sets
    // neither. With no context, plugin_ must be 0.
    bool outputKept = false;
    bool outputGone = false;
    if (o.retainDriverForHelperExit && helperControlMode_ && !o.releaseDriver) {
        if (outputContext_ != nullptr) {
            outputKept = plugin_ != 0;
            outputGone = outputKept;
        } else {
            outputGone = plugin_ == 0;
        }
    } else {
        outputGone = outputContext_ == nullptr && plugin_ == 0;
    }
    // An allowed reader underrun sets the veto aside for this result only; nonroutineRecoveryVeto_
    // itself stays set.
    const bool underrunAllowed = o.readerUnderrunContext && readerUnderrunFailureAllowed();
    const std::optional<NativeStopFault> v = underrunAllowed ? std::nullopt : nonroutineRecoveryVeto_;

    NativeSourceLossResult result;
    result.localDeliveryDetached = detached;
    result.hardware = hardwareTeardown_;
    result.hardwareEvidenceAvailable = hardwareEvidenceAvailable_;
    // A veto outranks everything else, including a fault found during this very pass.
    if (v) {
        result.disposition = NativeStopDisposition::refused;
        result.failure = *v;
    } else if (o.expectedSourceLoss && pass.allowance && !pass.hardwareAnomaly && outputGone && detached &&
               !shutdownFailure) {
        // Published only here, so the evidence never accompanies a refused result.
        if (underrunAllowed && pass.keptUnderrunEvidence && pass.keptUnderrunEvidence->isValid()) {
            helperSourceLossReaderUnderrunEvidence = pass.keptUnderrunEvidence;
        }
        result.failure = NativeStopFault::none;
        // A registration can be retained without an anomaly because the anomaly test tolerates
        // kBadDevice. The result then says that only local delivery is detached.
        result.disposition = hardwareTeardown_.registrationRetained != 0
                                 ? NativeStopDisposition::localDeliveryDetachedHALRetained
                                 : NativeStopDisposition::fullyStopped;
        result.driverRetainedForHelperExit = outputKept;
    } else {
        result.disposition = NativeStopDisposition::refused;
        // Reached by every stop that is not a clean source loss. An ordinary stop that released
        // everything without a veto also comes out as refused with priorFailure, a result that
        // stop() discards.
        result.failure = shutdownFailure ? teardownFault_
                         : pass.hardwareAnomaly ? NativeStopFault::hardware
                                                : NativeStopFault::priorFailure;
    }
    return result;
}

// Returns early when a worker or hardware step is unconfirmed, leaving later handles untouched. A
// transport fault is different: it sets shutdownFailure, but the DSP and ring are still destroyed.
void CaptureEngine::runReleaseSequence(const OwnedGraphStop& o, TeardownPass& pass) {
    // 1. Startup counters.
    if (audioWorker_ != nullptr) {
        // Read while the worker exists; without one, the values held in the engine's own members
        // are used.
        VLAudioWorkerStats stats{};
        vl_audio_worker_stats(audioWorker_, &stats);
        pass.startupExcluded = stats.startupExcludedFrames;
        pass.startupFreshWait = stats.startupFreshWaitMS;
    } else {
        pass.startupExcluded = excludedFrames_;
        pass.startupFreshWait = freshWaitMS_;
    }
    // 2. Tickets of older generations resolve as unknown from here on.
    ++generation_;
    activeProbeCount_ = 0;
    recordingTransport_ = nullptr;
    // 3-4. The worker stops before the hardware when its sends must end first.
    pass.drainStop = helperMode() && !o.identityConflict &&
                     (!o.expectedSourceLoss || (o.confirmedAbsent && o.retainDriverForHelperExit));
    if (audioWorker_ != nullptr) {
        // In helper mode an ordinary stop drains first. An expected source loss does so only when
        // absence is confirmed and the driver is kept for helper exit, and an identity conflict
        // never does.
        if (pass.drainStop) {
            vl_audio_worker_request_stop_before_send(audioWorker_);
            pass.firstWorkerStatus = vl_audio_worker_stop(audioWorker_);
            // A failure is only recorded here. Output deactivation and the hardware stop still
            // run, and releaseWorkerSteps then ends the pass with this same status.
            if (pass.firstWorkerStatus != 0) recordWorkerStopFailure(pass.firstWorkerStatus);
        } else {
            // Only a request, so that the hardware can be stopped next. The call that confirms the
            // stop comes in releaseWorkerSteps.
            vl_audio_worker_request_stop(audioWorker_);
        }
    }
    // 5. Output.
    if (outputContext_ != nullptr) {
        // Deactivates without releasing; disconnect and destroy wait for releaseTransportSteps,
        // because the underrun and watchdog evidence still reads from the output.
        vl_output_deactivate(outputContext_);
    } else if (plugin_ != 0) {
        vl_driver_deactivate(plugin_);
    }
    // 6. Hardware, first step.
    if (hardware_ != nullptr) {
        std::int32_t q = 0;
        // An identity conflict takes precedence over an expected source loss if both are set.
        if (o.identityConflict) {
            q = vl_hardware_capture_close_for_identity_conflict(hardware_, &hardwareTeardown_);
        } else if (o.expectedSourceLoss) {
            q = o.confirmedAbsent ? vl_hardware_capture_quarantine_absent(hardware_, &hardwareTeardown_)
                                  : vl_hardware_capture_stop_for_source_loss(hardware_, &hardwareTeardown_);
        } else {
            // This call does not take the teardown record, so the record is fetched separately,
            // whether or not the stop succeeded.
            q = vl_hardware_capture_stop(hardware_);
            vl_hardware_capture_teardown_state(hardware_, &hardwareTeardown_);
        }
        hardwareEvidenceAvailable_ = true;
        const bool vetoWasEmpty = !nonroutineRecoveryVeto_;
        const VLHardwareTeardown& r = hardwareTeardown_;
        // kVLStatusSourceChanged is the one nonzero capture status that does not count as a
        // hardware fault here.
        if (vetoWasEmpty && (r.unexpectedError != 0 || (r.captureStatus != 0 && r.captureStatus != kVLStatusSourceChanged))) {
            veto(NativeStopFault::hardware);
        }
        // True when no veto existed before the hardware step and the record just read added none,
        // so q alone must decide whether one is due.
        const bool clean = vetoWasEmpty && !nonroutineRecoveryVeto_;
        if (q != 0) {
            const NativeStopFault fault = r.identityConflict != 0 ? NativeStopFault::identityConflict : NativeStopFault::hardware;
            // kBadDevice leaves no lasting veto, yet it still ends this pass, as any nonzero q
            // does.
            if (clean && q != kBadDevice) veto(fault);
            unconfirmed(fault, "Hardware shutdown could not be confirmed (" + dec(q) +
                                   "). Buffers remain retained for safety; quit the app before retrying. Capture may "
                                   "still be active.");
            // The worker has been asked to stop, but it, the ring, the DSP and the output are all
            // still held, since the hardware may still be delivering into them.
            return;
        }
        if (o.expectedSourceLoss) {
            // Costs the clean result but does not stop the release.
            if (r.sourceLossEligible == 0) pass.allowance = false;
            // For example, stop 0 and destroy kBadDevice are both accepted, while a listener
            // status of kBadObject marks an anomaly.
            const auto odd = [](std::int32_t s) { return s != 0 && s != kBadDevice; };
            if (r.unexpectedError != 0 || odd(r.stopStatus) || odd(r.destroyStatus) || odd(r.listenerStatus)) {
                pass.hardwareAnomaly = true;
            }
        }
    }
    // 7-12. The worker is stopped and released.
    if (audioWorker_ != nullptr && !releaseWorkerSteps(o, pass)) return;
    // 13. Ring check.
    if (ring_ != nullptr && (vl_capture_ring_dropped(ring_) != 0 || vl_capture_ring_discontinuities(ring_) != 0)) {
        // Dropped or discontinuous frames count as a prior failure in any kind of stop, not only
        // in a source loss.
        pass.allowance = false;
        veto(NativeStopFault::priorFailure);
    }
    // 14.
    if (o.readerUnderrunContext) buildReaderUnderrunEvidence(pass);
    // 15. Meters are only reset; they go with the engine.
    if (signalMeter_ != nullptr) vl_signal_meter_reset(signalMeter_);
    for (VLSignalMeter* meter : stageMeters_) {
        if (meter != nullptr) vl_signal_meter_reset(meter);
    }
    // 16. The analysers go on their own queue, after any analysis already queued.
    SpectrumStorage* whole = spectrumStorage_.get();
    SpectrumStorage* selected = selectedSpectrumStorage_.get();
    // The lambda captures the two storage pointers rather than the engine, so it touches no other
    // engine state from the analysis queue.
    analysisWorker_->sync([whole, selected] {
        whole->clear();
        selected->clear();
    });
    // 17-18.
    if (!releaseHardwareSteps(o, pass)) return;
    // Has to run before the two releases below, because it reads driver stats from the output and
    // loss counters from the ring.
    recordWatchdogStopEvidence(o, pass);
    // 19-20.
    releaseTransportSteps(o, pass);
    // The worker and hardware handles are null by this point, so neither still depends on the DSP
    // or the ring.
    if (dsp_ != nullptr) {
        VLDSPDestroy(dsp_);
        dsp_ = nullptr;
    }
    if (ring_ != nullptr) {
        vl_capture_ring_destroy(ring_);
        ring_ = nullptr;
    }
}

// Needs a non-null audioWorker_. False means the worker is still held and the caller must release
// nothing further.
bool CaptureEngine::releaseWorkerSteps(const OwnedGraphStop& o, TeardownPass& pass) {
    // 7. Worker, second step.
    const std::int32_t s = pass.drainStop ? pass.firstWorkerStatus : vl_audio_worker_stop(audioWorker_);
    // After a failed drain this records the same status a second time, which leaves
    // firstWorkerStopFailure_ unchanged.
    if (s != 0) {
        recordWorkerStopFailure(s);
        unconfirmed(NativeStopFault::worker, "Audio worker shutdown could not be confirmed (" + dec(s) +
                                                 "). All referenced buffers and transport remain retained; retry "
                                                 "stop before reconnecting.");
        return false;
    }
    // 8. Stop-fault evidence.
    if (helperAudioGrant_) {
        VLAudioWorkerStopFaultEvidenceV1 e{};
        const bool available = vl_audio_worker_stop_fault_evidence_v1(audioWorker_, &e) == 1;
        if (available) helperWorkerStopEvidence = e;
        // Accepts no fault before the stop, one source change while running, or one reader
        // underrun while running if the context allows it. Two faults are refused even if both are
        // source changes, and so is any shutdown overlap.
        const bool accepted =
            available && e.shutdownOverlapCount == 0 &&
            (e.preStopCount == 0 ||
             (e.preStopCount == 1 && e.firstPreStopCode == kVLStatusSourceChanged && e.firstPreStopStage == kRunningStage) ||
             (o.readerUnderrunContext && readerUnderrunFailureAllowed() && e.preStopCount == 1 &&
              e.firstPreStopCode == kVLStatusReaderUnderrun && e.firstPreStopStage == kRunningStage));
        // A refusal does not keep the worker alive. Missing evidence also sets shutdownFailure,
        // which later suppresses the watchdog evidence and keeps plugin_ set.
        if (!accepted) {
            pass.allowance = false;
            veto(NativeStopFault::worker);
            if (!available) unconfirmed(NativeStopFault::worker, kStopEvidenceMissingText);
        }
    }
    // 9.
    VLAudioWorkerFailure latched{};
    if (vl_audio_worker_failure(audioWorker_, &latched) == 1) retainFailure(latched);
    // 10. Counters of a stop by the delivery watchdog.
    if (helperMode() && !o.expectedSourceLoss && !o.identityConflict && latestFailureSnapshot &&
        latestFailureSnapshot->code == kWatchdogCode && latestFailureSnapshot->stage == kWatchdogStage &&
        !lastNativeFailureSnapshot) {
        // Copied now because the worker is destroyed below, while the evidence built from these
        // counters is assembled only after the hardware is released.
        VLAudioWorkerStats w{};
        vl_audio_worker_stats(audioWorker_, &w);
        pass.watchdogCounters = w;
    }
    // 11.
    observeReaderUnderrunForTeardown(o, pass);
    // 12. Release the worker.
    if (!sourceLossFailureAllowed(o.readerUnderrunContext)) pass.allowance = false;
    // Detached before the worker is destroyed, so the ring is left with no wake target that refers
    // to it.
    if (ring_ != nullptr) vl_capture_ring_set_wake(ring_, nullptr, nullptr);
    const std::int32_t g = vl_audio_worker_destroy(audioWorker_);
    // The handle stays set, so a later stop can try again, or releaseEngineGraph can park it for
    // the life of the process.
    if (g != 0) {
        recordWorkerStopFailure(g);
        unconfirmed(NativeStopFault::worker, "Audio worker ownership remains unconfirmed (" + dec(g) + ").");
        return false;
    }
    audioWorker_ = nullptr;
    return true;
}

// Accepts the underrun only if worker counters, failure snapshot, stop evidence and driver
// observation all agree. A mismatch costs the allowance but does not interrupt the teardown.
void CaptureEngine::observeReaderUnderrunForTeardown(const OwnedGraphStop& o, TeardownPass& pass) {
    if (!o.readerUnderrunContext || !readerUnderrunFailureAllowed() || !firstReaderUnderrunSnapshot) return;
    VLAudioWorkerStats s{};
    vl_audio_worker_stats(audioWorker_, &s);
    const CaptureFailureSnapshot& snap = *firstReaderUnderrunSnapshot;
    // The underrun must be the only irregularity: missing driver frames are required, and every
    // other loss counter has to be zero.
    bool ok = s.driverUnderrunFrames != 0 && s.driverLatePackets == 0 && s.ringDroppedFrames == 0 &&
              s.ringDiscontinuities == 0 && s.integrityFaults == 0;
    // Equality with the snapshot shows that no frame or packet was counted after the underrun was
    // recorded.
    ok = ok && s.capturedFrames == snap.capturedFrames && s.deliveredFrames == snap.acceptedFrames &&
         s.packets == snap.packetOrdinal;
    ok = ok && helperWorkerStopEvidence && helperWorkerStopEvidence->preStopCount == 1 &&
         helperWorkerStopEvidence->shutdownOverlapCount == 0 &&
         helperWorkerStopEvidence->firstPreStopCode == kVLStatusReaderUnderrun &&
         helperWorkerStopEvidence->firstPreStopStage == kRunningStage;
    VLReaderUnderrunObservationV1 obs{};
    // The && chain skips this call once an earlier check has failed; obs then stays zeroed and is
    // never stored.
    ok = ok && outputContext_ != nullptr &&
         vl_audio_worker_reader_underrun_observation_v1(audioWorker_, outputContext_, o.readerUnderrunDriverEpoch,
                                                        &obs, sizeof obs) == 1;
    // Ties the observation to the baseline this engine holds, since differences against another
    // baseline would mean nothing.
    ok = ok && driverStatsEqual(obs.baseline, baselineStats_);
    // With a baseline of 100 and an observed count of 340, the worker itself must report 240
    // missing frames.
    ok = ok && obs.observed.underrunFrames - obs.baseline.underrunFrames == s.driverUnderrunFrames;
    if (!ok) {
        pass.allowance = false;
        return;
    }
    pass.underrunCounters = s;
    pass.underrunObservation = obs;
}

// Takes a second reading from the still attached output after the worker is gone and places it
// beside the one taken earlier, both relative to the same baseline.
void CaptureEngine::buildReaderUnderrunEvidence(TeardownPass& pass) {
    if (pass.underrunCounters && pass.underrunObservation && ring_ != nullptr && outputContext_ != nullptr) {
        const VLAudioWorkerStats& s = *pass.underrunCounters;
        const VLReaderUnderrunObservationV1& obs = *pass.underrunObservation;
        VLOutputRetainedObservationV1 r{};
        const std::int32_t rs = vl_output_retained_observation_v1(outputContext_, obs.epoch, &r, sizeof r);
        // Compares the later reading with the earlier one. A counter that went backwards would
        // make the retained differences below meaningless, so they are left unset.
        const bool monotonic = rs == 0 && r.stats.latePackets >= obs.observed.latePackets &&
                               r.stats.underrunFrames >= obs.observed.underrunFrames &&
                               r.stats.integrityFaults >= obs.observed.integrityFaults;
        HelperSourceLossReaderUnderrunEvidence e;
        e.version = HelperSourceLossReaderUnderrunEvidence::kVersion;
        e.driverObservationVersion = obs.version;
        e.driverObservationSource = obs.source;
        e.driverObservationEpoch = obs.epoch;
        e.capturedInputFrames = s.capturedFrames;
        e.acceptedOutputFrames = s.deliveredFrames;
        e.droppedFrames = s.ringDroppedFrames;
        e.discontinuities = s.ringDiscontinuities;
        e.integrityFaults = s.integrityFaults;
        // Read directly from the ring, next to the worker's own figures for the same losses above,
        // so that isValid receives both.
        e.ringDroppedFrames = vl_capture_ring_dropped(ring_);
        e.ringDiscontinuities = vl_capture_ring_discontinuities(ring_);
        e.driverStatsStatus = obs.statsStatus;
        e.driverCountersMonotonic = obs.countersMonotonic == 1;
        e.driverLatePackets = obs.observed.latePackets - obs.baseline.latePackets;
        e.driverMissingOutputFrames = obs.observed.underrunFrames - obs.baseline.underrunFrames;
        e.driverIntegrityFaults = obs.observed.integrityFaults - obs.baseline.integrityFaults;
        e.retainedDriverObservationVersion = r.version;
        e.retainedDriverObservationSource = r.source;
        e.retainedDriverObservationEpoch = r.epoch;
        e.retainedDriverAttached = r.attached;
        e.retainedDriverActive = r.active;
        e.retainedDriverLifecycleError = r.lifecycleError;
        e.retainedDriverStatsStatus = r.statsStatus;
        e.retainedDriverCountersMonotonic = monotonic;
        if (monotonic) {
            e.retainedDriverLatePackets = r.stats.latePackets - obs.baseline.latePackets;
            e.retainedDriverMissingOutputFrames = r.stats.underrunFrames - obs.baseline.underrunFrames;
            e.retainedDriverIntegrityFaults = r.stats.integrityFaults - obs.baseline.integrityFaults;
        }
        // A failed reading or invalid evidence ends the chance of a clean result, not the
        // teardown.
        if (rs != 0 || !e.isValid()) {
            pass.allowance = false;
        } else {
            pass.keptUnderrunEvidence = e;
        }
    }
    // Also covers the case where the block above was skipped because counters, ring or output were
    // not there: an allowed underrun without evidence is not accepted.
    if (readerUnderrunFailureAllowed() && !pass.keptUnderrunEvidence) pass.allowance = false;
}

// True also when no hardware was held. On false the handle stays set and the caller stops before
// releasing transport, DSP and ring.
bool CaptureEngine::releaseHardwareSteps(const OwnedGraphStop& o, TeardownPass& pass) {
    if (hardware_ == nullptr) return true;
    std::int32_t r = 0;
    if (o.expectedSourceLoss) {
        // Refreshes the record from the first hardware step, because eligibility is judged again
        // after the worker has been released.
        vl_hardware_capture_teardown_state(hardware_, &hardwareTeardown_);
        if (hardwareTeardown_.sourceLossEligible == 0) pass.allowance = false;
        if (helperMode() && o.confirmedAbsent && o.retainDriverForHelperExit && !o.identityConflict) {
            // The observed variant returns its own record, which replaces hardwareTeardown_ even
            // when the call fails, so the error text and the result rest on the same call.
            VLHardwareTeardown record{};
            r = vl_hardware_capture_retire_source_loss_observed(hardware_, &record);
            hardwareTeardown_ = record;
            hardwareEvidenceAvailable_ = true;
            if (record.callbacksDrained == 0 || record.sourceLossEligible == 0) pass.allowance = false;
            // Has to happen before hardware_ is set to null below, since the evidence is queried
            // through that handle.
            if (r == 0 && o.incidentAbsence && record.registrationRetained != 0) tryUncertainSourceLossEvidence(record);
        } else {
            r = vl_hardware_capture_retire_source_loss(hardware_);
            // This variant returns no record. After success the one read at the top of this branch
            // stands; only a failure calls for a new one.
            if (r != 0) vl_hardware_capture_teardown_state(hardware_, &hardwareTeardown_);
        }
    } else {
        const std::uint32_t attempted = hardwareTeardown_.attemptedMask;
        VLHardwareTeardown record{};
        r = vl_hardware_capture_destroy_observed(hardware_, &record);
        // The new record replaces the old one, so the earlier attempts are merged back in: 0b001
        // before and 0b110 now give 0b111.
        record.attemptedMask |= attempted;
        hardwareTeardown_ = record;
        hardwareEvidenceAvailable_ = true;
    }
    if (r != 0) {
        hardwareEvidenceAvailable_ = true;
        // As in the first hardware step, kBadDevice ends the pass without leaving a lasting veto.
        if (r != kBadDevice) veto(NativeStopFault::hardware);
        unconfirmed(NativeStopFault::hardware,
                    "Hardware listener teardown could not be confirmed (" + dec(r) + "); resources remain retained.");
        return false;
    }
    hardware_ = nullptr;
    activeHardwareDeviceID_.reset();
    return true;
}

// 18. Counters of a stop by the delivery watchdog, whether or not a hardware
// capture was held.
void CaptureEngine::recordWatchdogStopEvidence(const OwnedGraphStop& o, const TeardownPass& pass) {
    // Evidence is written only for a stop that also releases the driver and has had no unconfirmed
    // step so far. The ring must still exist because its counters are read below.
    if (!pass.watchdogCounters || ring_ == nullptr || !o.releaseDriver || shutdownFailure) return;
    VLDriverStats d{};
    std::int32_t t = 0;
    if (outputContext_ != nullptr) {
        VLOutputStats os{};
        t = vl_output_get_stats(outputContext_, &os);
        d = os.stats;
    } else {
        t = vl_driver_get_stats(plugin_, &d);
    }
    const VLAudioWorkerStats& w = *pass.watchdogCounters;
    const VLDriverStats& b = baselineStats_;
    // All three counters must be at or above the baseline before any difference is taken.
    const bool c = d.latePackets >= b.latePackets && d.underrunFrames >= b.underrunFrames &&
                   d.integrityFaults >= b.integrityFaults;
    HelperDeliveredWatchdogStopEvidence e;
    e.version = kWatchdogEvidenceVersion;
    e.capturedFrames = w.capturedFrames;
    e.acceptedFrames = w.deliveredFrames;
    e.droppedFrames = w.ringDroppedFrames;
    e.discontinuities = w.ringDiscontinuities;
    e.integrityFaults = w.integrityFaults;
    e.ringDroppedFrames = vl_capture_ring_dropped(ring_);
    e.ringDiscontinuities = vl_capture_ring_discontinuities(ring_);
    e.driverStatsStatus = t;
    e.driverCountersMonotonic = c;
    // A late-packet count of 12 against a baseline of 9 gives 3. If one counter ran backwards, all
    // three differences keep their defaults and the flag tells the reader so.
    if (c) {
        e.driverLatePackets = d.latePackets - b.latePackets;
        e.driverMissingFrames = d.underrunFrames - b.underrunFrames;
        e.driverIntegrityFaults = d.integrityFaults - b.integrityFaults;
    }
    // Stored even when the stats read failed; driverStatsStatus carries that status along.
    helperWatchdogStopEvidence = e;
}

// Combines the record of the retire call with a separate evidence query, and stores the outcome
// only if both fit one narrow pattern. Otherwise helperUncertainSourceLoss is left as it was.
void CaptureEngine::tryUncertainSourceLossEvidence(const VLHardwareTeardown& retire) {
    VLSourceLossEvidenceV1 n{};
    const std::int32_t status = vl_hardware_capture_source_loss_evidence_v1(hardware_, &n, sizeof n);
    HelperUncertainSourceLossEvidence e;
    e.version = n.version;
    e.historicalAttemptedMask = n.historicalAttemptedMask;
    e.rejectedMask = n.rejectedMask;
    e.callbacksDrained = n.callbacksDrained != 0;
    e.registrationRetained = n.registrationRetained != 0;
    // Set ahead of the check: the evidence is stored only if the query also reported this flag as
    // nonzero.
    e.possibleLateAdmissionFault = true;
    e.firstStopStatus = retire.firstStopStatus;
    e.firstDestroyStatus = retire.firstDestroyStatus;
    e.firstListenerStatus = retire.firstListenerStatus;
    // The pattern needs a listener whose first unexpected status is kBadObject, no unexpected stop
    // or destroy status, drained callbacks, and a capture that ended with a source change.
    if (status == 0 && n.possibleLateAdmissionFault != 0 && e.isValid() && retire.firstUnexpectedStopStatus == 0 &&
        retire.firstUnexpectedDestroyStatus == 0 && retire.firstUnexpectedListenerStatus == kBadObject &&
        retire.callbackStatus == 0 && retire.captureStatus == kVLStatusSourceChanged && retire.callbacksDrained != 0) {
        helperUncertainSourceLoss = e;
    }
}

void CaptureEngine::releaseTransportSteps(const OwnedGraphStop& o, TeardownPass&) {
    // Without releaseDriver the output context and plugin_ stay as they are, deactivated but not
    // disconnected.
    if (!o.releaseDriver) return;
    std::int32_t u = 0;
    bool released = false;
    if (outputContext_ != nullptr) {
        // Destroy is tried only after a successful disconnect. Either failure ends up in u and
        // keeps the context.
        u = vl_output_disconnect(outputContext_);
        if (u == 0) {
            // Published between disconnect and destroy, while outputContext_ still refers to a
            // live object.
            publishVolumeForLifecycle();
            u = vl_output_destroy(outputContext_);
        }
        released = true;
    } else if (plugin_ != 0) {
        u = vl_driver_disconnect(plugin_);
        publishVolumeForLifecycle();
        released = true;
    }
    // Neither a context nor a plugin was held, so there is no status to judge.
    if (!released) return;
    if (u != 0) {
        teardownFault_ = NativeStopFault::transport;
        veto(NativeStopFault::transport);
        // Like the worker status, the first transport failure is kept and later ones do not
        // overwrite it.
        if (!firstTransportStopFailure_) firstTransportStopFailure_ = u;
        unconfirmed(NativeStopFault::transport,
                    "Physical capture stopped, but virtual transport release could not be confirmed (" + dec(u) +
                        "). Quit before retrying.");
    } else {
        // On the plugin_ path the context is already null, so these lines just reset the output
        // bookkeeping.
        outputContext_ = nullptr;
        outputIdentity_.reset();
        pinnedTransportFrames_ = 0;
        publishedTransportFrames_ = 0;
        isSilent_ = false;
    }
    // plugin_ is forgotten only if the whole pass had no failure. An earlier one, such as missing
    // worker stop evidence, keeps it, and the result then does not count the output as gone.
    if (!shutdownFailure) plugin_ = 0;
}

// Last stop of the graph. Whatever could not be released is recorded in the retained list instead
// of being freed, because native code may still be using it.
void CaptureEngine::releaseEngineGraph() {
    OwnedGraphStop options;
    options.releaseDriver = true;
    (void)stopOwnedGraph(options);
    if (audioWorker_ != nullptr || hardware_ != nullptr || ring_ != nullptr || dsp_ != nullptr ||
        outputContext_ != nullptr) {
        RetainedAnalysis kept;
        if (audioWorker_ != nullptr) {
            // The worker may still write into the analysers and the meters: both stay.
            kept.whole = std::move(spectrumStorage_);
            kept.selected = std::move(selectedSpectrumStorage_);
            kept.meters.push_back(signalMeter_);
            kept.meters.insert(kept.meters.end(), stageMeters_.begin(), stageMeters_.end());
        }
        // Handles that were released are copied as null, so the entry shows which ones remain.
        kept.worker = audioWorker_;
        kept.hardware = hardware_;
        kept.ring = ring_;
        kept.dsp = dsp_;
        kept.output = outputContext_;
        retainedList().push_back(std::move(kept));
        // Leaves before the meters are destroyed; the entry just added holds their pointers.
        if (audioWorker_ != nullptr) return;
    }
    vl_signal_meter_destroy(signalMeter_);
    signalMeter_ = nullptr;
    // Iterates by reference so that the null is written into stageMeters_ itself and not into a
    // copy.
    for (VLSignalMeter*& meter : stageMeters_) {
        vl_signal_meter_destroy(meter);
        meter = nullptr;
    }
}

void CaptureEngine::publishVolumeForLifecycle() { publishOutputVolume(); }

// Only the availability of stop evidence counts, not what it says: a worker that stopped with a
// fault is still reported as stopped.
bool CaptureEngine::helperRecordingWorkerStopped() const {
    debugRequireMainThread();
    if (audioWorker_ == nullptr) return true;
    VLAudioWorkerStopFaultEvidenceV1 e{};
    return vl_audio_worker_stop_fault_evidence_v1(audioWorker_, &e) == 1;
}

}  // namespace vl::capture
