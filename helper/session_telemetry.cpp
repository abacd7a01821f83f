// Interim progress emission until the telemetry component lands: `ready` and
// `progress` with the engine's counters; no meter frames, no volume events.
#include "helper/helper_engine_process.h"
#include "protocol/wire_json.h"

namespace vl::helper {

bool HelperEngineProcess::sendProgress(HelperOperation operation, std::uint64_t request,
                                       const HelperIdentity& eventIdentity, capture::CaptureEngine& current) {
    platform::requireMainThread();
    if (cancelled() || hasReportedFault) return false;
    if (eventIdentity.isAbsentOutput() && !current.silentOutputReady()) return false;
    const SignalStreamCounters counters = current.signalCounters();
    HelperProgressBody body;
    body.capturedFrames = counters.capturedFrames;
    body.acceptedFrames = counters.deliveredFrames;
    if (eventIdentity.isAbsentOutput()) body.sourceAbsent = true;
    if (operation == HelperOperation::ready && supportsStageMeters) body.stageTelemetrySupported = true;
    std::optional<std::uint64_t> driverEpoch;
    if (const auto volume = current.outputVolumeState()) driverEpoch = volume->epoch;
    return sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, eventIdentity, driverEpoch, request, operation,
                                    encodeRecord(body)));
}

void HelperEngineProcess::progressTick() {
    platform::requireMainThread();
    if (!engine || !deliveryReady) return;
    std::uint64_t request = 0;
    std::optional<HelperIdentity> eventIdentity;
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        request = startRequest;
        eventIdentity = identity;
    }
    if (eventIdentity) (void)sendProgress(HelperOperation::progress, request, *eventIdentity, *engine);
}

void HelperEngineProcess::meterTick() { platform::requireMainThread(); }

void HelperEngineProcess::scheduleMeters() {
    if (meterTimer) {
        meterTimer->schedule(platform::kDispatchDistantFuture, std::chrono::milliseconds(100),
                             std::chrono::milliseconds(10));
    }
}

void HelperEngineProcess::engineOutputVolumeChanged(const OutputVolumeState&) { platform::requireMainThread(); }

}  // namespace vl::helper
