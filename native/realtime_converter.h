#pragma once
// Real-time sample-rate converter: turns blocks of 1..512 interleaved float frames
// (1..8 channels) at 44.1..192 kHz into 48 kHz frames on the audio worker thread.
// At 48 kHz it is a plain copy. Otherwise each call consumes its whole block and
// returns 0..2,048 frames; the filter history carries across calls, so consecutive
// blocks form one continuous stream. The output runs a constant latency behind
// the input: after N source frames exactly floor((N - trailingFrames) x 48,000 /
// sampleRate) frames have come out, and output frame k shows the input at time
// k / 48,000 (so the latency shows up as frames not yet produced).
//
// Creation (off the real-time thread) warms the converter with every block size it
// will meet; process then allocates nothing and takes no lock. Debug builds abort
// when creation or destruction runs on the real-time worker, and when two threads
// are inside process at once.
#include <cstdint>

struct VLRealtimeConverter;

// Status 0, or -70990 (channels outside 1..8, rate not finite or outside
// 44,100..192,000), -70991 (out of memory), 'prop' (latency out of range), or the
// engine's status.
VLRealtimeConverter* vl_realtime_converter_create_channels(std::uint32_t channels, std::int32_t* status,
                                                           double sampleRate) noexcept;
VLRealtimeConverter* vl_realtime_converter_create(std::int32_t* status, double sampleRate) noexcept;

// outputCapacity must be exactly 2,048; frames 1..512; input and output must not
// overlap. Returns 0, -70990 (arguments), -70992 (block not consumed or output
// does not add up), or the engine's status.
std::int32_t vl_realtime_converter_process(VLRealtimeConverter* converter, const float* input, std::uint32_t frames,
                                           float* output, std::uint32_t outputCapacity,
                                           std::uint32_t* outputFrames) noexcept;
void vl_realtime_converter_destroy(VLRealtimeConverter* converter) noexcept;
std::uint32_t vl_realtime_converter_channels(const VLRealtimeConverter* converter) noexcept;
// Source frames of latency; 0 at 48 kHz.
std::uint32_t vl_realtime_converter_trailing_frames(const VLRealtimeConverter* converter) noexcept;
// The latency in 48 kHz frames: trailingFrames x 48,000 / sampleRate.
double vl_realtime_converter_latency_frames(const VLRealtimeConverter* converter) noexcept;
