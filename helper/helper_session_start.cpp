// The session's start: validates the start body and its configuration, binds the
// session to its local source (or makes sure a sourceless microphone's source really
// is absent), creates the one capture engine with the session's callbacks, starts it,
// takes control of it and starts the progress and meter timers. Also the engine's
// ready callback, which authenticates the driver enrollment, creates the recording
// gate and sends `ready` once.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <unistd.h>

#include "capture/capture_engine_mailbox_port.h"
#include "helper/helper_engine_process.h"
#include "platform/sha256.h"
#include "protocol/helper_evidence_classifiers.h"
#include "protocol/wire_json.h"

namespace vl::helper {

namespace {
// Code and stage travel together in the reports below: -70109 with stage 1 for configuration and
// enrollment trouble, -70101 with stage 8 for a source that may not be captured.
constexpr std::int32_t kConfigurationCode = -70109;
constexpr std::int32_t kSourceCode = -70101;
constexpr std::int32_t kConfigurationStage = 1;
constexpr std::int32_t kStartSourceStage = 8;
constexpr std::size_t kMaximumBlocks = 12;
constexpr std::size_t kMaximumFilterNodes = 12;
constexpr std::size_t kMaximumOutputNameBytes = 320;
constexpr std::size_t kDigestBytes = 32;
constexpr auto kProgressFirst = std::chrono::milliseconds(200);
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

constexpr const char* kInvalidConfiguration = "Invalid helper configuration.";
constexpr const char* kInvalidAbsentConfiguration = "Invalid absent-source configuration.";
constexpr const char* kNotAuthorized = "The selected source is unavailable or not authorized.";
constexpr const char* kStartSourceChanged = "The selected source changed.";
constexpr const char* kControlNotEstablished = "Helper control ownership could not be established.";
constexpr const char* kOwnerLost = "Helper owner was lost.";
constexpr const char* kEnrollmentUnauthenticated = "Driver enrollment could not be authenticated.";

// The source sentences carry the source code when nothing else gave the failure one.
bool sourceSentence(const std::string& message) {
    return message == kStartSourceChanged || message == "Source format became unavailable." ||
           message == "Source format changed during helper admission.";
}

// Checks 1-9 of the start body; the configuration and digest when they pass.
std::optional<std::pair<HelperStartBody, PipelineConfiguration>> validStart(const HelperEnvelope& start) {
    if (!start.body) return std::nullopt;
    HelperStartBody body;
    PipelineConfiguration configuration;
    try {
        body = decodeRecord<HelperStartBody>(*start.body);
        // The size has to be checked before std::equal, which is given no end for the second range
        // and would read past a digest shorter than 32 bytes.
        if (body.configurationDigest.size() != kDigestBytes) return std::nullopt;
        const platform::Sha256Digest digest = platform::sha256(body.configuration);
        // The digest covers the configuration bytes exactly as received, so it is compared before
        // they are decoded; bytes that do not match never reach the second decoder.
        if (!std::equal(digest.begin(), digest.end(), body.configurationDigest.begin())) return std::nullopt;
        configuration = decodeRecord<PipelineConfiguration>(body.configuration);
    } catch (const platform::JsonError&) {
        return std::nullopt;
    }
    // The configuration must name the same output and input as the envelope. Otherwise the session
    // would run under one identity with the settings of another.
    if (!configuration.outputID || *configuration.outputID != start.identity.outputID) return std::nullopt;
    if (!helperUIDBytesEqual(configuration.inputUID, start.identity.sourceUID)) return std::nullopt;
    if (configuration.blocks.size() > kMaximumBlocks) return std::nullopt;
    if (configuration.filterNodes && configuration.filterNodes->size() > kMaximumFilterNodes) return std::nullopt;
    if (configuration.outputName.size() > kMaximumOutputNameBytes) return std::nullopt;
    // Rejects NaN and infinities before a value can enter the processing chain, where later
    // arithmetic would carry them on.
    for (const ProcessingBlock& block : configuration.blocks) {
        if (!std::isfinite(block.value)) return std::nullopt;
    }
    if (configuration.outputVolume && !std::isfinite(*configuration.outputVolume)) return std::nullopt;
    return std::make_pair(std::move(body), std::move(configuration));
}
}  // namespace

// Every step may end the start, and a later step relies on the earlier ones: the binding exists
// before the engine can ask about its source, and the engine exists before its callbacks or
// failStart use it.
void HelperEngineProcess::begin(const HelperEnvelope& start) {
    platform::requireMainThread();
    const HelperIdentity& sourceIdentity = start.identity;
    auto checked = validStart(start);
    if (!checked) {
        report(start, kInvalidConfiguration, kConfigurationCode, kConfigurationStage);
        return;
    }
    // Both references point into checked, which lives until begin returns. What must last longer
    // is copied, as the callbacks do with start.
    const HelperStartBody& body = checked->first;
    const PipelineConfiguration& configuration = checked->second;

    // 10: the start the stop may name as the pre-capture fault's.
    const std::optional<Bytes> evidenceDigest = HelperPreCaptureSourceUnavailableEvidence::startDigest(start);
    // Kept only when the evidence digest computed from the envelope equals the one in the body.
    // The source-loss stop later needs this message to report a reader underrun against the start.
    if (evidenceDigest && *evidenceDigest == body.configurationDigest) validatedStartMessage = start;
    // 11
    {
        // engineReady reads the digest under the same lock. The state is checked in the same step,
        // so a session that has already left started creates no engine.
        std::lock_guard<std::mutex> guard(conditionLock);
        configDigest = body.configurationDigest;
        if (state_ != HelperSessionState::started) return;
    }

    const bool present = !sourceIdentity.isAbsentOutput();
    if (!present) {
        // 12
        const auto& measured = configuration.measuredSourceFormat;
        // With no device to measure, the format has to come from the configuration: matchSource
        // must be off, and a valid measured format must carry this source's UID.
        if (configuration.matchSource || !measured || !measured->isValid() ||
            !helperUIDBytesEqual(measured->sourceUID, sourceIdentity.sourceUID)) {
            report(start, kInvalidAbsentConfiguration, kConfigurationCode, kConfigurationStage);
            return;
        }
        if (!absenceCurrent(sourceIdentity, configuration)) return;  // the source is back
    } else {
        // 13
        if (!captureAuthorized()) {
            report(start, kNotAuthorized, kSourceCode, kStartSourceStage);
            return;
        }
        LocalSourceObservation observation = observeLocalSource(sourceIdentity);
        if (observation.device) {
            // A session binds once. An existing binding here means that a start already got this
            // far, and a second one ends the session rather than replacing the device.
            if (localSourceBinding) {
                peerLost();
                return;
            }
            // The binding must be in place before the engine starts, because currentDevice, which
            // answers the engine's source check, returns empty without one.
            localSourceBinding = HelperLocalSourceBinding{sourceIdentity, *observation.device};
        } else if (observation.failure) {
            reportPreCaptureSourceUnavailable(start, body.configurationDigest, *observation.failure);
            return;
        } else {
            // Neither a device nor a failure: the observation found no fault, yet no capture input
            // matches. There is nothing to report as evidence, so the session ends as if its peer
            // were lost.
            peerLost();
            return;
        }
    }

    // 14: the engine and its callbacks, each holding the session weakly.
    std::weak_ptr<HelperEngineProcess> weak = weak_from_this();
    // The session owns the engine and the engine keeps these callbacks, so a strong pointer here
    // would be a cycle that keeps both alive. The envelope is captured by value because the
    // callbacks outlive the start parameter.
    auto audioGrant = [weak, start](std::uint64_t bytes) -> std::uint64_t {
        auto session = weak.lock();
        // Once the session is gone no grant can come, so the request ends with an exception
        // instead of a number that could be taken for a grant.
        if (!session) throw PipelineEditError(kOwnerLost);
        return session->awaitGrant(bytes, start.identity);
    };
    auto sourceCurrent = [weak, start](const capture::InputDevice& device) {
        auto session = weak.lock();
        if (!session) return capture::HelperSourceState::unavailable;
        return session->helperSourceCurrent(device, start.identity);
    };
    auto created = std::make_shared<capture::CaptureEngine>(audioGrant, sourceCurrent);
    // The optional carries two facts. Unset means no stage meters at all, false means meters are
    // supported but hidden for now, and true means supported and visible.
    supportsStageMeters = body.monitoringVisible.has_value();
    monitoringVisible = body.monitoringVisible.value_or(false);
    created->setSignalMonitoringVisible(monitoringVisible);
    // Stored before the start below, since engineReady gives up on an empty engine and failStart
    // dereferences it without a check.
    engine = created;
    // These callbacks are set before the engine is started or marked absent, so that an event
    // raised during that call already has a receiver.
    created->outputVolumeChanged = [weak](const OutputVolumeState& state) {
        if (auto session = weak.lock()) session->engineOutputVolumeChanged(state);
    };
    created->ready = [weak, start] {
        if (auto session = weak.lock()) session->engineReady(start);
    };
    created->failed = [weak](const std::string& message, bool sourceMayBeMissing) {
        if (auto session = weak.lock()) session->engineFailed(message, sourceMayBeMissing);
    };

    // 15-16
    try {
        if (!present) {
            created->markAbsent(configuration);
        } else {
            // The catalog is asked again right before the start, because the device seen at
            // binding may have changed while the engine was being set up. An empty answer becomes
            // a source failure through failStart.
            std::optional<capture::InputDevice> device = currentDevice(sourceIdentity);
            if (!device) throw PipelineEditError(kStartSourceChanged);
            created->start(*device, configuration);
        }
        // Control comes before the mailbox. If it is refused, nativeMailbox stays empty,
        // submitSharedControl ignores requests, and no timer is started.
        if (!created->enableHelperControl()) throw PipelineEditError(kControlNotEstablished);
    } catch (const HelperAbsenceSuperseded&) {
        return;
    } catch (const HelperAdmissionCancelled& cancelledStart) {
        failStart(start, cancelledStart.what(), true);
        return;
    } catch (const std::exception& failure) {
        failStart(start, failure.what(), false);
        return;
    }

    // 17
    nativeMailbox = std::make_unique<capture::HelperNativeMailbox>(
        std::make_shared<capture::CaptureEngineMailboxPort>(created));
    // 18
    progressTimer = std::make_unique<platform::TimerSource>(platform::mainQueue());
    progressTimer->setEventHandler([weak] {
        if (auto session = weak.lock()) session->progressTick();
    });
    progressTimer->schedule(platform::DispatchClock::now() + kProgressFirst, kProgressInterval,
                            platform::DispatchDuration(0));
    // The timer is resumed only after its handler and schedule are set; the first tick is due 200
    // ms from now and the rest follow every 200 ms.
    progressTimer->resume();
    // 19
    if (supportsStageMeters && present) {
        meterTimer = std::make_unique<platform::TimerSource>(platform::mainQueue());
        meterTimer->setEventHandler([weak] {
            if (auto session = weak.lock()) session->meterTick();
        });
        scheduleMeters();
        meterTimer->resume();
    }
}

// Decides whether a failed start is reported at all and, if so, under which code and stage. It
// needs an engine, so it is used only after begin has stored one.
void HelperEngineProcess::failStart(const HelperEnvelope& start, const std::string& message, bool cancelledStart) {
    bool stopped = false;
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        stopped = state_ != HelperSessionState::started;
    }
    capture::CaptureEngine& current = *engine;
    // Silence needs all of it: the session has left started, the engine ended by cancellation,
    // there is no native failure, and the latest snapshot is missing or has code 0. A real failure
    // during a cancelled start is still reported.
    if (stopped && cancelledStart && !current.lastNativeFailureSnapshot &&
        (!current.latestFailureSnapshot || current.latestFailureSnapshot->code == 0)) {
        // The cancellation itself left no failure to report.
        suppressCancellationSnapshot = true;
        return;
    }
    // The session's own sentences come without a code: give them one, so that the
    // engine's snapshot, the fault and the final agree.
    if (current.lastFailureCode == 0) {
        const std::int32_t code = sourceSentence(message) ? kSourceCode : kConfigurationCode;
        current.lastFailureCode = code;
        if (current.latestFailureSnapshot && current.latestFailureSnapshot->code == 0) {
            current.latestFailureSnapshot->code = code;
        }
        // Snapshots are patched one by one and only where their code is 0, so an earlier failure
        // with a code of its own keeps it.
        if (current.firstNonSourceFailureSnapshot && current.firstNonSourceFailureSnapshot->code == 0) {
            current.firstNonSourceFailureSnapshot->code = code;
        }
        if (current.latestFailureSnapshot) current.failureStage = current.latestFailureSnapshot->stage;
    }
    report(start, message, current.lastFailureCode, current.failureStage);
}

// Runs when the engine calls ready, and sends the session's ready only after the enrollment, the
// binding and the recording gate are settled. A failed step leaves deliveryReady unset.
void HelperEngineProcess::engineReady(const HelperEnvelope& start) {
    platform::requireMainThread();
    std::shared_ptr<capture::CaptureEngine> current = engine;
    // After a reported fault the session must not announce itself ready, even if the engine's
    // callback still comes.
    if (!current || hasReportedFault) return;
    // 2
    const std::optional<HelperDriverEnrollment> enrollment = current->authenticatedDriverEnrollment();
    const std::optional<OutputVolumeState> volume = current->outputVolumeState();
    // The enrollment must belong to the driver instance that now answers for the volume: an
    // enrollment for epoch 7 beside a volume state of epoch 8 is refused.
    if (!enrollment || !volume || enrollment->driverEpoch != volume->epoch) {
        report(start, kEnrollmentUnauthenticated, kConfigurationCode, kConfigurationStage);
        current->stop(true);
        return;
    }
    // 3
    HelperReaderReadyBinding binding;
    binding.engine = current.get();
    binding.identity = start.identity;
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        binding.configDigest = configDigest;
    }
    binding.driverEpoch = enrollment->driverEpoch;
    // The first binding stays. A later ready with another engine, identity, digest or epoch does
    // not replace it but marks the binding invalid, while an identical one changes nothing.
    if (!readerReadyBinding) {
        readerReadyBinding = binding;
    } else if (!(*readerReadyBinding == binding)) {
        readerReadyBindingInvalid = true;
    }
    // 4: the recording gate, bound to this start, the driver's epoch and both processes.
    const std::optional<OutputVolumeState> volumeNow = current->outputVolumeState();
    std::shared_ptr<HelperRecordingIngress> gate =
        volumeNow ? HelperRecordingIngress::make(start.identity, volumeNow->epoch, static_cast<std::int32_t>(::getppid()),
                                                 static_cast<std::int32_t>(::getpid()))
                  : nullptr;
    // No gate means that the volume state has gone since the check above or that the gate could
    // not be made. Without it no recording could be admitted, so the session ends instead of
    // sending ready.
    if (!gate) {
        peerLost();
        return;
    }
    // 5: one gate and one ready per session.
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        // The gate was made outside the lock, so the session may have been stopped or already
        // given a gate meanwhile. In that case the new gate is dropped on return and no second
        // ready goes out.
        if (state_ != HelperSessionState::started || recordingIngress || deliveryReady) return;
        recordingIngress = std::move(gate);
    }
    // 6
    deliveryReady = true;
    (void)sendProgress(HelperOperation::ready, start.requestID, start.identity, *current);
}

}  // namespace vl::helper
