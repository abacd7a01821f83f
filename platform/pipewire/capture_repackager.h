#pragma once
// Cuts the frames a capture receives per graph cycle (whatever quantum the graph runs)
// into buffers of exactly `bufferFrames`, each stamped with its first frame's sample
// time (frames counted from the first) and host time.
//
// Host time: a cycle's frames end at the cycle's monotonic time less the graph's delay,
// so frame i of a cycle of n frames was captured at  cycleTime - (delay + n - i) / rate.
// The cycle time a capture reads is not always its own: a callback that runs after the
// next cycle began reads that cycle's time, and after a late start the frames and the
// readings may stay a whole cycle apart. The readings also wobble with the timer's
// wake-up by more than the engine allows between buffers (two frames). So the stamps
// follow the readings through a delay-locked loop, as a device's time stamps follow its
// clock, on the part of each error within half a cycle (a reading a whole cycle off is
// the same clock read late or early): each cycle moves the estimate by a small part of
// that error and the frame period by a smaller part. The first kWarmUpCycles cycles
// deliver nothing while the estimate settles. Readings a quarter cycle or more off for
// kResyncCycles cycles in a row (the clock itself jumped) start the estimate afresh;
// the engine then sees the jump in host time, as it should. Frames PipeWire dropped
// whole cycles at a time cannot be told from readings a cycle late: they show as a
// glitch in the audio, not in the stamps.
//
//   CaptureRepackager r;
//   r.configure(2, 256, 48000);                        // allocates: not on the real-time thread
//   r.push(data, frames, cycleNanos, delayFrames,
//          [&](const float* buffer, double sampleTime, std::uint64_t hostTime) { ... });
//   r.push(data, frames, kNoCycleTime, 0, emit);      // a cycle without a time reading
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
    static constexpr int kResyncCycles = 8;
    static constexpr int kWarmUpCycles = 16;

    void configure(std::uint32_t channels, std::uint32_t bufferFrames, double rate) {
        channels_ = channels;
        bufferFrames_ = bufferFrames;
        rate_ = rate;
        buffer_.assign(static_cast<std::size_t>(channels) * bufferFrames, 0.0f);
        reset();
    }

    void reset() {
        filled_ = 0;
        started_ = false;
        warmUp_ = 0;
        frames_ = 0;
        firstFrame_ = 0;
        firstHost_ = 0;
        period_ = rate_ > 0 ? 1e9 / rate_ : 0;
        estimate_ = 0;
        outliers_ = 0;
        resyncs_ = 0;
    }

    std::uint32_t channels() const { return channels_; }
    std::uint32_t bufferFrames() const { return bufferFrames_; }
    // Times the stamps started afresh from a clock that jumped.
    std::uint64_t resyncs() const { return resyncs_; }

    // `data`: `frames` interleaved frames of `channels()` channels, read at a cycle whose
    // monotonic time was `cycleNanos` (kNoCycleTime: not read). `emit` is called once per
    // completed buffer with its interleaved frames.
    template <class Emit>
    void push(const float* data, std::uint32_t frames, std::int64_t cycleNanos, std::int64_t delayFrames, Emit&& emit) {
        if (bufferFrames_ == 0 || channels_ == 0 || frames == 0) return;
        const bool read = cycleNanos != kNoCycleTime;
        // This cycle's first frame, as read.
        const double measured =
            static_cast<double>(cycleNanos) - (static_cast<double>(delayFrames) + frames) * 1e9 / rate_;
        const double cycle = frames * period_;
        if (warmUp_ < kWarmUpCycles) {
            if (read) {
                if (!started_) {
                    started_ = true;
                    estimate_ = measured;
                } else {
                    estimate_ += kWarmUpGain * withinHalfCycle(measured - estimate_, cycle);
                }
            }
            if (started_) {
                ++warmUp_;
                estimate_ += cycle;
            }
            return;
        }
        if (read) {
            const double error = withinHalfCycle(measured - estimate_, cycle);
            if (std::fabs(error) < 0.25 * cycle) {
                outliers_ = 0;
                estimate_ += kTimeGain * error;
                period_ += kPeriodGain * error / frames;
            } else if (++outliers_ >= kResyncCycles) {
                outliers_ = 0;
                ++resyncs_;
                estimate_ += error;
                filled_ = 0;
            }
        }
        const double cycleStart = estimate_;
        estimate_ += frames * period_;  // now the next cycle's first frame
        std::uint32_t done = 0;
        while (done < frames) {
            if (filled_ == 0) {
                const double t = cycleStart + done * period_;
                firstHost_ = t > 1 ? static_cast<std::uint64_t>(std::llround(t)) : 1;
                firstFrame_ = frames_ + done;
            }
            const std::uint32_t take = std::min(bufferFrames_ - filled_, frames - done);
            std::memcpy(buffer_.data() + static_cast<std::size_t>(filled_) * channels_,
                        data + static_cast<std::size_t>(done) * channels_,
                        static_cast<std::size_t>(take) * channels_ * sizeof(float));
            filled_ += take;
            done += take;
            if (filled_ == bufferFrames_) {
                emit(static_cast<const float*>(buffer_.data()), static_cast<double>(firstFrame_), firstHost_);
                filled_ = 0;
            }
        }
        frames_ += frames;
    }

private:
    // The part of an error within half a cycle of zero.
    static double withinHalfCycle(double error, double cycle) {
        return cycle > 0 ? error - cycle * std::round(error / cycle) : error;
    }

    static constexpr double kWarmUpGain = 1.0 / 4;
    static constexpr double kTimeGain = 1.0 / 32;
    static constexpr double kPeriodGain = 1.0 / 4096;

    std::uint32_t channels_ = 0;
    std::uint32_t bufferFrames_ = 0;
    double rate_ = 48000;
    std::vector<float> buffer_;
    std::uint32_t filled_ = 0;
    bool started_ = false;
    int warmUp_ = 0;                // cycles seen while the estimate settles
    std::uint64_t frames_ = 0;      // frames delivered so far
    std::uint64_t firstFrame_ = 0;  // the open buffer's first frame
    std::uint64_t firstHost_ = 0;
    double period_ = 0;             // nanoseconds per frame
    double estimate_ = 0;           // host time of the next cycle's first frame
    int outliers_ = 0;
    std::uint64_t resyncs_ = 0;
};

}  // namespace vl::pw
