#pragma once
// The app-side ledger of live control requests to one fenced helper session. It
// allows one request in flight, numbers the requests from 1, gives each a
// deadline, matches the helper's reply against it and turns the reply into an
// outcome. Once a request's outcome is unknown (its deadline passed, or the
// transport failed) the ledger refuses every further request for good; the owner
// recovers with a new ledger for a new fence. It also keeps the newest output
// volume state the helper reported for the fence.
//
// The ledger sends and reads nothing and never reads a clock: its owner sends the
// request that begin returns and passes in replies, volume events, the time (any
// clock in seconds that never runs backwards; the app uses host ticks divided by
// platform::kHostTicksPerSecond) and transport failures.
//
// Threads: one owner, calling from one thread at a time (checked in debug
// builds); no locks, and no call waits for anything.
//
//   auto ledger = std::make_shared<vl::ControlLedger>(fence);          // throws ControlError invalid
//   vl::ControlRequest request = ledger->begin(op, now, 2.0);          // throws ControlError
//   if (auto outcome = ledger->receive(reply, authenticatedPID, now)) { ... }
#include <cstdint>
#include <memory>
#include <optional>

#include "control/control_fence.h"
#include "control/control_messages.h"
#include "model/signal_values.h"
#include "protocol/control_error.h"

namespace vl {

struct ControlLedgerTestAccess;  // tests only: starts a ledger at a chosen id

class ControlLedger {
public:
    static constexpr double kMaximumTimeout = 5.0;

    enum class State {
        idle,      // nothing pending, not stuck, not retired
        inFlight,  // one request pending
        stuck,     // a request ended unknown; nothing is ever sent again
        retired,   // transportFailed() or retire() ran
    };

    // Throws ControlError::invalid unless fence.valid().
    explicit ControlLedger(const ControlFence& fence);
    ~ControlLedger();
    ControlLedger(const ControlLedger&) = delete;
    ControlLedger& operator=(const ControlLedger&) = delete;

    // Issues the next request and holds it as pending. Throws, checking in this
    // order: retired; unknownPriorOutcome (stuck); busy (a request pending);
    // invalid (an invalid operation, `now` not finite or negative, `timeout` not
    // in (0, 5.0], a deadline that is not finite, or a volume whose expected epoch
    // is not the fence's driver epoch); exhausted (every id has been issued). A
    // refusal changes nothing.
    ControlRequest begin(const ControlOperation& operation, double now, double timeout);

    // The outcome of the pending request when `reply` answers it: it must come
    // from the fence's peer process, carry the fence and the pending id, and
    // arrive at a finite time >= 0. At or past the deadline the outcome is
    // unknown (as expire). Absent for anything else; the request then stays
    // pending. A rejection with code 0 is ignored.
    std::optional<ControlOutcome> receive(const ControlReply& reply, std::int32_t authenticatedPID, double now);

    // Unknown, and the ledger stuck for good, when a request is pending and `now`
    // is at or past its deadline; otherwise absent.
    std::optional<ControlOutcome> expire(double now);

    // Stores a valid state of the fence's driver epoch from the fence's peer as
    // the latest volume when its revision is newer than the stored one. True when
    // it was stored. A stuck ledger still tracks the volume; a retired one does not.
    bool observeVolume(const OutputVolumeState& state, std::int32_t authenticatedPID, const ControlFence& replyFence);

    // Retires the ledger; a pending request ends unknown (and the ledger is then
    // stuck as well). Absent when nothing was pending.
    std::optional<ControlOutcome> transportFailed();
    // Exactly transportFailed().
    std::optional<ControlOutcome> retire();

    const ControlFence& fence() const;
    const std::optional<OutputVolumeState>& latestVolume() const;
    const std::optional<ControlRequest>& pending() const;
    bool unknownPriorOutcome() const;
    bool retired() const;
    State state() const;

private:
    friend struct ControlLedgerTestAccess;
    void setNextIDForTesting(std::uint64_t nextID);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vl
