#pragma once
// Reduces the stream of edits of a drag (a parameter slider, the output volume)
// to at most one step in flight and one deferred step. A newer step for the same
// filter parameter replaces the deferred one, so only the freshest value waits. A
// parameter step stays in flight while its request awaits the helper's reply and
// then while the worker's confirmation is awaited; only a confirmed step releases
// the deferred one. Volume steps are never deferred. Each step carries a token
// chosen by the caller, rising strictly, so the caller can tell which steps were
// sent, completed or discarded.
//
// Every request is issued by the wrapped ControlLedger with a 2.0 s time-out; a
// queued parameter change must be confirmed by the worker within 2.0 s of its
// reply, or the ledger is retired. The coalescer sends nothing and reads no clock:
// the owner sends each request it hands out and passes in replies, worker
// reports, the time (the ledger's clock) and transport failures.
//
// Threads: one owner, calling from one thread at a time (checked in debug
// builds); the coalescer calls its ledger only from within its own calls. No
// locks, and no call waits for anything.
//
//   vl::DragCoalescer drag(ledger);
//   vl::DragOffer o = drag.offer(op, token, now);       // send o.asSend()->request, or it was deferred
//   if (auto done = drag.receive(reply, pid, now)) { ... }
//   if (auto released = drag.workerCompleted({fence, pid, requestID, success, now}); released && released->next) send(*released->next);
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "control/control_ledger.h"
#include "control/control_messages.h"

namespace vl {

// The result of offering a step.
class DragOffer {
public:
    // The step became the request in flight; the owner sends it now.
    struct Send {
        ControlRequest request;
        friend bool operator==(const Send&, const Send&) = default;
    };
    // The step is held as the deferred step, displacing the one named (if any).
    struct Deferred {
        std::optional<std::uint64_t> replacedToken;
        friend bool operator==(const Deferred&, const Deferred&) = default;
    };

    DragOffer(Send v) : payload_(std::move(v)) {}
    DragOffer(Deferred v) : payload_(v) {}

    const Send* asSend() const { return std::get_if<Send>(&payload_); }
    const Deferred* asDeferred() const { return std::get_if<Deferred>(&payload_); }

    friend bool operator==(const DragOffer&, const DragOffer&) = default;

private:
    std::variant<Send, Deferred> payload_;
};

// The end of the request in flight.
struct DragCompletion {
    std::uint64_t token = 0;                    // the step whose request ended
    ControlOutcome outcome;                     // the ledger's outcome for it
    std::optional<ControlRequest> next;         // always absent here
    std::optional<std::uint64_t> discardedToken;  // a deferred step dropped with it
    bool waitingForWorker = false;              // queued; the worker's confirmation is awaited

    friend bool operator==(const DragCompletion&, const DragCompletion&) = default;
};

// How a queued parameter change ended.
enum class WorkerTerminal {
    acceptedQueued,                  // the worker confirmed it in time
    executionFailedPossiblePartial,  // the worker reported failure in time; maybe partly applied
    unknown,                         // no usable confirmation within the window
};

// The end of a worker-confirmation wait.
struct DeferredResolution {
    std::uint64_t token = 0;  // the step that awaited the worker
    WorkerTerminal terminal = WorkerTerminal::unknown;
    std::optional<ControlRequest> next;           // the deferred step released; the owner sends it
    std::optional<std::uint64_t> discardedToken;  // the deferred step dropped instead

    friend bool operator==(const DeferredResolution&, const DeferredResolution&) = default;
};

// What is left when the coalescer ends.
struct DragTermination {
    std::optional<DragCompletion> active;         // the step in flight, with its final outcome
    std::optional<std::uint64_t> discardedToken;  // the deferred step dropped

    friend bool operator==(const DragTermination&, const DragTermination&) = default;
};

// The helper's report of the worker's final result for a queued parameter change.
struct WorkerCompletionReport {
    ControlFence fence;                // the message's fence
    std::int32_t authenticatedPID = 0;  // the sender as the transport authenticated it
    std::uint64_t requestID = 0;
    bool success = false;  // the worker executed the change
    double now = 0;
};

class DragCoalescer {
public:
    static constexpr double kRequestTimeout = 2.0;
    static constexpr double kWorkerConfirmationWindow = 2.0;

    enum class State {
        idle,            // nothing in flight
        awaitingReply,   // a step's request is pending in the ledger
        awaitingWorker,  // a queued step awaits the worker's confirmation
    };

    // The ledger is shared with the owner, who also reports volume events to it.
    // Throws ControlError::invalid for a null ledger.
    explicit DragCoalescer(std::shared_ptr<ControlLedger> ledger);
    ~DragCoalescer();
    DragCoalescer(const DragCoalescer&) = delete;
    DragCoalescer& operator=(const DragCoalescer&) = delete;

    // Sends the step when nothing is in flight, defers it when the step in flight
    // and this one set the same parameter (node and key) of a filter. Throws
    // invalid for a token not above every earlier accepted one (or the largest
    // value), an invalid operation or a bad time; busy for a step that can be
    // neither sent nor deferred; the ledger's refusals unchanged. A refused offer
    // changes nothing and does not use up its token.
    DragOffer offer(const ControlOperation& operation, std::uint64_t token, double now);

    // The completion of the step awaiting its reply, when the ledger accepts the
    // reply (see ControlLedger::receive). A queued parameter change then awaits
    // the worker until now + 2.0 s and keeps the deferred step; every other
    // outcome drops it. Absent: the reply did not concern the current step.
    std::optional<DragCompletion> receive(const ControlReply& reply, std::int32_t authenticatedPID, double now);

    // The unknown completion of the step awaiting its reply once its deadline has
    // come (the ledger is then stuck); the deferred step is dropped.
    std::optional<DragCompletion> expire(double now);

    // Ends the worker wait when the report names the awaited request, comes from
    // the fence's peer with the fence and at a finite time >= 0. A success before
    // the deadline releases the deferred step as `next` (or discards it when the
    // ledger refuses it); a failure or a late report retires the ledger.
    std::optional<DeferredResolution> workerCompleted(const WorkerCompletionReport& report);

    // Unknown, and the ledger retired, once the worker wait's deadline has come.
    std::optional<DeferredResolution> workerCompletionExpired(double now);

    // Retires the ledger and reports the step in flight (unknown) and the dropped
    // deferred step.
    DragTermination transportFailed();
    // Exactly transportFailed().
    DragTermination retire();

    State state() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vl
