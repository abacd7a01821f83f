/*
 * Measures RMS and peak of an input and an output signal, as a whole and per channel, and
 * publishes them for readers on other threads. One writer at a time measures a block into local
 * values, updates the peak holds, and then stores the results as atomic words inside a
 * sequence-counter write. Readers copy those words and keep the copy only if the counter did not
 * move, retrying a few times without making the writer wait. Reset counts as a writer too and must
 * not overlap processing.
 */
#include "native/signal_meter.h"

#include <atomic>
#include <cmath>
#include <new>

#include "native/seqlock.h"
#include "platform/thread_role.h"

namespace {

constexpr std::uint32_t kMeterMaxChannels = 8;
constexpr std::uint32_t kMaxFrames = 2'048;

struct Hold {
    float value = 0;
    std::uint64_t time = 0;
};

// Per-channel published words.
enum ChannelField { kInRMS, kInPeak, kOutRMS, kOutPeak, kHeldIn, kHeldOut, kInInvalid, kOutInvalid, kFields };

struct Stats {
    float peak = 0;
    double sum = 0;
    bool invalid = false;
};

// Walks one channel of interleaved data. Non-finite samples set the flag and are left out of peak
// and sum, but callers still divide by the full frame count, so they weigh as zeros: 0.5, NaN, -1,
// 0 give peak 1, sum 1.25 and an RMS of sqrt(1.25 / 4), about 0.56.
Stats measure(const float* data, std::uint32_t frames, std::uint32_t channels, std::uint32_t channel) {
    Stats s;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float x = data[static_cast<std::size_t>(i) * channels + channel];
        if (!std::isfinite(x)) {
            s.invalid = true;
            continue;
        }
        const float a = std::fabs(x);
        if (a > s.peak) s.peak = a;
        s.sum += static_cast<double>(x) * x;
    }
    return s;
}

float rms(double sum, double count) { return static_cast<float>(std::sqrt(sum / count)); }

}  // namespace

struct VLSignalMeter {
    vl::SeqLock lock;
    std::atomic<std::uint64_t> hostTime{0};
    std::atomic<float> inputRMS{0}, inputPeak{0}, outputRMS{0}, outputPeak{0};
    std::atomic<std::uint32_t> inputInvalid{0}, outputInvalid{0};
    std::atomic<float> heldInputPeak{0}, heldOutputPeak{0};
    std::atomic<std::uint32_t> channelCount{0};
    std::atomic<float> channel[kMeterMaxChannels][kFields] = {};

    // Hold length in the units of hostTime. At the initial 0 every new peak replaces the held one
    // at once.
    std::atomic<std::uint64_t> holdTicks{0};

    vl::platform::ExclusiveRole writer;  // process and reset

    // Writer-only hold state.
    Hold wholeIn, wholeOut;
    Hold channelIn[kMeterMaxChannels], channelOut[kMeterMaxChannels];

    // Keeps a larger earlier peak until it is holdTicks old, then takes the current block's peak
    // rather than the highest since. With 1,000 ticks, 0.8 taken at time 5,000 still wins over 0.3
    // at 5,400, but at 6,000 a peak of 0.3 replaces it. An equal peak renews the time. A clock
    // that steps back restarts the hold, and testing that first keeps the unsigned subtraction
    // from wrapping.
    float hold(Hold& h, float peak, std::uint64_t now) const {
        const std::uint64_t ticks = holdTicks.load(std::memory_order_relaxed);
        if (!(h.value > peak) || now < h.time || now - h.time >= ticks) {
            h.value = peak;
            h.time = now;
        }
        return h.value;
    }
};

VLSignalMeter* vl_signal_meter_create() noexcept { return new (std::nothrow) VLSignalMeter; }

void vl_signal_meter_destroy(VLSignalMeter* meter) noexcept {
    // Only writers are checked. Readers take no role, so the caller must make sure none is still
    // reading.
    if (meter != nullptr) meter->writer.requireIdle(__func__);
    delete meter;
}

void vl_signal_meter_hold_ticks(VLSignalMeter* meter, std::uint64_t ticks) noexcept {
    if (meter != nullptr) meter->holdTicks.store(ticks, std::memory_order_relaxed);
}

void vl_signal_meter_reset(VLSignalMeter* m) noexcept {
    if (m == nullptr) return;
    const vl::platform::ExclusiveRole::Scope writer(m->writer, __func__);
    m->wholeIn = m->wholeOut = Hold{};
    for (std::uint32_t c = 0; c < kMeterMaxChannels; ++c) m->channelIn[c] = m->channelOut[c] = Hold{};
    m->lock.beginWrite();
    // A count of 0 makes vl_signal_meter_read_channel refuse every channel, so the per-channel
    // words can keep their old values.
    vl::put(m->channelCount, 0u);
    vl::put(m->hostTime, std::uint64_t{0});
    vl::put(m->inputRMS, 0.0f);
    vl::put(m->inputPeak, 0.0f);
    vl::put(m->outputRMS, 0.0f);
    vl::put(m->outputPeak, 0.0f);
    vl::put(m->heldInputPeak, 0.0f);
    vl::put(m->heldOutputPeak, 0.0f);
    vl::put(m->inputInvalid, 0u);
    vl::put(m->outputInvalid, 0u);
    m->lock.endWrite();
}

void vl_signal_meter_process_channels(VLSignalMeter* m, const float* input, std::uint32_t inputFrames,
                                      const float* output, std::uint32_t outputFrames, std::uint32_t channels,
                                      std::uint64_t hostTime) noexcept {
    // A refused block changes nothing, so the last levels stay published. Since hostTime 0 is
    // refused, a reading with hostTime 0 means nothing has been processed since creation or reset.
    if (m == nullptr || input == nullptr || output == nullptr || hostTime == 0 || inputFrames < 1 ||
        inputFrames > kMaxFrames || outputFrames < 1 || outputFrames > kMaxFrames || channels < 1 ||
        channels > kMeterMaxChannels) {
        return;
    }
    const vl::platform::ExclusiveRole::Scope writer(m->writer, __func__);
    // Measure first, so that the counter stays odd only while words are stored.
    float values[kMeterMaxChannels][kFields];
    float inPeak = 0, outPeak = 0;
    double inSum = 0, outSum = 0;
    bool inInvalid = false, outInvalid = false;
    for (std::uint32_t c = 0; c < channels; ++c) {
        const Stats in = measure(input, inputFrames, channels, c);
        const Stats out = measure(output, outputFrames, channels, c);
        float* v = values[c];
        v[kInRMS] = rms(in.sum, inputFrames);
        v[kInPeak] = in.peak;
        v[kOutRMS] = rms(out.sum, outputFrames);
        v[kOutPeak] = out.peak;
        v[kHeldIn] = m->hold(m->channelIn[c], in.peak, hostTime);
        v[kHeldOut] = m->hold(m->channelOut[c], out.peak, hostTime);
        v[kInInvalid] = in.invalid ? 1.0f : 0.0f;
        v[kOutInvalid] = out.invalid ? 1.0f : 0.0f;
        if (in.peak > inPeak) inPeak = in.peak;
        if (out.peak > outPeak) outPeak = out.peak;
        inSum += in.sum;
        outSum += out.sum;
        inInvalid = inInvalid || in.invalid;
        outInvalid = outInvalid || out.invalid;
    }
    // The whole-signal holds have their own value and time, so they are not simply the maximum of
    // the channel holds.
    const float heldIn = m->hold(m->wholeIn, inPeak, hostTime);
    const float heldOut = m->hold(m->wholeOut, outPeak, hostTime);

    m->lock.beginWrite();
    vl::put(m->hostTime, hostTime);
    vl::put(m->channelCount, channels);
    // Only the channels of this block are stored; words of higher channels from an earlier, wider
    // block stay but are hidden by channelCount.
    for (std::uint32_t c = 0; c < channels; ++c)
        for (int f = 0; f < kFields; ++f) vl::put(m->channel[c][f], values[c][f]);
    // Pools the squares of all channels instead of averaging their RMS values: sums of 4 and 0
    // over 4 frames each give sqrt(4 / 8), about 0.71, not 0.5.
    vl::put(m->inputRMS, rms(inSum, static_cast<double>(channels) * inputFrames));
    vl::put(m->inputPeak, inPeak);
    vl::put(m->outputRMS, rms(outSum, static_cast<double>(channels) * outputFrames));
    vl::put(m->outputPeak, outPeak);
    vl::put(m->inputInvalid, inInvalid ? 1u : 0u);
    vl::put(m->outputInvalid, outInvalid ? 1u : 0u);
    vl::put(m->heldInputPeak, heldIn);
    vl::put(m->heldOutputPeak, heldOut);
    m->lock.endWrite();
}

void vl_signal_meter_process(VLSignalMeter* meter, const float* input, std::uint32_t inputFrames,
                             const float* output, std::uint32_t outputFrames, std::uint64_t hostTime) noexcept {
    vl_signal_meter_process_channels(meter, input, inputFrames, output, outputFrames, 1, hostTime);
}

int vl_signal_meter_read(const VLSignalMeter* m, VLSignalLevels* levels) noexcept {
    if (m == nullptr || levels == nullptr) return 0;
    for (int attempt = 0; attempt < vl::SeqLock::kReadAttempts; ++attempt) {
        std::uint64_t token = 0;
        // An odd counter uses up an attempt without waiting, so a read can return 0 even though
        // levels exist; the caller's levels are then left untouched.
        if (!m->lock.beginRead(token)) continue;
        VLSignalLevels copy{};
        copy.hostTime = vl::get(m->hostTime);
        copy.inputRMS = vl::get(m->inputRMS);
        copy.inputPeak = vl::get(m->inputPeak);
        copy.outputRMS = vl::get(m->outputRMS);
        copy.outputPeak = vl::get(m->outputPeak);
        copy.heldInputPeak = vl::get(m->heldInputPeak);
        copy.heldOutputPeak = vl::get(m->heldOutputPeak);
        copy.inputInvalid = vl::get(m->inputInvalid);
        copy.outputInvalid = vl::get(m->outputInvalid);
        copy.channelCount = vl::get(m->channelCount);
        if (m->lock.endRead(token)) {
            *levels = copy;
            return 1;
        }
    }
    return 0;
}

int vl_signal_meter_read_channel(const VLSignalMeter* m, std::uint32_t channel, VLSignalLevels* levels) noexcept {
    if (m == nullptr || levels == nullptr || channel >= kMeterMaxChannels) return 0;
    for (int attempt = 0; attempt < vl::SeqLock::kReadAttempts; ++attempt) {
        std::uint64_t token = 0;
        if (!m->lock.beginRead(token)) continue;
        VLSignalLevels copy{};
        copy.channelCount = vl::get(m->channelCount);
        // After creation or a reset the count is 0 and every channel ends here; after a
        // two-channel block, channels 2 to 7 do.
        if (channel >= copy.channelCount) return 0;
        const auto& field = m->channel[channel];
        copy.hostTime = vl::get(m->hostTime);
        copy.inputRMS = vl::get(field[kInRMS]);
        copy.inputPeak = vl::get(field[kInPeak]);
        copy.outputRMS = vl::get(field[kOutRMS]);
        copy.outputPeak = vl::get(field[kOutPeak]);
        copy.heldInputPeak = vl::get(field[kHeldIn]);
        copy.heldOutputPeak = vl::get(field[kHeldOut]);
        copy.inputInvalid = vl::get(field[kInInvalid]) != 0.0f ? 1u : 0u;
        copy.outputInvalid = vl::get(field[kOutInvalid]) != 0.0f ? 1u : 0u;
        if (m->lock.endRead(token)) {
            *levels = copy;
            return 1;
        }
    }
    return 0;
}
