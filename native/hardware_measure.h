#pragma once
// Measurement steps shared by the format queries and the hardware capture.
#include <cstdint>

#include "native/hardware_format.h"
#include "native/hardware_hal.h"

namespace vl::hw {

struct RawTiming {
    std::uint32_t bufferFrames;
    std::uint32_t deviceLatencyFrames;
    std::uint32_t streamLatencyFrames;
    std::uint32_t safetyFrames;
};

// The device's input stream ids (1..8).
OSStatus readInputStreams(AudioObjectID device, AudioObjectID (&ids)[8], std::uint32_t* count);
// Fills *out (zeroed first, zero again on failure is the caller's business).
OSStatus measureFormat(AudioObjectID device, VLHardwareFormat* out);
OSStatus readTiming(AudioObjectID device, RawTiming* out);
// Device plus largest stream latency; -70104 when the sum leaves 32 bits.
std::int32_t combinedLatency(const RawTiming& timing, std::uint32_t* latency);
// Frames at 48 kHz the transport block must exceed; infinite for an invalid rate or buffer.
double requiredTransportFrames(std::uint32_t bufferFrames, std::uint32_t latencyFrames, std::uint32_t safetyFrames,
                               double sampleRate);

}  // namespace vl::hw
