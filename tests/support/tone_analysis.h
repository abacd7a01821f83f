#pragma once
// Measures a recorded sine: its level, its frequency, and its sample discontinuities
// (a dropped, repeated or torn frame), for the PipeWire tests.
//
// Thread note: plain functions on copies; any thread.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace vltest {

struct ToneFigures {
    std::size_t first = 0;  // the first sample of the tone (after the leading silence)
    double rms = 0;
    double frequency = 0;
    std::size_t discontinuities = 0;
    std::size_t firstDiscontinuity = 0;  // its sample index, when there is one
    // Discontinuities gathered into glitches: one more than kGlitchSpan samples after the
    // last starts a new one (a step smoothed by a resampler trips several samples, and a
    // lost cycle with the silence filled in its place trips three places close together).
    std::size_t glitches = 0;
};

inline constexpr std::size_t kGlitchSpan = 1024;

// The tone from its first sample above `onset` to the end. A sine's second difference
// is the sample times -(2 pi f / rate)^2, so at amplitude A it stays within A w^2; a
// dropped or repeated frame adds a step of the order of A w, and a torn one more.
inline ToneFigures measureTone(const std::vector<float>& x, double rate, double nominalFrequency,
                               double amplitude, float onset = 1e-3f) {
    ToneFigures f;
    while (f.first < x.size() && std::fabs(x[f.first]) < onset) ++f.first;
    if (x.size() < f.first + 3) return f;
    const double w = 2.0 * std::numbers::pi * nominalFrequency / rate;
    const double bound = amplitude * w * w * 1.5 + amplitude * w * 0.25;
    double sum = 0;
    std::size_t crossings = 0;
    std::size_t last = 0;  // the last discontinuity
    double firstCrossing = -1, lastCrossing = -1;
    for (std::size_t i = f.first; i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * x[i];
        if (i + 1 < x.size() && x[i] < 0 && x[i + 1] >= 0) {
            const double at = static_cast<double>(i) + x[i] / (x[i] - x[i + 1]);
            if (firstCrossing < 0) firstCrossing = at;
            lastCrossing = at;
            ++crossings;
        }
        if (i >= f.first + 2 && std::fabs(x[i] - 2.0 * x[i - 1] + x[i - 2]) > bound) {
            if (f.discontinuities == 0 || i > last + kGlitchSpan) ++f.glitches;
            if (f.discontinuities == 0) f.firstDiscontinuity = i;
            ++f.discontinuities;
            last = i;
        }
    }
    f.rms = std::sqrt(sum / static_cast<double>(x.size() - f.first));
    if (crossings > 1) f.frequency = static_cast<double>(crossings - 1) * rate / (lastCrossing - firstCrossing);
    return f;
}

}  // namespace vltest
