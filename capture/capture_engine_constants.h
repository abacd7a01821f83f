#pragma once
// Values and small helpers several parts of the capture engine share: the control
// selectors, the analysis timer, the driver's fixed latency, the codes of a refusal
// and of the delivery watchdog, and the catalog's property selectors.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/audio_hal.h"
#include "platform/dispatch.h"

namespace vl::capture {

// Selectors of a ticketed control's action and of a noise-learning step.
inline constexpr std::uint32_t kActionParameter = 0;
inline constexpr std::uint32_t kActionProfile = 1;
inline constexpr std::uint32_t kActionReference = 2;
inline constexpr std::uint32_t kLearningBegin = 0;
inline constexpr std::uint32_t kLearningCancel = 1;
inline constexpr std::uint32_t kLearningRead = 2;
// The largest reference offset a denoiser takes, either way.
inline constexpr double kMaximumReferenceDB = 90.0;
// The analysis block index of a detached output.
inline constexpr std::int32_t kDetachedBlock = -1;
// A direct edit's refusal code.
inline constexpr std::int32_t kEditCode = 1;
// A start's or a publication's refusal code.
inline constexpr std::int32_t kRefusalCode = 1;
// The transport frames an output has when no source sets them.
inline constexpr std::uint32_t kUnfollowedTransportFrames = 8192;

inline constexpr platform::DispatchDuration kAnalysisPeriod = std::chrono::milliseconds(100);
inline constexpr platform::DispatchDuration kAnalysisLeeway = std::chrono::milliseconds(10);

// The driver's own latency, and its output frames per millisecond (48 kHz).
inline constexpr double kDriverLatencyFrames = 65.0;
inline constexpr double kOutputFramesPerMS = 48.0;

// The delivery watchdog's failure.
inline constexpr std::int32_t kWatchdogCode = -70113;
inline constexpr std::int32_t kWatchdogStage = 21;

// Property selectors of a device's stream list, and the size of one object id in it.
inline constexpr std::uint32_t kStreamList = static_cast<std::uint32_t>(platform::fourCC("stm#"));
inline constexpr std::uint32_t kIDBytes = sizeof(std::uint32_t);

// Decimal text of a status, and of a status that may be missing ("none").
inline std::string dec(std::int64_t v) { return std::to_string(v); }
inline std::string optionalStatus(const std::optional<std::int32_t>& s) {
    return s ? dec(*s) : std::string("none");
}

}  // namespace vl::capture
