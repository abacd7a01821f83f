// Block processing (each slot over a run of one channel's samples at a time),
// live parameter changes with 480-sample ramps, probe taps, the integrity count,
// reset and the mono mixer.
#include <algorithm>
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
using vl::dsp::countFailure;
using vl::dsp::dbToLinear;
using vl::dsp::finiteFloat;
using vl::dsp::updateFilterCoefficients;

constexpr int kRamp = static_cast<int>(kVLDSPRampSamples);

inline void startGainRamp(Block& b, double target) {
    b.gainCurrent = b.gain;
    b.gainTarget = target;
    b.gainStep = (target - b.gainCurrent) / kRamp;
    b.gainRamp = kRamp;
}

inline bool changed(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) != 0; }

double timeCoefficient(double ms) { return std::exp(-1.0 / (ms * 48.0)); }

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
                if (static_cast<double>(b.gain) >= c) {
                    b.gain = static_cast<float>(c);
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
            if (changed(n[2], o[2])) b.attackCoeff = timeCoefficient(n[2]);
            if (changed(n[3], o[3])) b.releaseCoeff = timeCoefficient(n[3]);
            const bool threshold = changed(n[0], o[0]);
            const bool ratio = changed(n[1], o[1]);
            const bool makeup = changed(n[4], o[4]);
            if (threshold || ratio || makeup) {
                if (threshold) b.thresholdTarget = n[0];
                if (ratio) b.slopeTarget = 1.0 - 1.0 / n[1];
                if (makeup) b.makeupTarget = dbToLinear(n[4]);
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
            if (changed(n[0], o[0]) || changed(n[1], o[1])) {
                b.openLevel = dbToLinear(n[0]);
                b.closeLevel = dbToLinear(n[0] - n[1]);
            }
            if (changed(n[2], o[2])) b.attackCoeff = timeCoefficient(n[2]);
            if (changed(n[4], o[4])) b.releaseCoeff = timeCoefficient(n[4]);
            if (changed(n[3], o[3])) {
                b.holdSamples = static_cast<std::int32_t>(std::llround(n[3] * 48.0));
                if (b.holdCounter > b.holdSamples) b.holdCounter = b.holdSamples;
            }
            if (changed(n[5], o[5])) startGainRamp(b, dbToLinear(-n[5]));
            break;
        }
        default:
            break;
        }
        v.primaryApplied = v.primaryPending;
        std::memcpy(v.dynamicsApplied, v.dynamicsPending, sizeof v.dynamicsApplied);
    }
}

// The chain a block at a time: for each channel, a run of up to kRun samples
// goes through every slot in turn, each slot's kind in its own loop. Every block
// keeps its state and arithmetic per sample exactly as the reference chain does,
// so the output is the same; what changes is that the kind is chosen once per
// run instead of once per sample, and the stateless kinds vectorise.
constexpr std::uint32_t kRun = 128;

// One channel's samples of one run on their way down the chain, with the
// samples at which the chain has seen invalid input (a non-finite value, a
// latched block or a non-finite block output). A short run is padded with
// zeros to kRun, so that the stateless kinds and the finiteness scan run loops
// of fixed length (which the compiler vectorises); the padding stays finite and
// is never stored.
struct Run {
    float x[kRun];
    std::uint8_t invalid[kRun];
    bool anyInvalid;
    std::uint32_t n;
};

inline void markInvalid(VLDSPPipeline& p, Run& r, std::uint32_t i) {
    countFailure(p);
    r.invalid[i] = 1;
    r.anyInvalid = true;
}

// A block whose state became non-finite counts once for every sample from then on.
inline void countLatched(VLDSPPipeline& p, Run& r, std::int32_t nonFinite, std::uint32_t i) {
    if (nonFinite != 0) markInvalid(p, r, i);
}

// The guard of a recursive state value (as guardState) on a local copy of the
// block's non-finite flag, so that the state stays in registers.
inline double guard(std::int32_t& nonFinite, double v) {
    if (std::fabs(v) < 1e-25) return 0.0;
    if (!vl::dsp::finiteDouble(v)) nonFinite = 1;
    return v;
}

// Gain and peak ceiling: per sample while the gain ramp runs, then the rest of
// the run with the gain fixed.
template <typename Apply>
inline void runGainKind(Block& b, Run& r, Apply apply) {
    std::uint32_t i = 0;
    for (; i < r.n && b.gainRamp != 0; ++i) {
        vl::dsp::advanceGainRamp(b);
        r.x[i] = apply(r.x[i], b.gain);
    }
    const float g = b.gain;
    if (i == 0) {
        // The whole run (padding included) in a loop of fixed length, which vectorises.
        for (std::uint32_t j = 0; j < kRun; ++j) r.x[j] = apply(r.x[j], g);
    } else {
        for (; i < r.n; ++i) r.x[i] = apply(r.x[i], g);
    }
}

// The state-variable filter with its state and coefficients held in locals
// once no frequency ramp runs.
inline void runStateVariable(VLDSPPipeline& p, Block& b, Run& r) {
    std::uint32_t i = 0;
    for (; i < r.n && b.gRamp != 0; ++i) {
        vl::dsp::advanceFrequencyRamp(b);
        r.x[i] = vl::dsp::stateVariable(b, r.x[i]);
        countLatched(p, r, b.nonFinite, i);
    }
    if (i == r.n) return;
    const double k1 = b.k1, k2 = b.k2, k3 = b.k3;
    double ic1 = b.ic1, ic2 = b.ic2;
    std::int32_t nonFinite = b.nonFinite;
    const bool lowPass = b.kind == kVLDSPKindLowPass;
    for (; i < r.n; ++i) {
        const double xd = r.x[i];
        const double d = xd - ic2;
        const double band = k1 * ic1 + k2 * d;
        const double low = ic2 + k2 * ic1 + k3 * d;
        ic1 = guard(nonFinite, 2.0 * band - ic1);
        ic2 = guard(nonFinite, 2.0 * low - ic2);
        r.x[i] = lowPass ? static_cast<float>(low) : static_cast<float>(xd - M_SQRT2 * band - low);
        countLatched(p, r, nonFinite, i);
    }
    b.ic1 = ic1;
    b.ic2 = ic2;
    b.nonFinite = nonFinite;
}

inline void runPeaking(VLDSPPipeline& p, Block& b, Run& r) {
    const double b0 = b.b0, b1 = b.b1, b2 = b.b2, a1 = b.a1, a2 = b.a2;
    double s1 = b.s1, s2 = b.s2;
    std::int32_t nonFinite = b.nonFinite;
    for (std::uint32_t i = 0; i < r.n; ++i) {
        const double xd = r.x[i];
        const double out = b0 * xd + s1;
        s1 = guard(nonFinite, b1 * xd - a1 * out + s2);
        s2 = guard(nonFinite, b2 * xd - a2 * out);
        r.x[i] = static_cast<float>(out);
        countLatched(p, r, nonFinite, i);
    }
    b.s1 = s1;
    b.s2 = s2;
    b.nonFinite = nonFinite;
}

// The compressor per sample while its dynamics ramp runs, then with its
// settings and envelope in locals (the arithmetic of compress()).
inline void runCompressor(VLDSPPipeline& p, Block& b, Run& r) {
    std::uint32_t i = 0;
    for (; i < r.n && b.dynRamp != 0; ++i) {
        r.x[i] = vl::dsp::compress(b, r.x[i]);
        countLatched(p, r, b.nonFinite, i);
    }
    if (i == r.n) return;
    constexpr double kLn10Over20 = 0.11512925464970228;  // ln(10) / 20
    const double attack = b.attackCoeff, release = b.releaseCoeff, thresholdLinear = b.thresholdLinear;
    const double thresholdLog = b.thresholdDB * kLn10Over20, slope = b.slope, makeup = b.makeup;
    double envelope = b.envelope;
    std::int32_t nonFinite = b.nonFinite;
    for (; i < r.n; ++i) {
        const double x = r.x[i];
        const double a = std::fabs(x);
        const double coeff = a > envelope ? attack : release;
        envelope = guard(nonFinite, coeff * envelope + (1.0 - coeff) * a);
        double reduction = 1.0;
        if (!(envelope <= thresholdLinear)) {
            const double e = envelope > 1e-30 ? envelope : 1e-30;
            const double excess = static_cast<double>(std::log(static_cast<float>(e))) - thresholdLog;
            if (excess > 0.0) reduction = std::exp(static_cast<float>(-excess * slope));
        }
        r.x[i] = static_cast<float>(reduction * x * makeup);
        countLatched(p, r, nonFinite, i);
    }
    b.envelope = envelope;
    b.nonFinite = nonFinite;
}

// The gate per sample while its closed-gain ramp runs, then with its state in
// locals (the arithmetic of gate()).
inline void runGate(VLDSPPipeline& p, Block& b, Run& r) {
    std::uint32_t i = 0;
    for (; i < r.n && b.gainRamp != 0; ++i) {
        vl::dsp::advanceGainRamp(b);
        r.x[i] = vl::dsp::gate(b, r.x[i]);
        countLatched(p, r, b.nonFinite, i);
    }
    if (i == r.n) return;
    const double openLevel = b.openLevel, closeLevel = b.closeLevel, closed = b.gain;
    const double attack = b.attackCoeff, release = b.releaseCoeff;
    const std::int32_t holdSamples = b.holdSamples;
    std::int32_t holdCounter = b.holdCounter, open = b.open, nonFinite = b.nonFinite;
    double gain = b.gateGain;
    for (; i < r.n; ++i) {
        const double x = r.x[i];
        const double a = std::fabs(x);
        double target;
        if (a >= openLevel) {
            open = 1;
            holdCounter = holdSamples;
            target = 1.0;
        } else if (!open) {
            target = closed;
        } else if (a >= closeLevel) {
            holdCounter = holdSamples;
            target = 1.0;
        } else if (holdCounter > 0) {
            --holdCounter;
            target = 1.0;
        } else {
            open = 0;
            target = closed;
        }
        const double coeff = target > gain ? attack : release;
        gain = guard(nonFinite, coeff * gain + (1.0 - coeff) * target);
        r.x[i] = static_cast<float>(gain * x);
        countLatched(p, r, nonFinite, i);
    }
    b.holdCounter = holdCounter;
    b.open = open;
    b.gateGain = gain;
    b.nonFinite = nonFinite;
}

// The denoiser a frame's hop at a time. Samples where the chain saw invalid
// input (which fail its learning) and a denoiser already invalid (which counts on
// every sample) take the per-sample step.
inline void runDenoise(VLDSPPipeline& p, Block& b, Run& r) {
    vl::dsp::DenoiseState& d = *b.denoise;
    std::uint32_t i = 0;
    while (i < r.n) {
        const std::uint32_t span = std::min<std::uint32_t>(r.n - i, vl::dsp::kHop - d.hop);
        bool plain = d.invalid;
        if (r.anyInvalid) {
            for (std::uint32_t j = i; j < i + span; ++j) plain = plain || r.invalid[j] != 0;
        }
        if (plain) {
            for (std::uint32_t j = i; j < i + span; ++j) {
                if (r.invalid[j] != 0) vl::dsp::denoiseFailLearning(d);
                r.x[j] = vl::dsp::denoiseStep(d, r.x[j]);
                if (d.invalid) markInvalid(p, r, j);
            }
        } else {
            vl::dsp::denoiseSpan(d, r.x + i, span);
            // A frame found invalid at the span's last step counts on that sample.
            if (d.invalid) markInvalid(p, r, i + span - 1);
        }
        i += span;
    }
}

inline void runDelay(Block& b, Run& r) {
    if (b.delayLength == 0) return;
    for (std::uint32_t i = 0; i < r.n; ++i) r.x[i] = vl::dsp::delayStep(b, r.x[i]);
}

void runBlock(VLDSPPipeline& p, Block& b, Run& r) {
    switch (b.kind) {
    case kVLDSPKindGain:
        runGainKind(b, r, [](float x, float g) { return x * g; });
        break;
    case kVLDSPKindHighPass:
    case kVLDSPKindLowPass:
        runStateVariable(p, b, r);
        break;
    case kVLDSPKindParametricEQ:
        runPeaking(p, b, r);
        break;
    case kVLDSPKindDenoise:
        runDenoise(p, b, r);
        break;
    case kVLDSPKindDelay:
        runDelay(b, r);
        break;
    case kVLDSPKindPeakCeiling:
        runGainKind(b, r, [](float x, float c) { return vl::dsp::ceiling(x, c); });
        break;
    case kVLDSPKindCompressor:
        runCompressor(p, b, r);
        break;
    case kVLDSPKindNoiseGate:
        runGate(p, b, r);
        break;
    case kVLDSPKindPolarityInvert:
        for (std::uint32_t i = 0; i < kRun; ++i) r.x[i] = -r.x[i];
        break;
    default:
        break;
    }
    // A non-finite output counts and becomes 0. The scan is branch-free; the
    // repair runs only when something was found.
    std::uint32_t bad = 0;
    for (std::uint32_t i = 0; i < kRun; ++i) bad |= finiteFloat(r.x[i]) ? 0u : 1u;
    if (bad != 0) {
        for (std::uint32_t i = 0; i < r.n; ++i) {
            if (!finiteFloat(r.x[i])) {
                markInvalid(p, r, i);
                r.x[i] = 0.0f;
            }
        }
    }
}

// One run of one channel: reads its samples from the interleaved input, takes
// them through every slot, writes the taps and the interleaved output.
void runChannel(VLDSPPipeline& p, const float* input, float* output, std::uint32_t channels, std::uint32_t n,
                float* taps, std::size_t planeStep, Run& r) {
    r.n = n;
    r.anyInvalid = false;
    for (std::uint32_t i = n; i < kRun; ++i) r.x[i] = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        const float v = input[static_cast<std::size_t>(i) * channels];
        const bool ok = finiteFloat(v);
        r.x[i] = ok ? v : 0.0f;
        r.invalid[i] = ok ? 0 : 1;
        if (!ok) {
            countFailure(p);
            r.anyInvalid = true;
        }
    }
    auto writeTap = [&](std::size_t plane) {
        float* t = taps + plane * planeStep;
        for (std::uint32_t i = 0; i < n; ++i) t[static_cast<std::size_t>(i) * channels] = r.x[i];
    };
    if (taps != nullptr) writeTap(0);
    for (std::uint32_t k = 0; k < p.slotCount; ++k) {
        const int index = p.slotBlock[k];
        if (index >= 0) runBlock(p, p.blocks[index], r);
        if (taps != nullptr) writeTap(k + 1);
    }
    for (std::uint32_t i = 0; i < n; ++i) output[static_cast<std::size_t>(i) * channels] = r.x[i];
}

void process(VLDSPPipeline* pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
             std::uint32_t stride) {
    if (output == nullptr) return;
    if (pipeline == nullptr) {
        std::memset(output, 0, sizeof(float) * frames);
        return;
    }
    if (input == nullptr) {
        // Every sample of every frame, not only the first `frames` samples.
        std::memset(output, 0, sizeof(float) * static_cast<std::size_t>(frames) * pipeline->channels);
        return;
    }
    vl::dsp::applyPendingAll(*pipeline);
    vl::dsp::processBlocks(*pipeline, input, output, frames, taps, stride);
}

void resetOne(VLDSPPipeline& p) {
    for (std::uint32_t i = 0; i < p.blockCount; ++i) {
        Block& b = p.blocks[i];
        b.gainRamp = 0;
        b.gainCurrent = b.gainTarget;
        b.gain = static_cast<float>(b.gainTarget);
        b.gStep = 0.0;
        b.gRamp = 0;
        if (b.g != b.gTarget) {
            b.g = b.gTarget;
            updateFilterCoefficients(b);
        }
        if (b.dynRamp != 0) {
            b.dynRamp = 0;
            b.thresholdDB = b.thresholdTarget;
            b.slope = b.slopeTarget;
            b.makeup = b.makeupTarget;
            b.thresholdLinear = dbToLinear(b.thresholdDB);
        }
        b.delayIndex = 0;
        if (b.delayLine != nullptr) std::memset(b.delayLine, 0, sizeof(float) * b.delayLength);
        b.envelope = 0.0;
        b.holdCounter = 0;
        b.open = 0;
        b.s1 = b.s2 = b.ic1 = b.ic2 = 0.0;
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
    for (std::uint32_t row = 0;; ++row) {
        const VLDSPParameterRow* p = VLDSPParameterAt(kind, row);
        if (p == nullptr) return nullptr;
        if (p->parameterID == parameterID) {
            if (rowIndex != nullptr) *rowIndex = row;
            return p;
        }
    }
}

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

void processBlocks(VLDSPPipeline& pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
                   std::uint32_t stride) noexcept {
    const std::uint32_t channels = pipeline.channels;
    const std::size_t planeStep = static_cast<std::size_t>(stride) * channels;
    // Input and output may be the same buffer: a run reads its channel's samples
    // before it writes them back, and touches no other channel's.
    Run run;
    for (std::uint32_t f = 0; f < frames; f += kRun) {
        const std::uint32_t n = frames - f < kRun ? frames - f : kRun;
        const std::size_t base = static_cast<std::size_t>(f) * channels;
        for (std::uint32_t c = 0; c < channels; ++c) {
            runChannel(channelPipeline(pipeline, c), input + base + c, output + base + c, channels, n,
                       taps != nullptr ? taps + base + c : nullptr, planeStep, run);
        }
    }
}

}  // namespace vl::dsp

void VLDSPProcess(VLDSPPipeline* pipeline, const float* input, float* output, std::uint32_t frames) noexcept {
    process(pipeline, input, output, frames, nullptr, 0);
}

void VLDSPProcessProbed(VLDSPPipeline* pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
                        std::uint32_t stride) noexcept {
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

std::int32_t VLDSPQueueParameter(VLDSPPipeline* pipeline, std::uint32_t slot, std::uint32_t kind,
                                 std::uint32_t parameterID, double value) noexcept {
    if (pipeline == nullptr || !VLDSPLiveParameterAllowed(kind, parameterID, value)) return -1;
    std::uint32_t row = 0;
    liveRow(kind, parameterID, &row);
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
            total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
        }
    }
    return total;
}

void VLDSPReset(VLDSPPipeline* pipeline) noexcept {
    if (pipeline == nullptr) return;
    for (std::uint32_t c = 0; c < pipeline->channels; ++c) resetOne(channelPipeline(*pipeline, c));
}

std::int32_t VLDSPMixMono48K(const VLDSPMixSource* sources, std::uint32_t count, float* output,
                             std::uint32_t frames) noexcept {
    if (count > kVLDSPMaxMixSources || frames > kVLDSPMaxMixFrames) return -1;
    if ((count != 0 || frames != 0) && (sources == nullptr || output == nullptr)) return -1;
    const std::uintptr_t out = reinterpret_cast<std::uintptr_t>(output);
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(frames) * sizeof(float);
    if (out % alignof(float) != 0 || out > UINTPTR_MAX - bytes) return -1;
    for (std::uint32_t s = 0; s < count; ++s) {
        const VLDSPMixSource& src = sources[s];
        const std::uintptr_t in = reinterpret_cast<std::uintptr_t>(src.samples);
        if (src.frames != frames || src.samples == nullptr || in % alignof(float) != 0) return -1;
        if (!std::isfinite(src.gain) || std::fabs(src.gain) > 16.0f) return -1;
        if (in > UINTPTR_MAX - bytes) return -1;
        if (bytes != 0 && in < out + bytes && out < in + bytes) return -1;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        double sum = 0.0;
        for (std::uint32_t s = 0; s < count; ++s) {
            const float v = sources[s].samples[i];
            if (finiteFloat(v)) sum += static_cast<double>(sources[s].gain) * v;
        }
        if (sum > FLT_MAX) sum = FLT_MAX;
        if (sum < -FLT_MAX) sum = -FLT_MAX;
        output[i] = static_cast<float>(sum);
    }
    return 0;
}
