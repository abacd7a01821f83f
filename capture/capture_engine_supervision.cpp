// Supervision of a running graph from the main queue: a 20 ms heartbeat that
// publishes volume changes, refreshes the driver-counter line, turns the worker's
// first latched failure into one report, watches that delivery keeps advancing, and
// reports ready once audio flows end to end; and the 100 ms analysis tick.
#include <chrono>
#include <string>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "capture/engine_thread.h"
#include "native/capture_ring.h"
#include "native/signal_meter.h"
#include "native/spectrum_analyzer.h"
#include "native/status.h"
#include "platform/dispatch.h"
#include "platform/host_clock.h"

namespace vl::capture {
namespace {

constexpr platform::DispatchDuration kHeartbeatPeriod = std::chrono::milliseconds(20);
constexpr platform::DispatchDuration kHeartbeatLeeway = std::chrono::milliseconds(2);
constexpr auto kAnalysisFirst = std::chrono::milliseconds(100);
// Compared on a 20 ms heartbeat, so a stall is normally noticed between 250 and about 270 ms after
// the last successful send, later if the main queue is busy.
constexpr double kWatchdogLimitSeconds = 0.25;
constexpr const char* kWatchdogMessage =
    "Audio delivery stopped advancing. This microphone is unavailable. Stop this microphone, then choose Retry.";

}  // namespace

// Turns a worker code into the text for the user. The stage matters just for codes without their
// own text, where both numbers are printed for diagnosis.
std::string workerFailureMessage(std::int32_t code, std::int32_t stage) {
    switch (code) {
        case kVLStatusInputStall: return "The microphone stopped delivering audio. Check the input before retrying.";
        case kVLStatusReaderUnderrun:
            return "The virtual microphone reported missing audio while a client was reading. Processing stopped to "
                   "protect recording integrity.";
        case kVLStatusWorkerState: return "The real-time audio workgroup could not meet its scheduling contract.";
        case kVLStatusRingDropped: return "Capture buffer overflow. Processing stopped to avoid delayed or missing audio.";
        case kVLStatusStartupDeadline:
            return "Startup preroll exceeded its bounded total or input-specific fresh-frame wait. No audio was "
                   "published.";
        case kVLStatusLate: return "Audio delivery missed its deadline. This microphone is unavailable. Choose Retry to restart.";
        case kVLStatusDiscontinuity:
            return "The microphone capture timeline has a discontinuity. Processing stopped to protect recording "
                   "integrity.";
        case kVLStatusIntegrity:
            return "Invalid or overflowing audio samples were detected. This microphone is unavailable. Choose Retry "
                   "after checking the source and filters.";
        default:
            return "Native audio processing stopped (" + std::to_string(code) + ", stage " + std::to_string(stage) + ").";
    }
}

// The result goes to the failed callback as its hint that the input may be gone. Failures during
// startup and timeline discontinuities do not suggest that.
bool workerFailureSourceMayBeMissing(std::int32_t code, std::int32_t stage) {
    return stage == kRunningStage && code != kVLStatusDiscontinuity;
}

// Returns the ticks since the last successful send once they exceed the limit, otherwise nothing.
// With a limit of 250 and now at 1000, a last send at 700 gives 300, while one at 750 is exactly
// at the limit and gives nothing.
std::optional<std::uint64_t> AudioDeliveryWatchdog::stalledTicks(
    bool reportedReady, std::uint64_t limit, const std::function<std::uint64_t()>& clock,
    const std::function<std::uint64_t()>& lastSuccessfulSend) {
    // Before ready was reported, delivery may not have begun, so a gap means nothing yet.
    if (!reportedReady) return std::nullopt;
    // The clock is read before the send time. A send that lands between the two readings then
    // looks newer than now and is caught below, where a plain subtraction would wrap to an
    // enormous stall.
    const std::uint64_t now = clock();
    const std::uint64_t last = lastSuccessfulSend();
    // Zero means that no send has succeeded so far.
    if (last == 0 || last > now) return std::nullopt;
    const std::uint64_t stalled = now - last;
    if (stalled > limit) return stalled;
    return std::nullopt;
}

// Arms the main-queue heartbeat and the analysis timer on its own queue. startGraph calls it once
// the worker exists, since heartbeat returns early without one.
void CaptureEngine::armTimers() {
    // A heartbeat still queued when the engine's token goes away finds it expired and does
    // nothing.
    std::weak_ptr<CaptureEngine*> weak = lifeToken_;
    timer_ = std::make_unique<platform::TimerSource>(platform::mainQueue());
    timer_->setEventHandler([weak] {
        if (const std::shared_ptr<CaptureEngine*> self = weak.lock()) (*self)->heartbeat();
    });
    timer_->schedule(platform::DispatchClock::now(), kHeartbeatPeriod, kHeartbeatLeeway);
    timer_->resume();

    // The analysis holds the analysers' owners; their pointers change only in work the
    // main thread runs synchronously on this queue.
    SpectrumStorage* whole = spectrumStorage_.get();
    SpectrumStorage* selected = selectedSpectrumStorage_.get();
    analysisTimer_ = std::make_unique<platform::TimerSource>(analysisWorker_);
    analysisTimer_->setEventHandler([whole, selected] {
        // The pointer is fetched again on each tick, because a later prepare may have replaced the
        // analyser, and null is skipped.
        if (VLSpectrumAnalyzer* a = whole->pointer()) vl_spectrum_analyze(a);
        if (VLSpectrumAnalyzer* a = selected->pointer()) vl_spectrum_analyze(a);
    });
    // While monitoring is hidden the timer is armed for the distant future, so it exists and can
    // be rescheduled but costs no analysis.
    analysisTimer_->schedule(monitoringVisible_ ? platform::DispatchClock::now() + kAnalysisFirst
                                                : platform::kDispatchDistantFuture,
                             kAnalysisPeriod, kAnalysisLeeway);
    analysisTimer_->resume();
    // Comes last because the analysis timer has to exist when the visibility is applied.
    setSignalMonitoringVisible(monitoringVisible_);
}

// Checks in order of how much they explain: the worker's own latched failure, then a stalled
// delivery, then a dead peer, and readiness only if none applies. Each failure returns at once, so
// one tick makes at most one report.
void CaptureEngine::heartbeat() {
    debugRequireMainThread();
    // Runs before the early return, so volume changes still go out after a failure has been
    // reported.
    publishVolumeForLifecycle();
    if (failureReported_ || audioWorker_ == nullptr) return;
    VLAudioWorkerStats stats{};
    vl_audio_worker_stats(audioWorker_, &stats);
    startupExcludedFrames = stats.startupExcludedFrames;
    startupFreshWaitMS = stats.startupFreshWaitMS;
    statsSummary_ = "Driver counters — missing client-read frames: " + std::to_string(stats.driverUnderrunFrames) +
                    "; late packets: " + std::to_string(stats.driverLatePackets) +
                    ". Counts can include multiple clients; they are not elapsed gap duration.";
    VLAudioWorkerFailure latched{};
    if (vl_audio_worker_failure(audioWorker_, &latched) == 1) {
        retainFailure(latched);
        // Set before the callback, which runs synchronously here, so neither a nested call nor the
        // next tick reports the same failure twice.
        failureReported_ = true;
        if (failed) {
            failed(workerFailureMessage(latched.code, latched.stage),
                   workerFailureSourceMayBeMissing(latched.code, latched.stage));
        }
        return;
    }
    // A local copy for the lambda below, which is called within this statement and not kept.
    VLAudioProcessingWorker* worker = audioWorker_;
    const std::optional<std::uint64_t> stalled = AudioDeliveryWatchdog::stalledTicks(
        reportedReady_, platform::secondsToHostTicks(kWatchdogLimitSeconds), [] { return platform::hostTicksNow(); },
        [worker] { return vl_audio_worker_last_successful_send_host(worker); });
    if (stalled) {
        reportWatchdogFailure(*stalled, stats);
        return;
    }
    // Sends into the mapped region keep succeeding after the driver died: a dead peer
    // is a delivery that no longer reaches anyone.
    if (transportPeerDead()) {
        // No stall was measured in this case, so the snapshot shows a worker gap of 0 ms.
        reportWatchdogFailure(0, stats);
        return;
    }
    // Ready needs both ends: a driver reader that is ready, frames captured from the input and
    // frames delivered to the output. Any one of them alone could be true of a path that carries
    // no sound.
    if (!reportedReady_ && stats.driverReaderReady != 0 && stats.capturedFrames != 0 && stats.deliveredFrames != 0) {
        reportedReady_ = true;
        if (ready) ready();
    }
}

// Used for failures the worker itself did not latch. It files the snapshot, stops delivery and
// only then calls back, directly and not through the queue. Expects a live worker, which heartbeat
// has checked.
void CaptureEngine::reportWatchdogFailure(std::uint64_t stalledTicks, const VLAudioWorkerStats& stats) {
    if (firstReaderUnderrunSnapshot) readerUnderrunRetirementDisqualified = true;
    failureReported_ = true;
    lastFailureCode = kWatchdogCode;
    failureStage = kWatchdogStage;
    CaptureFailureSnapshot s;
    s.code = kWatchdogCode;
    s.stage = kWatchdogStage;
    s.packetOrdinal = stats.packets;
    s.capturedFrames = stats.capturedFrames;
    s.acceptedFrames = stats.deliveredFrames;
    s.droppedFrames = stats.ringDroppedFrames;
    s.discontinuities = stats.ringDiscontinuities;
    s.startupExcludedFrames = stats.startupExcludedFrames;
    s.startupFreshWaitMS = stats.startupFreshWaitMS;
    s.maxWorkerGapMS = stats.maxWorkerGapMS;
    s.startDurationMS = startDurationMS;
    s.sampleRate = diagnosticRate;
    // Host ticks become milliseconds: a stall worth 0.3 seconds is filed as 300.
    s.currentWorkerGapMS = platform::hostTicksToSeconds(stalledTicks) * 1000.0;
    s.transportFrames = negotiatedTransportFrames_;
    s.integrityFaults = stats.integrityFaults;
    if (sourceFormat) s.channelCount = sourceFormat->channelCount;
    // An earlier failure is kept and also shown as the latest one, while the veto below applies
    // either way.
    if (!firstNonSourceFailureSnapshot) firstNonSourceFailureSnapshot = s;
    veto(NativeStopFault::priorFailure);
    latestFailureSnapshot = firstNonSourceFailureSnapshot;
    // The worker is asked to stop before the output is deactivated, so the producer is told first.
    vl_audio_worker_request_stop(audioWorker_);
    if (outputContext_ != nullptr) {
        vl_output_deactivate(outputContext_);
    } else if (plugin_ != 0) {
        vl_driver_deactivate(plugin_);
    }
    // Called last because the listener may act on the engine at once. The source is not blamed:
    // the stall is on the delivery side.
    if (failed) failed(kWatchdogMessage, false);
}

// The common path for failures found outside the worker, such as those of the silent heartbeat.
// The snapshot is filed at once, while the public failure fields and the callback follow in a
// later turn of the main queue. A second report is ignored until a new start or absence clears the
// flag.
void CaptureEngine::report(const std::string& message, bool sourceMayBeMissing, std::int32_t code,
                           std::int32_t stage) {
    debugRequireMainThread();
    if (failureReported_) return;
    failureReported_ = true;
    if (firstReaderUnderrunSnapshot) readerUnderrunRetirementDisqualified = true;
    // Meters and spectra are cleared so that the last levels do not stay on display as if audio
    // still flowed.
    if (signalMeter_ != nullptr) vl_signal_meter_reset(signalMeter_);
    for (VLSignalMeter* meter : stageMeters_) {
        if (meter != nullptr) vl_signal_meter_reset(meter);
    }
    if (VLSpectrumAnalyzer* a = spectrumStorage_->pointer()) vl_spectrum_invalidate(a);
    if (VLSpectrumAnalyzer* a = selectedSpectrumStorage_->pointer()) vl_spectrum_invalidate(a);
    CaptureFailureSnapshot s;
    s.code = code;
    s.stage = stage;
    // A silent output may have no ring, in which case both counts keep their defaults.
    if (ring_ != nullptr) {
        s.droppedFrames = vl_capture_ring_dropped(ring_);
        s.discontinuities = vl_capture_ring_discontinuities(ring_);
    }
    s.startDurationMS = startDurationMS;
    s.sampleRate = nativeRate_;
    s.transportFrames = negotiatedTransportFrames_;
    if (!(code == kVLStatusSourceChanged && stage == kRunningStage) && !firstNonSourceFailureSnapshot) {
        firstNonSourceFailureSnapshot = s;
        veto(NativeStopFault::priorFailure);
    }
    latestFailureSnapshot = firstNonSourceFailureSnapshot ? *firstNonSourceFailureSnapshot : s;
    // A stop or restart may come before the queued block runs. If generation_ differs by then, the
    // block leaves the fields of the newer session alone and calls nobody.
    const std::uint64_t reportedGeneration = generation_;
    std::weak_ptr<CaptureEngine*> weak = lifeToken_;
    platform::mainQueue()->async([weak, reportedGeneration, message, sourceMayBeMissing, code, stage] {
        const std::shared_ptr<CaptureEngine*> self = weak.lock();
        if (!self) return;
        CaptureEngine& e = **self;
        if (e.generation_ != reportedGeneration) return;
        e.lastFailureCode = code;
        e.failureStage = stage;
        // These details describe a failed packet. This report has none, so they are zeroed to keep
        // an older failure's values from showing beside the new code.
        e.failedPacketOrdinal = 0;
        e.failedPacketAgeMS = 0;
        e.failedSendMS = 0;
        e.failedDSPMS = 0;
        e.failedBridgeMS = 0;
        e.failedSendStartMS = 0;
        e.startupExcludedFrames = 0;
        e.startupFreshWaitMS = 0;
        if (e.failed) e.failed(message, sourceMayBeMissing);
    });
}

// Takes a fresh reading from the worker on each call. Without a worker the counters come back at
// their defaults, so a caller need not check for a running graph.
SignalStreamCounters CaptureEngine::signalCounters() const {
    debugRequireMainThread();
    SignalStreamCounters c;
    if (audioWorker_ == nullptr) return c;
    VLAudioWorkerStats s{};
    vl_audio_worker_stats(audioWorker_, &s);
    c.capturedFrames = s.capturedFrames;
    c.deliveredFrames = s.deliveredFrames;
    c.packets = s.packets;
    c.droppedFrames = s.ringDroppedFrames;
    c.discontinuities = s.ringDiscontinuities;
    // These two counts come from the driver side and can include several clients; the dropped
    // frames and discontinuities above come from the capture ring.
    c.latePackets = s.driverLatePackets;
    c.missingFrames = s.driverUnderrunFrames;
    c.integrityFaults = s.integrityFaults;
    return c;
}

}  // namespace vl::capture
