// The session object's construction, its gate, poisoning and event numbering.
#include "helper/helper_engine_process.h"

#include <cassert>
#include <limits>

#include "protocol/wire_json.h"

namespace vl::helper {

namespace {
constexpr std::uint64_t kLastEventSequence = std::numeric_limits<std::uint64_t>::max();

// Zero and the maximum are both refused. The last number an event can carry is therefore the
// maximum minus one, and adding one to a usable number never wraps.
bool sequenceUsable(std::uint64_t n) { return n != 0 && n != kLastEventSequence; }
}  // namespace

std::shared_ptr<HelperEngineProcess> HelperEngineProcess::create(std::shared_ptr<HelperEndpoint> endpoint) {
    std::shared_ptr<HelperEngineProcess> process(new HelperEngineProcess(std::move(endpoint)));
    // The session holds the endpoint strongly, so the callbacks hold the session weakly to avoid a
    // cycle. They are set here because no weak pointer exists until a shared_ptr owns the object.
    // The link itself is not started here.
    std::weak_ptr<HelperEngineProcess> weak = process;
    process->endpoint->setOnMessage([weak](const HelperEnvelope& envelope) {
        if (auto session = weak.lock()) session->receive(envelope);
    });
    process->endpoint->setOnLoss([weak] {
        if (auto session = weak.lock()) session->peerLost();
    });
    return process;
}

HelperEngineProcess::HelperEngineProcess(std::shared_ptr<HelperEndpoint> ep) : endpoint(std::move(ep)) {}

void HelperEngineProcess::transition(HelperSessionState to) {
    using S = HelperSessionState;
    // States only move forward and poisoned is final. A stop may come before any start, so unbound
    // can go straight to cancelled. The caller must hold conditionLock, and a forbidden step stops
    // the process.
    bool allowed = false;
    switch (state_) {
        case S::unbound: allowed = to == S::started || to == S::cancelled || to == S::poisoned; break;
        case S::started: allowed = to == S::cancelled || to == S::poisoned; break;
        case S::cancelled: allowed = to == S::awaitingAcknowledgement || to == S::poisoned; break;
        case S::awaitingAcknowledgement: allowed = to == S::poisoned; break;
        case S::poisoned: allowed = false; break;
    }
    if (!allowed) platform::stopProcess();
    state_ = to;
}

// Takes conditionLock, which is not recursive, so code already holding it must read state_
// directly, as act() does.
HelperSessionState HelperEngineProcess::state() const {
    std::lock_guard<std::mutex> guard(conditionLock);
    return state_;
}

// Poisoned counts as cancelled too. The state is read once, so the three comparisons judge the
// same value even if another thread changes it meanwhile.
bool HelperEngineProcess::cancelled() const {
    const auto s = state();
    return s == HelperSessionState::cancelled || s == HelperSessionState::awaitingAcknowledgement ||
           s == HelperSessionState::poisoned;
}

bool HelperEngineProcess::protocolPoisoned() const { return state() == HelperSessionState::poisoned; }

bool HelperEngineProcess::finalAwaitingAck() const { return state() == HelperSessionState::awaitingAcknowledgement; }

// Unlocks first because peerLost() takes the same mutex and would otherwise deadlock. Callers must
// return straight afterwards, since the lock is no longer held.
void HelperEngineProcess::refuse(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    peerLost();
}

void HelperEngineProcess::receive(const HelperEnvelope& envelope) {
    assert(endpoint->queue()->isCurrent());
    std::unique_lock<std::mutex> lock(conditionLock);
    if (state_ == HelperSessionState::poisoned) return;  // dropped unread
    // Requests must not carry an event number, and their ids must strictly rise. After id 5,
    // another 5 or a 4 poisons the session, while 9 passes because gaps are allowed.
    if (!envelope.isValid() || envelope.eventSequence || envelope.requestID <= lastParentRequest) {
        refuse(lock);
        return;
    }
    if (!identity) {
        // A bare stop may come first: the app can stop a helper that never started.
        const bool fixes = envelope.operation == HelperOperation::start ||
                           (envelope.operation == HelperOperation::stop && !envelope.body && !envelope.driverEpoch);
        if (!fixes) {
            refuse(lock);
            return;
        }
        // The first accepted request fixes the identity, and a later request with a different one
        // poisons the session.
        identity = envelope.identity;
    } else if (!(*identity == envelope.identity)) {
        refuse(lock);
        return;
    }
    // Stored before act() runs, because a take stop may raise it further there.
    lastParentRequest = envelope.requestID;
    act(envelope, lock);
}

// Entered with the lock held. Each branch either finishes its shared-state work and releases it
// before posting, or hands it to refuse() or admitTake(). Only the quick decisions happen here on
// the endpoint's queue; the handlers run later on the main queue.
void HelperEngineProcess::act(const HelperEnvelope& envelope, std::unique_lock<std::mutex>& lock) {
    using Op = HelperOperation;
    const bool isCancelled = state_ != HelperSessionState::unbound && state_ != HelperSessionState::started;
    const bool liveControlUsable = envelope.body && envelope.driverEpoch && !isCancelled;
    switch (envelope.operation) {
        case Op::start:
            // Zero means no start has been seen, so a second start poisons the session.
            if (startRequest != 0) return refuse(lock);
            startRequest = envelope.requestID;
            // A start that follows an early stop leaves the session cancelled, yet begin is still
            // posted.
            if (state_ == HelperSessionState::unbound) transition(HelperSessionState::started);
            lock.unlock();
            return post(HelperSessionHandler::begin, envelope, &HelperEngineProcess::begin);
        case Op::grant: {
            // A grant is acceptable only while a nonce is being awaited, so one that comes unasked
            // or after a stop is refused.
            if (!envelope.body || isCancelled || !awaitingNonce) return refuse(lock);
            HelperGrantBody body;
            try {
                body = decodeRecord<HelperGrantBody>(*envelope.body);
            } catch (const platform::JsonError&) {
                return refuse(lock);
            }
            // The grant must answer this very nonce and match the session's configuration digest.
            // It is stored under the lock before the waiters wake, so they find it in place.
            if (body.nonce != *awaitingNonce || body.configurationDigest != configDigest) return refuse(lock);
            grant = std::move(body);
            condition.notify_all();
            return;
        }
        case Op::cancel:
        case Op::stop:
            // A repeated stop keeps the later state, for example awaitingAcknowledgement, but
            // still revokes, wakes the waiters and posts the handler.
            if (!isCancelled) transition(HelperSessionState::cancelled);
            // Halts a registered take writer at once.
            if (recordingIngress) recordingIngress->revoke();
            condition.notify_all();
            lock.unlock();
            // Armed from this queue before the main queue is involved, so the time limit holds
            // even if the main thread is stuck and the stop handler never runs.
            endpoint->armStopWatchdog();
            return post(HelperSessionHandler::stop, envelope, &HelperEngineProcess::stop);
        case Op::finalAck:
            if (state_ != HelperSessionState::awaitingAcknowledgement) return refuse(lock);
            lock.unlock();
            // The exit callback is called right here on the endpoint's queue, with no detour
            // through the main thread.
            endpoint->exitProcess(kExitFinalAcknowledged);
            return;
        case Op::outputVolume:
        case Op::noiseStatus:
            if (!liveControlUsable) return refuse(lock);
            lock.unlock();
            return post(HelperSessionHandler::submitSnapshotControl, envelope,
                        &HelperEngineProcess::submitSnapshotControl);
        case Op::parameter:
        case Op::selection:
        case Op::noiseBegin:
        case Op::noiseCancel:
        case Op::noiseProfile:
        case Op::noiseReference:
            if (!liveControlUsable) return refuse(lock);
            lock.unlock();
            return post(HelperSessionHandler::submitSharedControl, envelope, &HelperEngineProcess::submitSharedControl);
        case Op::selectionContinue:
            if (!liveControlUsable) return refuse(lock);
            lock.unlock();
            return post(HelperSessionHandler::continueSharedSelection, envelope,
                        &HelperEngineProcess::continueSharedSelection);
        case Op::monitoringVisibility:
            if (!liveControlUsable) return refuse(lock);
            lock.unlock();
            return post(HelperSessionHandler::updateMonitoringDemand, envelope,
                        &HelperEngineProcess::updateMonitoringDemand);
        case Op::takePrepare:
        case Op::takeStop:
            if (isCancelled || !recordingIngress) return refuse(lock);
            return admitTake(envelope, lock);
        default:
            // Operations the app never sends.
            return refuse(lock);
    }
}

// Called with the lock held, so the gate's decision and any change to lastParentRequest form one
// step. The posted work owns its ticket but holds session and gate weakly, so the handler can
// receive a null gate.
void HelperEngineProcess::admitTake(const HelperEnvelope& envelope, std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<HelperRecordingIngress> gate = recordingIngress;
    HelperRecordingIngress::Admission admission = gate->admit(envelope);
    std::weak_ptr<HelperEngineProcess> weakSession = weak_from_this();
    std::weak_ptr<HelperRecordingIngress> weakGate = gate;
    switch (admission.kind) {
        case HelperRecordingIngress::Admission::Kind::prepare:
            lock.unlock();
            platform::mainQueue()->async([weakSession, weakGate, ticket = std::move(admission.prepare)] {
                auto session = weakSession.lock();
                if (!session) return;
                platform::requireMainThread();
                if (session->handlerTrace)
                    session->handlerTrace(HelperSessionHandler::routeUnverifiedPrepare, ticket->envelope);
                session->routeUnverifiedPrepare(ticket, weakGate.lock());
            });
            return;
        // A stop also uses up the ids up to its witness. If the stop is 7 and its witness 9, a
        // following request 8 or 9 is refused and 10 is the first to pass.
        case HelperRecordingIngress::Admission::Kind::stop:
            // The gate guarantees the witness lies above the stop's own id: the app's
            // next request must be newer than the witness.
            lastParentRequest = admission.stop->witnessRequestID();
            lock.unlock();
            platform::mainQueue()->async([weakSession, weakGate, ticket = std::move(admission.stop)] {
                auto session = weakSession.lock();
                if (!session) return;
                platform::requireMainThread();
                if (session->handlerTrace) session->handlerTrace(HelperSessionHandler::takeStop, ticket->envelope);
                session->takeStop(ticket, weakGate.lock());
            });
            return;
        case HelperRecordingIngress::Admission::Kind::retire:
            return refuse(lock);
    }
}

// Copies the envelope into the posted work, because the reference from the endpoint ends with the
// delivery loop. The main queue keeps the posting order, so handlers run in the order their
// requests were accepted. If the session is gone by then, the request is silently dropped.
void HelperEngineProcess::post(HelperSessionHandler which, const HelperEnvelope& envelope,
                               void (HelperEngineProcess::*handler)(const HelperEnvelope&)) {
    platform::mainQueue()->async([weak = weak_from_this(), which, envelope, handler] {
        auto session = weak.lock();
        if (!session) return;
        platform::requireMainThread();
        if (session->handlerTrace) session->handlerTrace(which, envelope);
        (session.get()->*handler)(envelope);
    });
}

// Takes conditionLock itself, so it must be called without it. State, revocation and wake-up
// happen under the lock at once, while the engine and the timer are left to the main thread.
void HelperEngineProcess::peerLost() {
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        // The gate and then the link's loss may both report one violation.
        if (state_ != HelperSessionState::poisoned) transition(HelperSessionState::poisoned);
        if (recordingIngress) recordingIngress->revoke();
        condition.notify_all();
    }
    // This closes the link, whose loss callback leads back here once. The second pass finds the
    // state already poisoned, and its own poison() meets a closed link, so the circle ends.
    endpoint->poison();
    platform::mainQueue()->async([weak = weak_from_this()] {
        auto session = weak.lock();
        if (!session) return;
        platform::requireMainThread();
        if (session->meterTimer) session->meterTimer->cancel();
        session->meterTimer.reset();
        if (session->nativeMailbox) session->nativeMailbox->retire();
        if (session->engine) session->engine->stop(true);
    });
}

std::optional<std::uint64_t> HelperEngineProcess::takeEventSequence() {
    platform::requireMainThread();
    const std::uint64_t n = nextEventSequence;
    // When the numbers run out, the process is told to exit. The empty result matters only if the
    // exit callback returns.
    if (!sequenceUsable(n)) {
        endpoint->exitProcess(kExitEventSequenceExhausted);
        return std::nullopt;
    }
    nextEventSequence = n + 1;
    return n;
}

bool HelperEngineProcess::sendEvent(HelperEnvelope event) {
    // The number is used up even if the endpoint later drops the event, for instance on a closed
    // link.
    const auto n = takeEventSequence();
    if (!n) return false;
    event.eventSequence = *n;
    endpoint->send(std::move(event));
    return true;
}

bool HelperEngineProcess::offerTelemetryEvent(HelperEnvelope event) {
    platform::requireMainThread();
    const std::uint64_t n = nextEventSequence;
    if (!sequenceUsable(n)) return false;
    // The number is only borrowed until the endpoint accepts the frame. If 12 is refused, the next
    // event carries 12 again, so skipped telemetry leaves no gap. Nothing can take it in between,
    // because numbering stays on the main thread. Events sent earlier from there are already
    // queued ahead, so numbers reach the output in rising order.
    event.eventSequence = n;
    if (!endpoint->offerTelemetry(event)) return false;
    nextEventSequence = n + 1;
    return true;
}

}  // namespace vl::helper
