// Format measurement over arbitrary property data: stream formats, stream
// configuration bytes and timing values come from the input. Whatever they hold,
// the measurement either refuses or yields a consistent record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "native/hardware_format.h"
#include "platform/sim/sim_devices.h"

using namespace vl::platform;

namespace {

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    // Clamps to what is left, so p never passes the end: with 3 bytes left, take(8) returns 3 and
    // later calls return none.
    std::vector<std::uint8_t> take(std::size_t want) {
        const std::size_t k = want < n ? want : n;
        std::vector<std::uint8_t> out(p, p + k);
        p += k;
        n -= k;
        return out;
    }
    // Bytes the input lacks stay zero, so a spent input reads as 0 and the lengths drawn from it
    // become 0.
    std::uint32_t u32() {
        std::uint32_t v = 0;
        const auto b = take(4);
        if (!b.empty()) std::memcpy(&v, b.data(), b.size());
        return v;
    }
};

void fail(int line) {
    std::fprintf(stderr, "capture_format_fuzz: check at line %d failed\n", line);
    std::abort();
}

}  // namespace

// A macro, so that __LINE__ is the line of the failed check; unlike assert it still works with
// NDEBUG defined.
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One device serves every input in the process. Values set on it last until overwritten, so
    // each run must write the same set of properties, or its result would depend on earlier
    // inputs.
    static AudioObjectID device = [] {
        SimDeviceConfig c;
        c.manualClock = true;
        c.streams.assign(8, SimStreamConfig{});
        return SimDevices::instance().add(c);
    }();
    static const std::vector<AudioObjectID> streams = SimDevices::instance().streams(device);
    SimHAL& hal = SimHAL::instance();
    Reader in{data, size};

    // Stream list: 0..9 of the device's streams (a count past 8 repeats ids).
    const std::uint32_t count = in.u32() % 10;
    std::vector<AudioObjectID> ids;
    for (std::uint32_t i = 0; i < count; ++i) ids.push_back(streams[i % streams.size()]);
    hal.setStaticValue(device, {static_cast<std::uint32_t>(fourCC("stm#")), kScopeInput, 0}, PropertyValue::array(ids));
    // Every stream is written even when the list above names fewer, so the count does not shift
    // how later input bytes are read. Formats get 0 to 63 bytes, so sizes vary as well as
    // contents.
    for (AudioObjectID s : streams) {
        const std::uint32_t len = in.u32() % 64;
        const auto bytes = in.take(len);
        hal.setStaticValue(s, {static_cast<std::uint32_t>(fourCC("sfmt")), kScopeGlobal, 0}, PropertyValue::bytes(bytes.data(), bytes.size()));
        const auto latency = in.take(in.u32() % 9);
        hal.setStaticValue(s, {static_cast<std::uint32_t>(fourCC("ltnc")), kScopeGlobal, 0}, PropertyValue::bytes(latency.data(), latency.size()));
    }
    const auto layout = in.take(in.u32() % 160);
    hal.setStaticValue(device, {static_cast<std::uint32_t>(fourCC("slay")), kScopeInput, 0}, PropertyValue::bytes(layout.data(), layout.size()));
    const PropertyAddress timing[] = {{static_cast<std::uint32_t>(fourCC("fsiz")), kScopeGlobal, 0},
                                      {static_cast<std::uint32_t>(fourCC("ltnc")), kScopeInput, 0},
                                      {static_cast<std::uint32_t>(fourCC("saft")), kScopeInput, 0}};
    for (const PropertyAddress& a : timing) {
        const auto v = in.take(in.u32() % 9);
        hal.setStaticValue(device, a, PropertyValue::bytes(v.data(), v.size()));
    }

    VLHardwareFormat f{};
    if (vl_hardware_capture_format(device, &f) == 0) {
        check(f.layoutFingerprint != 0);
        check(f.channelCount >= 1 && f.channelCount <= 8 && f.bufferCount >= 1 && f.bufferCount <= 8);
        check(f.streamCount >= 1 && f.streamCount <= 8);
        std::uint32_t total = 0;
        // Used entries must be at least 1, the rest 0, and their sum channelCount. With
        // bufferCount 2 and channelCount 3, {2, 1, 0, ...} passes and {3, 0, ...} fails at index
        // 1.
        for (std::uint32_t b = 0; b < 8; ++b) {
            if (b < f.bufferCount) {
                check(f.bufferChannels[b] >= 1);
                total += f.bufferChannels[b];
            } else {
                check(f.bufferChannels[b] == 0);
            }
        }
        check(total == f.channelCount);
        check(f.sampleRate >= 44100 && f.sampleRate <= 192000);
        VLHardwareTiming t{};
        if (vl_hardware_capture_timing(device, &t, f.sampleRate) == 0) {
            // Whole blocks of 128 frames, from 10 to 64 of them: 1300 would fail, as 1300 % 128 is
            // 20.
            check(t.transportFrames % 128 == 0 && t.transportFrames >= 1280 && t.transportFrames <= 8192);
            // The measured parts go back through the validator, which must agree with the
            // measurement; it takes both latencies as one sum.
            check(vl_hardware_capture_validate_timing(t.bufferFrames, t.deviceLatencyFrames + t.streamLatencyFrames,
                                                      t.safetyFrames, t.transportFrames, t.sampleRate) == 0);
        }
    } else {
        // f began zeroed, so this catches a refusal that left part of a record behind.
        const VLHardwareFormat zero{};
        check(std::memcmp(&f, &zero, sizeof f) == 0);
    }
    return 0;
}
