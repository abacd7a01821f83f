#pragma once
// The shared region as a driver program reads it: the layout's offsets, atomic word
// access, and the read of one frame checked by its stamp.
//
// Threads: any. takeFrame is real-time safe (no lock, allocation or blocking call).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vl::platform::driver_region {

constexpr std::uint64_t kMagic = 0x564C534841524536ull;
constexpr std::uint32_t kRegionBytes = 1311040;
constexpr std::size_t kOffVersion = 8, kOffSize = 12, kOffEpoch = 32, kOffAttach = 40, kOffTicks = 48,
                      kOffChannels = 184, kOffWriteStart = 88, kOffDriverAttached = 128, kOffReaderState = 136,
                      kOffReaderFeeding = 144, kOffUnderrun = 152, kOffVolume = 168, kOffFrames = 192,
                      kOffOutputUID = 1310912;
constexpr std::size_t kOffHeartbeatWord = 72, kOffLifecycleError = 160;
constexpr std::size_t kOffTransportFrames = 56, kOffSilent = 60, kOffActive = 64;
// The frame ring: 32,768 records of 40 bytes (a stamp and up to 8 float samples).
constexpr std::int64_t kRingFrames = 0x8000;
constexpr std::size_t kFrameRecordBytes = 40;
// Frames run at 48 kHz on the host clock from the attach time on.
constexpr double kRegionRate = 48000.0;

template <class T>
T ld(const std::uint8_t* b, std::size_t off) {
    return __atomic_load_n(reinterpret_cast<const T*>(b + off), __ATOMIC_ACQUIRE);
}
template <class T>
void st(std::uint8_t* b, std::size_t off, T v) {
    __atomic_store_n(reinterpret_cast<T*>(b + off), v, __ATOMIC_SEQ_CST);
}

// Reads frame n; ok with the samples when the stamp was n before and after.
enum class Take { ok, absent, raced, overwritten };
inline Take takeFrame(const std::uint8_t* b, std::int64_t n, std::uint32_t channels, float* out, std::int64_t* seen) {
    const std::uint8_t* rec = b + kOffFrames + static_cast<std::size_t>(n & (kRingFrames - 1)) * kFrameRecordBytes;
    const std::int64_t s1 = ld<std::int64_t>(rec, 0);
    *seen = s1;
    if (s1 != n) return s1 > n ? Take::overwritten : Take::absent;
    for (std::uint32_t c = 0; c < channels; ++c) {
        const std::uint32_t bits = ld<std::uint32_t>(rec, 8 + 4 * c);
        std::memcpy(&out[c], &bits, 4);
    }
    const std::int64_t s2 = ld<std::int64_t>(rec, 0);
    return s2 == n ? Take::ok : Take::raced;
}

}  // namespace vl::platform::driver_region
