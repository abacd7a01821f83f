#pragma once
// The helper's session object: one per process, alive until the process ends. Every
// envelope passes its gate, receive(), which admits it only when it is well formed,
// newer than every earlier one, of this session's identity and allowed in the
// session's state; the admitted ones are posted to their handlers on the main queue.
// Anything refused poisons the session (peerLost): no reply, the link closes and the
// process ends with 77 two seconds later.
//
// Internal to the helper executable; tests include it to drive the gate directly.
//
// Threads:
// - receive() runs on the endpoint's queue (asserted in debug builds).
// - peerLost() from any thread; callers must not hold `conditionLock`.
// - The handlers, the event builders (sendEvent, offerTelemetryEvent) and every
//   member not marked "lock" belong to the main thread; the handlers stop the
//   process when run elsewhere.
// - Members marked "lock" are shared with the gate: read and written only under
//   `conditionLock`. The main thread never holds it across offerTelemetry() (the
//   gate takes it on the endpoint's queue, which offerTelemetry waits for).
// - Lock order: conditionLock, then the recording gate's own lock; never the reverse.
// - The take relay's completions come back from the take's queue as main-queue
//   blocks that hold the session weakly.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_engine.h"
#include "capture/native_mailbox.h"
#include "helper/helper_endpoint.h"
#include "helper/session_admission_types.h"
#include "platform/dispatch.h"
#include "protocol/helper_live_control.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/helper_envelope.h"
#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_telemetry.h"
#include "recording/paired_take.h"
#include "recording/recording_ingress.h"

namespace vl::helper {

inline constexpr std::int32_t kExitFinalAcknowledged = 0;
inline constexpr std::int32_t kExitEventSequenceExhausted = 78;
// Device-catalog rereads a start may spend while the catalog is incomplete.
inline constexpr int kSourceRereadBudget = 8;
inline constexpr double kGrantWaitSeconds = 2.0;

// The session's life as the gate sees it. Poisoned is terminal and reachable from
// every other state.
enum class HelperSessionState {
    unbound,                  // no identity yet: only start or a bare stop may fix it
    started,                  // start admitted
    cancelled,                // cancel or stop admitted; teardown and final follow
    awaitingAcknowledgement,  // final sent: finalAck ends the process with 0
    poisoned,
};

// What the gate posts to the main queue.
enum class HelperSessionHandler {
    begin,
    stop,
    submitSharedControl,
    submitSnapshotControl,
    continueSharedSelection,
    updateMonitoringDemand,
    routeUnverifiedPrepare,
    takeStop,
};

class HelperEngineProcess final : public std::enable_shared_from_this<HelperEngineProcess> {
public:
    // Creates the session in its initial state and installs the endpoint's onMessage
    // and onLoss, each holding the session weakly.
    static std::shared_ptr<HelperEngineProcess> create(std::shared_ptr<HelperEndpoint> endpoint);
    HelperEngineProcess(const HelperEngineProcess&) = delete;
    HelperEngineProcess& operator=(const HelperEngineProcess&) = delete;

    // The gate (endpoint queue).
    void receive(const HelperEnvelope& envelope);
    // Poisons the session for good (any thread, without conditionLock held).
    void peerLost();

    // Handlers on the main queue: the start (helper_session_start.cpp), the stop and
    // its final (helper_session_stop.cpp), live control (live_control_relay.cpp) and
    // the monitoring demand (session_telemetry.cpp).
    void begin(const HelperEnvelope& envelope);
    void stop(const HelperEnvelope& envelope);
    void submitSharedControl(const HelperEnvelope& envelope);
    void submitSnapshotControl(const HelperEnvelope& envelope);
    void continueSharedSelection(const HelperEnvelope& envelope);
    void updateMonitoringDemand(const HelperEnvelope& envelope);
    void emitFinal(const HelperEnvelope& envelope, bool sourceLossAccepted, bool sourceLossDriverRetained);

    // Event numbering (main thread). A control event takes the next number; at 0 or
    // 2^64-1 the process ends with 78 and nothing is sent (false).
    std::optional<std::uint64_t> takeEventSequence();
    bool sendEvent(HelperEnvelope event);
    // A telemetry event is numbered only when the endpoint accepts it; at 0 or
    // 2^64-1 it is dropped, without exit.
    bool offerTelemetryEvent(HelperEnvelope event);

    // Called on the main thread before each posted handler runs (diagnostics, tests).
    std::function<void(HelperSessionHandler, const HelperEnvelope&)> handlerTrace;

    // The state flags of the session, read under conditionLock.
    HelperSessionState state() const;
    bool cancelled() const;
    bool protocolPoisoned() const;
    bool finalAwaitingAck() const;

    // ---- Stored state. "lock": guarded by conditionLock. ----
    // Recording relay.
    std::shared_ptr<HelperRecordingIngress> recordingIngress;  // lock; from `ready` on
    std::shared_ptr<HelperPairedTake> pairedTake;               // the session's one take
    std::shared_ptr<const HelperRecordingIngress::StopTicket> pairedStop;
    bool pairedAttachSubmitted = false;
    bool pairedFinishStarted = false;
    bool pairedShutdownComplete = false;
    // The take's prepare has come back to the main thread (the stop does not wait
    // for a hand-off still in progress).
    bool pairedPrepareReported = false;
    // The prepare was answered "failed": the hand-off is over, the take awaits its takeStop.
    bool pairedPrepareFailed = false;

    // Links (the native mailbox is `nativeMailbox`, with the live-control relay).
    const std::shared_ptr<HelperEndpoint> endpoint;
    mutable std::mutex conditionLock;
    std::condition_variable condition;  // grant arrival, stop or poison

    // Identity and request ordering (lock).
    std::optional<HelperIdentity> identity;
    std::uint64_t lastParentRequest = 0;
    std::uint64_t startRequest = 0;

    // Start and admission (the engine and the local source binding are kept with
    // the start's entries below).
    std::optional<HelperEnvelope> validatedStartMessage;
    std::optional<Uuid> awaitingNonce;        // lock
    std::optional<HelperGrantBody> grant;     // lock
    bool localSourceBindingConflict = false;
    int sourceRereadsRemaining = kSourceRereadBudget;
    std::unique_ptr<platform::TimerSource> progressTimer;
    Bytes configDigest;                        // written under the lock
    std::uint64_t nextEventSequence = 1;

    // Live control.
    std::optional<std::uint64_t> pendingControl;
    std::optional<HelperSelectionBody> pendingSelection;
    bool awaitingSelectionPermission = false;
    bool selectionPermissionUsed = false;
    std::unique_ptr<platform::TimerSource> controlTimer;
    bool controlRetired = false;

    // Telemetry.
    std::uint64_t meterSequence = 0;
    bool deliveryReady = false;
    bool supportsStageMeters = false;
    bool monitoringVisible = false;
    std::optional<HelperMonitoringVisibilityBody> independentDemand;
    std::optional<HelperSelectionBody> acknowledgedSelection;
    std::unique_ptr<platform::TimerSource> meterTimer;

    // Faults and final evidence (the reader-ready binding is kept with the engine).
    bool hasReportedFault = false;
    std::optional<std::uint64_t> readerUnderrunFaultEpoch;
    bool readerReadyBindingInvalid = false;
    bool sameSourceRevalidationReported = false;
    bool suppressCancellationSnapshot = false;

    // ---- Start and admission (main thread) ----
    // The one capture engine, from the start on; it stays after a failed start so
    // that the stop tears it down.
    std::shared_ptr<capture::CaptureEngine> engine;
    std::optional<HelperLocalSourceBinding> localSourceBinding;
    std::optional<HelperReaderReadyBinding> readerReadyBinding;

    // One look at the device catalog for an identity with a source.
    LocalSourceObservation observeLocalSource(const HelperIdentity& sourceIdentity);
    // The bound device, when it is still the session's source (rereads an incomplete
    // catalog up to the process-wide budget, 25 ms apart).
    std::optional<capture::InputDevice> currentDevice(const HelperIdentity& sourceIdentity);
    // Whether a sourceless start is still justified.
    bool absenceCurrent(const HelperIdentity& sourceIdentity, const std::optional<PipelineConfiguration>& configuration);
    // The measurement and grant exchange; blocks the main thread up to 2 s. Throws
    // PipelineEditError, HelperAdmissionCancelled or HelperAbsenceSuperseded.
    std::uint64_t awaitGrant(std::uint64_t bytes, const HelperIdentity& sourceIdentity);
    // The engine's source check.
    capture::HelperSourceState helperSourceCurrent(const capture::InputDevice& device,
                                                   const HelperIdentity& sourceIdentity);
    // The engine's ready callback, with the start envelope.
    void engineReady(const HelperEnvelope& start);

    // Tests: how long the grant wait lasts and what a catalog reread sleeps.
    double grantWaitSeconds = kGrantWaitSeconds;
    std::function<void()> rereadPause;

    // ---- Built by fault reporting and telemetry (called by start and stop) ----
    void report(const HelperEnvelope& envelope, const std::string& sentence, std::int32_t code, std::int32_t stage);
    void reportPreCaptureSourceUnavailable(const HelperEnvelope& envelope, const Bytes& configurationDigest,
                                           const HelperSourceResolutionDiagnostic& sourceResolution);
    void engineFailed(const std::string& message, bool sourceMayBeMissing);
    std::optional<std::uint64_t> boundReaderEpoch(const HelperIdentity& sourceIdentity,
                                                  const capture::CaptureEngine& current) const;
    bool sameSourceRevalidationIdle() const;
    bool sendProgress(HelperOperation operation, std::uint64_t request, const HelperIdentity& eventIdentity,
                      capture::CaptureEngine& current);
    void progressTick();
    void meterTick();
    void scheduleMeters();
    void engineOutputVolumeChanged(const OutputVolumeState& state);
    // ---- end of the block built by fault reporting and telemetry ----

    // ---- Fault reporting and telemetry: further entries (session_faults.cpp,
    // session_telemetry.cpp), main thread only. The event handlers above answer the
    // start request: its identity and request id are the gate's `identity` and
    // `startRequest`, and the engine is the session's `engine`. ----
    // The same-source listener fault with its verifiable evidence; false (nothing sent)
    // unless every fact holds before, during and after re-reading the source.
    bool reportSameSourceRevalidation(const HelperEnvelope& envelope, const std::string& sentence,
                                      const std::shared_ptr<capture::CaptureEngine>& current);
    // Offers one telemetry frame, or nothing; numbered only when the endpoint accepts it.
    void sendMeter(std::uint64_t request, const HelperIdentity& eventIdentity, capture::CaptureEngine& current);
    // Throws ControlError::invalid for an unusable reading.
    static MeterPairWire meterPair(const TimedReading<SignalLevels>& reading);
    std::optional<HelperSelectionBody> requestedAnalysisSelection() const;
    // The platform's audio-capture authorization (unset: the platform's query) and the app's own check of a
    // same-source fault; tests replace them.
    std::function<bool()> audioCaptureAuthorized;
    std::function<std::optional<CaptureFailureSnapshot>(const HelperEnvelope&, const Bytes&)> sameSourceSelfCheck;
    // The engine's revalidation of its source after a listener fault (unset: the engine's own).
    std::function<bool(capture::CaptureEngine&, const capture::InputDevice&)> sourceRevalidation;
    // ---- end of fault reporting and telemetry's further entries ----

    // ---- Live-control relay (live_control_relay.cpp), main thread only ----
    // The session's one channel to the engine's ticketed control; created with the
    // engine by the start.
    std::unique_ptr<capture::HelperNativeMailbox> nativeMailbox;
    // Starts the 10 ms poll unless it runs; a running poll keeps the identity and
    // epoch it was armed with.
    void armSharedTimer(const std::shared_ptr<capture::CaptureEngine>& current, const HelperIdentity& armedIdentity,
                        std::uint64_t epoch);
    // The engine failed (its fault reaches the app on its own): controls and take steps
    // it then retires or refuses end live control quietly instead of poisoning.
    bool engineHasFailed() const;
    // One tick of the poll: one mailbox event, answered under the armed identity and epoch.
    void pollSharedControl(capture::CaptureEngine& current, const HelperIdentity& armedIdentity, std::uint64_t epoch);
    // An accepted control that was a selection becomes the acknowledged selection.
    void acceptMonitoringSelection(capture::CaptureEngine& current);
    // Numbers and sends one reply; an unencodable body poisons and sends nothing.
    bool sendControlReply(const HelperIdentity& replyIdentity, std::uint64_t epoch, std::uint64_t request,
                          const HelperControlReplyBody& reply);
    bool sendContinuationNeeded(const HelperIdentity& replyIdentity, std::uint64_t epoch,
                                const HelperSelectionContinuation& continuation);
    // Retires live control and poisons the session.
    void retireAndPoison();
    // Retires live control without a word: the failed engine's fault answers the app.
    void retireAfterEngineFailure();
    // ---- end of the live-control relay ----

    // ---- Paired-take relay (paired_take_relay.cpp), main thread only ----
    using PrepareTicketRef = std::shared_ptr<const HelperRecordingIngress::PrepareTicket>;
    using StopTicketRef = std::shared_ptr<const HelperRecordingIngress::StopTicket>;
    // An admitted prepare: claims it from the gate, then begins the take.
    void routeUnverifiedPrepare(const PrepareTicketRef& ticket, const std::shared_ptr<HelperRecordingIngress>& ingress);
    void beginPairedPrepare(const PrepareTicketRef& ticket, const std::shared_ptr<HelperRecordingIngress>& ingress);
    // An admitted takeStop (the gate has raised lastParentRequest to its witness).
    void takeStop(const StopTicketRef& ticket, const std::shared_ptr<HelperRecordingIngress>& ingress);
    // The attach and the two detaches on the mailbox; every guard answers quarantined.
    capture::HelperNativeMailbox::Submission submitRecordingOnSharedMailbox(
        std::uint64_t request, const HelperTakeFence::Binding& binding, const capture::HelperNativeMailbox::Lease& lease);
    capture::HelperNativeMailbox::StopResult stopRecordingOnSharedMailbox(const HelperTakeFence::Binding& binding,
                                                                          std::uint64_t first, std::uint64_t second);
    // The mailbox's recording events, from the control poll.
    void recordingAttached(std::uint64_t request, bool fenced);
    void recordingAttachFenced(std::uint64_t request);
    void workerDetached(std::uint64_t request);
    // Finishes the take and answers "finished" under its takeStop.
    void finishPairedTake(const std::shared_ptr<HelperPairedTake>& take);
    // Numbers and sends one take reply; an unencodable body poisons and sends nothing.
    bool sendPairedReply(const HelperPairedTake& take, HelperOperation operation, std::uint64_t request,
                         std::string_view phase, std::uint64_t frames, std::uint32_t state, std::int32_t code);
    // A take is admitted and its attach not yet submitted: controls that would take
    // the mailbox or the engine's request id are refused meanwhile.
    bool takeHandoffOpen() const { return pairedTake != nullptr && !pairedAttachSubmitted && !pairedPrepareFailed; }
    // A stop or cancel has been admitted and the session is not poisoned.
    bool stopAdmitted() const;
    // Test hook: the take step named here creates the file `takeHoldMark` (when set)
    // and waits on the main thread (up to 5 s) until a stop or cancel has been
    // admitted, which places that stop right at the step. Set from VL_HELPER_TAKE_HOLD
    // ("attach", "takeStopCheck", "takeStopDetach") and VL_HELPER_TAKE_HOLD_MARK.
    enum class TakeHold : std::uint8_t { none, attach, takeStopCheck, takeStopDetach };
    TakeHold takeHold = TakeHold::none;
    std::string takeHoldMark;
    void holdTakeStep(TakeHold step);
    // A prepare the failed engine refused: "failed" with EIO.
    void answerTakeRefusedByFailedEngine(const HelperPairedTake& take);
    // Stop's last step with a take: finishes it once the worker has stopped, answers a
    // recorded takeStop "finished", then the final.
    void finalAfterPairedTake(const HelperEnvelope& envelope, bool accepted, bool driverRetained);
    // ---- end of the paired-take relay ----

private:
    explicit HelperEngineProcess(std::shared_ptr<HelperEndpoint> endpoint);

    // Under conditionLock: the one place the session state changes. An impossible
    // transition stops the process.
    void transition(HelperSessionState to);
    // What the gate does with an admitted envelope; called under the lock, which it
    // releases before posting, poisoning or exiting.
    void act(const HelperEnvelope& envelope, std::unique_lock<std::mutex>& lock);
    void refuse(std::unique_lock<std::mutex>& lock);
    void post(HelperSessionHandler which, const HelperEnvelope& envelope,
              void (HelperEngineProcess::*handler)(const HelperEnvelope&));
    // Under the lock: a take message through the recording gate.
    void admitTake(const HelperEnvelope& envelope, std::unique_lock<std::mutex>& lock);
    // A stop carrying a source-loss body; false closes the link and ends the stop
    // without a final.
    bool confirmedSourceLossStop(const HelperEnvelope& envelope, bool idle, bool& accepted, bool& driverRetained);
    // The failure path of a start that created its engine: a quiet end for a start
    // cancelled without a failure of its own, otherwise one fault.
    void failStart(const HelperEnvelope& start, const std::string& message, bool cancelledStart);

    HelperSessionState state_ = HelperSessionState::unbound;  // lock

    // Fault reporting and telemetry (private).
    bool captureAuthorized() const;
    // Under the lock: the session still runs for this start (identity, request, digest)
    // with no grant exchange open; also reads lastParentRequest.
    bool sessionStillFor(const HelperEnvelope& envelope, const Bytes& digest, std::uint64_t& parentRequest) const;
    // The start envelope's identity and request id as the gate recorded them.
    std::optional<HelperEnvelope> startEventEnvelope() const;
};

}  // namespace vl::helper
