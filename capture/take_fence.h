#pragma once
// The fence of one paired take: orders its operations (prepare, commit, activate,
// stop) by request id, admits one at a time, replays the outcome of the last
// finished one, refuses anything older or foreign, and once a stop is installed
// lets exactly one caller claim and record the stop's clean-up.
//
//   HelperTakeFence fence(binding);
//   Ticket t{binding, 7, Operation::prepare};
//   if (fence.begin(t) == Begin::accepted()) { ...; fence.finish(t, Outcome::applied); }
//   fence.begin(t) == Begin::duplicate(Outcome::applied)
//
// Threads: every member may be called from any thread; all state sits behind one
// mutex held for the whole of each call. barrierAndSnapshot's readSnapshot runs
// under that mutex and must not call back into the fence.
//
// HelperTakeFence::Binding is the identity of a take everywhere in the system; it
// is a plain value usable on any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/uuid.h"
#include "protocol/helper_envelope.h"

namespace vl {

class HelperTakeFence {
public:
    struct Binding {
        HelperIdentity identity;
        std::optional<std::uint64_t> driverEpoch;
        platform::Uuid takeID;

        // Identities compare the source UID byte for byte; an absent epoch equals
        // only an absent epoch.
        friend bool operator==(const Binding&, const Binding&) = default;
    };

    enum class Operation : std::uint8_t { prepare, commit, activate, stop };

    struct Ticket {
        Binding binding;
        std::uint64_t requestID = 0;
        Operation operation = Operation::prepare;
        friend bool operator==(const Ticket&, const Ticket&) = default;
    };

    enum class Outcome : std::uint8_t { applied, rejected, failed };

    // Result of begin(): duplicate carries the recorded outcome.
    struct Begin {
        enum class Kind : std::uint8_t { duplicate, accepted, busy, fenced, stale };
        Kind kind = Kind::stale;
        Outcome outcome = Outcome::applied;  // meaningful for duplicate only

        static constexpr Begin duplicate(Outcome o) { return {Kind::duplicate, o}; }
        static constexpr Begin accepted() { return {Kind::accepted, Outcome::applied}; }
        static constexpr Begin busy() { return {Kind::busy, Outcome::applied}; }
        static constexpr Begin fenced() { return {Kind::fenced, Outcome::applied}; }
        static constexpr Begin stale() { return {Kind::stale, Outcome::applied}; }
        friend constexpr bool operator==(const Begin& a, const Begin& b) {
            return a.kind == b.kind && (a.kind != Kind::duplicate || a.outcome == b.outcome);
        }
    };

    enum class Cancel : std::uint8_t { installed, alreadyInstalled, stale };

    // completed carries the recorded outcome.
    struct Barrier {
        enum class Kind : std::uint8_t { completed, pending, unknown };
        Kind kind = Kind::unknown;
        Outcome outcome = Outcome::applied;  // meaningful for completed only

        static constexpr Barrier completed(Outcome o) { return {Kind::completed, o}; }
        static constexpr Barrier pending() { return {Kind::pending, Outcome::applied}; }
        static constexpr Barrier unknown() { return {Kind::unknown, Outcome::applied}; }
        friend constexpr bool operator==(const Barrier& a, const Barrier& b) {
            return a.kind == b.kind && (a.kind != Kind::completed || a.outcome == b.outcome);
        }
    };

    enum class Snapshot : std::uint8_t { prepared, committed, active, stopped, unavailable };

    explicit HelperTakeFence(Binding binding) : binding_(std::move(binding)) {}
    HelperTakeFence(const HelperTakeFence&) = delete;
    HelperTakeFence& operator=(const HelperTakeFence&) = delete;

    // Checks, in order: foreign ticket (stale); the last finished ticket again
    // (duplicate); request id not above the highest (stale); stop installed
    // (fenced); an operation active (busy); otherwise accepted and active.
    Begin begin(const Ticket& ticket);
    bool isActive(const Ticket& ticket) const;
    // Ends the active operation when it is this ticket.
    bool finish(const Ticket& ticket, Outcome outcome);
    // Installs a stop; an operation already active stays active and can finish.
    Cancel cancel(const Ticket& stopTicket);
    // True once: a stop is installed, nothing is active and nobody claimed before.
    bool claimStopCleanup();
    bool finishStop(const Ticket& stopTicket, bool applied);
    bool hasFencedStopAcknowledgement(const Ticket& stopTicket) const;
    // The state of `ticket`; readSnapshot is called, under the lock, only for completed.
    std::pair<Barrier, std::optional<Snapshot>> barrierAndSnapshot(const Ticket& ticket,
                                                                   const std::function<Snapshot()>& readSnapshot) const;

    const Binding& binding() const { return binding_; }

private:
    bool belongsAsOperation(const Ticket& t) const;
    bool belongsAsStop(const Ticket& t) const;

    mutable std::mutex lock_;
    const Binding binding_;
    std::uint64_t highRequest_ = 0;
    std::optional<Ticket> active_;
    std::optional<std::pair<Ticket, Outcome>> lastCompleted_;
    bool tombstone_ = false;
    std::optional<Ticket> stopTicket_;
    bool stopCleanupClaimed_ = false;
    bool stopApplied_ = false;
};

}  // namespace vl
