// The stop handler and the final report: live control and the session's timers go,
// the engine is torn down (plainly, or for a confirmed source loss), a recording take
// is finished, and every admitted stop is answered with its own `final`, after which
// `finalAck` ends the process.
#include "helper/helper_engine_process.h"
#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_final_evidence.h"
#include "protocol/strict_decoders.h"

#include <string>
#include <string_view>

namespace vl::helper {

namespace {
constexpr std::string_view kReaderUnderrunSentence =
    "The virtual microphone reported missing audio while a client was reading. Processing stopped to protect "
    "recording integrity.";

// Cancels before destroying, accepts an empty pointer and leaves it empty, so a second stop can
// run through the same calls without harm.
void cancelTimer(std::unique_ptr<platform::TimerSource>& timer) {
    if (timer) timer->cancel();
    timer.reset();
}
}  // namespace

// The order matters: live control and timers are ended first so that nothing submits or polls
// during the teardown, then the engine is stopped, and the final is built last from what the
// engine recorded.
void HelperEngineProcess::stop(const HelperEnvelope& envelope) {
    platform::requireMainThread();
    // 1: taken before anything below changes.
    const bool idle = sameSourceRevalidationIdle();
    // 2
    if (nativeMailbox) nativeMailbox->retire();
    // 3
    cancelTimer(progressTimer);
    cancelTimer(controlTimer);
    // Cancelling the timer is not enough, because a later control request would arm a new one.
    // With this flag set, both submit methods ignore requests.
    controlRetired = true;
    cancelTimer(meterTimer);

    bool accepted = false;
    bool driverRetained = false;
    // A body means the stop claims a confirmed source loss, which has to be proved against the
    // session's own binding. Without a body it is a plain stop, and both result flags stay false.
    if (envelope.body) {
        // Read the same way on `cancel` and `stop`.
        if (!confirmedSourceLossStop(envelope, idle, accepted, driverRetained)) {
            // A body that cannot be read or does not fit this session gets no final; the endpoint
            // is poisoned instead.
            endpoint->poison();
            return;
        }
    } else if (engine) {
        engine->stop(true);
    }
    // 7
    if (!pairedTake || pairedShutdownComplete) {
        // Either there was no take, or an earlier stop has already finished it. In both cases
        // there is nothing to wait for.
        emitFinal(envelope, accepted, driverRetained);
        return;
    }
    finalAfterPairedTake(envelope, accepted, driverRetained);
}

// Delays the final until the take's file side has finished, because the final states whether the
// recording references were released.
void HelperEngineProcess::finalAfterPairedTake(const HelperEnvelope& envelope, bool accepted, bool driverRetained) {
    // A hand-off still in progress is not waited for (it may take up to 3 s, beyond
    // the stop watchdog); nor is a worker that may still write into the take. A worker
    // whose stop was confirmed but that the teardown kept (a vanished device) pushes
    // nothing any more and has given the take's writer back.
    if (!pairedPrepareReported || !engine || !engine->helperRecordingWorkerStopped()) {
        // Answers with both flags false even if the source loss itself was accepted. The take is
        // still held, so emitFinal also reports the recording as not released.
        emitFinal(envelope, false, false);
        return;
    }
    // The handler holds the take strongly, so that it lives until its finish is reported, but
    // holds the session weakly, so that a slow finish does not keep a dead session.
    std::shared_ptr<HelperPairedTake> take = pairedTake;
    std::weak_ptr<HelperEngineProcess> weak = weak_from_this();
    take->finish(true, [weak, take, envelope, accepted, driverRetained](std::uint64_t frames, std::uint32_t state,
                                                                        std::int32_t code, bool released) {
        auto session = weak.lock();
        if (!session) return;
        // Recorded before anything is sent, so that a further stop goes straight to its final
        // instead of finishing the same take twice.
        session->pairedShutdownComplete = released;
        if (!released) {
            session->emitFinal(envelope, false, false);
            return;
        }
        // The mailbox's references must go before the final, since emitFinal asks the mailbox
        // whether all of them have been released.
        if (session->nativeMailbox) session->nativeMailbox->releaseAfterWorkerStop(take);
        // A takeStop recorded for this take is answered before the final.
        if (session->pairedStop && session->pairedStop->body.takeID == take->binding().takeID &&
            !session->sendPairedReply(*take, HelperOperation::takeStop, session->pairedStop->envelope.requestID,
                                      kTakePhaseFinished, frames, state, code)) {
            // If the takeStop reply cannot be sent, no final follows it, as the app would
            // otherwise see the end of the session before the answer it is waiting for.
            return;
        }
        session->pairedStop.reset();
        // Compared first, so that only the take just finished is let go. It has to be cleared
        // before emitFinal, which counts a remaining pairedTake as an unreleased recording.
        if (session->pairedTake == take) session->pairedTake.reset();
        session->emitFinal(envelope, accepted, driverRetained);
    });
}

// The return value says only whether the request was well formed and meant for this session. A
// true result can still leave accepted false, when the engine refused or failed the stop.
bool HelperEngineProcess::confirmedSourceLossStop(const HelperEnvelope& envelope, bool idle, bool& accepted,
                                                  bool& driverRetained) {
    // Cleared first, so that every early return leaves both results false.
    accepted = false;
    driverRetained = false;
    HelperSourceLossStop body;
    try {
        body = decodeRecord<HelperSourceLossStop>(*envelope.body);
    } catch (const platform::JsonError&) {
        return false;
    }
    if (!body.isValid(envelope.identity)) return false;
    if (!localSourceBinding || !(localSourceBinding->identity == envelope.identity)) return false;
    // The engine must be capturing exactly the bound object. With 41 bound and an engine on 57,
    // the evidence would be about a device this engine does not use.
    if (!engine || !engine->sourceObjectID() || *engine->sourceObjectID() != localSourceBinding->device.id) {
        return false;
    }
    const std::uint32_t sourceID = *engine->sourceObjectID();

    // A single look without the re-reads of currentDevice. A catalog that is incomplete at this
    // moment proves nothing, and moved stays false.
    const LocalSourceObservation observation = observeLocalSource(envelope.identity);
    if (observation.bindingConflict) localSourceBindingConflict = true;
    // Either side can raise a conflict: the request's own flag or the session's latched one. One
    // is enough, and nothing below clears it.
    const bool conflict = body.identityConflict.value_or(false) || localSourceBindingConflict;

    // Moved only on evidence: another device now holds the source, or a complete
    // catalog says none or exactly one other device has its UID.
    bool moved = false;
    if (observation.device) {
        // With 41 captured, the source found at 57 has moved; found at 41 it has not, whatever the
        // request says.
        moved = observation.device->id != sourceID;
    } else if (const auto& diagnostic = observation.failure) {
        namespace flags = HelperSourceResolutionFlags;
        const bool complete = diagnostic->isValid() && (diagnostic->flags & flags::idsComplete) != 0 &&
                              (diagnostic->flags & flags::complete) != 0;
        // With a complete catalog and 41 captured: no match means moved, one match at 57 means
        // moved, one match at 41 does not, and two matches do not, since it is then unclear which
        // device is the source.
        moved = complete && (diagnostic->uidMatchCount == 0 ||
                             (diagnostic->uidMatchCount == 1 && diagnostic->localObjectID &&
                              *diagnostic->localObjectID != sourceID));
    }

    // A conflict wins over a replacement ID in the same request, because a device whose identity
    // is in doubt cannot be treated as cleanly replaced.
    const capture::NativeSourceLossKind kind = conflict ? capture::NativeSourceLossKind::identityConflict()
                                               : body.newObjectID ? capture::NativeSourceLossKind::logicalReplacement()
                                                                  : capture::NativeSourceLossKind::absent();

    // A reader that ran short on a physically lost source is reported once, for the start.
    if (!conflict && moved && !hasReportedFault && idle && !sameSourceRevalidationReported && validatedStartMessage &&
        validatedStartMessage->identity == envelope.identity && validatedStartMessage->requestID == startRequest &&
        boundReaderEpoch(envelope.identity, *engine)) {
        // This has to be asked while the engine still runs, before the stop below takes it down.
        // No snapshot means there was no underrun to report.
        if (const auto snapshot = engine->observeReaderUnderrunBeforeConfirmedSourceLoss()) {
            report(*validatedStartMessage, std::string(kReaderUnderrunSentence), snapshot->code, snapshot->stage);
        }
    }
    // Read afresh here, because the block above is skipped in many cases and does not keep its own
    // value.
    const std::optional<std::uint64_t> bound = boundReaderEpoch(envelope.identity, *engine);
    // An epoch is passed on only when the bound reader and the recorded underrun agree: 7 and 7
    // give 7, while 7 and 8, or either one missing, give 0, which stands for no matching underrun.
    const std::uint64_t readerEpoch =
        (bound && readerUnderrunFaultEpoch && *bound == *readerUnderrunFaultEpoch) ? *bound : 0;

    // The last two flags grow stricter. The first needs no conflict; the second also needs the
    // session to have been idle before the stop and the source to have really moved.
    const capture::NativeSourceLossResult result =
        engine->stopForConfirmedSourceLoss(envelope.identity.sourceUID, sourceID, kind, !conflict,
                                           !conflict && idle && moved, readerEpoch);
    // Accepted takes all three: the engine did not refuse, local delivery is detached, and the
    // stop recorded no fault. A detached delivery with a fault is therefore still not accepted.
    accepted = result.disposition != capture::NativeStopDisposition::refused && result.localDeliveryDetached &&
               result.failure == capture::NativeStopFault::none;
    // Meaningful only for an accepted stop, so a retained driver after a refused or failed one is
    // reported as false.
    driverRetained = accepted && result.driverRetainedForHelperExit;
    return true;
}

namespace {
// Turns the C record into the wire form. A status is copied only if its bit is in attemptedMask,
// so a step that was not tried stays unset instead of showing a number that looks like a result.
HelperHardwareTeardown hardwareEvidence(const VLHardwareTeardown& record) {
    HelperHardwareTeardown out;
    out.attemptedMask = record.attemptedMask;
    out.historicalAttemptedMask = record.historicalAttemptedMask;
    if (record.attemptedMask & HelperHardwareTeardown::kStop) out.stopStatus = record.stopStatus;
    if (record.attemptedMask & HelperHardwareTeardown::kDestroy) out.destroyStatus = record.destroyStatus;
    if (record.attemptedMask & HelperHardwareTeardown::kListener) out.listenerStatus = record.listenerStatus;
    out.firstUnexpectedStop = record.firstUnexpectedStopStatus;
    out.firstUnexpectedDestroy = record.firstUnexpectedDestroyStatus;
    out.firstUnexpectedListener = record.firstUnexpectedListenerStatus;
    out.captureStatus = record.captureStatus;
    out.callbackStatus = record.callbackStatus;
    out.unexpectedError = record.unexpectedError != 0;
    out.identityConflict = record.identityConflict != 0;
    out.registrationRetained = record.registrationRetained != 0;
    return out;
}

// Collects what the engine recorded about its end without changing it, so it can be called again
// for each further stop.
HelperFinalEngineFacts engineFacts(const capture::CaptureEngine& e, bool sameSourceFaultReported) {
    HelperFinalEngineFacts facts;
    facts.latestFailureSnapshot = e.latestFailureSnapshot;
    facts.lastNativeFailureSnapshot = e.lastNativeFailureSnapshot;
    const capture::CaptureEngine::HelperTeardownEvidence teardown = e.helperTeardownEvidence();
    facts.workerStopFailure = teardown.worker;
    facts.transportStopFailure = teardown.transport;
    if (teardown.hardware) facts.hardwareTeardown = hardwareEvidence(*teardown.hardware);
    // The values are given by position: both counts, then code and stage of the first pre-stop
    // fault, then code and stage of the first overlap. A new field in the struct must be matched
    // here.
    if (const auto& w = e.helperWorkerStopEvidence) {
        facts.workerStopFaults = HelperWorkerStopFaultEvidence{w->preStopCount,     w->shutdownOverlapCount,
                                                               w->firstPreStopCode, w->firstPreStopStage,
                                                               w->firstShutdownOverlapCode,
                                                               w->firstShutdownOverlapStage};
    }
    facts.workerWasCreated = e.helperWorkerWasCreated;
    facts.uncertainSourceLoss = e.helperUncertainSourceLoss;
    facts.watchdogStopEvidence = e.helperWatchdogStopEvidence;
    facts.readerUnderrunEvidence = e.helperSourceLossReaderUnderrunEvidence;
    facts.shutdownFailure = e.shutdownFailure.has_value();
    // The engine is asked about the retirement only if a same-source fault was reported; otherwise
    // the fact is simply false.
    facts.sameSourceRetirementIntact = sameSourceFaultReported && e.helperSameSourceRetirementIntact();
    return facts;
}
}  // namespace

// Gathers session and engine facts, lets helperAssembleFinalBody judge them, and sends the result
// under the stop's own request ID. It runs once per admitted stop and must tolerate a session that
// never got an engine.
void HelperEngineProcess::emitFinal(const HelperEnvelope& envelope, bool sourceLossAccepted,
                                    bool sourceLossDriverRetained) {
    platform::requireMainThread();
    HelperFinalSessionFacts facts;
    // A start refused before the engine was made leaves these facts at their defaults, and the
    // final is still sent.
    if (engine) {
        facts.engine = engineFacts(*engine, sameSourceRevalidationReported);
        facts.boundReaderEpoch = boundReaderEpoch(envelope.identity, *engine);
    }
    facts.cancelledDuringAdmission = suppressCancellationSnapshot;
    facts.sourceLossAccepted = sourceLossAccepted;
    facts.driverRetained = sourceLossDriverRetained;
    // Released means that the session holds no take and that the mailbox, if there is one, holds
    // no recording references either. A session that never had a mailbox counts as released.
    facts.recordingReleased = !pairedTake && (!nativeMailbox || nativeMailbox->allRecordingReferencesReleased());
    facts.pairedTakeExists = pairedTake != nullptr;
    facts.sourceAbsent = envelope.identity.isAbsentOutput();
    facts.stopCarriedBody = envelope.body.has_value();
    facts.sameSourceFaultReported = sameSourceRevalidationReported;
    facts.recordedReaderUnderrunEpoch = readerUnderrunFaultEpoch;
    HelperFinalAssembly assembly = helperAssembleFinalBody(facts);
    if (!assembly.body) {
        endpoint->poison();  // reader-underrun evidence that does not match
        return;
    }
    {
        // The state changes before the final is sent below, so that the session is already waiting
        // when finalAck comes back. A second stop finds it changed and leaves it alone.
        std::lock_guard<std::mutex> guard(conditionLock);
        // A session poisoned meanwhile stays poisoned; its link is closed and the
        // final below is dropped.
        if (state_ == HelperSessionState::cancelled) transition(HelperSessionState::awaitingAcknowledgement);
    }
    // The epoch of the underrun evidence comes first, because the final must name the driver that
    // evidence belongs to. Otherwise the current volume epoch is used, or none without an engine
    // or volume state.
    std::optional<std::uint64_t> driverEpoch = assembly.readerUnderrunDriverEpoch;
    if (!driverEpoch && engine) {
        if (const auto volume = engine->outputVolumeState()) driverEpoch = volume->epoch;
    }
    HelperEnvelope event(HelperEnvelope::currentVersion, envelope.identity, driverEpoch, envelope.requestID,
                         HelperOperation::final, encodeRecord(*assembly.body));
    sendEvent(std::move(event));
}

}  // namespace vl::helper
