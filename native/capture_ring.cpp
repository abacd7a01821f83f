/*
 * Moves captured audio from the device callback to the audio worker through a fixed ring, without
 * either side waiting for the other. A push checks its buffers, interleaves them into the slots
 * after the write position, stamps each frame with an expected host time and a shared arrival
 * time, commits, and then runs the wake callback. A pop reads those stamps back to find how many
 * frames follow one another in time, copies that run and commits it. The two sides meet only in
 * the positions kept by the ring core, so samples and stamps must be written before the write
 * commit and copied out before the read commit.
 */
#include "native/capture_ring.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "native/seqlock.h"
#include "native/spsc_ring.h"
#include "platform/host_clock.h"
#include "platform/memory_residency.h"
#include "platform/thread_role.h"

namespace {

constexpr std::uint32_t kMaxCapacity = 1'048'576;
constexpr std::uint32_t kMaxChannels = 8;
// With at most 8 buffers of 8 channels, the channel total in a push stays at or below 64 and
// cannot overflow.
constexpr std::uint32_t kMaxBuffers = 8;

// Offset of frame i from the first frame's host time, truncated to whole ticks.
inline std::uint64_t frameOffset(std::uint64_t i, double ticksPerFrame) {
    return static_cast<std::uint64_t>(static_cast<double>(i) * ticksPerFrame);
}

// |a - b| > limit, where a - b is taken as a signed 64-bit difference so that a
// time stamp earlier than expected is not mistaken for a huge unsigned gap.
inline bool beyond(std::uint64_t a, std::uint64_t b, double offset, double limit) {
    // With a = 90 and b = 100 the difference is -10, not 2^64 - 10.
    const double diff = static_cast<double>(static_cast<std::int64_t>(a - b)) - offset;
    return std::fabs(diff) > limit;
}

}  // namespace

// Three parallel arrays share one slot index, the frame position modulo capacity. The ring owns
// them.
struct VLCaptureRing {
    // Interleaved, so slot s starts at s * channels.
    float* samples = nullptr;
    std::uint64_t* hostTimes = nullptr;
    std::uint64_t* arrivalTimes = nullptr;
    double ticksPerFrame = 0;
    std::uint32_t capacity = 0;
    std::uint32_t channels = 0;

    // The wake callback and its context, published together: the producer keeps a
    // copy only when both words come from the same vl_capture_ring_set_wake.
    vl::SeqLock wakeLock;
    std::atomic<VLCaptureRingWakeFn> wake{nullptr};
    std::atomic<void*> wakeContext{nullptr};
    vl::platform::ExclusiveRole wakeSetter;

    vl::SpscRingCore core;  // frame positions

    // Producer-owned, written on every push.
    alignas(vl::kCacheLineBytes) std::atomic<std::uint64_t> latestArrival{0};
    // Host time at which the next push should start; 0 until the first push has been stored.
    // Plain, because only the producer uses it.
    std::uint64_t nextExpected = 0;

    // Producer-written on faults only; the worker reads them on every turn, so
    // they keep a line of their own.
    alignas(vl::kCacheLineBytes) std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> discontinuities{0};

    explicit VLCaptureRing(std::uint32_t capacity) : core(capacity) {}

    // Also runs on a ring whose creation failed halfway; free accepts the arrays that are still
    // null.
    ~VLCaptureRing() {
        std::free(samples);
        std::free(hostTimes);
        std::free(arrivalTimes);
    }

    // Never waits for a setter: after a few torn reads (a set_wake under way)
    // this push wakes nobody, and the next push tries again.
    void callWake() {
        for (int attempt = 0; attempt < vl::SeqLock::kReadAttempts; ++attempt) {
            std::uint64_t token = 0;
            if (!wakeLock.beginRead(token)) continue;
            const VLCaptureRingWakeFn fn = vl::get(wake);
            void* const context = vl::get(wakeContext);
            if (!wakeLock.endRead(token)) continue;
            // Called only after endRead has confirmed the pair, and on the producer's thread, so a
            // slow callback delays the capture callback.
            if (fn != nullptr) fn(context);
            return;
        }
    }
};

VLCaptureRing* vl_capture_ring_create_channels(std::uint32_t capacity, std::uint32_t channels,
                                               double ticksPerFrame) noexcept {
    if (capacity < 1 || capacity > kMaxCapacity) return nullptr;
    if (channels < 1 || channels > kMaxChannels) return nullptr;
    // NaN has to be caught here, because every later comparison with it would be false and no time
    // jump would be noticed.
    if (!std::isfinite(ticksPerFrame) || !(ticksPerFrame > 0.0) || ticksPerFrame > 1e12) return nullptr;
    auto* ring = new (std::nothrow) VLCaptureRing(capacity);
    if (ring == nullptr) return nullptr;
    ring->capacity = capacity;
    ring->channels = channels;
    ring->ticksPerFrame = ticksPerFrame;
    ring->samples = static_cast<float*>(std::calloc(static_cast<std::size_t>(capacity) * channels, sizeof(float)));
    ring->hostTimes = static_cast<std::uint64_t*>(std::calloc(capacity, sizeof(std::uint64_t)));
    ring->arrivalTimes = static_cast<std::uint64_t*>(std::calloc(capacity, sizeof(std::uint64_t)));
    // Deleting the ring frees whichever arrays were obtained.
    if (ring->samples == nullptr || ring->hostTimes == nullptr || ring->arrivalTimes == nullptr) {
        delete ring;
        return nullptr;
    }
    // calloc leaves fresh pages unmapped: the device's and the worker's threads would
    // fault each one in on first use. Touched and locked here, before either runs.
    vl::platform::keepResident(ring->samples, static_cast<std::size_t>(capacity) * channels * sizeof(float));
    vl::platform::keepResident(ring->hostTimes, capacity * sizeof(std::uint64_t));
    vl::platform::keepResident(ring->arrivalTimes, capacity * sizeof(std::uint64_t));
    return ring;
}

VLCaptureRing* vl_capture_ring_create(std::uint32_t capacity, double ticksPerFrame) noexcept {
    return vl_capture_ring_create_channels(capacity, 1, ticksPerFrame);
}

void vl_capture_ring_destroy(VLCaptureRing* ring) noexcept {
    if (ring != nullptr) {
        // Neither a push nor a pop may be under way, since both use the arrays freed below. A null
        // ring skips the checks and the delete does nothing.
        ring->core.producerRole().requireIdle(__func__);
        ring->core.consumerRole().requireIdle(__func__);
    }
    delete ring;
}

std::uint32_t vl_capture_ring_channels(const VLCaptureRing* ring) noexcept {
    return ring == nullptr ? 0 : ring->channels;
}

void vl_capture_ring_set_wake(VLCaptureRing* ring, VLCaptureRingWakeFn callback, void* context) noexcept {
    if (ring == nullptr) return;
    const vl::platform::ExclusiveRole::Scope setter(ring->wakeSetter, __func__);
    // Between beginWrite and endWrite a reading producer fails its check and retries, so it does
    // not pair the new callback with the old context. A null callback turns waking off.
    ring->wakeLock.beginWrite();
    vl::put(ring->wake, callback);
    vl::put(ring->wakeContext, context);
    ring->wakeLock.endWrite();
}

void vl_capture_ring_push_buffers(VLCaptureRing* ring, const float* const* buffers,
                                  const std::uint32_t* channelsPerBuffer, std::uint32_t bufferCount,
                                  std::uint32_t frames, std::uint64_t hostTime) noexcept {
    if (ring == nullptr) return;
    const vl::platform::ExclusiveRole::Scope producer(ring->core.producerRole(), __func__);
    vl::platform::requireNotRealtimeWorker(__func__);
    const std::uint64_t write = ring->core.writeIndex();

    // Host time 0 is refused along with malformed buffers; nextExpected uses 0 for "no push yet".
    bool valid = bufferCount >= 1 && bufferCount <= kMaxBuffers && buffers != nullptr &&
                 channelsPerBuffer != nullptr && hostTime != 0;
    if (valid) {
        std::uint32_t total = 0;
        for (std::uint32_t k = 0; k < bufferCount; ++k) {
            if (buffers[k] == nullptr || channelsPerBuffer[k] < 1 || channelsPerBuffer[k] > kMaxChannels) {
                valid = false;
                break;
            }
            total += channelsPerBuffer[k];
        }
        // The total must match exactly, because the copy loop writes that many samples per frame
        // and a larger one would run into the next slot.
        valid = valid && total == ring->channels;
    }
    valid = valid && ring->core.canWrite(frames);
    if (!valid) {
        // Counts frames, not pushes. nextExpected stays as it was, so after a dropped push of 512
        // frames the next one starts 512 frames late and is counted as a discontinuity too.
        ring->dropped.fetch_add(frames, std::memory_order_relaxed);
        ring->callWake();
        return;
    }

    // An empty push only shows that the device is still delivering: it renews latestArrival,
    // stores nothing and wakes nobody.
    if (frames == 0) {
        ring->latestArrival.store(vl::platform::hostTicksNow(), std::memory_order_relaxed);
        return;
    }

    const double tpf = ring->ticksPerFrame;
    // Up to two frames of jitter are tolerated. At 100 ticks per frame and an expected time of
    // 10,000, a stamp of 10,200 passes and 10,201 is counted. The frames are stored either way.
    if (ring->nextExpected != 0 && beyond(hostTime, ring->nextExpected, 0.0, 2.0 * tpf)) {
        ring->discontinuities.fetch_add(1, std::memory_order_relaxed);
    }
    // Based on the stamp just received, not on the old expectation, so a single jump is counted
    // once.
    ring->nextExpected = hostTime + frameOffset(frames, tpf);

    // One clock reading serves the whole push, so all its frames share an arrival time.
    const std::uint64_t now = vl::platform::hostTicksNow();
    ring->latestArrival.store(now, std::memory_order_relaxed);

    const std::uint32_t channels = ring->channels;
    const std::uint32_t capacity = ring->capacity;
    std::uint32_t slot = static_cast<std::uint32_t>(write % capacity);
    for (std::uint32_t i = 0; i < frames; ++i) {
        float* dst = ring->samples + static_cast<std::size_t>(slot) * channels;
        for (std::uint32_t k = 0; k < bufferCount; ++k) {
            const std::uint32_t c = channelsPerBuffer[k];
            const float* src = buffers[k] + static_cast<std::size_t>(i) * c;
            for (std::uint32_t j = 0; j < c; ++j) *dst++ = src[j];
        }
        // Computed from the push's first frame each time, so truncation does not add up: at 2.5
        // ticks per frame the offsets are 0, 2, 5, 7.
        ring->hostTimes[slot] = hostTime + frameOffset(i, tpf);
        ring->arrivalTimes[slot] = now;
        if (++slot == capacity) slot = 0;
    }
    // Makes the frames visible to the consumer, so it has to follow the copy. The wake comes last,
    // so that the woken worker finds them.
    ring->core.commitWrite(frames);
    ring->callWake();
}

// Treats the block as one buffer with all the ring's channels. A null pointer is left to
// push_buffers, which counts the frames as dropped.
void vl_capture_ring_push(VLCaptureRing* ring, const float* interleaved, std::uint32_t frames,
                          std::uint64_t hostTime) noexcept {
    if (ring == nullptr) return;
    const vl::platform::ExclusiveRole::Scope producer(ring->core.producerRole(), __func__);
    const float* buffers[1] = {interleaved};
    const std::uint32_t channels[1] = {ring->channels};
    vl_capture_ring_push_buffers(ring, buffers, channels, 1, frames, hostTime);
}

void vl_capture_ring_push_strided(VLCaptureRing* ring, const float* interleaved, std::uint32_t frames,
                                  std::uint32_t channels, std::uint64_t hostTime) noexcept {
    if (ring == nullptr) return;
    const vl::platform::ExclusiveRole::Scope producer(ring->core.producerRole(), __func__);
    // Has to be caught here, because the call below assumes the ring's channel count and would
    // step through the samples with the wrong stride.
    if (channels != ring->channels) {
        ring->dropped.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    vl_capture_ring_push(ring, interleaved, frames, hostTime);
}

std::uint32_t vl_capture_ring_pop_timed(VLCaptureRing* ring, float* destination, std::uint32_t maxFrames,
                                        std::uint64_t* hostTime, std::uint64_t* arrivalTime) noexcept {
    if (ring == nullptr || destination == nullptr) return 0;
    const vl::platform::ExclusiveRole::Scope consumer(ring->core.consumerRole(), __func__);
    const std::uint64_t read = ring->core.readIndex();
    std::uint32_t n = static_cast<std::uint32_t>(ring->core.readable(maxFrames));
    if (n == 0) return 0;

    const std::uint32_t capacity = ring->capacity;
    const std::uint32_t start = static_cast<std::uint32_t>(read % capacity);
    const std::uint64_t first = ring->hostTimes[start];
    const double tpf = ring->ticksPerFrame;
    std::uint32_t slot = start;
    for (std::uint32_t i = 1; i < n; ++i) {
        if (++slot == capacity) slot = 0;
        // Compares with the first frame, not the neighbour, so slow drift ends a run as well. At
        // 100 ticks per frame with a first stamp of 5,000, frame 3 is due at 5,300; a stamp of
        // 5,600 is 300 off, more than 200, so n becomes 3. That frame then starts the next pop.
        // Since i begins at 1, a run holds at least one frame.
        if (beyond(ring->hostTimes[slot], first, static_cast<double>(i) * tpf, 2.0 * tpf)) {
            n = i;
            break;
        }
    }
    if (hostTime != nullptr) *hostTime = first;
    if (arrivalTime != nullptr) *arrivalTime = ring->arrivalTimes[start];

    const std::size_t channels = ring->channels;
    // Frames up to the end of the arrays; the rest continues at slot 0. With capacity 8, start 6
    // and n = 5, head is 2 and the second copy takes 3.
    const std::uint32_t head = capacity - start < n ? capacity - start : n;
    std::memcpy(destination, ring->samples + start * channels, head * channels * sizeof(float));
    if (head < n) {
        std::memcpy(destination + head * channels, ring->samples, (n - head) * channels * sizeof(float));
    }
    // Only after both copies, because the producer may overwrite these slots as soon as they are
    // released. Frames beyond a jump stay in the ring.
    ring->core.commitRead(n);
    return n;
}

std::uint32_t vl_capture_ring_pop(VLCaptureRing* ring, float* destination, std::uint32_t maxFrames,
                                  std::uint64_t* hostTime) noexcept {
    return vl_capture_ring_pop_timed(ring, destination, maxFrames, hostTime, nullptr);
}

std::uint32_t vl_capture_ring_available(const VLCaptureRing* ring) noexcept {
    return ring == nullptr ? 0 : static_cast<std::uint32_t>(ring->core.size());
}

// Returns 0 for a null ring and also before the first accepted push. The relaxed load says nothing
// about which frames are visible yet.
std::uint64_t vl_capture_ring_latest_arrival(const VLCaptureRing* ring) noexcept {
    return ring == nullptr ? 0 : ring->latestArrival.load(std::memory_order_relaxed);
}

std::uint64_t vl_capture_ring_dropped(const VLCaptureRing* ring) noexcept {
    return ring == nullptr ? 0 : ring->dropped.load(std::memory_order_relaxed);
}

std::uint64_t vl_capture_ring_discontinuities(const VLCaptureRing* ring) noexcept {
    return ring == nullptr ? 0 : ring->discontinuities.load(std::memory_order_relaxed);
}
