// Direct (blocking) live edits of the running chain for callers that drive the engine
// without ticketed control, and the profile re-choice that node edits share with the
// ticketed path.
#include <cmath>
#include <utility>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "capture/engine_thread.h"
#include "model/filter_catalog.h"
#include "model/noise_profile_context.h"

namespace vl::capture {
namespace {

// The window count that stands for full progress: 140 windows give 140 / 560 = 0.25.
constexpr double kLearningWindows = 560.0;
constexpr std::int32_t kCaptureNotAccepted = 3;

constexpr const char* kTicketedOnlyMessage = "This helper session requires ticketed control.";
constexpr const char* kParameterUnavailableMessage =
    "This parameter cannot be adjusted in the current session. Turn the microphone off to edit it.";
constexpr const char* kParameterRejectedMessage =
    "The running processor rejected this parameter. Its saved setting was preserved.";
constexpr const char* kDenoiserGoneMessage = "The selected denoiser is no longer running.";
constexpr const char* kReferenceRejectedMessage = "The running denoiser rejected this adjustment.";
constexpr const char* kProfileMismatchMessage = "The microphone or upstream processing changed. Learn noise again.";
constexpr const char* kProfileRejectedMessage = "The running denoiser rejected this profile.";
constexpr const char* kLearningNeedsAudioMessage = "Turn on this microphone and wait for audio before learning noise.";
constexpr const char* kLearningUnavailableMessage = "Noise learning is unavailable for this session.";
constexpr const char* kRecordingNeedsAudioMessage = "Turn on this microphone and wait for audio before recording.";
constexpr const char* kRecordingUnconfirmedMessage = "The recording producer could not confirm its attachment.";
constexpr const char* kLearningStoppedMessage = "Microphone stopped before noise learning completed.";

// A capture built here without the worker, for a reading that can't be had. It has the form of a
// real reading, so callers handle both the same way.
NoiseLearningCapture notAcceptedCapture() {
    NoiseLearningCapture capture;
    capture.status = kCaptureNotAccepted;
    capture.failure = kLearningStoppedMessage;
    return capture;
}

bool referenceInRange(double offsetDB) { return std::isfinite(offsetDB) && std::fabs(offsetDB) <= kMaximumReferenceDB; }

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------

std::optional<std::size_t> CaptureEngine::nodeIndex(const platform::Uuid& nodeID) const {
    // The position found doubles as the block index given to the worker, so the order of
    // activeNodes_ must match the running chain.
    for (std::size_t i = 0; i < activeNodes_.size(); ++i) {
        if (activeNodes_[i].id == nodeID) return i;
    }
    return std::nullopt;
}

// Adds to nodeIndex that the node is enabled and of the denoise type. A disabled denoiser counts
// as not running.
std::optional<std::size_t> CaptureEngine::runningDenoiser(const platform::Uuid& nodeID) const {
    const std::optional<std::size_t> index = nodeIndex(nodeID);
    if (!index) return std::nullopt;
    const FilterNode& node = activeNodes_[*index];
    if (!node.enabled || node.typeID != FilterCatalogAdapter::kDenoiseTypeID) return std::nullopt;
    return index;
}

// Finds the enabled denoisers after the edited node whose upstream fingerprint differs between the
// two lists, and chooses a profile for each. Earlier nodes are not looked at, since they don't
// receive the edited node's output. With an edit at 1 and denoisers at 0, 2 and 3, just 2 and 3
// are compared.
std::vector<CaptureEngine::ProfileChoice> CaptureEngine::helperDownstreamProfiles(
    std::size_t after, const std::vector<FilterNode>& previous, const std::vector<FilterNode>& candidate) const {
    std::vector<ProfileChoice> choices;
    for (std::size_t j = after + 1; j < candidate.size(); ++j) {
        const FilterNode& node = candidate[j];
        if (!node.enabled || node.typeID != FilterCatalogAdapter::kDenoiseTypeID) continue;
        const auto before = static_cast<std::int64_t>(j);
        // An equal fingerprint means the profile in use still fits, so that denoiser needs no
        // update.
        if (NoiseProfileContext::fingerprint(activeSourceUID_, previous, before, sourceFormat) ==
            NoiseProfileContext::fingerprint(activeSourceUID_, candidate, before, sourceFormat)) {
            continue;
        }
        // Recorded even when no usable profile is found: the empty choice becomes hasProfile 0 and
        // tells the worker that this denoiser has none.
        choices.emplace_back(j, NoiseProfileContext::usableProfile(activeSourceUID_, candidate, before, sourceFormat));
    }
    return choices;
}

std::vector<CaptureEngine::ProfileChoice> CaptureEngine::downstreamProfileUpdates(
    std::size_t after, const std::vector<FilterNode>& previous) const {
    // Expects activeNodes_ to hold the edit already and previous to be the copy from before it.
    // Called earlier, it would compare two equal lists and find nothing to update.
    return helperDownstreamProfiles(after, previous, activeNodes_);
}

std::vector<VLAudioWorkerProfileUpdate> CaptureEngine::helperUpdates(const std::vector<ProfileChoice>& choices,
                                                                     const std::vector<FilterNode>& nodes) {
    std::vector<VLAudioWorkerProfileUpdate> updates;
    updates.reserve(choices.size());
    // The choices hold positions in nodes, so both must come from the same list; the reference
    // offset is looked up there. A node without a reference sends 0 dB.
    for (const auto& [index, profile] : choices) {
        VLAudioWorkerProfileUpdate u{};
        u.index = static_cast<std::uint32_t>(index);
        u.hasProfile = profile ? 1 : 0;
        if (profile) u.profile = profile->cValue();
        const std::optional<LearnedNoiseReference>& reference = nodes[index].noiseReference;
        u.offsetDB = reference ? reference->offsetDB : 0.0;
        updates.push_back(u);
    }
    return updates;
}

bool CaptureEngine::nativeUpdate(std::size_t index, std::int32_t kind, std::uint32_t parameter, double value,
                                 std::uint32_t action, const std::optional<LearnedNoiseProfile>& profile,
                                 double offset, const std::vector<ProfileChoice>& updates) {
    // Reads offsets from activeNodes_, which the callers have already edited. The edit and the
    // downstream profile changes then go to the worker in one call, so no separate update is
    // needed for them.
    const std::vector<VLAudioWorkerProfileUpdate> records = helperUpdates(updates, activeNodes_);
    VLDSPNoiseProfileV1 native{};
    if (profile) native = profile->cValue();
    return vl_audio_worker_update(audioWorker_, static_cast<std::uint32_t>(index), kind, parameter, value, action,
                                  profile ? &native : nullptr, offset, records.data(),
                                  static_cast<std::uint32_t>(records.size())) == 0;
}

NoiseLearningCapture CaptureEngine::learningCapture(const VLNoiseLearningStatus& status,
                                                    const VLDSPNoiseProfileV1& profile) {
    NoiseLearningCapture capture;
    capture.status = static_cast<std::int32_t>(status.state);
    capture.progress = static_cast<double>(status.windowCount) / kLearningWindows;
    // Converts mean power to decibels: 0.001 gives 10 * -3 = -30 dBFS. At zero power the logarithm
    // would be minus infinity, so the level is left unset.
    if (status.rmsPower > 0) capture.measuredInputDBFS = 10.0 * std::log10(status.rmsPower);
    // The band powers are copied only in the ready state; before that the capture carries progress
    // and level without a profile.
    if (status.state == kVLNoiseLearningReady) {
        capture.powers = std::vector<float>(std::begin(profile.powers), std::end(profile.powers));
    }
    capture.sampleFrames = status.sampleFrames;
    capture.windowCount = status.windowCount;
    capture.failure = noiseLearningFailureText(status.reason);
    return capture;
}

// ---- Direct edits --------------------------------------------------------------------------

void CaptureEngine::queueParameter(const platform::Uuid& nodeID, const std::string& key, double value) {
    // The ticketed counterpart is helperSubmitParameter. This one changes activeNodes_ first,
    // waits for the worker's answer and undoes the change if it is refused.
    debugRequireMainThread();
    if (helperControlMode_) throw failure(kTicketedOnlyMessage, kEditCode);
    // Set before the arguments are checked, so even an edit that is then refused keeps
    // enableHelperControl from succeeding later in the session.
    if (audioWorker_ != nullptr) helperLegacyMailboxUsed_ = true;
    const std::optional<std::size_t> index = nodeIndex(nodeID);
    const FilterParameterDefinition* parameter = nullptr;
    // Declared outside the block below because parameter points into it and is used until the
    // worker call.
    std::optional<FilterDefinition> definition;
    if (hardware_ != nullptr && !shutdownFailure && dsp_ != nullptr && index && activeNodes_[*index].enabled &&
        LiveParameterSupport::supports(activeNodes_[*index], key)) {
        definition = FilterCatalogAdapter::definition(activeNodes_[*index].typeID);
        if (definition) parameter = definition->parameter(key);
    }
    // A null parameter stands for each earlier reason to refuse: no hardware, a shutdown failure,
    // an unknown or disabled node, or an unsupported key. NaN needs its own test because it passes
    // both range comparisons.
    if (parameter == nullptr || !std::isfinite(value) || value < parameter->minimum || value > parameter->maximum) {
        throw failure(kParameterUnavailableMessage, kEditCode);
    }
    // The whole list is kept, as it serves both for comparing fingerprints and for restoring the
    // mirror.
    std::vector<FilterNode> previous = activeNodes_;
    activeNodes_[*index].parameters[key] = value;
    const std::vector<ProfileChoice> updates = downstreamProfileUpdates(*index, previous);
    // The order matters: the worker is not called when it is missing or a failure has been
    // reported, and either case takes the same path back as a refusal.
    if (audioWorker_ == nullptr || failureReported_ ||
        !nativeUpdate(*index, activeNodes_[*index].typeID, parameter->id, value, kActionParameter, std::nullopt, 0,
                      updates)) {
        // Restored before the throw, so the caller's saved settings and the mirror still describe
        // what the worker runs.
        activeNodes_ = std::move(previous);
        throw failure(kParameterRejectedMessage, kEditCode);
    }
}

void CaptureEngine::applyNoiseReference(const platform::Uuid& nodeID, double offsetDB) {
    debugRequireMainThread();
    if (helperControlMode_) throw failure(kTicketedOnlyMessage, kEditCode);
    if (audioWorker_ != nullptr) helperLegacyMailboxUsed_ = true;
    const std::optional<std::size_t> index = runningDenoiser(nodeID);
    if (hardware_ == nullptr || shutdownFailure || dsp_ == nullptr || activeNodes_.empty() || !index ||
        !referenceInRange(offsetDB)) {
        throw failure(kDenoiserGoneMessage, kEditCode);
    }
    std::vector<FilterNode> previous = activeNodes_;
    // Unlike a new profile, a new offset keeps the stored profile and changes just how it is
    // applied.
    activeNodes_[*index].noiseReference = LearnedNoiseReference{1, offsetDB};
    const std::vector<ProfileChoice> updates = downstreamProfileUpdates(*index, previous);
    if (audioWorker_ == nullptr || failureReported_ ||
        !nativeUpdate(*index, 0, 0, 0, kActionReference, std::nullopt, offsetDB, updates)) {
        activeNodes_ = std::move(previous);
        throw failure(kReferenceRejectedMessage, kEditCode);
    }
}

void CaptureEngine::applyNoiseProfile(const platform::Uuid& nodeID, const std::optional<LearnedNoiseProfile>& profile) {
    debugRequireMainThread();
    if (helperControlMode_) throw failure(kTicketedOnlyMessage, kEditCode);
    if (audioWorker_ != nullptr) helperLegacyMailboxUsed_ = true;
    const std::optional<std::size_t> index = runningDenoiser(nodeID);
    if (hardware_ == nullptr || shutdownFailure || dsp_ == nullptr || !index) {
        throw failure(kDenoiserGoneMessage, kEditCode);
    }
    // Compared before the edit against the chain as it runs now. A mismatch throws with
    // activeNodes_ untouched; passing no profile skips the check and clears the stored one.
    if (profile) {
        const std::string upstream = NoiseProfileContext::fingerprint(
            activeSourceUID_, activeNodes_, static_cast<std::int64_t>(*index), sourceFormat);
        if (!profile->matches(activeSourceUID_, upstream, sourceFormat)) throw failure(kProfileMismatchMessage, kEditCode);
    }
    std::vector<FilterNode> previous = activeNodes_;
    activeNodes_[*index].noiseProfile = profile;
    // An offset belongs to the profile it was set against, so replacing or clearing the profile
    // drops it; the worker is sent 0 to match.
    activeNodes_[*index].noiseReference.reset();
    const std::vector<ProfileChoice> updates = downstreamProfileUpdates(*index, previous);
    if (audioWorker_ == nullptr || failureReported_ ||
        !nativeUpdate(*index, 0, 0, 0, kActionProfile, profile, 0, updates)) {
        activeNodes_ = std::move(previous);
        throw failure(kProfileRejectedMessage, kEditCode);
    }
}

void CaptureEngine::beginNoiseLearning(const platform::Uuid& nodeID) {
    debugRequireMainThread();
    if (helperControlMode_) throw failure(kTicketedOnlyMessage, kEditCode);
    if (audioWorker_ != nullptr) helperLegacyMailboxUsed_ = true;
    const std::optional<std::size_t> index = runningDenoiser(nodeID);
    if (hardware_ == nullptr || shutdownFailure || dsp_ == nullptr || !index) {
        throw failure(kLearningNeedsAudioMessage, kEditCode);
    }
    // The node qualifies here, but the session may not: audio must have been reported ready and no
    // failure reported. A refusal by the worker gives the same message.
    if (failureReported_ || !reportedReady_ || audioWorker_ == nullptr ||
        vl_audio_worker_learning(audioWorker_, static_cast<std::uint32_t>(*index), kLearningBegin, nullptr, nullptr) !=
            0) {
        throw failure(kLearningUnavailableMessage, kEditCode);
    }
}

// Cancelling reports no errors: without a session or a matching node there is nothing to stop, and
// the worker's status is ignored. Under ticketed control it does nothing, as helperSubmitLearning
// handles the cancel there.
void CaptureEngine::cancelNoiseLearning(const platform::Uuid& nodeID) {
    debugRequireMainThread();
    if (helperControlMode_) return;
    if (audioWorker_ != nullptr) helperLegacyMailboxUsed_ = true;
    // Any node in the chain will do, enabled or not, so learning can still be cancelled after the
    // node was switched off.
    const std::optional<std::size_t> index = nodeIndex(nodeID);
    if (dsp_ == nullptr || !index || audioWorker_ == nullptr) return;
    (void)vl_audio_worker_learning(audioWorker_, static_cast<std::uint32_t>(*index), kLearningCancel, nullptr,
                                   nullptr);
}

NoiseLearningCapture CaptureEngine::noiseLearningCapture(const platform::Uuid& nodeID) {
    debugRequireMainThread();
    if (helperControlMode_) return notAcceptedCapture();
    if (audioWorker_ != nullptr) helperLegacyMailboxUsed_ = true;
    const std::optional<std::size_t> index = nodeIndex(nodeID);
    // A missing session or node gives an empty capture with no failure text, which callers can
    // tell from the not-accepted capture returned when a reported failure or the worker prevents
    // the read.
    if (hardware_ == nullptr || shutdownFailure || dsp_ == nullptr || !index) return NoiseLearningCapture{};
    if (failureReported_ || audioWorker_ == nullptr) return notAcceptedCapture();
    VLNoiseLearningStatus status{};
    VLDSPNoiseProfileV1 profile{};
    if (vl_audio_worker_learning(audioWorker_, static_cast<std::uint32_t>(*index), kLearningRead, &status, &profile) !=
        0) {
        return notAcceptedCapture();
    }
    return learningCapture(status, profile);
}

void CaptureEngine::attachTestRecording(VLPairWriter* writer) {
    debugRequireMainThread();
    if (helperControlMode_) throw failure(kTicketedOnlyMessage, kEditCode);
    if (audioWorker_ != nullptr) helperLegacyMailboxUsed_ = true;
    // Attaching needs running hardware. A null writer detaches, which must also work after the
    // hardware is gone, so it skips this check.
    if (writer != nullptr && (hardware_ == nullptr || shutdownFailure)) {
        throw failure(kRecordingNeedsAudioMessage, kEditCode);
    }
    // Without a worker there is nothing to confirm and the pointer is simply stored. With one, a
    // refusal throws before recordingTransport_ changes, so the field keeps the last confirmed
    // writer.
    if (audioWorker_ != nullptr && vl_audio_worker_recording(audioWorker_, writer) != 0) {
        throw failure(kRecordingUnconfirmedMessage, kEditCode);
    }
    recordingTransport_ = writer;
}

}  // namespace vl::capture
