#pragma once
// Reads an attached output's frames by host time for a graph that pulls them in cycles
// of its own clock: the PipeWire driver's source node calls read() once per cycle.
//
// Frame n of the region is due at attach + n / 48 kHz on the host clock. A cycle that
// starts at host time t reads from frame (t - attach) * 48 kHz - lag on, where the lag
// is the output's transport frames (the writer's own allowance), plus one graph quantum
// (the writer delivers a captured quantum after it ends), plus kReadMarginFrames for
// the writer's wake-ups. Each frame is taken with its stamp checked before and after;
// a frame missing once the output feeds is an underrun and reads as silence.
//
// Drift: the graph's clock (a sound card's crystal, or the system clock) is not the host
// clock. The read cursor is fractional and advances `step` region frames per graph
// frame, a linear-interpolation resampler whose ratio follows host time: the clock's
// rate_diff as the feed-forward part, and a proportional correction of the cursor's
// distance from where host time says it should be, bounded to kMaxStretch. So drift is
// absorbed by stretching, never by dropping or repeating frames; only a jump past
// kResyncFrames (the graph stalled or was suspended) re-places the cursor, counted as
// a resync. Cycles the graph ran without the node (its position says how many frames)
// fell due all the same: the cursor passes over them at once, as the graph did, rather
// than stretching a gap the recording already has into a change of pitch.
//
// Threads: construct and read the counters anywhere; read() on one thread at a time
// (the graph's data thread). read() takes no lock, allocates nothing and never blocks.
#include <atomic>
#include <cstdint>

namespace vl::platform {

struct GraphCycle {
    std::uint64_t hostNanos = 0;      // the cycle's start on the host clock
    std::uint32_t quantumFrames = 0;  // the graph's quantum, in 48 kHz frames
    double rateDiff = 1.0;            // graph clock rate / host clock rate (1: the same clock)
    std::uint64_t skippedFrames = 0;  // 48 kHz frames of the cycles the graph ran without this node since its last
};

class RegionReader {
public:
    static constexpr std::int64_t kReadMarginFrames = 2048;
    static constexpr double kMaxStretch = 0.002;    // 2,000 ppm: far above any crystal's drift
    static constexpr double kSettleCycles = 64.0;   // cycles over which a cursor error is taken up
    static constexpr double kResyncFrames = 4800.0; // 100 ms

    RegionReader(std::uint8_t* region, std::uint32_t channels) noexcept;

    // Fills `frames` interleaved frames of the output's channel count.
    void read(const GraphCycle& cycle, float* out, std::uint32_t frames) noexcept;

    std::int64_t underrunFrames() const noexcept { return underruns_.load(std::memory_order_relaxed); }
    std::int64_t deliveredFrames() const noexcept { return delivered_.load(std::memory_order_relaxed); }
    std::int64_t resyncs() const noexcept { return resyncs_.load(std::memory_order_relaxed); }
    std::int64_t cycles() const noexcept { return cycles_.load(std::memory_order_relaxed); }
    // Frames the cursor passed over for cycles the graph ran without the node.
    std::int64_t skippedFrames() const noexcept { return skipped_.load(std::memory_order_relaxed); }
    // The lag in frames the last cycle used, and the resampling ratio it ran at.
    std::int64_t lagFrames() const noexcept { return lag_.load(std::memory_order_relaxed); }
    double step() const noexcept { return step_.load(std::memory_order_relaxed); }
    // Region frames the correction has read beyond (or, negative, short of) what the
    // graph's frames and its rate called for: the cursor errors taken up by stretching.
    double stretchedFrames() const noexcept { return stretched_.load(std::memory_order_relaxed); }
    // The largest cursor error (frames) a cycle found short of a resync.
    double largestError() const noexcept { return largestError_.load(std::memory_order_relaxed); }

private:
    void fetch(std::int64_t n, float* into) noexcept;
    void silence(float* out, std::uint32_t frames) noexcept;

    std::uint8_t* region_;
    std::uint32_t channels_;
    // Data-thread state.
    bool cursorValid_ = false;
    bool feeding_ = false;
    double cursor_ = 0;
    std::uint32_t largestQuantum_ = 0;
    static constexpr std::int64_t kNoFrame = INT64_MIN / 4;
    std::int64_t heldIndex_ = kNoFrame;  // the frame in held_[0]; held_[1] holds the next one
    float held_[2][8] = {};
    // Counters any thread reads.
    std::atomic<std::int64_t> underruns_{0}, delivered_{0}, resyncs_{0}, cycles_{0}, lag_{0}, skipped_{0};
    std::atomic<double> step_{1.0}, stretched_{0.0}, largestError_{0.0};
};

}  // namespace vl::platform
