#pragma once
// Telemetry frames for tests, benchmarks and fuzz seeds: the largest frame the
// helper sends (12 stages, 8 channels, spectrum and 300 peaks) and the small
// frame of a progress tick. Header-only so that bench/ and fuzz/ can use it.
#include <cmath>
#include <cstdint>
#include <vector>

#include "protocol/helper_telemetry.h"

namespace vltest {

inline vl::platform::Uuid telemetryNode(std::uint8_t n) {
    vl::platform::Uuid id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(0xA0 + n);
    id.bytes[6] = 0x40 | (n & 0x0F);
    return id;
}

// A receiving level with long, awkward numbers (worst case for size).
inline vl::MeterWire busyMeter(double peak) {
    return vl::MeterWire("receiving", peak - 3.123456789012345, peak, peak + 0.987654321098765, peak >= 0);
}

inline vl::MeterPairWire busyPair(std::uint64_t ticks, int i) {
    return vl::MeterPairWire{ticks, busyMeter(-12.345678901234567 - i), busyMeter(-23.456789012345678 - i)};
}

inline std::vector<vl::MeterPairWire> busyChannels(std::uint64_t ticks, int channels) {
    std::vector<vl::MeterPairWire> out;
    for (int c = 0; c < channels; ++c) out.push_back(busyPair(ticks + c, c));
    return out;
}

constexpr std::uint64_t kFrameTicks = 18'446'744'073'709'551'000ull;  // near the u64 maximum
constexpr std::uint64_t kSelectionEpoch = 18'446'744'073'709'551'615ull;

inline vl::SpectrumWire busySpectrum(int channels, vl::platform::Uuid node) {
    vl::SignalSpectrum s;
    s.status = vl::SignalStatus::receiving;
    for (int i = 0; i < 128; ++i) {
        s.frequencies.push_back(187.5f * static_cast<float>(i + 1) - 0.123f);
        s.inputDBFS.push_back(-60.123456f + static_cast<float>(i) * 0.1f);
        s.outputDBFS.push_back(-70.654321f + static_cast<float>(i) * 0.1f);
    }
    s.sequence = 18'446'744'073'709'551'615ull;
    s.channelCount = channels;
    return vl::SpectrumWire(s, node, kSelectionEpoch, kFrameTicks);
}

inline vl::PeaksWire busyPeaks(int channels, vl::platform::Uuid node) {
    vl::SignalPeakHistory h;
    h.endTime = 123456.78901234567;
    h.binOrdinal = 18'446'744'073'709'551'615ull;
    h.channelCount = channels;
    for (int i = 0; i < 300; ++i) {
        h.input.push_back(i % 7 == 0 ? -1.0f : 0.123456789f * static_cast<float>(i));
        h.output.push_back(0.0987654321f * static_cast<float>(i));
    }
    return vl::PeaksWire(h, node, kSelectionEpoch);
}

// 12 stages (the sixth watched, with per-channel levels), per-channel levels,
// a spectrum and 300 peaks, for `channels` channels.
inline vl::MeterFrame maximalMeterFrame(int channels = 8) {
    vl::MeterFrame f;
    f.sequence = 18'446'744'073'709'551'615ull;
    f.observedHostTicks = kFrameTicks;
    f.input = busyMeter(-1.2345678901234567);
    f.output = busyMeter(0.5);
    f.channels = busyChannels(kFrameTicks, channels);
    std::vector<vl::StageMeterWire> stages;
    for (int i = 0; i < 12; ++i) {
        vl::StageMeterWire st;
        st.nodeID = telemetryNode(static_cast<std::uint8_t>(i));
        st.levels = busyPair(kFrameTicks - i, i);
        if (i == 5) {
            st.channels = busyChannels(kFrameTicks, channels);
            st.selectionEpoch = kSelectionEpoch;
        }
        stages.push_back(st);
    }
    f.stages = std::move(stages);
    f.spectrum = busySpectrum(channels, telemetryNode(5));
    f.peaks = busyPeaks(channels, telemetryNode(5));
    return f;
}

// What a progress tick sends without monitoring: whole-signal and per-channel
// levels only.
inline vl::MeterFrame progressTickFrame(int channels = 8) {
    vl::MeterFrame f;
    f.sequence = 18'446'744'073'709'551'615ull;
    f.observedHostTicks = kFrameTicks;
    f.input = busyMeter(-1.2345678901234567);
    f.output = busyMeter(-0.5);
    f.channels = busyChannels(kFrameTicks, channels);
    return f;
}

}  // namespace vltest
