// Ticketed helper control: validated commands posted into the worker's single-slot
// mailbox without waiting for their outcome, collected later by polling the ticket,
// and applied to the engine's mirror only once the worker confirms them. Anything
// uncertain retires control for good.
#include <cmath>
#include <utility>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "model/filter_catalog.h"
#include "model/noise_profile_context.h"
#include "native/spectrum_analyzer.h"
#include "platform/dispatch.h"
#include "platform/host_clock.h"

namespace vl::capture {
namespace {

// Native command sequences advance in steps of 4: a ticket has its two low bits clear.
constexpr std::uint64_t kTicketLowBits = 3;
// The low 32 bits of an observation's state word carry the command's state and the high 32 its
// status code. A word of 0x0000000500000002 therefore reads as finished with code 5.
constexpr std::uint64_t kObservationStateMask = 0xFFFFFFFFull;
constexpr std::uint64_t kObservationRunning = 1;
constexpr std::uint64_t kObservationFinished = 2;

// Zero means no ticket. Tickets 4 and 8 pass, while 6 fails because 6 & 3 leaves 2.
bool ticketValid(std::uint64_t ticket) { return ticket != 0 && (ticket & kTicketLowBits) == 0; }

}  // namespace

using Result = CaptureEngine::HelperControlResult;

// Helper deadlines are absolute values on this clock, so each of them must be compared with a
// fresh reading of it and never with wall time.
double CaptureEngine::uptimeSeconds() { return platform::hostTicksToSeconds(platform::hostTicksNow()); }

// Latches helperRetired_, after which helperAdmit and helperSubmit refuse new work. The result is
// unknown rather than failed because the worker may or may not have carried out the command, so
// the mirror can no longer be trusted to match it.
Result CaptureEngine::helperRetire(std::uint64_t request) {
    helperRetired_ = true;
    return Result::unknown(request);
}

// Const probe of the worker's failure record: unlike helperWorkerFailed it discards the record, so
// asking changes nothing in the engine. A null worker counts as not failed.
bool CaptureEngine::helperWorkerFailureLatched() const {
    VLAudioWorkerFailure record{};
    return audioWorker_ != nullptr && vl_audio_worker_failure(audioWorker_, &record) != 0;
}

// Besides answering, this hands the failure record to retainFailure, so a call can change engine
// state. Callers that test several conditions put it last, after the null check on the worker.
bool CaptureEngine::helperWorkerFailed() {
    VLAudioWorkerFailure record{};
    if (audioWorker_ == nullptr || vl_audio_worker_failure(audioWorker_, &record) == 0) return false;
    retainFailure(record);
    return true;
}

// ---- Enabling and admission ------------------------------------------------------------------

bool CaptureEngine::enableHelperControl() {
    platform::requireMainThread();
    // Ticketed and direct control exclude each other. The direct edits set
    // helperLegacyMailboxUsed_ as soon as they run with a worker present, so a session that has
    // used one of them can't switch to tickets afterwards.
    if (helperControlMode_ || helperLegacyMailboxUsed_) return false;
    // A silent engine may enable control with neither hardware nor worker. Its submissions are
    // still refused later, since helperSubmit requires both.
    if (hardware_ == nullptr && !isSilent_) return false;
    if (shutdownFailure || failureReported_) return false;
    if (audioWorker_ == nullptr && !isSilent_) return false;
    // A request left from earlier would otherwise be polled as if it belonged to the newly enabled
    // control.
    if (helperPendingControl_ || helperAwaitingSelection_ || helperUncertainRequest_) return false;
    helperControlMode_ = true;
    helperRetired_ = false;
    return true;
}

// Request numbers must strictly increase: after 7, both 7 and 5 are refused while 8 or 12 is
// admitted. Gaps are fine, but a number can't be retried once it has been admitted, even if its
// submission is then rejected.
bool CaptureEngine::helperAdmit(std::uint64_t request) {
    if (!helperControlMode_ || helperRetired_ || request <= helperLastRequest_) return false;
    // Consumed from here on, whatever the later checks say.
    helperLastRequest_ = request;
    return true;
}

bool CaptureEngine::helperNodeEditAllowed() const {
    return hardware_ != nullptr && !shutdownFailure && dsp_ != nullptr;
}

// ---- Submission ------------------------------------------------------------------------------

Result CaptureEngine::helperSubmit(std::uint64_t request, HelperControlCommit commit, std::optional<double> deadline,
                                   bool continuation, const HelperPost& post) {
    // A continuation skips the match against helperLastRequest_, because newer numbers may have
    // been consumed in the meantime. If selection 5 waits for its second half and request 6 is
    // admitted but refused as busy, the last request is 6 and 5 must still be able to continue.
    const bool allowed = request != 0 && (continuation || request == helperLastRequest_) && helperControlMode_ &&
                         !helperRetired_ && !helperPendingControl_ && !helperAwaitingSelection_ &&
                         hardware_ != nullptr && !shutdownFailure && !failureReported_ && audioWorker_ != nullptr;
    // Nothing has been posted at this point, so the refusal leaves control usable.
    if (!allowed) return Result::rejected(request, kHelperControlRefused);

    // The generation and the start time are both read before the post. Time spent inside the post
    // thus counts against the deadline, and a change of generation during it can be noticed.
    const std::uint64_t generation = generation_;
    const double t0 = uptimeSeconds();
    const VLWorkerSubmission submission = post(audioWorker_);
    // If the engine retired or moved to another generation during the post, the ticket can't be
    // tied to the current state, so its outcome is given up as unknown.
    if (helperRetired_ || generation != generation_) return helperRetire(request);

    if (submission.accepted == 1 && ticketValid(submission.ticket) && submission.status == 0) {
        // A continuation brings the deadline of its first half; other commands get
        // kHelperControlSeconds counted from before the post.
        const double due = deadline ? *deadline : t0 + kHelperControlSeconds;
        helperPendingControl_ = HelperPendingControl{request, submission.ticket, generation, due, std::move(commit)};
        // The command may have been accepted too late to be worth polling. It can still run in the
        // worker, so the request ends as unknown and not as rejected.
        if (due > uptimeSeconds()) return Result::submitted(request);
        helperPendingControl_.reset();
        return helperRetire(request);
    }
    // This is the one unambiguous refusal: not accepted, no ticket, and a status that says why.
    // The worker holds nothing of the command, so control stays usable and the caller gets the
    // status.
    if (submission.accepted == 0 && submission.ticket == 0 && submission.status != 0) {
        return Result::rejected(request, submission.status);
    }
    // Mixed answers, such as accepted with ticket 6 or refused with status 0, don't tell whether
    // the command was queued.
    return helperRetire(request);
}

// Posts a node edit without touching activeNodes_. The edited copy travels in the commit and
// replaces the mirror once helperPollControl sees success. Downstream denoisers whose upstream
// processing changes get their new profile choice in the same command.
Result CaptureEngine::helperSubmitNodes(std::uint64_t request, std::size_t index, std::vector<FilterNode> candidate,
                                        std::int32_t kind, std::uint32_t parameter, double value,
                                        std::uint32_t action, const std::optional<LearnedNoiseProfile>& profile,
                                        double offset) {
    // Must be computed while candidate is still intact, since it is moved into the commit below.
    const std::vector<VLAudioWorkerProfileUpdate> updates =
        helperUpdates(helperDownstreamProfiles(index, activeNodes_, candidate), candidate);
    VLDSPNoiseProfileV1 native{};
    if (profile) native = profile->cValue();
    const VLDSPNoiseProfileV1* nativeProfile = profile ? &native : nullptr;
    const auto block = static_cast<std::uint32_t>(index);
    return helperSubmit(request, HelperControlCommit::nodeList(std::move(candidate)), std::nullopt, false,
                        [&](VLAudioProcessingWorker* worker) {
                            // Capturing by reference works because helperSubmit calls the post
                            // before it returns, while native and updates still live in this
                            // frame. Storing the callable for later would leave these pointers
                            // dangling.
                            return vl_audio_worker_submit_update(worker, block, kind, parameter, value, action,
                                                                 nativeProfile, offset, updates.data(),
                                                                 static_cast<std::uint32_t>(updates.size()));
                        });
}

Result CaptureEngine::helperSubmitParameter(std::uint64_t request, const platform::Uuid& nodeID,
                                            const std::string& key, double value) {
    platform::requireMainThread();
    if (!helperAdmit(request)) return Result::rejected(request, kHelperControlRefused);
    const std::optional<std::size_t> index = nodeIndex(nodeID);
    if (!helperNodeEditAllowed() || !index || !activeNodes_[*index].enabled ||
        !LiveParameterSupport::supports(activeNodes_[*index], key)) {
        return Result::rejected(request, kHelperControlRefused);
    }
    const std::optional<FilterDefinition> definition = FilterCatalogAdapter::definition(activeNodes_[*index].typeID);
    const FilterParameterDefinition* parameter = definition ? definition->parameter(key) : nullptr;
    // The finite check has to be explicit: both comparisons are false for NaN, so it would slip
    // through the range test. The limits themselves are allowed.
    if (parameter == nullptr || !std::isfinite(value) || value < parameter->minimum || value > parameter->maximum) {
        return Result::rejected(request, kHelperControlRefused);
    }
    std::vector<FilterNode> candidate = activeNodes_;
    candidate[*index].parameters[key] = value;
    // Read before the call, because candidate is moved in the same argument list and the order in
    // which arguments are evaluated is not fixed.
    const std::int32_t kind = candidate[*index].typeID;
    return helperSubmitNodes(request, *index, std::move(candidate), kind, parameter->id, value, kActionParameter,
                             std::nullopt, 0);
}

Result CaptureEngine::helperSubmitNoiseReference(std::uint64_t request, const platform::Uuid& nodeID,
                                                 double offsetDB) {
    platform::requireMainThread();
    if (!helperAdmit(request)) return Result::rejected(request, kHelperControlRefused);
    const std::optional<std::size_t> index = runningDenoiser(nodeID);
    // Offsets from -90 to 90 dB are accepted, both ends included; an infinite or NaN offset is
    // refused.
    if (!helperNodeEditAllowed() || !index || !std::isfinite(offsetDB) || std::fabs(offsetDB) > kMaximumReferenceDB) {
        return Result::rejected(request, kHelperControlRefused);
    }
    std::vector<FilterNode> candidate = activeNodes_;
    candidate[*index].noiseReference = LearnedNoiseReference{1, offsetDB};
    return helperSubmitNodes(request, *index, std::move(candidate), 0, 0, 0, kActionReference, std::nullopt,
                             offsetDB);
}

Result CaptureEngine::helperSubmitNoiseProfile(std::uint64_t request, const platform::Uuid& nodeID,
                                               const std::optional<LearnedNoiseProfile>& profile) {
    platform::requireMainThread();
    if (!helperAdmit(request)) return Result::rejected(request, kHelperControlRefused);
    const std::optional<std::size_t> index = runningDenoiser(nodeID);
    if (!helperNodeEditAllowed() || !index) return Result::rejected(request, kHelperControlRefused);
    // A profile is valid just for the source, format and upstream processing it was learned with,
    // so it must match the fingerprint of the chain ahead of this node. Passing no profile skips
    // the check and clears the stored one.
    if (profile) {
        const std::string upstream = NoiseProfileContext::fingerprint(
            activeSourceUID_, activeNodes_, static_cast<std::int64_t>(*index), sourceFormat);
        if (!profile->matches(activeSourceUID_, upstream, sourceFormat)) {
            return Result::rejected(request, kHelperControlRefused);
        }
    }
    std::vector<FilterNode> candidate = activeNodes_;
    candidate[*index].noiseProfile = profile;
    // The offset was set against the former profile, so it goes together with it. This agrees with
    // the offset of 0 sent to the worker.
    candidate[*index].noiseReference.reset();
    return helperSubmitNodes(request, *index, std::move(candidate), 0, 0, 0, kActionProfile, profile, 0);
}

// Changing the selection takes two commands under one request number: this one detaches the
// current output, and helperContinueSelection attaches the new one after polling has returned
// continuationRequired. With no node, or one not in the chain, the index stays empty and the
// second command uses kDetachedBlock too.
Result CaptureEngine::helperSubmitSelection(std::uint64_t request, const std::optional<platform::Uuid>& nodeID) {
    platform::requireMainThread();
    if (!helperAdmit(request)) return Result::rejected(request, kHelperControlRefused);
    const std::optional<std::size_t> index = nodeID ? nodeIndex(*nodeID) : std::nullopt;
    return helperSubmit(request,
                        HelperControlCommit::selection(HelperControlCommit::Kind::selectionDetach, nodeID, index),
                        std::nullopt, false, [](VLAudioProcessingWorker* worker) {
                            return vl_audio_worker_submit_selection(worker, kDetachedBlock);
                        });
}

Result CaptureEngine::helperContinueSelection(std::uint64_t request) {
    platform::requireMainThread();
    // A wrong request number is rejected without dropping the selection that is waiting, so the
    // right caller can still continue it.
    if (!helperAwaitingSelection_ || helperAwaitingSelection_->request != request) {
        return Result::rejected(request, kHelperControlRefused);
    }
    // Copied and cleared first, because helperSubmit refuses while a selection is waiting.
    const HelperAwaitingSelection awaited = *helperAwaitingSelection_;
    helperAwaitingSelection_.reset();
    // The detach has already taken effect, so a second half that can't go on leaves the selection
    // half done. That is why these cases retire control instead of rejecting the request.
    if (!helperControlMode_ || helperRetired_ || awaited.generation != generation_ ||
        !(awaited.deadline > uptimeSeconds()) || hardware_ == nullptr || shutdownFailure || failureReported_ ||
        audioWorker_ == nullptr) {
        return helperRetire(request);
    }
    if (helperWorkerFailed()) return helperRetire(request);
    const std::optional<std::size_t> index =
        awaited.index ? std::optional<std::size_t>(static_cast<std::size_t>(*awaited.index)) : std::nullopt;
    const std::int32_t block = index ? static_cast<std::int32_t>(*index) : kDetachedBlock;
    // Passing the first deadline on makes both halves share one time budget; the second half
    // doesn't start a new one.
    const Result result = helperSubmit(
        request, HelperControlCommit::selection(HelperControlCommit::Kind::selectionAttach, awaited.node, index),
        awaited.deadline, true,
        [block](VLAudioProcessingWorker* worker) { return vl_audio_worker_submit_selection(worker, block); });
    // Elsewhere a rejection means nothing happened, but here the detach was already applied. The
    // rejection is therefore turned into a failure and control retires.
    if (result.kind == Result::Kind::rejected) {
        helperRetired_ = true;
        return Result::failed(request, result.code);
    }
    return result;
}

Result CaptureEngine::helperSubmitLearning(std::uint64_t request, const platform::Uuid& nodeID, bool begin) {
    platform::requireMainThread();
    if (!helperAdmit(request)) return Result::rejected(request, kHelperControlRefused);
    // Beginning needs an enabled denoiser and a session that has reported ready. Cancelling
    // accepts any node still in the chain, so learning can be stopped on a node that no longer
    // qualifies to start it.
    const std::optional<std::size_t> index = begin ? runningDenoiser(nodeID) : nodeIndex(nodeID);
    if (!helperNodeEditAllowed() || !index || (begin && !reportedReady_)) {
        return Result::rejected(request, kHelperControlRefused);
    }
    const auto block = static_cast<std::uint32_t>(*index);
    const std::uint32_t action = begin ? kLearningBegin : kLearningCancel;
    return helperSubmit(request, HelperControlCommit{}, std::nullopt, false, [=](VLAudioProcessingWorker* worker) {
        return vl_audio_worker_submit_learning(worker, block, action);
    });
}

Result CaptureEngine::helperSubmitRecording(std::uint64_t request, VLPairWriter* transport) {
    platform::requireMainThread();
    if (!helperAdmit(request)) return Result::rejected(request, kHelperControlRefused);
    // recordingTransport_ is not updated here. The pointer waits in the commit and is stored when
    // a poll confirms the command.
    return helperSubmit(request, HelperControlCommit::recording(transport), std::nullopt, false,
                        [transport](VLAudioProcessingWorker* worker) {
                            return vl_audio_worker_submit_recording(worker, transport);
                        });
}

// ---- Noise-learning read ---------------------------------------------------------------------

CaptureEngine::HelperNoiseReadResult CaptureEngine::helperReadNoiseLearning(std::uint64_t request,
                                                                          const platform::Uuid& nodeID) {
    platform::requireMainThread();
    // Checked ahead of admission, so a retired session answers unknown, not unavailable, and the
    // request number is not consumed.
    if (helperControlMode_ && helperRetired_) return HelperNoiseReadResult::unknown();
    if (!helperAdmit(request)) return HelperNoiseReadResult::unavailable();
    const std::optional<std::size_t> index = nodeIndex(nodeID);
    // The read calls the worker directly and gets no ticket, so it yields to a command in flight
    // or a selection between its halves.
    if (helperPendingControl_ || helperAwaitingSelection_ || !helperNodeEditAllowed() || !index || failureReported_ ||
        audioWorker_ == nullptr) {
        return HelperNoiseReadResult::unavailable();
    }
    VLNoiseLearningStatus status{};
    VLDSPNoiseProfileV1 profile{};
    if (vl_audio_worker_learning(audioWorker_, static_cast<std::uint32_t>(*index), kLearningRead, &status, &profile) !=
        0) {
        // A failed read retires control just as an uncertain command does.
        helperRetired_ = true;
        return HelperNoiseReadResult::unknown();
    }
    return HelperNoiseReadResult::value(learningCapture(status, profile));
}

// ---- Polling ---------------------------------------------------------------------------------

std::optional<Result> CaptureEngine::helperPollControl() {
    platform::requireMainThread();
    // An uncertain request is reported once, ahead of all other state, and even when control is
    // already retired.
    if (helperUncertainRequest_) {
        const std::uint64_t request = *helperUncertainRequest_;
        helperUncertainRequest_.reset();
        return Result::unknown(request);
    }
    // Between the halves of a selection there is no ticket to observe. Polling then just watches
    // for expiry or failure, and returns nothing while the caller may still continue.
    if (helperAwaitingSelection_) {
        const HelperAwaitingSelection& awaited = *helperAwaitingSelection_;
        // Copied out because awaited refers into the optional that is reset below.
        const std::uint64_t request = awaited.request;
        if (helperRetired_ || awaited.generation != generation_ || !(awaited.deadline > uptimeSeconds()) ||
            audioWorker_ == nullptr || failureReported_ || shutdownFailure || helperWorkerFailed()) {
            helperAwaitingSelection_.reset();
            return helperRetire(request);
        }
        return std::nullopt;
    }
    if (helperRetired_ || !helperPendingControl_) return std::nullopt;

    const std::uint64_t request = helperPendingControl_->request;
    // The deadline is tested before the worker is asked, so a command that did finish but is
    // polled too late still ends as unknown. A deadline equal to the current time counts as
    // expired.
    if (helperPendingControl_->generation != generation_ || !(helperPendingControl_->deadline > uptimeSeconds()) ||
        audioWorker_ == nullptr) {
        helperPendingControl_.reset();
        return helperRetire(request);
    }
    const VLWorkerObservation observation = vl_audio_worker_observe(audioWorker_, helperPendingControl_->ticket);
    const std::uint64_t state = observation.state & kObservationStateMask;
    if (state == kObservationRunning) return std::nullopt;
    // Taken out of the slot before the outcome is handled, since a pending entry would make
    // helperSubmit refuse the next command, including the second half of a selection.
    const HelperPendingControl pending = std::move(*helperPendingControl_);
    helperPendingControl_.reset();
    const auto code = static_cast<std::int32_t>(static_cast<std::uint32_t>(observation.state >> 32));
    // The worker finished the command with an error. The code is definite, so the result is failed
    // and not unknown, but control retires all the same.
    if (state == kObservationFinished && code != 0) {
        helperRetired_ = true;
        return Result::failed(request, code);
    }
    if (state == kObservationFinished && observation.healthy != 0 && !failureReported_ && !shutdownFailure) {
        return helperApplyCommit(pending);
    }
    // Reached for a state that is neither running nor finished, or for a success reported while
    // the worker or the engine is unhealthy. The mirror is left as it was.
    return helperRetire(request);
}

// Brings the engine's mirror in line with what the worker confirmed. Each kind changes just its
// own fields, and a detach ends in a continuation instead of a final acceptance.
Result CaptureEngine::helperApplyCommit(const HelperPendingControl& pending) {
    const HelperControlCommit& commit = pending.commit;
    switch (commit.kind) {
        case HelperControlCommit::Kind::nodes: activeNodes_ = commit.nodes; break;
        case HelperControlCommit::Kind::selectionDetach: {
            // Checked before the selection is cleared, so a failed worker leaves the mirror
            // untouched.
            if (helperWorkerFailed()) return helperRetire(pending.request);
            selectedSignalNode_.reset();
            selectedSignalIndex_.reset();
            if (VLSpectrumAnalyzer* analyzer = selectedSpectrumStorage_->pointer()) {
                // Never overlaps an analysis: the reset runs on the analysis queue.
                analysisWorker_->sync([analyzer] { vl_spectrum_reset(analyzer); });
            }
            if (helperAudioGrant_) setSignalMonitoringVisible(monitoringVisible_);
            std::optional<std::int64_t> index;
            if (commit.index) index = static_cast<std::int64_t>(*commit.index);
            // Generation and deadline come from the detach command, which lets the continuation
            // notice a restart in between and keeps the time limit of the whole selection.
            helperAwaitingSelection_ =
                HelperAwaitingSelection{pending.request, pending.generation, pending.deadline, commit.node, index};
            return Result::continuationRequired(pending.request);
        }
        case HelperControlCommit::Kind::selectionAttach:
            selectedSignalNode_ = commit.node;
            selectedSignalIndex_ = commit.index;
            break;
        case HelperControlCommit::Kind::recording: recordingTransport_ = commit.transport; break;
        case HelperControlCommit::Kind::learning: break;
    }
    return Result::accepted(pending.request);
}

}  // namespace vl::capture
