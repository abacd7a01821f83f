// The live-control relay: the app's edits of the running chain (shared controls,
// posted through the native mailbox and collected by a 10 ms poll), the permission
// step of a selection, and the snapshot controls answered on the spot. It fails
// closed: an outcome it does not expect retires live control and, as a rule,
// poisons the session. Main thread only.
#include <chrono>
#include <cmath>

#include "helper/helper_engine_process.h"
#include "platform/main_thread.h"

namespace vl::helper {

namespace {

using capture::HelperNativeMailbox;
using Submission = HelperNativeMailbox::Submission;
using MailboxEvent = HelperNativeMailbox::Event;

// Code for refusals the session decides itself; a rejection by the mailbox carries the mailbox's
// own code instead.
constexpr std::int32_t kSessionRefusal = -1;
constexpr auto kSharedPollInterval = std::chrono::milliseconds(10);

HelperControlReplyBody phaseReply(HelperControlPhase phase, std::optional<std::int32_t> code = std::nullopt) {
    HelperControlReplyBody reply;
    reply.phase = phase;
    reply.code = code;
    return reply;
}

// Leaves the pointer empty, which armSharedTimer takes as its sign that a new timer may be
// created.
void cancelControlTimer(std::unique_ptr<platform::TimerSource>& timer) {
    if (timer) timer->cancel();
    timer.reset();
}

}  // namespace

// Tells an engine failure from an ended session: a cancelled or poisoned session gives false even
// if its engine has stopped. A missing engine counts as failed.
bool HelperEngineProcess::engineHasFailed() const {
    if (cancelled() || protocolPoisoned()) return false;
    return hasReportedFault || !engine || !engine->isRunning() || engine->shutdownFailure ||
           engine->helperWorkerFailureLatched();
}

// Control is retired before the peer is given up, so that no control request can be taken up while
// the session is being ended.
void HelperEngineProcess::retireAndPoison() {
    controlRetired = true;
    peerLost();
}

// Ends live control alone: the session stays open and no reply is sent for the control that was
// pending.
void HelperEngineProcess::retireAfterEngineFailure() {
    controlRetired = true;
    cancelControlTimer(controlTimer);
}

// The caller passes the epoch it checked at the request, so the reply names that driver epoch even
// if it has changed since. A body that cannot be encoded ends the session.
bool HelperEngineProcess::sendControlReply(const HelperIdentity& replyIdentity, std::uint64_t epoch,
                                           std::uint64_t request, const HelperControlReplyBody& reply) {
    platform::requireMainThread();
    auto body = helperEncodeBytes(reply);
    if (!body) {
        peerLost();
        return false;
    }
    return sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, replyIdentity, epoch, request,
                                    HelperOperation::controlResult, std::move(body)));
}

// Sent under the original selection's request ID, so that the app can match the question to its
// own request.
bool HelperEngineProcess::sendContinuationNeeded(const HelperIdentity& replyIdentity, std::uint64_t epoch,
                                                 const HelperSelectionContinuation& continuation) {
    platform::requireMainThread();
    auto body = helperEncodeBytes(continuation);
    if (!body) {
        peerLost();
        return false;
    }
    return sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, replyIdentity, epoch,
                                    continuation.originalRequest, HelperOperation::continuationNeeded,
                                    std::move(body)));
}

// Hands one edit to the engine and remembers it as pending; its outcome comes later through
// pollSharedControl. A request can be ignored, refused with a reply or, when its body is
// malformed, end the session.
void HelperEngineProcess::submitSharedControl(const HelperEnvelope& envelope) {
    platform::requireMainThread();
    if (cancelled() || protocolPoisoned()) return;
    // Ignored without reply, in this order.
    if (controlRetired || !engine || !engine->isRunning() || engine->shutdownFailure) return;
    const std::optional<OutputVolumeState> volume = engine->outputVolumeState();
    // A request made for another driver epoch is stale: sent for epoch 7 while the driver is at 8,
    // it is dropped instead of being applied to the new instance.
    if (!volume || !envelope.driverEpoch || *envelope.driverEpoch != volume->epoch) return;
    if (!nativeMailbox) return;
    const std::uint64_t epoch = volume->epoch;
    const std::uint64_t request = envelope.requestID;

    // Another control in flight, or a take's hand-off (its attach would meet a busy
    // mailbox): refused before the body is looked at.
    if (pendingControl || takeHandoffOpen()) {
        // The refusal leaves the control in flight untouched, and the refused request never
        // becomes pending, so the app may send it again later.
        sendControlReply(envelope.identity, epoch, request, phaseReply(HelperControlPhase::rejected, kSessionRefusal));
        return;
    }

    capture::CaptureEngine& current = *engine;
    std::optional<HelperSelectionBody> selection;
    HelperNativeMailbox::OrdinaryKind kind{};
    // The switch only fills in this call; nothing reaches the engine until submitOrdinary decides
    // to run it.
    HelperNativeMailbox::Submit submit;
    const HelperOperation operation = envelope.operation;
    switch (operation) {
        case HelperOperation::parameter: {
            auto body = helperReadLiveControlBody<HelperParameterBody>(operation, envelope.body);
            if (!body) return peerLost();
            kind = HelperNativeMailbox::OrdinaryKind::parameter;
            // The body is moved into the call because the local one ends with its case, before
            // submitOrdinary is reached.
            submit = [&current, b = std::move(*body)](std::uint64_t r) {
                return current.helperSubmitParameter(r, b.nodeID, b.key, b.value);
            };
            break;
        }
        case HelperOperation::selection: {
            auto body = helperReadLiveControlBody<HelperSelectionBody>(operation, envelope.body);
            if (!body) return peerLost();
            kind = HelperNativeMailbox::OrdinaryKind::selection;
            // Not visible: the engine watches no stage; the pending body keeps its node.
            const std::optional<Uuid> watched = body->monitoringVisible.value_or(true) ? body->nodeID : std::nullopt;
            submit = [&current, watched](std::uint64_t r) { return current.helperSubmitSelection(r, watched); };
            // Moved only after watched has taken its copy of the node; the other way round, the
            // node would be read from a moved-from body.
            selection = std::move(*body);
            break;
        }
        case HelperOperation::noiseBegin:
        case HelperOperation::noiseCancel: {
            auto body = helperReadLiveControlBody<HelperNoiseNodeBody>(operation, envelope.body);
            if (!body) return peerLost();
            kind = HelperNativeMailbox::OrdinaryKind::learning;
            // Begin and cancel share one body type and one mailbox kind, and this flag is all that
            // tells the engine which is meant.
            const bool begin = operation == HelperOperation::noiseBegin;
            submit = [&current, node = body->nodeID, begin](std::uint64_t r) {
                return current.helperSubmitLearning(r, node, begin);
            };
            break;
        }
        case HelperOperation::noiseProfile: {
            auto body = helperReadLiveControlBody<HelperNoiseProfileBody>(operation, envelope.body);
            if (!body) return peerLost();
            kind = HelperNativeMailbox::OrdinaryKind::noiseProfile;
            submit = [&current, b = std::move(*body)](std::uint64_t r) {
                return current.helperSubmitNoiseProfile(r, b.nodeID, b.profile);
            };
            break;
        }
        case HelperOperation::noiseReference: {
            auto body = helperReadLiveControlBody<HelperNoiseReferenceMutationBody>(operation, envelope.body);
            if (!body) return peerLost();
            kind = HelperNativeMailbox::OrdinaryKind::noiseReference;
            submit = [&current, b = *body](std::uint64_t r) {
                return current.helperSubmitNoiseReference(r, b.nodeID, b.offsetDB);
            };
            break;
        }
        default:
            return peerLost();
    }

    // The request ID doubles as the mailbox's key, and pollSharedControl later compares it with
    // pendingControl to make sure that an event belongs to this control.
    const Submission outcome = nativeMailbox->submitOrdinary(request, kind, submit);
    switch (outcome.kind) {
        case Submission::Kind::rejected:
            sendControlReply(envelope.identity, epoch, request, phaseReply(HelperControlPhase::rejected, outcome.code));
            return;
        case Submission::Kind::submitted:
            // The pending state is set before the reply goes out, so that the session already
            // counts as busy when the app reacts to it.
            pendingControl = request;
            // Empty for everything but a selection, which is how the poll knows whether a
            // continuation is allowed and whether permission is needed.
            pendingSelection = std::move(selection);
            // Both flags start fresh, so that permission given for an earlier selection cannot
            // count for this one.
            awaitingSelectionPermission = false;
            selectionPermissionUsed = false;
            sendControlReply(envelope.identity, epoch, request, phaseReply(HelperControlPhase::submitted));
            // Armed even when the answer could not be sent: its next tick ends it.
            armSharedTimer(engine, envelope.identity, epoch);
            return;
        case Submission::Kind::busy:
            // The mailbox can be busy although no control is pending here, for example with
            // recording work. Nothing was submitted, so this is an ordinary refusal.
            sendControlReply(envelope.identity, epoch, request, phaseReply(HelperControlPhase::rejected, kSessionRefusal));
            return;
        case Submission::Kind::quarantined:
            retireAndPoison();
            return;
    }
}

void HelperEngineProcess::armSharedTimer(const std::shared_ptr<capture::CaptureEngine>& current,
                                         const HelperIdentity& armedIdentity, std::uint64_t epoch) {
    platform::requireMainThread();
    // A running timer is kept along with the identity and epoch it was armed with, because one
    // poll serves all mailbox work.
    if (controlTimer || !current) return;
    controlTimer = std::make_unique<platform::TimerSource>(platform::mainQueue());
    std::weak_ptr<HelperEngineProcess> weakSession = weak_from_this();
    std::weak_ptr<capture::CaptureEngine> weakEngine = current;
    // Session and engine are held weakly, so the timer, which the session owns, keeps neither
    // alive. If either is gone, a tick does nothing.
    controlTimer->setEventHandler([weakSession, weakEngine, armedIdentity, epoch] {
        auto session = weakSession.lock();
        auto engineNow = weakEngine.lock();
        if (session && engineNow) session->pollSharedControl(*engineNow, armedIdentity, epoch);
    });
    controlTimer->schedule(platform::DispatchClock::now() + kSharedPollInterval, kSharedPollInterval,
                           platform::DispatchDuration(0));
    controlTimer->resume();
}

// Takes one mailbox event per tick and turns it into replies and state changes. An event that does
// not fit the pending state means that session and engine disagree, and that ends the session.
void HelperEngineProcess::pollSharedControl(capture::CaptureEngine& current, const HelperIdentity& armedIdentity,
                                            std::uint64_t epoch) {
    platform::requireMainThread();
    if (cancelled() || protocolPoisoned() || !nativeMailbox) {
        // The mailbox is retired here too, so that a session that ended between two ticks leaves
        // no work open in it.
        if (nativeMailbox) nativeMailbox->retire();
        cancelControlTimer(controlTimer);
        controlRetired = true;
        return;
    }
    const MailboxEvent event = nativeMailbox->poll();
    const std::uint64_t r = event.request;
    switch (event.kind) {
        case MailboxEvent::Kind::ordinaryAccepted:
            // An empty pendingControl compares unequal to every request, so this also catches an
            // acceptance nobody asked for. A selection accepted before the app gave its permission
            // is equally unexpected.
            if (pendingControl != r || (pendingSelection && !selectionPermissionUsed)) return retireAndPoison();
            // Must run before the resets below, since it takes the selection from pendingSelection
            // and does nothing without one.
            acceptMonitoringSelection(current);
            pendingControl.reset();
            pendingSelection.reset();
            awaitingSelectionPermission = false;
            sendControlReply(armedIdentity, epoch, r, phaseReply(HelperControlPhase::accepted));
            break;
        case MailboxEvent::Kind::ordinaryContinuation: {
            // Only a selection can ask for permission, and only once at a time: a second question
            // before the first is answered, or one for a parameter edit, ends the session.
            if (pendingControl != r || awaitingSelectionPermission || !pendingSelection) return retireAndPoison();
            // Set before the question is sent, because continueSharedSelection treats an answer as
            // a violation while this flag is false.
            awaitingSelectionPermission = true;
            HelperSelectionContinuation continuation;
            continuation.originalRequest = r;
            continuation.nodeID = pendingSelection->nodeID;
            continuation.selectionEpoch = pendingSelection->selectionEpoch;
            sendContinuationNeeded(armedIdentity, epoch, continuation);
            break;
        }
        case MailboxEvent::Kind::ordinaryFailed:
            if (pendingControl != r) return retireAndPoison();
            pendingControl.reset();
            // A rejected request leaves live control usable, but a control that failed after
            // submission does not: later requests are ignored.
            controlRetired = true;
            sendControlReply(armedIdentity, epoch, r, phaseReply(HelperControlPhase::failed, event.code));
            break;
        // Recording events come through the same mailbox, so this poll also drives a take's attach
        // and detach, not just the app's edits.
        case MailboxEvent::Kind::recordingAttached:
            recordingAttached(r, false);
            break;
        case MailboxEvent::Kind::recordingAttachFenced:
            recordingAttachFenced(r);
            break;
        case MailboxEvent::Kind::workerDetached:
            workerDetached(r);
            break;
        case MailboxEvent::Kind::firstDetachSubmitted:
        case MailboxEvent::Kind::firstDetachCompleted:
        case MailboxEvent::Kind::secondDetachSubmitted:
        // Intermediate steps need no answer; the timer stays armed and the next tick looks again.
        case MailboxEvent::Kind::waiting:
            break;
        case MailboxEvent::Kind::idle:
            cancelControlTimer(controlTimer);
            break;
        case MailboxEvent::Kind::quarantined:
            // A failed engine retires the control or take step it was running, often
            // before its heartbeat reports the failure: live control ends quietly, the
            // failure goes out as the session's fault and its stop finishes a take.
            if (engineHasFailed()) return retireAfterEngineFailure();
            return retireAndPoison();
    }
    // Once the mailbox has nothing pending the timer goes, and the next submission arms a new one
    // with its own identity and epoch.
    if (nativeMailbox && !nativeMailbox->hasPendingWork()) cancelControlTimer(controlTimer);
}

// Makes the accepted selection the current one and settles visibility from it. Without a pending
// selection it does nothing, so the poll can call it for every accepted control.
void HelperEngineProcess::acceptMonitoringSelection(capture::CaptureEngine& current) {
    platform::requireMainThread();
    if (!pendingSelection) return;
    acknowledgedSelection = pendingSelection;
    const bool before = monitoringVisible;
    // An independent demand overrides the selection. Without one the selection's own flag counts,
    // and a selection that carries no flag is taken as visible.
    monitoringVisible =
        independentDemand ? independentDemand->visible : pendingSelection->monitoringVisible.value_or(true);
    // The engine's switch is stricter than monitoringVisible: it also needs stage meters and a
    // selection that is to be analyzed, so the two can differ.
    current.setSignalMonitoringVisible(supportsStageMeters && requestedAnalysisSelection().has_value());
    // The meter schedule is touched only on a change, so repeated selections with the same
    // visibility do not restart it.
    if (monitoringVisible != before) scheduleMeters();
}

// Resumes a selection that the mailbox paused for permission. The answer must repeat what was
// asked, and any difference ends the session, unlike a stale new request, which is merely ignored.
void HelperEngineProcess::continueSharedSelection(const HelperEnvelope& envelope) {
    platform::requireMainThread();
    if (cancelled() || protocolPoisoned()) return;
    if (!awaitingSelectionPermission) return retireAndPoison();
    // The engine failed: it has retired the selection, or will; its fault answers the app.
    if (engineHasFailed()) return retireAfterEngineFailure();
    // This stands after the engine check on purpose: an engine failure also sets controlRetired,
    // and testing it first would end the session where live control should just stop quietly.
    if (controlRetired) return retireAndPoison();
    const std::optional<OutputVolumeState> volume = engine ? engine->outputVolumeState() : std::nullopt;
    if (!volume) return retireAndPoison();
    // The continuation answers a question this session asked under its epoch, so another epoch
    // here is a violation and not an old request to be dropped.
    if (!envelope.driverEpoch || *envelope.driverEpoch != volume->epoch) return retireAndPoison();
    if (!pendingControl || !pendingSelection) return retireAndPoison();
    auto body = helperReadLiveControlBody<HelperSelectionContinuation>(envelope.operation, envelope.body);
    if (!body) return retireAndPoison();
    // Request, node and selection epoch all have to match. With request 12 pending, an answer
    // naming 11 may come from an older selection and must not release this one.
    if (body->originalRequest != *pendingControl) return retireAndPoison();
    if (body->nodeID != pendingSelection->nodeID) return retireAndPoison();
    if (body->selectionEpoch != pendingSelection->selectionEpoch) return retireAndPoison();
    if (!nativeMailbox) return retireAndPoison();

    // The two flags change together before the engine goes on, because the poll accepts the
    // selection's result only when selectionPermissionUsed is set.
    awaitingSelectionPermission = false;
    selectionPermissionUsed = true;
    capture::CaptureEngine& current = *engine;
    const std::uint64_t request = *pendingControl;
    const Submission outcome = nativeMailbox->continueSelection(
        request, [&current](std::uint64_t r) { return current.helperContinueSelection(r); });
    // No reply is sent now; the selection is still pending, and its result comes through the poll
    // like that of any other control.
    if (outcome.kind == Submission::Kind::submitted) return;
    // Asked a second time because the engine may have failed since the first check, which also
    // makes the mailbox refuse. Only a refusal from a healthy engine ends the session.
    if (engineHasFailed()) return retireAfterEngineFailure();
    retireAndPoison();
}

// Handles requests whose result is known before the method returns. It sends submitted and
// accepted one after the other and never sets pendingControl, so the poll is not involved.
void HelperEngineProcess::submitSnapshotControl(const HelperEnvelope& envelope) {
    platform::requireMainThread();
    if (cancelled() || protocolPoisoned()) return;
    // Ignored without reply, in this order; a missing mailbox is no reason here.
    if (controlRetired || !engine || !engine->isRunning() || engine->shutdownFailure) return;
    const std::optional<OutputVolumeState> volume = engine->outputVolumeState();
    if (!volume || !envelope.driverEpoch || *envelope.driverEpoch != volume->epoch) return;
    const std::uint64_t epoch = volume->epoch;
    const std::uint64_t request = envelope.requestID;
    const HelperIdentity& replyIdentity = envelope.identity;

    // Pending mailbox work blocks these requests too, although they do not go through the mailbox,
    // so they cannot overtake an edit still in flight.
    if (pendingControl || (nativeMailbox && nativeMailbox->hasPendingWork())) {
        sendControlReply(replyIdentity, epoch, request, phaseReply(HelperControlPhase::rejected, kSessionRefusal));
        return;
    }

    switch (envelope.operation) {
        case HelperOperation::noiseStatus: {
            // The read takes the engine's next request id, which would make the take's
            // attach under its older id refused: not during a hand-off.
            if (takeHandoffOpen()) {
                sendControlReply(replyIdentity, epoch, request,
                                 phaseReply(HelperControlPhase::rejected, kSessionRefusal));
                return;
            }
            auto body = helperReadLiveControlBody<HelperNoiseNodeBody>(envelope.operation, envelope.body);
            if (!body) return peerLost();
            const capture::HelperNoiseReadResult read = engine->helperReadNoiseLearning(request, body->nodeID);
            switch (read.kind) {
                case capture::HelperNoiseReadResult::Kind::value: {
                    // A reading without a capture, or with one that is not valid for the wire,
                    // contradicts its own kind, so the session ends rather than passing it on.
                    if (!read.capture || !read.capture->helperWireValid()) return peerLost();
                    // The app expects submitted before accepted. If the first cannot be sent, the
                    // second is not tried.
                    if (!sendControlReply(replyIdentity, epoch, request, phaseReply(HelperControlPhase::submitted)))
                        return;
                    HelperControlReplyBody accepted = phaseReply(HelperControlPhase::accepted);
                    accepted.noise = read.capture;
                    sendControlReply(replyIdentity, epoch, request, accepted);
                    return;
                }
                case capture::HelperNoiseReadResult::Kind::unavailable:
                    sendControlReply(replyIdentity, epoch, request,
                                     phaseReply(HelperControlPhase::rejected, kSessionRefusal));
                    return;
                case capture::HelperNoiseReadResult::Kind::unknown:
                    // It is not known what the engine did with the request, so no further control
                    // may build on it: live control is retired, and the app is told that the
                    // outcome is unknown.
                    controlRetired = true;
                    sendControlReply(replyIdentity, epoch, request, phaseReply(HelperControlPhase::unknown));
                    return;
            }
            return;
        }
        case HelperOperation::outputVolume: {
            auto body = helperReadLiveControlBody<HelperVolumeRequest>(envelope.operation, envelope.body);
            if (!body) return peerLost();
            // The result is used only as a range check, and a value that cannot be normalized
            // counts as a malformed request, not as a refusal.
            if (!OutputVolumeState::normalized(body->value)) return peerLost();
            const OutputVolumeState expected = body->expected.value();
            // The expected state must belong to the epoch of the envelope: a request for epoch 8
            // that expects a state of epoch 7 contradicts itself and ends the session.
            if (!expected.isValid() || expected.epoch != epoch) return peerLost();
            OutputVolumeState updated;
            // The engine gets the word the app expects along with the new value, and an exception
            // from it becomes an ordinary refusal, after which the app may try again.
            try {
                // The value goes on as received; the engine stores tiny volumes as 0.
                updated = engine->queueOutputVolume(body->value, OutputVolumeState{epoch, expected.word});
            } catch (const std::exception&) {
                sendControlReply(replyIdentity, epoch, request,
                                 phaseReply(HelperControlPhase::rejected, kSessionRefusal));
                return;
            }
            if (!sendControlReply(replyIdentity, epoch, request, phaseReply(HelperControlPhase::submitted))) return;
            // The reply carries the state that queueOutputVolume returned, not the requested
            // value, so the app learns what the engine really holds.
            HelperControlReplyBody accepted = phaseReply(HelperControlPhase::accepted);
            accepted.volume = HelperVolumeBody(updated);
            sendControlReply(replyIdentity, epoch, request, accepted);
            return;
        }
        default:
            return peerLost();
    }
}

}  // namespace vl::helper
