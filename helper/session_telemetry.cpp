// Progress and telemetry: `progress`/`ready`, telemetry frames, the two timers'
// handlers, monitoring visibility and the driver-epoch/volume events. Main thread
// only; `cancelled` and `protocolPoisoned` are read under the condition lock, which is
// never held across a send or an offer.
#include <chrono>
#include <limits>

#include "helper/helper_engine_process.h"
#include "protocol/strict_decoders.h"

namespace vl::helper {

namespace {

constexpr auto kMeterInterval = std::chrono::milliseconds(100);
constexpr auto kMeterLeeway = std::chrono::milliseconds(10);
// At this value sendMeter stops sending, because the next number would wrap to 0.
constexpr std::uint64_t kLastMeterSequence = std::numeric_limits<std::uint64_t>::max();

// All or nothing: one reading that meterPair refuses drops the whole list, so the remaining
// channels cannot shift to wrong positions. An empty list gives nullopt, not an empty vector.
std::optional<std::vector<MeterPairWire>> pairsOf(const std::vector<TimedReading<SignalLevels>>& readings) {
    if (readings.empty()) return std::nullopt;
    std::vector<MeterPairWire> pairs;
    pairs.reserve(readings.size());
    try {
        for (const auto& r : readings) pairs.push_back(HelperEngineProcess::meterPair(r));
    } catch (const ControlError&) {
        return std::nullopt;
    }
    return pairs;
}

}  // namespace

// A reading without a time is accepted only while input and output are both still starting, and is
// then sent with ticks 0. In any other state a missing time throws, and each caller decides how
// much to drop.
MeterPairWire HelperEngineProcess::meterPair(const TimedReading<SignalLevels>& reading) {
    MeterPairWire pair;
    if (!reading.hostTicks) {
        if (reading.value.input.status != SignalStatus::starting || reading.value.output.status != SignalStatus::starting)
            throw ControlError::invalid();
        pair.observedHostTicks = 0;
    } else {
        pair.observedHostTicks = *reading.hostTicks;
    }
    pair.input = MeterWire(reading.value.input);
    pair.output = MeterWire(reading.value.output);
    return pair;
}

// Shared by progress and ready. For an absent source it holds back until the engine's silent
// output is ready, and marks the body so that its counts are not taken for a live source.
bool HelperEngineProcess::sendProgress(HelperOperation operation, std::uint64_t request,
                                       const HelperIdentity& eventIdentity, capture::CaptureEngine& current) {
    platform::requireMainThread();
    if (cancelled() || hasReportedFault) return false;
    const bool absent = eventIdentity.isAbsentOutput();
    if (absent && !current.silentOutputReady()) return false;
    const SignalStreamCounters counters = current.signalCounters();
    HelperProgressBody body;
    body.capturedFrames = counters.capturedFrames;
    body.acceptedFrames = counters.deliveredFrames;
    if (absent) body.sourceAbsent = true;
    // Stage meter support is announced with ready only; progress events leave the field unset.
    if (operation == HelperOperation::ready && supportsStageMeters) body.stageTelemetrySupported = true;
    std::optional<std::uint64_t> driverEpoch;
    if (const auto state = current.outputVolumeState()) driverEpoch = state->epoch;
    return sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, eventIdentity, driverEpoch, request, operation,
                                    encodeRecord(body)));
}

// Picks the node that gets detailed analysis. Without an independent demand the acknowledged
// selection stands. With one, it must be visible and name the same node: acknowledged A with
// demand A gives A, while demand B, or a demand without a node, gives nothing.
std::optional<HelperSelectionBody> HelperEngineProcess::requestedAnalysisSelection() const {
    if (!monitoringVisible || !acknowledgedSelection || !acknowledgedSelection->nodeID) return std::nullopt;
    if (!independentDemand) return acknowledgedSelection;
    if (!independentDemand->visible) return std::nullopt;
    if (independentDemand->nodeID && *independentDemand->nodeID == *acknowledgedSelection->nodeID)
        return acknowledgedSelection;
    return std::nullopt;
}

void HelperEngineProcess::sendMeter(std::uint64_t request, const HelperIdentity& eventIdentity,
                                    capture::CaptureEngine& current) {
    platform::requireMainThread();
    {
        // The lock covers the state check only and is released before the engine is read.
        std::lock_guard<std::mutex> guard(conditionLock);
        const bool isCancelled = state_ == HelperSessionState::cancelled ||
                                 state_ == HelperSessionState::awaitingAcknowledgement;
        if (isCancelled || state_ == HelperSessionState::poisoned) return;
    }
    if (hasReportedFault || !deliveryReady || !current.isRunning() || current.shutdownFailure) return;
    const auto volume = current.outputVolumeState();
    // With stage meters, hidden monitoring sends nothing. Without them visibility is not
    // consulted, and frames keep going out with the progress tick.
    if (!volume || meterSequence == kLastMeterSequence || (supportsStageMeters && !monitoringVisible)) return;

    MeterFrame frame;
    MeterPairWire whole;
    try {
        // The overall pair is mandatory: if it is refused, no frame is sent and the sequence stays
        // as it was.
        whole = meterPair(current.timedSignalLevels());
    } catch (const ControlError&) {
        return;
    }
    // Provisional until the offer at the end succeeds. At sequence 7 the frame carries 8; if it is
    // refused, the next attempt carries 8 again, so accepted frames are numbered without gaps.
    frame.sequence = meterSequence + 1;
    frame.observedHostTicks = whole.observedHostTicks;
    frame.input = whole.input;
    frame.output = whole.output;
    frame.channels = pairsOf(current.timedChannelLevels());

    if (supportsStageMeters) {
        // While a selection is pending, the acknowledged one is about to be replaced, so no
        // channel detail, spectrum or peaks are sent under its epoch.
        const std::optional<HelperSelectionBody> selection =
            pendingSelection ? std::nullopt : requestedAnalysisSelection();
        std::vector<StageMeterWire> stages;
        for (const auto& [nodeID, reading] : current.timedStageLevels()) {
            StageMeterWire stage;
            try {
                stage.levels = meterPair(reading);
            } catch (const ControlError&) {
                // A bad stage is left out alone, unlike a bad overall pair, which gives up the
                // frame.
                continue;
            }
            stage.nodeID = nodeID;
            if (selection && *selection->nodeID == nodeID) {
                stage.channels = pairsOf(current.timedStageChannelLevels(nodeID));
                // The epoch goes only with channel detail, so a stage without channels carries no
                // claim to a selection.
                if (stage.channels) stage.selectionEpoch = selection->selectionEpoch;
            }
            stages.push_back(std::move(stage));
        }
        frame.stages = std::move(stages);
        if (selection) {
            const Uuid& node = *selection->nodeID;
            const auto spectrum = current.timedStageSpectrum(node);
            // A spectrum without a time has not been measured yet as far as the frame is
            // concerned, and is left out.
            if (spectrum.hostTicks) {
                try {
                    frame.spectrum = SpectrumWire(spectrum.value, node, selection->selectionEpoch, *spectrum.hostTicks);
                } catch (const std::exception&) {
                    // An unusable spectrum only leaves the frame without one.
                }
            }
            if (const auto peaks = current.stagePeaks(node)) {
                try {
                    frame.peaks = PeaksWire(*peaks, node, selection->selectionEpoch);
                } catch (const std::exception&) {
                    // Likewise for the peaks.
                }
            }
        }
    }

    Bytes encoded;
    try {
        encoded = TelemetryCodec::encode(frame);
    } catch (const std::exception&) {
        return;
    }
    // Only frames without stage meters are held to the payload limit here. One that exceeds it is
    // dropped whole and its number is reused.
    if (!supportsStageMeters && encoded.size() > TelemetryCodec::payloadLimit) return;
    HelperEnvelope event(HelperEnvelope::currentVersion, eventIdentity, volume->epoch, request,
                         HelperOperation::telemetry, std::move(encoded));
    if (offerTelemetryEvent(std::move(event))) ++meterSequence;
}

// Hiding parks the timer in the distant future instead of cancelling it, so showing again only
// needs another schedule. The first tick then comes 100 ms later.
void HelperEngineProcess::scheduleMeters() {
    platform::requireMainThread();
    if (!meterTimer) return;
    const platform::DispatchTime start =
        monitoringVisible ? platform::DispatchClock::now() + kMeterInterval : platform::kDispatchDistantFuture;
    meterTimer->schedule(start, kMeterInterval, kMeterLeeway);
}

void HelperEngineProcess::progressTick() {
    platform::requireMainThread();
    const std::shared_ptr<capture::CaptureEngine> current = engine;
    const auto start = startEventEnvelope();
    if (!current || !start) return;
    sendProgress(HelperOperation::progress, start->requestID, start->identity, *current);
    // Without stage meters this tick drives the meters too; with them, meterTick does so at its
    // own pace.
    if (!supportsStageMeters) sendMeter(start->requestID, start->identity, *current);
}

void HelperEngineProcess::meterTick() {
    platform::requireMainThread();
    const std::shared_ptr<capture::CaptureEngine> current = engine;
    const auto start = startEventEnvelope();
    if (!current || !start) return;
    sendMeter(start->requestID, start->identity, *current);
}

// Handles a visibility message in two ways: one that comes at the wrong time or for another driver
// epoch is ignored, while one that is current but malformed ends in peerLost. The size is checked
// before decoding.
void HelperEngineProcess::updateMonitoringDemand(const HelperEnvelope& envelope) {
    platform::requireMainThread();
    if (cancelled()) return;  // also when poisoned
    if (hasReportedFault || !supportsStageMeters || !deliveryReady || !engine) return;
    const auto volume = engine->outputVolumeState();
    // The envelope's epoch is optional, and a message without one does not match either.
    if (!volume || envelope.driverEpoch != volume->epoch) return;
    if (!envelope.body || envelope.body->size() > HelperMonitoringVisibilityBody::kMaximumBodyBytes) {
        peerLost();
        return;
    }
    HelperMonitoringVisibilityBody body;
    try {
        body = decodeMonitoringVisibilityBody(*envelope.body);
    } catch (const std::exception&) {
        peerLost();
        return;
    }
    // Hiding while naming a node contradicts itself, so it is treated like a body that cannot be
    // decoded.
    if (!body.visible && body.nodeID) {
        peerLost();
        return;
    }
    // The demand and the visibility must both be stored before requestedAnalysisSelection is asked
    // below, since it reads the two fields.
    independentDemand = body;
    const bool wasVisible = monitoringVisible;
    monitoringVisible = body.visible;
    engine->setSignalMonitoringVisible(requestedAnalysisSelection().has_value());
    // Rescheduling on each message would push the next tick back by another 100 ms, so frequent
    // messages for new nodes could starve the meters.
    if (monitoringVisible != wasVisible) scheduleMeters();
}

// Sends the driver epoch first and the volume second, and gives up the volume if the epoch event
// was not sent. The peer thus does not get a volume for an epoch it was not told about.
void HelperEngineProcess::engineOutputVolumeChanged(const OutputVolumeState& state) {
    platform::requireMainThread();
    const std::shared_ptr<capture::CaptureEngine> current = engine;
    const auto start = startEventEnvelope();
    if (!current || !start || sameSourceRevalidationReported) return;
    const auto enrollment = current->authenticatedDriverEnrollment();
    // A volume state from another epoch than the current enrollment is dropped before it can touch
    // the reader binding.
    if (!enrollment || enrollment->driverEpoch != state.epoch) return;
    auto enrollmentJSON = encodeRecord(*enrollment);
    if (!enrollmentJSON) return;
    if (readerReadyBinding) {
        const HelperReaderReadyBinding& b = *readerReadyBinding;
        const bool matches = b.engine == static_cast<const void*>(current.get()) && b.identity == start->identity &&
                             b.configDigest == configDigest && b.driverEpoch == state.epoch;
        // Nothing here sets this back, so a later return to the old epoch does not restore the
        // binding; boundReaderEpoch then refuses it. It is set before the sends and holds even if
        // they fail.
        if (!matches) readerReadyBindingInvalid = true;
    }
    if (!sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, start->identity, state.epoch, start->requestID,
                                  HelperOperation::driverEpoch, std::move(enrollmentJSON))))
        return;
    auto volumeJSON = encodeRecord(HelperVolumeBody(state));
    if (!volumeJSON) return;
    sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, start->identity, state.epoch, start->requestID,
                             HelperOperation::outputVolume, std::move(volumeJSON)));
}

}  // namespace vl::helper
