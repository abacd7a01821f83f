#include "platform/pipewire/region_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/sim/driver_region.h"

namespace vl::platform {

using namespace driver_region;

RegionReader::RegionReader(std::uint8_t* region, std::uint32_t channels) noexcept
    : region_(region), channels_(std::clamp<std::uint32_t>(channels, 1, 8)) {}

void RegionReader::silence(float* out, std::uint32_t frames) noexcept {
    std::memset(out, 0, sizeof(float) * channels_ * frames);
}

// Takes frame n into `into`; a missing frame is silence, and an underrun once the
// output feeds.
void RegionReader::fetch(std::int64_t n, float* into) noexcept {
    std::int64_t seen = 0;
    if (n >= 0 && takeFrame(region_, n, channels_, into, &seen) == Take::ok) {
        if (!feeding_) {
            feeding_ = true;
            st<std::uint64_t>(region_, kOffReaderFeeding, 1);
        }
        delivered_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::memset(into, 0, sizeof(float) * channels_);
    if (feeding_) {
        const std::int64_t u = underruns_.fetch_add(1, std::memory_order_relaxed) + 1;
        st<std::uint64_t>(region_, kOffUnderrun, static_cast<std::uint64_t>(u));
    }
}

void RegionReader::read(const GraphCycle& cycle, float* out, std::uint32_t frames) noexcept {
    cycles_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t attach = ld<std::uint64_t>(region_, kOffAttach);
    if (attach == 0 || cycle.hostNanos <= attach || frames == 0) {
        silence(out, frames);
        return;
    }
    // An inactive or silent output is not read; its next frame starts feeding afresh.
    if (ld<std::uint64_t>(region_, kOffActive) == 0 || ld<std::uint32_t>(region_, kOffSilent) == 1) {
        feeding_ = false;
        cursorValid_ = false;
        heldIndex_ = kNoFrame;
        silence(out, frames);
        return;
    }
    largestQuantum_ = std::max(largestQuantum_, cycle.quantumFrames);
    const std::int64_t lag =
        static_cast<std::int64_t>(ld<std::uint32_t>(region_, kOffTransportFrames)) + largestQuantum_ + kReadMarginFrames;
    lag_.store(lag, std::memory_order_relaxed);
    const double due = static_cast<double>(cycle.hostNanos - attach) * kRegionRate / 1e9 - static_cast<double>(lag);
    // Until the output feeds nothing has been heard: the cursor follows host time
    // exactly (a lag that changed with the quantum is taken at once, not stretched to).
    if (!cursorValid_ || !feeding_) {
        cursor_ = due;
        cursorValid_ = true;
    }
    const double feedForward = (cycle.rateDiff > 0.99 && cycle.rateDiff < 1.01) ? 1.0 / cycle.rateDiff : 1.0;
    if (cycle.skippedFrames > 0) {
        cursor_ += static_cast<double>(cycle.skippedFrames) * feedForward;
        skipped_.fetch_add(static_cast<std::int64_t>(cycle.skippedFrames), std::memory_order_relaxed);
    }
    const double error = due - cursor_;
    if (std::fabs(error) > kResyncFrames) {
        cursor_ = due;
        resyncs_.fetch_add(1, std::memory_order_relaxed);
    }
    // Feed-forward: a graph clock running fast (rate_diff > 1) spends less host time per
    // frame, so fewer region frames fall due per graph frame. Feedback: the cursor's
    // distance from host time, taken up over kSettleCycles cycles.
    const double correction =
        std::clamp(std::fabs(error) > kResyncFrames ? 0.0 : error / (static_cast<double>(frames) * kSettleCycles),
                   -kMaxStretch, kMaxStretch);
    const double step = feedForward * (1.0 + correction);
    step_.store(step, std::memory_order_relaxed);
    stretched_.store(stretched_.load(std::memory_order_relaxed) + feedForward * correction * frames,
                     std::memory_order_relaxed);
    if (std::fabs(error) <= kResyncFrames && std::fabs(error) > std::fabs(largestError_.load(std::memory_order_relaxed)))
        largestError_.store(error, std::memory_order_relaxed);

    for (std::uint32_t i = 0; i < frames; ++i) {
        const double whole = std::floor(cursor_);
        const auto n = static_cast<std::int64_t>(whole);
        const auto frac = static_cast<float>(cursor_ - whole);
        if (n == heldIndex_ + 1) {
            std::memcpy(held_[0], held_[1], sizeof held_[0]);
            fetch(n + 1, held_[1]);
        } else if (n != heldIndex_) {
            fetch(n, held_[0]);
            fetch(n + 1, held_[1]);
        }
        heldIndex_ = n;
        float* f = out + static_cast<std::size_t>(i) * channels_;
        for (std::uint32_t c = 0; c < channels_; ++c) f[c] = held_[0][c] + frac * (held_[1][c] - held_[0][c]);
        cursor_ += step;
    }
}

}  // namespace vl::platform
