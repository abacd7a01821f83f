/*
 * Sends native requests one at a time and judges what comes back. A submission is checked against
 * the state, its id is marked as spent, the call goes out through callOut, and the state is
 * checked again because the callee may have called back in. What was submitted becomes pending_,
 * which later polls observe and judge turns into an event. A stop only reserves two ids in stop_;
 * polls send the two detaches once nothing else is in flight. Apart from an attach withdrawn at
 * posting, the lease stays held until a release call names it.
 */
#include "capture/native_mailbox.h"

#include <cassert>
#include <limits>
#include <utility>

#include "platform/main_thread.h"

namespace vl::capture {

namespace {

// Refused as an id throughout, so an accepted id always leaves room for a larger one.
constexpr std::uint64_t kLargestRequest = std::numeric_limits<std::uint64_t>::max();

using ResultKind = HelperControlResult::Kind;

// Matching the id as well as the kind keeps an answer to another request from passing for this
// one.
bool is(const HelperControlResult& r, ResultKind kind, std::uint64_t request) {
    return r.kind == kind && r.request == request;
}

}  // namespace

HelperNativeMailbox::HelperNativeMailbox(std::shared_ptr<HelperNativeMailboxPort> port) : port_(std::move(port)) {}

// A call out to the port, the lease or a submit callback. Re-entrance finds
// transitioning_ set. A call out that throws is an answer nobody expects: the mailbox
// quarantines and the caller sees none (and then finds it retired).
template <typename F>
auto HelperNativeMailbox::callOut(F&& f) -> decltype(f()) {
    using R = decltype(f());
    // While this is set, a nested submit, poll, stop or release quarantines. The outer operation
    // learns of it from retired_ once the call returns, which is why callers look at the state
    // again before using the answer.
    transitioning_ = true;
    try {
        R r = f();
        transitioning_ = false;
        return r;
    } catch (...) {
        transitioning_ = false;
        quarantine();
        // An empty optional or false. Callers wrap their results in std::optional so that this
        // value cannot be mistaken for a real answer.
        return R{};
    }
}

// The recording's one transition function: none -> attaching -> attached ->
// workerDetached -> none, and back to none from anywhere once the worker stopped.
void HelperNativeMailbox::moveRecording(RecordingState to) {
    const RecordingState from = recording_;
    const bool allowed = (from == RecordingState::none && to == RecordingState::attaching) ||
                         (from == RecordingState::attaching && to == RecordingState::attached) ||
                         (from == RecordingState::attached && to == RecordingState::workerDetached) ||
                         to == RecordingState::none;
    // Checked only where assert is enabled; with NDEBUG the assignment below happens regardless,
    // so callers must establish the source state themselves.
    assert(allowed && "impossible recording transition");
    (void)allowed;
    recording_ = to;
}

// Leaves lease_, leaseBinding_ and recording_ alone, because the worker may still hold the writer.
// Clearing the other two makes hasPendingWork() false. Calling it again changes nothing.
void HelperNativeMailbox::quarantine() {
    retired_ = true;
    pending_.reset();
    stop_.reset();
}

HelperNativeMailbox::Submission HelperNativeMailbox::quarantined() {
    quarantine();
    return Submission::quarantined();
}

HelperNativeMailbox::Event HelperNativeMailbox::quarantinedEvent() {
    quarantine();
    return Event::quarantined();
}

HelperNativeMailbox::Submission HelperNativeMailbox::submitOrdinary(std::uint64_t request, OrdinaryKind kind,
                                                                    const Submit& submit) {
    platform::requireMainThread();
    if (retired_) return Submission::quarantined();
    // A call from inside a call out quarantines whatever else holds.
    if (transitioning_) return quarantined();
    // Busy is decided before the id is looked at and spends nothing, so the caller may retry later
    // with the same id.
    if (pending_ || stop_) return Submission::busy();
    if (lease_) {
        // Once the worker has detached, even these two kinds stay busy until the lease is
        // released.
        const bool passes = recording_ == RecordingState::attached &&
                            (kind == OrdinaryKind::parameter || kind == OrdinaryKind::noiseReference);
        if (!passes) return Submission::busy();
    }
    // With 7 as the last id, 8 or 20 passes, while 7 or 3 quarantines.
    if (request == kLargestRequest || request <= lastNativeRequest_) return quarantined();

    // Spent before the call, so a rejected id cannot be used again: after 8 is rejected, the next
    // must be at least 9.
    lastNativeRequest_ = request;
    const std::optional<HelperControlResult> r =
        callOut([&]() -> std::optional<HelperControlResult> { return submit(request); });
    if (retired_ || !r) return quarantined();
    if (pending_ || stop_) return quarantined();  // changed during the call
    // A rejection needs a nonzero code; with code 0 it falls through to the quarantine below.
    if (is(*r, ResultKind::rejected, request) && r->code != 0) return Submission::rejected(r->code);
    if (is(*r, ResultKind::submitted, request)) {
        pending_ = Pending{Pending::Kind::ordinary, request, kind, false};
        return Submission::submitted();
    }
    return quarantined();
}

HelperNativeMailbox::Submission HelperNativeMailbox::continueSelection(std::uint64_t request, const Submit& submit) {
    platform::requireMainThread();
    const Pending awaiting{Pending::Kind::ordinary, request, OrdinaryKind::selection, true};
    // Comparing the whole value covers several refusals at once: nothing pending, another id,
    // another kind, or a selection that has not asked to continue. There is no busy answer here.
    if (retired_ || transitioning_ || stop_ || pending_ != awaiting) return quarantined();

    const std::optional<HelperControlResult> r =
        callOut([&]() -> std::optional<HelperControlResult> { return submit(request); });
    if (retired_ || !r || pending_ != awaiting || stop_) return quarantined();
    if (is(*r, ResultKind::submitted, request)) {
        // The same pending entry goes back to being observed, so the next polls can report its
        // acceptance.
        pending_->awaitingContinuation = false;
        return Submission::submitted();
    }
    return quarantined();
}

HelperNativeMailbox::Submission HelperNativeMailbox::submitRecordingAttach(std::uint64_t request,
                                                                           const HelperTakeFence::Binding& binding,
                                                                           const Lease& lease) {
    platform::requireMainThread();
    if (retired_) return Submission::quarantined();
    if (transitioning_) return quarantined();
    if (pending_ || stop_) return Submission::busy();
    // Unlike a busy channel, a second recording, an empty lease or a stale id is treated as a
    // broken caller and quarantines.
    if (recording_ != RecordingState::none || lease_ || !lease || request == kLargestRequest ||
        request <= lastNativeRequest_) {
        return quarantined();
    }

    lastNativeRequest_ = request;
    // Held before the first question to the owner, so a failure from here on keeps the lease even
    // if nothing was posted.
    lease_ = lease;
    HelperMailboxRecordingLease* const held = lease.get();
    // After each question: not retired, this very lease held, nothing started meanwhile.
    auto intact = [&] { return !retired_ && sameLease(held) && !pending_ && !stop_; };

    const std::optional<HelperTakeFence::Binding> presented =
        callOut([&]() -> std::optional<HelperTakeFence::Binding> { return held->binding(); });
    // The owner and the caller must name the same take before the binding is stored;
    // requestRecordingStop later compares against the stored one.
    if (!intact() || !presented || *presented != binding) return quarantined();
    leaseBinding_ = binding;

    const bool willSubmit = callOut([&] { return held->willSubmitAttachment(); });
    if (!intact() || !willSubmit) return quarantined();

    // The optional keeps a call that threw distinct from whatever pointer the owner returned.
    const std::optional<VLPairWriter*> transport =
        callOut([&]() -> std::optional<VLPairWriter*> { return held->transport(); });
    if (!intact() || !transport) return quarantined();

    const std::optional<HelperControlResult> r =
        callOut([&]() -> std::optional<HelperControlResult> { return port_->submitRecording(request, *transport); });
    if (retired_) return Submission::quarantined();
    if (!r || !intact()) return quarantined();

    if (is(*r, ResultKind::submitted, request)) {
        // The state leaves none only after the port has taken the request, so a rejected attach
        // has no transition to undo.
        moveRecording(RecordingState::attaching);
        pending_ = Pending{Pending::Kind::attach, request, OrdinaryKind::parameter, false};
        return Submission::submitted();
    }
    if (is(*r, ResultKind::rejected, request) && r->code != 0) {
        // A rejection alone does not free the lease: the owner must also confirm that the worker's
        // claim is withdrawn. If it does, a new attach may follow with a higher id; otherwise the
        // mailbox quarantines with the lease held.
        const bool withdrawn = callOut([&] { return held->rejectedBeforeClaim(); });
        if (withdrawn && intact() && leaseBinding_ == binding) {
            lease_.reset();
            leaseBinding_.reset();
            return Submission::rejected(r->code);
        }
    }
    return quarantined();
}

HelperNativeMailbox::StopResult HelperNativeMailbox::requestRecordingStop(const HelperTakeFence::Binding& binding,
                                                                          std::uint64_t first, std::uint64_t second) {
    platform::requireMainThread();
    if (retired_) return StopResult::quarantined;
    // continueSelection refuses once a stop is set, so a selection left waiting could never finish
    // and the detach would never start.
    const bool selectionAwaits = pending_ && pending_->kind == Pending::Kind::ordinary && pending_->awaitingContinuation;
    // With 12 as the last id, the pair 13 and 14 is admissible, while 12 and 13 or 13 and 13
    // quarantines. A stop may arrive while the attach is still in flight.
    const bool admissible = !transitioning_ && !stop_ && lease_ && leaseBinding_ == binding &&
                            lastNativeRequest_ < first && first < second && second < kLargestRequest &&
                            (recording_ == RecordingState::attaching || recording_ == RecordingState::attached) &&
                            !selectionAwaits;
    if (!admissible) {
        quarantine();
        return StopResult::quarantined;
    }
    // From here new ordinary submissions are busy, but a request already in flight runs to its end
    // first. The last id does not move until poll sends the first detach.
    stop_ = Stop{first, second};
    return StopResult::deferred;
}

HelperNativeMailbox::Event HelperNativeMailbox::poll() {
    platform::requireMainThread();
    if (retired_ || transitioning_) return quarantinedEvent();
    if (!pending_) return pollIdle();

    // A copy, because judge resets or replaces pending_ and still needs the request, and because
    // the call out must be shown to have left it unchanged.
    const Pending p = *pending_;
    // The outer optional is empty when the call threw, the inner one when there is nothing to
    // report yet.
    const std::optional<std::optional<HelperControlResult>> answer =
        callOut([&]() -> std::optional<std::optional<HelperControlResult>> { return port_->observe(); });
    if (retired_ || !answer || pending_ != p) return quarantinedEvent();
    if (!*answer) return Event::waiting();
    const HelperControlResult& a = **answer;
    if (a.request != p.request) return quarantinedEvent();
    return judge(p, a);
}

HelperNativeMailbox::Event HelperNativeMailbox::pollIdle() {
    if (!stop_) return Event::idle();
    const Stop s = *stop_;
    // Other requests may have spent ids since the stop was reserved, so the order is checked again
    // before sending.
    if (recording_ != RecordingState::attached || s.first == kLargestRequest || lastNativeRequest_ >= s.first) {
        return quarantinedEvent();
    }
    lastNativeRequest_ = s.first;
    HelperMailboxRecordingLease* const held = lease_.get();
    const std::optional<HelperControlResult> r =
        callOut([&]() -> std::optional<HelperControlResult> { return port_->submitRecording(s.first, nullptr); });
    if (retired_ || !r || pending_ || stop_ != s || !sameLease(held)) return quarantinedEvent();
    if (!is(*r, ResultKind::submitted, s.first)) return quarantinedEvent();
    pending_ = Pending{Pending::Kind::detachFirst, s.first, OrdinaryKind::parameter, false};
    return Event::firstDetachSubmitted(s.first);
}

HelperNativeMailbox::Event HelperNativeMailbox::judge(const Pending& p, const HelperControlResult& a) {
    const std::uint64_t request = p.request;
    HelperMailboxRecordingLease* const held = lease_.get();
    switch (p.kind) {
        case Pending::Kind::ordinary:
            if (p.awaitingContinuation) return quarantinedEvent();
            // Still under way: pending_ stays and a later poll asks again.
            if (a.kind == ResultKind::submitted) return Event::waiting();
            if (a.kind == ResultKind::continuationRequired && p.ordinaryKind == OrdinaryKind::selection && !stop_) {
                pending_->awaitingContinuation = true;
                return Event::ordinaryContinuation(request);
            }
            if (a.kind == ResultKind::accepted) {
                pending_.reset();
                return Event::ordinaryAccepted(request);
            }
            if (a.kind == ResultKind::failed && a.code != 0) {
                // The caller gets the code once, in this event; later polls return only
                // quarantined.
                quarantine();
                return Event::ordinaryFailed(request, a.code);
            }
            return quarantinedEvent();

        case Pending::Kind::attach: {
            if (a.kind != ResultKind::accepted || held == nullptr) return quarantinedEvent();
            // The owner confirms before the state changes, so a refusal leaves the recording in
            // attaching with the lease held.
            const bool observed = callOut([&] { return held->observedAttachment(); });
            if (!observed || retired_ || !sameLease(held) || pending_ != p) return quarantinedEvent();
            pending_.reset();
            moveRecording(RecordingState::attached);
            // A stop requested during the attach is still waiting, so the next poll finds nothing
            // pending and sends the first detach.
            return stop_ ? Event::recordingAttachFenced(request) : Event::recordingAttached(request);
        }

        case Pending::Kind::detachFirst: {
            if (a.kind != ResultKind::accepted || !stop_ || stop_->first != request || stop_->second == kLargestRequest ||
                lastNativeRequest_ >= stop_->second) {
                return quarantinedEvent();
            }
            const Stop s = *stop_;
            // The second detach goes out in the same poll that sees the first accepted. For a stop
            // of 13 and 14, successive polls can give firstDetachSubmitted(13),
            // firstDetachCompleted(13) and workerDetached(14), with waiting in between.
            lastNativeRequest_ = s.second;
            const std::optional<HelperControlResult> r = callOut(
                [&]() -> std::optional<HelperControlResult> { return port_->submitRecording(s.second, nullptr); });
            if (retired_ || !r || pending_ != p || stop_ != s || !sameLease(held)) return quarantinedEvent();
            if (!is(*r, ResultKind::submitted, s.second)) return quarantinedEvent();
            pending_ = Pending{Pending::Kind::detachSecond, s.second, OrdinaryKind::parameter, false};
            return Event::firstDetachCompleted(request);
        }

        case Pending::Kind::detachSecond: {
            if (a.kind != ResultKind::accepted || !stop_ || stop_->second != request || held == nullptr) {
                return quarantinedEvent();
            }
            const Stop s = *stop_;
            const bool observed = callOut([&] { return held->observedTwoDetachments(); });
            if (!observed || retired_ || !sameLease(held) || pending_ != p || stop_ != s) return quarantinedEvent();
            pending_.reset();
            stop_.reset();
            // The lease is still held here; releaseCompletedRecording needs exactly this state,
            // with nothing pending.
            moveRecording(RecordingState::workerDetached);
            return Event::workerDetached(request);
        }
    }
    return quarantinedEvent();
}

bool HelperNativeMailbox::releaseCompletedRecording(const Lease& lease) {
    platform::requireMainThread();
    if (transitioning_) {
        quarantine();
        return false;
    }
    // A wrong lease or a call too early is merely refused, without a quarantine, so the caller can
    // try again.
    if (!lease || lease != lease_ || pending_ || stop_ || recording_ != RecordingState::workerDetached) return false;
    lease_.reset();
    leaseBinding_.reset();
    moveRecording(RecordingState::none);
    return true;
}

void HelperNativeMailbox::releaseAfterWorkerStop(const Lease& lease) {
    platform::requireMainThread();
    // From inside a call out the worker cannot have stopped: refuse and keep the lease.
    if (transitioning_) {
        quarantine();
        return;
    }
    if (!lease || lease != lease_) return;
    lease_.reset();
    leaseBinding_.reset();
    // Requests in flight are dropped without an answer. retired_ and the last id stay, so a
    // quarantined mailbox remains so and ids keep rising.
    pending_.reset();
    stop_.reset();
    moveRecording(RecordingState::none);
}

void HelperNativeMailbox::retire() {
    platform::requireMainThread();
    // Not refused during a call out: the interrupted operation finds retired_ set and ends
    // quarantined.
    quarantine();
}

}  // namespace vl::capture
