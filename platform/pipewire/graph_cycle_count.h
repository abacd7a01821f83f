#pragma once
// Counts the graph cycles a PipeWire client missed: every process call reads the
// graph's position (spa_io_position clock.position and clock.duration, in the graph's
// frames); a call whose position lies beyond the previous call's position plus its
// duration came after cycles the client was not run in, and those frames never passed
// through it. A position that goes back (the driver changed, the graph restarted) starts
// the count afresh from there.
//
//   GraphCycleCount count;
//   count.observe(position->clock.position, position->clock.duration);  // each process call
//   count.missedFrames();                                                // any thread
//
// Threads: reset() while no observe() runs; observe() on the one real-time thread that runs the client's process
// callback (lock- and allocation-free); the readers on any thread.
#include <atomic>
#include <cstdint>
#include <cstdio>

namespace vl::pw {

class GraphCycleCount {
public:
    static constexpr std::uint64_t kKeptGaps = 16;

    // Starts afresh, while no observe() runs.
    void reset() noexcept {
        have_ = false;
        for (auto* a : {&calls_, &missedFrames_, &missedCycles_, &gaps_, &lastGapAt_, &repeats_, &restarts_, &first_, &end_})
            a->store(0, std::memory_order_relaxed);
    }
    void observe(std::uint64_t position, std::uint64_t duration) noexcept {
        calls_.fetch_add(1, std::memory_order_relaxed);
        if (have_) {
            const std::uint64_t expected = last_ + lastDuration_;
            if (position == last_) {
                repeats_.fetch_add(1, std::memory_order_relaxed);
            } else if (position > expected) {
                const std::uint64_t frames = position - expected;
                missedFrames_.fetch_add(frames, std::memory_order_relaxed);
                missedCycles_.fetch_add(lastDuration_ > 0 ? (frames + lastDuration_ - 1) / lastDuration_ : 1,
                                        std::memory_order_relaxed);
                const std::uint64_t n = gaps_.fetch_add(1, std::memory_order_relaxed);
                if (n < kKeptGaps) gapAt_[n].store(position, std::memory_order_relaxed);
                lastGapAt_.store(position, std::memory_order_relaxed);
            } else if (position < last_) {
                restarts_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (!have_) first_.store(position, std::memory_order_relaxed);
        have_ = true;
        end_.store(position + duration, std::memory_order_relaxed);
        last_ = position;
        lastDuration_ = duration;
    }

    // Graph frames from the first cycle seen to the end of the last one: what a client
    // that lost nothing has received (or produced) by now.
    std::uint64_t elapsedFrames() const noexcept {
        return end_.load(std::memory_order_relaxed) - first_.load(std::memory_order_relaxed);
    }
    // The graph position of the first cycle seen.
    std::uint64_t firstPosition() const noexcept { return first_.load(std::memory_order_relaxed); }
    // Process calls seen.
    std::uint64_t calls() const noexcept { return calls_.load(std::memory_order_relaxed); }
    // Graph frames that ran without this client, and the cycles they made up.
    std::uint64_t missedFrames() const noexcept { return missedFrames_.load(std::memory_order_relaxed); }
    std::uint64_t missedCycles() const noexcept { return missedCycles_.load(std::memory_order_relaxed); }
    // Places where cycles were missed (one or more in a row), and the graph position of the last.
    std::uint64_t gaps() const noexcept { return gaps_.load(std::memory_order_relaxed); }
    std::uint64_t lastGapAt() const noexcept { return lastGapAt_.load(std::memory_order_relaxed); }
    // The graph position of gap i (i < min(gaps(), kKeptGaps)): the first cycle run after it.
    std::uint64_t gapAt(std::uint64_t i) const noexcept {
        return i < kKeptGaps ? gapAt_[i].load(std::memory_order_relaxed) : 0;
    }
    // Calls within one cycle already seen; positions that went back.
    std::uint64_t repeats() const noexcept { return repeats_.load(std::memory_order_relaxed); }
    std::uint64_t restarts() const noexcept { return restarts_.load(std::memory_order_relaxed); }

private:
    bool have_ = false;
    std::uint64_t last_ = 0;
    std::uint64_t lastDuration_ = 0;
    std::atomic<std::uint64_t> calls_{0}, missedFrames_{0}, missedCycles_{0}, gaps_{0}, lastGapAt_{0}, repeats_{0},
        restarts_{0}, first_{0}, end_{0};
    std::atomic<std::uint64_t> gapAt_[kKeptGaps] = {};
};

// "P1 P2 ...": the graph positions of the kept gaps, for a log line ("-" without any).
// Not on the real-time thread.
inline void formatGapPositions(const GraphCycleCount& count, char* out, std::size_t size) {
    if (size == 0) return;
    out[0] = 0;
    const std::uint64_t n = count.gaps() < GraphCycleCount::kKeptGaps ? count.gaps() : GraphCycleCount::kKeptGaps;
    std::size_t used = 0;
    for (std::uint64_t i = 0; i < n && used < size; ++i) {
        const int w = std::snprintf(out + used, size - used, "%s%llu", i == 0 ? "" : " ",
                                    static_cast<unsigned long long>(count.gapAt(i)));
        if (w < 0) break;
        used += static_cast<std::size_t>(w);
    }
    if (n == 0) std::snprintf(out, size, "-");
}

}  // namespace vl::pw
