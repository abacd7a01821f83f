/*
 * Checks noise learning snapshots before they are sent, maps failure reasons and phases to text,
 * and converts snapshots to and from JSON. Decoding does not call helperWireValid(), so a receiver
 * that depends on those limits has to call it separately.
 */
#include "model/noise_learning.h"

#include <cmath>

#include "platform/unicode.h"
#include "model/noise_profile.h"

namespace vl {

bool NoiseLearningCapture::helperWireValid() const {
    // The unsigned cast lets one comparison reject negatives as well: -1 becomes 4294967295.
    if (static_cast<std::uint32_t>(status) > 3) return false;
    if (!(std::isfinite(progress) && progress >= 0 && progress <= 1.0)) return false;
    if (failure.size() > kMaximumFailureBytes || !platform::isValidUtf8(failure)) return false;
    if (sampleFrames > 143871 || windowCount > 560) return false;
    if (measuredInputDBFS && !std::isfinite(*measuredInputDBFS)) return false;
    // Powers and status 2 must go together: either one without the other is invalid. A ready
    // capture also needs a measured level, exactly 560 windows and 143616 to 143871 frames.
    if (!powers) return status != 2;
    return status == 2 && powers->size() == LearnedNoiseProfile::kPowerCount && noisePowersInRange(*powers) &&
           measuredInputDBFS.has_value() && sampleFrames >= 143616 && windowCount == 560;
}

const char* noiseLearningFailureText(std::uint32_t reason) {
    switch (reason) {
        case 1: return NoiseLearningCapture::kFailureTooLoud;
        case 2: return NoiseLearningCapture::kFailureTooQuiet;
        default: return "";
    }
}

namespace {
// Indexed by the enum's numeric value, so the order must follow NoiseLearningPhase; entry 2 is
// "learned".
constexpr const char* kPhaseNames[] = {"idle", "learning", "learned", "failed"};
}

std::optional<NoiseLearningPhase> noiseLearningPhaseFromRawValue(std::string_view raw) {
    for (int i = 0; i < 4; ++i)
        if (raw == kPhaseNames[i]) return static_cast<NoiseLearningPhase>(i);
    return std::nullopt;
}

const char* noiseLearningPhaseRawValue(NoiseLearningPhase phase) { return kPhaseNames[static_cast<int>(phase)]; }

}  // namespace vl

// ---- JSON form

namespace vl {

using namespace platform;

void encode(JsonWriter& w, const NoiseLearningCapture& v) {
    w.beginObject();
    w.field("status", v.status);
    w.field("progress", v.progress);
    w.optionalField("measuredInputDBFS", v.measuredInputDBFS);
    // Absent powers leave the key out altogether, and decoding reads a missing key back as absent.
    if (v.powers) {
        w.key("powers");
        encodePowers(w, *v.powers);
    }
    w.field("sampleFrames", v.sampleFrames);
    w.field("windowCount", v.windowCount);
    w.field("failure", v.failure);
    w.endObject();
}

void decode(const Json& json, NoiseLearningCapture& out) {
    const Json& obj = requireObjectValue(json, "NoiseLearningCapture");
    // Fills a local first, so a field that throws leaves the caller's object unchanged.
    NoiseLearningCapture v;
    v.status = requireI32(obj, "status");
    v.progress = requireDouble(obj, "progress");
    v.measuredInputDBFS = optionalDouble(obj, "measuredInputDBFS");
    if (const Json* powers = optionalArray(obj, "powers")) v.powers = decodePowers(*powers);
    v.sampleFrames = requireU32(obj, "sampleFrames");
    v.windowCount = requireU32(obj, "windowCount");
    v.failure = requireString(obj, "failure");
    out = std::move(v);
}

}  // namespace vl
