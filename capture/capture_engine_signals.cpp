// Signal read-out: the engine's meters and analyzers as timed signal values, which
// analyzers run while the monitoring display is visible, and the direct selection
// of the watched stage.
#include <chrono>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "capture/engine_thread.h"
#include "capture/signal_readout.h"
#include "native/spectrum_analyzer.h"
#include "platform/dispatch.h"

namespace vl::capture {
namespace {


// An empty time marks a value that states a condition, such as off or fault, and was not read from
// a meter or analyzer.
TimedReading<SignalLevels> untimed(SignalLevels levels) { return {levels, std::nullopt}; }
TimedReading<SignalSpectrum> untimed(SignalSpectrum spectrum) { return {std::move(spectrum), std::nullopt}; }

}  // namespace

std::uint32_t CaptureEngine::measuredChannelCount() const {
    if (!sourceFormat || sourceFormat->channelCount <= 0) return 0;
    // Clamped before the cast, which would otherwise wrap: 4294967298 channels would become 2.
    return static_cast<std::uint32_t>(std::min<std::int64_t>(sourceFormat->channelCount, UINT32_MAX));
}

// The index serves three uses: the node's place in activeNodes_, its slot in stageMeters_ and the
// block number sent to the worker. It can exceed the meter slots, so stageMeter checks the range.
std::optional<std::size_t> CaptureEngine::stageIndex(const platform::Uuid& nodeID) const {
    for (std::size_t i = 0; i < activeNodes_.size(); ++i)
        if (activeNodes_[i].id == nodeID) return i;
    return std::nullopt;
}

VLSignalMeter* CaptureEngine::stageMeter(const platform::Uuid& nodeID) const {
    const std::optional<std::size_t> i = stageIndex(nodeID);
    if (!i || *i >= kStageSlots) return nullptr;
    return stageMeters_[*i];
}

// Hardware decides the branch: while it exists a missing meter is a fault, and without it the
// engine is either silent or off.
TimedReading<SignalLevels> CaptureEngine::timedSignalLevels() const {
    debugRequireMainThread();
    if (hardware_ != nullptr) {
        if (signalMeter_ == nullptr) return untimed(SignalLevels(SignalStatus::fault));
        return readTimedLevels(signalMeter_);
    }
    if (isSilent_) return untimed(SignalLevels(SignalLevel(SignalStatus::unavailable), SignalLevel(SignalStatus::silent)));
    return untimed(SignalLevels::off);
}

std::vector<TimedReading<SignalLevels>> CaptureEngine::timedChannelLevels() const {
    debugRequireMainThread();
    if (hardware_ != nullptr && signalMeter_ != nullptr) return readTimedChannelLevels(signalMeter_, measuredChannelCount());
    // One entry for each channel of the bound format even without a meter, so the list keeps its
    // length; with no format it is empty.
    const std::uint32_t count = measuredChannelCount();
    return std::vector<TimedReading<SignalLevels>>(
        count, untimed(SignalLevels(isSilent_ ? SignalStatus::silent : SignalStatus::off)));
}

std::vector<SignalLevels> CaptureEngine::channelLevels() const {
    std::vector<SignalLevels> out;
    for (const auto& r : timedChannelLevels()) out.push_back(r.value);
    return out;
}

std::vector<std::pair<platform::Uuid, TimedReading<SignalLevels>>> CaptureEngine::timedStageLevels() const {
    debugRequireMainThread();
    std::vector<std::pair<platform::Uuid, TimedReading<SignalLevels>>> out;
    if (hardware_ == nullptr) return out;
    // Stages past the last slot or without a meter are left out, so a result is matched by its
    // node ID and not by its position.
    for (std::size_t i = 0; i < activeNodes_.size() && i < kStageSlots; ++i) {
        if (stageMeters_[i] != nullptr) out.emplace_back(activeNodes_[i].id, readTimedLevels(stageMeters_[i]));
    }
    return out;
}

TimedReading<SignalLevels> CaptureEngine::timedStageSignal(const platform::Uuid& nodeID) const {
    debugRequireMainThread();
    VLSignalMeter* meter = hardware_ != nullptr ? stageMeter(nodeID) : nullptr;
    if (meter == nullptr) return untimed(SignalLevels::off);
    return readTimedLevels(meter);
}

std::vector<TimedReading<SignalLevels>> CaptureEngine::timedStageChannelLevels(const platform::Uuid& nodeID) const {
    debugRequireMainThread();
    VLSignalMeter* meter = hardware_ != nullptr ? stageMeter(nodeID) : nullptr;
    if (meter == nullptr) return {};
    return readTimedChannelLevels(meter, measuredChannelCount());
}

std::vector<SignalLevels> CaptureEngine::stageChannelLevels(const platform::Uuid& nodeID) const {
    std::vector<SignalLevels> out;
    for (const auto& r : timedStageChannelLevels(nodeID)) out.push_back(r.value);
    return out;
}

TimedReading<SignalSpectrum> CaptureEngine::timedSignalSpectrum() const {
    debugRequireMainThread();
    if (hardware_ != nullptr) {
        VLSpectrumAnalyzer* analyzer = spectrumStorage_->pointer();
        if (analyzer == nullptr) return untimed(emptySpectrum(SignalStatus::fault));
        return readTimedSpectrum(analyzer);
    }
    return untimed(emptySpectrum(isSilent_ ? SignalStatus::silent : SignalStatus::off));
}

TimedReading<SignalSpectrum> CaptureEngine::timedStageSpectrum(const platform::Uuid& nodeID) const {
    debugRequireMainThread();
    VLSpectrumAnalyzer* analyzer = selectedSpectrumStorage_->pointer();
    // One analyzer serves whichever stage is selected, so for another stage its data would belong
    // to the wrong node and the answer is off.
    if (hardware_ == nullptr || selectedSignalNode_ != nodeID || analyzer == nullptr) return untimed(SignalSpectrum::off);
    return readTimedSpectrum(analyzer);
}

std::optional<SignalPeakHistory> CaptureEngine::stagePeaks(const platform::Uuid& nodeID) const {
    debugRequireMainThread();
    VLSpectrumAnalyzer* analyzer = selectedSpectrumStorage_->pointer();
    if (hardware_ == nullptr || selectedSignalNode_ != nodeID || analyzer == nullptr) return std::nullopt;
    return readPeaks(analyzer);
}

void CaptureEngine::setSignalMonitoringVisible(bool visible) {
    debugRequireMainThread();
    monitoringVisible_ = visible;
    // The helper path never analyses the whole signal, and the selected stage only
    // while one is watched.
    const bool helperPath = static_cast<bool>(helperAudioGrant_);
    const bool wholeRuns = visible && !helperPath;
    // Visible on the direct path runs both analyzers; on the helper path with stage 2 selected
    // just the selected one runs, and with no stage neither does.
    const bool selectedRuns = visible && (!helperPath || selectedSignalIndex_.has_value());
    if (VLSpectrumAnalyzer* a = spectrumStorage_->pointer()) vl_spectrum_set_enabled(a, wholeRuns ? 1 : 0);
    if (VLSpectrumAnalyzer* a = selectedSpectrumStorage_->pointer()) vl_spectrum_set_enabled(a, selectedRuns ? 1 : 0);
    if (analysisTimer_) {
        // Parking the timer in the distant future stops its firing without cancelling it, so the
        // next visible call can start it again at once.
        const platform::DispatchTime first =
            wholeRuns || selectedRuns ? platform::DispatchClock::now() : platform::kDispatchDistantFuture;
        analysisTimer_->schedule(first, kAnalysisPeriod, kAnalysisLeeway);
    }
}

// Changes the stage in a fixed order: detach the old one, reset the analyzer, attach the new one.
// Attaching before the reset would wipe the new stage's first samples, and resetting before the
// detach would let old samples in again.
void CaptureEngine::setSignalSelection(const std::optional<platform::Uuid>& nodeID) {
    debugRequireMainThread();
    if (helperControlMode_) return;
    if (audioWorker_ != nullptr) helperLegacyMailboxUsed_ = true;
    if (nodeID == selectedSignalNode_) return;
    // If the worker refuses to detach, the old selection stays in force and in the fields.
    if (audioWorker_ != nullptr && vl_audio_worker_selection(audioWorker_, kDetachedBlock) != 0) return;
    selectedSignalIndex_.reset();
    if (VLSpectrumAnalyzer* a = selectedSpectrumStorage_->pointer()) {
        // Never overlaps an analysis: the reset runs on the analysis queue.
        analysisWorker_->sync([a] { vl_spectrum_reset(a); });
    }
    // A node that is not active gets no index: the worker stays detached while the node is still
    // recorded as selected.
    const std::optional<std::size_t> index = nodeID ? stageIndex(*nodeID) : std::nullopt;
    if (audioWorker_ != nullptr) {
        const std::int32_t block = index ? static_cast<std::int32_t>(*index) : kDetachedBlock;
        // The old stage is already detached and its index cleared, so a refusal here must clear
        // the node too; otherwise timedStageSpectrum would go on answering for it from the reset
        // analyzer.
        if (vl_audio_worker_selection(audioWorker_, block) != 0) {
            selectedSignalNode_.reset();
            return;
        }
    }
    selectedSignalNode_ = nodeID;
    selectedSignalIndex_ = index;
}

}  // namespace vl::capture
