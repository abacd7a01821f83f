/*
 * Carries one control request at a time from begin to its outcome and tracks volume reports beside
 * it. begin stores the request with an absolute deadline; receive filters a reply by sender, id
 * and time, then match compares its content with the stored operation. A request without a usable
 * answer ends through expire or retire as unknown, which sets the flag that makes begin refuse
 * from then on. A volume state inside an accepted reply takes the same path as a separate report,
 * so the stored revision only rises.
 */
#include "control/control_ledger.h"

#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "control/owner_check.h"
#include "platform/unicode.h"

namespace vl {

namespace {

constexpr std::uint64_t kFirstRequestID = 1;
// The largest id is never issued: a ledger that reaches it is exhausted.
constexpr std::uint64_t kExhaustedID = std::numeric_limits<std::uint64_t>::max();

bool isTime(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

// The helper's volume state A answers a request for `requested` (normalized)
// made with the expected state E when it shows that value in E's epoch and either
// nothing changed (the value was already in force) or exactly one revision step
// made a real change. The step is counted in 64 bits, so a revision at the 32-bit
// maximum allows only the unchanged word.
bool volumeAnswers(const OutputVolumeState& a, const OutputVolumeState& e, double requested) {
    if (!a.isValid() || a.epoch != e.epoch) return false;
    if (a.revision() < e.revision() || a.value() != requested) return false;
    if (a.word == e.word) return true;
    // With e at revision 4 showing 0.5, a request for 0.8 is answered by revision 5 showing 0.8,
    // but not by revision 6, which is two steps on. Had e already shown 0.8, only the unchanged
    // word would do.
    return std::uint64_t{a.revision()} == std::uint64_t{e.revision()} + 1 && e.value() != requested;
}

}  // namespace

struct ControlLedger::Impl {
    explicit Impl(const ControlFence& f) : fence(f) {}

    const ControlFence fence;
    std::optional<OutputVolumeState> latestVolume;
    std::optional<ControlRequest> pending;
    bool unknownPriorOutcome = false;
    std::uint64_t nextID = kFirstRequestID;
    State state = State::idle;
    control_detail::OwnerCheck owner;

    // The one place the state changes; an impossible step stops a debug build.
    void transition(State to) {
        bool allowed = false;
        switch (state) {
        case State::idle: allowed = to == State::inFlight || to == State::retired; break;
        case State::inFlight: allowed = to == State::idle || to == State::stuck || to == State::retired; break;
        case State::stuck: allowed = to == State::retired; break;
        // Allowed so that transportFailed and retire can both run, in either order.
        case State::retired: allowed = to == State::retired; break;
        }
        assert(allowed && "impossible control ledger transition");
        (void)allowed;
        state = to;
    }

    // Clears the pending request and returns its operation.
    ControlOperation takePending() {
        // Needs a pending request: the optional is dereferenced without a test, and the callers
        // reach this only while one is in flight.
        ControlOperation operation = std::move(pending->operation);
        pending.reset();
        return operation;
    }

    // Does not look at the clock; the caller has already found the deadline reached.
    ControlOutcome expireNow() {
        ControlOperation operation = takePending();
        unknownPriorOutcome = true;
        transition(State::stuck);
        return ControlOutcome::Unknown{std::move(operation)};
    }

    std::optional<ControlOutcome> expire(double now) {
        // The deadline itself counts as expired: a request begun at 10 with a timeout of 2 expires
        // at 12, not after it. The state test also guards the access to pending.
        if (!std::isfinite(now) || state != State::inFlight || now < pending->deadline) return std::nullopt;
        return expireNow();
    }

    bool observeVolume(const OutputVolumeState& volume, std::int32_t authenticatedPID, const ControlFence& replyFence) {
        if (state == State::retired || !senderMatches(fence, authenticatedPID, replyFence)) return false;
        if (!volume.isValid() || volume.epoch != fence.driverEpoch) return false;
        // An equal revision is refused too, so a repeated report returns false and leaves the
        // stored state alone.
        if (latestVolume && latestVolume->revision() >= volume.revision()) return false;
        latestVolume = volume;
        return true;
    }

    std::optional<ControlOutcome> retire() {
        std::optional<ControlOutcome> outcome;
        // A stuck ledger has already handed out its unknown outcome, so retiring it returns
        // nothing and leaves the flag set.
        if (state == State::inFlight) {
            outcome = ControlOutcome::Unknown{takePending()};
            unknownPriorOutcome = true;
        }
        transition(State::retired);
        return outcome;
    }

    std::optional<ControlOutcome> match(const ControlReply& reply, std::int32_t authenticatedPID) {
        // Refers into pending and is dead once takePending runs, so the comparisons in each branch
        // come before that call.
        const ControlOperation& operation = pending->operation;
        if (const auto* rejected = reply.value.asRejected()) {
            if (rejected->code == 0) return std::nullopt;
            ControlOperation taken = takePending();
            transition(State::idle);
            return ControlOutcome::Rejected{std::move(taken), rejected->code};
        }
        if (const auto* queued = reply.value.asParameterQueued()) {
            const auto* parameter = operation.asParameter();
            if (parameter == nullptr || !std::isfinite(queued->value)) return std::nullopt;
            if (queued->node != parameter->node || queued->value != parameter->value ||
                !platform::canonicallyEqual(queued->key, parameter->key))
                return std::nullopt;
            ControlOperation taken = takePending();
            transition(State::idle);
            // No volume states here: the reply shows only that the change was queued, not that it
            // is in force.
            return ControlOutcome::Accepted{std::move(taken), ControlDisposition::workerAcceptedUnconfirmed,
                                            std::nullopt, std::nullopt};
        }
        // The two branches above return in every case, so the reply can only hold VolumeAccepted
        // and the pointer is not null.
        const OutputVolumeState accepted = reply.value.asVolumeAccepted()->state;
        const auto* volume = operation.asVolume();
        if (volume == nullptr) return std::nullopt;
        // volumeAnswers compares doubles with ==, so it must get the normalized value rather than
        // the raw one in the request.
        const auto requested = OutputVolumeState::normalized(volume->value);
        if (!requested || !volumeAnswers(accepted, volume->expected, *requested)) return std::nullopt;
        ControlOperation taken = takePending();
        transition(State::idle);
        (void)observeVolume(accepted, authenticatedPID, reply.fence);
        // The two states can differ. If a report with revision 6 came in before this reply with
        // revision 5, observeVolume keeps 6, and the outcome carries 5 as accepted and 6 as
        // current.
        return ControlOutcome::Accepted{std::move(taken), ControlDisposition::driverConfirmed, accepted,
                                        latestVolume};
    }
};

ControlLedger::ControlLedger(const ControlFence& fence) {
    if (!fence.valid()) throw ControlError::invalid();
    impl_ = std::make_unique<Impl>(fence);
}

ControlLedger::~ControlLedger() = default;

ControlRequest ControlLedger::begin(const ControlOperation& operation, double now, double timeout) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    if (s.state == State::retired) throw ControlError(ControlError::Kind::retired);
    if (s.unknownPriorOutcome) throw ControlError(ControlError::Kind::unknownPriorOutcome);
    if (s.pending) throw ControlError(ControlError::Kind::busy);
    const bool timeoutOK = std::isfinite(timeout) && timeout > 0 && timeout <= kMaximumTimeout;
    if (!operation.valid() || !isTime(now) || !timeoutOK || !std::isfinite(now + timeout))
        throw ControlError::invalid();
    if (const auto* volume = operation.asVolume(); volume && volume->expected.epoch != s.fence.driverEpoch)
        throw ControlError::invalid();
    // Stopping at the maximum keeps the increment below from wrapping to 0, an id that no request
    // may carry.
    if (s.nextID == kExhaustedID) throw ControlError(ControlError::Kind::exhausted);

    ControlRequest request{s.fence, s.nextID, operation, now + timeout};
    // The ledger keeps its own copy to check the reply against; the caller sends the other.
    s.pending = request;
    ++s.nextID;
    s.transition(State::inFlight);
    return request;
}

std::optional<ControlOutcome> ControlLedger::receive(const ControlReply& reply, std::int32_t authenticatedPID,
                                                     double now) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    if (s.state != State::inFlight) return std::nullopt;
    if (!senderMatches(s.fence, authenticatedPID, reply.fence)) return std::nullopt;
    // A time that is not valid must be refused here: NaN compares false with the deadline, so such
    // a reply would otherwise count as in time.
    if (reply.requestID != s.pending->requestID || !isTime(now)) return std::nullopt;
    // A reply at or past the deadline is not believed.
    if (now >= s.pending->deadline) return s.expireNow();
    return s.match(reply, authenticatedPID);
}

std::optional<ControlOutcome> ControlLedger::expire(double now) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    return impl_->expire(now);
}

bool ControlLedger::observeVolume(const OutputVolumeState& state, std::int32_t authenticatedPID,
                                  const ControlFence& replyFence) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    return impl_->observeVolume(state, authenticatedPID, replyFence);
}

std::optional<ControlOutcome> ControlLedger::transportFailed() {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    return impl_->retire();
}

std::optional<ControlOutcome> ControlLedger::retire() {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    return impl_->retire();
}

// The references returned by these getters point into the ledger and follow its later changes.
// Copy pending() before calling receive, which may clear it.
const ControlFence& ControlLedger::fence() const { return impl_->fence; }
const std::optional<OutputVolumeState>& ControlLedger::latestVolume() const { return impl_->latestVolume; }
const std::optional<ControlRequest>& ControlLedger::pending() const { return impl_->pending; }
bool ControlLedger::unknownPriorOutcome() const { return impl_->unknownPriorOutcome; }
bool ControlLedger::retired() const { return impl_->state == State::retired; }
ControlLedger::State ControlLedger::state() const { return impl_->state; }

// The value is not checked; the largest id makes the next otherwise acceptable begin throw
// exhausted.
void ControlLedger::setNextIDForTesting(std::uint64_t nextID) { impl_->nextID = nextID; }

}  // namespace vl
