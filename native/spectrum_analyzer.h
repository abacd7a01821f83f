#pragma once
// Spectrum analyzer: keeps the last 16,384 frames of a signal before (pre) and
// after (post) a processing stage, turns the newest 4,096 frames into 128
// logarithmic band levels (20 Hz to 20 kHz) on demand, and keeps a 3-second
// history of 10 ms peak levels (300 hops of 480 frames at 48 kHz).
//
// Threads: vl_spectrum_push on the audio worker (no lock, no allocation);
// vl_spectrum_analyze on one analysis thread; reads on any thread through
// sequence counters (at most three tries, never waiting); set_enabled,
// invalidate and reset from any thread. vl_spectrum_configure_channels replaces
// the buffers and must not overlap push or analyze. Debug builds abort when two
// threads push (or analyze, or configure) at once, and when analyze or configure
// runs on the real-time worker.
//
// Every change of enabled state, reset, reconfiguration or invalidation starts a
// new generation: earlier publications become unreadable and analysis restarts.
#include <cstdint>

struct VLSpectrumAnalyzer;

struct VLSpectrumSnapshot {
    std::uint64_t hostTime;           // never 0 in a valid snapshot
    std::uint64_t spectrumSequence;   // 1 for the first spectrum, then counting up
    std::uint32_t invalid;            // 1 when the window held a non-finite sample
    std::uint32_t channels;
    float frequencies[128];
    float preDB[128];
    float postDB[128];
};

struct VLSpectrumPeaks {
    std::uint64_t endHostTime;
    std::uint64_t hopCount;  // hops since the last restart, skipped ones included
    std::uint32_t count;     // entries that follow, at most 300
    std::uint32_t channels;
    // Entry i is the hop count - i hops before the end, oldest first; a skipped
    // or invalid hop reads -1.
    float pre[300];
    float post[300];
};

VLSpectrumAnalyzer* vl_spectrum_create() noexcept;
// 0, or -1 for a count outside 1..8, a null analyzer or an allocation failure
// (which keeps the old buffers).
int vl_spectrum_configure_channels(VLSpectrumAnalyzer* analyzer, std::uint32_t channels) noexcept;
void vl_spectrum_reset(VLSpectrumAnalyzer* analyzer) noexcept;
void vl_spectrum_destroy(VLSpectrumAnalyzer* analyzer) noexcept;
void vl_spectrum_set_enabled(VLSpectrumAnalyzer* analyzer, std::int32_t enabled) noexcept;
void vl_spectrum_invalidate(VLSpectrumAnalyzer* analyzer) noexcept;
// Interleaved frames of the configured channel count, 1..2,048 per push.
void vl_spectrum_push(VLSpectrumAnalyzer* analyzer, const float* pre, const float* post, std::uint32_t frames,
                      std::uint64_t hostTime) noexcept;
void vl_spectrum_analyze(VLSpectrumAnalyzer* analyzer) noexcept;
int vl_spectrum_read(const VLSpectrumAnalyzer* analyzer, VLSpectrumSnapshot* snapshot) noexcept;
int vl_spectrum_read_peaks(const VLSpectrumAnalyzer* analyzer, VLSpectrumPeaks* peaks) noexcept;
