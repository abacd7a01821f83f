// Output volume: reading the shared volume word, publishing each new state once, and
// the compare-and-set of a volume edit.
#include <string>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "capture/engine_thread.h"

namespace vl::capture {
namespace {

constexpr const char* kVolumeChangedMessage =
    "Output volume changed in another control. Review the current value and try again.";

std::string volumeRejectedMessage(std::int32_t status) {
    return "This output volume edit was not accepted (" + std::to_string(status) + "). Audio continues unchanged.";
}

}  // namespace

// Reads through the output context when there is one, otherwise through the plugin. A failed read
// or an invalid state falls back to the last published state, so the answer can be old, and is
// empty if nothing was published yet.
std::optional<OutputVolumeState> CaptureEngine::outputVolumeState() const {
    debugRequireMainThread();
    VLOutputVolumeSnapshot snapshot{};
    const std::int32_t status = outputContext_ != nullptr ? vl_output_get_volume(outputContext_, &snapshot)
                                                          : vl_driver_get_volume(plugin_, &snapshot);
    if (status == 0) {
        const OutputVolumeState state(snapshot.epoch, snapshot.volumeWord);
        if (state.isValid()) return state;
    }
    return lastPublishedVolume_;
}

void CaptureEngine::publishOutputVolume() {
    debugRequireMainThread();
    const std::optional<OutputVolumeState> state = outputVolumeState();
    if (!state || state == lastPublishedVolume_) return;
    // Stored before the callback runs, so a callback that publishes again with the volume
    // unchanged finds equal states and returns instead of recursing.
    lastPublishedVolume_ = state;
    // The callback may replace itself: call a copy.
    if (outputVolumeChanged) {
        const auto callback = outputVolumeChanged;
        callback(*state);
    }
}

OutputVolumeState CaptureEngine::queueOutputVolume(double value, const std::optional<OutputVolumeState>& expected) {
    debugRequireMainThread();
    const std::optional<OutputVolumeState> current = outputVolumeState();
    // A caller without an expected state skips the comparison, and the word just read then serves
    // as the expected one for the set call.
    if (shutdownFailure || failureReported_ || !current || (expected && *expected != *current)) {
        // Publishing before the throw gives the listener the newer state that made the edit stale.
        publishOutputVolume();
        throw failure(kVolumeChangedMessage, kEditCode);
    }
    const std::uint64_t expectedWord = expected ? expected->word : current->word;
    VLOutputVolumeSnapshot after{};
    const std::int32_t status = outputContext_ != nullptr
                                    ? vl_output_set_volume(outputContext_, value, expectedWord, &after)
                                    : vl_driver_set_volume(plugin_, value, expectedWord, &after);
    if (status != 0) {
        publishOutputVolume();
        throw failure(volumeRejectedMessage(status), kEditCode);
    }
    // Built from the set call's own snapshot, because the read inside publishOutputVolume may
    // already see a later change.
    const OutputVolumeState result(after.epoch, after.volumeWord);
    publishOutputVolume();
    return result;
}

}  // namespace vl::capture
