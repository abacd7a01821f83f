// The paired-take relay: turns admitted take messages into the life of the session's
// one take (hand-off, attach on the capture worker, the two detaches, finish) and
// answers the app with take replies. Every inconsistency poisons the session without
// a reply. Main thread only; the take's own work completes on its queue and comes
// back here as main-queue blocks that hold the session weakly.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "helper/helper_engine_process.h"
#include "platform/main_thread.h"

namespace vl::helper {

namespace {

using capture::HelperNativeMailbox;
using Submission = HelperNativeMailbox::Submission;

// "failed" when the take's file could not be set up (whatever the system's reason) or
// the engine had failed: EIO.
constexpr std::int32_t kPrepareFailedCode = 5;

}  // namespace

// The reply is addressed from the take's own binding (identity and driver epoch), not from the
// engine's present state. The caller picks the request number: the prepare's for everything sent
// under takePrepare, the stop's for the finished reply. False means either the body could not be
// encoded, which also ends in peerLost, or sendEvent reported false.
bool HelperEngineProcess::sendPairedReply(const HelperPairedTake& take, HelperOperation operation,
                                          std::uint64_t request, std::string_view phase, std::uint64_t frames,
                                          std::uint32_t state, std::int32_t code) {
    platform::requireMainThread();
    HelperPairedReply reply;
    reply.takeID = take.binding().takeID;
    reply.phase = std::string(phase);
    reply.frames = frames;
    reply.state = state;
    reply.code = code;
    auto body = helperEncodeBytes(reply);
    if (!body) {
        peerLost();
        return false;
    }
    const HelperTakeFence::Binding binding = take.binding();
    return sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, binding.identity, binding.driverEpoch, request,
                                    operation, std::move(body)));
}

// Claims the hand-off for this ticket before any take exists. A missing gate or a retire answer is
// an inconsistency; every other hand-off kind goes on to beginPairedPrepare.
void HelperEngineProcess::routeUnverifiedPrepare(const PrepareTicketRef& ticket,
                                                 const std::shared_ptr<HelperRecordingIngress>& ingress) {
    platform::requireMainThread();
    if (!ingress) return peerLost();
    const HelperRecordingIngress::Handoff handoff = ingress->claimForBroker(ticket);
    if (handoff.kind == HelperRecordingIngress::Handoff::Kind::retire) return peerLost();
    // A prepare already stopped or revoked still performs its hand-off; a stopped one
    // is then answered through its stop.
    beginPairedPrepare(ticket, ingress);
}

// Creates the session's take and starts its preparation. It requires a running engine without a
// shutdown failure, a mailbox, no pending control and no earlier take. A take whose prepare failed
// still occupies pairedTake until a stop finishes it, so another prepare before that stop ends in
// peerLost.
void HelperEngineProcess::beginPairedPrepare(const PrepareTicketRef& ticket,
                                             const std::shared_ptr<HelperRecordingIngress>& ingress) {
    platform::requireMainThread();
    if (pairedTake || !engine || !engine->isRunning() || engine->shutdownFailure || !nativeMailbox ||
        pendingControl) {
        return peerLost();
    }
    const std::optional<MeasuredSourceFormat>& format = engine->sourceFormat;
    // The ticket's channel count must equal the measured source's: a ticket for 2 channels against
    // a 1-channel source is refused, as is any ticket before a format has been measured.
    if (!format || ticket->facts.channels != format->channelCount) return peerLost();

    std::shared_ptr<HelperPairedTake> take = HelperPairedTake::make(ticket->envelope, ticket->facts, ingress, ticket);
    // Stored before prepare is called, because the completion compares pairedTake with its own
    // take and drops the result if they differ. The flags below describe this take alone and so
    // start afresh with it.
    pairedTake = take;
    pairedAttachSubmitted = false;
    pairedFinishStarted = false;
    pairedShutdownComplete = false;
    pairedPrepareReported = false;
    pairedPrepareFailed = false;

    std::weak_ptr<HelperEngineProcess> weakSession = weak_from_this();
    std::weak_ptr<HelperRecordingIngress> weakGate = ingress;
    std::weak_ptr<HelperPairedTake> weakTake = take;
    take->prepare([weakSession, weakGate, weakTake, ticket](bool prepared) {
        auto session = weakSession.lock();
        auto current = weakTake.lock();
        if (!session || !current || session->pairedTake != current) return;
        session->pairedPrepareReported = true;
        if (prepared) {
            auto gate = weakGate.lock();
            // The gate is asked again because a stop may have arrived while the file was being
            // prepared. Only a ticket that is still current may reach the capture worker.
            if (gate && gate->remainsCurrent(ticket)) {
                session->holdTakeStep(TakeHold::attach);
                const Submission outcome =
                    session->submitRecordingOnSharedMailbox(current->request(), current->binding(), current);
                if (outcome.kind == Submission::Kind::submitted) {
                    // No reply yet: the app hears "active" only after recordingAttached has
                    // activated the take. From here on takeStop must go through the worker's
                    // detach instead of finishing the take directly.
                    session->pairedAttachSubmitted = true;
                    return;
                }
                // A stop admitted since the check has revoked the gate: as if the check
                // had seen it, the session's stop finishes the take.
                if (session->stopAdmitted()) return;
                // With neither a stop nor a failed engine to explain it, a refused attach is an
                // inconsistency. Only the failed engine earns the app a reply.
                if (!session->engineHasFailed()) return session->peerLost();
                session->answerTakeRefusedByFailedEngine(*current);
                return;
            }
            // The gate has moved on, so no attach is submitted. A stop already recorded but not
            // yet acted on is finished here; if none is recorded, a later takeStop finds no attach
            // submitted and finishes the take itself.
            if (session->pairedStop && !session->pairedFinishStarted) session->finishPairedTake(current);
            return;
        }
        if (session->cancelled() || session->protocolPoisoned()) return;
        // Without a stop the app gets a failed reply and the take stays in place for its takeStop.
        // With one, the finished reply to that stop is the only answer.
        if (!session->pairedStop) {
            session->pairedPrepareFailed = true;
            session->sendPairedReply(*current, HelperOperation::takePrepare, current->request(), kTakePhaseFailed, 0,
                                     0, kPrepareFailedCode);
        } else if (!session->pairedFinishStarted) {
            session->finishPairedTake(current);
        }
    });
}

void HelperEngineProcess::answerTakeRefusedByFailedEngine(const HelperPairedTake& take) {
    // A writer the mailbox still holds may belong to the worker: it counts as attached,
    // and the session's stop, which stops the worker, finishes it.
    if (nativeMailbox && nativeMailbox->recordingHeld()) pairedAttachSubmitted = true;
    // The app reads a POSIX error number here; the engine's own code is in its fault.
    pairedPrepareFailed = true;
    sendPairedReply(take, HelperOperation::takePrepare, take.request(), kTakePhaseFailed, 0, 0, kPrepareFailedCode);
}

// Each check returns quarantined before the mailbox is touched, so a refusal leaves nothing
// submitted. The binding must carry the session's identity and the engine's current volume epoch:
// a binding made at epoch 4 is refused once the volume reports 5, and so is one with no epoch.
HelperNativeMailbox::Submission HelperEngineProcess::submitRecordingOnSharedMailbox(
    std::uint64_t request, const HelperTakeFence::Binding& binding, const HelperNativeMailbox::Lease& lease) {
    platform::requireMainThread();
    if (cancelled() || protocolPoisoned() || controlRetired || !nativeMailbox || !engine || !engine->isRunning() ||
        engine->shutdownFailure) {
        return Submission::quarantined();
    }
    const std::optional<OutputVolumeState> volume = engine->outputVolumeState();
    if (!volume) return Submission::quarantined();
    {
        // conditionLock guards identity and is held just for the comparison, so it is already
        // released when the mailbox is called.
        std::lock_guard<std::mutex> guard(conditionLock);
        if (!identity || !(binding.identity == *identity)) return Submission::quarantined();
    }
    if (!binding.driverEpoch || *binding.driverEpoch != volume->epoch) return Submission::quarantined();
    const Submission outcome = nativeMailbox->submitRecordingAttach(request, binding, lease);
    if (outcome.kind == Submission::Kind::submitted) armSharedTimer(engine, binding.identity, volume->epoch);
    return outcome;
}

// Applies the same checks as the attach, so a detach is never requested for another identity or
// epoch. The two numbers identify the two detaches, and the timer is armed only when the mailbox
// answers deferred, meaning the result is still to come.
HelperNativeMailbox::StopResult HelperEngineProcess::stopRecordingOnSharedMailbox(
    const HelperTakeFence::Binding& binding, std::uint64_t first, std::uint64_t second) {
    platform::requireMainThread();
    using StopResult = HelperNativeMailbox::StopResult;
    if (cancelled() || protocolPoisoned() || controlRetired || !nativeMailbox || !engine || !engine->isRunning() ||
        engine->shutdownFailure) {
        return StopResult::quarantined;
    }
    const std::optional<OutputVolumeState> volume = engine->outputVolumeState();
    if (!volume) return StopResult::quarantined;
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        if (!identity || !(binding.identity == *identity)) return StopResult::quarantined;
    }
    if (!binding.driverEpoch || *binding.driverEpoch != volume->epoch) return StopResult::quarantined;
    const StopResult result = nativeMailbox->requestRecordingStop(binding, first, second);
    if (result == StopResult::deferred) armSharedTimer(engine, binding.identity, volume->epoch);
    return result;
}

// Runs once the worker has taken the writer, and starts the take's recording. The request must be
// that of the current take and the gate must still exist.
void HelperEngineProcess::recordingAttached(std::uint64_t request, bool /*fenced*/) {
    platform::requireMainThread();
    bool gateExists = false;
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        gateExists = recordingIngress != nullptr;
    }
    if (!pairedTake || pairedTake->request() != request || !gateExists) return peerLost();
    // A recorded stop carries on through its detaches.
    if (pairedStop) return;

    std::shared_ptr<HelperPairedTake> take = pairedTake;
    std::weak_ptr<HelperEngineProcess> weakSession = weak_from_this();
    std::weak_ptr<HelperPairedTake> weakTake = take;
    // Lets the take ask whether activation is still wanted. A recorded stop turns the answer false
    // even while the take is still the session's own.
    auto stillCurrent = [weakSession, weakTake] {
        auto session = weakSession.lock();
        auto current = weakTake.lock();
        return session && current && session->pairedTake == current && !session->pairedStop &&
               !session->cancelled() && !session->protocolPoisoned();
    };
    // A cancelled result stays silent. Any other failure passes its own code to the app, unlike a
    // failed prepare, which reports the fixed EIO.
    auto completion = [weakSession, weakTake](std::int32_t code) {
        auto session = weakSession.lock();
        auto current = weakTake.lock();
        if (!session || !current || session->pairedTake != current || code == kTakeResultCancelled) return;
        if (code == kTakeResultOK) {
            session->sendPairedReply(*current, HelperOperation::takePrepare, current->request(), kTakePhaseActive, 0,
                                     0, 0);
        } else {
            session->sendPairedReply(*current, HelperOperation::takePrepare, current->request(), kTakePhaseFailed, 0,
                                     0, code);
        }
    };
    // Reports go out under the prepare's request number. State 0 means recording goes on: 48000
    // frames with state 0 is sent as progress, the same count with state 2 as ended. Once a stop
    // is recorded they cease, since the finished reply carries the frames and state.
    auto progress = [weakSession, weakTake](std::uint64_t frames, std::uint32_t state) {
        auto session = weakSession.lock();
        auto current = weakTake.lock();
        if (!session || !current || session->pairedTake != current || session->pairedStop) return;
        session->sendPairedReply(*current, HelperOperation::takePrepare, current->request(),
                                 state == 0 ? kTakePhaseProgress : kTakePhaseEnded, frames, state, 0);
    };
    take->commitAndActivate(std::move(stillCurrent), std::move(completion), std::move(progress));
}

// Purely a consistency check: a matching request needs no reply and changes nothing.
void HelperEngineProcess::recordingAttachFenced(std::uint64_t request) {
    platform::requireMainThread();
    bool gateExists = false;
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        gateExists = recordingIngress != nullptr;
    }
    if (!pairedTake || pairedTake->request() != request || !gateExists) peerLost();
}

// Answers the second number takeStop handed to the mailbox, the stop's witness request. Only then
// is the take finished, and the flag keeps finish from being started twice.
void HelperEngineProcess::workerDetached(std::uint64_t request) {
    platform::requireMainThread();
    if (!pairedTake || !pairedStop || pairedStop->witnessRequestID() != request) return peerLost();
    if (!pairedFinishStarted) finishPairedTake(pairedTake);
}

// Records the stop, then takes one of three ways: wait for a prepare still to come, finish
// directly when the worker never received the writer, or request the detaches and let
// workerDetached finish. A second stop while one is recorded ends in peerLost.
void HelperEngineProcess::takeStop(const StopTicketRef& ticket, const std::shared_ptr<HelperRecordingIngress>& ingress) {
    platform::requireMainThread();
    if (!ingress || pairedStop) return peerLost();
    holdTakeStep(TakeHold::takeStopCheck);
    if (!ingress->stopRemainsCurrent(ticket)) {
        // A cancel or stop admitted right behind this takeStop has revoked the gate
        // meanwhile: the session's stop, which runs next, finishes the take.
        if (!cancelled() || protocolPoisoned()) return peerLost();
        pairedStop = ticket;
        return;
    }
    // Must be set before anything below, because workerDetached and the finish completion both
    // treat a missing pairedStop as an inconsistency.
    pairedStop = ticket;
    if (!pairedTake) return;
    if (!(pairedTake->binding().takeID == ticket->body.takeID)) return peerLost();
    // Nothing was handed to the worker, so there is nothing to detach. If the prepare is still
    // under way, pairedFinishStarted tells its completion not to finish the take again.
    if (!pairedAttachSubmitted) {
        if (!pairedFinishStarted) finishPairedTake(pairedTake);
        return;
    }
    holdTakeStep(TakeHold::takeStopDetach);
    const auto result =
        stopRecordingOnSharedMailbox(pairedTake->binding(), ticket->envelope.requestID, ticket->witnessRequestID());
    if (result == HelperNativeMailbox::StopResult::deferred) return;
    // A failed engine cannot detach, nor a session whose stop was admitted since the
    // check: the session's stop finishes the take once the worker has stopped.
    if (stopAdmitted()) return;
    if (!engineHasFailed()) peerLost();
}

// Closes the take, then answers the stop and empties the session's take fields. Callers test
// pairedFinishStarted first, as this method sets it without checking.
void HelperEngineProcess::finishPairedTake(const std::shared_ptr<HelperPairedTake>& take) {
    platform::requireMainThread();
    pairedFinishStarted = true;
    std::weak_ptr<HelperEngineProcess> weakSession = weak_from_this();
    std::weak_ptr<HelperPairedTake> weakTake = take;
    take->finish(false, [weakSession, weakTake](std::uint64_t frames, std::uint32_t state, std::int32_t code,
                                                bool released) {
        auto session = weakSession.lock();
        auto current = weakTake.lock();
        if (!session || !current || session->pairedTake != current) return;
        if (!released) return session->peerLost();
        if (session->cancelled() || session->protocolPoisoned()) return;
        // Only a take submitted for attach has a mailbox entry to give back. This comes before the
        // reply, so the app is not told "finished" while the mailbox still holds the writer.
        if (session->pairedAttachSubmitted &&
            (!session->nativeMailbox || !session->nativeMailbox->releaseCompletedRecording(current))) {
            return session->peerLost();
        }
        if (!session->pairedStop) return session->peerLost();
        const std::uint64_t stopRequest = session->pairedStop->envelope.requestID;
        // If the reply cannot be sent, the fields stay as they are and the gate is not reset, so
        // no further take can begin.
        if (!session->sendPairedReply(*current, HelperOperation::takeStop, stopRequest, kTakePhaseFinished, frames,
                                      state, code)) {
            return;
        }
        session->pairedTake.reset();
        session->pairedStop.reset();
        session->pairedAttachSubmitted = false;
        // Nothing is finishing any more: the session is idle again for its evidence checks.
        session->pairedFinishStarted = false;
        session->pairedPrepareReported = false;
        session->pairedPrepareFailed = false;
        std::shared_ptr<HelperRecordingIngress> gate;
        {
            std::lock_guard<std::mutex> guard(session->conditionLock);
            gate = session->recordingIngress;
        }
        // Last of all, outside the lock: with pairedTake already empty, a prepare that follows
        // passes the check in beginPairedPrepare.
        if (gate) gate->resetAfterRelease();
    });
}

// Tells an orderly stop from a poisoned session, for which cancelled() alone is not enough to go
// by.
bool HelperEngineProcess::stopAdmitted() const { return cancelled() && !protocolPoisoned(); }

// Blocks the main thread at the one step chosen in takeHold, and returns at once for the others.
// The mark file's appearance shows that the step was reached; failing to create it is ignored.
void HelperEngineProcess::holdTakeStep(TakeHold step) {
    if (takeHold != step) return;
    if (!takeHoldMark.empty()) {
        const int mark = ::open(takeHoldMark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (mark >= 0) ::close(mark);
    }
    std::unique_lock<std::mutex> lock(conditionLock);
    // The wait gives up conditionLock, so another thread can change state_ and end it early. A
    // session already cancelled or poisoned does not wait at all, and after five seconds the step
    // simply carries on.
    condition.wait_for(lock, std::chrono::seconds(5), [this] {
        return state_ == HelperSessionState::cancelled || state_ == HelperSessionState::poisoned;
    });
}

}  // namespace vl::helper
