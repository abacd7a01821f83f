// Per-sample block processing, live parameter changes with 480-sample ramps,
// probe taps, the integrity count, reset and the mono mixer.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "native/dsp.h"
#include "native/dsp_internal.h"

namespace {

using vl::dsp::Block;
using vl::dsp::SlotValues;

constexpr int kRamp = static_cast<int>(kVLDSPRampSamples);

inline bool finiteFloat(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

inline bool finiteDouble(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7ff0000000000000ull) != 0x7ff0000000000000ull;
}

inline void countFailure(VLDSPPipeline& p) {
    if (p.integrityFailures != UINT64_MAX) ++p.integrityFailures;
}

// Denormal and overflow guard of a recursive state value.
inline double guardState(Block& b, double v) {
    if (std::fabs(v) < 1e-25) return 0.0;
    if (!finiteDouble(v)) b.nonFinite = 1;
    return v;
}

inline void updateFilterCoefficients(Block& b) {
    b.k1 = 1.0 / ((b.g + M_SQRT2) * b.g + 1.0);
    b.k2 = b.k1 * b.g;
    b.k3 = b.k2 * b.g;
}

inline void startGainRamp(Block& b, double target) {
    b.gainCurrent = b.gain;
    b.gainTarget = target;
    b.gainStep = (target - b.gainCurrent) / kRamp;
    b.gainRamp = kRamp;
}

inline bool changed(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) != 0; }

double dbToLinear(double db) { return std::pow(10.0, db / 20.0); }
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

// The gain ramp, when running, moves `gain` (gain, ceiling or closed gate gain);
// otherwise `gain` keeps the value it was created or last set with.
inline void advanceGainRamp(Block& b) {
    if (b.gainRamp != 0) {
        b.gainCurrent += b.gainStep;
        if (--b.gainRamp == 0) b.gainCurrent = b.gainTarget;
        b.gain = static_cast<float>(b.gainCurrent);
    }
}

inline void advanceFrequencyRamp(Block& b) {
    if (b.gRamp != 0) {
        b.g += b.gStep;
        if (--b.gRamp == 0) b.g = b.gTarget;
        updateFilterCoefficients(b);
    }
}

inline float compress(Block& b, double x) {
    bool ramping = false;
    if (b.dynRamp != 0) {
        ramping = true;
        b.thresholdDB += b.thresholdStep;
        b.slope += b.slopeStep;
        b.makeup += b.makeupStep;
        if (--b.dynRamp == 0) {
            b.thresholdDB = b.thresholdTarget;
            b.slope = b.slopeTarget;
            b.makeup = b.makeupTarget;
            b.thresholdLinear = dbToLinear(b.thresholdDB);
        }
    }
    const double a = std::fabs(x);
    const double coeff = a > b.envelope ? b.attackCoeff : b.releaseCoeff;
    b.envelope = guardState(b, coeff * b.envelope + (1.0 - coeff) * a);
    double r = 1.0;
    // Below the threshold (known in linear terms while no ramp runs) nothing is
    // reduced, which spares the logarithm on most samples.
    // Above it, 10^(-over x slope / 20) with over = 20 log10(envelope) - threshold
    // is computed as exp(slope x (threshold x ln 10 / 20 - ln envelope)); the
    // gain is not a recursive state, so single precision serves (about 1e-7).
    if (ramping || !(b.envelope <= b.thresholdLinear)) {
        constexpr double kLn10Over20 = 0.11512925464970228;  // ln(10) / 20
        const double envelope = b.envelope > 1e-30 ? b.envelope : 1e-30;
        const double excess =
            static_cast<double>(std::log(static_cast<float>(envelope))) - b.thresholdDB * kLn10Over20;
        if (excess > 0.0) r = std::exp(static_cast<float>(-excess * b.slope));
    }
    return static_cast<float>(r * x * b.makeup);
}

inline float gate(Block& b, double x) {
    const double a = std::fabs(x);
    double target;
    if (a >= b.openLevel) {
        b.open = 1;
        b.holdCounter = b.holdSamples;
        target = 1.0;
    } else if (!b.open) {
        target = b.gain;
    } else if (a >= b.closeLevel) {
        b.holdCounter = b.holdSamples;
        target = 1.0;
    } else if (b.holdCounter > 0) {
        --b.holdCounter;
        target = 1.0;
    } else {
        b.open = 0;
        target = b.gain;
    }
    const double coeff = target > b.gateGain ? b.attackCoeff : b.releaseCoeff;
    b.gateGain = guardState(b, coeff * b.gateGain + (1.0 - coeff) * target);
    return static_cast<float>(b.gateGain * x);
}

// Runs one sample through one channel's chain. With Probed, `tap` points at
// plane 0's position for this sample and planes are `planeStep` apart.
template <bool Probed>
inline float runSample(VLDSPPipeline& p, float in, float* tap, std::size_t planeStep) {
    bool chainInvalid = false;
    float x = in;
    if (!finiteFloat(x)) {
        countFailure(p);
        x = 0.0f;
        chainInvalid = true;
    }
    if constexpr (Probed) *tap = x;
    for (std::uint32_t k = 0; k < p.slotCount; ++k) {
        const int index = p.slotBlock[k];
        if (index >= 0) {
            Block& b = p.blocks[index];
            // Ramps run only on the kinds that start them, so each kind advances
            // its own; likewise only kinds with recursive state can latch a
            // non-finite state, and only the denoiser reports invalid frames.
            float y;
            bool latched = false;
            switch (b.kind) {
            case kVLDSPKindGain:
                advanceGainRamp(b);
                y = x * b.gain;
                break;
            case kVLDSPKindHighPass:
            case kVLDSPKindLowPass: {
                advanceFrequencyRamp(b);
                const double xd = x;
                const double d = xd - b.ic2;
                const double band = b.k1 * b.ic1 + b.k2 * d;
                const double low = b.ic2 + b.k2 * b.ic1 + b.k3 * d;
                b.ic1 = guardState(b, 2.0 * band - b.ic1);
                b.ic2 = guardState(b, 2.0 * low - b.ic2);
                y = b.kind == kVLDSPKindLowPass ? static_cast<float>(low)
                                                : static_cast<float>(xd - M_SQRT2 * band - low);
                latched = b.nonFinite != 0;
                break;
            }
            case kVLDSPKindParametricEQ: {
                const double xd = x;
                const double out = b.b0 * xd + b.s1;
                b.s1 = guardState(b, b.b1 * xd - b.a1 * out + b.s2);
                b.s2 = guardState(b, b.b2 * xd - b.a2 * out);
                y = static_cast<float>(out);
                latched = b.nonFinite != 0;
                break;
            }
            case kVLDSPKindDenoise:
                if (chainInvalid) vl::dsp::denoiseFailLearning(*b.denoise);
                y = vl::dsp::denoiseStep(*b.denoise, x);
                latched = b.denoise->invalid;
                break;
            case kVLDSPKindDelay:
                if (b.delayLength == 0) {
                    y = x;
                } else {
                    y = b.delayLine[b.delayIndex];
                    b.delayLine[b.delayIndex] = x;
                    if (++b.delayIndex == b.delayLength) b.delayIndex = 0;
                }
                break;
            case kVLDSPKindPeakCeiling: {
                advanceGainRamp(b);
                const float c = b.gain;
                y = x < -c ? -c : (x <= c ? x : c);
                break;
            }
            case kVLDSPKindCompressor:
                y = compress(b, x);
                latched = b.nonFinite != 0;
                break;
            case kVLDSPKindNoiseGate:
                advanceGainRamp(b);
                y = gate(b, x);
                latched = b.nonFinite != 0;
                break;
            case kVLDSPKindPolarityInvert:
                y = -x;
                break;
            default:
                y = x;
                break;
            }
            if (latched) {
                countFailure(p);
                chainInvalid = true;
            }
            if (!finiteFloat(y)) {
                countFailure(p);
                chainInvalid = true;
                y = 0.0f;
            }
            x = y;
        }
        if constexpr (Probed) tap[(k + 1) * planeStep] = x;
    }
    return x;
}

inline VLDSPPipeline& channelPipeline(VLDSPPipeline& first, std::uint32_t c) {
    return c == 0 ? first : *first.channelPipelines[c - 1];
}

void process(VLDSPPipeline* pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
             std::uint32_t stride) {
    if (output == nullptr) return;
    if (pipeline == nullptr) {
        std::memset(output, 0, sizeof(float) * frames);
        return;
    }
    const vl::platform::ExclusiveRole::Scope processor(pipeline->processor, "VLDSPProcess");
    const std::uint32_t channels = pipeline->channels;
    if (input == nullptr) {
        // Every sample of every frame, not only the first `frames` samples.
        std::memset(output, 0, sizeof(float) * static_cast<std::size_t>(frames) * channels);
        return;
    }
    for (std::uint32_t c = 0; c < channels; ++c) applyPending(channelPipeline(*pipeline, c));
    const std::size_t planeStep = static_cast<std::size_t>(stride) * channels;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::size_t base = static_cast<std::size_t>(f) * channels;
        for (std::uint32_t c = 0; c < channels; ++c) {
            VLDSPPipeline& p = channelPipeline(*pipeline, c);
            output[base + c] = taps != nullptr ? runSample<true>(p, input[base + c], taps + base + c, planeStep)
                                               : runSample<false>(p, input[base + c], nullptr, 0);
        }
    }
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
    const vl::platform::ExclusiveRole::Scope processor(pipeline->processor, __func__);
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
    const vl::platform::ExclusiveRole::Scope processor(pipeline->processor, __func__);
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
