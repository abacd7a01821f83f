/*
 * Feeds a stream of steps to the ledger one at a time and holds back at most one later step. A
 * sent step awaits its reply; if the reply says only that the worker queued the change, the step
 * then awaits the worker's completion. A successful completion in time sends the held step, while
 * a rejection, an expiry, a failed completion or a transport failure drops it and reports its
 * token. activeToken and awaitingWorker must already fit the new state when transition is called,
 * because its asserts compare them.
 */
#include "control/drag_coalescer.h"

#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "control/owner_check.h"
#include "platform/unicode.h"

namespace vl {

namespace {

// The largest token is refused, like the largest request id.
constexpr std::uint64_t kLargestToken = std::numeric_limits<std::uint64_t>::max();

bool isDragTime(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

// Two parameter steps for the same node and key may replace each other.
bool sameParameter(const ControlOperation& a, const ControlOperation& b) {
    // asParameter is null for a volume, so two volume steps never match and a volume is never held
    // back.
    const auto* pa = a.asParameter();
    const auto* pb = b.asParameter();
    return pa != nullptr && pb != nullptr && pa->node == pb->node && platform::canonicallyEqual(pa->key, pb->key);
}

}  // namespace

struct DragCoalescer::Impl {
    explicit Impl(std::shared_ptr<ControlLedger> l) : ledger(std::move(l)) {}

    struct DeferredStep {
        std::uint64_t token;
        ControlOperation operation;
    };
    struct AwaitedStep {
        ControlRequest request;
        std::uint64_t token;
        // End of the wait for the worker, counted from the reply; the request's own deadline
        // covers only the wait for that reply.
        double deadline;
    };

    const std::shared_ptr<ControlLedger> ledger;
    std::optional<std::uint64_t> activeToken;   // present exactly while awaiting a reply
    std::optional<DeferredStep> deferred;
    std::optional<AwaitedStep> awaitingWorker;  // present exactly while awaiting the worker
    // The highest token taken, whether its step was sent or deferred. An offer that throws leaves
    // it as it was.
    std::uint64_t lastToken = 0;
    State state = State::idle;
    control_detail::OwnerCheck owner;

    // The one place the state changes; an impossible step stops a debug build.
    void transition(State to) {
        bool allowed = to == State::idle;
        if (state == State::idle) allowed = allowed || to == State::awaitingReply;
        if (state == State::awaitingReply) allowed = allowed || to == State::awaitingWorker;
        // The direct way back to awaitingReply is workerCompleted sending the held step.
        if (state == State::awaitingWorker) allowed = allowed || to == State::awaitingReply;
        assert(allowed && "impossible drag coalescer transition");
        (void)allowed;
        state = to;
        assert(activeToken.has_value() == (state == State::awaitingReply));
        assert(awaitingWorker.has_value() == (state == State::awaitingWorker));
    }

    // Hands back the token of the step that will now never be sent, so that the caller can report
    // it.
    std::optional<std::uint64_t> dropDeferred() {
        std::optional<std::uint64_t> token;
        if (deferred) token = deferred->token;
        deferred.reset();
        return token;
    }

    // The operation of the step in flight: the ledger's pending request, or else
    // the request awaiting its worker.
    const ControlOperation* inFlight() const {
        if (const auto& pending = ledger->pending()) return &pending->operation;
        if (awaitingWorker) return &awaitingWorker->request.operation;
        return nullptr;
    }

    // The worker wait ended without a usable confirmation: the change may or may
    // not be in force, so the ledger sends nothing more.
    DeferredResolution failWorkerWait(std::uint64_t token, WorkerTerminal terminal) {
        // Callers have already reset awaitingWorker; if it were still set, the transition to idle
        // would fail its assert.
        const auto discarded = dropDeferred();
        (void)ledger->transportFailed();
        transition(State::idle);
        return DeferredResolution{token, terminal, std::nullopt, discarded};
    }

    DragTermination terminate() {
        // Gives an outcome only while the ledger still holds a request. A step awaiting its worker
        // has left the ledger, so its unknown outcome is built below from the saved operation.
        std::optional<ControlOutcome> outcome = ledger->transportFailed();
        std::optional<std::uint64_t> token = activeToken;
        std::optional<ControlOperation> awaitedOperation;
        if (awaitingWorker) {
            if (!token) token = awaitingWorker->token;
            awaitedOperation = std::move(awaitingWorker->request.operation);
        }
        activeToken.reset();
        awaitingWorker.reset();
        DragTermination termination{std::nullopt, dropDeferred()};
        transition(State::idle);
        // Without an outcome or a saved operation there is nothing to report as active, even if a
        // token was left from a request that the ledger's owner ended directly.
        if (token && (outcome || awaitedOperation)) {
            ControlOutcome final = outcome ? std::move(*outcome) : ControlOutcome::Unknown{std::move(*awaitedOperation)};
            termination.active = DragCompletion{*token, std::move(final), std::nullopt, std::nullopt, false};
        }
        return termination;
    }
};

DragCoalescer::DragCoalescer(std::shared_ptr<ControlLedger> ledger) {
    if (!ledger) throw ControlError::invalid();
    impl_ = std::make_unique<Impl>(std::move(ledger));
}

DragCoalescer::~DragCoalescer() = default;

DragOffer DragCoalescer::offer(const ControlOperation& operation, std::uint64_t token, double now) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    // Tokens must rise but may skip: after 5, another 5 is refused and 9 is taken. Token 0 is
    // always refused, since lastToken starts at 0.
    if (token <= s.lastToken || token == kLargestToken) throw ControlError::invalid();
    if (!operation.valid() || !isDragTime(now)) throw ControlError::invalid();

    const ControlOperation* current = s.inFlight();
    if (current == nullptr) {
        // begin may throw. The token is recorded only afterwards, so the same one can be offered
        // again.
        ControlRequest request = s.ledger->begin(operation, now, kRequestTimeout);
        // A step whose request the ledger no longer holds (its owner ended it
        // directly) is not in flight any more.
        if (s.state == State::awaitingReply) {
            s.activeToken.reset();
            s.transition(State::idle);
        }
        s.activeToken = token;
        s.lastToken = token;
        s.transition(State::awaitingReply);
        return DragOffer::Send{std::move(request)};
    }
    // Only a newer value for the parameter in flight can wait; any other step is refused as busy
    // and leaves the held one in place.
    if (!sameParameter(*current, operation)) throw ControlError(ControlError::Kind::busy);
    // Copied before the old step is dropped, so a copy that throws loses nothing.
    Impl::DeferredStep step{token, operation};
    const auto replaced = s.dropDeferred();
    s.deferred = std::move(step);
    s.lastToken = token;
    // With step 1 in flight, offering 2 returns no replaced token; offering 3 then returns 2,
    // which is never sent.
    return DragOffer::Deferred{replaced};
}

std::optional<DragCompletion> DragCoalescer::receive(const ControlReply& reply, std::int32_t authenticatedPID,
                                                     double now) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    if (s.state != State::awaitingReply || !s.ledger->pending()) return std::nullopt;
    // Copied first because the ledger clears its pending request on an outcome, while the worker
    // wait still needs the id and the operation.
    ControlRequest request = *s.ledger->pending();
    std::optional<ControlOutcome> outcome = s.ledger->receive(reply, authenticatedPID, now);
    if (!outcome) return std::nullopt;

    const std::uint64_t token = *s.activeToken;
    s.activeToken.reset();
    const auto* accepted = outcome->asAccepted();
    if (accepted != nullptr && accepted->disposition == ControlDisposition::workerAcceptedUnconfirmed) {
        // The ledger is idle again by now; awaitingWorker is what makes offer still treat this
        // step as in flight.
        s.awaitingWorker = Impl::AwaitedStep{std::move(request), token, now + kWorkerConfirmationWindow};
        s.transition(State::awaitingWorker);
        // The final true appears only here: the reply is in but the step is not over, and the held
        // step stays held.
        return DragCompletion{token, std::move(*outcome), std::nullopt, std::nullopt, true};
    }
    const auto discarded = s.dropDeferred();
    s.transition(State::idle);
    return DragCompletion{token, std::move(*outcome), std::nullopt, discarded, false};
}

std::optional<DragCompletion> DragCoalescer::expire(double now) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    // Covers only the wait for a reply; workerCompletionExpired covers the wait for the worker.
    if (s.state != State::awaitingReply) return std::nullopt;
    std::optional<ControlOutcome> outcome = s.ledger->expire(now);
    if (!outcome) return std::nullopt;
    const std::uint64_t token = *s.activeToken;
    s.activeToken.reset();
    const auto discarded = s.dropDeferred();
    s.transition(State::idle);
    return DragCompletion{token, std::move(*outcome), std::nullopt, discarded, false};
}

std::optional<DeferredResolution> DragCoalescer::workerCompleted(const WorkerCompletionReport& report) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    if (s.state != State::awaitingWorker) return std::nullopt;
    const ControlFence& fence = s.ledger->fence();
    if (!senderMatches(fence, report.authenticatedPID, report.fence)) return std::nullopt;
    if (report.requestID != s.awaitingWorker->request.requestID || !isDragTime(report.now)) return std::nullopt;

    const std::uint64_t token = s.awaitingWorker->token;
    const double deadline = s.awaitingWorker->deadline;
    // Token and deadline are copied out before this reset destroys them. It comes ahead of the
    // branches because each of them leaves awaitingWorker.
    s.awaitingWorker.reset();
    // A completion exactly at the deadline is late and ends as unknown, even if it reports
    // success.
    const bool beforeDeadline = report.now < deadline;
    if (!report.success || !beforeDeadline)
        return s.failWorkerWait(token, beforeDeadline ? WorkerTerminal::executionFailedPossiblePartial
                                                      : WorkerTerminal::unknown);
    if (!s.deferred) {
        s.transition(State::idle);
        return DeferredResolution{token, WorkerTerminal::acceptedQueued, std::nullopt, std::nullopt};
    }
    // Taken out before begin is tried, so a refused step does not linger as deferred.
    Impl::DeferredStep step = std::move(*s.deferred);
    s.deferred.reset();
    try {
        // The held step gets a full timeout from the time of this report, not from when it was
        // offered.
        ControlRequest next = s.ledger->begin(step.operation, report.now, kRequestTimeout);
        s.activeToken = step.token;
        s.transition(State::awaitingReply);
        return DeferredResolution{token, WorkerTerminal::acceptedQueued, std::move(next), std::nullopt};
    } catch (const ControlError&) {
        // The finished step still counts as acceptedQueued; only the held one is lost, and its
        // token is reported as discarded.
        s.transition(State::idle);
        return DeferredResolution{token, WorkerTerminal::acceptedQueued, std::nullopt, step.token};
    }
}

std::optional<DeferredResolution> DragCoalescer::workerCompletionExpired(double now) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    // The finite test comes first because NaN is not less than the deadline and would otherwise
    // end the wait.
    if (!std::isfinite(now) || s.state != State::awaitingWorker || now < s.awaitingWorker->deadline)
        return std::nullopt;
    const std::uint64_t token = s.awaitingWorker->token;
    s.awaitingWorker.reset();
    return s.failWorkerWait(token, WorkerTerminal::unknown);
}

DragTermination DragCoalescer::transportFailed() {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    return impl_->terminate();
}

// Ends the ledger just as transportFailed does, so a step in flight is reported as unknown here
// too.
DragTermination DragCoalescer::retire() {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    return impl_->terminate();
}

DragCoalescer::State DragCoalescer::state() const { return impl_->state; }

}  // namespace vl
