#pragma once
// A shared region for driver-side tests, written as the helper's send path writes it:
// attach time, transport frames, active and silent words, and stamped frames.
//
// Thread note: one writer thread calls write(); any thread may read the region.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "platform/sim/driver_region.h"

namespace vltest {

class FakeRegion {
public:
    FakeRegion(std::uint32_t channels, std::uint64_t attachNanos, std::uint32_t transportFrames = 1280)
        : channels_(channels) {
        using namespace vl::platform::driver_region;
        void* p = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
        if (base_ == nullptr) return;
        // No frame is stamped yet: every record holds a stamp no frame number has.
        for (std::int64_t i = 0; i < kRingFrames; ++i) {
            const std::int64_t none = -1;
            std::memcpy(base_ + kOffFrames + static_cast<std::size_t>(i) * kFrameRecordBytes, &none, 8);
        }
        st<std::uint64_t>(base_, kOffAttach, attachNanos);
        st<std::uint32_t>(base_, kOffTransportFrames, transportFrames);
        st<std::uint64_t>(base_, kOffActive, 1);
        st<std::uint32_t>(base_, kOffSilent, 0);
    }
    ~FakeRegion() {
        if (base_ != nullptr) ::munmap(base_, vl::platform::driver_region::kRegionBytes);
    }
    FakeRegion(const FakeRegion&) = delete;
    FakeRegion& operator=(const FakeRegion&) = delete;

    std::uint8_t* base() const { return base_; }
    // Publishes frame n (channels_ samples) as the send path does: samples, then stamp.
    void write(std::int64_t n, const float* frame) {
        using namespace vl::platform::driver_region;
        std::uint8_t* rec = base_ + kOffFrames + static_cast<std::size_t>(n & (kRingFrames - 1)) * kFrameRecordBytes;
        __atomic_store_n(reinterpret_cast<std::int64_t*>(rec), std::int64_t{-1}, __ATOMIC_SEQ_CST);
        for (std::uint32_t c = 0; c < channels_; ++c) {
            std::uint32_t bits;
            std::memcpy(&bits, &frame[c], 4);
            __atomic_store_n(reinterpret_cast<std::uint32_t*>(rec + 8 + 4 * c), bits, __ATOMIC_RELAXED);
        }
        __atomic_store_n(reinterpret_cast<std::int64_t*>(rec), n, __ATOMIC_RELEASE);
    }
    void setActive(bool active) {
        vl::platform::driver_region::st<std::uint64_t>(base_, vl::platform::driver_region::kOffActive, active ? 1 : 0);
    }

private:
    std::uint32_t channels_;
    std::uint8_t* base_ = nullptr;
};

}  // namespace vltest
