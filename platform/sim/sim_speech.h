#pragma once
// A deterministic speech-like test signal for the simulated input devices: voiced
// bursts (a harmonic-rich tone whose pitch moves from syllable to syllable) at a
// syllable rate of 4 per second, a pause after each phrase, and a low noise floor
// (about -60 dBFS) under everything. The same inputs always give the same samples.
//
//   std::vector<float> s = simSpeechSignal(44100, 2);   // interleaved, one loop
//
// Threads: any; the function keeps no state.
#include <cstdint>
#include <vector>

namespace vl::platform {

// Length of one loop of the signal, in seconds (a phrase and its pause).
inline constexpr double kSimSpeechLoopSeconds = 4.0;
// The peak level of the voiced bursts (linear, about -10 dBFS).
inline constexpr float kSimSpeechPeak = 0.32f;
// The noise floor's amplitude (linear, about -60 dBFS).
inline constexpr float kSimSpeechNoiseFloor = 0.001f;

// One loop, interleaved over `channels`. The voice is the same on every channel; the
// noise floor differs per channel.
std::vector<float> simSpeechSignal(double sampleRate, std::uint32_t channels);

}  // namespace vl::platform
