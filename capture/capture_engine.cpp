/*
 * Holds the parts of the engine that guard its other work: the table of legal state moves, the
 * admission of audio storage, the check that the bound source is still current, and the questions
 * put to the driver peer. Storage passes a process-wide total, then an optional grant callback,
 * then the total again before anything is booked. Refusals in storage admission and the source
 * check are built by one failure function, which also records the code. A source that is no longer
 * current also closes running capture before the error is thrown. State is touched without locks,
 * so calls belong on the main thread.
 */
#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"

#include <cstdlib>

#include "capture/engine_thread.h"
#include "native/signal_meter.h"
#include "native/status.h"
#include "platform/dispatch.h"

namespace vl::capture {
namespace {

constexpr std::int64_t kAdmissionCode = 1;
constexpr const char* kBudgetMessage =
    "This configuration exceeds the shared 64 MiB bounded audio-storage budget. Reduce channels, delay blocks or "
    "active microphones. Saved settings were preserved.";
constexpr const char* kGrantMessage = "The helper grant does not cover this configuration.";
constexpr const char* kAdmissionChangedMessage =
    "Audio storage changed during helper admission; no new processing was started.";
constexpr const char* kIdentityConflictMessage = "The selected source identity conflicts with its local binding.";
constexpr const char* kBindingUnavailableMessage = "The selected source local binding is unavailable.";

// The virtual device's input latency: transport frames plus the driver's fixed 65.

}  // namespace

// Shared by all engines of the process and changed without a lock, which is why reserveAudio
// insists on the main thread in every build.
std::uint64_t CaptureEngine::reservedAudioBytes_ = 0;

CaptureEngine::CaptureEngine(HelperAudioGrant helperAudioGrant, HelperSourceCurrent helperSourceCurrent) {
    debugRequireMainThread();
    signalMeter_ = vl_signal_meter_create();
    spectrumStorage_ = std::make_unique<SpectrumStorage>();
    analysisWorker_ = platform::makeSerialQueue(kAnalysisQueueLabel, platform::QualityOfService::utility);
    // The loop variable is a reference to the array slot, so each new meter is stored in
    // stageMeters_; a plain copy would lose the handle.
    for (VLSignalMeter*& meter : stageMeters_) meter = vl_signal_meter_create();
    selectedSpectrumStorage_ = std::make_unique<SpectrumStorage>();
    helperAudioGrant_ = std::move(helperAudioGrant);
    helperSourceCurrent_ = std::move(helperSourceCurrent);
}

CaptureEngine::~CaptureEngine() {
    debugRequireMainThread();
    releaseEngineGraph();
}

// Staying in the same state is refused too. Silent output can't go straight to starting: it has to
// pass through stopping and idle, as a running graph does. A start that fails leaves starting
// through stopping.
bool CaptureEngine::transitionAllowed(CaptureEngineState from, CaptureEngineState to) {
    using S = CaptureEngineState;
    switch (from) {
        case S::idle: return to == S::starting || to == S::silentOutput;
        case S::starting: return to == S::running || to == S::stopping;
        case S::running: return to == S::stopping;
        case S::silentOutput: return to == S::stopping;
        case S::stopping: return to == S::idle;
    }
    return false;
}

void CaptureEngine::transition(CaptureEngineState to) {
    debugRequireMainThread();
    // An illegal move ends the process instead of throwing, so no caller can carry on with a graph
    // that doesn't match state_.
    if (!transitionAllowed(state_, to)) platform::stopProcess();
    state_ = to;
}

// ---- Storage admission ---------------------------------------------------------------------

std::uint64_t CaptureEngine::audioResourceUsage() { return reservedAudioBytes_; }

// Books bytes for this engine, which can hold one reservation at a time. With 50 MiB already
// reserved, a request for 14 MiB leaves 64 - 14 = 50, which is not below 50, so it fits exactly;
// 20 MiB leaves 44 and is refused.
void CaptureEngine::reserveAudio(std::uint64_t bytes) {
    platform::requireMainThread();
    // Compare before subtracting, so that nothing wraps.
    if (reservationBytes_ != 0 || bytes > kAudioBudgetBytes || kAudioBudgetBytes - bytes < reservedAudioBytes_) {
        throw failure(kBudgetMessage, kAdmissionCode);
    }
    if (helperAudioGrant_) {
        const std::uint64_t granted = helperAudioGrant_(bytes);
        // The grant must cover the request and may not exceed the budget: for 10 MiB, answers from
        // 10 to 64 MiB pass.
        if (granted < bytes || granted > kAudioBudgetBytes) throw failure(kGrantMessage, kAdmissionCode);
    }
    // The grant blocked the main thread: another reservation may have been made meanwhile.
    if (reservationBytes_ != 0 || kAudioBudgetBytes - bytes < reservedAudioBytes_) {
        throw failure(kAdmissionChangedMessage, kAdmissionCode);
    }
    // Both totals change only after the last check, so a refusal leaves them as they were.
    reservedAudioBytes_ += bytes;
    reservationBytes_ = bytes;
}

platform::Error CaptureEngine::failure(const std::string& message, std::int32_t code) {
    // Once a reader underrun has been captured, any further failure built here disqualifies it.
    // The error is returned, not thrown, so callers write the throw themselves.
    if (firstReaderUnderrunSnapshot) readerUnderrunRetirementDisqualified = true;
    lastFailureCode = code;
    return platform::Error::velmora(code, message);
}

// ---- Source check ------------------------------------------------------------------------

void CaptureEngine::veto(NativeStopFault fault) {
    // The first fault is kept; later ones don't replace it.
    if (!nonroutineRecoveryVeto_) nonroutineRecoveryVeto_ = fault;
}

void CaptureEngine::requireCurrentHelperSource(const InputDevice& device) {
    debugRequireMainThread();
    // Without a callback the source counts as current.
    const HelperSourceState answer = helperSourceCurrent_ ? helperSourceCurrent_(device) : HelperSourceState::current;
    // Both the new answer and the stored verdict must be current, so after one unavailable answer
    // a later current one still ends in the throw below.
    if (answer == HelperSourceState::current && helperSourceState_ == HelperSourceState::current) return;
    // The verdict is sticky: an identity conflict always wins, unavailability only
    // replaces a current source, and a current answer never restores it.
    if (answer == HelperSourceState::identityConflict) {
        helperSourceState_ = HelperSourceState::identityConflict;
    } else if (answer == HelperSourceState::unavailable && helperSourceState_ == HelperSourceState::current) {
        helperSourceState_ = HelperSourceState::unavailable;
    }
    if (hardware_ != nullptr) {
        // The worker is asked to stop before the hardware it depends on is closed.
        if (audioWorker_ != nullptr) vl_audio_worker_request_stop_before_send(audioWorker_);
        vl_hardware_capture_close_for_identity_conflict(hardware_, &hardwareTeardown_);
        hardwareEvidenceAvailable_ = true;
        veto(NativeStopFault::identityConflict);
    }
    throw failure(helperSourceState_ == HelperSourceState::identityConflict ? kIdentityConflictMessage
                                                                            : kBindingUnavailableMessage,
                  kVLStatusSourceChanged);
}

// ---- Driver enrollment -------------------------------------------------------------------

std::optional<HelperDriverEnrollment> CaptureEngine::enrollment(bool authenticated) const {
    debugRequireMainThread();
    if (outputContext_ == nullptr) return std::nullopt;
    VLDriverPeerDescriptorV1 d{};
    const std::int32_t status = authenticated ? vl_output_authenticated_peer_v1(outputContext_, &d, sizeof d)
                                              : vl_output_driver_candidate_v1(outputContext_, &d, sizeof d);
    // A nonzero status means the descriptor can't be relied on, so it is dropped before any field
    // is copied.
    if (status != 0) return std::nullopt;
    HelperDriverEnrollment e;
    e.version = d.version;
    e.protocolVersion = d.protocolVersion;
    e.peerPID = d.peerPID;
    e.peerUID = d.peerUID;
    e.maxOutputs = d.maxOutputs;
    e.flags = d.flags;
    e.maxChannels = d.maxChannels;
    e.pluginID = d.pluginID;
    e.driverEpoch = d.driverEpoch;
    e.regionBytes = d.regionBytes;
    e.mappedBytes = d.mappedBytes;
    // Candidates and authenticated peers are held to different support checks, matching the query
    // that filled the descriptor.
    if (authenticated ? !e.isSupported() : !e.isSupportedCandidate()) return std::nullopt;
    return e;
}

std::optional<HelperDriverEnrollment> CaptureEngine::driverPoolCandidate() const { return enrollment(false); }

std::optional<HelperDriverEnrollment> CaptureEngine::authenticatedDriverEnrollment() const { return enrollment(true); }

bool CaptureEngine::pinDriverPoolPeer(const HelperDriverEnrollment& candidate,
                                      const std::optional<HelperDriverEnrollment>& prior) const {
    debugRequireMainThread();
    // Only a candidate whose driver epoch is still zero can be pinned.
    if (!candidate.isSupportedCandidate() || candidate.driverEpoch != 0 || outputContext_ == nullptr) return false;
    // Without a prior enrollment, zero is passed for both its process and user ID.
    return vl_output_pin_pool_peer(outputContext_, candidate.peerPID, candidate.peerUID, prior ? prior->peerPID : 0,
                                   prior ? prior->peerUID : 0) == 0;
}

// Asks the output context first and falls back to the plugin. With neither, false means only that
// there is no peer to ask about.
bool CaptureEngine::transportPeerDead() const {
    debugRequireMainThread();
    if (outputContext_ != nullptr) return vl_output_peer_dead(outputContext_) == 1;
    if (plugin_ != 0) return vl_driver_peer_dead(plugin_) == 1;
    return false;
}

std::optional<double> CaptureEngine::outputLatencyMS() const {
    debugRequireMainThread();
    if (plugin_ == 0) return std::nullopt;
    // The cast makes the division floating point, so fractions of a millisecond survive.
    return (static_cast<double>(negotiatedTransportFrames_) + kDriverLatencyFrames) / kOutputFramesPerMS;
}

}  // namespace vl::capture
