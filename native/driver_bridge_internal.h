#pragma once
// What the driver bridge's files share (not part of its interface): atomic access to
// the region's words, the session an output holds while configured, the output
// context, the driver properties, and the debug check that the worker has left the
// send path before an output's session is replaced or freed.
//
// Threads: as native/driver_bridge.h; nothing here adds a thread rule.
#include <sys/types.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "native/driver_bridge.h"
#include "platform/audio_hal.h"

namespace vlshared {

template <class T>
inline T load(const std::uint8_t* b, std::size_t off) noexcept {
    return __atomic_load_n(reinterpret_cast<const T*>(b + off), __ATOMIC_ACQUIRE);
}
inline double loadDouble(const std::uint8_t* b, std::size_t off) noexcept {
    const std::uint64_t bits = load<std::uint64_t>(b, off);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
template <class T>
inline void exchange(std::uint8_t* b, std::size_t off, T v) noexcept {
    __atomic_exchange_n(reinterpret_cast<T*>(b + off), v, __ATOMIC_SEQ_CST);
}
template <class T>
inline void put(std::uint8_t* b, std::size_t off, T v) noexcept {
    std::memcpy(b + off, &v, sizeof v);
}

// Fills `out` from getrandom; false with errno set.
bool randomBytes(void* out, std::size_t n) noexcept;
// Nanoseconds of the monotonic clock (rendezvous deadlines).
std::int64_t steadyNs() noexcept;
// Polls for `events` until the deadline; false with errno set (ETIMEDOUT, ECONNRESET).
bool waitFor(int fd, short events, std::int64_t deadlineNs) noexcept;

}  // namespace vlshared

namespace vlbridge {

namespace hal = vl::platform;
using namespace vlshared;

constexpr std::uint32_t kSelTranslateBundle = hal::fourCC("bidp");
constexpr std::uint32_t kSelCapabilities = hal::fourCC("vltr");
constexpr std::uint32_t kSelConfigure = hal::fourCC("vlcf");
constexpr std::uint32_t kSelRelease = hal::fourCC("vlrl");

// One configured connection to the driver: its region, the writer onto it, and the
// peer that was authenticated for it.
struct Session {
    Mapping* mapping = nullptr;
    vl::TimelineWriter* writer = nullptr;
    std::uint32_t driverObjectID = 0;
    std::uint32_t transportFrames = 1280;
    std::uint32_t channelCount = 0;
    std::uint32_t driverPID = 0;
    std::uint32_t driverUID = 0;
    int driverProcess = -1;  // pidfd of the authenticated driver, or -1
    bool authenticated = false;
    std::uint64_t attachHostTime = 0;
    std::uint64_t epoch = 0;
    double hostTicksPerSecond = 0;
    ~Session();
};

}  // namespace vlbridge

struct VLOutputContext {
    vlbridge::Session* session = nullptr;
    VLTransportDiagnostic diagnostic{};
    VLConfigPropertyEvidenceV1 evidence{};
    std::uint32_t pinnedPID = 0;
    std::uint32_t pinnedUID = 0;
    std::uint32_t driverObjectID = 0;
    VLOutputStats keptStats{};
    std::int32_t keptStatsStatus = 0;
    VLOutputVolumeSnapshot keptVolume{};
    char outputUID[128] = {};
    // Debug builds: how many threads are inside the send path (vl_output_send,
    // vl_output_ack_volume) on this output right now.
    std::atomic<std::uint32_t> sendersInside{0};
};

namespace vlbridge {

// Marks the calling thread as inside the send path of `ctx` for its lifetime (debug
// builds only; nothing in release builds).
class SendPathScope {
public:
    explicit SendPathScope(VLOutputContext* ctx) noexcept : ctx_(ctx) {
#ifndef NDEBUG
        ctx_->sendersInside.fetch_add(1, std::memory_order_acq_rel);
#endif
    }
    ~SendPathScope() {
#ifndef NDEBUG
        ctx_->sendersInside.fetch_sub(1, std::memory_order_acq_rel);
#endif
    }
    SendPathScope(const SendPathScope&) = delete;
    SendPathScope& operator=(const SendPathScope&) = delete;

private:
    VLOutputContext* ctx_;
};

// Configure, disconnect and destroy replace or free what the send path reads: the
// worker must have stopped sending on this output first.
inline void assertWorkerStopped(const VLOutputContext* ctx) noexcept {
    assert(ctx->sendersInside.load(std::memory_order_acquire) == 0 &&
           "the worker must stop sending before its output is reconfigured, disconnected or destroyed");
    (void)ctx;
}

inline std::uint8_t* regionOf(const VLOutputContext* ctx) noexcept {
    if (ctx == nullptr || ctx->session == nullptr || ctx->session->mapping == nullptr) return nullptr;
    return ctx->session->mapping->base;
}

// True when the driver process is known to be gone: for a pid, when no process has it
// or it has exited and awaits its parent (a zombie).
bool driverDead(std::uint32_t pid) noexcept;
// True when the session's driver has ended: its process handle (taken at the
// credential check) has become readable, or without a handle as driverDead(pid).
bool driverDead(const Session& session) noexcept;
// Reads and checks the driver's capabilities ('vltr'); fills the driver's stage and
// errno into `diag` when given.
bool capabilities(std::uint32_t driverObjectID, std::uint32_t& pid, std::uint32_t& uid, VLTransportDiagnostic* diag,
                  const char* outputUID) noexcept;
std::int32_t sendProperty(std::uint32_t driverObjectID, std::uint32_t selector, const hal::Dictionary& d) noexcept;
// Asks the driver to release the output's session of `epoch` (0: the current one).
std::int32_t releaseProperty(VLOutputContext* ctx, std::uint64_t epoch) noexcept;

}  // namespace vlbridge
