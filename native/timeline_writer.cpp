// The timeline writer: clock fit, windowed-sinc resampling onto the driver's timeline
// and frame publication into the shared ring (the interpolation itself is in
// timeline_interpolate.cpp).
#include <cmath>
#include <cstring>
#include <mutex>

#include "native/driver_bridge.h"
#include "native/status.h"

namespace vl {
namespace {

// One row of taps per fractional phase. The extra last row exists because interpolation blends row
// phase with row phase + 1.
alignas(64) float gKernel[TimelineWriter::kPhases + 1][TimelineWriter::kTaps];
std::once_flag gKernelOnce;

void buildKernel() {
    const double pi = 3.14159265358979323846;
    for (std::uint32_t r = 0; r <= TimelineWriter::kPhases; ++r) {
        double sum = 0;
        for (std::uint32_t j = 0; j < TimelineWriter::kTaps; ++j) {
            // Distance in input frames from tap j to the point being interpolated. In row 0, tap
            // 63 sits at distance 0; in row 512, taps 63 and 64 sit at -0.5 and +0.5.
            const double b = (static_cast<double>(j) - 63.0) - static_cast<double>(r) / 1024.0;
            const double window = 0.01168 * std::cos(3.0 * pi * b / 64.0) +
                                  (0.35875 + 0.48829 * std::cos(pi * b / 64.0) + 0.14128 * std::cos(2.0 * pi * b / 64.0));
            const double sinc = std::fabs(b) < 1e-14 ? 1.0 : std::sin(pi * b) / (pi * b);
            const float tap = static_cast<float>(window * sinc);
            gKernel[r][j] = tap;
            sum += static_cast<double>(tap);
        }
        // Scales the row to sum to about 1, so a constant signal keeps its level at every phase.
        // The sum was taken over the rounded floats because those are what is stored.
        for (std::uint32_t j = 0; j < TimelineWriter::kTaps; ++j)
            gKernel[r][j] = static_cast<float>(static_cast<double>(gKernel[r][j]) / sum);
    }
}

void ensureKernel() { std::call_once(gKernelOnce, buildKernel); }

// Built when the program starts, before any writer exists.
const bool gKernelBuilt = (ensureKernel(), true);

// Sequentially consistent, so the stamp and sample writes to the ring keep their order for other
// threads. p must be aligned for a 64-bit integer.
inline void exchange64(std::uint8_t* p, std::int64_t v) noexcept {
    __atomic_exchange_n(reinterpret_cast<std::int64_t*>(p), v, __ATOMIC_SEQ_CST);
}
inline void exchange32(std::uint8_t* p, std::uint32_t v) noexcept {
    __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(p), v, __ATOMIC_SEQ_CST);
}

inline double clampRate(double v) noexcept { return v < 0.998 ? 0.998 : (v > 1.002 ? 1.002 : v); }

}  // namespace

const float (*TimelineWriter::kernel() noexcept)[TimelineWriter::kTaps] {
    (void)gKernelBuilt;
    return gKernel;
}

TimelineWriter::TimelineWriter(std::uint8_t* ringBase, std::uint32_t channelCount) noexcept
    : ring(ringBase), channels(channelCount) {
    // Covers a writer constructed during static initialization, before this unit's own initializer
    // has run.
    ensureKernel();
}

// Adds an observation to the running sums (sign 1) or takes it out again (sign -1), so the fit
// never has to walk the window.
void TimelineWriter::addSums(double t, double y, double sign) noexcept {
    sumT += sign * t;
    sumY += sign * y;
    sumTT += sign * t * t;
    sumTY += sign * t * y;
    sumTTT += sign * t * t * t;
    sumTTTT += sign * t * t * t * t;
    sumTTY += sign * t * t * y;
}

// Records where a block's first frame fell on the timeline. t is seconds of input since the base
// at 48000 frames per second, y the timeline frames since the base. Must run before push advances
// inputFrames.
void TimelineWriter::observe(double position) noexcept {
    double t = 0;
    if (count == 0) {
        baseCount = inputFrames;
        basePosition = position;
    } else {
        t = static_cast<double>(inputFrames - baseCount) / 48000.0;
    }
    while (count == kWindow || (count > 0 && t - window[head].t > 1.0)) {
        addSums(window[head].t, window[head].y, -1.0);
        head = (head + 1) % kWindow;
        --count;
    }
    const double y = position - basePosition;
    window[(head + count) % kWindow] = {t, y};
    ++count;
    addSums(t, y, 1.0);
    // Moves the origin to the newest observation and rebuilds the sums, which keeps the fourth
    // powers small and drops rounding left by repeated adding and removing. With 512-frame blocks
    // this first happens 94 blocks after the base (48128 / 48000 > 1).
    if (t > 1.0) {
        sumT = sumY = sumTT = sumTY = sumTTT = sumTTTT = sumTTY = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            Observation& o = window[(head + i) % kWindow];
            o.t -= t;
            o.y -= y;
            addSums(o.t, o.y, 1.0);
        }
        baseCount = inputFrames;
        basePosition = position;
    }
}

// Least-squares parabola through the window, solved from moments centred on the mean time and
// evaluated at the current input count. On false the outputs may be unset or not finite.
bool TimelineWriter::clockFit(double& position, double& rate) const noexcept {
    const double n = static_cast<double>(count);
    if (count < 4) return false;
    const double stt = sumTT - sumT * sumT / n;
    if (stt < 1e-12) return false;
    const double m = sumT / n;
    const double c3 = sumTTT - 3.0 * m * sumTT + 2.0 * n * m * m * m;
    const double c4 = sumTTTT - 4.0 * m * sumTTT + 6.0 * m * m * sumTT - 3.0 * n * m * m * m * m;
    const double cty = sumTY - m * sumY;
    const double d = c4 - stt * stt / n - c3 * c3 / stt;
    double c = 0;
    // With too little curvature information c stays 0 and the fit becomes a straight line.
    if (d > 1e-15) c = (sumTTY - 2.0 * m * sumTY + (m * m - stt / n) * sumY - c3 * cty / stt) / d;
    const double b = (cty - c3 * c) / stt;
    const double a = sumY / n - stt * c / n;
    const double u = static_cast<double>(inputFrames - baseCount) / 48000.0 - m;
    // The slope is per second; dividing by 48000 gives timeline frames per input frame, nominally
    // 1.0.
    rate = (2.0 * c * u + b) / 48000.0;
    position = c * u * u + b * u + a + basePosition;
    return std::isfinite(position) && std::isfinite(rate);
}

// Drops the fit and the lock and marks every ring record empty with -1. It leaves a nonzero
// status, which makes push refuse blocks, and returns false so that push can return its result
// directly.
bool TimelineWriter::reset() noexcept {
    status = 0;
    started = false;
    locked = false;
    lastFrames = 0;
    inputFrames = 0;
    head = 0;
    count = 0;
    sumT = sumY = sumTT = sumTY = sumTTT = sumTTTT = sumTTY = 0;
    ratio = 1.0;
    firstWritten = -1;
    lastWritten = -1;
    for (std::uint32_t s = 0; s < vlshared::kRingFrames; ++s) exchange64(ring + s * vlshared::kFrameBytes, -1);
    status = kVLStatusDiscontinuity;
    return false;
}

bool TimelineWriter::push(const float* samples, std::uint32_t frames, double position) noexcept {
    // The negated comparison also rejects NaN. The upper limit is 2^52, below which a double holds
    // every whole frame number exactly.
    if (samples == nullptr || channels < 1 || channels > 8 || frames < 1 || frames > 2048 ||
        !(position >= 0.0) || std::isinf(position) ||
        position > 4503599627370496.0 - static_cast<double>(frames) - static_cast<double>(kDelay)) {
        status = kVLStatusDiscontinuity;
        return false;
    }
    if (status != 0) return false;
    const std::size_t n = static_cast<std::size_t>(frames) * channels;
    // The whole block is checked before any of it reaches the history or the clock fit.
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(samples[i])) {
            status = kVLStatusIntegrity;
            return false;
        }
    }
    observe(position);

    double start = position;
    double w = 1.0;
    if (!started) {
        started = true;
        nextOutputFrame = static_cast<std::uint64_t>(std::ceil(position));
    } else {
        const double d = position - lastPosition;
        const double lf = static_cast<double>(lastFrames);
        // The position must advance by about the previous block's length: after 512 frames,
        // between 501.66 and 522.34. It must also land within 16 frames of the prediction.
        if (d <= 0 || d < 0.98 * lf - 0.1 || d > 1.02 * lf + 0.1 || std::fabs(position - expectedPosition) > 16.0)
            return reset();
        bool haveFit = false;
        double fitted = position;
        double rate = 1.0;
        if (inputFrames >= 8192 && count >= 4) {
            if (!clockFit(fitted, rate) || rate < 0.998 || rate > 1.002) return reset();
            haveFit = true;
        }
        if (locked) {
            // A locked writer continues exactly where the last block ended and never jumps to the
            // fitted position. The error is worked off by bending the rate: 512 frames give a gain
            // of about 0.17, so an error of one frame changes w by about 0.00033.
            start = expectedPosition;
            const double dr = clampRate(haveFit ? rate : 1.0);
            ratio = dr;
            const double gain = std::fmin(lf / 48000.0 * 16.0, 0.25);
            w = clampRate(dr + gain * (fitted - expectedPosition) / static_cast<double>(frames));
        } else if (haveFit) {
            // First usable fit: the only point where output jumps to the fitted position. Output
            // frames are produced from here on.
            locked = true;
            ratio = rate;
            start = fitted;
            nextOutputFrame = fitted > 0 ? static_cast<std::uint64_t>(std::ceil(fitted)) : 0;
            w = rate;
        }
    }
    lastPosition = position;
    lastFrames = frames;

    std::uint32_t staged = 0;
    std::uint64_t first = 0;
    // Output frames are staged first and interpolated kBatch at a time. A pending
    // frame reads history at most ~130 input frames back, far inside the ring, so the
    // frames taken in meanwhile never overwrite what it needs.
    double pendingX[kBatch];
    std::uint64_t pendingOutput[kBatch];
    std::uint64_t pendingInput[kBatch];
    std::uint32_t pending = 0;
    // On a failure the writer's counters stand where the failing frame left them.
    auto flush = [&]() -> bool {
        // staged already counts the pending frames, so their slots begin at staged - pending.
        const std::uint32_t done = interpolateBatch(pendingX, pending, staging + (staged - pending));
        if (done < pending) {
            nextOutputFrame = pendingOutput[done];
            inputFrames = pendingInput[done];
            status = kVLStatusIntegrity;
            return false;
        }
        pending = 0;
        return true;
    };
    for (std::uint32_t l = 0; l < frames; ++l) {
        float* h = history[inputFrames % kHistory];
        std::memcpy(h, samples + static_cast<std::size_t>(l) * channels, channels * sizeof(float));
        const double p = static_cast<double>(l) * w + start;
        if (!locked) {
            // Nothing is produced before the lock; the next output frame is just kept ahead of the
            // input.
            nextOutputFrame = static_cast<std::uint64_t>(std::ceil(p)) + 1;
        } else {
            // Usually one output frame per input frame, but a rate off 1.0 now and then gives none
            // or two.
            while (static_cast<double>(nextOutputFrame) <= p) {
                if (inputFrames >= 132) {
                    if (staged == kStaging) {
                        if (pending > 0 && !flush()) return false;
                        status = kVLStatusDiscontinuity;
                        return false;
                    }
                    // Converts the output frame's timeline position back to an input index, kDelay
                    // behind so that the later taps have already arrived. With w = 1, inputFrames
                    // = 10000, p = 500000.25 and output frame 500000, x is 9999.75 - kDelay.
                    pendingX[pending] = static_cast<double>(inputFrames) +
                                        (static_cast<double>(nextOutputFrame) - p - static_cast<double>(kDelay)) / w;
                    pendingOutput[pending] = nextOutputFrame;
                    pendingInput[pending] = inputFrames;
                    ++pending;
                    if (staged == 0) first = nextOutputFrame;
                    ++staged;
                    if (pending == kBatch && !flush()) return false;
                }
                ++nextOutputFrame;
            }
        }
        ++inputFrames;
    }
    if (pending > 0 && !flush()) return false;
    expectedPosition = locked ? w * static_cast<double>(frames) + start : position + static_cast<double>(frames);

    // Publishing starts only after the whole block has been interpolated, so a failed block leaves
    // the ring untouched. Staged frames are consecutive, so entry j is frame first + j.
    for (std::uint32_t j = 0; j < staged; ++j) {
        const std::uint64_t frame = first + j;
        std::uint8_t* rec = ring + (frame & (vlshared::kRingFrames - 1)) * vlshared::kFrameBytes;
        // The record is stamped -1 while its samples change and gets its frame number last, so a
        // reader can tell a half-written record from a finished one.
        exchange64(rec, -1);
        for (std::uint32_t c = 0; c < channels; ++c) {
            std::uint32_t bits;
            std::memcpy(&bits, &staging[j][c], 4);
            exchange32(rec + 8 + 4 * c, bits);
        }
        exchange64(rec, static_cast<std::int64_t>(frame));
    }
    if (staged > 0) {
        if (firstWritten == -1) firstWritten = static_cast<std::int64_t>(first);
        lastWritten = static_cast<std::int64_t>(first + staged - 1);
    }
    return true;
}

}  // namespace vl
