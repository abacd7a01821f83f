#pragma once
// Signal meters: RMS, peak and held peak per channel and for the whole signal,
// before (input) and after (output) a processing stage. One writer (the audio
// worker) updates a meter without locks or allocation; readers on any thread copy
// a consistent snapshot through a sequence counter, trying at most three times
// and never waiting. Process and reset belong to the writer; debug builds abort
// when two threads are inside them at once.
#include <cstdint>

struct VLSignalMeter;

struct VLSignalLevels {
    std::uint64_t hostTime;
    float inputRMS;
    float inputPeak;
    float outputRMS;
    float outputPeak;
    float heldInputPeak;
    float heldOutputPeak;
    std::uint32_t inputInvalid;   // 1 when the block held a non-finite sample
    std::uint32_t outputInvalid;
    std::uint32_t channelCount;
    std::uint32_t reserved;  // always 0
};

VLSignalMeter* vl_signal_meter_create() noexcept;
void vl_signal_meter_destroy(VLSignalMeter* meter) noexcept;
// Peak-hold time in host ticks; 0 makes every held peak follow the current peak.
void vl_signal_meter_hold_ticks(VLSignalMeter* meter, std::uint64_t ticks) noexcept;
// Clears the readings and the hold state (the hold time stays).
void vl_signal_meter_reset(VLSignalMeter* meter) noexcept;
// Interleaved blocks of 1..2,048 frames of 1..8 channels; hostTime non-zero.
// Anything else is ignored.
void vl_signal_meter_process_channels(VLSignalMeter* meter, const float* input, std::uint32_t inputFrames,
                                      const float* output, std::uint32_t outputFrames, std::uint32_t channels,
                                      std::uint64_t hostTime) noexcept;
void vl_signal_meter_process(VLSignalMeter* meter, const float* input, std::uint32_t inputFrames,
                             const float* output, std::uint32_t outputFrames, std::uint64_t hostTime) noexcept;
// 1 with a consistent copy, else 0 (the destination is then left as it was).
int vl_signal_meter_read(const VLSignalMeter* meter, VLSignalLevels* levels) noexcept;
// One channel (below the channel count of the last block); 0 otherwise.
int vl_signal_meter_read_channel(const VLSignalMeter* meter, std::uint32_t channel, VLSignalLevels* levels) noexcept;
