// Interim fault reporting until the fault-reporting component lands: one plain fault
// per report, the pre-capture source fault with its evidence, and the reader binding.
#include "helper/helper_engine_process.h"
#include "protocol/wire_json.h"

namespace vl::helper {

void HelperEngineProcess::report(const HelperEnvelope& envelope, const std::string& sentence, std::int32_t code,
                                 std::int32_t stage) {
    platform::requireMainThread();
    hasReportedFault = true;
    if (meterTimer) meterTimer->cancel();
    meterTimer.reset();
    std::optional<CaptureFailureSnapshot> snapshot;
    std::optional<std::uint64_t> driverEpoch;
    if (engine) {
        snapshot = engine->latestFailureSnapshot;
        if (const auto volume = engine->outputVolumeState()) driverEpoch = volume->epoch;
    }
    HelperFailureBody body = helperOrdinaryFailureBody(sentence, code, stage, snapshot, std::nullopt);
    (void)sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, envelope.identity, driverEpoch, envelope.requestID,
                                   HelperOperation::fault, encodeRecord(body)));
}

void HelperEngineProcess::reportPreCaptureSourceUnavailable(const HelperEnvelope& envelope,
                                                            const Bytes& configurationDigest,
                                                            const HelperSourceResolutionDiagnostic& sourceResolution) {
    platform::requireMainThread();
    hasReportedFault = true;
    HelperFailureBody body;
    body.message = "The selected source is not ready yet.";
    body.code = -70101;
    body.stage = 8;
    body.preCaptureSourceUnavailable = HelperPreCaptureSourceUnavailable{1, configurationDigest, sourceResolution};
    (void)sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, envelope.identity, std::nullopt,
                                   envelope.requestID, HelperOperation::fault, encodeRecord(body)));
}

void HelperEngineProcess::engineFailed(const std::string&, bool) { platform::requireMainThread(); }

std::optional<std::uint64_t> HelperEngineProcess::boundReaderEpoch(const HelperIdentity& sourceIdentity,
                                                                   const capture::CaptureEngine& current) const {
    if (!readerReadyBinding || readerReadyBindingInvalid || readerReadyBinding->engine != &current ||
        !(readerReadyBinding->identity == sourceIdentity)) {
        return std::nullopt;
    }
    return readerReadyBinding->driverEpoch;
}

bool HelperEngineProcess::sameSourceRevalidationIdle() const {
    return !pendingControl && !pendingSelection && !awaitingSelectionPermission;
}

}  // namespace vl::helper
