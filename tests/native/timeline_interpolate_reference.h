#pragma once
// The timeline writer's interpolation written out plainly, tap by tap and channel by
// channel: what TimelineWriter::interpolate must reproduce bit for bit. Tests compare
// the two; the writer itself never calls this.
#include <cmath>
#include <cstdint>

#include "native/driver_bridge.h"

namespace vl {

// Where a fractional position reads: its first history frame, kernel phase and blend.
struct InterpolationPoint {
    std::int64_t first;
    std::uint32_t phase;
    double mu;
};

inline InterpolationPoint interpolationPoint(double x) noexcept {
    const double fl = std::floor(x);
    const double f = (x - fl) * 1024.0;
    const std::uint32_t phase = static_cast<std::uint32_t>(f);
    return {static_cast<std::int64_t>(fl) - 63, phase, f - static_cast<double>(phase)};
}

inline double interpolationCoefficient(const float (*kernel)[TimelineWriter::kTaps], const InterpolationPoint& at,
                                       std::uint32_t tap) noexcept {
    const double k0 = kernel[at.phase][tap];
    const double k1 = kernel[at.phase + 1][tap];
    return k0 + (k1 - k0) * at.mu;
}

inline const float* interpolationFrame(const float (*history)[8], const InterpolationPoint& at,
                                       std::uint32_t tap) noexcept {
    return history[static_cast<std::uint64_t>(at.first + static_cast<std::int64_t>(tap)) % TimelineWriter::kHistory];
}

// One channel's sum over the taps in order.
inline double interpolationSum(const float (*history)[8], const float (*kernel)[TimelineWriter::kTaps],
                               const InterpolationPoint& at, std::uint32_t channel) noexcept {
    double sum = 0;
    for (std::uint32_t i = 0; i < TimelineWriter::kTaps; ++i)
        sum += static_cast<double>(interpolationFrame(history, at, i)[channel]) * interpolationCoefficient(kernel, at, i);
    return sum;
}

inline bool interpolateReference(const float (*history)[8], const float (*kernel)[TimelineWriter::kTaps],
                                 std::uint32_t channels, double x, float* out) noexcept {
    const double r = std::round(x);
    if (std::fabs(x - r) < 1e-8) {
        const float* src = history[static_cast<std::uint64_t>(static_cast<std::int64_t>(r)) % TimelineWriter::kHistory];
        for (std::uint32_t c = 0; c < channels; ++c) out[c] = src[c];
        return true;
    }
    const InterpolationPoint at = interpolationPoint(x);
    for (std::uint32_t c = 0; c < channels; ++c) {
        const double sum = interpolationSum(history, kernel, at, c);
        if (!std::isfinite(sum) || std::fabs(sum) > 3.4028234663852886e38) return false;
        out[c] = static_cast<float>(sum);
    }
    return true;
}

}  // namespace vl
