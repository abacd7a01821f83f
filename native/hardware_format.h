#pragma once
// Measurement of an input device before capture: its stream layout, the buffer
// layout its IOProc will receive, a fingerprint of that layout, and the transport
// block size its buffer size and latencies require. Plain queries on the caller's
// thread; nothing is kept between calls.
#include <cstdint>

#include "platform/audio_device.h"

struct VLHardwareFormat {
    double sampleRate;
    std::uint32_t channelCount;       // total input channels, 1..8
    std::uint32_t bufferCount;        // buffers of the IOProc's input list, 1..8
    std::uint32_t streamCount;        // input streams, 1..8
    std::uint32_t bufferChannels[8];  // channels per buffer; 0 past bufferCount
    std::uint64_t layoutFingerprint;  // never 0
};
static_assert(sizeof(VLHardwareFormat) == 64);

struct VLHardwareTiming {
    double sampleRate;
    std::uint32_t bufferFrames;
    std::uint32_t deviceLatencyFrames;
    std::uint32_t streamLatencyFrames;  // largest latency of the input streams
    std::uint32_t safetyFrames;
    std::uint32_t transportFrames;
};
static_assert(sizeof(VLHardwareTiming) == 32);

// Measures the input layout. The record is zeroed first and filled only on success.
std::int32_t vl_hardware_capture_format(std::uint32_t deviceID, VLHardwareFormat* out) noexcept;
// The measured sample rate, or 0 with the failing status in *status (may be null).
double vl_hardware_capture_sample_rate(std::uint32_t deviceID, std::int32_t* status) noexcept;
// Reads the timing of a device whose rate must be exactly expectedSampleRate.
std::int32_t vl_hardware_capture_timing(std::uint32_t deviceID, VLHardwareTiming* out,
                                        double expectedSampleRate) noexcept;
// Smallest transport size (a multiple of 128, 1,280..8,192) above the requirement.
std::int32_t vl_hardware_capture_select_transport(std::uint32_t bufferFrames, std::uint32_t latencyFrames,
                                                  std::uint32_t safetyFrames, std::uint32_t* transportFrames,
                                                  double sampleRate) noexcept;
std::int32_t vl_hardware_capture_validate_timing(std::uint32_t bufferFrames, std::uint32_t latencyFrames,
                                                 std::uint32_t safetyFrames, std::uint32_t transportFrames,
                                                 double sampleRate) noexcept;
std::int32_t vl_hardware_capture_validate_format(const vl::platform::AudioStreamBasicDescription* format) noexcept;
std::int32_t vl_hardware_capture_validate_buffers(const VLHardwareFormat* format,
                                                  const vl::platform::AudioBufferList* list,
                                                  std::uint32_t* frames) noexcept;

namespace vl {
// Fingerprint arithmetic: FNV-1a over 64-bit values fed as 8 little-endian bytes.
constexpr std::uint64_t kLayoutFingerprintSeed = 0x14650FB0739D0383ull;
constexpr std::uint64_t kLayoutFingerprintPrime = 1099511628211ull;
constexpr std::uint64_t layoutFingerprintFeed(std::uint64_t h, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        h ^= (value >> (8 * i)) & 0xFFu;
        h *= kLayoutFingerprintPrime;
    }
    return h;
}
}  // namespace vl
