// Input format and timing measurement on simulated devices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "native/hardware_format.h"
#include "native/status.h"
#include "platform/sim/sim_devices.h"

using namespace vl::platform;

namespace {

// The refusals here come with one of two codes. Stream formats and device layouts that break a
// rule give kDat, while buffer, latency and rate figures that allow no transport size give
// kTiming.
constexpr std::int32_t kDat = kAudioUnsupportedFormatError;
constexpr std::int32_t kTiming = vl::kVLStatusCaptureTiming;

SimStreamConfig S(std::uint32_t channels, bool interleaved, std::uint32_t latency = 0) {
    SimStreamConfig s;
    s.channels = channels;
    s.interleaved = interleaved;
    s.latencyFrames = latency;
    return s;
}

// Sixteen hex digits cover all 64 bits, and the seventeenth byte holds the terminator. The zero
// padding keeps leading zeros, so "0ab85ad88c501d60" compares as text.
std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

class CaptureFormat : public ::testing::Test {
protected:
    // The simulated audio system and its devices are singletons that outlive a test. An injected
    // failure or a device left over from one test would otherwise be met by the next.
    void TearDown() override {
        SimHAL::instance().clearFailures();
        SimDevices::instance().reset();
    }
    AudioObjectID add(std::vector<SimStreamConfig> streams, double rate = 48000.0) {
        SimDeviceConfig c;
        c.sampleRate = rate;
        c.streams = std::move(streams);
        return SimDevices::instance().add(c);
    }
};

// `buffers` holds the expected channel count of each buffer in device order. An interleaved stream
// gives one buffer with its channels together, a non-interleaved one gives a mono buffer per
// channel. Streams of 2 interleaved and 3 split channels therefore give {2, 1, 1, 1}, five
// channels in four buffers.
struct LayoutCase {
    const char* name;
    double rate;
    std::vector<SimStreamConfig> streams;
    std::uint32_t channels;
    std::vector<std::uint32_t> buffers;
    const char* fingerprint;
};

TEST_F(CaptureFormat, MeasuresLayoutsWithPinnedFingerprints) {
    const std::vector<LayoutCase> cases = {
        {"interleaved stereo", 48000, {S(2, true)}, 2, {2}, "9f090d5d4f3439df"},
        {"non-interleaved stereo", 48000, {S(2, false)}, 2, {1, 1}, "8f006cb6fbb334de"},
        {"mono 44.1 kHz", 44100, {S(1, true)}, 1, {1}, "2975c4e5fd0919f2"},
        {"two streams 96 kHz", 96000, {S(2, true), S(3, false)}, 5, {2, 1, 1, 1}, "0ab85ad88c501d60"},
        {"eight channels 192 kHz", 192000, {S(8, true)}, 8, {8}, "6a662478697bd0f2"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioObjectID dev = add(c.streams, c.rate);
        VLHardwareFormat f{};
        ASSERT_EQ(vl_hardware_capture_format(dev, &f), 0);
        EXPECT_EQ(f.sampleRate, c.rate);
        EXPECT_EQ(f.channelCount, c.channels);
        EXPECT_EQ(f.streamCount, c.streams.size());
        ASSERT_EQ(f.bufferCount, c.buffers.size());
        // The loop covers the whole eight-entry table and not just the used part, so entries past
        // bufferCount must read zero. Stereo in one buffer gives 2 followed by seven zeros.
        for (std::uint32_t b = 0; b < 8; ++b) EXPECT_EQ(f.bufferChannels[b], b < c.buffers.size() ? c.buffers[b] : 0u);
        // The expected values are literals, not recomputed here, so a change in which values are
        // hashed, or in their order, fails this check.
        EXPECT_EQ(hex(f.layoutFingerprint), c.fingerprint);
        VLHardwareFormat again{};
        ASSERT_EQ(vl_hardware_capture_format(dev, &again), 0);
        EXPECT_EQ(again.layoutFingerprint, f.layoutFingerprint);
        // Starting at -1 shows that the call writes the status on success too; a status left
        // untouched would fail the check for 0 below.
        std::int32_t status = -1;
        EXPECT_EQ(vl_hardware_capture_sample_rate(dev, &status), c.rate);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(CaptureFormat, FingerprintFeedsEightLittleEndianBytesPerValue) {
    // One value through the arithmetic by hand: FNV-1a over the bytes of 1 (01 00 .. 00).
    std::uint64_t h = vl::kLayoutFingerprintSeed;
    // The first byte is 1, so it is XORed in before the multiplication. The seven remaining bytes
    // are zero and XOR changes nothing for them, which leaves the seven bare multiplications of
    // the loop.
    h = (h ^ 1u) * vl::kLayoutFingerprintPrime;
    for (int i = 0; i < 7; ++i) h *= vl::kLayoutFingerprintPrime;
    EXPECT_EQ(vl::layoutFingerprintFeed(vl::kLayoutFingerprintSeed, 1), h);
}

TEST_F(CaptureFormat, RefusesLayoutsBeyondEightOrMixedRates) {
    // The two pairs pass the limit of eight in different ways. 8 + 1 interleaved channels make 9
    // channels in just two buffers, while 5 + 4 split channels make 9 channels and 9 buffers.
    const SimStreamConfig eight = S(8, true), one = S(1, true), five = S(5, false), four = S(4, false);
    VLHardwareFormat f{};
    EXPECT_EQ(vl_hardware_capture_format(add({eight, one}), &f), kDat);  // 9 channels
    // A value no measurement could give, so the zero checked after the next refusal must have been
    // written by that call.
    f.channelCount = 77;
    EXPECT_EQ(vl_hardware_capture_format(add({five, four}), &f), kDat);  // 9 buffers of one channel
    EXPECT_EQ(f.channelCount, 0u) << "a failed measurement leaves the record zeroed";

    const AudioObjectID mixed = add({S(2, true), S(2, true)});
    // Only the second stream moves to 44.1 kHz; the first stays at 48 kHz. No single rate
    // describes the device, so the format and the sample-rate query both refuse it, the latter
    // with a rate of 0.
    SimDevices::instance().setStreamFormat(mixed, 1, simStreamFormat(44100, 2, true));
    EXPECT_EQ(vl_hardware_capture_format(mixed, &f), kDat);
    std::int32_t status = 0;
    EXPECT_EQ(vl_hardware_capture_sample_rate(mixed, &status), 0.0);
    EXPECT_EQ(status, kDat);
}

TEST_F(CaptureFormat, StreamRules) {
    const AudioStreamBasicDescription good = simStreamFormat(48000, 2, true);
    EXPECT_EQ(vl_hardware_capture_validate_format(&good), 0);
    const AudioStreamBasicDescription split = simStreamFormat(48000, 2, false);
    EXPECT_EQ(vl_hardware_capture_validate_format(&split), 0);

    // Each case damages a fresh copy of the valid stereo format. Where the sample size or channel
    // count changes, the byte counts change with it, so the refusal comes from the rule named and
    // not from inconsistent sizes: 2 channels of 3 bytes make 6, of 8 bytes make 16.
    struct Case {
        const char* name;
        void (*damage)(AudioStreamBasicDescription&);
    };
    const Case refused[] = {
        {"24-bit integers",
         [](AudioStreamBasicDescription& f) {
             f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
             f.mBitsPerChannel = 24;
             f.mBytesPerFrame = f.mBytesPerPacket = 6;
         }},
        {"64-bit floats",
         [](AudioStreamBasicDescription& f) {
             f.mBitsPerChannel = 64;
             f.mBytesPerFrame = f.mBytesPerPacket = 16;
         }},
        {"big-endian", [](AudioStreamBasicDescription& f) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; }},
        {"2 frames per packet", [](AudioStreamBasicDescription& f) { f.mFramesPerPacket = 2; }},
        {"not packed", [](AudioStreamBasicDescription& f) { f.mFormatFlags &= ~kAudioFormatFlagIsPacked; }},
        {"not lpcm", [](AudioStreamBasicDescription& f) { f.mFormatID = static_cast<std::uint32_t>(fourCC("aac ")); }},
        {"32 kHz", [](AudioStreamBasicDescription& f) { f.mSampleRate = 32000; }},
        {"192.001 kHz", [](AudioStreamBasicDescription& f) { f.mSampleRate = 192001; }},
        {"NaN rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = std::nan(""); }},
        {"9 channels",
         [](AudioStreamBasicDescription& f) {
             // Nine channels of four bytes are 36 bytes per frame, so the format is consistent in
             // itself and only the channel limit is broken.
             f.mChannelsPerFrame = 9;
             f.mBytesPerFrame = f.mBytesPerPacket = 36;
         }},
        {"0 channels", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 0; }},
        {"frame bytes of a split stream", [](AudioStreamBasicDescription& f) {
             // In a non-interleaved format the bytes per frame count one channel. Setting the flag
             // alone leaves the size of a full stereo frame, twice what a split stream may state.
             f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
         }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        AudioStreamBasicDescription f = good;
        c.damage(f);
        EXPECT_EQ(vl_hardware_capture_validate_format(&f), kDat);
    }
    EXPECT_EQ(vl_hardware_capture_validate_format(nullptr), kDat);

    // The same rule applies to a device's stream.
    SimStreamConfig odd = S(2, true);
    AudioStreamBasicDescription f = good;
    // Entry 0 is the 24-bit case. Reordering the table changes which damage the device's stream
    // receives here.
    refused[0].damage(f);
    odd.format = f;
    VLHardwareFormat out{};
    EXPECT_EQ(vl_hardware_capture_format(add({odd}), &out), kDat);
}

TEST_F(CaptureFormat, PropertyFaultsPassThroughAndOddSizesAreRefused) {
    SimHAL& hal = SimHAL::instance();
    VLHardwareFormat f{};
    const AudioObjectID dev = add({S(2, true)});
    // The final 1 makes the fault happen once. The next measurement gets past the stream list and
    // meets the fault on the stream's format, and the third finds neither and succeeds. Both
    // faults come back with their own status and are not turned into kDat.
    hal.failProperty(dev, fourCC("stm#"), kAudioUnspecifiedError, 1);
    EXPECT_EQ(vl_hardware_capture_format(dev, &f), kAudioUnspecifiedError);
    hal.failProperty(SimDevices::instance().streams(dev)[0], fourCC("sfmt"), kAudioBadObjectError, 1);
    EXPECT_EQ(vl_hardware_capture_format(dev, &f), kAudioBadObjectError);
    EXPECT_EQ(vl_hardware_capture_format(dev, &f), 0);

    // A stream format of another size.
    const AudioObjectID stream = SimDevices::instance().streams(dev)[0];
    std::vector<std::uint8_t> longer(48, 0);
    const AudioStreamBasicDescription good = simStreamFormat(48000, 2, true);
    // The first 40 bytes are a valid stream format and the other eight are zero, so nothing but
    // the size of the answer is wrong.
    std::memcpy(longer.data(), &good, sizeof good);
    hal.setStaticValue(stream, {fourCC("sfmt"), kScopeGlobal, 0}, PropertyValue::bytes(longer.data(), longer.size()));
    EXPECT_EQ(vl_hardware_capture_format(dev, &f), kDat);
    hal.setStaticValue(stream, {fourCC("sfmt"), kScopeGlobal, 0}, PropertyValue::of(good));
    EXPECT_EQ(vl_hardware_capture_format(dev, &f), 0);

    // A stream configuration that disagrees with the formats.
    std::vector<std::uint8_t> layout(audioBufferListBytes(2), 0);
    const std::uint32_t two = 2, one = 1;
    // An AudioBufferList starts with a 4-byte count and 4 bytes of padding, followed by 16-byte
    // entries that begin with the channel count, hence offsets 0, 8 and 24. The result is two mono
    // buffers. The stream is interleaved stereo, so the totals agree at 2 channels and only the
    // split differs.
    std::memcpy(layout.data(), &two, 4);
    std::memcpy(layout.data() + 8, &one, 4);
    std::memcpy(layout.data() + 24, &one, 4);
    hal.setStaticValue(dev, {fourCC("slay"), kScopeInput, 0}, PropertyValue::bytes(layout.data(), layout.size()));
    EXPECT_EQ(vl_hardware_capture_format(dev, &f), kDat);

    // No input streams, or more than eight.
    const AudioObjectID empty = add({S(1, true)});
    hal.setStaticValue(empty, {fourCC("stm#"), kScopeInput, 0}, PropertyValue::bytes(nullptr, 0));
    EXPECT_EQ(vl_hardware_capture_format(empty, &f), kDat);
    // The same stream is listed nine times. Its format is valid, so it is the length of the list
    // that causes the refusal.
    std::vector<AudioObjectID> nine(9, SimDevices::instance().streams(empty)[0]);
    hal.setStaticValue(empty, {fourCC("stm#"), kScopeInput, 0}, PropertyValue::array(nine));
    EXPECT_EQ(vl_hardware_capture_format(empty, &f), kDat);

    // The mismatched configuration is still set on this device, yet the answer changes from kDat
    // to the bad-device status: a missing device is reported as such.
    SimDevices::instance().vanish(dev);
    EXPECT_EQ(vl_hardware_capture_format(dev, &f), kAudioBadDeviceError);
}

TEST_F(CaptureFormat, TransportFramesRoundUpToTheNextStep) {
    struct Case {
        std::uint32_t buffer, latency, safety;
        double rate;
        std::int32_t status;
        std::uint32_t transport;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The requirement is the device frames converted to 48 kHz plus 8 ms, or 384 frames, and the
    // result is the next multiple of 128 strictly above it, within 1,280 to 8,192. 4,096 + 100 +
    // 28 frames at 96 kHz become 2,112, plus 384 is 2,496, so 2,560 is chosen. In the last row a
    // 32-bit sum would wrap to 510 and pass, so the sum must be formed in a wider type.
    const Case cases[] = {
        {512, 0, 0, 48000, 0, 1280},      // 896 (just under) -> 896 -> raised to 1,280
        {896, 0, 0, 48000, 0, 1408},      // exactly 1,280 -> the next step
        {1024, 0, 0, 48000, 0, 1536},     // exactly 1,408
        {512, 0, 0, 44100, 0, 1280},      // 941.3
        {4096, 100, 28, 96000, 0, 2560},  // exactly 2,496
        {7807, 0, 0, 48000, 0, 8192},     // 8,191
        {7808, 0, 0, 48000, kTiming, 0},  // 8,192 is too much
        {512, 0, 0, 192000, 0, 1280},
        {0, 0, 0, 48000, kTiming, 0},
        {512, 0, 0, 44099, kTiming, 0},
        {512, 0, 0, 192001, kTiming, 0},
        {512, 0, 0, nan, kTiming, 0},
        {512, 0, 0, inf, kTiming, 0},
        {512, 0xFFFFFFFFu, 0xFFFFFFFFu, 48000, kTiming, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.buffer << "/" << c.latency << "/" << c.safety << " @ " << c.rate);
        // The preset 77 shows that a refusal writes 0 to the output and does not leave the old
        // value there.
        std::uint32_t transport = 77;
        EXPECT_EQ(vl_hardware_capture_select_transport(c.buffer, c.latency, c.safety, &transport, c.rate), c.status);
        EXPECT_EQ(transport, c.transport);
        if (c.status == 0) {
            EXPECT_EQ(vl_hardware_capture_validate_timing(c.buffer, c.latency, c.safety, c.transport, c.rate), 0);
            // One step less is at or below the requirement (or below 1,280).
            EXPECT_EQ(vl_hardware_capture_validate_timing(c.buffer, c.latency, c.safety, c.transport - 128, c.rate),
                      kTiming);
        }
    }
    EXPECT_EQ(vl_hardware_capture_select_transport(512, 0, 0, nullptr, 48000), kTiming);
}

TEST_F(CaptureFormat, ValidateTimingNeedsAStepAboveTheRequirement) {
    EXPECT_EQ(vl_hardware_capture_validate_timing(896, 0, 0, 1280, 48000), kTiming);  // equal is not enough
    EXPECT_EQ(vl_hardware_capture_validate_timing(896, 0, 0, 1408, 48000), 0);
    // 64 frames require 448 and 512 require 896, so the sizes in this line and the next two are
    // large enough. They break one rule apiece: 1,300 is no multiple of 128, while 1,152 and 8,320
    // are multiples outside the range.
    EXPECT_EQ(vl_hardware_capture_validate_timing(512, 0, 0, 1300, 48000), kTiming);  // not a step
    EXPECT_EQ(vl_hardware_capture_validate_timing(64, 0, 0, 1152, 48000), kTiming);   // below 1,280
    EXPECT_EQ(vl_hardware_capture_validate_timing(64, 0, 0, 8320, 48000), kTiming);   // above 8,192
    EXPECT_EQ(vl_hardware_capture_validate_timing(64, 0, 0, 8192, 48000), 0);
    EXPECT_EQ(vl_hardware_capture_validate_timing(0, 0, 0, 8192, 48000), kTiming);
    EXPECT_EQ(vl_hardware_capture_validate_timing(64, 0, 0, 8192, 30000), kTiming);
}

TEST_F(CaptureFormat, ReadsDeviceTiming) {
    SimDeviceConfig c;
    c.bufferFrames = 1024;
    c.deviceLatencyFrames = 32;
    c.safetyFrames = 16;
    // The stream latencies of 10 and 40 run in parallel, so the larger one counts and not their
    // sum. A sum of 50 would still select 1,536 transport frames, which is why streamLatencyFrames
    // is checked on its own.
    c.streams = {S(2, true, 10), S(1, true, 40)};
    const AudioObjectID dev = SimDevices::instance().add(c);
    VLHardwareTiming t{};
    ASSERT_EQ(vl_hardware_capture_timing(dev, &t, 48000), 0);
    EXPECT_EQ(t.sampleRate, 48000);
    EXPECT_EQ(t.bufferFrames, 1024u);
    EXPECT_EQ(t.deviceLatencyFrames, 32u);
    EXPECT_EQ(t.streamLatencyFrames, 40u);
    EXPECT_EQ(t.safetyFrames, 16u);
    EXPECT_EQ(t.transportFrames, 1536u);  // (1,112 / 48,000 + 0.008) x 48,000 = 1,496

    EXPECT_EQ(vl_hardware_capture_timing(dev, nullptr, 48000), kTiming);
    // The last argument is the rate the caller expects. The device runs at 48 kHz, so 44,100 is
    // refused and the record filled by the earlier call is cleared.
    EXPECT_EQ(vl_hardware_capture_timing(dev, &t, 44100), kDat);
    EXPECT_EQ(t.transportFrames, 0u);

    SimHAL& hal = SimHAL::instance();
    // An 8-byte answer for a 4-byte property. The value is the right one, so only a check of the
    // size can catch it.
    const std::uint64_t wide = 1024;
    hal.setStaticValue(dev, {fourCC("fsiz"), kScopeGlobal, 0}, PropertyValue::of(wide));
    EXPECT_EQ(vl_hardware_capture_timing(dev, &t, 48000), kAudioBadPropertySizeError);
    // The buffer size must be readable again, or the measurement would stop there and not reach
    // the 'saft' fault set next.
    hal.setStaticValue(dev, {fourCC("fsiz"), kScopeGlobal, 0}, PropertyValue::of(std::uint32_t{1024}));
    hal.failProperty(dev, fourCC("saft"), kAudioUnspecifiedError, 1);
    EXPECT_EQ(vl_hardware_capture_timing(dev, &t, 48000), kAudioUnspecifiedError);

    // Adding the stream latency of 40 passes 32 bits; a wrapped sum would be 24 and look like an
    // ordinary latency.
    SimDevices::instance().setLatency(dev, 0xFFFFFFF0u, 0);
    EXPECT_EQ(vl_hardware_capture_timing(dev, &t, 48000), kTiming);  // latencies beyond 32 bits
    SimDevices::instance().setLatency(dev, 8000, 0);
    EXPECT_EQ(vl_hardware_capture_timing(dev, &t, 48000), kTiming);  // needs 8,192 or more
}

TEST_F(CaptureFormat, ValidatesBufferLists) {
    VLHardwareFormat f{};
    f.sampleRate = 48000;
    f.channelCount = 3;
    f.bufferCount = 2;
    f.streamCount = 2;
    f.bufferChannels[0] = 2;
    f.bufferChannels[1] = 1;
    f.layoutFingerprint = 1;
    // The second array has one float more than its 64 frames need, so the case that lengthens that
    // buffer by a frame still describes memory that exists.
    float a[2 * 64] = {}, b[65] = {};
    AudioBufferList8 list{};
    // The damage functions edit the shared list in place, so it is rebuilt before each use. Both
    // buffers hold 64 frames, at 8 bytes per stereo frame and 4 per mono frame.
    const auto reset = [&] {
        list.mNumberBuffers = 2;
        list.mBuffers[0] = {2, 64 * 8, a};
        list.mBuffers[1] = {1, 64 * 4, b};
    };
    std::uint32_t frames = 9;
    reset();
    EXPECT_EQ(vl_hardware_capture_validate_buffers(&f, list.list(), &frames), 0);
    EXPECT_EQ(frames, 64u);

    struct Case {
        const char* name;
        void (*damage)(AudioBufferList8&);
    };
    // A buffer must hold whole frames and both must hold the same number. Four bytes more make the
    // stereo buffer 516 / 8 = 64.5 frames, but make the mono buffer 260 / 4 = 65, whole yet
    // unequal to 64.
    const Case cases[] = {
        {"no buffers", [](AudioBufferList8& l) { l.mNumberBuffers = 0; }},
        {"one buffer more", [](AudioBufferList8& l) { l.mNumberBuffers = 3, l.mBuffers[2] = l.mBuffers[1]; }},
        {"channels differ", [](AudioBufferList8& l) { l.mBuffers[0].mNumberChannels = 1; }},
        {"zero channels", [](AudioBufferList8& l) { l.mBuffers[1].mNumberChannels = 0; }},
        {"no data", [](AudioBufferList8& l) { l.mBuffers[1].mData = nullptr; }},
        {"partial frame", [](AudioBufferList8& l) { l.mBuffers[0].mDataByteSize += 4; }},
        {"second buffer one frame more", [](AudioBufferList8& l) { l.mBuffers[1].mDataByteSize += 4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.damage(list);
        frames = 9;
        EXPECT_EQ(vl_hardware_capture_validate_buffers(&f, list.list(), &frames), vl::kVLStatusCaptureLayout);
        EXPECT_EQ(frames, 0u);
    }
    reset();
    VLHardwareFormat total = f;
    // The buffers still match their entries one by one, but 2 + 1 is not the stated total of 4.
    total.channelCount = 4;
    EXPECT_EQ(vl_hardware_capture_validate_buffers(&total, list.list(), &frames), vl::kVLStatusCaptureLayout);
    EXPECT_EQ(vl_hardware_capture_validate_buffers(nullptr, list.list(), &frames), vl::kVLStatusCaptureLayout);
    EXPECT_EQ(vl_hardware_capture_validate_buffers(&f, nullptr, &frames), vl::kVLStatusCaptureLayout);
    EXPECT_EQ(vl_hardware_capture_validate_buffers(&f, list.list(), nullptr), vl::kVLStatusCaptureLayout);
}

}  // namespace
