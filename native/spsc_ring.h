#pragma once
// Index core of a single-producer, single-consumer ring. It counts slots and
// leaves the slots themselves to its user (the capture ring, the spectrum
// analyzer's frame history, the paired-take writer's ring), which keeps them in
// its own arrays and maps a position to a slot with `position % capacity()`.
//
// Threads: writeIndex, canWrite and commitWrite on the producer thread only;
// readIndex, readable and commitRead on the consumer thread only; capacity and
// size on any thread; reset only while neither side runs. Nothing here locks,
// allocates or waits. Each side carries an exclusive role that its user's public
// calls hold, so that debug builds catch two producers (or two consumers) at once.
//
// Memory order, for every user: the producer fills its slots and then publishes
// them with a release store of the write index; the consumer's acquire load of
// that index makes the slots visible before it reads them. Likewise the consumer
// releases slots with a release store of the read index, and the producer's
// acquire load of it orders the consumer's last reads before the producer
// overwrites those slots. Positions only grow (64 bits never wrap in practice),
// so `write - read` is the number of filled slots.
//
// Each index sits on its own cache line with the owning side's copy of the other
// side's index. A side reloads the other's index only when its copy says there is
// not enough room (producer) or not enough data (consumer); since the other index
// only moves forward, a copy that already says "enough" gives the same answer as
// a fresh load, so the results are exactly those of loading every time.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/thread_role.h"

namespace vl {

// Apple silicon moves 128-byte lines; elsewhere 64 bytes.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::size_t kCacheLineBytes = 128;
#else
inline constexpr std::size_t kCacheLineBytes = 64;
#endif

class SpscRingCore {
public:
    explicit SpscRingCore(std::uint64_t capacity = 0) noexcept : capacity_(capacity) {}
    SpscRingCore(const SpscRingCore&) = delete;
    SpscRingCore& operator=(const SpscRingCore&) = delete;

    std::uint64_t capacity() const noexcept { return capacity_; }

    // Producer: the position of the next slot to fill.
    std::uint64_t writeIndex() const noexcept { return producer_.index.load(std::memory_order_relaxed); }

    // Producer: whether `count` slots are free from writeIndex() on.
    bool canWrite(std::uint64_t count) noexcept {
        const std::uint64_t write = producer_.index.load(std::memory_order_relaxed);
        if (count <= capacity_ - (write - producer_.otherCopy)) return true;
        producer_.otherCopy = consumer_.index.load(std::memory_order_acquire);
        return count <= capacity_ - (write - producer_.otherCopy);
    }

    // Producer: publishes `count` filled slots (after canWrite(count)).
    void commitWrite(std::uint64_t count) noexcept {
        producer_.index.store(producer_.index.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

    // Consumer: the position of the oldest filled slot.
    std::uint64_t readIndex() const noexcept { return consumer_.index.load(std::memory_order_relaxed); }

    // Consumer: filled slots from readIndex() on, at most `wanted`.
    std::uint64_t readable(std::uint64_t wanted) noexcept {
        const std::uint64_t read = consumer_.index.load(std::memory_order_relaxed);
        std::uint64_t available = consumer_.otherCopy - read;
        if (available < wanted) {
            consumer_.otherCopy = producer_.index.load(std::memory_order_acquire);
            available = consumer_.otherCopy - read;
        }
        return available < wanted ? available : wanted;
    }

    // Consumer: frees `count` slots it has finished reading (at most readable()).
    void commitRead(std::uint64_t count) noexcept {
        consumer_.index.store(consumer_.index.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

    // Any thread: filled slots. From a third thread the two loads may straddle a
    // pop and a push, so the figure is clamped to the capacity.
    std::uint64_t size() const noexcept {
        const std::uint64_t read = consumer_.index.load(std::memory_order_acquire);
        const std::uint64_t write = producer_.index.load(std::memory_order_acquire);
        const std::uint64_t n = write - read;
        return n > capacity_ ? capacity_ : n;
    }

    // The sides' roles, for the user's public calls to hold.
    platform::ExclusiveRole& producerRole() noexcept { return producer_.role; }
    platform::ExclusiveRole& consumerRole() noexcept { return consumer_.role; }

    // Empties the ring; only while neither side runs.
    void reset() noexcept {
        producer_.index.store(0, std::memory_order_relaxed);
        producer_.otherCopy = 0;
        consumer_.index.store(0, std::memory_order_relaxed);
        consumer_.otherCopy = 0;
    }

private:
    // One side's own index, its copy of the other side's and its role word,
    // alone on a line.
    struct alignas(kCacheLineBytes) Side {
        std::atomic<std::uint64_t> index{0};
        std::uint64_t otherCopy = 0;
        platform::ExclusiveRole role;
    };
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the ring indices must be lock-free");
    static_assert(alignof(Side) == kCacheLineBytes && sizeof(Side) == kCacheLineBytes,
                  "each side of the ring fills exactly one cache line");

    // Read-only after construction; its own line keeps it clear of both indices.
    alignas(kCacheLineBytes) std::uint64_t capacity_;
    Side producer_;
    Side consumer_;
};

static_assert(alignof(SpscRingCore) == kCacheLineBytes && sizeof(SpscRingCore) == 3 * kCacheLineBytes,
              "the ring core occupies whole cache lines, so no neighbour shares an index's line");

}  // namespace vl
