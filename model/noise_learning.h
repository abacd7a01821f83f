#pragma once
// Snapshot of a denoise filter's noise learning, and the app's view state of it.
//
//   vl::NoiseLearningCapture c;               // idle, nothing learned
//   c.status = 1; c.windowCount = 280; c.progress = 280 / 560.0;
//   if (c.helperWireValid()) send(*vl::encodeJSON(c));
//   auto back = vl::decodeJSON<vl::NoiseLearningCapture>(json);   // throws platform::JsonError
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_json.h"

namespace vl {

struct NoiseLearningCapture {
    static constexpr std::size_t kMaximumFailureBytes = 512;
    static constexpr const char* kFailureTooLoud =
        "Signal too loud or invalid for reliable learning. Keep quiet and try again.";
    static constexpr const char* kFailureTooQuiet =
        "Signal too quiet for reliable learning. Check the microphone and try again.";

    std::int32_t status = 0;  // 0 idle, 1 learning, 2 ready, 3 failed
    double progress = 0;
    std::optional<double> measuredInputDBFS;
    std::optional<std::vector<float>> powers;
    std::uint32_t sampleFrames = 0;
    std::uint32_t windowCount = 0;
    std::string failure;

    // Whether the capture may be sent to the app.
    bool helperWireValid() const;
    bool operator==(const NoiseLearningCapture&) const = default;
};

// The failure text for a native learning failure reason ("" for other reasons).
const char* noiseLearningFailureText(std::uint32_t reason);

enum class NoiseLearningPhase : std::uint8_t { idle, learning, learned, failed };
std::optional<NoiseLearningPhase> noiseLearningPhaseFromRawValue(std::string_view raw);
const char* noiseLearningPhaseRawValue(NoiseLearningPhase phase);

struct NoiseLearningPresentation {
    NoiseLearningPhase phase = NoiseLearningPhase::idle;
    double progress = 0;
    std::optional<double> measuredInputDBFS;
    double referenceOffsetDB = 0;
    std::optional<double> effectiveInputDBFS;
    bool hasProfile = false;
    bool canLearn = false;
    std::string unavailableReason;
    std::string message;
};

void encode(JsonWriter& w, const NoiseLearningCapture& value);
void decode(const Json& json, NoiseLearningCapture& out);

}  // namespace vl
