#pragma once
// The session's single channel to the engine's ticketed control: at most one native
// request in flight, request ids strictly rising, and while a paired-take writer is
// attached to the worker only the edits that cannot disturb the recording pass. It
// also runs a recording's attach and its two-step detach, and tells the writer's
// owner (the lease) when the worker may own, owns and no longer owns the writer.
//
//   HelperNativeMailbox box(std::make_shared<CaptureEngineMailboxPort>(engine));
//   box.submitOrdinary(7, OrdinaryKind::parameter, [&](std::uint64_t r) { return e.helperSubmitParameter(r, ...); });
//   every 10 ms: HelperNativeMailbox::Event ev = box.poll();
//
// It fails closed: any answer its state does not expect, any re-entrance from a call
// out and any id that does not rise quarantines it for good. A quarantine keeps the
// lease; only releaseAfterWorkerStop lets it go.
//
// Threads: main thread only. Every operation stops the process elsewhere; the
// read-only views do not check. No lock: `transitioning_` guards every call out.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/helper_control_types.h"
#include "capture/mailbox_recording_lease.h"
#include "capture/take_fence.h"

struct VLPairWriter;

namespace vl::capture {

// The engine side of the mailbox.
class HelperNativeMailboxPort {
public:
    virtual ~HelperNativeMailboxPort() = default;
    // Attaches the writer to the worker, or detaches with none.
    virtual HelperControlResult submitRecording(std::uint64_t request, VLPairWriter* transport) = 0;
    // The outcome of the control in flight; none while there is nothing to report.
    virtual std::optional<HelperControlResult> observe() = 0;
};

class HelperNativeMailbox {
public:
    enum class OrdinaryKind : std::uint8_t { parameter, selection, learning, noiseReference, noiseProfile };

    struct Submission {
        enum class Kind : std::uint8_t { rejected, submitted, busy, quarantined };
        Kind kind = Kind::quarantined;
        std::int32_t code = 0;  // rejected only

        static Submission rejected(std::int32_t c) { return {Kind::rejected, c}; }
        static Submission submitted() { return {Kind::submitted, 0}; }
        static Submission busy() { return {Kind::busy, 0}; }
        static Submission quarantined() { return {Kind::quarantined, 0}; }
        bool operator==(const Submission&) const = default;
    };

    enum class StopResult : std::uint8_t { deferred, busy, quarantined };

    // The result of one poll; payloads are request ids (and a failure code).
    struct Event {
        enum class Kind : std::uint8_t {
            ordinaryAccepted,
            ordinaryContinuation,
            ordinaryFailed,
            recordingAttached,
            recordingAttachFenced,
            firstDetachSubmitted,
            firstDetachCompleted,
            secondDetachSubmitted,  // part of the vocabulary; no poll produces it
            workerDetached,
            idle,
            waiting,
            quarantined,
        };
        Kind kind = Kind::idle;
        std::uint64_t request = 0;
        std::int32_t code = 0;

        static Event ordinaryAccepted(std::uint64_t r) { return {Kind::ordinaryAccepted, r, 0}; }
        static Event ordinaryContinuation(std::uint64_t r) { return {Kind::ordinaryContinuation, r, 0}; }
        static Event ordinaryFailed(std::uint64_t r, std::int32_t c) { return {Kind::ordinaryFailed, r, c}; }
        static Event recordingAttached(std::uint64_t r) { return {Kind::recordingAttached, r, 0}; }
        static Event recordingAttachFenced(std::uint64_t r) { return {Kind::recordingAttachFenced, r, 0}; }
        static Event firstDetachSubmitted(std::uint64_t r) { return {Kind::firstDetachSubmitted, r, 0}; }
        static Event firstDetachCompleted(std::uint64_t r) { return {Kind::firstDetachCompleted, r, 0}; }
        static Event secondDetachSubmitted(std::uint64_t r) { return {Kind::secondDetachSubmitted, r, 0}; }
        static Event workerDetached(std::uint64_t r) { return {Kind::workerDetached, r, 0}; }
        static Event idle() { return {Kind::idle, 0, 0}; }
        static Event waiting() { return {Kind::waiting, 0, 0}; }
        static Event quarantined() { return {Kind::quarantined, 0, 0}; }
        bool operator==(const Event&) const = default;
    };

    using Submit = std::function<HelperControlResult(std::uint64_t request)>;
    using Lease = std::shared_ptr<HelperMailboxRecordingLease>;

    explicit HelperNativeMailbox(std::shared_ptr<HelperNativeMailboxPort> port);
    HelperNativeMailbox(const HelperNativeMailbox&) = delete;
    HelperNativeMailbox& operator=(const HelperNativeMailbox&) = delete;

    Submission submitOrdinary(std::uint64_t request, OrdinaryKind kind, const Submit& submit);
    // Reuses the awaiting selection's id; lastNativeRequest is unchanged.
    Submission continueSelection(std::uint64_t request, const Submit& submit);
    Submission submitRecordingAttach(std::uint64_t request, const HelperTakeFence::Binding& binding,
                                     const Lease& lease);
    // Reserves the two detach ids; the detach itself starts from poll().
    StopResult requestRecordingStop(const HelperTakeFence::Binding& binding, std::uint64_t first,
                                    std::uint64_t second);
    // Exactly one event per call.
    Event poll();
    // After workerDetached: drops the lease and allows a new recording.
    bool releaseCompletedRecording(const Lease& lease);
    // After the worker has stopped: drops the held lease whatever the state.
    void releaseAfterWorkerStop(const Lease& lease);
    void retire();

    // Read-only views (any state, no thread check).
    bool allRecordingReferencesReleased() const { return lease_ == nullptr; }
    bool isQuarantined() const { return retired_; }
    bool recordingHeld() const { return lease_ != nullptr; }
    bool hasPendingWork() const { return pending_.has_value() || stop_.has_value(); }
    std::uint64_t lastNativeRequest() const { return lastNativeRequest_; }

private:
    struct Pending {
        enum class Kind : std::uint8_t { ordinary, attach, detachFirst, detachSecond };
        Kind kind = Kind::ordinary;
        std::uint64_t request = 0;
        OrdinaryKind ordinaryKind = OrdinaryKind::parameter;  // ordinary only
        bool awaitingContinuation = false;                    // ordinary selection only
        bool operator==(const Pending&) const = default;
    };
    struct Stop {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        bool operator==(const Stop&) const = default;
    };
    enum class RecordingState : std::uint8_t { none, attaching, attached, workerDetached };

    // Sets transitioning_ around one call out; cleared again however the call ends.
    template <typename F>
    auto callOut(F&& f) -> decltype(f());
    void moveRecording(RecordingState to);
    void quarantine();
    Submission quarantined();
    Event quarantinedEvent();
    bool sameLease(const HelperMailboxRecordingLease* held) const { return lease_.get() == held; }
    Event judge(const Pending& p, const HelperControlResult& answer);
    Event pollIdle();

    std::shared_ptr<HelperNativeMailboxPort> port_;
    std::optional<Pending> pending_;
    std::optional<Stop> stop_;
    Lease lease_;
    std::optional<HelperTakeFence::Binding> leaseBinding_;
    RecordingState recording_ = RecordingState::none;
    std::uint64_t lastNativeRequest_ = 0;
    bool retired_ = false;
    bool transitioning_ = false;
};

}  // namespace vl::capture
