/*
 * Measures an input device stream by stream, works out which buffers those streams should produce,
 * and accepts the result only when the device's own stream configuration agrees. The timing query
 * builds on this: it repeats the format measurement, compares the rate, reads buffer size,
 * latencies and safety offset, and derives a transport size from them. Results are gathered in
 * locals and stored at the end, so a query that fails leaves zeros in the caller's record. The
 * validate functions ask no device; they check values handed in by the caller.
 */
#include "native/hardware_format.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "native/hardware_hal.h"
#include "native/hardware_measure.h"
#include "native/status.h"

using vl::platform::AudioBufferList;
using vl::platform::AudioStreamBasicDescription;
using vl::platform::OSStatus;

namespace vl::hw {
namespace {

constexpr OSStatus kDat = platform::kAudioUnsupportedFormatError;
constexpr OSStatus kSiz = platform::kAudioBadPropertySizeError;
// Room for eight buffers, the capacity of the AudioBufferList8 that the stream configuration is
// read into.
constexpr std::uint32_t kMaxStreamConfigBytes = platform::audioBufferListBytes(8);  // 136

// Both ends are accepted: 44,100 and 192,000 pass, while NaN and infinity fail.
bool rateInRange(double rate) { return std::isfinite(rate) && rate >= 44100.0 && rate <= 192000.0; }

// A 32-bit property: its size must be exactly 4 bytes, as reported and as read.
OSStatus readU32(AudioObjectID object, Address address, std::uint32_t* value) {
    std::uint32_t size = 0;
    OSStatus status = propertySize(object, address, &size);
    if (status != 0) return status;
    if (size != sizeof(std::uint32_t)) return kSiz;
    std::uint32_t v = 0;
    status = propertyData(object, address, &size, &v);
    if (status != 0) return status;
    // The read rewrites size, so it is tested again; a shorter answer would leave part of v at
    // zero and still look like a number.
    if (size != sizeof(std::uint32_t)) return kSiz;
    *value = v;
    return 0;
}

}  // namespace

// Gets the size first, then reads into a local array, so on failure ids stays untouched and count
// is 0. On success all eight entries are copied, with zeros after the last stream.
OSStatus readInputStreams(AudioObjectID device, AudioObjectID (&ids)[8], std::uint32_t* count) {
    *count = 0;
    const Address address{kSelStreams, kScopeInput, 0};
    std::uint32_t size = 0;
    OSStatus status = propertySize(device, address, &size);
    if (status != 0) return status;
    // Whole 4-byte ids only, one to eight of them: 12 bytes mean three streams. The upper limit
    // also keeps the read inside the 32-byte array.
    if (size < 4 || size > 32 || size % 4 != 0) return kDat;
    std::uint32_t got = size;
    AudioObjectID read[8] = {};
    status = propertyData(device, address, &got, read);
    if (status != 0) return status;
    // The stream list can change between the two calls, and count is derived from the first size,
    // so both sizes must agree.
    if (got != size) return kDat;
    std::memcpy(ids, read, sizeof(read));
    *count = size / 4;
    return 0;
}

// Builds the expected buffer layout from the stream formats, then checks it against the stream
// configuration, and only then hashes and stores it. An interleaved stereo stream followed by a
// non-interleaved stereo stream gives bufferChannels 2, 1, 1 with four channels in three buffers.
OSStatus measureFormat(AudioObjectID device, VLHardwareFormat* out) {
    std::memset(out, 0, sizeof(*out));
    AudioObjectID streams[8] = {};
    std::uint32_t streamCount = 0;
    OSStatus status = readInputStreams(device, streams, &streamCount);
    if (status != 0) return status;

    AudioStreamBasicDescription formats[8] = {};
    std::uint32_t bufferChannels[8] = {};
    std::uint32_t channels = 0;
    std::uint32_t buffers = 0;
    for (std::uint32_t s = 0; s < streamCount; ++s) {
        // Exactly one 40-byte format, as reported and as read.
        const Address format{kSelStreamFormat, kScopeGlobal, 0};
        std::uint32_t size = 0;
        status = propertySize(streams[s], format, &size);
        if (status != 0) return status;
        if (size != sizeof(AudioStreamBasicDescription)) return kDat;
        AudioStreamBasicDescription& f = formats[s];
        status = propertyData(streams[s], format, &size, &f);
        if (status != 0) return status;
        if (size != sizeof(AudioStreamBasicDescription)) return kDat;
        if (vl_hardware_capture_validate_format(&f) != 0) return kDat;
        // The record holds one rate for the whole device, so every stream must match the first one
        // exactly.
        if (s > 0 && f.mSampleRate != formats[0].mSampleRate) return kDat;
        const std::uint32_t n = f.mChannelsPerFrame;
        const bool nonInterleaved = (f.mFormatFlags & platform::kAudioFormatFlagIsNonInterleaved) != 0;
        const std::uint32_t streamBuffers = nonInterleaved ? n : 1;
        // Must come before the loop below, which writes bufferChannels at buffers + b and would
        // otherwise run past its eight entries. The sum cannot wrap because validation has limited
        // n to 8.
        if (channels + n > 8 || buffers + streamBuffers > 8) return kDat;
        for (std::uint32_t b = 0; b < streamBuffers; ++b) bufferChannels[buffers + b] = nonInterleaved ? 1 : n;
        channels += n;
        buffers += streamBuffers;
    }

    // The stream configuration must describe exactly the buffers computed above.
    const Address layout{kSelStreamConfiguration, kScopeInput, 0};
    std::uint32_t layoutSize = 0;
    status = propertySize(device, layout, &layoutSize);
    if (status != 0) return status;
    // The upper limit protects config from an oversized read; the lower one ensures that the
    // entries compared below were really delivered and are not leftover zeros.
    if (layoutSize > kMaxStreamConfigBytes || layoutSize < platform::audioBufferListBytes(buffers)) return kDat;
    platform::AudioBufferList8 config{};
    std::uint32_t got = layoutSize;
    status = propertyData(device, layout, &got, &config);
    if (status != 0) return status;
    if (got != layoutSize) return kDat;
    if (config.mNumberBuffers != buffers) return kDat;
    for (std::uint32_t b = 0; b < buffers; ++b) {
        if (config.mBuffers[b].mNumberChannels != bufferChannels[b]) return kDat;
    }

    // The order of the feeds is part of the fingerprint: the fields of each stream, then the
    // totals, then the channels of each buffer. Stream ids are left out, so equal layouts hash
    // alike whatever ids the streams carry.
    std::uint64_t h = kLayoutFingerprintSeed;
    for (std::uint32_t s = 0; s < streamCount; ++s) {
        const AudioStreamBasicDescription& f = formats[s];
        h = layoutFingerprintFeed(h, std::bit_cast<std::uint64_t>(f.mSampleRate));
        h = layoutFingerprintFeed(h, f.mFormatID);
        h = layoutFingerprintFeed(h, f.mFormatFlags);
        h = layoutFingerprintFeed(h, f.mBytesPerPacket);
        h = layoutFingerprintFeed(h, f.mFramesPerPacket);
        h = layoutFingerprintFeed(h, f.mBytesPerFrame);
        h = layoutFingerprintFeed(h, f.mChannelsPerFrame);
        h = layoutFingerprintFeed(h, f.mBitsPerChannel);
    }
    h = layoutFingerprintFeed(h, channels);
    h = layoutFingerprintFeed(h, buffers);
    for (std::uint32_t b = 0; b < buffers; ++b) h = layoutFingerprintFeed(h, bufferChannels[b]);
    // Zero is kept out of the possible results, so a zero fingerprint can only come from a record
    // that was not filled.
    if (h == 0) h = 1;

    out->sampleRate = formats[0].mSampleRate;
    out->channelCount = channels;
    out->bufferCount = buffers;
    out->streamCount = streamCount;
    std::memcpy(out->bufferChannels, bufferChannels, sizeof(bufferChannels));
    out->layoutFingerprint = h;
    return 0;
}

// Buffer size is read in the global scope, device latency and safety offset in the input scope,
// and each stream's latency from the stream object itself. One failed read fails the whole call
// and leaves *out zeroed.
OSStatus readTiming(AudioObjectID device, RawTiming* out) {
    *out = {};
    RawTiming t{};
    OSStatus status = readU32(device, {kSelBufferFrames, kScopeGlobal, 0}, &t.bufferFrames);
    if (status != 0) return status;
    status = readU32(device, {kSelLatency, kScopeInput, 0}, &t.deviceLatencyFrames);
    if (status != 0) return status;
    status = readU32(device, {kSelSafetyOffset, kScopeInput, 0}, &t.safetyFrames);
    if (status != 0) return status;
    AudioObjectID streams[8] = {};
    std::uint32_t count = 0;
    status = readInputStreams(device, streams, &count);
    if (status != 0) return status;
    for (std::uint32_t s = 0; s < count; ++s) {
        std::uint32_t latency = 0;
        status = readU32(streams[s], {kSelLatency, kScopeGlobal, 0}, &latency);
        if (status != 0) return status;
        // Keeps the largest value instead of a sum: latencies of 10, 30 and 20 give 30.
        if (latency > t.streamLatencyFrames) t.streamLatencyFrames = latency;
    }
    *out = t;
    return 0;
}

// Converts the device frames to seconds, adds 8 ms, and expresses the total at 48 kHz. At a 48,000
// rate, 1,024 buffer, 100 latency and 50 safety frames need 1,174 + 384 = 1,558 frames.
double requiredTransportFrames(std::uint32_t bufferFrames, std::uint32_t latencyFrames, std::uint32_t safetyFrames,
                               double sampleRate) {
    if (!rateInRange(sampleRate) || bufferFrames == 0) return INFINITY;
    // Summed as doubles, because three large 32-bit counts could wrap in integer arithmetic and
    // yield a small requirement.
    const double frames = static_cast<double>(safetyFrames) +
                          (static_cast<double>(latencyFrames) + static_cast<double>(bufferFrames));
    return (frames / sampleRate + 0.008) * 48000.0;
}

// Adds in 64 bits so that an overflow is detected; *latency is written only on success.
std::int32_t combinedLatency(const RawTiming& t, std::uint32_t* latency) {
    const std::uint64_t sum = static_cast<std::uint64_t>(t.deviceLatencyFrames) + t.streamLatencyFrames;
    if (sum > UINT32_MAX) return kVLStatusCaptureTiming;
    *latency = static_cast<std::uint32_t>(sum);
    return 0;
}

}  // namespace vl::hw

std::int32_t vl_hardware_capture_format(std::uint32_t deviceID, VLHardwareFormat* out) noexcept {
    if (out == nullptr) return vl::platform::kAudioIllegalOperationError;
    // Zeroed byte for byte (padding included), and filled only on success.
    std::memset(out, 0, sizeof(*out));
    VLHardwareFormat measured{};
    const std::int32_t status = vl::hw::measureFormat(deviceID, &measured);
    if (status == 0) *out = measured;
    return status;
}

// A returned 0 cannot be mistaken for a measured rate, since validation demands at least 44,100.
double vl_hardware_capture_sample_rate(std::uint32_t deviceID, std::int32_t* status) noexcept {
    VLHardwareFormat format{};
    const std::int32_t s = vl::hw::measureFormat(deviceID, &format);
    if (status != nullptr) *status = s;
    return s == 0 ? format.sampleRate : 0.0;
}

// Each step depends on the one before: the format supplies the rate, the raw timing supplies the
// latencies, and the transport size needs both. The record is filled only after the last step
// succeeds.
std::int32_t vl_hardware_capture_timing(std::uint32_t deviceID, VLHardwareTiming* out,
                                        double expectedSampleRate) noexcept {
    if (out == nullptr) return vl::kVLStatusCaptureTiming;
    std::memset(out, 0, sizeof(*out));
    VLHardwareFormat format{};
    std::int32_t status = vl::hw::measureFormat(deviceID, &format);
    if (status != 0) return status;
    // Exact comparison without tolerance; a device running at 44,100 is refused when 48,000 is
    // expected.
    if (format.sampleRate != expectedSampleRate) return vl::hw::kDat;
    vl::hw::RawTiming raw{};
    status = vl::hw::readTiming(deviceID, &raw);
    if (status != 0) return status;
    std::uint32_t latency = 0;
    status = vl::hw::combinedLatency(raw, &latency);
    if (status != 0) return status;
    std::uint32_t transport = 0;
    status = vl_hardware_capture_select_transport(raw.bufferFrames, latency, raw.safetyFrames, &transport,
                                                  format.sampleRate);
    if (status != 0) return status;
    *out = {format.sampleRate, raw.bufferFrames, raw.deviceLatencyFrames, raw.streamLatencyFrames,
            raw.safetyFrames, transport};
    return 0;
}

// Rounds the requirement up to a block of 128 frames and applies the minimum of 1,280. A
// requirement of 1,558 is cut to 1,536 and becomes 1,664; one of 896 becomes 1,024 and is then
// raised to 1,280. *transportFrames stays 0 on failure.
std::int32_t vl_hardware_capture_select_transport(std::uint32_t bufferFrames, std::uint32_t latencyFrames,
                                                  std::uint32_t safetyFrames, std::uint32_t* transportFrames,
                                                  double sampleRate) noexcept {
    if (transportFrames == nullptr) return vl::kVLStatusCaptureTiming;
    *transportFrames = 0;
    const double required = vl::hw::requiredTransportFrames(bufferFrames, latencyFrames, safetyFrames, sampleRate);
    // Tested before the cast below, since converting an infinite or oversized double to an integer
    // is undefined. The largest value let through, just under 8,192, rounds to 8,064 + 128 =
    // 8,192.
    if (!std::isfinite(required) || required >= 8192.0) return vl::kVLStatusCaptureTiming;
    // Always the next multiple of 128 above the requirement, even when it already is one.
    std::uint32_t transport = (static_cast<std::uint32_t>(std::floor(required)) & ~127u) + 128u;
    if (transport < 1280) transport = 1280;
    if (transport > 8192) return vl::kVLStatusCaptureTiming;
    *transportFrames = transport;
    return 0;
}

// Checks a transport size chosen earlier against the same requirement that selection uses. Any
// multiple of 128 in range that exceeds it passes, not just the smallest.
std::int32_t vl_hardware_capture_validate_timing(std::uint32_t bufferFrames, std::uint32_t latencyFrames,
                                                 std::uint32_t safetyFrames, std::uint32_t transportFrames,
                                                 double sampleRate) noexcept {
    if (transportFrames % 128 != 0 || transportFrames < 1280 || transportFrames > 8192) {
        return vl::kVLStatusCaptureTiming;
    }
    const double required = vl::hw::requiredTransportFrames(bufferFrames, latencyFrames, safetyFrames, sampleRate);
    // Strictly greater, matching the selection rule. An invalid rate or a zero buffer makes the
    // requirement infinite, so no size can pass.
    if (!(static_cast<double>(transportFrames) > required)) return vl::kVLStatusCaptureTiming;
    return 0;
}

// Accepts packed little-endian 32-bit float PCM with one to eight channels and one frame per
// packet. Callers rely on the channel limit for their array bounds.
std::int32_t vl_hardware_capture_validate_format(const AudioStreamBasicDescription* f) noexcept {
    using namespace vl::platform;
    if (f == nullptr) return kAudioUnsupportedFormatError;
    const bool ok = f->mFormatID == kAudioFormatLinearPCM && (f->mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
                    (f->mFormatFlags & kAudioFormatFlagIsPacked) != 0 &&
                    (f->mFormatFlags & kAudioFormatFlagIsBigEndian) == 0 && f->mBitsPerChannel == 32 &&
                    f->mChannelsPerFrame >= 1 && f->mChannelsPerFrame <= 8 && vl::hw::rateInRange(f->mSampleRate) &&
                    f->mFramesPerPacket == 1;
    if (!ok) return kAudioUnsupportedFormatError;
    // A non-interleaved buffer holds one channel, so its frame is 4 bytes; an interleaved stereo
    // frame is 8.
    const std::uint32_t frameBytes =
        (f->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0 ? 4u : 4u * f->mChannelsPerFrame;
    if (f->mBytesPerFrame != frameBytes || f->mBytesPerPacket != frameBytes) return kAudioUnsupportedFormatError;
    return 0;
}

// Compares a delivered buffer list with a measured format and returns the frame count shared by
// its buffers. *frames remains 0 unless everything matches. Buffers of zero bytes are accepted if
// their data pointers are set, and give 0 frames with status 0.
std::int32_t vl_hardware_capture_validate_buffers(const VLHardwareFormat* format, const AudioBufferList* list,
                                                  std::uint32_t* frames) noexcept {
    if (frames == nullptr) return vl::kVLStatusCaptureLayout;
    *frames = 0;
    if (format == nullptr || list == nullptr) return vl::kVLStatusCaptureLayout;
    // Limiting bufferCount to 8 keeps the index into bufferChannels in bounds in the loop below.
    if (format->channelCount < 1 || format->channelCount > 8 || format->bufferCount > 8) {
        return vl::kVLStatusCaptureLayout;
    }
    if (list->mNumberBuffers == 0 || list->mNumberBuffers != format->bufferCount) return vl::kVLStatusCaptureLayout;
    std::uint32_t total = 0;
    std::uint32_t first = 0;
    for (std::uint32_t b = 0; b < list->mNumberBuffers; ++b) {
        const vl::platform::AudioBuffer& buffer = list->mBuffers[b];
        const std::uint32_t ch = buffer.mNumberChannels;
        // The zero test has to precede the next line, which divides by the channel count.
        if (ch == 0 || ch != format->bufferChannels[b] || buffer.mData == nullptr) return vl::kVLStatusCaptureLayout;
        if (buffer.mDataByteSize % (ch * 4) != 0) return vl::kVLStatusCaptureLayout;
        // Four bytes per sample: 4,096 bytes in a two-channel buffer are 512 frames.
        const std::uint32_t n = buffer.mDataByteSize / (ch * 4);
        if (b == 0) {
            first = n;
        } else if (n != first) {
            return vl::kVLStatusCaptureLayout;
        }
        total += ch;
    }
    // Catches a record whose channelCount disagrees with its own per-buffer counts.
    if (total != format->channelCount) return vl::kVLStatusCaptureLayout;
    *frames = first;
    return 0;
}
