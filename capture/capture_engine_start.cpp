// The start sequence: refusals before anything is touched, then the output, the
// measured source, storage admission with the DSP, analysers and ring, the transport
// size, the output configuration, the hardware capture, the worker, the timers and
// the bounded hardware start. Any failure from the output on files a snapshot and
// tears everything down, driver output included, before the error goes on.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "capture/engine_thread.h"
#include "model/filter_catalog.h"
#include "model/filter_runtime.h"
#include "native/capture_ring.h"
#include "native/signal_meter.h"
#include "native/status.h"
#include "platform/dispatch.h"
#include "platform/host_clock.h"
#include "platform/number_text.h"
#include "platform/os_status.h"

namespace vl::capture {
namespace {

// Used in message text alone; vl_driver_check_protocol does the actual comparison.
constexpr const char* kProtocolText = "6";
// As Float32 this is 32768 × 4 = 131072 bytes a channel, the figure in kRingBytesPerChannel, so
// the two must change together. At 48 kHz it holds about 683 ms.
constexpr std::uint32_t kRingFrames = 32768;
constexpr std::uint32_t kMaxChannels = 8;
constexpr double kPeakHoldSeconds = 1.0;
constexpr double kStartAllowanceSeconds = 5.0;

// Storage estimate terms, in bytes per channel unless named otherwise.
constexpr std::uint64_t kRingBytesPerChannel = 131072;
constexpr std::uint64_t kRingFixedBytes = 524288;
// storageBase multiplies this and the next constant by kFloatBytes, so despite the name one probe
// counts as 2048 × 4 = 8192 bytes per channel, and the fixed part as 26624.
constexpr std::uint64_t kProbeBytesPerProbe = 2048;
constexpr std::uint64_t kProbeFixedFloats = 6656;
constexpr std::uint64_t kFloatBytes = 4;
constexpr std::uint64_t kAnalyserBytesPerChannel = 327680;
constexpr std::uint64_t kConverterBytesPerChannel = 262144;
constexpr std::uint64_t kWorkerFixedBytes = 1048576;

// Stages of a start failure.
constexpr std::int32_t kStageOutput = 1;
// The numbers identify a stage and do not give its order. A successful start passes through 1, 2,
// 3, 4, 5, 7, 19, 6 and 18.
constexpr std::int32_t kStageSource = 2;
constexpr std::int32_t kStageTiming = 3;
constexpr std::int32_t kStageConfigure = 4;
constexpr std::int32_t kStageHardware = 5;
constexpr std::int32_t kStageHardwareStart = 6;
constexpr std::int32_t kStageBaseline = 7;
constexpr std::int32_t kStageAllowance = 18;
constexpr std::int32_t kStageWorker = 19;

constexpr const char* kEnrolledStartMessage = "This helper engine has already been enrolled and cannot start another worker.";
constexpr const char* kVolumeMessage = "Output volume must be between 0 and 1 before capture starts.";
constexpr const char* kMetersMessage =
    "Could not allocate bounded signal analysis storage. No microphone capture started.";
constexpr const char* kNoDriverMessage =
    "Virtual microphone driver is not installed. Review and install the built driver before starting.";
constexpr const char* kIdentityChangedMessage = "Output identity cannot change while a session exists.";
constexpr const char* kTopologyMessage = "The measured source topology is invalid; saved configuration was retained.";
constexpr const char* kChannelCountMessage =
    "The source channel count changed. Turn this microphone off and on to renegotiate its format; no channels were "
    "dropped.";
constexpr const char* kOverflowMessage = "Audio storage size overflow.";
constexpr const char* kRingMessage = "Could not allocate bounded all-channel audio buffers.";
constexpr const char* kLargerBudgetMessage =
    "The reconnected source needs a larger timing budget than this session reserved. Turn this microphone off and on "
    "to start a fresh session. Other microphones keep running.";
constexpr const char* kAllowanceMessage =
    "Physical input startup exceeded the bounded five-second allowance. No audio was published.";


}  // namespace

// Called before the work of a stage, so that a throw inside it is filed under the right number.
// The hook runs after the number is set and may itself end the start by throwing.
void CaptureEngine::atStartStage(std::int32_t stage) {
    failureStage = stage;
    if (startStageHook_) startStageHook_(stage);
}

// Runs on the main thread and either returns with the engine running or throws. Failures before
// the try block change no state to starting and need no teardown; from prepareOutput on, the catch
// block files the failure and undoes the work. The graph itself is built in startGraph.
void CaptureEngine::start(const InputDevice& device, const PipelineConfiguration& config) {
    debugRequireMainThread();
    // Refusals that touch nothing.
    if (helperControlMode_) throw platform::Error::velmora(kRefusalCode, kEnrolledStartMessage);
    // Thrown before the resets below, so a refused call leaves the failure details of the previous
    // run readable.
    if (shutdownFailure) throw platform::Error::velmora(kRefusalCode, *shutdownFailure);
    const double volume = config.effectiveOutputVolume();
    // NaN fails both range comparisons, so without the finite test it would pass as a valid
    // volume.
    if (!std::isfinite(volume) || volume < 0.0 || volume > 1.0) {
        throw platform::Error::velmora(kRefusalCode, kVolumeMessage);
    }

    // The previous graph goes; the driver output stays for reuse.
    (void)stopOwnedGraph(OwnedGraphStop{});
    // retainStartupFailure copies several of these fields into its snapshot, so values left from
    // the previous run would be filed as if they belonged to this one.
    initialHardwareTiming_.reset();
    initialHelperStreams_.reset();
    lastFailureCode = 0;
    failureStage = kStageOutput;
    helperConfigRejection.reset();
    failedPacketOrdinal = 0;
    failedPacketAgeMS = 0;
    failedSendMS = 0;
    startDurationMS = 0;
    diagnosticRate = 0;
    failedDSPMS = 0;
    failedBridgeMS = 0;
    failedSendStartMS = 0;
    startupExcludedFrames = 0;
    startupFreshWaitMS = 0;

    // Asked a second time because the stop above lies between: a teardown that could not finish
    // must block the new graph.
    if (shutdownFailure) throw failure(*shutdownFailure, kRefusalCode);
    // One missing stage meter is enough to refuse, since the graph hands the meters to the worker
    // later without testing them again.
    bool metersMissing = signalMeter_ == nullptr;
    for (VLSignalMeter* meter : stageMeters_) metersMissing = metersMissing || meter == nullptr;
    if (metersMissing) throw failure(kMetersMessage, kRefusalCode);
    // Driver presence and protocol are settled before the state becomes starting, so a missing
    // driver does not reach the teardown in the catch block.
    const std::uint32_t driver = vl_driver_find();
    if (driver == 0) throw failure(kNoDriverMessage, kRefusalCode);
    if (vl_driver_check_protocol(driver) != 0) {
        throw failure(std::string("Install the matching protocol ") + kProtocolText +
                          " app and driver before microphone permission or capture.",
                      kRefusalCode);
    }

    transition(CaptureEngineState::starting);
    try {
        prepareOutput(driver, config);
        startGraph(device, config, driver);
    } catch (...) {
        // Must come before the teardown, because it reads the counters and the latched failure
        // from the worker that the teardown takes away.
        retainStartupFailure();
        // A configure whose release was unconfirmed keeps refusing later starts, even
        // though this teardown frees the graph and returns the reservation.
        const std::optional<std::string> configureCleanup = shutdownFailure;
        OwnedGraphStop options;
        // Unlike the stop at the top of start, which keeps the driver output for the new graph, a
        // failed start gives it up.
        options.releaseDriver = true;
        (void)stopOwnedGraph(options);
        // A failure set by the teardown itself is the newer one and is kept; the earlier one is
        // put back only if the teardown left none.
        if (!shutdownFailure && configureCleanup) shutdownFailure = configureCleanup;
        // Rethrows the original error, with its code and message unchanged by the cleanup.
        throw;
    }
    transition(CaptureEngineState::running);
}

// Shared by start and markAbsent. Creates the output context on first use and reuses it
// afterwards, so a reconnect finds the same output.
void CaptureEngine::prepareOutput(std::uint32_t driver, const PipelineConfiguration& config) {
    // Without an output ID no context is created, and while outputContext_ is null the callers use
    // the vl_driver functions with plugin_ instead.
    if (!config.outputID) return;
    // The context was created for one ID and cannot be renamed to another, so a different ID is
    // refused while the old identity is held.
    if (outputIdentity_ && *outputIdentity_ != *config.outputID) throw failure(kIdentityChangedMessage, kRefusalCode);
    if (outputContext_ == nullptr) {
        std::int32_t status = 0;
        VLOutputContext* ctx = vl_output_create(driver, config.outputID->lowerString().c_str(), &status);
        if (ctx == nullptr || status != 0) {
            // A context can come back along with an error status. It has not been stored yet, so
            // it must be destroyed here or it would leak.
            if (ctx != nullptr) (void)vl_output_destroy(ctx);
            // A null context with status 0 still needs a nonzero error code, hence the fallback.
            throw failure("Could not allocate an independent virtual output (" + dec(status) + ").",
                          status != 0 ? status : kRefusalCode);
        }
        outputContext_ = ctx;
    }
    // Assigned after creation succeeded, so a failed attempt does not tie the engine to that ID.
    outputIdentity_ = config.outputID;
}

// Estimates the bytes of a graph before its DSP. With 2 channels and 3 probes the terms are 262144
// for ring data, 524288 fixed, 2 × (3 × 2048 + 6656) × 4 = 102400 for probes, 655360 for
// analysers, 524288 for converters and 1048576 for the worker: 3117056 in sum, plus the transport
// peak. The sums are 64-bit, and channels has been limited to 8 by the caller.
std::uint64_t CaptureEngine::storageBase(std::uint32_t channels) const {
    const std::uint64_t c = channels;
    const std::uint64_t p = activeProbeCount_;
    return vl_output_transport_local_peak_bytes() + c * kRingBytesPerChannel + kRingFixedBytes +
           c * (p * kProbeBytesPerProbe + kProbeFixedFloats) * kFloatBytes + c * kAnalyserBytesPerChannel +
           c * kConverterBytesPerChannel + kWorkerFixedBytes;
}

// Builds the graph in dependency order: format, storage, timing, output, hardware, worker, then
// the hardware start. It stores each piece in a member as soon as it exists and does no cleanup of
// its own; on a throw, start tears down whatever has been stored.
void CaptureEngine::startGraph(const InputDevice& device, const PipelineConfiguration& config, std::uint32_t driver) {
    isSilent_ = false;
    // An output that does not follow its source sets a lower bound for the transport size, which
    // the timing stage combines with what the hardware needs.
    if (!config.matchSource) {
        pinnedTransportFrames_ = publishedTransportFrames_ != 0 ? publishedTransportFrames_ : kUnfollowedTransportFrames;
    }
    activeNodes_ = FilterCatalogAdapter::nodes(config);
    // storageBase reads this count, so the nodes must be resolved before the estimate.
    activeProbeCount_ = activeNodes_.size();
    activeSourceUID_ = config.inputUID;

    // Source and storage.
    atStartStage(kStageSource);
    // Repeated at the timing, hardware and hardware start stages, since time passes between them
    // and an earlier answer may no longer hold.
    requireCurrentHelperSource(device);
    VLHardwareFormat format{};
    const std::int32_t formatStatus = vl_hardware_capture_format(device.id, &format);
    // The upper bound also protects what follows: storage estimate, ring and worker are sized from
    // this count. A bad count with status 0 is reported with the refusal code.
    if (formatStatus != 0 || format.channelCount < 1 || format.channelCount > kMaxChannels) {
        throw failure("The selected input must supply all 1–8 channels as packed Float32 at one common 44.1–192 kHz "
                      "rate. Unsupported/mixed topology was not truncated (Core Audio " +
                          dec(formatStatus) + ").",
                      formatStatus != 0 ? formatStatus : kRefusalCode);
    }
    MeasuredSourceFormat measured;
    measured.sourceUID = config.inputUID;
    measured.sampleRate = format.sampleRate;
    measured.channelCount = format.channelCount;
    // The buffer count is capped before it indexes the array; a larger reported count is cut to 8
    // here and left to isValid() to judge.
    for (std::uint32_t i = 0; i < std::min(format.bufferCount, kMaxChannels); ++i) {
        measured.bufferChannels.push_back(format.bufferChannels[i]);
    }
    // Sixteen hex digits and the terminating NUL. The zero padding gives each value one
    // fixed-width text: 0xab becomes 00000000000000ab.
    char fingerprint[17];
    std::snprintf(fingerprint, sizeof fingerprint, "%016" PRIx64, format.layoutFingerprint);
    measured.layoutFingerprint = fingerprint;
    if (!measured.isValid()) throw failure(kTopologyMessage, kRefusalCode);
    // Compares against the format of the earlier session, so it must run before sourceFormat is
    // overwritten. A configured output keeps its channel count: 2 channels coming back as 4 is
    // refused, while a changed sample rate alone passes this test.
    if (hasConfiguredOutput_ && sourceFormat && sourceFormat->channelCount != measured.channelCount) {
        throw failure(kChannelCountMessage, kVLStatusChannelCount);
    }
    // The stream pins taken here are compared with a second reading just before the hardware
    // starts.
    if (helperSourceCurrent_) initialHelperStreams_ = helperStreamPins(device.id);
    // Stored after the checks, so a rejected topology leaves the last good format in place, and
    // before the callback, so a listener sees the new one.
    sourceFormat = measured;
    if (sourceFormatChanged) sourceFormatChanged(measured);

    const std::uint32_t channels = format.channelCount;
    // The DSP size is not known yet. The callback below receives it from createProcessor and
    // reserves both parts as one sum, so a refusal leaves the start before the ring is allocated.
    const std::uint64_t base = storageBase(channels);
    DSPPipelineHandle pipeline =
        FilterRuntimeAdapter::createProcessor(config, channels, measured, [this, base](std::uint64_t dspBytes) {
            // Unsigned addition wraps, and a wrapped sum is smaller than either part: a base of
            // 3117056 plus 2^64 − 1 gives 3117055, which would be admitted as a small request.
            if (base + dspBytes < base) throw failure(kOverflowMessage, kRefusalCode);
            reserveAudio(base + dspBytes);
        });
    // Ownership moves from the handle to the raw member here. Until this line the handle cleans up
    // after a throw; from here on the teardown in start must.
    dsp_ = pipeline.release();
    spectrumStorage_->prepare(channels);
    selectedSpectrumStorage_->prepare(channels);
    const std::uint64_t holdTicks = platform::secondsToHostTicks(kPeakHoldSeconds);
    vl_signal_meter_hold_ticks(signalMeter_, holdTicks);
    for (VLSignalMeter* meter : stageMeters_) vl_signal_meter_hold_ticks(meter, holdTicks);
    // Resolves the selected node to its position in the new node list. It stays empty if that node
    // is not part of this configuration, so an index from the old graph cannot point at the wrong
    // block.
    selectedSignalIndex_.reset();
    for (std::size_t i = 0; i < activeNodes_.size(); ++i) {
        if (selectedSignalNode_ && activeNodes_[i].id == *selectedSignalNode_) {
            selectedSignalIndex_ = i;
            break;
        }
    }
    // The last argument is host ticks per frame. The division gives that only because the peak
    // hold is exactly one second: with 24000000 ticks a second and 48000 Hz it is 500. A different
    // kPeakHoldSeconds would need its own tick count here.
    ring_ = vl_capture_ring_create_channels(kRingFrames, channels,
                                            static_cast<double>(holdTicks) / format.sampleRate);
    if (ring_ == nullptr) throw failure(kRingMessage, kRefusalCode);
    nativeRate_ = format.sampleRate;
    diagnosticRate = format.sampleRate;

    // Timing.
    atStartStage(kStageTiming);
    requireCurrentHelperSource(device);
    VLHardwareTiming timing{};
    const std::int32_t timingStatus = vl_hardware_capture_timing(device.id, &timing, format.sampleRate);
    if (timingStatus != 0) {
        throw failure("The input timing could not be supported within the bounded transport window (Core Audio " +
                          dec(timingStatus) + ").",
                      timingStatus);
    }
    // Kept because createWorker takes the hardware period from it.
    initialHardwareTiming_ = timing;
    std::uint32_t frames = 0;
    // A size already published may not grow during the session. Nothing published: the larger of
    // the hardware need and the pinned size. Published 1024 and needed 512: stays 1024. Published
    // 1024 and needed 2048: refused.
    if (publishedTransportFrames_ == 0) {
        frames = std::max(timing.transportFrames, pinnedTransportFrames_);
    } else if (publishedTransportFrames_ >= timing.transportFrames) {
        frames = publishedTransportFrames_;
    } else {
        throw failure(kLargerBudgetMessage, kVLStatusCaptureTiming);
    }
    plugin_ = driver;  // the driver found and checked before the output was prepared

    atStartStage(kStageConfigure);
    // Must follow the timing stage, which supplies the size, and precede the hardware, so an
    // output that cannot be activated stops the start before capture is prepared.
    configureOutput(config, frames);

    // Hardware capture.
    atStartStage(kStageHardware);
    requireCurrentHelperSource(device);
    std::int32_t createStatus = 0;
    VLHardwareCapture* owner = nullptr;
    VLHardwareCapture* capture =
        vl_hardware_capture_create_format_owned(device.id, ring_, &format, frames, &createStatus, &owner);
    // A failed creation can still hand back an owner. Storing it keeps the handle within reach of
    // the teardown instead of losing it when the throw below leaves this function.
    hardware_ = capture != nullptr ? capture : owner;
    activeHardwareDeviceID_ = device.id;
    if (capture == nullptr) {
        throw failure("Could not prepare hardware input (Core Audio " + dec(createStatus) +
                          "). Error −70104 means its current buffer/latency no longer fits the negotiated transport "
                          "budget; no hardware settings were changed.",
                      createStatus != 0 ? createStatus : kRefusalCode);
    }

    // Baseline counters.
    atStartStage(kStageBaseline);
    // The driver's counters can already be above zero from earlier use. This reading is handed to
    // the worker as its baseline, so it has to be taken before createWorker.
    std::int32_t statsStatus = 0;
    if (outputContext_ != nullptr) {
        VLOutputStats stats{};
        statsStatus = vl_output_get_stats(outputContext_, &stats);
        baselineStats_ = stats.stats;
    } else {
        statsStatus = vl_driver_get_stats(plugin_, &baselineStats_);
    }
    if (statsStatus != 0) {
        throw failure("Virtual microphone lifecycle/statistics failed (" + dec(statsStatus) + ").", statsStatus);
    }
    // Cleared before the timers are armed, since heartbeat returns early while a failure counts as
    // reported.
    failureReported_ = false;
    reportedReady_ = false;
    // The clock starts before the worker is created, so worker setup and the hardware start share
    // the five seconds.
    startupDeadline_ = platform::hostTicksNow() + platform::secondsToHostTicks(kStartAllowanceSeconds);

    // Worker and timers.
    atStartStage(kStageWorker);
    // The worker is created, started and connected to the ring before the hardware runs, so there
    // is a consumer from the first captured packet.
    createWorker();
    armTimers();

    // Hardware start.
    atStartStage(kStageHardwareStart);
    requireCurrentHelperSource(device);
    // Differing or unreadable stream pins are dropped and the start goes on; they are kept only if
    // both readings agree.
    if (initialHelperStreams_) {
        const std::optional<std::vector<HelperStreamPin>> again = helperStreamPins(device.id);
        if (!again || *again != *initialHelperStreams_) initialHelperStreams_.reset();
    }
    const std::uint64_t t0 = platform::hostTicksNow();
    const std::int32_t startStatus = vl_hardware_capture_start(hardware_);
    const std::uint64_t t1 = platform::hostTicksNow();
    // The guard avoids an unsigned wrap to a huge duration should the second reading be the
    // smaller one.
    startDurationMS = platform::hostTicksToSeconds(t1 >= t0 ? t1 - t0 : 0) * 1000.0;
    if (startStatus != 0) {
        throw failure("Could not start the selected microphone (Core Audio " + dec(startStatus) + ").", startStatus);
    }
    VLAudioWorkerStats stats{};
    vl_audio_worker_stats(audioWorker_, &stats);
    startupExcludedFrames = stats.startupExcludedFrames;

    atStartStage(kStageAllowance);
    // The start call is measured, not interrupted: a call that returns at or after the deadline is
    // treated as a failure although the hardware did start, and the teardown stops it again.
    if (t1 >= startupDeadline_) {
        throw failure(kAllowanceMessage, kVLStatusStartupDeadline);
    }
    // Tells the worker when the hardware start returned. It comes after the allowance check, so a
    // start that took too long is not confirmed to the worker.
    vl_audio_worker_started(audioWorker_, t1);
    // Comes last because the summary reads the negotiated size, the DSP and the worker's converter
    // latency.
    diagnostics = startSummary(device);
}

// Activates the output for a live source through the output context if there is one, otherwise
// through the driver directly. On success it records the transport size; on failure it gathers the
// transport diagnostic into the message and throws.
void CaptureEngine::configureOutput(const PipelineConfiguration& config, std::uint32_t frames) {
    const std::string& name = config.outputName;
    const std::uint32_t channels = sourceFormat ? static_cast<std::uint32_t>(sourceFormat->channelCount) : 0;
    const double volume = config.effectiveOutputVolume();
    const std::uint32_t seed = hasConfiguredOutput_ ? 0 : 1;
    std::int32_t status = 0;
    if (name.find('\0') != std::string::npos) {
        // A name cut short at its NUL would be a different name: refused as the driver
        // refuses a name it cannot take.
        status = platform::kAudioIllegalOperationError;
    } else if (outputContext_ != nullptr) {
        status = vl_output_configure(outputContext_, name.c_str(), 1, config.matchSource ? 1 : 0, 1, frames, volume,
                                     channels, seed);
    } else {
        status = vl_driver_configure(plugin_, name.c_str(), 1, config.matchSource ? 1 : 0, 1, frames, volume,
                                     channels, seed);
    }
    // The volume is published after a successful configure and before the diagnostic is read, so
    // it is in place before capture begins.
    if (status == 0) {
        hasConfiguredOutput_ = true;
        publishVolumeForLifecycle();
    }
    const VLTransportDiagnostic d =
        outputContext_ != nullptr ? vl_output_diagnostic(outputContext_) : vl_driver_transport_diagnostic();
    if (status != 0) {
        // Evidence is kept just for a helper that has its audio grant and an output context but
        // neither hardware nor worker yet, so the rejection can be tied to the configure step
        // alone.
        if (helperAudioGrant_ && outputContext_ != nullptr && hardware_ == nullptr && audioWorker_ == nullptr) {
            VLConfigPropertyEvidenceV1 e{};
            // The record must be readable, of version 1 and complete, carry the same status as
            // this failure, be one of two known rejections and show a finished cleanup. Anything
            // else is left out, because it might describe another attempt.
            if (vl_output_config_property_evidence_v1(outputContext_, &e, sizeof e) == 0 && e.version == 1 &&
                e.propertyAttempted == 1 && e.localFieldsPresent == 1 && e.propertyStatus == status &&
                (status == platform::kAudioIllegalOperationError || status == kVLStatusTransport) &&
                e.cleanupStatus == 0) {
                helperConfigRejection = e;
            }
        }
        const std::string detail = "stage=" + dec(d.stage) + ", error=" + dec(d.error) +
                                   ", driverStage=" + dec(d.driverStage) + ", driverError=" + dec(d.driverError) +
                                   ", cleanupStatus=" + dec(d.releaseStatus);
        // A nonzero release status means the transport may still be held. Setting shutdownFailure
        // makes later starts and markAbsent refuse instead of building on it; start carries it
        // across its teardown.
        if (d.releaseStatus != 0) {
            shutdownFailure = "No physical capture started, but virtual transport cleanup is unconfirmed (" +
                              dec(d.releaseStatus) + "). Quit before retrying.";
        }
        throw failure("Virtual microphone could not be activated (Core Audio " + dec(status) + "; " + detail +
                          "). Protocol " + kProtocolText + " app/driver and a wired shared-memory handshake are required.",
                      status);
    }
    // Recorded after success only. The published size then limits the timing stage of the next
    // start and is reused by an output that does not follow its source.
    negotiatedTransportFrames_ = frames;
    publishedTransportFrames_ = frames;
}

// Gathers the graph's parts into one configuration, creates the worker, starts its thread and
// connects the ring to it. Ring, hardware, DSP, analysers and baseline must be ready before this
// call. The worker receives bare pointers, so these parts have to outlive it.
void CaptureEngine::createWorker() {
    VLAudioWorkerConfig c{};
    c.ring = ring_;
    c.hardware = hardware_;
    c.pipeline = dsp_;
    c.output = outputContext_;
    c.legacyDriver = plugin_;
    c.transportFrames = negotiatedTransportFrames_;
    // Zero stands for an unknown period when no timing was measured; in startGraph the timing has
    // been set by now.
    c.periodFrames = initialHardwareTiming_ ? initialHardwareTiming_->bufferFrames : 0;
    c.blockCount = static_cast<std::uint32_t>(activeProbeCount_);
    c.channelCount = sourceFormat ? static_cast<std::uint32_t>(sourceFormat->channelCount) : 0;
    c.sampleRate = sourceFormat ? sourceFormat->sampleRate : 0;
    // The configuration has fixed-size arrays, so the copy stops at their capacity even if the
    // filter list is longer.
    for (std::size_t i = 0; i < activeNodes_.size() && i < kVLAudioWorkerMaxBlocks; ++i) {
        c.blockKinds[i] = activeNodes_[i].typeID;
        c.blockEnabled[i] = activeNodes_[i].enabled ? 1 : 0;
    }
    c.graphMeter = signalMeter_;
    // Meters are passed for each stage slot the array can take, not just for those with an active
    // node.
    for (std::size_t i = 0; i < kVLAudioWorkerMaxBlocks && i < stageMeters_.size(); ++i) c.blockMeters[i] = stageMeters_[i];
    c.outputSpectrum = spectrumStorage_->pointer();
    c.selectedSpectrum = selectedSpectrumStorage_->pointer();
    c.baselineStats = baselineStats_;
    std::int32_t status = 0;
    audioWorker_ = vl_audio_worker_create(&c, &status);
    if (audioWorker_ == nullptr) {
        throw failure("Could not prepare the bounded native audio worker (" + dec(status) +
                          "). No physical capture started.",
                      status != 0 ? status : kRefusalCode);
    }
    // Set once the worker exists and before it is started, so it stays true even when the start of
    // its thread fails.
    if (helperAudioGrant_) helperWorkerWasCreated = true;
    // The hook sees a worker that exists but has not been started.
    if (workerCreatedHook_) workerCreatedHook_(audioWorker_);
    const std::int32_t started = vl_audio_worker_start(audioWorker_);
    if (started != 0) {
        throw failure("Real-time audio scheduling/workgroup setup failed (" + dec(started) +
                          "). No physical capture started.",
                      started);
    }
    // Connected after the thread started, so a failed start leaves no wake call aimed at this
    // worker. No packet is missed, as the hardware is not running yet. The ring now refers to the
    // worker, so the link must be gone before the worker is freed.
    vl_capture_ring_set_wake(ring_, vl_audio_worker_wake, audioWorker_);
}

// Needs the DSP and worker of a completed start, as it asks both for their latency. The rate is
// cut to whole hertz for display.
std::string CaptureEngine::startSummary(const InputDevice& device) const {
    const std::int64_t c = sourceFormat ? sourceFormat->channelCount : 0;
    const double rate = sourceFormat ? sourceFormat->sampleRate : 0;
    const std::uint32_t f = negotiatedTransportFrames_;
    return "Input: " + device.name + ", " + dec(c) + " independent channels, " + dec(static_cast<std::int64_t>(rate)) +
           " Hz. Output: " + dec(c) + "-channel Float32 resampled to 48 kHz. Transport: " + dec(f) + " frames (" +
           platform::decimalDescription(f / kOutputFramesPerMS) + " ms); reported input latency: " +
           dec(static_cast<std::int64_t>(f + kDriverLatencyFrames)) + " frames. DSP latency: " +
           dec(VLDSPLatencyFrames(dsp_)) + " frames. Declared SRC through latency: " +
           platform::decimalDescription(vl_audio_worker_converter_latency_frames(audioWorker_)) +
           " frames at48k (separate from transport/DSP; no EOS tail flush). Transport is experimental; live fidelity "
           "and recovery are unverified.";
}

// Called from the catch block in start while the graph still exists. A failure the worker latched
// is closer to the cause than the thrown error and is filed instead; otherwise a snapshot is built
// from the engine's fields and the worker's counters.
void CaptureEngine::retainStartupFailure() {
    if (audioWorker_ != nullptr) {
        VLAudioWorkerFailure latched{};
        if (vl_audio_worker_failure(audioWorker_, &latched) == 1) {
            retainFailure(latched);
            return;
        }
    }
    // A reader underrun already on file loses its separate standing once another failure joins it.
    if (firstReaderUnderrunSnapshot) readerUnderrunRetirementDisqualified = true;
    CaptureFailureSnapshot s;
    s.code = lastFailureCode;
    s.stage = failureStage;
    // Failures before the worker stage have no counters, and the snapshot keeps its defaults for
    // them.
    if (audioWorker_ != nullptr) {
        VLAudioWorkerStats stats{};
        vl_audio_worker_stats(audioWorker_, &stats);
        s.packetOrdinal = stats.packets;
        s.capturedFrames = stats.capturedFrames;
        s.acceptedFrames = stats.deliveredFrames;
        s.droppedFrames = stats.ringDroppedFrames;
        s.discontinuities = stats.ringDiscontinuities;
    }
    s.startupExcludedFrames = startupExcludedFrames;
    s.startDurationMS = startDurationMS;
    s.startupFreshWaitMS = startupFreshWaitMS;
    s.sampleRate = diagnosticRate;
    s.transportFrames = negotiatedTransportFrames_;
    // The first failure that is not a source change is kept for good, along with its veto. A
    // source change at the running stage is exempt, because an input that goes away is not a fault
    // of the engine.
    if (!(s.code == kVLStatusSourceChanged && s.stage == kRunningStage) && !firstNonSourceFailureSnapshot) {
        firstNonSourceFailureSnapshot = s;
        veto(NativeStopFault::priorFailure);
    }
    // The latest snapshot shows the retained first failure if there is one, so a follow-up error
    // does not hide the cause.
    latestFailureSnapshot = firstNonSourceFailureSnapshot ? *firstNonSourceFailureSnapshot : s;
}

}  // namespace vl::capture
