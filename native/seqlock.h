#pragma once
// Sequence-counter publication for one writer and any number of readers. The
// writer makes the counter odd, stores the published words (atomics, so readers
// may load them at any time), and makes it even again; a reader keeps a copy only
// when it saw the same even counter before and after copying.
#include <atomic>
#include <cstdint>

namespace vl {

class SeqLock {
public:
    void beginWrite() noexcept {
        sequence_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void endWrite() noexcept { sequence_.fetch_add(1, std::memory_order_release); }

    // Returns false when a write is in progress.
    bool beginRead(std::uint64_t& token) const noexcept {
        token = sequence_.load(std::memory_order_acquire);
        return (token & 1u) == 0;
    }
    bool endRead(std::uint64_t token) const noexcept {
        std::atomic_thread_fence(std::memory_order_acquire);
        return sequence_.load(std::memory_order_relaxed) == token;
    }

    static constexpr int kReadAttempts = 3;

private:
    std::atomic<std::uint64_t> sequence_{0};
};

// Shorthands for relaxed loads and stores of published words.
template <typename T>
inline void put(std::atomic<T>& word, T value) noexcept {
    word.store(value, std::memory_order_relaxed);
}
template <typename T>
inline T get(const std::atomic<T>& word) noexcept {
    return word.load(std::memory_order_relaxed);
}

}  // namespace vl
