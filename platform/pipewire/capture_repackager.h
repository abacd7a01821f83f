#pragma once
// Cuts the frames a capture receives per graph cycle (whatever quantum the graph runs)
// into buffers of exactly `bufferFrames`, each stamped with its first frame's sample
// time (frames counted from the first) and host time.
//
// Host time: a device's stamps come from a smoothed clock that follows the hardware, so
// they are continued from the frames delivered: frame f's host time is
// anchor + (f - anchorFrame) * period. The graph's clock corrects that line slowly. A
// cycle's frames end at the cycle's monotonic time (clock.nsec) less the graph's delay,
// so the reading of the cycle's first frame is nsec - (delay + n) * period, with the
// period following clock.rate_diff (the graph's clock against the monotonic one).
// - A reading within `bound` (half the cycle, at least 1 ms) of the line moves the
//   anchor by a small part of the error, at most kMaxSlew of the cycle's length (0.1 %,
//   far inside the engine's two frames per buffer), so the wobble of a timer and the odd
//   stale reading bend the stamps by nothing the engine sees.
// - A reading up to kLateCycles whole cycles after the line is a delivery that came
//   late: the callback ran in a later cycle and read that cycle's time, while the frames
//   continue (a later cycle catches up with two calls). It moves nothing, unless it
//   lasts kLateRunCycles cycles: then the clock moved on (a source skipped cycles) and
//   the line follows at the slew limit, never with a jump.
// - Other readings beyond the bound that agree with one another for kResyncCycles
//   cycles are a real gap (a stall of the graph, a clock that jumped): the line starts
//   afresh there and the engine sees the jump, as it should. A single stale reading (the
//   first cycle after a quantum change can carry the old quantum's time) never does.
// - A line later than `now` less the frames in hand (anchored on a late delivery) is
//   wrong for certain: it starts afresh no later than that.
// - Nothing is delivered for the first kWarmUpCycles cycles, and not before two readings
//   in a row agree; the line is anchored on the last of them, never later than `now`
//   less the frames in hand (the frames exist by now, so their first frame is older),
//   so the first buffer is not already late and a stale start reading is not believed.
// - Cycles the graph ran without the capture (its position moved on by more than the
//   frames that came: a graph reconfigured as a client links, a missed deadline) are
//   known from the graph's position, when the cycle gives it. Their frames are lost; once
//   two readings in a row agree on it (one may be a callback that read the next cycle's
//   position), silence of their length goes out in their place, so the sample times and
//   the stamps stay whole and true: no jump the engine would take for a broken timeline,
//   no slew its resampler would follow as a change of pitch, no stamps left behind the
//   frames' real times eating the engine's margin. Up to kMaxFillFrames; a longer gap is
//   a real gap (below).
// Frames PipeWire dropped whole cycles at a time without a position to tell show as a
// glitch in the audio, and as a jump in the stamps when the graph's time says so.
//
//   CaptureRepackager r;
//   r.configure(2, 256, 48000);                        // allocates: not on the real-time thread
//   r.push(data, frames, {.nsec = cycleNanos, .delay = delayFrames, .rateDiff = rd, .now = nowNanos},
//          [&](const float* buffer, double sampleTime, std::uint64_t hostTime) { ... });
//   r.push(data, frames, {}, emit);                    // a cycle without a time reading
//
// Threads: configure and reset from a non-real-time thread while no push runs; push on
// the real-time thread, allocation-free and lock-free.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vl::pw {

class CaptureRepackager {
public:
    static constexpr std::int64_t kNoCycleTime = -1;
    static constexpr int kResyncCycles = 4;
    static constexpr int kWarmUpCycles = 8;
    static constexpr double kMaxSlew = 1e-3;
    static constexpr double kLateCycles = 2;
    static constexpr int kLateRunCycles = 64;
    static constexpr std::int64_t kMaxFillFrames = 4096;

    // One cycle's clock, as read on the real-time thread.
    struct Clock {
        std::int64_t nsec = kNoCycleTime;  // the cycle's monotonic time; kNoCycleTime: not read
        std::int64_t delay = 0;            // the graph's delay, frames
        double rateDiff = 1.0;             // the graph's clock against the monotonic one
        std::int64_t now = kNoCycleTime;   // the monotonic time the frames were in hand
        std::int64_t position = kNoCycleTime;  // the graph's position at the cycle's start; kNoCycleTime: not read
        double positionRate = 0;               // the position's frames per second
    };

    void configure(std::uint32_t channels, std::uint32_t bufferFrames, double rate) {
        channels_ = channels;
        bufferFrames_ = bufferFrames;
        rate_ = rate;
        buffer_.assign(static_cast<std::size_t>(channels) * bufferFrames, 0.0f);
        reset();
    }

    void reset() {
        filled_ = 0;
        anchored_ = false;
        warmUp_ = 0;
        consistent_ = false;
        frames_ = 0;
        origin_ = 0;
        firstFrame_ = 0;
        firstHost_ = 0;
        nominal_ = rate_ > 0 ? 1e9 / rate_ : 0;
        period_ = nominal_;
        anchorHost_ = 0;
        anchorFrame_ = 0;
        lastRead_ = 0;
        lastReadFrame_ = 0;
        haveLastRead_ = false;
        outliers_ = 0;
        lateRun_ = 0;
        following_ = false;
        outlierHost_ = 0;
        outlierFrame_ = 0;
        resyncs_ = 0;
        dropped_ = 0;
        lateReadings_ = 0;
        followed_ = 0;
        havePosition_ = false;
        positionOrigin_ = 0;
        positionFrame_ = 0;
        skipped_ = 0;
        candidate_ = 0;
        positionRate_ = 0;
    }

    std::uint32_t channels() const { return channels_; }
    std::uint32_t bufferFrames() const { return bufferFrames_; }
    // Times the stamps started afresh from a clock that jumped.
    std::uint64_t resyncs() const { return resyncs_; }
    // Frames received but never delivered: an open buffer dropped when the stamps
    // started afresh (the warm-up's frames are not counted: nothing was delivered yet).
    std::uint64_t droppedFrames() const { return dropped_; }
    // Readings taken as a late delivery, and cycles the line followed a clock that moved on.
    std::uint64_t lateReadings() const { return lateReadings_; }
    std::uint64_t followedCycles() const { return followed_; }
    // Frames of silence delivered for cycles the graph ran without the capture.
    std::int64_t filledFrames() const { return skipped_; }
    // Frames received since the first delivered one (delivered, dropped or in the open buffer).
    std::uint64_t framesSinceOrigin() const { return frames_ - origin_; }
    // The stamps' frame period against the nominal rate's.
    double rateScalar() const { return nominal_ > 0 ? period_ / nominal_ : 1.0; }

    // `data`: `frames` interleaved frames of `channels()` channels, read in a cycle whose
    // clock is `clock`. `emit` is called once per completed buffer with its interleaved
    // frames.
    template <class Emit>
    void push(const float* data, std::uint32_t frames, const Clock& clock, Emit&& emit) {
        if (bufferFrames_ == 0 || channels_ == 0 || frames == 0) return;
        const std::uint64_t received = frames_;  // this cycle's first frame (before any fill)
        frames_ += frames;
        const double rd = clock.rateDiff > 0.99 && clock.rateDiff < 1.01 ? clock.rateDiff : 1.0;
        const double clockPeriod = nominal_ / rd;
        const double back = (static_cast<double>(std::max<std::int64_t>(clock.delay, 0)) + frames) * clockPeriod;
        const bool read = clock.nsec != kNoCycleTime;
        const bool haveNow = clock.now != kNoCycleTime;
        const double measured = static_cast<double>(clock.nsec) - back;  // this cycle's first frame, as read
        const double upper = static_cast<double>(clock.now) - back;      // no later than this
        const double bound = std::max(1e6, 0.5 * frames * clockPeriod);
        if (read) period_ += (clockPeriod - period_) * kRateGain;

        const bool positioned = read && clock.position != kNoCycleTime && clock.positionRate > 0;
        if (warmUp_ < kWarmUpCycles || !consistent_) {
            if (positioned) {
                havePosition_ = true;
                positionOrigin_ = clock.position;
                positionFrame_ = received;
                positionRate_ = clock.positionRate;
            }
            // Anchor afresh on every reading, trusting one that follows the previous.
            if (read) {
                consistent_ = haveLastRead_ && std::fabs(measured - predictedRead(received)) <= bound;
                lastRead_ = measured;
                lastReadFrame_ = received;
                haveLastRead_ = true;
                const double t = consistent_ ? (haveNow ? std::min(measured, upper) : measured)
                                             : (haveNow ? upper : measured);
                anchor(t, received);
            } else if (!anchored_ && haveNow) {
                anchor(upper, received);
            }
            if (anchored_) ++warmUp_;
            origin_ = frames_;
            return;
        }

        const double cycle = frames * clockPeriod;
        std::uint64_t first = received;
        if (positioned) {
            // Silence for the cycles the graph ran without the capture, stamped on the line.
            const std::int64_t fill = notePosition(clock, first);
            if (fill > 0) {
                deliver(nullptr, static_cast<std::uint32_t>(fill), first, emit);
                first += static_cast<std::uint64_t>(fill);
                frames_ += static_cast<std::uint64_t>(fill);
                skipped_ += fill;
            }
        }
        if (haveNow && at(first) > upper + kNowSlack) {
            // The line is later than the frames could be: it was anchored on a delivery
            // that came a cycle late. Start afresh no later than now.
            ++resyncs_;
            outliers_ = 0;
            anchor(read && measured <= upper && measured > upper - cycle ? measured : upper, first);
            dropOpenBuffer();
        } else if (read) {
            const double predicted = at(first);
            const double error = measured - predicted;
            const double whole = std::round(error / cycle);
            const double part = error - whole * cycle;
            // Within the bound; or a delivery whole cycles late, which a later cycle
            // catches up (frames continue; only the reading is the later cycle's).
            const bool onLine = std::fabs(error) <= bound;
            const bool lateDelivery = whole >= 1 && whole <= kLateCycles && std::fabs(part) <= 0.25 * cycle;
            // A late delivery that never catches up is the clock moving on whole cycles
            // (a source that skipped them): followed at the slew limit until on the line.
            const bool followed = following_ && error >= -bound && error <= (kLateCycles + 0.25) * cycle;
            if (onLine || lateDelivery || followed) {
                outliers_ = 0;
                lateRun_ = onLine ? 0 : lateRun_ + 1;
                if (lateRun_ >= kLateRunCycles) following_ = true;
                if (std::fabs(error) <= 0.5 * bound) following_ = false;
                if (!onLine) ++lateReadings_;
                if (following_) ++followed_;
                if (onLine || following_) {
                    const double slew = kMaxSlew * frames * nominal_;
                    anchor(predicted + std::clamp(error * kTimeGain, -slew, slew), first);
                }
            } else if (outliers_ > 0 &&
                       std::fabs(measured - (outlierHost_ + static_cast<double>(first - outlierFrame_) * period_)) <= bound) {
                if (++outliers_ >= kResyncCycles) {
                    outliers_ = 0;
                    ++resyncs_;
                    anchor(haveNow ? std::min(measured, upper) : measured, first);
                    dropOpenBuffer();  // no buffer spans the jump
                }
                outlierHost_ = measured;
                outlierFrame_ = first;
            } else {
                outliers_ = 1;
                outlierHost_ = measured;
                outlierFrame_ = first;
            }
        }
        deliver(data, frames, first, emit);
    }

private:
    static constexpr double kTimeGain = 1.0 / 16;
    static constexpr double kRateGain = 1.0 / 64;
    static constexpr double kNowSlack = 250'000;  // ns: the stamps' rounding and the timer's wobble

    // The graph's frames since the origin against the frames on the line: a shortfall
    // that holds for two readings in a row is cycles the capture was not run in (a single
    // one may be a callback that ran late and read the next cycle's position). Returns
    // the frames to fill; a position that went back or a gap past kMaxFillFrames starts
    // the count afresh.
    std::int64_t notePosition(const Clock& clock, std::uint64_t first) {
        std::int64_t behind = 0;
        if (havePosition_ && clock.position >= positionOrigin_ && clock.positionRate == positionRate_) {
            const double graphFrames = static_cast<double>(clock.position - positionOrigin_) * rate_ / clock.positionRate;
            behind = static_cast<std::int64_t>(std::llround(graphFrames - static_cast<double>(first - positionFrame_)));
        }
        if (!havePosition_ || behind < 0 || behind > kMaxFillFrames || clock.position < positionOrigin_ ||
            clock.positionRate != positionRate_) {
            havePosition_ = true;
            positionOrigin_ = clock.position;
            positionFrame_ = first;
            positionRate_ = clock.positionRate;
            candidate_ = 0;
            return 0;
        }
        const std::int64_t fill = behind > 0 && behind == candidate_ ? behind : 0;
        candidate_ = behind;
        return fill;
    }
    // Cuts `n` frames (silence when `data` is null) starting at line frame `first` into
    // buffers, each stamped with its first frame's times.
    template <class Emit>
    void deliver(const float* data, std::uint32_t n, std::uint64_t first, Emit& emit) {
        const double start = at(first);
        std::uint32_t done = 0;
        while (done < n) {
            if (filled_ == 0) {
                const double t = start + done * period_;
                firstHost_ = t > 1 ? static_cast<std::uint64_t>(std::llround(t)) : 1;
                firstFrame_ = first + done - origin_;
            }
            const std::uint32_t take = std::min(bufferFrames_ - filled_, n - done);
            float* to = buffer_.data() + static_cast<std::size_t>(filled_) * channels_;
            const std::size_t bytes = static_cast<std::size_t>(take) * channels_ * sizeof(float);
            if (data != nullptr) {
                std::memcpy(to, data + static_cast<std::size_t>(done) * channels_, bytes);
            } else {
                std::memset(to, 0, bytes);
            }
            filled_ += take;
            done += take;
            if (filled_ == bufferFrames_) {
                emit(static_cast<const float*>(buffer_.data()), static_cast<double>(firstFrame_), firstHost_);
                filled_ = 0;
            }
        }
    }
    void dropOpenBuffer() {
        dropped_ += filled_;
        filled_ = 0;
    }
    void anchor(double host, std::uint64_t frame) {
        anchorHost_ = host;
        anchorFrame_ = frame;
        anchored_ = true;
    }
    // The line's host time of `frame`.
    double at(std::uint64_t frame) const {
        return anchorHost_ + static_cast<double>(frame - anchorFrame_) * period_;
    }
    double predictedRead(std::uint64_t frame) const {
        return lastRead_ + static_cast<double>(frame - lastReadFrame_) * period_;
    }

    std::uint32_t channels_ = 0;
    std::uint32_t bufferFrames_ = 0;
    double rate_ = 48000;
    std::vector<float> buffer_;
    std::uint32_t filled_ = 0;
    bool anchored_ = false;
    int warmUp_ = 0;                // cycles seen while the line settles
    bool consistent_ = false;       // the last reading followed the one before
    std::uint64_t frames_ = 0;      // frames received so far
    std::uint64_t origin_ = 0;      // the first delivered frame (sample time 0)
    std::uint64_t firstFrame_ = 0;  // the open buffer's first frame, in sample time
    std::uint64_t firstHost_ = 0;
    double nominal_ = 0;            // nanoseconds per frame at the nominal rate
    double period_ = 0;             // nanoseconds per frame of the stamps
    double anchorHost_ = 0;
    std::uint64_t anchorFrame_ = 0;
    double lastRead_ = 0;           // warm-up: the last reading and its frame
    std::uint64_t lastReadFrame_ = 0;
    bool haveLastRead_ = false;
    int outliers_ = 0;              // readings in a row beyond the bound that agree
    int lateRun_ = 0;               // readings in a row of a late delivery
    bool following_ = false;        // the line follows a late delivery that never caught up
    double outlierHost_ = 0;
    std::uint64_t outlierFrame_ = 0;
    std::uint64_t resyncs_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t lateReadings_ = 0;
    std::uint64_t followed_ = 0;
    bool havePosition_ = false;
    std::int64_t positionOrigin_ = 0;   // the graph's position at frame positionFrame_
    std::uint64_t positionFrame_ = 0;
    double positionRate_ = 0;
    std::int64_t skipped_ = 0;          // frames of silence filled for them
    std::int64_t candidate_ = 0;        // the last reading's shortfall, awaiting a second
};

}  // namespace vl::pw
