#pragma once
// Turns one native meter or spectrum analyzer into timed signal values: levels,
// per-channel levels, spectra and peak histories, each stamped with the host time at
// which the native side observed it. A reading older than 0.5 s, or from the future,
// is stale; a failed native read (nothing published yet, analyzer disabled, no
// consistent copy) reads `starting`.
//
//   TimedReading<SignalLevels> r = readTimedLevels(meter);        // now = hostTicksNow()
//
// Threads: any thread that may read the handle (the meters and analyzers publish
// through sequence counters and never block). Each reader copies one fixed-size
// record and allocates only its result.
#include <cstdint>
#include <optional>
#include <vector>

#include "model/signal_values.h"

struct VLSignalMeter;
struct VLSpectrumAnalyzer;

namespace vl::capture {

inline constexpr double kSignalMaximumAgeSeconds = 0.5;
inline constexpr float kSpectrumSilenceDBFS = -120.0f;
inline constexpr std::uint32_t kSpectrumBands = 128;
inline constexpr std::uint32_t kMeterChannels = 8;

// The spectrum of no observation: no bands, sequence 0, one channel.
SignalSpectrum emptySpectrum(SignalStatus status);

TimedReading<SignalLevels> readTimedLevels(const VLSignalMeter* meter);
// One reading per channel 0..count-1; a channel that cannot be read (beyond the
// meter's channel count or beyond 8) reads `starting` with no host time.
std::vector<TimedReading<SignalLevels>> readTimedChannelLevels(const VLSignalMeter* meter, std::uint32_t count);
TimedReading<SignalSpectrum> readTimedSpectrum(const VLSpectrumAnalyzer* analyzer);
// The peak history when it is published, not from the future and at most 0.5 s old.
std::optional<SignalPeakHistory> readPeaks(const VLSpectrumAnalyzer* analyzer);

}  // namespace vl::capture
