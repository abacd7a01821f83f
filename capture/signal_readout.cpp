/*
 * Copies a native record, takes the current host time and turns the two into a value with a
 * status. Level readers pass the age on inside each SignalLevel, while the spectrum and peak
 * readers compare it with the limit here. Both level readers share levelsOf, so a single meter and
 * a channel are judged alike.
 */
#include "capture/signal_readout.h"

#include <algorithm>
#include <limits>

#include "native/signal_meter.h"
#include "native/spectrum_analyzer.h"
#include "platform/host_clock.h"

namespace vl::capture {
namespace {

// Seconds from an observation to now; +infinity when now is earlier.
double ageSeconds(std::uint64_t observed, std::uint64_t now) {
    // The ticks are unsigned, so without this an observation at 100 read at 90 would wrap to an
    // enormous difference.
    if (now < observed) return std::numeric_limits<double>::infinity();
    return platform::hostTicksToSeconds(now - observed);
}

bool fresh(std::uint64_t observed, std::uint64_t now) {
    // The limit is inclusive: exactly 0.5 s still counts as fresh.
    return now >= observed && ageSeconds(observed, now) <= kSignalMaximumAgeSeconds;
}

TimedReading<SignalLevels> levelsOf(int readResult, const VLSignalLevels& r) {
    if (readResult == 0 || r.hostTime == 0) return {SignalLevels(SignalStatus::starting), std::nullopt};
    // One age serves both sides, since input and output come from the same observation.
    const double age = ageSeconds(r.hostTime, platform::hostTicksNow());
    const SignalLevel input(r.inputRMS, r.inputPeak, age, r.inputInvalid != 0, static_cast<double>(r.heldInputPeak));
    const SignalLevel output(r.outputRMS, r.outputPeak, age, r.outputInvalid != 0,
                             static_cast<double>(r.heldOutputPeak));
    return {SignalLevels(input, output), r.hostTime};
}

std::optional<std::uint64_t> ticksOrNone(std::uint64_t ticks) {
    if (ticks == 0) return std::nullopt;
    return ticks;
}

}  // namespace

SignalSpectrum emptySpectrum(SignalStatus status) {
    SignalSpectrum s;
    s.status = status;
    return s;
}

TimedReading<SignalLevels> readTimedLevels(const VLSignalMeter* meter) {
    VLSignalLevels r{};
    const int ok = vl_signal_meter_read(meter, &r);
    return levelsOf(ok, r);
}

std::vector<TimedReading<SignalLevels>> readTimedChannelLevels(const VLSignalMeter* meter, std::uint32_t count) {
    std::vector<TimedReading<SignalLevels>> out;
    out.reserve(count);
    for (std::uint32_t c = 0; c < count; ++c) {
        VLSignalLevels r{};
        // An index past the limit never reaches the native call. A count of 10 still returns ten
        // entries, with 8 and 9 reading as starting.
        const int ok = c < kMeterChannels ? vl_signal_meter_read_channel(meter, c, &r) : 0;
        out.push_back(levelsOf(ok, r));
    }
    return out;
}

TimedReading<SignalSpectrum> readTimedSpectrum(const VLSpectrumAnalyzer* analyzer) {
    VLSpectrumSnapshot snap;
    if (vl_spectrum_read(analyzer, &snap) == 0) return {emptySpectrum(SignalStatus::starting), std::nullopt};
    const std::optional<std::uint64_t> ticks = ticksOrNone(snap.hostTime);
    // The clock is read after the copy; read before it, a snapshot published in between would seem
    // to come from the future. Age is tested before validity, so an old invalid snapshot reads
    // stale, not fault.
    if (!fresh(snap.hostTime, platform::hostTicksNow())) return {emptySpectrum(SignalStatus::stale), ticks};
    if (snap.invalid != 0) return {emptySpectrum(SignalStatus::fault), ticks};
    SignalSpectrum s;
    s.frequencies.assign(snap.frequencies, snap.frequencies + kSpectrumBands);
    s.inputDBFS.assign(snap.preDB, snap.preDB + kSpectrumBands);
    s.outputDBFS.assign(snap.postDB, snap.postDB + kSpectrumBands);
    s.sequence = snap.spectrumSequence;
    s.channelCount = snap.channels;
    // Strictly above the floor: bands all at -120 are silent, and a single band at -119 on either
    // side is enough for receiving.
    const auto loud = [](float db) { return db > kSpectrumSilenceDBFS; };
    const bool receiving = std::any_of(s.inputDBFS.begin(), s.inputDBFS.end(), loud) ||
                           std::any_of(s.outputDBFS.begin(), s.outputDBFS.end(), loud);
    s.status = receiving ? SignalStatus::receiving : SignalStatus::silent;
    return {std::move(s), ticks};
}

std::optional<SignalPeakHistory> readPeaks(const VLSpectrumAnalyzer* analyzer) {
    VLSpectrumPeaks peaks;
    if (vl_spectrum_read_peaks(analyzer, &peaks) == 0 || peaks.count == 0 || peaks.endHostTime == 0) {
        return std::nullopt;
    }
    if (!fresh(peaks.endHostTime, platform::hostTicksNow())) return std::nullopt;
    // Clamped while still 64-bit, before the cast, so the copies below take at most capacity
    // entries from either array.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(peaks.count, SignalPeakHistory::capacity));
    SignalPeakHistory h;
    h.endTime = platform::hostTicksToSeconds(peaks.endHostTime);
    h.binOrdinal = peaks.hopCount;
    h.channelCount = peaks.channels;
    h.input.assign(peaks.pre, peaks.pre + n);
    h.output.assign(peaks.post, peaks.post + n);
    return h;
}

}  // namespace vl::capture
