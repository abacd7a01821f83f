#pragma once
// Cuts the frames a capture receives per graph cycle (whatever quantum the graph runs)
// into buffers of exactly `bufferFrames`, each stamped with its first frame's sample
// time and host time. Sample time counts the graph's frames from the first cycle (the
// graph's clock position), so cycles the capture missed show as a jump in it. A
// cycle's frames end at the cycle's monotonic time less the graph's delay: frame i of a
// cycle of n frames was captured at  cycleTime - (delay + n - i) / rate.  A buffer begun
// in one cycle and finished in the next keeps the host time of its first frame; one
// begun before a missed cycle is dropped (its frames no longer follow one another).
//
//   CaptureRepackager r;
//   r.configure(2, 256, 48000);                        // allocates: not on the real-time thread
//   r.push(data, frames, cycleNanos, delayFrames, position,
//          [&](const float* buffer, double sampleTime, std::uint64_t hostTime) { ... });
//
// Threads: configure and reset from a non-real-time thread while no push runs; push on
// the real-time thread, allocation-free and lock-free.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vl::pw {

class CaptureRepackager {
public:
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
        origin_ = 0;
        next_ = 0;
        firstPosition_ = 0;
        firstHost_ = 0;
        dropped_ = 0;
    }

    std::uint32_t channels() const { return channels_; }
    std::uint32_t bufferFrames() const { return bufferFrames_; }
    // Frames of partial buffers dropped at missed cycles.
    std::uint64_t droppedFrames() const { return dropped_; }

    // `data`: `frames` interleaved frames of `channels()` channels, the first of them at
    // the graph's clock position `position`. `emit` is called once per completed buffer
    // with its interleaved frames.
    template <class Emit>
    void push(const float* data, std::uint32_t frames, std::int64_t cycleNanos, std::int64_t delayFrames,
              std::uint64_t position, Emit&& emit) {
        if (bufferFrames_ == 0 || channels_ == 0) return;
        if (!started_) {
            started_ = true;
            origin_ = position;
        } else if (position != next_ && filled_ != 0) {
            dropped_ += filled_;
            filled_ = 0;
        }
        next_ = position + frames;
        std::uint32_t done = 0;
        while (done < frames) {
            if (filled_ == 0) {
                firstHost_ = hostTimeOf(frames - done, cycleNanos, delayFrames);
                firstPosition_ = position + done;
            }
            const std::uint32_t take = std::min(bufferFrames_ - filled_, frames - done);
            std::memcpy(buffer_.data() + static_cast<std::size_t>(filled_) * channels_,
                        data + static_cast<std::size_t>(done) * channels_,
                        static_cast<std::size_t>(take) * channels_ * sizeof(float));
            filled_ += take;
            done += take;
            if (filled_ == bufferFrames_) {
                emit(static_cast<const float*>(buffer_.data()), static_cast<double>(firstPosition_ - origin_),
                     firstHost_);
                filled_ = 0;
            }
        }
    }

private:
    // The host time of the frame `framesToEnd` frames before the end of the cycle.
    std::uint64_t hostTimeOf(std::uint32_t framesToEnd, std::int64_t cycleNanos, std::int64_t delayFrames) const {
        const double back = (static_cast<double>(delayFrames) + framesToEnd) * 1e9 / rate_;
        const double t = static_cast<double>(cycleNanos) - back;
        return t > 1 ? static_cast<std::uint64_t>(t) : 1;
    }

    std::uint32_t channels_ = 0;
    std::uint32_t bufferFrames_ = 0;
    double rate_ = 48000;
    std::vector<float> buffer_;
    std::uint32_t filled_ = 0;
    bool started_ = false;
    std::uint64_t origin_ = 0, next_ = 0, firstPosition_ = 0;
    std::uint64_t firstHost_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace vl::pw
