// Processing entry points (the chain itself is in dsp_process_blocks.cpp), live
// parameter changes with 480-sample ramps, the integrity count, reset and the
// mono mixer.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "native/dsp.h"
#include "native/dsp_internal.h"
#include "native/dsp_kernels.h"

namespace {

using vl::dsp::Block;
using vl::dsp::SlotValues;
using vl::dsp::channelPipeline;
using vl::dsp::dbToLinear;
using vl::dsp::finiteFloat;
using vl::dsp::updateFilterCoefficients;

// Runs audio through a pipeline and changes its parameters without clicks. Queued values are only
// stored, as pending values per slot and channel; the next process call compares them with the
// applied ones, sets targets and steps, and the per-sample kernels then carry the ramps out. Each
// entry point given the first pipeline reaches the other channels through it, so all channels
// change at the same frame. Reset ends ramps and clears signal history, while the mixer stands
// apart and uses no pipeline.
constexpr int kRamp = static_cast<int>(kVLDSPRampSamples);

// Starts from the gain in use now, so a change during a running ramp bends it without a jump.
// Going from 1.0 to 0.5 steps by about -0.00104 per sample, and advanceGainRamp lands exactly on
// the target at the end.
inline void startGainRamp(Block& b, double target) {
    b.gainCurrent = b.gain;
    b.gainTarget = target;
    b.gainStep = (target - b.gainCurrent) / kRamp;
    b.gainRamp = kRamp;
}

// Compares bits, not values: any difference counts, however small, and 0.0 and -0.0 count as
// different.
inline bool changed(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) != 0; }

double smootherCoefficient(double ms) { return std::exp(-1.0 / (ms * 48.0)); }

// Only live slots are visited, and those have a valid slotBlock index. Runs before the audio of a
// process call, so changes begin at its first frame.
void applyPending(VLDSPPipeline& p) {
    for (std::uint32_t slot = 0; slot < p.slotCount; ++slot) {
        if (!p.slotLive[slot]) continue;
        SlotValues& v = p.slotValues[slot];
        Block& b = p.blocks[p.slotBlock[slot]];
        const bool primary = changed(v.primaryPending, v.primaryApplied);
        switch (b.kind) {
        case kVLDSPKindGain:
            if (primary) startGainRamp(b, dbToLinear(v.primaryPending));
            break;
        case kVLDSPKindPeakCeiling:
            if (primary) {
                const double c = dbToLinear(v.primaryPending);
                // Lowering the ceiling acts at once, since a ramp would let peaks above the new
                // limit through for 480 samples. Raising it carries no such risk and is ramped.
                if (static_cast<double>(b.gain) >= c) {
                    b.gain = static_cast<float>(c);
                    // Cancels a ramp still running upwards, which would otherwise lift the ceiling
                    // again.
                    b.gainCurrent = b.gainTarget = c;
                    b.gainStep = 0.0;
                    b.gainRamp = 0;
                } else {
                    startGainRamp(b, c);
                }
            }
            break;
        case kVLDSPKindHighPass:
        case kVLDSPKindLowPass:
            if (primary) {
                // The ramp is linear in g, not in Hz; advanceFrequencyRamp derives k1 to k3 from g
                // on each ramp sample, so they are left alone here.
                b.gTarget = std::tan(M_PI * v.primaryPending / 48000.0);
                b.gStep = (b.gTarget - b.g) / kRamp;
                b.gRamp = kRamp;
            }
            break;
        case kVLDSPKindDenoise:
            if (primary) vl::dsp::denoiseSetThreshold(*b.denoise, v.primaryPending);
            if (changed(v.reductionPending, v.reductionApplied)) {
                vl::dsp::denoiseSetReduction(*b.denoise, v.reductionPending);
            }
            v.reductionApplied = v.reductionPending;
            break;
        case kVLDSPKindCompressor: {
            const double* n = v.dynamicsPending;
            const double* o = v.dynamicsApplied;
            // Time constants switch without a ramp: they change how fast the envelope moves from
            // now on, not its present value.
            if (changed(n[2], o[2])) b.attackCoeff = smootherCoefficient(n[2]);
            if (changed(n[3], o[3])) b.releaseCoeff = smootherCoefficient(n[3]);
            const bool threshold = changed(n[0], o[0]);
            const bool ratio = changed(n[1], o[1]);
            const bool makeup = changed(n[4], o[4]);
            if (threshold || ratio || makeup) {
                if (threshold) b.thresholdTarget = n[0];
                if (ratio) b.slopeTarget = 1.0 - 1.0 / n[1];
                if (makeup) b.makeupTarget = dbToLinear(n[4]);
                // All three steps are recomputed even if one value changed, because they share
                // dynRamp. If the threshold changes 200 samples into a makeup ramp, the rest of
                // the makeup change is spread over the new 480 samples; its old step would
                // overshoot. thresholdLinear is left stale, as compress ignores it until the ramp
                // ends.
                b.thresholdStep = (b.thresholdTarget - b.thresholdDB) / kRamp;
                b.slopeStep = (b.slopeTarget - b.slope) / kRamp;
                b.makeupStep = (b.makeupTarget - b.makeup) / kRamp;
                b.dynRamp = kRamp;
            }
            break;
        }
        case kVLDSPKindNoiseGate: {
            const double* n = v.dynamicsPending;
            const double* o = v.dynamicsApplied;
            // The closing level depends on both threshold and hysteresis, so a change of either
            // recomputes the pair.
            if (changed(n[0], o[0]) || changed(n[1], o[1])) {
                b.openLevel = dbToLinear(n[0]);
                b.closeLevel = dbToLinear(n[0] - n[1]);
            }
            if (changed(n[2], o[2])) b.attackCoeff = smootherCoefficient(n[2]);
            if (changed(n[4], o[4])) b.releaseCoeff = smootherCoefficient(n[4]);
            if (changed(n[3], o[3])) {
                b.holdSamples = static_cast<std::int32_t>(std::llround(n[3] * 48.0));
                // Lets a shorter hold act on one already running: going from 200 ms to 50 ms cuts
                // a counter of 9600 to 2400.
                if (b.holdCounter > b.holdSamples) b.holdCounter = b.holdSamples;
            }
            // Ramps the closed gain only; an open gate keeps its target of 1.
            if (changed(n[5], o[5])) startGainRamp(b, dbToLinear(-n[5]));
            break;
        }
        default:
            break;
        }
        // Marks the values as taken, so the next process call doesn't start the same ramp again.
        v.primaryApplied = v.primaryPending;
        std::memcpy(v.dynamicsApplied, v.dynamicsPending, sizeof v.dynamicsApplied);
    }
}

void process(VLDSPPipeline* pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
             std::uint32_t stride) {
    if (output == nullptr) return;
    // Without a pipeline the channel count is unknown, so just `frames` samples are cleared.
    if (pipeline == nullptr) {
        std::memset(output, 0, sizeof(float) * frames);
        return;
    }
    const vl::platform::ExclusiveRole::Scope processor(pipeline->processor, "VLDSPProcess");
    // Missing input gives silence and leaves the chain's state and the queued values untouched for
    // the next call.
    if (input == nullptr) {
        // Every sample of every frame, not only the first `frames` samples.
        std::memset(output, 0, sizeof(float) * static_cast<std::size_t>(frames) * pipeline->channels);
        return;
    }
    vl::dsp::applyPendingAll(*pipeline);
    vl::dsp::processBlocks(*pipeline, input, output, frames, taps, stride);
}

// Jumps every ramp to its target and clears the signal history. Pending values are not applied
// here; they still ramp in on the next process call.
void resetOne(VLDSPPipeline& p) {
    for (std::uint32_t i = 0; i < p.blockCount; ++i) {
        Block& b = p.blocks[i];
        b.gainRamp = 0;
        b.gainCurrent = b.gainTarget;
        b.gain = static_cast<float>(b.gainTarget);
        b.gStep = 0.0;
        b.gRamp = 0;
        // Kinds without this filter have both at 0 and skip the recomputation.
        if (b.g != b.gTarget) {
            b.g = b.gTarget;
            updateFilterCoefficients(b);
        }
        if (b.dynRamp != 0) {
            b.dynRamp = 0;
            b.thresholdDB = b.thresholdTarget;
            b.slope = b.slopeTarget;
            b.makeup = b.makeupTarget;
            // No ramp runs any more, so compress will rely on this value again and it must match
            // the threshold.
            b.thresholdLinear = dbToLinear(b.thresholdDB);
        }
        b.delayIndex = 0;
        if (b.delayLine != nullptr) std::memset(b.delayLine, 0, sizeof(float) * b.delayLength);
        b.envelope = 0.0;
        b.holdCounter = 0;
        b.open = 0;
        b.s1 = b.s2 = b.ic1 = b.ic2 = 0.0;
        // Back to closed, as after creation; `gain` has already been moved to its target above.
        if (b.kind == kVLDSPKindNoiseGate) b.gateGain = b.gain;
        if (b.denoise != nullptr) vl::dsp::denoiseReset(*b.denoise);
    }
    p.integrityFailures = 0;
}

const VLDSPParameterRow* liveRow(std::uint32_t kind, std::uint32_t parameterID, std::uint32_t* rowIndex) {
    switch (kind) {
    case kVLDSPKindGain:
    case kVLDSPKindHighPass:
    case kVLDSPKindLowPass:
    case kVLDSPKindDenoise:
    case kVLDSPKindPeakCeiling:
    case kVLDSPKindCompressor:
    case kVLDSPKindNoiseGate:
        break;
    default:
        return nullptr;
    }
    // Ends at the null that VLDSPParameterAt returns past the kind's last row.
    for (std::uint32_t row = 0;; ++row) {
        const VLDSPParameterRow* p = VLDSPParameterAt(kind, row);
        if (p == nullptr) return nullptr;
        if (p->parameterID == parameterID) {
            if (rowIndex != nullptr) *rowIndex = row;
            return p;
        }
    }
}

// `row` matters only for the compressor and the gate, where it must be below 6; other kinds store
// by parameter.
bool queueOn(VLDSPPipeline* p, std::uint32_t slot, std::uint32_t kind, std::uint32_t parameterID, std::uint32_t row,
             double value) {
    if (p == nullptr || slot >= p->slotCount || static_cast<std::uint32_t>(p->slotKind[slot]) != kind ||
        !p->slotLive[slot]) {
        return false;
    }
    SlotValues& v = p->slotValues[slot];
    if (kind == kVLDSPKindCompressor || kind == kVLDSPKindNoiseGate) {
        v.dynamicsPending[row] = value;
    } else if (kind == kVLDSPKindDenoise && parameterID == kVLDSPParamReductionDB) {
        v.reductionPending = value;
    } else {
        v.primaryPending = value;
    }
    return true;
}

}  // namespace

namespace vl::dsp {

void applyPendingAll(VLDSPPipeline& pipeline) noexcept {
    for (std::uint32_t c = 0; c < pipeline.channels; ++c) applyPending(channelPipeline(pipeline, c));
}

}  // namespace vl::dsp

void VLDSPProcess(VLDSPPipeline* pipeline, const float* input, float* output, std::uint32_t frames) noexcept {
    process(pipeline, input, output, frames, nullptr, 0);
}

void VLDSPProcessProbed(VLDSPPipeline* pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
                        std::uint32_t stride) noexcept {
    // An unusable probe request isn't an error: audio is processed as usual and nothing is written
    // to `taps`.
    const bool probe = frames >= 1 && frames <= kVLDSPMaxProbeStride && pipeline != nullptr && input != nullptr &&
                       output != nullptr && taps != nullptr && stride >= frames && stride <= kVLDSPMaxProbeStride;
    process(pipeline, input, output, frames, probe ? taps : nullptr, probe ? stride : 0);
}

std::int32_t VLDSPLiveParameterAllowed(std::uint32_t kind, std::uint32_t parameterID, double value) noexcept {
    if (!std::isfinite(value) || parameterID == 0) return 0;
    const VLDSPParameterRow* row = liveRow(kind, parameterID, nullptr);
    if (row == nullptr) return 0;
    return value >= row->minimum && value <= row->maximum ? 1 : 0;
}

// Stores the value for the next process call; if several arrive before it, the last one wins.
// Returns -1 for a disabled slot, a kind that differs from the slot's, or a value that isn't
// allowed.
std::int32_t VLDSPQueueParameter(VLDSPPipeline* pipeline, std::uint32_t slot, std::uint32_t kind,
                                 std::uint32_t parameterID, double value) noexcept {
    if (pipeline == nullptr || !VLDSPLiveParameterAllowed(kind, parameterID, value)) return -1;
    const vl::platform::ExclusiveRole::Scope processor(pipeline->processor, __func__);
    std::uint32_t row = 0;
    // The row is known to exist, because VLDSPLiveParameterAllowed has just found it.
    liveRow(kind, parameterID, &row);
    // Checked on the first pipeline before any channel is written, so a refused slot changes
    // nothing.
    if (slot >= pipeline->slotCount || static_cast<std::uint32_t>(pipeline->slotKind[slot]) != kind ||
        !pipeline->slotLive[slot]) {
        return -1;
    }
    if (pipeline->channelPipelines != nullptr) {
        for (std::uint32_t c = 1; c < pipeline->channels; ++c) {
            if (!queueOn(pipeline->channelPipelines[c - 1], slot, kind, parameterID, row, value)) return -1;
        }
    }
    return queueOn(pipeline, slot, kind, parameterID, row, value) ? 0 : -1;
}

std::uint64_t VLDSPIntegrityFailures(const VLDSPPipeline* pipeline) noexcept {
    if (pipeline == nullptr) return 0;
    std::uint64_t total = pipeline->integrityFailures;
    if (pipeline->channelPipelines != nullptr) {
        for (std::uint32_t c = 1; c < pipeline->channels; ++c) {
            const std::uint64_t n = pipeline->channelPipelines[c - 1]->integrityFailures;
            // Stops at the maximum instead of wrapping to a small count; the comparison is
            // arranged so that it can't overflow itself.
            total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
        }
    }
    return total;
}

void VLDSPReset(VLDSPPipeline* pipeline) noexcept {
    if (pipeline == nullptr) return;
    const vl::platform::ExclusiveRole::Scope processor(pipeline->processor, __func__);
    for (std::uint32_t c = 0; c < pipeline->channels; ++c) resetOne(channelPipeline(*pipeline, c));
}

// Checks every source before writing the first sample, so a -1 leaves the output untouched. With
// no sources but valid pointers it writes silence.
std::int32_t VLDSPMixMono48K(const VLDSPMixSource* sources, std::uint32_t count, float* output,
                             std::uint32_t frames) noexcept {
    if (count > kVLDSPMaxMixSources || frames > kVLDSPMaxMixFrames) return -1;
    if ((count != 0 || frames != 0) && (sources == nullptr || output == nullptr)) return -1;
    const std::uintptr_t out = reinterpret_cast<std::uintptr_t>(output);
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(frames) * sizeof(float);
    // Rules out address wrap-around, which the overlap test below depends on.
    if (out % alignof(float) != 0 || out > UINTPTR_MAX - bytes) return -1;
    for (std::uint32_t s = 0; s < count; ++s) {
        const VLDSPMixSource& src = sources[s];
        const std::uintptr_t in = reinterpret_cast<std::uintptr_t>(src.samples);
        if (src.frames != frames || src.samples == nullptr || in % alignof(float) != 0) return -1;
        if (!std::isfinite(src.gain) || std::fabs(src.gain) > 16.0f) return -1;
        if (in > UINTPTR_MAX - bytes) return -1;
        // Half-open ranges, so buffers may touch: with 100 frames and output at 1000, a source at
        // 1400 is accepted and one at 1396 refused.
        if (bytes != 0 && in < out + bytes && out < in + bytes) return -1;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        double sum = 0.0;
        for (std::uint32_t s = 0; s < count; ++s) {
            const float v = sources[s].samples[i];
            // A non-finite sample counts as silence for that source alone; the others are still
            // mixed.
            if (finiteFloat(v)) sum += static_cast<double>(sources[s].gain) * v;
        }
        // The sum is kept in double, so two samples of 3e38 reach 6e38 and are limited here rather
        // than becoming infinite in the cast. Values beyond 1.0 are not limited.
        if (sum > FLT_MAX) sum = FLT_MAX;
        if (sum < -FLT_MAX) sum = -FLT_MAX;
        output[i] = static_cast<float>(sum);
    }
    return 0;
}
