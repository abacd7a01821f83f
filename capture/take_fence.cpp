/*
 * Admits the operations of a take one at a time and lets a stop cut them off. A ticket goes from
 * begin to finish, and its outcome is kept to answer a repeat of that ticket. Operations and stops
 * share one rising request number, so taking either makes lower new numbers stale. After cancel
 * the order is: finish of an operation still active, claimStopCleanup, then finishStop.
 */
#include "capture/take_fence.h"

namespace vl {

bool HelperTakeFence::belongsAsOperation(const Ticket& t) const {
    return t.binding == binding_ && t.requestID != 0 && t.operation != Operation::stop;
}

bool HelperTakeFence::belongsAsStop(const Ticket& t) const {
    return t.binding == binding_ && t.requestID != 0 && t.operation == Operation::stop;
}

HelperTakeFence::Begin HelperTakeFence::begin(const Ticket& ticket) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!belongsAsOperation(ticket)) return Begin::stale();
    // Tested before the number check: a finished ticket's id is never above highRequest_, so a
    // repeat would otherwise come back stale. After 7 finishes and stop 8 is installed, 7 is still
    // a duplicate.
    if (lastCompleted_ && lastCompleted_->first == ticket) return Begin::duplicate(lastCompleted_->second);
    if (ticket.requestID <= highRequest_) return Begin::stale();
    if (tombstone_) return Begin::fenced();
    if (active_) return Begin::busy();
    highRequest_ = ticket.requestID;
    active_ = ticket;
    return Begin::accepted();
}

bool HelperTakeFence::isActive(const Ticket& ticket) const {
    std::lock_guard<std::mutex> guard(lock_);
    return active_ && *active_ == ticket;
}

bool HelperTakeFence::finish(const Ticket& ticket, Outcome outcome) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_ || !(*active_ == ticket)) return false;
    // The move leaves active_ engaged; without the reset every later new ticket would be busy.
    lastCompleted_.emplace(std::move(*active_), outcome);
    active_.reset();
    return true;
}

HelperTakeFence::Cancel HelperTakeFence::cancel(const Ticket& stopTicket) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!belongsAsStop(stopTicket)) return Cancel::stale;
    if (stopTicket_ && *stopTicket_ == stopTicket) return Cancel::alreadyInstalled;
    // A second, different stop is stale even with a higher id.
    if (stopTicket.requestID <= highRequest_ || stopTicket_) return Cancel::stale;
    highRequest_ = stopTicket.requestID;
    stopTicket_ = stopTicket;
    tombstone_ = true;
    return Cancel::installed;
}

bool HelperTakeFence::claimStopCleanup() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!tombstone_ || active_ || stopCleanupClaimed_) return false;
    stopCleanupClaimed_ = true;
    return true;
}

bool HelperTakeFence::finishStop(const Ticket& stopTicket, bool applied) {
    std::lock_guard<std::mutex> guard(lock_);
    // With applied false nothing changes and the claim stays, so the call can be repeated with
    // true.
    if (!stopTicket_ || !(*stopTicket_ == stopTicket) || !tombstone_ || active_ || !stopCleanupClaimed_ || !applied ||
        stopApplied_) {
        return false;
    }
    stopApplied_ = true;
    return true;
}

bool HelperTakeFence::hasFencedStopAcknowledgement(const Ticket& stopTicket) const {
    std::lock_guard<std::mutex> guard(lock_);
    return stopTicket_ && *stopTicket_ == stopTicket && stopApplied_;
}

std::pair<HelperTakeFence::Barrier, std::optional<HelperTakeFence::Snapshot>> HelperTakeFence::barrierAndSnapshot(
    const Ticket& ticket, const std::function<Snapshot()>& readSnapshot) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!belongsAsOperation(ticket)) return {Barrier::unknown(), std::nullopt};
    if (active_) return {Barrier::pending(), std::nullopt};
    // Between claim and finishStop even a completed ticket is pending, so no snapshot is read
    // during the clean-up.
    if (stopCleanupClaimed_ && !stopApplied_) return {Barrier::pending(), std::nullopt};
    if (lastCompleted_ && lastCompleted_->first == ticket) {
        std::optional<Snapshot> snap;
        if (readSnapshot) snap = readSnapshot();
        return {Barrier::completed(lastCompleted_->second), snap};
    }
    return {Barrier::unknown(), std::nullopt};
}

}  // namespace vl
