/*
 * Builds one loop of syllable-like tone bursts in a mono buffer, then scales it and copies it to
 * each channel with separate noise. Pitch and loudness come from tables indexed by syllable
 * number, and harmonicWeight shapes the overtones. Scaling needs a second pass because the peak is
 * known only once the whole voice exists.
 */
#include "platform/sim/sim_speech.h"

#include <array>
#include <algorithm>
#include <cmath>

namespace vl::platform {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSyllablesPerSecond = 4.0;
// A slot lasts 0.25 s, so 0.17 s is voiced and 0.08 s silent.
constexpr double kVoicedFraction = 0.68;   // of each syllable's slot; the rest is a gap
// Twelve slots of 0.25 s fill the phrase, so each table entry is used once per loop.
constexpr double kPhraseSeconds = 3.0;     // then a pause until the loop ends
constexpr int kHarmonics = 10;
// Pitch and loudness per syllable, cycled: a falling, rising contour as in speech.
constexpr std::array<double, 12> kPitch{132, 141, 150, 138, 126, 120, 145, 158, 149, 136, 128, 118};
constexpr std::array<double, 12> kLoudness{0.9, 0.7, 1.0, 0.8, 0.6, 0.85, 0.95, 0.75, 1.0, 0.7, 0.65, 0.55};
// Two broad resonances that shape the harmonics (as vowels do).
constexpr double kFormant1 = 600.0, kFormant2 = 1700.0, kFormantWidth = 350.0;

// A small deterministic generator for the noise floor.
struct Noise {
    // The top 24 bits fit a float exactly, giving values from -1 up to but not including 1.
    std::uint32_t state;
    float next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
    }
};

double harmonicWeight(double frequency) {
    auto bump = [](double f, double centre) {
        const double d = (f - centre) / kFormantWidth;
        return std::exp(-d * d);
    };
    return 0.25 + bump(frequency, kFormant1) + 0.6 * bump(frequency, kFormant2);
}

}  // namespace

std::vector<float> simSpeechSignal(double sampleRate, std::uint32_t channels) {
    if (sampleRate <= 0 || channels == 0) return {};
    const auto frames = static_cast<std::size_t>(std::llround(sampleRate * kSimSpeechLoopSeconds));
    std::vector<float> voice(frames, 0.0f);
    const double slot = 1.0 / kSyllablesPerSecond;
    double phase = 0.0;
    double peak = 0.0;
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / sampleRate;
        const auto syllable = static_cast<std::size_t>(t / slot);
        // At t = 0.30 the syllable is 1 and within is 0.05 / 0.17, about 0.29.
        const double within = (t - static_cast<double>(syllable) * slot) / (slot * kVoicedFraction);
        const double f0 = kPitch[syllable % kPitch.size()];
        phase += kTwoPi * f0 / sampleRate;
        // Removing a full turn leaves sin(phase * k) unchanged because k is whole.
        if (phase > kTwoPi) phase -= kTwoPi;
        if (t >= kPhraseSeconds || within >= 1.0) continue;
        const double envelope = 0.5 - 0.5 * std::cos(kTwoPi * within);  // raised cosine burst
        double v = 0.0;
        for (int k = 1; k <= kHarmonics; ++k) {
            const double f = f0 * k;
            // Harmonics from half the sample rate up would alias.
            if (f >= sampleRate / 2) break;
            v += harmonicWeight(f) / k * std::sin(phase * k);
        }
        v *= envelope * kLoudness[syllable % kLoudness.size()];
        voice[n] = static_cast<float>(v);
        peak = std::max(peak, std::fabs(v));
    }
    const double scale = peak > 0 ? kSimSpeechPeak / peak : 0.0;
    std::vector<float> out(frames * channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        // The multiplier is odd, so different channels get different seeds.
        Noise noise{0x9E3779B9u ^ (c * 0x85EBCA6Bu)};
        for (std::size_t n = 0; n < frames; ++n)
            out[n * channels + c] = static_cast<float>(voice[n] * scale) + kSimSpeechNoiseFloor * noise.next();
    }
    return out;
}

}  // namespace vl::platform
