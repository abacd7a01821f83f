#pragma once
// The volume rule of a virtual microphone driver: the output volume it holds is 0, or
// finite, above -96 dB and at most 1. A driver (the simulated one, the PipeWire one)
// adopts a volume only through these two checks.
//
// Threads: pure functions of their argument; any thread may call them, the real-time
// thread included (no allocation, no locks, no system calls).
#include <cmath>
#include <optional>

namespace vl::platform {

// The linear gain of -96 dB: a volume at or below it is held as exactly 0.
inline constexpr double kDriverVolumeFloor = 1.584893192461114e-5;

// A volume read back from an output (its region's word, a seeded value): the value
// when the rule allows it as it stands, absent otherwise. Negative zero is refused
// with the other negatives, as the region's readers refuse its word.
inline std::optional<float> heldVolume(float value) {
    if (std::signbit(value) || !std::isfinite(value) || value > 1.0f) return std::nullopt;
    if (value != 0.0f && !(static_cast<double>(value) > kDriverVolumeFloor)) return std::nullopt;
    return value;
}

// A volume the driver is asked to change to: absent for a negative, non-finite or
// above-1 value (the change is refused), else the value it holds, 0 at or below the floor.
inline std::optional<float> changedVolume(double value) {
    if (!std::isfinite(value) || value < 0.0 || value > 1.0) return std::nullopt;
    const auto rounded = static_cast<float>(value);
    if (!(static_cast<double>(rounded) > kDriverVolumeFloor)) return 0.0f;
    return rounded;
}

}  // namespace vl::platform
