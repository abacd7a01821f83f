#pragma once
// Per-sample steps of the DSP block kinds, shared by the block-at-a-time chain
// (dsp_process.cpp) and the plain per-sample reference chain it is tested
// against (dsp_process_reference.cpp). Not part of the public interface.
//
// Threads: the worker thread only (the thread that processes the pipeline).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "native/dsp.h"
#include "native/dsp_internal.h"

namespace vl::dsp {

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

inline double dbToLinear(double db) { return std::pow(10.0, db / 20.0); }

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

// State-variable filter (damping sqrt 2): low pass or high pass output.
inline float stateVariable(Block& b, float x) {
    const double xd = x;
    const double d = xd - b.ic2;
    const double band = b.k1 * b.ic1 + b.k2 * d;
    const double low = b.ic2 + b.k2 * b.ic1 + b.k3 * d;
    b.ic1 = guardState(b, 2.0 * band - b.ic1);
    b.ic2 = guardState(b, 2.0 * low - b.ic2);
    return b.kind == kVLDSPKindLowPass ? static_cast<float>(low) : static_cast<float>(xd - M_SQRT2 * band - low);
}

// Peaking filter, transposed direct form II.
inline float peaking(Block& b, float x) {
    const double xd = x;
    const double out = b.b0 * xd + b.s1;
    b.s1 = guardState(b, b.b1 * xd - b.a1 * out + b.s2);
    b.s2 = guardState(b, b.b2 * xd - b.a2 * out);
    return static_cast<float>(out);
}

inline float ceiling(float x, float c) { return x < -c ? -c : (x <= c ? x : c); }

inline float delayStep(Block& b, float x) {
    if (b.delayLength == 0) return x;
    const float y = b.delayLine[b.delayIndex];
    b.delayLine[b.delayIndex] = x;
    if (++b.delayIndex == b.delayLength) b.delayIndex = 0;
    return y;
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

inline VLDSPPipeline& channelPipeline(VLDSPPipeline& first, std::uint32_t c) {
    return c == 0 ? first : *first.channelPipelines[c - 1];
}

// The chain one sample at a time, frame by frame and channel by channel: the
// plain reference the block-at-a-time chain must match. Live values must already
// be applied; `taps` and `stride` as for VLDSPProcessProbed (null for none).
void processReference(VLDSPPipeline& pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
                      std::uint32_t stride) noexcept;

// The block-at-a-time chain with the same contract (taps null for none).
void processBlocks(VLDSPPipeline& pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
                   std::uint32_t stride) noexcept;

// Applies pending live values on every channel pipeline, as a process call does first.
void applyPendingAll(VLDSPPipeline& pipeline) noexcept;

}  // namespace vl::dsp
